// The BAM's registers: the core check and initialisation, pipe programming.
#include <atomic>

#include "bam_internal.h"
#include "hw_io.h"
#include "sim_cpu.h"

namespace bam_drv {

uint32_t rd(uint32_t regs, uint32_t offset) { return in_dword(regs + offset); }

// The trace entry follows the write and holds the absolute address, so the log replays the order
// of register writes.
void wr(uint32_t regs, uint32_t offset, uint32_t value) {
    out_dword(regs + offset, value);
    log(kLogTrace, "data.set 0x%x %%LONG 0x%x", regs + offset, value);
}

void barrier() {
    sim_cpu_barrier(SIM_BARRIER_DMB);
#ifndef __SANITIZE_THREAD__   // the processor's barrier is the whole of it there
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

namespace {

bool in(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi; }

bool version_supported(uint32_t v) { return in(v, 6, 11) || in(v, 19, 25) || in(v, 32, 39); }

// Versions whose enable is per execution environment.
bool version_ee_enable(uint32_t v) { return in(v, 9, 11) || in(v, 22, 25) || in(v, 35, 39); }

}  // namespace

// The two NO_INIT options win over FORCE_INIT. Otherwise EE 0 initialises the core, and another EE
// does so only when forced or when sec_config is set.
bool target_inits_core(const Device *d) {
    const uint32_t o = d->target->options;
    if (o & (BAM_TGT_CFG_NO_INIT | BAM_TGT_CFG_NO_INIT_UNCHECKED)) return false;
    return d->ee == 0 || (o & BAM_TGT_CFG_FORCE_INIT) != 0 || d->target->sec_config != 0;
}

// Fills in the device's revision, pipe count and address width as it goes. An unsupported version
// returns before the pipe count is read, a disabled BAM after it.
bool core_check(Device *d) {
    const uint32_t rev = rd(d->regs, kRevision);
    d->revision = rev;
    d->version = rev & 0xFFu;
    if (!version_supported(d->version)) {
        log(kLogError, "bam_core_check: Invalid BAM Version 0x%x", d->version);
        return false;
    }
    const uint32_t pipes = rd(d->regs, kNumPipes);
    // Example: 0x401F gives 31 pipes, and bits 14 and 15 equal 1, so addr36 is set.
    d->num_pipes = pipes & 0xFFu;
    if (d->num_pipes > 31) d->num_pipes = 31;  // bit 31 of the sources is the block's
    d->addr36 = ((pipes >> 14) & 3u) == 1u;
    // Only a non-zero EE on a version with per-EE enables looks at its own enable bit; the others
    // use the global one.
    const bool enabled = version_ee_enable(d->version) && d->ee != 0
                             ? (rd(d->regs, ee_reg(d->ee, kEeEnable)) & 0x80000000u) != 0
                             : (rd(d->regs, kCtrl) & kCtrlEnable) != 0;
    if (!enabled) {
        log(kLogError, "bam_core_check: BAM not enable");
        return false;
    }
    d->checked = true;
    return true;
}

// Needs config, target and irq_mask set beforehand. The control value read before the reset is the
// base of what is written after it, so its other bits are kept.
void core_init(Device *d) {
    const uint32_t r = d->regs;
    uint32_t ctrl = rd(r, kCtrl);
    wr(r, kCtrl, ctrl | kCtrlReset);
    barrier();
    wr(r, kCtrl, ctrl & ~kCtrlReset);
    ctrl &= ~kCtrlReset;
    if (d->target->options & BAM_TGT_CFG_NO_BUS_BITS) ctrl &= ~kCtrlBusBits;
    else ctrl |= kCtrlBusBits;
    ctrl |= kCtrlEnable;
    wr(r, kCtrl, ctrl);
    wr(r, kDescThreshold, d->config.sum_thresh);
    wr(r, kConfig, d->target->cfg_bits);
    if (d->config.bam_irq != 0) {
        wr(r, ee_reg(d->ee, kEeSourceMask), rd(r, ee_reg(d->ee, kEeSourceMask)) | kSourceBam);
        wr(r, kIrqEnable, d->irq_mask);
        wr(r, kIrqClear, d->irq_mask);
    }
    barrier();
    d->core_initialised = true;
}

void core_disable(Device *d) { wr(d->regs, kCtrl, rd(d->regs, kCtrl) & ~kCtrlEnable); }

void pipe_irq_program(Pipe *p, bool on) {
    Device *d = p->dev;
    const uint32_t n = p->num, bit = 1u << n;
    const uint32_t mask = rd(d->regs, ee_reg(d->ee, kEeSourceMask));
    if (on) {
        // Bits 6 and 7 are forced on and the caller's flags fill the low six: 0x05 becomes 0xC5.
        wr(d->regs, pipe_reg(n, kPipeIrqEnable), (p->irq_flags & 0x3Fu) | 0xC0u);
        wr(d->regs, ee_reg(d->ee, kEeSourceMask), mask | bit);
    } else {
        wr(d->regs, pipe_reg(n, kPipeIrqEnable), 0);
        wr(d->regs, ee_reg(d->ee, kEeSourceMask), mask & ~bit);
    }
}

// Resets the pipe, programs it while disabled and enables it last. The result comes from reading
// the enable bit back.
bool pipe_program(Pipe *p) {
    Device *d = p->dev;
    const uint32_t r = d->regs, n = p->num;
    const bam_pipe_config &c = p->cfg;
    wr(r, pipe_reg(n, kPipeReset), 1);
    barrier();
    wr(r, pipe_reg(n, kPipeReset), 0);
    // Has to follow the pipe reset above, so that the interrupt set-up is not exposed to it.
    if (p->irq_mode) pipe_irq_program(p, true);
    uint32_t ctrl = 0;
    if (c.dir == BAM_DIR_PRODUCER) ctrl |= kPipeCtrlProducer;
    if (c.mode == BAM_MODE_SYSTEM) ctrl |= kPipeCtrlSystem;
    if (c.options & BAM_O_PIPE_CTRL_BIT4) ctrl |= kPipeCtrlOption;
    ctrl |= (c.lock_group & 0x1Fu) << 16;
    wr(r, pipe_reg(n, kPipeEventThreshold), c.evt_thresh);
    wr(r, pipe_reg(n, kPipeDescFifo), c.desc_base_pa);
    // Both sizes share one register, 16 bits each: 0x800 descriptor bytes and 0x1000 data bytes
    // give 0x10000800.
    wr(r, pipe_reg(n, kPipeFifoSizes), (c.desc_size & 0xFFFFu) | (c.data_size << 16));
    if (d->addr36) wr(r, pipe_reg(n, kPipeDescFifoHigh), 0);
    if (c.mode == BAM_MODE_BAM2BAM) {
        wr(r, pipe_reg(n, kPipeDataFifo), c.data_base_pa);
        // The peer is given as the physical address of its pipe's event register, not as a pipe
        // number.
        wr(r, pipe_reg(n, kPipePeer), c.peer_base_pa + pipe_reg(c.peer_pipe_num, kPipeEvent));
        if (d->addr36) {
            wr(r, pipe_reg(n, kPipeDataFifoHigh), 0);
            wr(r, pipe_reg(n, kPipePeerHigh), 0);
        }
    }
    wr(r, pipe_reg(n, kPipeCtrl), ctrl);
    barrier();
    // The barrier before this write keeps the addresses and sizes ahead of the enable; otherwise
    // the pipe could start on an incomplete set-up.
    wr(r, pipe_reg(n, kPipeCtrl), ctrl | kPipeCtrlEnable);
    barrier();
    return (rd(r, pipe_reg(n, kPipeCtrl)) & kPipeCtrlEnable) != 0;
}

}  // namespace bam_drv
