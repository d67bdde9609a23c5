/*
 * The modem's side of G-Link over shared memory, written from the command
 * words and the FIFO layout (never from the image's code).
 *
 * Shared memory: item 478 holds two FIFO descriptors {read index, write
 * index}; the image (host 0) writes FIFO item 479 through the descriptor at
 * offset 0, the modem (host 1) writes item 480 through the one at offset 8.
 * The image rings the modem on line 15 of its IPC register; the modem
 * raises interrupt 60 of the image.
 *
 * The far side finds 478/479 once the image made them, allocates 480,
 * negotiates version 1, and then serves channels. Modem-side protocols use
 * them through the channel API below:
 *
 *   int ch = far.open("IPCRTR", handlers, options);   // this side's open
 *   far.send(ch, data, size);     // queued until an intent of the image fits
 *   far.queue_intent(ch, 512);    // a receive buffer the image may send into
 *   far.set_signals(ch, bits);
 *
 * Handlers are called with the far side's lock held, on the thread that
 * delivered the image's interrupt (modem_sim's bus reader; in unit tests
 * whichever thread rang); they may call the far side again. The image is
 * interrupted only after the outermost call returns, never under the lock.
 *
 * Tests also get what the modem decoded (every command received, data
 * fragments with their sizes) and can write raw bytes and indices.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "glink_wire.h"

namespace modem_mproc {
class ModemMproc;
}

namespace modem_glink {

// ---- the wire, as the modem knows it ----------------------------------------

constexpr uint32_t kDescriptorItem = 478, kImageFifoItem = 479, kModemFifoItem = 480;
constexpr uint32_t kLineFromImage = 15;   // IPC register bit 12 + 3
constexpr uint32_t kLineToImage = 60;
constexpr uint32_t kMaxFragment = 4096;

using glink_wire::Cmd;
using glink_wire::kVersion;
using enum glink_wire::Cmd;

// A command the modem read from the image's FIFO, decoded.
struct Received {
    uint16_t cmd;
    uint16_t ch;          // the image's channel id (the version for 0 and 1)
    uint32_t param;       // parameter word (data: the intent id)
    uint32_t size = 0;    // data: this fragment; intents: the first entry's size
    uint32_t left = 0;    // data: bytes remaining after it
    std::string name;     // open: the channel name
};

struct Options {
    uint32_t fifo_size = 16384;   // of item 480
    uint32_t features = 0x3;      // offered and accepted (at most 3)
    bool hold = false;            // do not allocate 480 until start()
};

// How this side answers the image's request for an intent.
enum class IntentAnswer { grant_and_queue, grant_only, refuse };

struct ChannelHandlers {
    // Both sides open (true), or the image's side closed (false).
    std::function<void(bool connected)> on_state;
    // A whole packet from the image.
    std::function<void(const uint8_t *data, size_t size)> on_rx;
    std::function<void(uint32_t old_sigs, uint32_t new_sigs)> on_sigs;
    // The image consumed a packet this side sent (its id from send()).
    std::function<void(uint64_t packet)> on_tx_done;
    // The image refused the intent this side asked for, three times running:
    // the packet is given up.
    std::function<void(uint64_t packet)> on_tx_refused;
    // The image asks for an intent of size bytes (default: the options').
    std::function<IntentAnswer(uint32_t size)> on_intent_request;
    // Whether this side takes more from the image now (unset: always). While
    // it says no, this side holds the image off: a packet received keeps its
    // intent (the rx done waits) and an intent request is refused. Once it
    // may take more again, resume_receiving() lets the image go on.
    std::function<bool()> may_receive;
};

struct ChannelOptions {
    std::vector<uint32_t> intents;        // queued with each open of this side
    bool reuse = true;                    // rx done with reuse
    IntentAnswer intent_requests = IntentAnswer::grant_and_queue;
    // When the image closes its side, close this one and open it again so
    // that the image's next open connects; the channel keeps its id.
    bool reopen = true;
    // Once a packet has used the image's last intent that fits its size
    // (smaller ones do not count), ask for the next one (of the size just
    // sent) at once, so that a packet of that size finds an intent waiting
    // instead of asking for it and waiting for the answer first. For
    // channels of many small packets in turn (AT).
    bool ask_ahead = false;
};

enum class Side { closed, opening, open, closing };
const char *side_name(Side s);

class GlinkFar {
public:
    using Raise = void (*)(void *ctx, uint32_t line);

    GlinkFar(modem_mproc::ModemMproc &smem, Raise raise, void *raise_ctx,
             const Options &options = Options());
    ~GlinkFar();
    GlinkFar(const GlinkFar &) = delete;
    GlinkFar &operator=(const GlinkFar &) = delete;

    // A line the image signalled (others are ignored).
    void on_line(uint32_t line);
    // Lets a held far side allocate 480 and start (it also looks at once).
    void start();
    // The modem goes down (a restart): the link and everything in the FIFOs
    // is gone, both of this side's indices go to 0, the image's channels
    // close on this side and the channels this side opened wait to open
    // again. The side is held until start() brings it back with a new
    // version handshake.
    void go_down();

    // ---- link ----
    bool link_up();
    uint32_t version();
    uint32_t features();
    // "link up version 1 features 3", then one line per channel:
    // channel "<name>" local <side> remote <side>.
    std::string describe();

    // ---- channels ----
    // Opens this side of a channel: its id (> 0), or -1 for a bad name or a
    // channel of that name this side has open already.
    int open(const std::string &name, const ChannelHandlers &handlers,
             const ChannelOptions &options = ChannelOptions());
    // Closes this side: 0, -1 when not open.
    int close(int ch);
    // Queues a packet; the id given to on_tx_done / on_tx_refused, 0 when
    // the channel is not open on this side.
    uint64_t send(int ch, const void *data, size_t size);
    // Announces a receive buffer to the image: 0, -1 when not open.
    int queue_intent(int ch, uint32_t size);
    // Sends the rx dones a held-off image waits for and, when it was refused
    // an intent meanwhile, queues one of that size: 0, -1 when not open or
    // when may_receive still says no.
    int resume_receiving(int ch);
    int set_signals(int ch, uint32_t sigs);
    uint32_t remote_signals(int ch);
    bool connected(int ch);
    // Bytes of packets on the channel given up: refused or left at a close.
    uint64_t undelivered(int ch);
    // Bytes of packets queued by send() that no intent of the image took yet.
    size_t waiting_bytes(int ch);
    // Called (with the name) when the image opens a channel this side has not
    // opened; it may open it from there.
    void set_open_listener(std::function<void(const std::string &name)> listener);
    // The channel id of name on this side, -1 when none.
    int find(const std::string &name);

    // ---- for tests ----
    // Stops (false) or resumes reading the image's FIFO.
    void set_reading(bool on);
    // Everything decoded so far, oldest first; taking it clears it.
    std::vector<Received> take_received();
    // Bytes as they stand into this side's FIFO, then the write index is
    // published and the image interrupted.
    void write_raw(const void *bytes, size_t n);
    // Publishes a raw write index and interrupts the image.
    void publish_write_index(uint32_t index);
    uint32_t write_index();
    // Data commands for intents this side never queued, and the like.
    uint32_t protocol_errors();
    // Packets given up after the image refused their intent.
    uint32_t refused_packets();
    // The image's intents on a channel this side has not used yet: {id, size}.
    std::vector<std::pair<uint32_t, uint32_t>> image_intents(int ch);

private:
    struct Channel;
    struct Call;
    struct Out {
        uint64_t id;
        std::vector<uint8_t> data;
    };

    void try_attach();
    void service();
    bool handle(uint32_t write);
    void handle_data(const uint8_t *word, uint32_t write);
    void send_cmd(uint16_t cmd, uint16_t ch, uint32_t param, const void *data = nullptr,
                  size_t len = 0);
    void flush();
    uint32_t tx_free();
    void fifo_write(const void *data, size_t n);
    void read_bytes(void *dst, uint32_t n);
    uint32_t avail(uint32_t write) const;
    void publish();
    Channel *by_id(int ch);
    Channel *by_rcid(uint32_t rcid);
    Channel *by_name(const std::string &name);
    Channel &new_record(const std::string &name);
    void open_local(Channel &c, bool keep_id = false);
    void queue_intent_locked(Channel &c, uint32_t size);
    void rx_done_locked(Channel &c, uint32_t iid);
    bool may_receive(Channel &c);
    void pump(Channel &c);
    void set_connected(Channel &c);
    void link_came_up();
    void negotiated(uint32_t version, uint32_t features);
    void forget_if_idle(Channel &c);

    std::recursive_mutex mu_;
    int depth_ = 0;
    bool ring_ = false;
    modem_mproc::ModemMproc &smem_;
    Raise raise_;
    void *raise_ctx_;
    Options opt_;
    bool held_;
    bool reading_ = true;

    uint32_t *desc_ = nullptr;        // item 478 as 8 words
    uint8_t *rx_fifo_ = nullptr;      // item 479 (the image's)
    uint32_t rx_size_ = 0;
    uint8_t *tx_fifo_ = nullptr;      // item 480
    uint32_t tx_size_ = 0;
    uint32_t rx_read_ = 0, tx_write_ = 0;
    bool link_ = false;
    uint32_t version_ = 0, features_ = 0;

    std::deque<std::vector<uint8_t>> out_;   // commands waiting for room
    std::vector<std::unique_ptr<Channel>> channels_;
    int next_id_ = 1;
    uint32_t next_iid_ = 1;
    uint64_t next_packet_ = 1;
    std::function<void(const std::string &)> open_listener_;
    std::vector<Received> received_;
    uint32_t errors_ = 0;
    uint32_t refused_ = 0;
};

}  // namespace modem_glink

class SimControlSocket;

namespace modem_glink {
// Adds "glink" to a control socket: the output of describe().
void add_commands(SimControlSocket &ctl, GlinkFar &far);
}  // namespace modem_glink
