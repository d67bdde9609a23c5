// Recording processor: instructions with no memory effect leave a record
// that tests read back; system registers keep their last value.
#include "sim_cpu.h"
#include "sim_cpu_secure.h"

#include "hw_io.h"
#include "shm_access.h"
#include "sim_kernel.h"

#include <errno.h>
#include <sys/random.h>

#include <atomic>
#include <mutex>

namespace {

// mu guards the registers, the log and the low-power totals. The handler pointers are atomics,
// loaded without mu and called without it, so a handler may itself call functions that lock mu.
struct Cpu {
    std::mutex mu;
    uint32_t sysreg[SIM_SYSREG_COUNT] = {};
    sim_cpu_record log[SIM_CPU_LOG_SIZE] = {};
    uint64_t written = 0;  // records ever written; the log keeps the latest
    std::atomic<sim_smc_handler> smc{nullptr};
    std::atomic<sim_smc_handler> secure_world{nullptr};
    sim_cpu_low_power_stats low_power[SIM_CPU_LOW_POWER_STATES] = {};
    std::atomic<sim_cpu_low_power_observer> low_power_observer{nullptr};
};

Cpu &cpu() {
    static Cpu *c = new Cpu;  // never destroyed: kernel threads may outlive main
    return *c;
}

// The caller holds mu. The slot is the running count modulo the log size: with 4100 records
// written, the next goes to slot 4 and replaces the oldest.
void record_locked(Cpu &c, uint32_t kind, uint32_t id, uint32_t value) {
    c.log[c.written % SIM_CPU_LOG_SIZE] = sim_cpu_record{kind, id, value};
    ++c.written;
}

void record(uint32_t kind, uint32_t id, uint32_t value) {
    Cpu &c = cpu();
    std::lock_guard<std::mutex> g(c.mu);
    record_locked(c, kind, id, value);
}

}  // namespace

extern "C" {

void sim_cpu_write_sysreg(uint32_t reg, uint32_t value) {
    Cpu &c = cpu();
    {
        std::lock_guard<std::mutex> g(c.mu);
        if (reg < SIM_SYSREG_COUNT) c.sysreg[reg] = value;
    }
    // The guard above must be gone by now: record() takes the same mutex, which is not recursive.
    // A register number out of range is still logged.
    record(SIM_REC_SYSREG, reg, value);
}

uint32_t sim_cpu_read_sysreg(uint32_t reg) {
    Cpu &c = cpu();
    std::lock_guard<std::mutex> g(c.mu);
    return reg < SIM_SYSREG_COUNT ? c.sysreg[reg] : 0;
}

void sim_cpu_maintain(uint32_t op, uint32_t arg) { record(SIM_REC_MAINT, op, arg); }

void sim_cpu_maintain_lines(uint32_t op, uint32_t first, uint32_t last, uint32_t line) {
    // The loop below stops only when it meets last exactly. A distance of 0x20 with a line of 0x40
    // would step over it, so such a call leaves no record.
    if (line == 0 || (last - first) % line != 0) return;
    Cpu &c = cpu();
    std::lock_guard<std::mutex> g(c.mu);
    for (uint32_t at = first;; at += line) {
        record_locked(c, SIM_REC_MAINT, op, at);
        // Tested after the record, so first == last leaves one record, and a last line at the top
        // of the address space ends the loop before the address wraps.
        if (at == last) break;
    }
}

// A barrier of the simulated processor orders its memory accesses on the
// host too, as the other processors' stand-ins see them.
void sim_cpu_barrier(uint32_t kind) {
    record(SIM_REC_BARRIER, kind, 0);
    shm_barrier();
}

void sim_cpu_wait_for_interrupt(void) {
    // record() releases mu before the wait starts, so other threads can use the log meanwhile.
    record(SIM_REC_WFI, 0, 0);
    sim_cpu_wfi();
}

uint64_t sim_cpu_counter_read(void) { return sim_clock_now(); }

void sim_cpu_low_power(uint32_t state_and_handoff) {
    // Loaded once, so the observer told of the way down is also told of the return, even if
    // another is set during the sleep.
    const sim_cpu_low_power_observer observer = cpu().low_power_observer.load();
    // 0x12 is state 2 with the hand-off flag: the observer gets 0x12, the totals go to index 2.
    const uint32_t state = state_and_handoff & ~SIM_CPU_LOW_POWER_HANDOFF;
    const uint64_t start = sim_clock_now();
    if (observer != nullptr) observer(state_and_handoff, 1, start);
    sim_cpu_wait_for_interrupt();
    const uint64_t end = sim_clock_now();
    if (observer != nullptr) observer(state_and_handoff, 0, end);
    const uint64_t spent = end - start;
    // An unknown state has still waited and been observed; it just has no totals to add to.
    if (state >= SIM_CPU_LOW_POWER_STATES) return;
    Cpu &c = cpu();
    std::lock_guard<std::mutex> g(c.mu);
    ++c.low_power[state].entries;
    c.low_power[state].counts += spent;
}

void sim_cpu_set_low_power_observer(sim_cpu_low_power_observer observer) {
    cpu().low_power_observer.store(observer);
}

sim_cpu_low_power_stats sim_cpu_low_power_get(uint32_t state) {
    Cpu &c = cpu();
    std::lock_guard<std::mutex> g(c.mu);
    return state < SIM_CPU_LOW_POWER_STATES ? c.low_power[state] : sim_cpu_low_power_stats{};
}

uint32_t sim_cpu_load32(uint32_t address) {
    // A misaligned address is not looked up at all: 0x102 takes the same abort as an address
    // outside memory.
    const void *p = (address & 3u) == 0 ? sim_phys_to_virt(address) : nullptr;
    if (p == nullptr) {
        sim_kernel_raise_exception(SIM_CPU_DATA_ABORT, address, SIM_CPU_ABORT_TRANSLATION);
        // The raise must not return: running on to here would be undefined behaviour.
        __builtin_unreachable();
    }
    return shm_load32(p);
}

int32_t sim_cpu_sdiv(int32_t dividend, int32_t divisor) {
    if (divisor == 0) return 0;
    if (divisor == -1) return int32_t(0u - uint32_t(dividend));   // wraps, as the instruction does
    return dividend / divisor;
}

uint32_t sim_cpu_udiv(uint32_t dividend, uint32_t divisor) { return divisor == 0 ? 0 : dividend / divisor; }

void sim_cpu_spin(uint64_t counts) { sim_clock_consume(counts); }

void sim_cpu_set_irq_vector(void (*entry)(void)) { sim_cpu_set_irq_entry(entry); }

void sim_cpu_set_smc_handler(sim_smc_handler handler) { cpu().smc.store(handler); }

void sim_cpu_set_secure_world(sim_smc_handler handler) { cpu().secure_world.store(handler); }

void sim_cpu_smc(uint32_t regs[6]) {
    // Recorded before the call, because the handler overwrites regs[0] with its result.
    record(SIM_REC_SMC, 0, regs[0]);
    sim_smc_handler h = cpu().smc.load();
    if (h == nullptr) h = cpu().secure_world.load();
    if (h != nullptr)
        h(regs);
    else
        regs[0] = 0xFFFFFFFFu;
}

int sim_cpu_random(void *buffer, uint32_t length) {
    auto *p = static_cast<uint8_t *>(buffer);
    while (length > 0) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on with what is left. A length of 0 never touches the buffer.
        ssize_t n = getrandom(p, length, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += n;
        length -= uint32_t(n);
    }
    return 0;
}

uint32_t sim_cpu_record_count(void) {
    Cpu &c = cpu();
    std::lock_guard<std::mutex> g(c.mu);
    return c.written < SIM_CPU_LOG_SIZE ? uint32_t(c.written) : SIM_CPU_LOG_SIZE;
}

int sim_cpu_record_get(uint32_t index, sim_cpu_record *out) {
    Cpu &c = cpu();
    std::lock_guard<std::mutex> g(c.mu);
    // The oldest kept record is number written - kept. After 4101 writes that is 5, so index 0
    // reads slot 5 and index 4095 reads number 4100, in slot 4.
    uint64_t kept = c.written < SIM_CPU_LOG_SIZE ? c.written : SIM_CPU_LOG_SIZE;
    if (out == nullptr || index >= kept) return -1;
    *out = c.log[(c.written - kept + index) % SIM_CPU_LOG_SIZE];
    return 0;
}

void sim_cpu_records_clear(void) {
    Cpu &c = cpu();
    std::lock_guard<std::mutex> g(c.mu);
    // Zeroing the count is enough: reads are bounded by it, so the old entries can no longer be
    // reached.
    c.written = 0;
}

void sim_cpu_reset(void) {
    Cpu &c = cpu();
    std::lock_guard<std::mutex> g(c.mu);
    c.written = 0;
    for (uint32_t &r : c.sysreg) r = 0;
    for (sim_cpu_low_power_stats &l : c.low_power) l = sim_cpu_low_power_stats{};
    // The secure world and the low-power observer stay installed across a reset.
    c.smc.store(nullptr);
}

}  // extern "C"
