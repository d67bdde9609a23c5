// SMD's receive path over a channel whose modem side is hostile: the
// modem's direction record (state, signals, flags, its write index into the
// image's receive FIFO, its read index of the image's transmit FIFO) and the
// bytes of the receive FIFO, as any bytes, read by the image's lite ports in
// packet and in stream mode.
//
// One chip serves the session (smd_test_chip.h, virtual time): the modem's
// SMD side (the real far side) opens "FUZZPKT" and "FUZZSTR" with the image,
// and then the modem's interrupt is masked: the harness's thread does what
// the interrupt's task would (the channel's processing), so the fatal
// checks of the port (an index outside the FIFO, a state no state machine
// has) are outcomes an input may have. Any memory fault is a crash; so is a
// read of the receive FIFO outside its bytes, a read that hands the caller
// more than its buffer or more than the FIFO held, and a transmit that
// writes outside the image's FIFO. After each input both records are put
// back as an open channel with empty FIFOs (the modem restarting it).
//
// Input: byte 0 bit 0 picks the stream port; then operations, one byte each
// and their operands (little-endian):
//   0 u8 n: n bytes follow; the modem writes them at its write index
//     (wrapping) and advances it
//   1 u32: the modem's write index as it stands
//   2 u32: the modem's read index of the image's FIFO as it stands
//   3 u8 field u32 value: one field of the modem's record (state, DSR, CTS,
//     CD, RI, the three change flags, block-read)
//   4: the channel's processing (state, signals, data), as the interrupt runs it
//   5 u16 n: the image reads with a buffer of n % 9000 bytes
//   6: the image asks the size of what it can read
//   7 u16 n: the image writes n % 9000 bytes
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fuzz_fatal.h"
#include "fuzz_input.h"
#include "smd_internal.h"
#include "smd_lite.h"
#include "smd_test_chip.h"

namespace {

constexpr uint32_t kMaxOps = 48;
constexpr uint32_t kMaxBuffer = 9000;
const char *const kNames[2] = {"FUZZPKT", "FUZZSTR"};

struct Port {
    smd_lite_port_handle handle = nullptr;
    smd::smd_port_info *p = nullptr;
    int far_index = -1;
    bool opened = false;
};
Port g_ports[2];
smd::smd_port_info *g_current;   // the port whose FIFO copies are checked
uint8_t *g_buffer;                // the last read's

void fail(const char *what) {
    fprintf(stderr, "fuzz_smd_rx: %s\n", what);
    __builtin_trap();
}

void on_event(void *data, smd_lite_event_type ev) {
    if (ev == SMD_EVENT_OPEN) static_cast<Port *>(data)->opened = true;
}

bool inside(const uint8_t *at, size_t n, const uint8_t *base, uint32_t size) {
    return at >= base && n <= size && size_t(at - base) <= size - n;
}

// The port's copies out of the receive FIFO and into the transmit FIFO:
// only within their FIFO.
void *checked_out(void *dst, const void *src, size_t n) {
    const smd::smd_port_info *p = g_current;
    if (!inside(static_cast<const uint8_t *>(src), n, p->rx_fifo, p->fifo_size)) fail("a read outside the receive FIFO");
    return memcpy(dst, src, n);
}
void *checked_in(void *dst, const void *src, size_t n) {
    const smd::smd_port_info *p = g_current;
    if (!inside(static_cast<uint8_t *>(dst), n, p->tx_fifo, p->fifo_size)) fail("a write outside the transmit FIFO");
    return memcpy(dst, src, n);
}

// Both records as an open channel with empty FIFOs, and the port's view of
// them to match.
void restore(smd::smd_port_info *p) {
    using namespace smd;
    for (bool remote : {true, false}) {
        put(p, remote, kState, kOpened);
        for (field f : {kDsr, kCts, kCd}) put(p, remote, f, 1);
        for (field f : {kRi, kHeadChanged, kTailChanged, kStateChanged, kBlockRead}) put(p, remote, f, 0);
        put(p, remote, kHead, 0);
        put(p, remote, kTail, 0);
    }
    p->hooks.reset(p);
    p->last_remote_state = kOpened;
    p->last_dtr = p->last_cd = p->last_cts = 1;
    p->last_ri = 0;
}

using fuzz_input::Input;

void modem_write(smd::smd_port_info *p, Input &in) {
    const uint32_t n = in.u8();
    uint32_t head = smd::get(p, true, smd::kHead) % p->fifo_size;
    for (uint32_t i = 0; i < n && !in.empty(); ++i) {
        p->rx_fifo[head] = in.u8();
        head = (head + 1) % p->fifo_size;
    }
    smd::put(p, true, smd::kHead, head);
}

void body(Port &port, Input &in) {
    using namespace smd;
    smd_port_info *p = port.p;
    channel *c = channel_find(p->cid);
    static constexpr field kFields[] = {kState, kDsr, kCts, kCd, kRi, kHeadChanged, kTailChanged, kStateChanged, kBlockRead};
    for (uint32_t n = 0; n < kMaxOps && !in.empty(); ++n) {
        switch (in.u8() % 8) {
            case 0: modem_write(p, in); break;
            case 1: put(p, true, kHead, in.u32()); break;
            case 2: put(p, false, kTail, in.u32()); break;
            case 3: {
                const field f = kFields[in.u8() % 9];
                put(p, true, f, in.u32());
                break;
            }
            case 4: process_channel(c); break;
            case 5: {
                const uint32_t size = in.u16() % kMaxBuffer;
                const uint32_t before = fifo_readable(get(p, true, kHead) % p->fifo_size, p->tail, p->fifo_size);
                // On the heap at its size, so that a byte past it is a report;
                // not freed by a fatal error's jump: kept for the next.
                delete[] g_buffer;
                g_buffer = new uint8_t[size];
                const int32_t got = smd_lite_read(port.handle, size, size ? g_buffer : nullptr);
                if (got < -1 || (got > 0 && (uint32_t(got) > size || uint32_t(got) > before)))
                    fail("a read handed over more than its buffer or the FIFO held");
                break;
            }
            case 6: (void)smd_lite_read_size(port.handle); break;
            case 7: {
                static uint8_t data[kMaxBuffer];
                memset(data, 0x5A, sizeof data);
                (void)smd_lite_write(port.handle, in.u16() % kMaxBuffer, data);
                break;
            }
        }
    }
}

// ---- the session on the chip's kernel thread ----

struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint8_t> input;
    bool has_input = false, done = false, up = false;
};
Channel g_ch;

void handle(const std::vector<uint8_t> &data) {
    if (data.empty()) return;
    Port &port = g_ports[data[0] & 1];
    Input in(data.data() + 1, data.size() - 1);
    g_current = port.p;
    (void)fuzz_fatal::run([&] { body(port, in); });
    restore(port.p);
}

void serve() {
    fuzz_fatal::install({"smd.c", "smd_internal.c", "smd_lite_api.c"});
    smd_test::run([](smd_test::Env &env) {
        for (int k = 0; k < 2; ++k) {
            Port &port = g_ports[k];
            modem_smd::ChannelOptions fo;
            fo.mode = modem_smd::Mode::sink;
            fo.reopen = false;
            port.far_index = env.far.open(kNames[k], fo);
            port.handle = smd_lite_open(kNames[k], SMD_APPS_MODEM, k == 1 ? SMD_LITE_OPTION_STREAM : 0, 0, on_event, &port);
            if (port.far_index < 1 || port.handle == nullptr ||
                !smd_test::wait_until([&] { return port.opened; }))
                fail("a channel did not open");
            port.p = reinterpret_cast<smd::smd_port_info *>(port.handle);
            port.p->copy_out = checked_out;
            port.p->copy_in = checked_in;
        }
        // From here the harness's thread runs the channels' processing.
        smd_intr_disable(SMD_HOST_MODEM);
        for (Port &port : g_ports) restore(port.p);
        {
            std::lock_guard<std::mutex> l(g_ch.mu);
            g_ch.up = true;
        }
        g_ch.cv.notify_all();
        for (;;) {
            std::vector<uint8_t> in;
            {
                std::unique_lock<std::mutex> l(g_ch.mu);
                g_ch.cv.wait(l, [] { return g_ch.has_input; });
                in.swap(g_ch.input);
                g_ch.has_input = false;
            }
            handle(in);
            {
                std::lock_guard<std::mutex> l(g_ch.mu);
                g_ch.done = true;
            }
            g_ch.cv.notify_all();
        }
    });
    fail("the chip did not start");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::thread(serve).detach();
    std::unique_lock<std::mutex> l(g_ch.mu);
    g_ch.cv.wait(l, [] { return g_ch.up; });
    // The kernel's thread holds the simulated processor between inputs: the
    // process ends before the exit handlers that would wait for it.
    atexit([] {
        fflush(nullptr);
        _exit(0);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return 0;
    std::unique_lock<std::mutex> l(g_ch.mu);
    g_ch.input.assign(data, data + size);
    g_ch.has_input = true;
    g_ch.done = false;
    g_ch.cv.notify_all();
    g_ch.cv.wait(l, [] { return g_ch.done; });
    return 0;
}
