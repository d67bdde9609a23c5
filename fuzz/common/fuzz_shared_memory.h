// Fuzz targets of the shared-memory layouts a hostile modem could write.
// One chip and kernel serve the session (fuzz_kernel_thread.h); for each
// input the boot loader lays the block out afresh, the target, as the modem,
// places its items and writes the input into them, and the image's component
// runs over them on the kernel thread. A fatal error the component defines
// ends the input (fuzz_fatal.h); then the component is let go (its testing
// fixture's release), and shared memory with it.
//
// A Watch names the bytes of the block the component may touch and, among
// them, those it may write. While it is armed every other byte of the block
// is poisoned, so a read or write there is a sanitizer report (the block's
// guard pages catch one past its ends); when the input ends, normally or in
// the fatal path, every byte the component may not write is compared with its
// copy from arming.
#pragma once

#include <sanitizer/asan_interface.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

#include "dalsys.h"
#include "dsr.h"
#include "dsr_testing.h"
#include "fuzz_fatal.h"
#include "fuzz_input.h"
#include "fuzz_kernel_thread.h"
#include "kernel_boot.h"
#include "modem_smem.h"
#include "sim_chip.h"
#include "sim_shm.h"
#include "smem.h"
#include "smem_test_chip.h"
#include "smem_testing.h"
#include "zvrt_mem.h"

namespace fuzz_shm {

using Input = fuzz_input::Input;

inline uint8_t *block() { return static_cast<uint8_t *>(sim_phys_to_virt(SIM_SMEM_BASE)); }
inline uint32_t offset_of(const void *p) { return uint32_t(static_cast<const uint8_t *>(p) - block()); }
inline uint32_t word(uint32_t offset) {
    uint32_t w;
    memcpy(&w, block() + offset, 4);
    return w;
}

class Watch {
public:
    using Range = std::pair<uint32_t, uint32_t>;   // offset, length

    // Bytes the component may read.
    void may_touch(uint32_t offset, uint32_t length) { add(touch_, offset, length); }
    void may_touch(const void *p, uint32_t length) { may_touch(offset_of(p), length); }
    // Bytes it may read and write.
    void may_write(uint32_t offset, uint32_t length) {
        add(touch_, offset, length);
        add(write_, offset, length);
    }
    void may_write(const void *p, uint32_t length) { may_write(offset_of(p), length); }
    // Bytes it may read but never write, wherever they lie (the modem's
    // items in space the component may allocate from).
    void read_only(const void *p, uint32_t length) { add(read_only_, offset_of(p), length); }
    // Bytes it never touches, wherever they lie (guard items).
    void guard(const void *p, uint32_t length) {
        add(guard_, offset_of(p), length);
        if (armed_) poison();
    }
    size_t guards() const { return guard_.size(); }

    void arm() {
        base_ = block();
        copy_.assign(base_, base_ + SIM_SMEM_SIZE);
        poison();
        armed_ = true;
    }
    // The modem's own store into the block: kept in the copy too.
    void modem_write(uint32_t offset, const void *data, uint32_t length) {
        if (uint64_t{offset} + length > SIM_SMEM_SIZE) return;
        if (armed_) ASAN_UNPOISON_MEMORY_REGION(base_ + offset, length);
        memcpy(block() + offset, data, length);
        if (!armed_) return;
        memcpy(copy_.data() + offset, data, length);
        poison();
    }
    void modem_write(const void *p, const void *data, uint32_t length) { modem_write(offset_of(p), data, length); }

    // Ends the watch: every byte the component may not write is as it was at
    // arming. Forgets the ranges.
    void check() {
        if (armed_) {
            ASAN_UNPOISON_MEMORY_REGION(base_, SIM_SMEM_SIZE);
            armed_ = false;
            constexpr uint32_t kChunk = 4096;
            for (uint32_t at = 0; at < SIM_SMEM_SIZE; at += kChunk) {
                if (memcmp(base_ + at, copy_.data() + at, kChunk) == 0) continue;
                for (uint32_t i = at; i < at + kChunk; ++i)
                    if (base_[i] != copy_[i] && !writable(i)) {
                        fprintf(stderr, "fuzz: the image wrote shared memory at +0x%x (0x%02x -> 0x%02x), outside what it may write\n",
                                i, copy_[i], base_[i]);
                        __builtin_trap();
                    }
            }
        }
        for (std::vector<Range> *v : {&touch_, &write_, &read_only_, &guard_}) v->clear();
        copy_.clear();
    }

private:
    static void add(std::vector<Range> &v, uint32_t offset, uint32_t length) {
        if (offset >= SIM_SMEM_SIZE) return;
        v.emplace_back(offset, std::min<uint32_t>(length, SIM_SMEM_SIZE - offset));
    }
    static bool in(const std::vector<Range> &v, uint32_t at) {
        for (const Range &r : v)
            if (at - r.first < r.second) return true;
        return false;
    }
    bool writable(uint32_t at) const { return in(write_, at) && !in(read_only_, at); }
    void poison() {
        ASAN_POISON_MEMORY_REGION(base_, SIM_SMEM_SIZE);
        for (const Range &r : touch_) ASAN_UNPOISON_MEMORY_REGION(base_ + r.first, r.second);
        for (const Range &r : guard_) ASAN_POISON_MEMORY_REGION(base_ + r.first, r.second);
    }

    std::vector<Range> touch_, write_, read_only_, guard_;
    std::vector<uint8_t> copy_;
    uint8_t *base_ = nullptr;
    bool armed_ = false;
};

inline Watch &watch() {
    static Watch w;
    return w;
}

// A check of the target failed: the input is a crash.
[[noreturn]] inline void fail(const char *what) {
    fprintf(stderr, "fuzz: %s\n", what);
    __builtin_trap();
}

// Item ids nothing in the system uses: a target places them between its
// items as guards, which the image never touches.
constexpr uint32_t kGuardItems[] = {490, 491, 492, 493, 494, 495, 496, 497};
constexpr uint32_t kGuardSize = 64;

// A guard after the items the modem placed so far, in the legacy heap or in
// the partition it shares with the image: false when there is no room.
inline bool place_guard(modem_mproc::ModemMproc &modem, bool partition) {
    const uint32_t id = kGuardItems[watch().guards() % (sizeof kGuardItems / sizeof kGuardItems[0])];
    void *g = partition ? modem.alloc_partition(id, kGuardSize) : modem.alloc_legacy(id, kGuardSize);
    if (g != nullptr) watch().guard(g, kGuardSize);
    return g != nullptr;
}

// The partition the boot loader shares between the image and the modem:
// its offset in the block (0: none).
inline uint32_t modem_partition() {
    using namespace modem_mproc;
    const uint32_t toc = SIM_SMEM_SIZE - kTocSize;
    if (word(toc) != kTocMagic) return 0;
    for (uint32_t i = 0; i < word(toc + 8) && i < 7; ++i) {
        const uint32_t e = toc + 32 + 48 * i, hosts = word(e + 12);
        if (hosts == (uint32_t{kHostModem} << 16 | kHostApps) || hosts == (uint32_t{kHostApps} << 16 | kHostModem))
            return word(e);
    }
    return 0;
}

// The image may allocate these legacy items itself (the modem left them
// out): the heap information, their allocation-table entries and the free
// heap become writable.
inline void allow_legacy_allocation(Watch &w, std::initializer_list<uint32_t> ids) {
    using namespace modem_mproc;
    w.may_write(kHeapInfoOffset, 16);
    for (uint32_t id : ids) w.may_write(kAllocTableOffset + 16 * id, 16);
    w.may_write(word(kHeapInfoOffset + 4), word(kHeapInfoOffset + 8));
}

// The target: its body lays out (as the modem), arms the watch and runs the
// component; release lets the component go after each input.
struct Target {
    void (*body)(modem_mproc::ModemMproc &modem, Input &in);
    void (*release)();
    modem_mproc::Layout layout;
};

inline Target &target() {
    static Target t;
    return t;
}

namespace detail {

// What the unit tests' fixture brings up on its fresh chip, once.
inline bool set_up() {
    kernel_boot_irq_entry_install();
    zvrt_mem_init(smem_test::kImageEnd);
    // The heap's pages out of the physical pool, as start-up takes them.
    if (zvrt_heap_region_init() != 0) return false;
    dalsys();
    static const dsr_test::Records dsr_records;   // the workers' start-up records
    dsr_init();
    return true;
}

inline void handle(const uint8_t *data, size_t size) {
    volatile uint32_t *locks = sim_chip_tcsr_mutex_words();
    for (uint32_t n = 0; n < SIM_TCSR_MUTEX_COUNT; ++n) locks[n] = 0;
    modem_mproc::Shared shared;
    shared.smem = block();
    shared.size = SIM_SMEM_SIZE;
    shared.mutex = locks;
    modem_mproc::ModemMproc modem(shared, nullptr, nullptr);
    modem.lay_out(target().layout);
    Input in(data, size);
    (void)fuzz_fatal::run([&] { target().body(modem, in); });
    watch().check();
    if (target().release != nullptr) target().release();
    smem_test::release();
}

}  // namespace detail

// From LLVMFuzzerInitialize: the target and the source files whose fatal
// errors are outcomes of its inputs.
inline int start(const Target &t, std::initializer_list<const char *> fatal_files) {
    target() = t;
    fuzz_fatal::install(fatal_files);
    return fuzz_kernel::start(detail::set_up, detail::handle);
}

// From LLVMFuzzerTestOneInput: one input, its first max bytes.
inline int run(const uint8_t *data, size_t size, size_t max) {
    fuzz_kernel::run(data, std::min(size, max));
    return 0;
}

}  // namespace fuzz_shm
