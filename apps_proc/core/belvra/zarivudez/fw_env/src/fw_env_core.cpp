// The environment core: the choice between the two copies, the record walk
// and the alternating writes, over the functions it is given (the flash
// partition in the image, memory in the fuzz target).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crc_run.h"
#include "fw_env.h"

namespace {

// The caller's ops structure must outlive the core, since only its address is held. block and work
// are two separate env_size buffers that trade places after a successful write; both go back
// through ops->env_free.
struct EnvState {
    const fw_env_ops *ops;
    bool ready;
    int index;        // the copy the block in memory was last written to or read from
    uint8_t *block;   // the current block
    uint8_t *work;    // a set is built here, so a failed one leaves the block as it was
};
EnvState g_env;

uint32_t size() { return g_env.ops->env_size; }

void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The counter at byte 4 lies outside the checksum, so the counter can change without making the
// CRC wrong.
uint32_t crc_of(const uint8_t *block) { return g_env.ops->crc32(block + FW_ENV_HEADER, size() - FW_ENV_HEADER); }

// The length is compared first: a failed read reports 0 bytes and is refused without looking at
// the contents.
bool valid(const uint8_t *block, uint32_t got) { return got == size() && le32(block) == crc_of(block); }

// Holds the environment lock for a scope, so the early returns give it back too. It dereferences
// ops, so build it after ready() has returned true.
class Locked {
public:
    Locked() { g_env.ops->lock_take(g_env.ops->lock); }
    ~Locked() {
        if (g_env.ops->lock_give(g_env.ops->lock) != 0) g_env.ops->print("Error: env unlock\n");
    }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

bool ready() {
    if (g_env.ready) return true;
    if (g_env.ops != nullptr) g_env.ops->print("Error: env is not ready\n");
    return false;
}

// Records of a block: [start, end) of each, and where the list ends.
struct Walk {
    const uint8_t *b;
    uint32_t n;
    // Starts behind the CRC and the counter, and afterwards stands just past the last record's
    // zero.
    uint32_t at = FW_ENV_HEADER;
    // Tells a caller why next() returned false: true for a record without a zero before the
    // block's end, false for a normal list end.
    bool broken = false;

    // The next record (without its zero), or false at the list end or a
    // record that runs past the block.
    bool next(uint32_t *start, uint32_t *length) {
        // The bound is tested before the byte, because at equals n once a record's zero was the
        // last byte of the block.
        if (at >= n || b[at] == 0) return false;
        const void *z = std::memchr(b + at, 0, n - at);
        if (z == nullptr) {
            broken = true;
            return false;
        }
        *start = at;
        *length = uint32_t(static_cast<const uint8_t *>(z) - (b + at));
        at += *length + 1;
        return true;
    }
};

// The length test keeps record[name_length] inside the record, and the '=' there stops prefixes
// from matching: "boot" against "boot_select=0" finds '_' at index 4.
bool is_name(const uint8_t *record, uint32_t length, const char *name, size_t name_length) {
    return length > name_length && std::memcmp(record, name, name_length) == 0 && record[name_length] == '=';
}

// A name holding '=' could not be found again: "a=b" set to "1" would be stored as "a=b=1" and
// read as variable "a" with value "b=1".
bool name_ok(const char *name) { return name != nullptr && name[0] != '\0' && std::strchr(name, '=') == nullptr; }

// Fills the record area only; the CRC and the counter are left for the caller. The defaults are
// cut to size() - 6 bytes, 250 for a block of 256, so the last byte stays zero.
void fill_default(uint8_t *block) {
    std::memset(block + FW_ENV_HEADER, 0, size() - FW_ENV_HEADER);
    const fw_env_ops *o = g_env.ops;
    if (o->default_env != nullptr) {
        uint32_t n = o->default_env_len;
        if (n > size() - FW_ENV_HEADER - 1) n = size() - FW_ENV_HEADER - 1;   // keep a list end
        std::memcpy(block + FW_ENV_HEADER, o->default_env, n);
    }
}

// Writes work as the other copy with the next counter; on success it
// becomes the block in memory.
int commit() {
    const int other = g_env.index ^ 1;
    // The byte wraps from 255 to 0, which fw_env_core_init recognises as newer.
    g_env.work[4] = uint8_t(g_env.block[4] + 1);
    put_le32(g_env.work, crc_of(g_env.work));
    // When the write fails, block and index are unchanged, so reads keep the old values and the
    // next commit aims at the same copy again, not at the one in use.
    if (g_env.ops->write(other, g_env.work, size()) != size()) {
        g_env.ops->print("Error: fail to write env idx = %d\n", other);
        return -1;
    }
    uint8_t *t = g_env.block;
    g_env.block = g_env.work;
    g_env.work = t;
    g_env.index = other;
    return 0;
}

// Returns -1 so that fw_env_core_init can return its result directly. During the callback checks
// both buffers are still null, so a missing env_free is not called. ops stays set, which lets
// later calls report that the environment is not ready.
int fail_init(const char *why) {
    if (why != nullptr) g_env.ops->print("%s", why);
    g_env.ops->print("Error: env init fail\n");
    if (g_env.block) g_env.ops->env_free(g_env.block);
    if (g_env.work) g_env.ops->env_free(g_env.work);
    g_env.block = g_env.work = nullptr;
    g_env.ready = false;
    return -1;
}

}  // namespace

extern "C" {

uint32_t fw_env_crc32(const void *data, uint32_t length) {
    return ~crc32_reflected_run(0xFFFFFFFFu, static_cast<const uint8_t *>(data), length);
}

int fw_env_core_init(const fw_env_ops *ops) {
    // A restart frees the earlier buffers through the earlier ops before the new pointer replaces
    // it.
    fw_env_core_deinit();
    // print is required before the other checks because they report through it.
    if (ops == nullptr || ops->print == nullptr) return -1;
    g_env.ops = ops;
    if (ops->env_size < FW_ENV_MIN_SIZE) {
        ops->print("Error: env_size is less than %d\n", int(FW_ENV_MIN_SIZE));
        return fail_init(nullptr);
    }
    const struct {
        bool missing;
        const char *name;
    } needed[] = {{ops->crc32 == nullptr, "crc32"},       {ops->env_malloc == nullptr, "malloc"},
                  {ops->env_free == nullptr, "free"},     {ops->lock_take == nullptr, "lock"},
                  {ops->lock_give == nullptr, "unlock"},  {ops->read == nullptr, "read"},
                  {ops->write == nullptr, "write"}};
    for (const auto &n : needed)
        if (n.missing) {
            ops->print("Error: missing env callback: %s\n", n.name);
            return fail_init(nullptr);
        }
    // lock_init may be absent, as may default_env; neither is in the table above.
    if (ops->lock_init != nullptr && ops->lock_init(ops->lock) != 0) return fail_init("Error: fail to init lock\n");

    uint8_t *copy[2] = {static_cast<uint8_t *>(ops->env_malloc(ops->env_size)),
                        static_cast<uint8_t *>(ops->env_malloc(ops->env_size))};
    // Both pointers are stored before the null check, so fail_init frees the one that was
    // allocated when the other was not.
    g_env.block = copy[0];
    g_env.work = copy[1];
    if (copy[0] == nullptr || copy[1] == nullptr) return fail_init("Error: fail to allocate for env[0] and evn[1]\n");
    bool ok[2];
    for (int i = 0; i < 2; ++i) {
        std::memset(copy[i], 0xFF, ops->env_size);
        ok[i] = valid(copy[i], ops->read(i, copy[i], ops->env_size));
    }
    int chosen;
    if (ok[0] && ok[1]) {
        // Counters 3 and 4 choose copy 1, 255 and 0 choose copy 1, 0 and 255 choose copy 0; equal
        // counters choose copy 0.
        const uint8_t c0 = copy[0][4], c1 = copy[1][4];
        // The newer copy, across the wrap from 255 to 0.
        const bool one = (c0 == 255 && c1 == 0) || (c0 < c1 && !(c1 == 255 && c0 == 0));
        chosen = one ? 1 : 0;
    } else if (ok[0] || ok[1]) {
        chosen = ok[0] ? 0 : 1;
    } else {
        ops->print("Warning: no valid env\n");
        fill_default(copy[0]);
        copy[0][4] = 0;
        put_le32(copy[0], crc_of(copy[0]));
        if (ops->write(0, copy[0], ops->env_size) != ops->env_size) {
            char line[48];
            std::snprintf(line, sizeof line, "Error: fail to write env idx = %d\n", 0);
            return fail_init(line);
        }
        chosen = 0;
    }
    g_env.block = copy[chosen];
    // The other buffer may hold stale or invalid bytes: a set clears it, and a reset with its
    // commit overwrites all of it.
    g_env.work = copy[chosen ^ 1];
    g_env.index = chosen;
    g_env.ready = true;
    return 0;
}

// The buffers must be freed before g_env is cleared, as the clearing drops both their addresses
// and ops. The lock is not destroyed here.
void fw_env_core_deinit(void) {
    if (g_env.ops != nullptr && g_env.ops->env_free != nullptr) {
        if (g_env.block) g_env.ops->env_free(g_env.block);
        if (g_env.work) g_env.ops->env_free(g_env.work);
    }
    g_env = {};
}

int fw_env_current_index(void) { return g_env.ready ? g_env.index : -1; }

char *fw_getenv(const char *name, char *output, size_t out_size) {
    if (output == nullptr || out_size == 0) return output;
    output[0] = '\0';
    if (name == nullptr || !ready()) return output;
    Locked lock;
    const size_t name_length = std::strlen(name);
    Walk w{g_env.block, size()};
    uint32_t start, length;
    while (w.next(&start, &length)) {
        if (!is_name(g_env.block + start, length, name, name_length)) continue;
        // What follows the name and '=': for "boot_select=0" that is 13 - 11 - 1 = 1 byte. The
        // next line then keeps one byte of output for the terminator.
        size_t n = length - name_length - 1;
        if (n > out_size - 1) n = out_size - 1;
        std::memcpy(output, g_env.block + start + name_length + 1, n);
        output[n] = '\0';
        return output;
    }
    if (w.broken) g_env.ops->print("Error: env not terminated\n");
    return output;
}

int fw_getenv_int(const char *name, int default_value) {
    char text[16];
    fw_getenv(name, text, sizeof text);
    if (text[0] == '\0') return default_value;
    char *end = nullptr;
    const long v = std::strtol(text, &end, 0);
    // Text after the digits is ignored, so "12ab" gives 12, while "abc" leaves end at the start
    // and gives the default.
    if (end == text || v > INT32_MAX || v < INT32_MIN) return default_value;
    return int(v);
}

unsigned fw_getenv_uint(const char *name, unsigned default_value) {
    char text[16];
    fw_getenv(name, text, sizeof text);
    if (text[0] == '\0') return default_value;
    char *end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 0);
    if (end == text || v > UINT32_MAX) return default_value;
    return unsigned(v);
}

// Builds the whole new list in the work block and hands it to commit, so a changed variable moves
// to the end of the list. Any return before commit leaves the flash and the current block as they
// were.
int fw_setenv(const char *name, const char *value) {
    if (!name_ok(name) || !ready()) return -1;
    if (value == nullptr) value = "";
    Locked lock;
    const size_t name_length = std::strlen(name), value_length = std::strlen(value);
    const uint32_t n = size();
    // The records but the name's, moved down, into the work block.
    std::memset(g_env.work, 0, n);
    uint32_t out = FW_ENV_HEADER;
    Walk w{g_env.block, n};
    uint32_t start, length;
    bool had = false;
    while (w.next(&start, &length)) {
        if (is_name(g_env.block + start, length, name, name_length)) {
            if (length - name_length - 1 == value_length &&
                std::memcmp(g_env.block + start + name_length + 1, value, value_length) == 0)
                return 0;   // already so: nothing to write
            had = true;
            continue;
        }
        // The extra byte is the record's zero. out cannot overtake start, since leaving a record
        // out only shortens the list.
        std::memcpy(g_env.work + out, g_env.block + start, length + 1);
        out += length + 1;
    }
    if (w.broken) {
        g_env.ops->print("Error: env not terminated\n");
        return -1;
    }
    // Deleting a variable that does not exist succeeds without a flash write.
    if (value_length == 0 && !had) return 0;
    if (value_length != 0) {
        // The 3 bytes are '=', the record's zero and the list end. With out at 1250, a one-letter
        // name and 1200 characters need 2454 bytes, too many for a block of 2048.
        if (out + name_length + value_length + 3 > n) {
            g_env.ops->print("Error: env out of space\n");
            return -1;
        }
        std::memcpy(g_env.work + out, name, name_length);
        g_env.work[out + name_length] = '=';
        std::memcpy(g_env.work + out + name_length + 1, value, value_length);
        // The record's zero and the list end are already there.
    }
    return commit();
}

int fw_setenv_int(const char *name, int value) {
    // Large enough for the longest 32-bit value, "-2147483648", with its zero: 12 bytes.
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return fw_setenv(name, text);
}

int fw_setenv_uint(const char *name, unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%u", value);
    return fw_setenv(name, text);
}

// out runs with the lock held and gets a pointer into the current block. It must not call
// fw_getenv or fw_setenv, which would wait for the lock its own caller holds, and must copy a
// record it wants to keep.
void fw_env_each(void (*out)(const char *record, void *context), void *context) {
    if (out == nullptr || !ready()) return;
    Locked lock;
    Walk w{g_env.block, size()};
    uint32_t start, length;
    while (w.next(&start, &length)) out(reinterpret_cast<const char *>(g_env.block + start), context);
    if (w.broken) g_env.ops->print("Error: env not terminated\n");
}

void fw_printenv(void) {
    fw_env_each([](const char *record, void *) { g_env.ops->print("%s\n", record); }, nullptr);
}

// Unlike a set, this writes even when the variables already equal the defaults; if the write
// fails, the old variables stay in use.
int fw_resetenv(void) {
    if (!ready()) return -1;
    Locked lock;
    fill_default(g_env.work);
    return commit();
}

}  // extern "C"
