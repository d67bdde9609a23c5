/*
 * The power processor's side of its message RAM, written from the RAM
 * layout, the G-Link command words and the request format (never from the
 * image's code).
 *
 * Message RAM (12 KB at 0x00060000, shared with the image): the layout
 * table below. Before the image boots, lay_out() writes the table of
 * contents at +0x2F00 (magic "0trg", two entries) and the headers of two
 * FIFOs: "r2pa" (the image writes, this side reads) and "pa2r" (this side
 * writes). Each FIFO is {u32 read index, u32 write index} and its data.
 *
 * The image rings this side on bit 0 of its IPC register (target 8, kind
 * 0); this side raises the image's interrupt 200. It negotiates version 1
 * with features 0, acknowledges opens, closes and signals, opens its side
 * of "rpm_requests" when the link comes up (and again after the image
 * closed its side, so that the image's next open connects), and answers
 each request on it
 * (type 0, version 1) with an acknowledgement (type 3, same message id), or
 * on demand with an error (type 4, codes 0 to 4) or not at all. A request
 * that does not hold together gets error 2. The abort request (resource
 * "misc" 0, key "abrt" = 0xDEADBEEF) halts this side until the chip
 * restarts (a new object).
 *
 * It keeps what the requests ask: per set, resource type and id, the key ->
 * value map (a key of length 0 removes the key, a request with no data
 * removes the whole map). One transmission may carry several requests (the
 * next-active batch). Only resources it knows are kept; others get error 4.
 * Acknowledgements are version 1, or on demand version 0 (the "req"
 * service's stream with "msg#"), and can be held, released, reversed in
 * groups of N or delayed.
 *
 * Calls may come from any host thread; the object serialises them and
 * interrupts the image only after the outermost call returns.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

#include "glink_wire.h"

namespace powerproc_far {

// ---- the message RAM, as the power processor lays it out ------------------

constexpr uint32_t kMsgRamBase = 0x00060000;
constexpr uint32_t kMsgRamSize = 0x3000;

struct Region {
    const char *name;
    uint32_t offset;
    uint32_t size;
};
// One table for everything in the message RAM. The sleep statistics and
// the wake-up block belong to the sleep code and the wake-up controller.
constexpr uint32_t kFifoSize = 2048;
constexpr Region kLayout[] = {
    {"sleep statistics", 0x140, 0x80},
    {"wake-up block", 0x1C0, 0x240},
    {"r2pa", 0x400, 8 + kFifoSize},
    {"pa2r", 0x400 + 8 + kFifoSize, 8 + kFifoSize},
    {"table of contents", 0x2F00, 8 + 20 * 12},
};
constexpr uint32_t kSleepStatsOffset = kLayout[0].offset;
constexpr uint32_t kWakeupOffset = kLayout[1].offset;
constexpr uint32_t kToPowerOffset = kLayout[2].offset;     // "r2pa"
constexpr uint32_t kFromPowerOffset = kLayout[3].offset;   // "pa2r"
constexpr uint32_t kTocOffset = kLayout[4].offset;

constexpr uint32_t kTocMagic = 0x67727430;       // bytes "0trg"
constexpr uint32_t kIdToPower = 0x61703272;      // bytes "r2pa"
constexpr uint32_t kIdFromPower = 0x72326170;    // bytes "pa2r"

// Lines as the image numbers them.
constexpr uint32_t kLineFromImage = 0;           // IPC register bit 0
constexpr uint32_t kLineWakeupConfig = 1;        // IPC register bit 1: the wake-up block changed

// The wake-up block, little-endian words: the wake-up time the image asks
// for, then two words each of enable, detect A, detect B, polarity and the
// status this side latches for inputs that fired.
constexpr uint32_t kWakeInputs = 64;
constexpr uint32_t kWakeTime = 0, kWakeEnable = 8, kWakeDetectA = 16, kWakeDetectB = 24, kWakePolarity = 32,
                   kWakeStatus = 40;
constexpr uint32_t kLineToImage = 200;
// The power processor's wake-up interrupt: it brings a CPU whose sleep it
// holds back at the time in the wake-up block.
constexpr uint32_t kLineWakeup = 201;
// The chip's bring-up from a sleep this side holds, in 19.2 MHz counts: its
// wake-up starts at the wake-up block's time, and the oscillator's warm-up,
// the digital rail's return, this side's part and the CPU's warm start
// pass before the CPU runs (1.85 ms, what the image backs off its deepest
// mode by). The interrupt is raised once they have.
constexpr uint32_t kBringUpCounts = 35539;

// The sleep statistics record, little-endian: three 64-bit times (the
// wake-up indication, the bring-up request and its acknowledgement), the
// reason (0 "Rude", 1 "Timer") and two 32-bit transition times.
constexpr uint32_t kStatWakeupInd = 16, kStatBringupReq = 24, kStatBringupAck = 32, kStatReason = 40,
                   kStatSleepTrans = 44, kStatWakeTrans = 48;
constexpr uint32_t kWakeRude = 0, kWakeTimer = 1;
// The request sets.
constexpr uint32_t kSetActive = 0, kSetSleep = 1, kSetNextActive = 2;

constexpr char kRequestChannel[] = "rpm_requests";

using glink_wire::Cmd;
using glink_wire::kVersion;
using enum glink_wire::Cmd;

// Messages on the request channel.
constexpr uint8_t kTypeRequest = 0, kTypeAck = 3, kTypeError = 4;
constexpr uint32_t kErrorMalformed = 2;
constexpr uint32_t kErrorNoResource = 4;
constexpr uint32_t kAbortType = 0x6373696D;      // "misc"
constexpr uint32_t kAbortKey = 0x74726261;       // "abrt"
constexpr uint32_t kAbortValue = 0xDEADBEEF;

// A request as this side recorded it.
struct Request {
    uint32_t msg_id = 0;
    uint32_t set = 0;
    uint32_t type = 0;                // four characters, little-endian
    uint32_t id = 0;
    struct Pair {
        uint32_t key;
        std::vector<uint8_t> value;
    };
    std::vector<Pair> pairs;
    // "request <msg id> set <set> <type> <id> <key>=<hex> ..."
    std::string text() const;
};

// A command this side read from the image's FIFO.
struct Received {
    uint16_t cmd;
    uint16_t ch;          // channel id (version commands: the version)
    uint32_t param;
    uint32_t size = 0;    // data: the packet's size
    std::string name;     // open: the channel name
    std::vector<uint8_t> data;   // data: the packet
};

enum class Side { closed, opening, open, closing };

class PowerProc {
public:
    using Raise = void (*)(void *ctx, uint32_t line);

    // msgram: the message RAM (kMsgRamSize bytes).
    PowerProc(uint8_t *msgram, Raise raise, void *raise_ctx);
    ~PowerProc();
    PowerProc(const PowerProc &) = delete;
    PowerProc &operator=(const PowerProc &) = delete;

    // Writes the table of contents and empty FIFOs, before the image boots.
    void lay_out();
    // A line the image signalled (others are ignored).
    void on_line(uint32_t line);

    bool link_up();
    uint32_t version();
    uint32_t features();
    bool halted();
    // The request channel connected on both sides.
    bool connected();
    // "link up version 1 features 0", one line per channel
    // (channel "<name>" local <side> remote <side>, local is this side),
    // the kept requests, and "halted" once halted.
    std::string describe();

    // The last 100 requests, oldest first.
    std::vector<Request> requests();
    // The next request is answered with error code (0 to 4); -1: none.
    void answer_error(int code);
    // On: requests are recorded but never answered.
    void set_silent(bool on);

    // What the requests left: {set, type, id} -> key -> value.
    using SetKey = std::tuple<uint32_t, uint32_t, uint32_t>;
    using Sets = std::map<SetKey, std::map<uint32_t, std::vector<uint8_t>>>;
    Sets sets();
    // "resource <type> <id> <set> <key>=<hex> ...", one line per kept set.
    std::string describe_sets();
    // Acknowledgements: held until released; released in order; the next n
    // collected and sent in reverse order; each sent ms later (0: at once).
    void ack_hold();
    void ack_release();
    void ack_reverse(uint32_t n);
    void ack_delay(uint32_t ms);
    // Acknowledgements (and errors) as version-0 "req" streams.
    void ack_version0(bool on);
    // Acknowledgements held back now (also those waiting for a wake-up).
    size_t acks_held();
    // On: the acknowledgements of sleep-set and next-active requests (the
    // flush before a collapse) wait for the CPU's next wake-up, as the chip's
    // power processor answers them when it brings the CPU back; answered at
    // once they would wake the CPU they were sent before.
    void set_flush_acks_at_wakeup(bool on);
    // Whether this side keeps votes of the resource type.
    static bool known_type(uint32_t type);

    // ---- the wake-up inputs ----
    // The block's configuration as this side last read it (on the image's
    // ring on kLineWakeupConfig): per input, enabled and its trigger type
    // (bit 0 detect A, bit 1 detect B, bit 2 polarity).
    struct WakeInput {
        bool enabled = false;
        uint8_t trigger = 0;
    };
    WakeInput wake_input(uint32_t n);
    // How often the image rang this side about the block.
    uint32_t wake_config_reads();
    // Input n fired: latched in the status words when enabled (true), else
    // ignored (false; also for n out of range).
    bool fire_wake_input(uint32_t n);
    // The wake-up time the image last wrote (19.2 MHz ticks).
    uint64_t requested_wakeup();
    // "wake-up inputs read N enabled <ids>", "wake-up time 0x...", and the
    // collapses: "sleep entries N sleep sets applied N cpu down|up",
    // "wake-ups timer N rude N last <reason> at 0x...".
    std::string describe_wakeup();

    // ---- the CPU's power collapse, as the chip's power controller tells it
    // The CPU went down; handed_sleep: with the sleep handed over (its
    // sleep set sent), when the sleep set applies while it stays down.
    void cpu_collapsed(bool handed_sleep);
    bool cpu_down();
    // It came back at now (19.2 MHz ticks): 1 "Timer" when that is at or past
    // the requested wake-up time, else 0 "Rude" (an input woke it). The
    // next-active values become the active ones, the sleep statistics
    // record is written (offsets 16 to 48) and the flush is acknowledged.
    // Answers the reason.
    uint32_t cpu_woke(uint64_t now);
    // A key's value now: the sleep set's while the CPU is down (where it
    // has one), else the active set's; empty when neither has it.
    std::vector<uint8_t> applied(uint32_t type, uint32_t id, uint32_t key);
    uint32_t sleep_entries();
    // Collapses handed over while a sleep set was held.
    uint32_t sleep_sets_applied();
    // Wake-ups from the sleeps handed over, with the reason (0 "Rude", 1
    // "Timer").
    uint32_t wakeups(uint32_t reason);

    // ---- the wake-up this side delivers ----
    // The system counter's page (sim_system_counter.h) this side reads the
    // image's counter from; null (the default): none, and no wake-up is
    // delivered (the image's own timers wake it). With it, each sleep
    // handed over arms a wake-up for the time in the wake-up block: when
    // that time and the bring-up after it (kBringUpCounts) have passed
    // with the CPU still down, kLineWakeup is raised.
    void set_counter_page(const uint8_t *page);
    struct Delivery {
        uint64_t requested;   // the wake-up block's time (counts)
        uint64_t delivered;   // the counter when the interrupt was raised
        uint64_t cpu_up;      // the counter the CPU came back at (0: not yet)
    };
    // Wake-ups delivered, and the last 32 of them, oldest first.
    uint32_t wakeups_delivered();
    std::vector<Delivery> deliveries();
    // "wake-up for 0x... delivered at 0x... (+N us) cpu up at 0x...", one
    // line each.
    std::string describe_deliveries();

    // ---- for tests ----
    // A data packet on the request channel, as this side sends one.
    bool send_packet(const void *data, size_t size);
    // Raw bytes into this side's FIFO, then the write index is published and
    // the image interrupted.
    void write_raw(const void *bytes, size_t n);
    void publish_write_index(uint32_t index);
    uint32_t write_index();
    // Stops (false) or resumes taking the image's rings.
    void set_reading(bool on);
    // Everything decoded so far, oldest first; taking it clears it.
    std::vector<Received> take_received();
    // Commands this side could not make sense of.
    uint32_t protocol_errors();

private:
    struct Channel {
        std::string name;
        uint32_t lcid = 0;        // this side's id, 0 when not opened here
        uint32_t rcid = 0;        // the image's id, 0 when not open there
        Side local = Side::closed;
        Side remote = Side::closed;
        uint32_t remote_sigs = 0;
    };
    struct Call;

    uint32_t ld(uint32_t offset) const;
    void st(uint32_t offset, uint32_t value);
    void service();
    void read_fifo(uint32_t at, void *dst, uint32_t n) const;
    void handle_command(uint32_t write);
    void handle_packet(const std::vector<uint8_t> &pkt);
    void handle_request(const uint8_t *p, uint32_t size);
    void keep(const Request &req);
    void reply(std::vector<uint8_t> m);
    void delay_loop();
    void answer(uint8_t type, uint32_t msg_id, const uint32_t *code);
    void answer_wakeup_acks();
    void arm_wakeup();
    void wake_loop();
    void send_cmd(uint16_t cmd, uint16_t ch, uint32_t param, const void *data = nullptr,
                  size_t len = 0);
    void flush();
    void link_came_up();
    void open_local(Channel &c);
    Channel *by_name(const std::string &name);
    Channel *by_rcid(uint32_t rcid);
    Channel *by_lcid(uint32_t lcid);

    std::recursive_mutex mu_;
    int depth_ = 0;
    bool ring_ = false;
    uint8_t *ram_;
    Raise raise_;
    void *raise_ctx_;
    bool reading_ = true;
    bool link_ = false;
    bool halted_ = false;
    bool silent_ = false;
    int error_ = -1;
    uint32_t version_ = 0, features_ = 0;
    uint32_t rx_read_ = 0;
    uint32_t next_lcid_ = 1;
    std::vector<Channel> channels_;
    std::deque<std::vector<uint8_t>> out_;   // commands waiting for room
    std::deque<Request> requests_;
    Sets sets_;
    enum class AckMode { at_once, hold, reverse } ack_mode_ = AckMode::at_once;
    uint32_t reverse_n_ = 0;
    uint32_t delay_ms_ = 0;
    bool version0_ = false;
    std::vector<std::vector<uint8_t>> held_;
    // Delayed answers and the thread that sends them.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::vector<uint8_t>>> delayed_;
    std::condition_variable_any delay_cv_;
    std::thread delay_thread_;
    bool stopping_ = false;
    std::vector<Received> received_;
    uint32_t errors_ = 0;
    WakeInput wake_[kWakeInputs];
    uint32_t wake_reads_ = 0;
    bool cpu_down_ = false;
    bool sleep_set_in_force_ = false;   // this collapse was handed over with a sleep set
    bool handed_over_ = false;          // this collapse was handed over
    bool flush_acks_at_wakeup_ = false;
    std::vector<uint32_t> wakeup_acks_;   // message ids answered at the wake-up
    uint32_t sleep_entries_ = 0, sleep_sets_applied_ = 0;
    uint32_t wakeups_[2] = {};
    uint32_t last_reason_ = 0;
    uint64_t last_wake_ = 0;
    uint64_t wake_high_ = 0;          // the power controller's wake-up counter, high part
    // The wake-up armed for the current collapse and the thread that raises it.
    const uint8_t *counter_page_ = nullptr;
    bool wake_armed_ = false;
    uint64_t wake_requested_ = 0;
    uint64_t wake_due_ns_ = 0;        // on the host's monotonic clock
    // A timer the thread waits on (arming it wakes no thread) and the
    // thread's stop; -1 until the first sleep handed over.
    int wake_timer_fd_ = -1, wake_stop_fd_ = -1;
    std::thread wake_thread_;
    uint32_t delivered_ = 0;
    bool delivery_open_ = false;   // the last delivery waits for the CPU's wake-up
    std::deque<Delivery> deliveries_;
    void read_wake_config();
};

}  // namespace powerproc_far

class SimControlSocket;

namespace powerproc_far {
// Adds "powerproc" to a control socket: the output of describe() and one
// line per kept set; "powerproc error <code>" answers the next request with
// that error code, "powerproc silent on|off" stops and resumes answering,
// "powerproc ack hold|release|reverse N|delay MS|v0|v1" steers the
// acknowledgements, "powerproc wake-input N" fires wake-up input N.
void add_commands(SimControlSocket &ctl, PowerProc &pp);
}  // namespace powerproc_far
