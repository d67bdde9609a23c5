/*
 * The modem data path's link between the two processes: the peripheral end
 * of the multiplexer's BAM pipes (in the image's process) and the modem's
 * side of the multiplexer (in modem_sim) pass whole frames through two rings
 * in a window of the shared file that the firmware never maps, and ring
 * each other on the interrupt bus with the two lines below.
 *
 * Window layout (SIM_SHM_FILE_DMUX_OFFSET, SIM_SHM_FILE_DMUX_SIZE):
 *   0x00000 control: u32 magic, u32 receive-ready (the image has receive
 *           buffers on its producer pipe), u32 frames up, u32 frames down,
 *           u32 frames dropped up (too long), u32 frames cut down (longer
 *           than the buffer they went into), u32 generation (counts the
 *           image's starts: the modem's side starts its channels afresh),
 *           u32 offered (the channels whose OPEN the modem's side has sent in
 *           this generation), u32 the generation of offered: a modem_sim
 *           that starts again does not offer an open channel twice; then
 *           three flags that spare a ring per frame: u32 uplink idle (the
 *           modem's side looks at the uplink ring again only when rung),
 *           u32 uplink stalled (the image's link waits for room in it),
 *           u32 downlink waiting (the modem's side holds frames until there
 *           is room in the downlink ring). Whoever sets one looks at the
 *           ring again after it; whoever finds one set clears it and rings.
 *   0x01000 uplink ring (image to modem), 0x20000 downlink ring: each a
 *           u32 head (bytes written), u32 tail (bytes read), both running
 *           counters, then the data: records {u32 length, bytes, padding
 *           to 4} that may wrap round the end of the data.
 * One writer and one reader per ring; counters are published with release
 * stores and read with acquire loads.
 */
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

#include "shm_access.h"

namespace sim_dmux {

constexpr uint32_t kMagic = 0x584D4444u;   // "DDMX"
constexpr uint32_t kCtrlMagic = 0, kCtrlRxReady = 1, kCtrlUpFrames = 2, kCtrlDownFrames = 3,
                   kCtrlUpDropped = 4, kCtrlDownCut = 5, kCtrlGeneration = 6,
                   kCtrlOffered = 7, kCtrlOfferedGeneration = 8, kCtrlUpIdle = 9, kCtrlUpStalled = 10,
                   kCtrlDownWaiting = 11;
constexpr uint32_t kUpRing = 0x1000, kDownRing = 0x20000, kRingSpan = 0x1F000;
constexpr uint32_t kRingData = kRingSpan - 8;
constexpr uint32_t kMaxFrame = 0x10000;

// Bus lines: the image's link to the modem (an uplink frame, or the
// receive side became ready) and the modem to the image's link (a downlink
// frame, or room in the uplink ring). Outside the interrupt controller's ids.
constexpr uint32_t kLineToModem = 0x10001, kLineToImage = 0x10002;

inline uint32_t load(const volatile uint32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void store(volatile uint32_t *p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
inline void add(volatile uint32_t *p, uint32_t v) { __atomic_fetch_add(p, v, __ATOMIC_ACQ_REL); }
// One of the three flags: raised (with a full barrier before the ring is
// looked at again), and taken (after a full barrier behind the ring's
// change; true when it was raised). The barrier is shm_barrier(), which
// stays the processor's instruction under ThreadSanitizer.
inline void raise_flag(volatile uint32_t *p) {
    __atomic_store_n(p, 1u, __ATOMIC_SEQ_CST);
    shm_barrier();
}
inline bool take_flag(volatile uint32_t *p) {
    shm_barrier();
    return load(p) != 0 && __atomic_exchange_n(p, 0u, __ATOMIC_SEQ_CST) != 0;
}

class Ring {
public:
    Ring() = default;
    explicit Ring(uint8_t *base)
        : head_(reinterpret_cast<volatile uint32_t *>(base)),
          tail_(reinterpret_cast<volatile uint32_t *>(base + 4)), data_(base + 8) {}

    uint32_t used() const { return load(head_) - load(tail_); }
    bool fits(uint32_t len) const { return kRingData - used() >= record(len); }
    // One record of a then b; false (nothing written) without room.
    bool push(const uint8_t *a, uint32_t na, const uint8_t *b = nullptr, uint32_t nb = 0) {
        const uint32_t len = na + nb;
        if (!fits(len)) return false;
        uint32_t at = load(head_);
        copy_in(at, reinterpret_cast<const uint8_t *>(&len), 4);
        copy_in(at + 4, a, na);
        if (nb) copy_in(at + 4 + na, b, nb);
        store(head_, at + record(len));
        return true;
    }
    // Length of the next record; false when the ring is empty.
    bool next(uint32_t *len) const {
        const uint32_t at = load(tail_);
        if (load(head_) == at) return false;
        copy_out(at, reinterpret_cast<uint8_t *>(len), 4);
        return true;
    }
    // Copies up to max bytes of the next record and removes it.
    uint32_t pop(uint8_t *dst, uint32_t max) {
        uint32_t len = 0;
        if (!next(&len)) return 0;
        const uint32_t at = load(tail_);
        const uint32_t n = len < max ? len : max;
        copy_out(at + 4, dst, n);
        store(tail_, at + record(len));
        return n;
    }
    bool pop(std::vector<uint8_t> *out) {
        uint32_t len = 0;
        if (!next(&len) || len > kMaxFrame) {
            if (len > kMaxFrame) store(tail_, load(tail_) + record(len));
            return false;
        }
        out->resize(len);
        pop(out->data(), len);
        return true;
    }
    uint32_t head() const { return load(head_); }
    uint32_t tail() const { return load(tail_); }
    void clear() {
        store(head_, 0);
        store(tail_, 0);
    }

private:
    static uint32_t record(uint32_t len) { return 4 + ((len + 3) & ~3u); }
    void copy_in(uint32_t at, const uint8_t *src, uint32_t n) {
        if (n == 0) return;
        at %= kRingData;
        const uint32_t first = n < kRingData - at ? n : kRingData - at;
        memcpy(data_ + at, src, first);
        if (n > first) memcpy(data_, src + first, n - first);
    }
    void copy_out(uint32_t at, uint8_t *dst, uint32_t n) const {
        if (n == 0) return;
        at %= kRingData;
        const uint32_t first = n < kRingData - at ? n : kRingData - at;
        memcpy(dst, data_ + at, first);
        if (n > first) memcpy(dst + first, data_, n - first);
    }
    volatile uint32_t *head_ = nullptr, *tail_ = nullptr;
    uint8_t *data_ = nullptr;
};

struct Window {
    volatile uint32_t *ctrl = nullptr;
    Ring up, down;
    Window() = default;
    explicit Window(uint8_t *base)
        : ctrl(reinterpret_cast<volatile uint32_t *>(base)), up(base + kUpRing), down(base + kDownRing) {}
};

}  // namespace sim_dmux
