/*
 * The modem's diagnostic service as the image's diagnostic transports meet
 * it, written from the control-message and packet layouts only (never from
 * the image's code). It lives behind the modem's router (service 4097):
 *
 * - it binds 4097/1 and answers the requests of its own command table
 *   there (the raw response goes back to the requesting port);
 * - it sends control messages to the image's server 4097/0 and non-HDLC
 *   data frames {0x7E, 1, 16-bit length, packet, 0x7E} to 4097/2;
 * - once the image's control server is known it sends its features (8:
 *   0x10 | 0x40, the command channel among them), its command table (1),
 *   real-time mode (3, answered by the image with the whole 44-byte
 *   record), its last event id (22), its log items (23) and its message
 *   range (24);
 * - it applies the mask packets the image sends (11/16 messages, 9/14
 *   logs, 10/15 events) and, while they enable them, sends an F3 message
 *   (121, texts inline), a log (16) and an event report (96) every period;
 * - it keeps every control message the image sent (the mode switch of the
 *   compressed forwarding among them).
 *
 * Everything is thread-safe; router handlers run where the router
 * delivers, the periodic traffic on the far side's own thread.
 */
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "router_far.h"

class SimControlSocket;

namespace modem_diag {

constexpr uint32_t kService = 4097;
constexpr uint32_t kInstanceControl = 0;
constexpr uint32_t kInstanceCommand = 1;
constexpr uint32_t kInstanceData = 2;

// What the modem emits, so that tests and the host can recognise it.
constexpr uint16_t kMsgSsid = 1000;          // its messages' subsystem id
constexpr uint32_t kMsgLevel = 4;            // HIGH
constexpr char kMsgFile[] = "modem_diag.c";
constexpr char kMsgFormat[] = "modem diag tick %u";
constexpr uint16_t kLogCode = 0x10C0;        // equipment 1, item 192
constexpr uint16_t kEventId = 1500;          // 4-byte payload: the tick
constexpr uint16_t kLastEventId = 3234;
// Its command table: subsystem 33, commands 0 (ping: the tick count) and 1
// (echo: the request back).
constexpr uint8_t kCmdSubsys = 33;
constexpr uint16_t kCmdPing = 0;
constexpr uint16_t kCmdEcho = 1;
constexpr uint8_t kFeatures0 = 0x10 | 0x40;

struct Options {
    uint32_t period_ms = 1000;   // 0: no thread; tests call tick()
};

// The 44-byte real-time-mode record {3, 36, version 1, vote 1, real-time 1,
// explicit 0, five zero words}.
std::vector<uint8_t> realtime_mode_message();

class DiagFar {
public:
    explicit DiagFar(modem_router::RouterFar &router, const Options &options = Options());
    ~DiagFar();
    DiagFar(const DiagFar &) = delete;
    DiagFar &operator=(const DiagFar &) = delete;

    // Ends the periodic thread; idempotent. The modem calls it before it
    // closes the interrupt line the thread rings the image through.
    void stop();
    // One round: the greeting once the image's servers are known, then
    // the periodic traffic the masks enable.
    void tick();
    // The greeting went out.
    bool greeted();
    // The image echoed the real-time-mode record.
    bool mode_echoed();
    bool msg_enabled();
    bool log_enabled();
    bool event_enabled();
    // Counts of what went to the image.
    uint32_t messages_sent();
    uint32_t logs_sent();
    uint32_t events_sent();
    uint32_t commands_answered();
    // Every control message the image sent, oldest first (whole records
    // {id, length, data}).
    std::vector<std::vector<uint8_t>> control_received();
    // Control messages that did not hold together.
    uint32_t control_refused();
    // Lines for modem.ctl.
    std::string describe();
    // Where the time of day comes from: ms to add to the time since start
    // (the image's, told through the time service). Without it the stamps
    // count from 1980-01-06.
    void set_time_of_day(std::function<int64_t()> offset_ms);

private:
    void on_control(const modem_router::Address &from, const uint8_t *d, size_t n);
    void on_command(const modem_router::Address &from, const uint8_t *d, size_t n);
    void control_record(uint32_t id, const uint8_t *d, uint32_t len);
    bool find_server(uint32_t instance, modem_router::Address *out);
    // Whether the image's control server is there (its address in ctl);
    // one that went or changed is greeted afresh.
    bool look_for_image(modem_router::Address *ctl = nullptr);
    void send_frame(const std::vector<uint8_t> &packet);
    void greet(const modem_router::Address &ctl);
    uint64_t timestamp();
    void run();

    modem_router::RouterFar &router_;
    Options opt_;
    uint32_t ctl_port_ = 0, data_port_ = 0, cmd_port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool greeted_ = false;
    bool servers_changed_ = false;   // the image's servers changed since the thread looked
    modem_router::Address greeted_addr_{};   // the control server greeted
    bool mode_echoed_ = false;
    uint32_t msg_mask_ = 0;          // of kMsgSsid
    bool log_on_ = false;            // kLogCode
    bool event_bit_ = false;         // kEventId
    bool reporting_ = false;
    uint32_t tick_ = 0;
    uint32_t msgs_ = 0, logs_ = 0, events_ = 0, answered_ = 0, refused_ = 0;
    std::vector<std::vector<uint8_t>> control_;
    const uint64_t start_ms_;
    std::function<int64_t()> time_of_day_;   // set before the thread stamps
    std::thread thread_;
};

// Adds "diag" to the modem's control socket: describe().
void add_commands(SimControlSocket &ctl, DiagFar &diag);

}  // namespace modem_diag
