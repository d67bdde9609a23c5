// The processor's interrupt entry.
#include "boot_internal.h"
#include "hw_io.h"
#include "sim_cpu.h"

namespace kernel_boot {
namespace {

constexpr uint32_t kGicDist = 0x0B000000;
constexpr uint32_t kGicCpu = 0x0B002000;
constexpr uint32_t kSetEnable = 0x100;
constexpr uint32_t kClearEnable = 0x180;
constexpr uint32_t kAck = 0x0C;
constexpr uint32_t kEnd = 0x10;
constexpr uint32_t kIdMask = 0x3FF;
constexpr uint32_t kSpurious = 1023;

uint32_t enable_reg(uint32_t base, uint32_t id) { return kGicDist + base + 4 * (id / 32); }

}  // namespace

// The interrupt stays disabled at the distributor while its handler runs,
// so it never nests with itself. Enabling it again blindly would undo the
// dispatcher disabling an interrupt nothing serves, and a level line with
// no handler would then fire for ever: the dispatcher's answer decides.
void irq_entry() {
    const uint32_t ack = in_dword(kGicCpu + kAck);
    const uint32_t id = ack & kIdMask;
    // Nothing was acknowledged: there is nothing to end either.
    if (id == kSpurious) return;
    const uint32_t bit = 1u << (id % 32);
    out_dword(enable_reg(kClearEnable, id), bit);
    uint32_t keep_disabled = 0;
    if (const zvrt_irq_dispatcher d = g_boot.dispatcher) keep_disabled = d(id);
    out_dword(kGicCpu + kEnd, ack);
    if (keep_disabled == 0) out_dword(enable_reg(kSetEnable, id), bit);
}

}  // namespace kernel_boot

extern "C" {

// Also known as zvrt_interrupt_hook_set.
void zvrt_irq_dispatcher_register(zvrt_irq_dispatcher dispatcher) {
    kernel_boot::g_boot.dispatcher = dispatcher;
}

void kernel_boot_irq_entry_install(void) { sim_cpu_set_irq_vector(kernel_boot::irq_entry); }

}  // extern "C"
