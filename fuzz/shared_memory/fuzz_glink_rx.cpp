// G-Link's receive path over the FIFO a hostile modem writes (item 480):
// command words, channel names, intent lists and data fragments, and the
// read and write indices. The modem is the real far side (sim/modem/
// glink_far), which also writes what the input asks for as raw bytes; the
// image's receive work runs on the harness's thread after each write. The
// fatal checks of the transport and the core (a fragment larger than its
// intent or than the bytes written, an acknowledgement in the wrong state)
// are outcomes; any memory fault, or an image that reads shared memory
// outside its items, is a crash.
//
// One link serves the session. Each input starts with the channel
// "IPCRTR" open on both sides and two intents of the image queued (64 and
// 1024 bytes), and ends with a modem restart: the link goes down and comes
// up again for the next input.
//
// Input (little-endian), operations, one byte each and their operands:
//   0 u8 n: 8 * (n % 64) raw bytes follow; the modem writes them and
//     publishes its write index
//   1 u8 k u8 kind u16 size u16 left: a data command for the image's k-th
//     intent (k past the intents: an intent id never queued); kind picks
//     9, 12, 16 or 17; size bytes of fragment follow (at most what the input
//     has), padded to 8
//   2 u32: the modem publishes this write index as it stands
//   3 u16 cmd u16 ch u32 param: one command word
//   4 u16 n: the modem sends a packet of n % 4097 bytes on the channel
//   5: the image closes its side of the channel
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_shared_memory.h"
#include "glink.h"
#include "glink_far.h"
#include "ulog_testing.h"
#include "xport_smem.h"
#include "xport_smem_testing.h"

namespace {

constexpr uint32_t kMaxOps = 32;
constexpr uint32_t kModemFifo = 8192;
constexpr const char kChannel[] = "IPCRTR";

struct Session {
    modem_mproc::Shared shared;
    modem_mproc::ModemMproc *modem = nullptr;
    modem_glink::GlinkFar *far = nullptr;
    glink_handle client = nullptr;
    bool connected = false;
    int ch = -1;
};

Session s;

// The modem takes what the image wrote, and the image what the modem
// wrote, until neither has more (a few rounds).
void pump() {
    for (int i = 0; i < 4; ++i) {
        s.far->on_line(modem_glink::kLineFromImage);
        xport_smem_test::receive();
    }
}

void on_state(glink_handle, const void *, uint32_t event) {
    if (event == GLINK_CH_CONNECTED) s.connected = true;
    if (event != GLINK_CH_CONNECTED) s.connected = false;
}

void on_rx(glink_handle h, const void *, const void *, const void *data, size_t, size_t) {
    glink_rx_done(h, data, true);
}

void on_tx_done(glink_handle, const void *, const void *, const void *, size_t) {}

bool open_channel() {
    s.connected = false;
    modem_glink::ChannelOptions o;
    o.intents = {512};
    o.reopen = false;
    s.ch = s.far->open(kChannel, {}, o);
    glink_open_config cfg = {};
    cfg.transport = "SMEM";
    cfg.remote_ss = "mpss";
    cfg.name = kChannel;
    cfg.notify_rx = on_rx;
    cfg.notify_tx_done = on_tx_done;
    cfg.notify_state = on_state;
    if (s.ch <= 0 || glink_open(&cfg, &s.client) != GLINK_OK) return false;
    pump();
    if (!s.connected) return false;
    if (glink_queue_rx_intent(s.client, nullptr, 64) != GLINK_OK ||
        glink_queue_rx_intent(s.client, nullptr, 1024) != GLINK_OK)
        return false;
    pump();
    return s.far->image_intents(s.ch).size() == 2;
}

// The modem restarts: the link goes down on both sides and comes up again.
void restart() {
    s.far->go_down();
    xport_smem_test::remote_restarted();
    if (s.client != nullptr) glink_close(s.client);
    s.client = nullptr;
    s.far->close(s.ch);
    s.far->start();
    pump();
    if (!s.far->link_up()) fuzz_shm::fail("the link did not come back after a restart");
}

bool set_up() {
    if (!fuzz_shm::detail::set_up()) return false;
    volatile uint32_t *locks = sim_chip_tcsr_mutex_words();
    for (uint32_t n = 0; n < SIM_TCSR_MUTEX_COUNT; ++n) locks[n] = 0;
    s.shared.smem = fuzz_shm::block();
    s.shared.size = SIM_SMEM_SIZE;
    s.shared.mutex = locks;
    s.modem = new modem_mproc::ModemMproc(s.shared, nullptr, nullptr);
    s.modem->lay_out();
    s.modem->boot();
    smem_init();
    ulog_testing_forget_all();
    glink_init();
    modem_glink::Options o;
    o.fifo_size = kModemFifo;
    s.far = new modem_glink::GlinkFar(*s.modem, nullptr, nullptr, o);
    xport_smem_init();
    pump();
    return s.far->link_up();
}

void write_data(fuzz_shm::Input &in) {
    const uint32_t k = in.u8(), kind = in.u8() % 4, size = in.u16(), left = in.u16();
    static constexpr uint16_t kKinds[] = {9, 12, 16, 17};
    const std::vector<std::pair<uint32_t, uint32_t>> intents = s.far->image_intents(s.ch);
    const uint32_t iid = k < intents.size() ? intents[k].first : 0x7FFF0000u + k;
    size_t got = 0;
    const uint8_t *bytes = in.bytes(size, &got);
    std::vector<uint8_t> cmd(16 + ((got + 7) & ~size_t{7}), 0);
    const uint16_t id = kKinds[kind], ch = uint16_t(s.ch);
    memcpy(cmd.data(), &id, 2);
    memcpy(cmd.data() + 2, &ch, 2);
    memcpy(cmd.data() + 4, &iid, 4);
    memcpy(cmd.data() + 8, &size, 4);
    memcpy(cmd.data() + 12, &left, 4);
    if (got != 0) memcpy(cmd.data() + 16, bytes, got);
    s.far->write_raw(cmd.data(), cmd.size());
}

void body(fuzz_shm::Input &in) {
    if (!open_channel()) fuzz_shm::fail("the channel did not open on a fresh link");
    for (uint32_t n = 0; n < kMaxOps && !in.empty(); ++n) {
        switch (in.u8() % 6) {
            case 0: {
                size_t got = 0;
                const uint8_t *bytes = in.bytes(8 * (in.u8() % 64), &got);
                s.far->write_raw(bytes, got & ~size_t{7});
                break;
            }
            case 1:
                write_data(in);
                break;
            case 2:
                s.far->publish_write_index(in.u32());
                break;
            case 3: {
                uint8_t word[8];
                const uint16_t cmd = in.u16(), ch = in.u16();
                const uint32_t param = in.u32();
                memcpy(word, &cmd, 2);
                memcpy(word + 2, &ch, 2);
                memcpy(word + 4, &param, 4);
                s.far->write_raw(word, sizeof word);
                break;
            }
            case 4: {
                std::vector<uint8_t> packet(in.u16() % 4097, 0x5A);
                s.far->send(s.ch, packet.data(), packet.size());
                break;
            }
            case 5:
                if (s.client != nullptr && glink_close(s.client) == GLINK_OK) s.client = nullptr;
                break;
        }
        pump();
    }
}

// The image reads only its items and the ones it looks up; it writes only
// the descriptor, its own FIFO and (for the modem, here) the modem's.
void arm() {
    fuzz_shm::Watch &w = fuzz_shm::watch();
    const uint32_t part = fuzz_shm::modem_partition();
    w.may_touch(0u, modem_mproc::kFixedEnd);
    w.may_touch(part, fuzz_shm::word(part + 12));
    for (uint32_t item : {modem_glink::kDescriptorItem, modem_glink::kImageFifoItem, modem_glink::kModemFifoItem}) {
        uint32_t size = 0;
        if (void *p = s.modem->find_partition(item, &size)) w.may_write(p, size);
    }
    w.arm();
}

void handle(const uint8_t *data, size_t size) {
    fuzz_shm::Input in(data, size);
    arm();
    (void)fuzz_fatal::run([&] { body(in); });
    fuzz_shm::watch().check();
    if (fuzz_fatal::run([] { restart(); })) fuzz_shm::fail("a fatal error while the link restarted");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_fatal::install({"xport_smem.cpp", "glink_core.cpp", "glink_data.cpp"});
    return fuzz_kernel::start(set_up, handle);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_kernel::run(data, std::min<size_t>(size, 8192));
    return 0;
}
