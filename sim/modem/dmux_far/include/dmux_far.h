/*
 * The modem's side of the BAM multiplexer, written from the frame, mux-header
 * and power-bit layouts: it reads the image's frames from the uplink ring of
 * the shared window, writes its own into the downlink ring, and runs the
 * power handshake on the SMSM entries.
 *
 * - Power: keeps its bit 0x2 (the data-path block powered) set and toggles
 *   its bit 0x800 at each change of the image's bit 0x2.
 * - Channels: once the image's receive buffers are in, sends OPEN (command
 *   1, cmd_opts 0x42) for channels 0 and 8; records the image's OPEN and
 *   CLOSE (a channel the image closed is offered again with a new OPEN).
 * - Data: checks magic and lengths; channel 0 (endpoint {5, 0}) and channel 8
 *   (the USB network function's) carry IP packets behind a 4-byte mux header
 *   whose mux id 1..4 selects packet-data context 0..3.
 *
 * Calls come from any host thread. Frames are handled on the far side's own
 * thread, woken by wake() (the image's link rang).
 */
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modem_smem.h"
#include "sim_dmux_ring.h"

class SimControlSocket;

namespace modem_dmux {

constexpr uint16_t kMagic = 0x33FC;
constexpr uint8_t kCmdData = 0, kCmdOpen = 1, kCmdClose = 2, kCmdOpenKeepPower = 4;
constexpr uint32_t kChannels = 9, kContexts = 4;
constexpr uint32_t kPowerControl = 0x2, kPowerAck = 0x800;

enum class State : uint8_t { kClosed, kOpening, kOpen, kClosing };
const char *state_name(State s);

// A frame as the modem decoded it (for tests and the control socket).
struct Frame {
    uint8_t cmd_opts = 0, cmd = 0, ch = 0;
    uint16_t len = 0;
    std::vector<uint8_t> payload;   // after the 8-byte header
};

class DmuxFar {
public:
    struct Hooks {
        // Rings the image's link (a downlink frame, room in the uplink ring).
        std::function<void()> ring_image;
        // Around each pass of the far side's thread (in-process tests hold
        // the virtual clock), and for each wake() taken in the pass.
        std::function<void()> hold, release;
    };
    // Packets of a context that leave towards the network.
    using Sink = std::function<void(uint32_t context, const uint8_t *packet, uint32_t len)>;

    DmuxFar(modem_mproc::ModemMproc &mproc, uint8_t *window, Hooks hooks);
    ~DmuxFar();
    DmuxFar(const DmuxFar &) = delete;
    DmuxFar &operator=(const DmuxFar &) = delete;

    // Sets the modem's bit 0x2 and starts the thread.
    void start();
    void stop();
    // The image's link rang. held: the caller holds the virtual clock for
    // it, which the pass that takes the wake gives back (hooks.release).
    void wake(bool held = false);
    // A line the image signalled (kLineToModem wakes the far side).
    void on_line(uint32_t line) {
        if (line == sim_dmux::kLineToModem) wake();
    }
    // The image's SMSM entry changed (the modem's watch of entry 0).
    void on_apps_smsm(uint32_t old_state, uint32_t new_state);
    // Takes what the uplink ring holds now, on the caller's thread, after
    // any pass under way: every packet the image wrote before the caller's
    // request has reached the sink when this returns (unless reading is
    // paused). A call that goes down first lets its packets out this way.
    void drain();

    void set_sink(Sink sink);
    // An IP packet of a context to the image on channel 0: mux id context + 1,
    // padded with zeros to a multiple of 4. False when not open or no room.
    // ring false: the caller rings the image once for a batch (ring()).
    bool send_packet(uint32_t context, const uint8_t *packet, uint32_t len, uint8_t channel = 0, bool ring = true);
    // Rings the image's link.
    void ring();
    // The channel a context's packets last came on (0 before any).
    uint8_t channel_of(uint32_t context);
    // A DATA frame with this payload (mux header included) and length field.
    bool send_data(uint8_t ch, const std::vector<uint8_t> &payload, int32_t len_field = -1);
    // Raw bytes as one downlink frame.
    bool send_raw(const std::vector<uint8_t> &frame);

    // ---- knobs ----
    void hold_ack(bool hold);       // acknowledgements wait for release_ack
    void release_ack();             // sends the held ones (one toggle each)
    void set_ack_delay_ms(uint32_t ms);
    void set_power(bool on);        // the modem's bit 0x2
    void set_open_cmd(uint8_t cmd); // 1 or 4
    void set_open_size(bool states_size);
    bool open_channel(uint8_t ch);
    // Stops (and resumes) reading the uplink ring: the image's pipe stalls
    // once the ring is full.
    void pause_reading(bool paused);
    bool close_channel(uint8_t ch);

    // ---- what happened ----
    std::vector<Frame> frames();    // uplink frames since the last call (with record_frames)
    void record_frames(bool on);
    State modem_state(uint8_t ch);
    State apps_state(uint8_t ch);
    uint16_t apps_size(uint8_t ch);
    uint32_t bad_frames();
    uint32_t routed(uint32_t context);
    uint32_t dropped();
    uint32_t acks_sent();
    std::string describe_power();
    std::string describe_channels();

private:
    struct Channel {
        State modem = State::kClosed, apps = State::kClosed;
        uint32_t mark = 0;          // downlink head after our last command
        uint16_t apps_size = 0;
        bool wanted = false;        // offered to the image (0 and 8)
        bool closed_by_modem = false;
    };
    void run();
    void pass();
    void handle(const std::vector<uint8_t> &frame);
    bool push_locked(const uint8_t *a, uint32_t na, const uint8_t *b = nullptr, uint32_t nb = 0);
    bool push_cmd_locked(uint8_t ch, uint8_t cmd, uint8_t opts);
    void wait_for_room_locked();
    void refresh_locked();
    void toggle_ack();
    void route(uint8_t ch, const uint8_t *payload, uint32_t size,
               std::vector<std::pair<uint32_t, std::vector<uint8_t>>> *out);

    modem_mproc::ModemMproc &mproc_;
    sim_dmux::Window w_;
    Hooks hooks_;
    std::mutex mu_;
    // One pass at a time, sink calls included, so packets keep their order.
    std::mutex pass_mu_;
    Channel ch_[kChannels];
    Sink sink_;
    bool record_ = false;
    bool paused_ = false;
    std::vector<Frame> frames_;
    uint8_t open_cmd_ = kCmdOpen;
    bool open_size_ = true;
    bool hold_ack_ = false;
    uint32_t held_acks_ = 0;
    uint32_t ack_delay_ms_ = 0;
    uint32_t bad_ = 0, dropped_ = 0, acks_ = 0;
    uint32_t routed_[kContexts] = {};
    uint8_t channel_of_[kContexts] = {};
    uint32_t generation_ = 0;
    std::vector<std::vector<uint8_t>> waiting_;   // downlink frames without room yet

    std::mutex wake_mu_;
    std::condition_variable wake_cv_;
    uint32_t wakes_ = 0, held_wakes_ = 0;
    bool stop_ = true;
    std::thread thread_;
};

// "dmux", "dmux open|close N", "dmux ack hold|release|delay MS",
// "dmux power on|off", "dmux opencmd 1|4", "dmux opensize on|off".
void add_commands(SimControlSocket &ctl, DmuxFar &far);

}  // namespace modem_dmux
