// Test support for the BAM driver and its clients: a fresh chip with the
// driver framework, deferred routines and the BAM driver up; memory of the
// chip for rings and buffers; the "BAM" log as text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bam.h"
#include "dalsys_test_chip.h"
#include "dsr.h"
#include "dsr_testing.h"
#include "hw_io.h"
#include "memheap.h"
#include "sim_bam.h"
#include "ulog_text.h"
#include "sim_kernel.h"
#include "zvrt.h"

namespace bam_testing {

// Runs body on a kernel thread of a fresh chip with the BAM driver up;
// the driver goes down after it.
inline void run(const std::function<void()> &body) {
    dalsys_test::run([&] {
        // A fresh chip is a fresh boot: the OS layer's thread lists and the
        // logs of the last one lived in memory that is gone.
        zvrt_thread_lists_init();
        ulog_text::forget_all();
        dsr_test::Records dsr_records;   // the workers' priorities and stacks
        dsr_init();
        ASSERT_EQ(bam_drv_init(), BAM_SUCCESS);
        body();
        bam_drv_deinit();
    });
}

// A model raised its line outside a register access: the processor takes
// the interrupt at its next preemption point, which this is.
inline void take_interrupts() { sim_kernel_preempt_point(); }

// Memory of the chip (the system heap lies in its DDR), aligned to 32.
class ChipBuffer {
public:
    explicit ChipBuffer(uint32_t size) : raw_(sys_malloc(size + 32)), size_(size) {
        data_ = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(raw_) + 31) & ~uintptr_t(31));
    }
    ~ChipBuffer() { sys_free(raw_); }
    ChipBuffer(const ChipBuffer &) = delete;
    ChipBuffer &operator=(const ChipBuffer &) = delete;
    uint8_t *data() const { return data_; }
    uint32_t size() const { return size_; }
    uint32_t pa() const { return sim_virt_to_phys(data_); }
    uint32_t word(uint32_t i) const {
        uint32_t w;
        std::memcpy(&w, data_ + 4 * i, 4);
        return w;
    }

private:
    void *raw_;
    uint8_t *data_;
    uint32_t size_;
};

// A system-mode pipe on ring.
inline bam_pipe_config system_pipe(const ChipBuffer &ring, uint8_t dir = BAM_DIR_CONSUMER,
                                   uint32_t options = 0) {
    bam_pipe_config c{};
    c.options = options;
    c.dir = dir;
    c.mode = BAM_MODE_SYSTEM;
    c.desc_base_va = ring.data();
    c.desc_base_pa = ring.pa();
    c.desc_size = ring.size();
    return c;
}

// Records what a callback is given, and where it ran.
struct Recorder {
    struct Seen {
        bam_result result;
        bool in_interrupt;
        std::string thread;
    };
    std::vector<Seen> seen;

    static void callback(bam_result r) {
        auto *self = static_cast<Recorder *>(r.cb_data);
        char name[ZVRT_THREAD_NAME_LEN] = {};
        if (!zvrt_in_interrupt_context()) zvrt_thread_get_name(name, sizeof name);
        self->seen.push_back({r, zvrt_in_interrupt_context() != 0, name});
    }
    bam_callback cb() { return {callback, this}; }
    std::vector<uint32_t> events() const {
        std::vector<uint32_t> v;
        for (const Seen &s : seen) v.push_back(s.result.event);
        return v;
    }
};

// The "BAM" log: whether a record reads exactly text (the function's name,
// a colon, the message).
inline bool logged(const std::string &text) { return ulog_text::has("BAM", text); }

}  // namespace bam_testing
