/*
 * The modem's side of the SMD channels, written from the shared layouts
 * (never from the image's code).
 *
 * Shared memory, in the partition the modem shares with the image:
 *   item 13         the channel table: 64 entries of 32 bytes {name[20],
 *                   index, type (bits 0-7 edge, 8-11 transfer mode),
 *                   reference count}; entry 0 is kept for "DS" on edge 0
 *   item 14 + n     channel n's control item: two 20-byte direction
 *                   records, the image's first (it is the first host of
 *                   edge 0), then the modem's: {state, DSR, CTS, CD, RI,
 *                   head-changed, tail-changed, state-changed, block-read,
 *                   tail, head}
 *   item 338 + n    the FIFOs: the image writes the first half, the modem
 *                   the second
 * States: 0 closed, 1 opening, 2 opened, 3 flushing, 4 closing, 5 reset,
 * 6 reset-opening. The image rings the modem on line 12 of its IPC
 * register (target 2, interrupt 0); the modem raises the image's line 57.
 * At boot the modem writes its SMD version 0x00020000 into item 107.
 *
 * This side opens a channel by name (making the table entry and the items
 * when the image has not), follows the image's state from its own end and
 * serves the data in one of three ways: echo (everything the image writes
 * goes back), sink (kept for the test or handed to a handler) or source
 * (the test sends). A channel whose image side closes is left closing and
 * opened again when the image opens it anew.
 *
 * Calls may come from any host thread (modem_sim's bus reader and control
 * socket, a unit test's threads); the object serialises them and rings the
 * image only after the outermost call has let its lock go.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace modem_mproc {
class ModemMproc;
}
class SimControlSocket;

namespace modem_smd {

// ---- the layouts, as the modem knows them -----------------------------------

constexpr uint32_t kTableItem = 13, kControlItemBase = 14, kFifoItemBase = 338;
constexpr uint32_t kVersionItem = 107, kVersion = 0x00020000;
constexpr uint32_t kLineFromImage = 12;   // IPC register bit 12 + 0
constexpr uint32_t kLineToImage = 57;
constexpr uint32_t kEntries = 64, kEntrySize = 32, kTableSize = kEntries * kEntrySize;
constexpr uint32_t kNameSize = 20;
constexpr uint32_t kRecordSize = 20, kControlSize = 2 * kRecordSize;
constexpr uint32_t kPacketHeader = 20;
constexpr uint32_t kDefaultFifo = 8192;
constexpr uint32_t kEdgeModem = 0;   // hosts 0 and 1

// Byte offsets inside a direction record.
enum RecordField : uint32_t {
    kState = 0,
    kDsr = 4,
    kCts = 5,
    kCd = 6,
    kRi = 7,
    kHeadChanged = 8,
    kTailChanged = 9,
    kStateChanged = 10,
    kBlockRead = 11,
    kTail = 12,
    kHead = 16,
};

enum State : uint32_t {
    kClosed = 0,
    kOpening = 1,
    kOpened = 2,
    kFlushing = 3,
    kClosing = 4,
    kReset = 5,
    kResetOpening = 6,
};
const char *state_name(uint32_t state);

// A channel-table entry as it stands.
struct Entry {
    std::string name;
    uint32_t index = 0;
    uint32_t type = 0;
    uint32_t refs = 0;
};

enum class Mode { echo, sink, source };

struct ChannelOptions {
    Mode mode = Mode::echo;
    uint32_t fifo_size = kDefaultFifo;   // used when this side makes the FIFO item
    uint32_t transfer_mode = 0;          // 1 stream, 2 packet: stored when the entry has none
    bool reopen = true;                  // closing, then opened again, when the image closes
    bool signals = true;                 // DSR and CTS up while open
};

struct ChannelHandlers {
    // Both sides opened (true), or the image's side closed (false).
    std::function<void(bool connected)> on_state;
    // Bytes read from the image's FIFO (sink: instead of keeping them).
    std::function<void(const uint8_t *data, size_t size)> on_data;
    // The image's signals changed: DSR, CTS, CD, RI as it writes them.
    std::function<void(uint8_t dsr, uint8_t cts, uint8_t cd, uint8_t ri)> on_sigs;
    // The image read from this side's FIFO: the bytes it has taken since
    // this side opened, counted before the pass reads the image's data.
    std::function<void(uint64_t taken)> on_room;
    // The end of each pass over the channel.
    std::function<void()> on_serviced;
};

class SmdFar {
public:
    using Raise = void (*)(void *ctx, uint32_t line);

    SmdFar(modem_mproc::ModemMproc &smem, Raise raise, void *raise_ctx);
    ~SmdFar();
    SmdFar(const SmdFar &) = delete;
    SmdFar &operator=(const SmdFar &) = delete;

    // The modem's SMD comes up: its version word in item 107 and the channel
    // table (made when the image has not).
    void boot();
    // A line the image signalled (others are ignored).
    void on_line(uint32_t line);

    // ---- channels (edge 0), by table index ----
    // Opens this side: the index, or -1 for a bad name, a full table, a
    // transfer mode that contradicts the table's, or no room for the items.
    int open(const std::string &name, const ChannelOptions &options = ChannelOptions(),
             const ChannelHandlers &handlers = ChannelHandlers());
    // Closes this side (state closed, reference dropped): 0, -1 when not open.
    int close(int index);
    // Queues bytes for the image (written as room allows): false when the
    // channel is not open on this side.
    bool send(int index, const void *data, size_t size);
    // A packet: its 20-byte header {size, 0, 0, 0, 0} and the data.
    bool send_packet(int index, const void *data, size_t size);
    // Bytes queued and not yet in the FIFO.
    size_t pending(int index);
    // What a sink kept so far; taking it clears it.
    std::string take_received(int index);
    void set_signals(int index, uint8_t dsr, uint8_t cts, uint8_t cd, uint8_t ri);
    void set_block_read(int index, bool on);
    // Stops (false) or resumes reading the image's FIFO on a channel.
    void set_reading(int index, bool on);
    // Called (name, index) when the image opens a channel this side has not
    // opened; it may open it from there.
    void set_open_listener(std::function<void(const std::string &name, int index)> listener);

    // ---- what shared memory holds ----
    // The entry of a used table index, false when free or no table.
    bool entry(int index, Entry *out);
    // The index of name on edge 0, -1 when none.
    int find(const std::string &name);
    // The control item's 40 bytes (empty when it does not exist).
    std::vector<uint8_t> control_bytes(int index);
    // The table entry's 32 bytes (empty without a table).
    std::vector<uint8_t> entry_bytes(int index);
    uint32_t image_state(int index);
    uint32_t modem_state(int index);
    // FIFO size of the channel (0 when its item does not exist).
    uint32_t fifo_size(int index);
    // Writes this side's record state as it stands, without telling the
    // image: a record left by an earlier boot of the modem.
    void write_state(int index, uint32_t state);
    // Makes the channel's items (FIFO of fifo_size) without opening.
    bool make_items(int index, uint32_t fifo_size);
    // Rings the image.
    void ring();

    // One line per channel of edge 0 in the table:
    //   channel "<name>" index <n> mode <stream|packet|unset> modem <state> image <state>
    std::string describe();

private:
    struct Channel;
    struct Call;

    Channel *by_index(int index);
    uint8_t *table();
    uint8_t *control(int index);
    bool attach_items(Channel &c, uint32_t fifo_size);
    int alloc_entry(const std::string &name, uint32_t transfer_mode);
    void service();
    void service_channel(Channel &c);
    void set_local(Channel &c, uint32_t state);
    void read_image(Channel &c);
    void write_out(Channel &c);
    void notify_image(Channel &c, uint32_t flag);
    void scan_image_opens();

    std::recursive_mutex mu_;
    int depth_ = 0;
    bool ring_ = false;
    modem_mproc::ModemMproc &smem_;
    Raise raise_;
    void *raise_ctx_;
    std::vector<std::unique_ptr<Channel>> channels_;
    std::function<void(const std::string &, int)> open_listener_;
    bool told_[kEntries] = {};
};

// Adds "smd" to a control socket: the output of describe().
void add_commands(SimControlSocket &ctl, SmdFar &far);

// The modem's loopback client on "LOOPBACK": sends packets of varied sizes
// (1 to max_size bytes) a few at a time and checks that each comes back
// unchanged and that the image takes no packet before it has echoed the
// one before. report is called once with the outcome line.
class LoopbackCheck {
public:
    struct Options {
        uint32_t packets = 100;
        uint32_t max_size = 512;
        uint32_t in_flight = 3;
    };
    LoopbackCheck(SmdFar &far, const Options &options, std::function<void(const std::string &)> report);
    // Opens the modem's side of "LOOPBACK"; the run starts once both sides
    // are open.
    bool start();
    bool done() const { return done_; }
    bool passed() const { return passed_; }

private:
    void on_state(bool connected);
    void on_data(const uint8_t *data, size_t size);
    void pump();
    void finish(bool ok, const std::string &why);
    std::vector<uint8_t> payload(uint32_t n) const;
    void check_order();
    void on_room(uint64_t taken);

    SmdFar &far_;
    Options opt_;
    std::function<void(const std::string &)> report_;
    int index_ = -1;
    bool running_ = false, done_ = false, passed_ = false;
    uint32_t sent_ = 0, echoed_ = 0;
    std::vector<uint8_t> rx_;     // bytes of the echo being assembled
    std::vector<uint32_t> sizes_; // of the packets sent
    std::vector<uint64_t> ends_;  // where each packet sent ends, counted from the open
    uint64_t written_ = 0;        // header and data bytes sent
    uint32_t taken_ = 0;          // packets the image has read in full
};

}  // namespace modem_smd
