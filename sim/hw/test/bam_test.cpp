// The BAM model's interrupt line when several threads change its sources at
// once (the processor's register accesses and peripherals that run the
// engine on their own threads): the level the interrupt controller holds is
// always the one the last change left.
#include "hw_io.h"
#include "sim_bam.h"
#include "sim_chip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

constexpr uint32_t kPipe = 5;

uint32_t pipe_reg(uint32_t r) { return SIM_BAM_SERIAL_BASE + sim_bam::kPipeBase + kPipe * sim_bam::kPipeStride + r; }

bool bam_line_pending(uint32_t line) {
    return (in_dword(SIM_GICD_BASE + GICD_ISPENDR + 4 * (line / 32)) >> (line % 32)) & 1u;
}

TEST(SimBamLine, RacingChangesOfTheSourcesLeaveTheLineAtTheLastOnesLevel) {
    ASSERT_EQ(sim_chip_init(nullptr), 0);
    SimBam *bam = sim_chip_bam(SIM_BAM_SERIAL_BASE);
    ASSERT_NE(bam, nullptr);
    out_dword(SIM_BAM_SERIAL_BASE + sim_bam::kEeBase + sim_bam::kEeSourceMask, 1u << kPipe);
    out_dword(pipe_reg(sim_bam::kPipeIrqEnable), 0x10);
    // Each round one thread raises the source while another clears it, both
    // at once; a third keeps the interrupt controller busy, so that a level
    // on its way there may wait behind a newer one. Every wait gives the
    // processor up: on a machine with fewer cores than threads a spinning
    // wait would hold it for a whole time slice each round.
    constexpr int kRounds = 4000;
    std::atomic<int> round{-1}, finished{0};
    std::atomic<bool> stop{false};
    auto worker = [&](bool raise) {
        for (int r = 0; r < kRounds; ++r) {
            while (round.load() < r) std::this_thread::yield();
            if (raise)
                bam->raise_pipe_status(kPipe, 0x10);
            else
                out_dword(pipe_reg(sim_bam::kPipeIrqClear), 0x10);
            finished.fetch_add(1);
        }
    };
    std::thread raiser(worker, true), clearer(worker, false);
    std::thread reader([&] {
        while (!stop) {
            bam_line_pending(SIM_BAM_SERIAL_IRQ);
            std::this_thread::yield();
        }
    });
    int mismatches = 0, first = -1;
    for (int r = 0; r < kRounds; ++r) {
        round.store(r);
        while (finished.load() < 2 * (r + 1)) std::this_thread::yield();
        const bool source = (in_dword(pipe_reg(sim_bam::kPipeIrqStatus)) & 0x10) != 0;
        if (bam_line_pending(SIM_BAM_SERIAL_IRQ) != source) {
            if (first < 0) first = r;
            ++mismatches;
        }
    }
    stop = true;
    raiser.join();
    clearer.join();
    reader.join();
    EXPECT_EQ(mismatches, 0) << "the first in round " << first;
}

}  // namespace
