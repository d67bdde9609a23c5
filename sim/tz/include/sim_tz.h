/*
 * The secure world of the chip: it answers the processor's secure monitor
 * calls (sim_cpu_smc) from the call numbers and the layouts the firmware
 * writes into simulated physical memory, never by calling firmware code.
 *
 * Register-based calls: r0 the call id (bit 31 fast, bit 30 the 64-bit
 * convention), r1 the parameter-info word (low 4 bits: argument count),
 * r2..r5 arguments 0..3 (with more than four arguments r5 holds the physical
 * address of arguments 3..9, one 32-bit word each). Answers: r0 the status
 * (0, 1 interrupted, negative errors, -12 busy), r1..r3 results.
 * Buffer-based calls: r0 = 1, r2 the physical address of the command
 * buffer; the other legacy calls are single monitor calls with their own r0.
 *
 * Call 0x02000210 (the digest's physical address, the signature's, the
 * signature's length) checks a firmware image's ECDSA P-256 signature over
 * the SHA-256 digest the firmware made of it against the key trusted for
 * images: r1 0 verified, 1 not verified, 2 no trusted key.
 *
 * It keeps the download-mode request register, hands out random bytes from
 * the host's getrandom, and keeps its storage (device key, image key) in
 * secure/ of the run directory.
 *
 * The secure environment's commands (load and shut down applications,
 * listeners, the common library, the log ring) come as register-based calls
 * 0x32000101 ... 0x32000207 or as the buffer-based service 252 command 1
 * whose request is {u32 command, arguments}; both answer {result, response
 * type, data} (r1..r3, or the 12 response bytes). Result 1 names in data a
 * listener of this side whose shared buffer now holds a request, 2 a
 * listener that is busy (the response type holds the application's id);
 * the answer goes on at command 31 or 7 (and 26 for a busy one). The
 * version query 0x02000603 (buffer-based: service 6 command 3) answers the
 * version in r1.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sim_tz {

/* The download-mode request register and the value that asks for it. */
constexpr uint32_t kDloadRegister = 0x0193D100u;
constexpr uint32_t kDloadMagic = 0x10u;

/* Starts a fresh secure world for a chip (state, register, settings
 * cleared) with its storage in <run_dir>/secure (mode 0700); a null run
 * directory keeps the storage in a folder of this process's own that goes
 * with it. Installs the monitor-call handler. 0, or -1 when the storage
 * cannot be set up (the reason printed). */
int start(const char *run_dir);
/* The monitor-call handler (r0..r5 in, r0..r3 out). */
void smc(uint32_t regs[6]);

/* The download-mode request register's value. */
uint32_t dload_register();

/* What a test or the person at the keyboard may change. */
enum class Convention { register_based, buffer_only };
struct Settings {
    Convention convention = Convention::register_based;
    uint32_t busy_answers = 0;       // yielding register calls still to answer busy
    uint32_t refused_call = 0;       // a call id (without the fast and 64-bit bits)
    int32_t refused_status = 0;      // ... answered with this status
    bool failing_generator = false;  // random-number calls fail
    uint32_t claimed_output = 0;     // non-zero: every output buffer of an
                                     // object invocation claims this many bytes
    uint32_t version = 0x01401000u;  // of the secure environment
};
Settings settings();
void set_settings(const Settings &s);

/* The calls seen since start() or clear_calls(), oldest first (at most the
 * last 4096): register-based ones with their arguments (those from an
 * extra-argument region included), buffer-based ones with their service,
 * command and request bytes. Secure applications' data is never kept. */
struct Call {
    uint32_t id = 0;                // r0 as issued
    uint32_t param_info = 0;
    uint32_t arg_count = 0;
    uint32_t args[10] = {};
    uint32_t extra_region = 0;      // physical address of arguments 3..9, 0 if none
    bool buffer_based = false;
    uint32_t service = 0, command = 0;
    std::vector<uint8_t> request;
    int32_t status = 0;
};
std::vector<Call> calls();
void clear_calls();
/* Convention probes answered (is-available queries). */
uint32_t probes();

/* Object invocations answered since start() (at most the last 256): the
 * request's header and argument table (never the data), what was invoked
 * and the result. */
struct Invocation {
    uint32_t handle = 0, op = 0, counts = 0;
    std::vector<std::pair<uint32_t, uint32_t>> entries;   // per argument
    std::string object;                                   // its kind
    int32_t result = 0;
};
std::vector<Invocation> invocations();
/* The credentials of the last root-object open, as decoded. */
struct Credentials {
    bool seen = false;
    int64_t identity = 0;
    int64_t ms = 0;
};
Credentials last_credentials();
/* The loaded secure applications by name, first loaded first. */
std::vector<std::string> loaded_apps();
/* Objects the secure world holds for this side. */
uint32_t live_objects();
/* For tests: the key sealed in a blob (false when it does not unseal). */
bool blob_key(const uint8_t *blob, size_t len, uint8_t key[32]);
/* Where the key pair for images is kept: the public key the secure world
 * trusts, and the private key the run command signs the seeded images
 * with. */
std::string image_public_key_path();
std::string image_private_key_path();

/* The secure environment as this side set it up: the listeners registered
 * (command 4; newer_form for 0x32000206), whether the common library is
 * loaded, the secure-application region of the last notice (command 13),
 * the applications with their ids. */
struct ListenerInfo {
    uint32_t id = 0;
    uint32_t size = 0;
    bool newer_form = false;
};
std::vector<ListenerInfo> listeners();
bool common_library_loaded();
std::pair<uint32_t, uint32_t> app_region();
struct AppInfo {
    uint32_t id = 0;
    std::string name;
};
std::vector<AppInfo> apps();

/* The log ring registered by command 14: {u16 wrap count, u16 write
 * offset}, then 4096 characters. The secure world writes its own lines into
 * it; a test may write a line (a line feed is added) or any text as it is.
 * Nothing is written before a ring is registered. */
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_text(const std::string &text);

/* For the image's control socket: the convention, the register, the
 * version, the common library, the listeners and the loaded applications
 * by name. */
std::string describe();

}  // namespace sim_tz
