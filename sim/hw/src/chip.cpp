// The chip: builds the address space and the models, connects the
// interrupt bus to modem_sim, and ends the image on a reset.
#include "sim_chip.h"
#include "sim_tz.h"
#include "sim_rtc.h"
#include "sim_pmic.h"

#include <atomic>

#include "clk_ctl.h"
#include "gic.h"
#include "pmic.h"
#include "pmic_arb.h"
#include "hw_io.h"
#include "modem_smem.h"
#include "pwm.h"
#include "sim_bam.h"
#include "sim_dmux_link.h"
#include "sim_nand.h"
#include "sim_nand_ctrl.h"
#include "sim_hw_model.h"
#include "sim_cpu.h"
#include "sim_cpu_power_lines.h"
#include "sim_system_counter.h"
#include "sim_irq_bus.h"
#include "sim_shm.h"
#include "sim_usb.h"
#include "tcsr.h"
#include "timer.h"
#include "tlmm.h"
#include "trace_blocks.h"
#include "sim_trace.h"
#include "zvdss_hw.h"
#include "uart.h"
#include "usb_ctrl.h"
#include "watchdog.h"
#include "tsens.h"
#include "zvup.h"
#include "sim_accel.h"
#include "sim_board_mcu.h"
#include "sim_zvup.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Outgoing inter-processor interrupt register: each written one is a line
// signalled to modem_sim.
class IpcOut : public SimDevice {
public:
    explicit IpcOut(SimIrqBus *bus) : bus_(bus) {}
    // Reads give 0 whatever was written before, so a read-modify-write of this register signals
    // only the bits set in the new value.
    uint32_t read32(uint32_t) override { return 0; }
    void write32(uint32_t, uint32_t value) override {
        for (uint32_t w = value; w != 0; w &= w - 1) {
            // Nobody listening (no modem_sim) drops the interrupt, as the
            // wire would.
            bus_->signal(uint32_t(__builtin_ctz(w)));
        }
    }

private:
    // Borrowed, not owned. In Chip it points at the bus member of the same object.
    SimIrqBus *bus_;
};

// Builds the DMA blocks once for the life of the chip. They are held by pointer, so the SimBam
// addresses handed to the address map and to the peripherals stay fixed. The order in the table
// carries no meaning, because sim_chip_bam finds a block by its base address.
std::vector<std::unique_ptr<SimBam>> make_bams() {
    const SimBam::Config configs[] = {
        {SIM_BAM_USB_BASE, SIM_BAM_USB_SIZE, SIM_BAM_USB_IRQ},
        // The boot chain leaves these two running: this processor does not
        // initialise their cores.
        {SIM_BAM_SERIAL_BASE, SIM_BAM_SERIAL_SIZE, SIM_BAM_SERIAL_IRQ, 0, 0x13, 4, true},
        {SIM_BAM_NAND_BASE, SIM_BAM_NAND_SIZE, SIM_BAM_NAND_IRQ, 0, 0x13, 4, true},
        {SIM_BAM_TRACE_BASE, SIM_BAM_TRACE_SIZE, 0},
        {SIM_BAM_MUX_BASE, SIM_BAM_MUX_SIZE, SIM_BAM_MUX_IRQ},
        {SIM_BAM_REMOTE_BASE, SIM_BAM_REMOTE_SIZE, 0, 1, 0x13, 4, true},
    };
    // Config is copied from the table into each SimBam's constructor call; fields a row leaves out
    // take their default values.
    std::vector<std::unique_ptr<SimBam>> v;
    for (const SimBam::Config &c : configs) v.push_back(std::make_unique<SimBam>(c));
    return v;
}

// The state of every model in one object that never moves. Members point at one another through
// their initialisers and through the links made in sim_chip_init, so the members keep their
// addresses across rebuilds: a rebuild resets them in place and does not construct them again. A
// member whose initialiser takes a sibling's address is declared below that sibling.
struct Chip {
    // Held for the whole of sim_chip_init, so two rebuilds cannot interleave. Functions that
    // sim_chip_init calls, such as sim_chip_bam, must not take it: std::mutex is not recursive.
    std::mutex init_mu;
    Gic gic;
    // Both frames use one model with two interrupt outputs. Each frame connects a different one of
    // the two and gives kNoLine for the other.
    TimerFrame systimer{SIM_SYSTIMER_IRQ, TimerFrame::kNoLine};
    TimerFrame timetick{TimerFrame::kNoLine, SIM_TIMETICK_IRQ};
    RegisterFile timetick_ctl{0x1000};
    Watchdog wdog;
    Pmic pmic;
    PsHold pshold{&pmic};
    PmicArbiter pmic_arb{&pmic};
    SimIrqBus bus;
    IpcOut ipc_out{&bus};
    // Opened in sim_chip_init, either as five parts of one shared file or as private anonymous
    // memory. The mutexes and dmux_link members work on the contents of mutex_words and
    // dmux_window.
    SimSharedRegion smem, msgram, mutex_words, dmux_window, counter_page;
    // The CPU's timers held off while the power processor holds its sleep.
    bool timers_held = false;
    SimDmuxLink dmux_link;
    TcsrMutexes mutexes{SIM_TCSR_MUTEX_COUNT, SIM_TCSR_MUTEX_STRIDE};
    FixedRegisters smem_targ_info;
    FixedRegisters boot_status{1};   // the boot loader loaded the modem
    FixedRegisters soc_version{SIM_SOC_VERSION};
    FixedRegisters chip_serial{SIM_CHIP_SERIAL_DEFAULT};
    FixedRegisters unique_id;
    FixedRegisters boot_config;
    FixedRegisters hw_revision{SIM_HW_REVISION};
    Tlmm tlmm;
    Pwm pwm;
    ClockControl clocks;
    ClockTree clock_tree;
    Uart uart[SIM_UART_CONTROLLERS] = {{0, &clocks}, {1, &clocks}, {2, &clocks}, {3, &clocks}};
    TsensFuses tsens_fuses;
    TsensBlock tsens{&tsens_fuses};
    ZvupSlaves zvup_slaves;
    SerialEngine zvup[SIM_ZVUP_COUNT] = {{0, &zvup_slaves}, {1, &zvup_slaves}, {2, &zvup_slaves}, {3, &zvup_slaves}};
    SerialEngineBamPort zvup_bam_port{zvup, SIM_ZVUP_COUNT, SIM_ZVUP_BAM_TX_PIPE};
    UsbController usb;
    UsbCtrlBlock usb_ctrl;
    RegisterFile usb_phy_power{SIM_USB_PHY_POWER_SIZE};
    RegisterFile usb_resets{SIM_GCC_USB_RESET_SIZE};
    // Built once and kept over rebuilds; teardown detaches their peripherals and resets them, and
    // sim_chip_init attaches the peripherals again.
    std::vector<std::unique_ptr<SimBam>> bams = make_bams();
    // The debug-trace blocks.
    sim_trace::Stm stm;
    sim_trace::Funnel funnels[4] = {sim_trace::Funnel("funnel0"), sim_trace::Funnel("funnel1"),
                                    sim_trace::Funnel("funnel2"), sim_trace::Funnel("funnel3")};
    sim_trace::Tmc tmc;
    sim_trace::StimulusPorts stimulus{&stm, &funnels[0], &funnels[2], &tmc};
    // The hardware-event registers at ZVDSS_HWEVENT_PHYS lie inside the trace
    // BAM's range: the BAM's model keeps them.
    sim_trace::TraceBlock trace_ctrl{"trace-ctrl"}, replicator{"replicator"}, tpda{"tpda"}, tpdm{"tpdm"}, sd_pad{"sd-pad"}, sd_pad2{"sd-pad2"};
    // The index decides the address: map_trace_blocks puts 0 to 8 at ZVDSS_CTI_PHYS(n), and 9, 10
    // and 11 at the CPU, modem and RPM addresses. Reordering this array moves the blocks.
    sim_trace::Cti ctis[12] = {sim_trace::Cti("cti0"), sim_trace::Cti("cti1"), sim_trace::Cti("cti2"),
                               sim_trace::Cti("cti3"), sim_trace::Cti("cti4"), sim_trace::Cti("cti5"),
                               sim_trace::Cti("cti6"), sim_trace::Cti("cti7"), sim_trace::Cti("cti8"),
                               sim_trace::Cti("cpu0"), sim_trace::Cti("modem-cpu0"), sim_trace::Cti("rpm-cpu0")};
    // Owns the flash contents. The controller below holds only a plain pointer to them, so it has
    // to be reset to null before this is released, as teardown does.
    std::unique_ptr<sim_nand::Array> nand_array;
    SimNandController nand;
    // Host memory behind the DDR and IMEM ranges. teardown leaves both pointers set, so that
    // fresh_memory can clear the same mapping and hand it back.
    void *ddr = nullptr;
    void *imem = nullptr;
    // Set once sim_chip_init has started a build, not when one has succeeded.
    bool built = false;
};

// The chip is constructed at the first call from anywhere, and the language makes that first
// construction thread-safe. Its accessors therefore work before sim_chip_init, on models in their
// constructed state.
Chip &chip() {
    static Chip *c = new Chip;  // never destroyed: alarms and readers may outlive main
    return *c;
}

// Handler for lines arriving over the interrupt bus. The modem data path's line is taken out first
// and goes to the link instead of the interrupt controller. Other lines become a pulse at the
// controller, and a number at or above SIM_GIC_LINES is dropped.
void received_line(void *, uint32_t line) {
    if (line == sim_dmux::kLineToImage) chip().dmux_link.on_line();
    else if (line < SIM_GIC_LINES) sim_irq_pulse(line);
}

// The CPU's own timers: the timer frames' compares and the kernel's tick.
void hold_cpu_timers(Chip &c, bool held) {
    // The flag records that a release is owed. power_controller reads it at the wake-up, and also
    // when the power processor could not be signalled. The two interrupt lines and the kernel's
    // tick are held and released together.
    c.timers_held = held;
    c.gic.hold(SIM_SYSTIMER_IRQ, held);
    c.gic.hold(SIM_TIMETICK_IRQ, held);
    sim_cpu_hold_tick(held ? 1 : 0);
}

// Whether the processor is power-collapsed, and the posts that wait for it
// to come back (sim_chip_post_when_up).
struct Collapse {
    // Guards down and posts as a pair. A post therefore either gets into the queue before the
    // wake-up drains it, or sees down already false and runs at once; it cannot be left behind in
    // between.
    std::mutex mu;
    bool down = false;
    // Distinct functions in the order they were first posted.
    std::vector<void (*)(void)> posts;
};

Collapse &collapse() {
    static Collapse *c = new Collapse;   // never destroyed, as the chip
    return *c;
}

// The power controller: the power processor hears of each power collapse
// of the CPU (states 1 and 2), whether it was handed the sleep, and of the
// counter at its wake-up. A sleep handed over with the oscillator off is
// the power processor's to end: it wakes the CPU at the time in the
// wake-up block (interrupt 201), and the CPU's own timers wait until then.
// That needs the power processor across the bus and the counter it can
// read (real time).
void power_controller(uint32_t state, int down, uint64_t counter) {
    // With the handoff flag masked out, a zero state is no power collapse, so it is ignored in
    // both directions.
    if ((state & ~SIM_CPU_LOW_POWER_HANDOFF) == 0) return;
    Chip &c = chip();
    SimIrqBus &bus = c.bus;
    Collapse &col = collapse();
    // Going down: mark the collapse first, then prepare the counter page and the timers, and
    // signal last. From the moment down is set, sim_chip_post_when_up queues instead of running.
    if (down) {
        {
            std::lock_guard<std::mutex> g(col.mu);
            col.down = true;
        }
        const bool handoff = (state & SIM_CPU_LOW_POWER_HANDOFF) != 0;
        const uint64_t origin = sim_clock_origin_ns();
        // The timers are held only if someone else can end the sleep: the sleep was handed over,
        // the counter has a real-time origin, a peer is on the bus and the counter page is mapped.
        // If one of these is missing the CPU keeps its own timers, since holding them could leave
        // it asleep for good.
        if (handoff && origin != 0 && bus.attached() && c.counter_page.data() != nullptr) {
            // The page is written and the timers are held before the line is signalled, because
            // the other side may act on the signal at once and needs the origin to read the
            // counter.
            sim_counter::publish(c.counter_page.data(), origin);
            hold_cpu_timers(c, true);
        }
        // A non-zero result means the signal did not go out. The hold made just above is then
        // undone, so the CPU's own timers can wake it.
        if (bus.signal(handoff ? sim_cpu_power::kLineDownHandoff : sim_cpu_power::kLineDown) != 0 &&
            c.timers_held)
            hold_cpu_timers(c, false);   // no power processor to wake it
        return;
    }
    // Coming up: the timers are released before the posts run, so a post finds them working again.
    if (c.timers_held) hold_cpu_timers(c, false);
    // The counter travels as line numbers, since a line number is all the bus carries: one signal
    // for the high part, then one for the low part.
    bus.signal(sim_cpu_power::up_high(counter));
    bus.signal(sim_cpu_power::up_low(counter));
    std::vector<void (*)(void)> posts;
    {
        // The queue is swapped out under the lock and run after it is released. A post may itself
        // call sim_chip_post_when_up, which takes the same mutex and would deadlock here. As down
        // is already false by then, such a nested post runs at once.
        std::lock_guard<std::mutex> g(col.mu);
        col.down = false;
        posts.swap(col.posts);
    }
    // The posts run on the thread that reported the wake-up, in the order they were queued.
    for (void (*post)(void) : posts) post();
}

// Notify callback of dmux_link. The context is the chip's bus, given in sim_chip_init; a failed
// signal is ignored.
void ring_modem(void *ctx) { static_cast<SimIrqBus *>(ctx)->signal(sim_dmux::kLineToModem); }

// Zero-filled memory. A rebuilt chip keeps its memory's host addresses, so
// that what the firmware found once (the shared IMEM block) stays reachable.
// Memory of a few huge pages is placed on their boundaries and taken in
// huge pages: the firmware clears its heaps and tables at every start, and
// a fault per 4 KB page costs ten times the clearing itself.
void *fresh_memory(void *old, size_t size) {
    // 2 MB, the huge page size that the alignment below works with.
    constexpr size_t kHuge = size_t(2) << 20;
    // On private anonymous memory, MADV_DONTNEED drops the pages and later reads find zeros at the
    // same address. If the call fails, the old mapping is given up and a new one is made, which
    // may lie elsewhere.
    if (old != nullptr) {
        if (madvise(old, size, MADV_DONTNEED) == 0) return old;
        munmap(old, size);
    }
    // Huge pages are used from 8 MB upwards and only for whole multiples of 2 MB. A 6 MB or a 9 MB
    // region takes the plain mapping.
    const bool huge = size >= 4 * kHuge && size % kHuge == 0;
    // mmap only promises 4 KB alignment. One extra huge page guarantees that an aligned run of the
    // full size lies somewhere inside the mapping.
    const size_t mapped = huge ? size + kHuge : size;
    // Anonymous pages arrive zero-filled, which is where the zeroing comes from. MAP_NORESERVE
    // avoids reserving swap for the whole range up front.
    void *p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (!huge) return p;
    // Rounds up to the next 2 MB boundary. A mapping at 0x7f0000123000 starts at 0x7f0000200000:
    // 0xDD000 bytes are returned in front and the remaining 0x123000 of the extra 0x200000 behind.
    // A mapping that is already aligned returns nothing in front and the whole extra page behind.
    const uintptr_t at = reinterpret_cast<uintptr_t>(p), start = (at + kHuge - 1) & ~(kHuge - 1);
    if (start > at) munmap(p, start - at);
    if (start + size < at + mapped) munmap(reinterpret_cast<void *>(start + size), at + mapped - start - size);
    // From here the mapping is exactly size bytes long, so a later call can madvise or munmap it
    // with the same size.
    void *q = reinterpret_cast<void *>(start);
    madvise(q, size, MADV_HUGEPAGE);   // a hint: without it the pages are small
    return q;
}

void received_line(void *, uint32_t line);

// The one list of trace blocks, used both to reset them and, through trace_devices, to unmap them.
// A new block goes in here and also needs an address in map_trace_blocks.
std::vector<sim_trace::TraceBlock *> trace_blocks(Chip &c) {
    std::vector<sim_trace::TraceBlock *> v = {&c.stm, &c.tmc.etb(), &c.tmc.etr(), &c.trace_ctrl,
                                              &c.replicator, &c.tpda, &c.tpdm,
                                              &c.sd_pad, &c.sd_pad2};
    for (auto &f : c.funnels) v.push_back(&f);
    for (auto &t : c.ctis) v.push_back(&t);
    return v;
}

// The trace blocks plus the stimulus ports, which are a device on the address map but not a
// TraceBlock. teardown unmaps from this list.
std::vector<SimDevice *> trace_devices(Chip &c) {
    std::vector<SimDevice *> v = {&c.stimulus};
    for (auto *b : trace_blocks(c)) v.push_back(b);
    return v;
}

// The trace blocks at their addresses, in their reset state.
int map_trace_blocks(Chip &c, bool debug_enabled) {
    // The reset comes before any register is preset: resetting after the feature register is set
    // would undo it.
    for (auto *b : trace_blocks(c)) b->reset();
    c.tmc.reset();
    // The STM can keep a synchronisation period.
    c.stm.set_reg(ZVDSS_STM_FEAT, 1);
    sim_trace::set_debug_enabled_flag(debug_enabled);
    // The blocks with an address of their own. The nine numbered cross-trigger blocks follow in
    // the second loop, as their addresses are computed.
    const struct {
        uint32_t base, size;
        SimDevice *device;
    } map[] = {
        {ZVDSS_STM_PHYS, ZVDSS_PAGE_SIZE, &c.stm},
        {ZVDSS_STIMULUS_PHYS, ZVDSS_STIMULUS_WINDOW, &c.stimulus},
        {ZVDSS_FUNNEL0_PHYS, ZVDSS_PAGE_SIZE, &c.funnels[0]},
        {ZVDSS_FUNNEL1_PHYS, ZVDSS_PAGE_SIZE, &c.funnels[1]},
        {ZVDSS_FUNNEL2_PHYS, ZVDSS_PAGE_SIZE, &c.funnels[2]},
        {ZVDSS_FUNNEL3_PHYS, ZVDSS_PAGE_SIZE, &c.funnels[3]},
        {ZVDSS_ETB_PHYS, ZVDSS_PAGE_SIZE, &c.tmc.etb()},
        {ZVDSS_ETR_PHYS, ZVDSS_PAGE_SIZE, &c.tmc.etr()},
        {ZVDSS_TRACE_CTRL_PHYS, ZVDSS_PAGE_SIZE, &c.trace_ctrl},
        {ZVDSS_REPLICATOR_PHYS, ZVDSS_PAGE_SIZE, &c.replicator},
        {ZVDSS_TPDA_PHYS, ZVDSS_PAGE_SIZE, &c.tpda},
        {ZVDSS_TPDM_PHYS, ZVDSS_PAGE_SIZE, &c.tpdm},
        {ZVDSS_SD_PAD_PHYS, ZVDSS_PAGE_SIZE, &c.sd_pad},
        {ZVDSS_SD_PAD2_PHYS, ZVDSS_PAGE_SIZE, &c.sd_pad2},
        {ZVDSS_CTI_CPU0_PHYS, ZVDSS_PAGE_SIZE, &c.ctis[9]},
        {ZVDSS_CTI_MODEM_PHYS, ZVDSS_PAGE_SIZE, &c.ctis[10]},
        {ZVDSS_CTI_RPM_PHYS, ZVDSS_PAGE_SIZE, &c.ctis[11]},
    };
    // Whatever already sits in a range is removed before the block is mapped there. A failure
    // returns at once and leaves the earlier blocks mapped; the next sim_chip_init removes them
    // through teardown.
    for (const auto &m : map) {
        sim_hw_unmap_devices_in(m.base, m.size);
        if (sim_hw_map_device(m.base, m.size, m.device) != 0) return -1;
    }
    // Only ctis[0] to ctis[8]; the last three of the twelve are in the table above.
    for (uint32_t n = 0; n < 9; ++n) {
        sim_hw_unmap_devices_in(ZVDSS_CTI_PHYS(n), ZVDSS_PAGE_SIZE);
        if (sim_hw_map_device(ZVDSS_CTI_PHYS(n), ZVDSS_PAGE_SIZE, &c.ctis[n]) != 0) return -1;
    }
    return 0;
}

// Takes a built or half-built chip back to a state that sim_chip_init can build on. The order is:
// close the bus, unmap the devices, drop the flash and the memory mappings, reset the models, and
// close the shared regions last. The Chip object itself and the host memory of DDR and IMEM stay.
void teardown(Chip &c) {
    // Closed first, because received_line leads into dmux_link and the interrupt controller, which
    // are taken apart below.
    c.bus.close();
    // Every device that the layout table in sim_chip_init maps has to be listed here as well; a
    // device added there and not here would stay on the address map through a teardown.
    for (SimDevice *d : std::initializer_list<SimDevice *>{
             &c.gic.distributor(), &c.gic.cpu_interface(), &c.systimer, &c.timetick,
             &c.timetick_ctl, &c.wdog, &c.pmic_arb, &c.pshold, &c.ipc_out, &c.mutexes, &c.smem_targ_info,
             &c.soc_version, &c.chip_serial, &c.unique_id, &c.hw_revision, &c.tlmm.pins(), &c.tlmm.dir_conn(), &c.pwm,
             &c.usb.core_regs(), &c.usb.wrapper_regs(), &c.usb_ctrl, &c.usb_phy_power,
             &c.clocks, &c.clock_tree, &c.boot_config, &c.usb_resets, &c.boot_status, &c.tsens, &c.tsens_fuses})
        sim_hw_unmap_device(d);
    for (Uart &u : c.uart) sim_hw_unmap_device(&u);
    for (SerialEngine &e : c.zvup) sim_hw_unmap_device(&e);
    // The blocks outlive the teardown, so each pipe's peripheral pointer is cleared by hand;
    // sim_chip_init attaches the chip's own peripherals again.
    for (auto &b : c.bams) {
        sim_hw_unmap_device(b.get());
        // Peripherals of the last chip (a test's objects) are gone.
        for (uint32_t n = 0; n < b->pipes(); ++n) b->attach(n, nullptr);
        b->reset();
    }
    sim_hw_unmap_device(&c.nand.window());
    sim_hw_unmap_device(&c.nand.version_register());
    for (SimDevice *d : trace_devices(c)) sim_hw_unmap_device(d);
    // The controller lets go of the array before the array is destroyed; the other way round it
    // would hold a dangling pointer.
    c.nand.reset(nullptr);
    c.nand_array.reset();
    // Removes only the address ranges. The host memory behind DDR and IMEM is reused by
    // fresh_memory, while that of the other two is released by the close calls below.
    for (uint32_t base : {SIM_DDR_BASE, SIM_IMEM_BASE, SIM_SMEM_BASE, SIM_MSGRAM_BASE})
        sim_hw_unmap_memory(base);
    c.systimer.reset();
    c.timetick.reset();
    c.wdog.reset();
    c.pmic.reset();
    c.pmic_arb.reset();
    c.timetick_ctl.reset();
    c.tlmm.reset();
    c.pwm.reset();
    c.clocks.reset();
    c.clock_tree.reset();
    c.usb.reset();
    c.usb_ctrl.reset();
    c.usb_phy_power.reset();
    c.gic.reset();
    // The mutexes and the link drop their pointers into the shared regions before those regions
    // are closed.
    c.mutexes.attach(nullptr);
    c.dmux_link.attach(nullptr, nullptr);
    c.smem.close();
    c.msgram.close();
    c.mutex_words.close();
    c.dmux_window.close();
}

// What the boot loader leaves for the firmware: the record that says where
// shared memory is.
void write_smem_target_info(Chip &c) {
    // Magic, size and base address of shared memory, with a zero as the last word. The base is an
    // address as the firmware sees it, not a host pointer.
    const uint32_t record[4] = {SIM_SMEM_TARG_INFO_MAGIC, SIM_SMEM_SIZE, SIM_SMEM_BASE, 0};
    // A firmware address becomes a host pointer by taking off the IMEM base and adding the offset
    // to c.imem, so the IMEM must be allocated before this runs.
    memcpy(static_cast<uint8_t *>(c.imem) + (SIM_SMEM_TARG_INFO_RECORD - SIM_IMEM_BASE), record,
           sizeof record);
    // The register leads the firmware to the record: its first word is the record's address, its
    // second is 0.
    c.smem_targ_info.set(SIM_SMEM_TARG_INFO_RECORD, 0);
}

// A boot loader that collects crash dumps asks for the dump tables.
void write_dump_cookie(Chip &c, bool collector) {
    // Without a collector the cookie is written as 0, so the value in memory does not depend on
    // what was there before.
    const uint32_t cookie = collector ? SIM_DUMP_COOKIE_MAGIC : 0;
    memcpy(static_cast<uint8_t *>(c.imem) + (SIM_DUMP_COOKIE_ADDR - SIM_IMEM_BASE), &cookie,
           sizeof cookie);
}

}  // namespace

// Builds the chip, or rebuilds it if it was built before. A null config is allowed and gives
// private memory, a fresh flash, the default serial and no interrupt bus. Backing memory and
// models come first, then the address map and the links between the models, and the bus to the
// other side last. Returns 0, or -1 at the first step that fails; a failed build is cleaned up by
// the next call, not by this one.
extern "C" int sim_chip_init(const sim_chip_config *config) {
    Chip &c = chip();
    std::lock_guard<std::mutex> g(c.init_mu);
    if (c.built) teardown(c);
    // Set before the first step that can fail, so that after an error the next call tears down
    // whatever part was built.
    c.built = true;
    sim_chip_set_reset_dir(config ? config->run_dir : nullptr);

    // On a rebuild this clears the memory in place and normally returns the same address. If it
    // returns null, the member is null too, and the next call allocates anew.
    c.ddr = fresh_memory(c.ddr, SIM_DDR_SIZE);
    c.imem = fresh_memory(c.imem, SIM_IMEM_SIZE);
    if (c.ddr == nullptr || c.imem == nullptr) {
        fprintf(stderr, "chip: cannot allocate memory\n");
        return -1;
    }
    // With a path, the regions are parts of one file at fixed offsets, which another process can
    // map too. Without one, each region is private to this process.
    const char *shm = config ? config->shm_path : nullptr;
    int rc = shm ? c.smem.open_file(shm, SIM_SHM_FILE_SMEM_OFFSET, SIM_SMEM_SIZE, SIM_SHM_FILE_SIZE)
                 : c.smem.open_anonymous(SIM_SMEM_SIZE);
    // Each open runs only if the ones before it succeeded, so rc keeps the first failure and a
    // single test after the chain covers them all.
    if (rc == 0)
        rc = shm ? c.msgram.open_file(shm, SIM_SHM_FILE_MSGRAM_OFFSET, SIM_MSGRAM_SIZE,
                                      SIM_SHM_FILE_SIZE)
                 : c.msgram.open_anonymous(SIM_MSGRAM_SIZE);
    if (rc == 0)
        rc = shm ? c.mutex_words.open_file(shm, SIM_SHM_FILE_MUTEX_OFFSET, SIM_SHM_FILE_MUTEX_SIZE,
                                           SIM_SHM_FILE_SIZE)
                 : c.mutex_words.open_anonymous(SIM_SHM_FILE_MUTEX_SIZE);
    if (rc == 0)
        rc = shm ? c.dmux_window.open_file(shm, SIM_SHM_FILE_DMUX_OFFSET, SIM_SHM_FILE_DMUX_SIZE,
                                           SIM_SHM_FILE_SIZE)
                 : c.dmux_window.open_anonymous(SIM_SHM_FILE_DMUX_SIZE);
    if (rc == 0)
        rc = shm ? c.counter_page.open_file(shm, SIM_SHM_FILE_COUNTER_OFFSET, SIM_SHM_FILE_COUNTER_SIZE,
                                            SIM_SHM_FILE_SIZE)
                 : c.counter_page.open_anonymous(SIM_SHM_FILE_COUNTER_SIZE);
    if (rc != 0) return -1;
    c.timers_held = false;
    // The lock words lie in the shared region and not in the model, so that a process sharing the
    // file contends for the same words. The region must be open before this.
    c.mutexes.attach(reinterpret_cast<volatile uint32_t *>(c.mutex_words.data()));
    // From here on the CPU model reports its power collapses to power_controller.
    sim_cpu_set_low_power_observer(power_controller);
    write_smem_target_info(c);
    // A collector is assumed unless the config turns it off, so a null config also writes the
    // magic.
    write_dump_cookie(c, !(config && config->no_dump_collector));
    // A block no modem_sim shares is laid out here, as the boot loader leaves
    // it; in a run the modem lays the shared file out before the image starts.
    if (config && config->flash_path) {
        std::string error;
        // The array stays null on failure, and error then carries the reason.
        c.nand_array = sim_nand::Array::open_file(config->flash_path, sim_nand::Geometry(), &error);
        if (!c.nand_array) {
            fprintf(stderr, "chip: %s\n", error.c_str());
            return -1;
        }
    } else {
        // Without a flash path the array is made anew at every build, so nothing written to it is
        // kept for the next one.
        c.nand_array = std::make_unique<sim_nand::Array>();
        sim_nand::make_fresh(*c.nand_array);
    }
    // Must follow the choice of the array, as the controller keeps working on the pointer given
    // here.
    c.nand.reset(c.nand_array.get());
    // Only for private memory; a shared file is laid out by its other user, and doing it here as
    // well would overwrite that. The boot loader object is needed only inside this block: what it
    // produces stays in the shared region.
    if (shm == nullptr) {
        modem_mproc::Shared shared;
        shared.smem = c.smem.data();
        shared.size = SIM_SMEM_SIZE;
        shared.mutex = reinterpret_cast<volatile uint32_t *>(c.mutex_words.data());
        modem_mproc::ModemMproc boot_loader(shared, nullptr, nullptr);
        boot_loader.lay_out();
        std::vector<uint8_t> table;
        // The flash has to be open before this step, since the partition table is read from it. A
        // flash without a readable table is no error: the shared memory then simply has no table
        // loaded.
        if (sim_nand::read_table(*c.nand_array, &table)) boot_loader.load_partition_table(table);
    }

    // The PMIC's registers as it powers on; its peripherals interrupt
    // through the arbiter.
    c.pmic.reset();
    // Gives the PMIC its path for interrupts. The arbiter is also the firmware's way to the PMIC's
    // registers, so the two point at each other.
    c.pmic.connect(&c.pmic_arb);
    c.tsens.reset();
    c.pmic.rtc().attach(config ? config->run_dir : nullptr);
    // The arbiter's channel table as the boot chain leaves it.
    c.pmic_arb.reset();
    // A serial of 0 in the config means not given and selects the default, so 0 itself cannot be
    // chosen.
    c.chip_serial.set(config && config->chip_serial ? config->chip_serial : SIM_CHIP_SERIAL_DEFAULT);
    {
        // a second word that differs from chip to chip as the serial does
        const uint32_t serial = config && config->chip_serial ? config->chip_serial : SIM_CHIP_SERIAL_DEFAULT;
        // Multiplying by an odd constant modulo 2^32 never maps two serials to the same word.
        // Serial 1 gives 0x9E3779B1, and serial 2 gives 0x3C6EF362 after the overflow is cut off.
        c.unique_id.set(serial, serial * 0x9E3779B1u);
    }
    // The mask keeps an option too large for its field from spilling into the other bits of the
    // register. A null config leaves the register 0.
    c.boot_config.set(config ? (config->boot_option << SIM_BOOT_OPTION_SHIFT) & SIM_BOOT_OPTION_MASK : 0);
    // Reset here because teardown only unmaps this block.
    c.usb_resets.reset();
    // The secure world starts afresh with the chip: its download-mode
    // register cleared, its storage in the run directory.
    if (sim_tz::start(config ? config->run_dir : nullptr) != 0) return -1;
    // The PMIC senses the connector's VBUS: it follows the controller's cable.
    c.usb.set_cable_observer(
        [](void *ctx, bool plugged) {
            // The chip arrives through ctx, as the lambda captures nothing and so can be passed as
            // a plain function pointer.
            Chip *chip = static_cast<Chip *>(ctx);
            // The charger chip first: the pin's interrupt may be served
            // at once, and its routine may ask the charger.
            chip->zvup_slaves.charger_vbus(plugged);
            // The USB peripheral's interrupt reaches the arbiter's channel too.
            if (chip->pmic.set_vbus(plugged)) chip->pmic_arb.raise(0, SIM_PMIC_USB_VBUS_STATUS >> 8, 1);
        },
        &c);
    // teardown resets this register file, so the frequency has to be put back at every build.
    c.timetick_ctl.preset(0, SIM_TIMER_FREQ);
    // The USB controller reaches memory by physical address, as its DMA does.
    const UsbController::DmaWindow usb_memory[] = {
        {SIM_DDR_BASE, SIM_DDR_SIZE, static_cast<uint8_t *>(c.ddr)},
        {SIM_IMEM_BASE, SIM_IMEM_SIZE, static_cast<uint8_t *>(c.imem)},
    };
    // The count must match the table above. Shared memory and the message RAM are not in it.
    c.usb.set_memory(usb_memory, 2);
    // Each row has either a device or host memory. The loop further down tests device: a row with
    // null there, such as DDR, is mapped as plain memory at host.
    const struct {
        uint32_t base, size;
        SimDevice *device;
        void *host;
    } layout[] = {
        {SIM_DDR_BASE, SIM_DDR_SIZE, nullptr, c.ddr},
        {SIM_IMEM_BASE, SIM_IMEM_SIZE, nullptr, c.imem},
        {SIM_SMEM_BASE, SIM_SMEM_SIZE, nullptr, c.smem.data()},
        {SIM_MSGRAM_BASE, SIM_MSGRAM_SIZE, nullptr, c.msgram.data()},
        {SIM_GICD_BASE, 0x1000, &c.gic.distributor(), nullptr},
        {SIM_GICC_BASE, 0x2000, &c.gic.cpu_interface(), nullptr},
        {SIM_SYSTIMER_BASE, 0x1000, &c.systimer, nullptr},
        {SIM_TIMETICK_CTL_BASE, 0x1000, &c.timetick_ctl, nullptr},
        {SIM_TIMETICK_BASE, 0x1000, &c.timetick, nullptr},
        {SIM_WDOG_BASE, 0x18, &c.wdog, nullptr},
        {SIM_PSHOLD_ADDR, 4, &c.pshold, nullptr},
        {SIM_PMIC_ARB_BASE, SIM_PMIC_ARB_SIZE, &c.pmic_arb, nullptr},
        {SIM_IPC_OUT_ADDR, 4, &c.ipc_out, nullptr},
        {SIM_TCSR_MUTEX_BASE, SIM_TCSR_MUTEX_COUNT * SIM_TCSR_MUTEX_STRIDE, &c.mutexes, nullptr},
        {SIM_SMEM_TARG_INFO_REG, 8, &c.smem_targ_info, nullptr},
        {SIM_BOOT_STATUS_REG, 4, &c.boot_status, nullptr},
        {SIM_SOC_VERSION_ADDR, 4, &c.soc_version, nullptr},
        {SIM_CHIP_SERIAL_ADDR, 4, &c.chip_serial, nullptr},
        {SIM_UNIQUE_ID_ADDR, SIM_UNIQUE_ID_SIZE, &c.unique_id, nullptr},
        {SIM_BOOT_CONFIG_ADDR, 4, &c.boot_config, nullptr},
        {SIM_TSENS_BASE, SIM_TSENS_SIZE, &c.tsens, nullptr},
        {SIM_TSENS_FUSE_ADDR, 12, &c.tsens_fuses, nullptr},
        {SIM_GCC_USB_RESET_BASE, SIM_GCC_USB_RESET_SIZE, &c.usb_resets, nullptr},
        {SIM_HW_REVISION_ADDR, 4, &c.hw_revision, nullptr},
        {SIM_TLMM_BASE, SIM_TLMM_PINS * SIM_TLMM_PIN_STRIDE, &c.tlmm.pins(), nullptr},
        {SIM_TLMM_DIR_CONN_BASE, 4 * SIM_TLMM_DIR_CONN_LINES, &c.tlmm.dir_conn(), nullptr},
        {SIM_PWM_BASE, SIM_PWM_SIZE, &c.pwm, nullptr},
        {SIM_USB_BASE, SIM_USB_SIZE, &c.usb.core_regs(), nullptr},
        {SIM_USB_WRAPPER_BASE, SIM_USB_WRAPPER_SIZE, &c.usb.wrapper_regs(), nullptr},
        {SIM_USB_CTRL_BASE, SIM_USB_CTRL_SIZE, &c.usb_ctrl, nullptr},
        {SIM_USB_PHY_POWER_BASE, SIM_USB_PHY_POWER_SIZE, &c.usb_phy_power, nullptr},
        {SIM_CLK_UART_CORE(0), ClockControl::kSize, &c.clocks, nullptr},
        {CLK_TREE_BASE, ClockTree::kSize, &c.clock_tree, nullptr},
    };
    // Mapped by hand and not through the table, with the same steps: clear the range, then map the
    // device.
    sim_hw_unmap_devices_in(SIM_NAND_CTRL_BASE, 0x1000);
    sim_hw_unmap_devices_in(SIM_NAND_VERSION_ADDR, 4);
    if (sim_hw_map_device(SIM_NAND_CTRL_BASE, 0x1000, &c.nand.window()) != 0 ||
        sim_hw_map_device(SIM_NAND_VERSION_ADDR, 4, &c.nand.version_register()) != 0) {
        fprintf(stderr, "chip: cannot map the NAND controller\n");
        return -1;
    }
    // Address and size come from the block's own configuration, so an entry added to make_bams is
    // mapped here without further change.
    for (auto &b : c.bams) {
        sim_hw_unmap_devices_in(b->config().base, b->config().size);
        if (sim_hw_map_device(b->config().base, b->config().size, b.get()) != 0) {
            fprintf(stderr, "chip: cannot map the BAM at 0x%08x\n", b->config().base);
            return -1;
        }
    }
    // The USB BAM's pipes 0..3 end in the controller's data-buffer manager.
    SimBam *usb_bam = sim_chip_bam(SIM_BAM_USB_BASE);
    // The link goes both ways: the block's pipes deliver to the buffer manager, and set_bam lets
    // the controller reach the block. sim_chip_bam returns null for an unknown base, so the bases
    // used here must stay in make_bams.
    for (uint32_t pipe = 0; pipe < SIM_USB_DBM_EPS; ++pipe) usb_bam->attach(pipe, &c.usb.dbm());
    c.usb.set_bam(usb_bam);
    SimBam *nand_bam = sim_chip_bam(SIM_BAM_NAND_BASE);
    // One peripheral serves three pipes: write data, read data and commands.
    for (uint32_t pipe : {SimNandController::kPipeWrite, SimNandController::kPipeRead,
                          SimNandController::kPipeCommand})
        nand_bam->attach(pipe, &c.nand);
    // The modem data path's pipes end in the link to modem_sim.
    SimBam *mux_bam = sim_chip_bam(SIM_BAM_MUX_BASE);
    // The link needs the open shared window and the BAM first, then the callback that rings the
    // modem; only after that are its two pipes attached.
    c.dmux_link.attach(c.dmux_window.data(), mux_bam);
    c.dmux_link.set_notify(ring_modem, &c.bus);
    mux_bam->attach(SimDmuxLink::kTxPipe, &c.dmux_link);
    mux_bam->attach(SimDmuxLink::kRxPipe, &c.dmux_link);
    // The trace memory controller's router feeds the trace BAM's pipe 0.
    SimBam *trace_bam = sim_chip_bam(SIM_BAM_TRACE_BASE);
    // The trace memory controller gets its control block and the BAM before it is attached as the
    // peripheral of pipe 0.
    c.tmc.connect_usb(&c.trace_ctrl, trace_bam);
    trace_bam->attach(0, &c.tmc);
    // Memory rows do not clear their range first; a clash there is reported as an overlap.
    for (const auto &m : layout) {
        // A rebuilt chip takes its addresses back from devices a test left.
        if (m.device) sim_hw_unmap_devices_in(m.base, m.size);
        int r = m.device ? sim_hw_map_device(m.base, m.size, m.device)
                         : sim_hw_map_memory(m.base, m.size, m.host);
        if (r != 0) {
            fprintf(stderr, "chip: cannot map 0x%08x (overlaps a mapping)\n", m.base);
            return -1;
        }
    }
    // The UART core clocks also run from the tree's branches.
    c.clocks.set_tree(&c.clock_tree);
    // The two clock models are linked both ways: ClockControl can ask the tree, and the tree
    // reports a changed branch through this callback, with the ClockControl as its context.
    c.clock_tree.set_listener([](void *ctl, uint32_t b) { static_cast<ClockControl *>(ctl)->tree_changed(b); },
                              &c.clocks);
    for (uint32_t n = 0; n < SIM_UART_CONTROLLERS; ++n) {
        sim_hw_unmap_devices_in(SIM_UART_BASE(n), SIM_UART_SIZE);
        if (sim_hw_map_device(SIM_UART_BASE(n), SIM_UART_SIZE, &c.uart[n]) != 0) {
            fprintf(stderr, "chip: cannot map UART %u (overlaps a mapping)\n", n);
            return -1;
        }
        // Lets the clock model reach the UART it feeds, the counterpart of the clock pointer each
        // UART was constructed with.
        c.clocks.set_consumer(n, &c.uart[n]);
        // Power-on state, the idle line on the receive pin.
        c.uart[n].reset();
    }
    // The four serial engines share this one set of slaves, so it is reset once, before the
    // engines.
    c.zvup_slaves.reset();
    for (uint32_t n = 0; n < SIM_ZVUP_COUNT; ++n) {
        sim_hw_unmap_devices_in(SIM_ZVUP_BASE(n), 0x1000);
        if (sim_hw_map_device(SIM_ZVUP_BASE(n), 0x1000, &c.zvup[n]) != 0) {
            fprintf(stderr, "chip: cannot map serial engine %u (overlaps a mapping)\n", n);
            return -1;
        }
        c.zvup[n].reset();
    }
    // The controllers' FIFO windows are the peripheral ends of the serial
    // BAM's pipes, two per controller.
    SimBam *serial_bam = sim_chip_bam(SIM_BAM_SERIAL_BASE);
    // Again both directions: the UART learns its BAM and its two pipe numbers, and each pipe
    // learns the UART as its far end.
    for (uint32_t n = 0; n < SIM_UART_CONTROLLERS; ++n) {
        c.uart[n].connect_bam(serial_bam, SIM_UART_BAM_TX_PIPE(n), SIM_UART_BAM_RX_PIPE(n));
        serial_bam->attach(SIM_UART_BAM_TX_PIPE(n), &c.uart[n]);
        serial_bam->attach(SIM_UART_BAM_RX_PIPE(n), &c.uart[n]);
    }
    // Unlike the UARTs, the serial engines share a single pair of pipes. zvup_bam_port is attached
    // to both pipes and stands between them and the array of engines.
    for (SerialEngine &e : c.zvup) e.set_bam(serial_bam);
    serial_bam->attach(SIM_ZVUP_BAM_TX_PIPE, &c.zvup_bam_port);
    serial_bam->attach(SIM_ZVUP_BAM_RX_PIPE, &c.zvup_bam_port);
    if (map_trace_blocks(c, !(config && config->debug_disabled)) != 0) {
        fprintf(stderr, "chip: cannot map the trace blocks\n");
        return -1;
    }
    // The bus comes last, because received_line may be called as soon as it is attached and
    // expects the link and the interrupt controller to be ready. A negative irq_fd means no bus. A
    // config filled with zeros names descriptor 0, so a caller without a bus has to set -1.
    if (config && config->irq_fd >= 0 && c.bus.attach(config->irq_fd, received_line, nullptr) != 0) {
        fprintf(stderr, "chip: cannot attach the interrupt bus\n");
        return -1;
    }
    return 0;
}

extern "C" volatile uint32_t *sim_chip_tcsr_mutex_words(void) { return chip().mutexes.words(); }

// Runs post at once on the caller's thread if the processor is up. Otherwise it is queued, and
// power_controller runs it at the wake-up.
extern "C" void sim_chip_post_when_up(void (*post)(void)) {
    Collapse &c = collapse();
    {
        std::lock_guard<std::mutex> g(c.mu);
        if (c.down) {
            // A function already waiting is not queued again: posted three times during one
            // collapse, it runs once at the wake-up.
            if (std::find(c.posts.begin(), c.posts.end(), post) == c.posts.end()) c.posts.push_back(post);
            return;
        }
    }
    // Called after the lock is released, so that post may itself call this function.
    post();
}

// The references and pointers given out here stay valid across rebuilds, because the chip is never
// destroyed and its members are reset in place.
sim_usb::Port &sim_chip_usb_port() { return chip().usb; }
sim_usb::PhyFile &sim_chip_usb_phy() { return chip().usb_ctrl; }
SimNandController *sim_chip_nand(void) { return &chip().nand; }
// Null until sim_chip_init has been called for the first time.
SimDmuxLink *sim_chip_dmux_link() { return chip().built ? &chip().dmux_link : nullptr; }

// Matches only the exact base address of a block; an address inside its range gives null.
SimBam *sim_chip_bam(uint32_t base) {
    for (auto &b : chip().bams) {
        if (b->config().base == base) return b.get();
    }
    return nullptr;
}

extern "C" uint32_t sim_pmic_reg_read(uint32_t slave, uint32_t address) {
    // The model is addressed in bytes, four per PMIC register, with the slave above the 16-bit
    // address. Slave 1, address 0x0840 becomes 0x10840 * 4 = 0x42100. The access goes straight to
    // the PMIC model and not through the arbiter.
    return chip().pmic.read32(((slave << 16) | (address & 0xFFFFu)) * 4);
}
extern "C" void sim_pmic_reg_write(uint32_t slave, uint32_t address, uint32_t value) {
    chip().pmic.write32(((slave << 16) | (address & 0xFFFFu)) * 4, value);
}

extern "C" void sim_pmic_adc_set(uint32_t channel, int kind, int64_t value) {
    // Checked before the cast to uint8_t, which would turn channel 0x100 into channel 0.
    if (channel > 0xFF) return;
    // Every kind other than SIM_PMIC_ADC_OHM is taken as microvolts.
    if (kind == SIM_PMIC_ADC_OHM)
        chip().pmic.vadc().set_ohms(uint8_t(channel), value);
    else
        chip().pmic.vadc().set_microvolts(uint8_t(channel), value);
}
extern "C" void sim_pmic_battery_mv(uint32_t mv) {
    chip().pmic.vadc().set_battery_mv(mv);
}
extern "C" void sim_pmic_adc_fault(int fault) { chip().pmic.vadc().set_fault(fault); }
extern "C" uint32_t sim_pmic_adc_code(uint32_t channel) {
    return channel > 0xFF ? 0 : chip().pmic.vadc().code(uint8_t(channel));
}

extern "C" void sim_tsens_set(uint32_t sensor, int32_t mdeg) { chip().tsens.set(sensor, mdeg); }
extern "C" void sim_tsens_free(uint32_t sensor) { chip().tsens.free(sensor); }
extern "C" void sim_tsens_ambient(int32_t mdeg) { chip().tsens.ambient(mdeg); }
extern "C" int32_t sim_tsens_get(uint32_t sensor, int *held) {
    // The model reports through a bool and the C interface through an int, so the value passes
    // through a local; held may be null.
    bool h = false;
    const int32_t t = chip().tsens.get(sensor, &h);
    if (held != nullptr) *held = h ? 1 : 0;
    return t;
}
extern "C" int32_t sim_tsens_ambient_get(void) { return chip().tsens.ambient_get(); }
extern "C" uint32_t sim_tsens_code(uint32_t sensor) { return chip().tsens.code(sensor); }
extern "C" void sim_tsens_model(int32_t heat, uint32_t time_constant_ms) { chip().tsens.model(heat, time_constant_ms); }
extern "C" void sim_tsens_fuses(uint32_t w0, uint32_t w1, uint32_t w2) { chip().tsens_fuses.set(w0, w1, w2); }

extern "C" void sim_pmic_powerkey(int pressed) { chip().pmic.set_powerkey(pressed != 0); }
extern "C" int sim_pmic_powerkey_pressed(void) { return chip().pmic.powerkey() ? 1 : 0; }

extern "C" uint64_t sim_pmic_arb_accesses(void) { return chip().pmic_arb.accesses(); }
extern "C" void sim_pmic_arb_fail_next(uint32_t bits) { chip().pmic_arb.fail_next(bits); }

extern "C" uint8_t sim_charger_reg_read(uint8_t reg) { return chip().zvup_slaves.charger_read(reg); }
extern "C" void sim_charger_reg_write(uint8_t reg, uint8_t value) { chip().zvup_slaves.charger_write(reg, value); }
extern "C" void sim_charger_present(int present) { chip().zvup_slaves.charger_present(present != 0); }

extern "C" void sim_accel_values(int32_t x, int32_t y, int32_t z) { chip().zvup_slaves.accel().values(x, y, z); }
extern "C" void sim_accel_shift(int32_t x, int32_t y, int32_t z) { chip().zvup_slaves.accel().shift(x, y, z); }
extern "C" void sim_accel_drdy_stop(int stop) { chip().zvup_slaves.accel().drdy_stop(stop != 0); }
extern "C" uint32_t sim_accel_drdy_count(void) { return chip().zvup_slaves.accel().drdy_count(); }
extern "C" uint8_t sim_accel_register(uint8_t reg) { return chip().zvup_slaves.accel().reg(reg); }
extern "C" void sim_board_mcu_volt(uint32_t supply_mv, uint32_t battery_mv) {
    chip().zvup_slaves.board_mcu().volt(supply_mv, battery_mv);
}
// Turns the model's true or false into the C convention of 0 for success and -1 for failure.
extern "C" int sim_board_mcu_send(const uint8_t *bytes, size_t length) {
    return chip().zvup_slaves.board_mcu().send(bytes, length) ? 0 : -1;
}
extern "C" void sim_board_mcu_fault(int fault) { chip().zvup_slaves.board_mcu().fault(fault); }
extern "C" size_t sim_board_mcu_frames(int direction, uint8_t *out, size_t max) {
    return chip().zvup_slaves.board_mcu().frames(direction, out, max);
}
extern "C" uint32_t sim_board_mcu_received(void) { return chip().zvup_slaves.board_mcu().received(); }
extern "C" uint32_t sim_board_mcu_rejected(void) { return chip().zvup_slaves.board_mcu().rejected(); }
extern "C" size_t sim_board_mcu_pending(void) { return chip().zvup_slaves.board_mcu().pending(); }

extern "C" void sim_zvup_eeprom_read(uint32_t offset, uint8_t *out, uint32_t length) {
    chip().zvup_slaves.eeprom_read(offset, out, length);
}
extern "C" void sim_zvup_eeprom_write(uint32_t offset, const uint8_t *data, uint32_t length) {
    chip().zvup_slaves.eeprom_write(offset, data, length);
}
extern "C" void sim_zvup_eeprom_stall(int on) { chip().zvup_slaves.set_stall(on != 0); }
// The number indexes the array of engines directly, so it is checked first; a number out of range
// reads as 0 accesses.
extern "C" uint64_t sim_zvup_accesses(uint32_t n) { return n < SIM_ZVUP_COUNT ? chip().zvup[n].accesses() : 0; }
extern "C" void sim_zvup_flash_read(uint32_t offset, uint8_t *out, uint32_t length) {
    chip().zvup_slaves.flash_read(offset, out, length);
}

// A level stays as it was set, so a raise needs a matching lower. sim_irq_pulse is the one for an
// event that nobody takes back.
extern "C" void sim_irq_set_level(uint32_t line, int high) { chip().gic.set_level(line, high != 0); }
extern "C" void sim_irq_raise(uint32_t line) { sim_irq_set_level(line, 1); }
extern "C" uint32_t sim_irq_taken(uint32_t line) { return chip().gic.taken(line); }
extern "C" void sim_irq_lower(uint32_t line) { sim_irq_set_level(line, 0); }
extern "C" void sim_irq_pulse(uint32_t line) { chip().gic.pulse(line); }

extern "C" int sim_tlmm_set_input(uint32_t pin, int level) { return chip().tlmm.set_input(pin, level); }
extern "C" int sim_tlmm_wire(uint32_t from, uint32_t to) { return chip().tlmm.wire(from, to); }
extern "C" int sim_tlmm_get_pin(uint32_t pin, sim_tlmm_pin *out) { return chip().tlmm.get(pin, out); }
extern "C" size_t sim_tlmm_take_writes(sim_tlmm_write *out, size_t max) {
    return chip().tlmm.take_writes(out, max);
}
// Returns 1 with the rate in hz, or 0 if the model has none to give. A null hz returns 0 without
// asking the model.
extern "C" int sim_clk_uart_core(uint32_t n, uint32_t *hz) {
    return hz != nullptr && chip().clocks.uart_core(n, hz) ? 1 : 0;
}
extern "C" uint32_t sim_clk_branch_hz(uint32_t branch) { return chip().clock_tree.branch_hz(branch); }
extern "C" uint32_t sim_clk_cpu_hz(void) { return chip().clock_tree.branch_hz(CLK_B_CPU); }
extern "C" void sim_clk_set_measure_error(int32_t hz) { chip().clock_tree.set_measure_error(hz); }
extern "C" void sim_clk_branch_stuck_off(uint32_t branch, int stuck) {
    chip().clock_tree.stick_off(branch, stuck != 0);
}
extern "C" void sim_clk_hold_update(uint32_t domain, int hold) { chip().clock_tree.hold_update(domain, hold != 0); }

// The UART functions from here on check the controller number before indexing the array. Those
// that return a count give 0 for a bad number or a null buffer, so a caller cannot tell that from
// nothing transferred.
extern "C" size_t sim_uart_host_send(uint32_t n, const uint8_t *data, size_t length) {
    return n < SIM_UART_CONTROLLERS && data != nullptr ? chip().uart[n].host_send(data, length) : 0;
}
extern "C" size_t sim_uart_host_room(uint32_t n) {
    return n < SIM_UART_CONTROLLERS ? chip().uart[n].host_room() : 0;
}
extern "C" void sim_uart_host_break(uint32_t n, int on) {
    if (n < SIM_UART_CONTROLLERS) chip().uart[n].host_break(on != 0);
}
extern "C" void sim_uart_host_cts(uint32_t n, int up) {
    if (n < SIM_UART_CONTROLLERS) chip().uart[n].host_cts(up != 0);
}
// Here a bad controller number is reported with -1, as success has no count to return.
extern "C" int sim_uart_wire_loop(uint32_t n, int on) {
    if (n >= SIM_UART_CONTROLLERS) return -1;
    chip().uart[n].wire_loop(on != 0);
    return 0;
}
extern "C" int sim_uart_get_state(uint32_t n, sim_uart_line_state *out) {
    if (n >= SIM_UART_CONTROLLERS || out == nullptr) return -1;
    chip().uart[n].get_state(out);
    return 0;
}
extern "C" size_t sim_uart_take_transfers(uint32_t n, uint32_t *out, size_t max) {
    return n < SIM_UART_CONTROLLERS && out != nullptr ? chip().uart[n].take_transfers(out, max) : 0;
}
void sim_uart::attach(uint32_t n, Host *host) {
    if (n < SIM_UART_CONTROLLERS) chip().uart[n].attach(host);
}
void sim_uart::output_ready(uint32_t n) {
    if (n < SIM_UART_CONTROLLERS) chip().uart[n].output_ready();
}

// Running state and seconds are fetched with two separate calls; running may be null if only the
// time is wanted.
extern "C" uint32_t sim_rtc_get(int *running) {
    if (running != nullptr) *running = chip().pmic.rtc().running() ? 1 : 0;
    return chip().pmic.rtc().seconds();
}
extern "C" void sim_rtc_set(uint32_t seconds) { chip().pmic.rtc().set(seconds); }
extern "C" void sim_rtc_set_running(int running) { chip().pmic.rtc().set_running(running != 0); }
extern "C" void sim_rtc_set_fault(int fault) { chip().pmic.rtc().set_fault(fault); }

extern "C" int sim_pwm_get_channel(uint32_t channel, sim_pwm_channel *out) {
    return chip().pwm.get(channel, out);
}

std::vector<uint32_t> sim_trace::capture() { return chip().tmc.capture(); }
uint64_t sim_trace::packets_captured() { return chip().tmc.packets(); }
