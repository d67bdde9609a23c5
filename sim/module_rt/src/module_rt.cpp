// Module runtime stand-in: host programs in place of module code, module
// memory reached through the module's own translation table.
#include "sim_module_rt.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "hw_io.h"
#include "sim_cpu.h"
#include "sim_kernel.h"
#include "sim_kernel_module.h"

namespace {

// Runs registered host functions as a module's code and holds them to the module's own page
// permissions. Registration files a program by name and installs run_thread, which prepares a
// thread's registers and enters the program through module_call_function. From there the program
// reaches memory through module_read and module_write, and the kernel through module_call; each
// checks the page with translate and raises an abort when it is refused. g_lock guards the two
// maps, but a register file is used outside it once module_regs has returned it.
std::mutex g_lock;
std::map<std::string, const sim_module_program *> g_programs;
// Each module thread's register file, by its kernel thread.
std::map<const TX_THREAD *, sim_module_regs> g_regs;

constexpr uint32_t kUserModeArm = 0x10;
constexpr uint32_t kSvcMask = 0x0F000000u;
constexpr uint32_t kSvcBits = 0x0F000000u;

constexpr uint32_t kReadFault = 0x805;    // translation fault, read
constexpr uint32_t kWriteFault = 0xC05;   // translation fault, write

// Null for a kernel thread, an unnamed module or a name nobody registered; module_call_function
// turns that into a prefetch abort.
const sim_module_program *program_of(const tx_module *m) {
    if (m == nullptr || m->name == nullptr) return nullptr;
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_programs.find(m->name);
    return it == g_programs.end() ? nullptr : it->second;
}

enum class Use { Read, Write, Execute };

// Walks the module's short-descriptor table as the MMU would for an access
// from user mode: the physical address, or false when the page is missing
// or the module may not use it that way.
bool translate(const tx_module *m, uint32_t va, Use use, uint32_t &pa) {
    const auto *l1 = static_cast<const uint32_t *>(sim_phys_to_virt(m->table_base));
    if (l1 == nullptr) return false;
    // One entry per megabyte: va 0x60001100 takes l1[0x600], then l2[1], and keeps 0x100 as its
    // offset in a 4 KB page.
    const uint32_t e = l1[va >> 20];
    uint32_t ap = 0, apx = 0, xn = 0;
    if ((e & 3u) == 1u) {
        const auto *l2 = static_cast<const uint32_t *>(sim_phys_to_virt(e & 0xFFFFFC00u));
        if (l2 == nullptr) return false;
        const uint32_t d = l2[(va >> 12) & 0xFFu];
        if ((d & 3u) == 0) return false;
        ap = (d >> 4) & 3u;
        apx = (d >> 9) & 1u;
        if (d & 2u) {   // 4 KB
            xn = d & 1u;
            pa = (d & 0xFFFFF000u) | (va & 0xFFFu);
        } else {        // 64 KB
            // A large page keeps its execute-never bit at 15, not 0, and passes the low 16 bits of
            // va through.
            xn = (d >> 15) & 1u;
            pa = (d & 0xFFFF0000u) | (va & 0xFFFFu);
        }
    } else if (e & 2u) {
        ap = (e >> 10) & 3u;
        apx = (e >> 15) & 1u;
        xn = (e >> 4) & 1u;
        // Bit 18 marks a 16 MB supersection, where 24 bits of va pass through instead of a
        // section's 20.
        pa = (e & (1u << 18)) ? (e & 0xFF000000u) | (va & 0xFFFFFFu)
                              : (e & 0xFFF00000u) | (va & 0xFFFFFu);
    } else {
        return false;
    }
    // User mode may read with ap 2 or 3 and write only with ap 3 and apx clear. pa may already be
    // set when this refuses, so callers use it only after true.
    if (ap < 2) return false;   // privileged only
    if (use == Use::Write && (ap != 3 || apx)) return false;
    if (use == Use::Execute && xn) return false;
    return true;
}

tx_module *self_module() {
    tx_module *m = tx_module_of_current();
    if (m == nullptr) sim_kernel_panic("module code on a kernel thread");
    return m;
}

// Splits an access at 4 KB boundaries, since neighbouring virtual pages may lie apart in physical
// memory: 0x20 bytes at 0x60001FF0 become 0x10 there and 0x10 at 0x60002000. Pages before a
// faulting one have already been passed to op. A size of 0 touches nothing.
template <typename F>
void each_page(uint32_t va, uint32_t size, Use use, F op) {
    tx_module *m = self_module();
    while (size) {
        const uint32_t chunk = std::min<uint32_t>(size, 0x1000u - (va & 0xFFFu));
        uint32_t pa = 0;
        void *host = nullptr;
        if (translate(m, va, use, pa)) host = sim_phys_to_virt(pa);
        // The chunk's last byte must have host memory too, as op runs over the whole chunk. The
        // code below counts on the raise not returning.
        if (host == nullptr || sim_phys_to_virt(pa + chunk - 1) == nullptr)
            sim_kernel_raise_exception(SIM_CPU_DATA_ABORT, va,
                                       use == Use::Write ? kWriteFault : kReadFault);
        op(static_cast<uint8_t *>(host), chunk);
        va += chunk;
        size -= chunk;
    }
}

void run_thread(TX_THREAD *thread, tx_module *m, uint32_t entry, uint32_t input) {
    {
        // This scope must end before the entry function is called: program_of and module_regs take
        // the same non-recursive lock.
        std::lock_guard<std::mutex> g(g_lock);
        sim_module_regs &r = g_regs[thread];
        r = sim_module_regs{};
        r.r[0] = input;
        // data_end is the last byte of the area, so the stack pointer starts one past it.
        r.r[13] = m->data_end + 1;   // the stacks sit at the top of the data area
        r.r[15] = entry;
        r.cpsr = kUserModeArm;
    }
    const uint32_t args[1] = {input};
    module_call_function(entry, args, 1);
}

}  // namespace

extern "C" {

void sim_module_program_register(const sim_module_program *program) {
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_programs[program->name] = program;
    }
    sim_kernel_module_runner_set(run_thread);
}

tx_module *sim_module_current(void) { return tx_module_of_current(); }

sim_module_regs *module_regs(void) {
    self_module();
    std::lock_guard<std::mutex> g(g_lock);
    return &g_regs[tx_thread_identify()];   // map nodes stay where they are
}

// Loops because a trap may end with a different word at address: after each supervisor call the
// page is checked and the word fetched again, and only a word that is not an unconditional
// supervisor call is returned.
uint32_t module_exec(uint32_t address) {
    tx_module *m = self_module();
    sim_module_regs *regs = module_regs();
    for (;;) {
        regs->r[15] = address;
        uint32_t pa = 0;
        const uint32_t *word = nullptr;
        if ((address & 3u) == 0 && address >= m->code_start && address <= m->code_end &&
            translate(m, address, Use::Execute, pa))
            word = static_cast<const uint32_t *>(sim_phys_to_virt(pa));
        if (word == nullptr) sim_kernel_raise_exception(SIM_CPU_PREFETCH_ABORT, address, 0);
        // Loaded atomically because the debugger may replace the word while module threads run.
        const uint32_t insn = __atomic_load_n(word, __ATOMIC_ACQUIRE);
        // A supervisor call whose condition fails is not taken; the module's
        // code holds only unconditional ones.
        if ((insn & kSvcMask) != kSvcBits || (insn >> 28) != 0xE) return insn;
        tx_module_trap trap{};
        // The low 24 bits are the call's number: 0xEF000005 gives 5.
        trap.number = insn & 0x00FFFFFFu;
        std::memcpy(trap.regs, regs->r, sizeof trap.regs);
        trap.cpsr = regs->cpsr;
        sim_kernel_module_supervisor_call(&trap);
    }
}

uint32_t module_call_function(uint32_t va, const uint32_t *args, uint32_t count) {
    tx_module *m = self_module();
    const sim_module_program *p = program_of(m);
    uint32_t pa = 0;
    if (p != nullptr && va >= m->code_start && va <= m->code_end &&
        translate(m, va, Use::Execute, pa)) {
        // Only an exact entry address matches; one inside a function aborts like an unknown one.
        for (uint32_t i = 0; i < p->count; ++i)
            if (p->functions[i].address == va) return p->functions[i].fn(args, count);
    }
    sim_kernel_raise_exception(SIM_CPU_PREFETCH_ABORT, va, 0);
    return 0;
}

int32_t module_call(uint32_t id, uint32_t word0, uint32_t word1, uint32_t word2) {
    tx_module *m = self_module();
    tx_module_kernel_call_fn entry = nullptr;
    const uint32_t page = sim_kernel_module_kernel_call(&entry);
    uint32_t pa = 0;
    // The translation is made only for its permission check; the call itself goes to the host
    // function in entry.
    if (entry == nullptr || !translate(m, page, Use::Execute, pa))
        sim_kernel_raise_exception(SIM_CPU_PREFETCH_ABORT, page, 0);
    return entry(id, word0, word1, word2);
}

uint32_t module_read32(uint32_t va) {
    uint32_t v = 0;
    module_read(va, &v, sizeof v);
    return v;
}

void module_write32(uint32_t va, uint32_t value) { module_write(va, &value, sizeof value); }

void module_read(uint32_t va, void *dst, uint32_t size) {
    auto *to = static_cast<uint8_t *>(dst);
    each_page(va, size, Use::Read, [&](uint8_t *host, uint32_t n) {
        std::memcpy(to, host, n);
        to += n;
    });
}

void module_write(uint32_t va, const void *src, uint32_t size) {
    const auto *from = static_cast<const uint8_t *>(src);
    each_page(va, size, Use::Write, [&](uint8_t *host, uint32_t n) {
        std::memcpy(host, from, n);
        from += n;
    });
}

uint32_t sim_module_lib_shell(const uint32_t *args, uint32_t count) {
    tx_module *m = self_module();
    const uint32_t base = m->code_start;
    const uint32_t props = module_read32(base + 20);
    uint32_t start = module_read32(base + 28);
    // The top byte of props says what the stored start is: 0x04 an absolute address, 0x01 an
    // offset from base, otherwise an offset from the field itself. With base 0x60000000, 0x100
    // under 0x01 and 0xE4 under the default both give 0x60000100.
    switch (props >> 24) {
    case 0x04: break;
    case 0x01: start += base; break;
    default: start += base + 28; break;
    }
    const uint32_t app_id[1] = {count ? args[0] : 0};
    return module_call_function(start, app_id, 1);
}

uint32_t sim_module_lib_callback_loop(const uint32_t *, uint32_t) {
    tx_module *m = self_module();
    // Two 64-byte blocks fill the top 128 bytes: with data_end 0x60001FFF the request is at
    // 0x60001F80 and the response at 0x60001FC0.
    const uint32_t request = m->data_end + 1 - 128;
    const uint32_t response = request + 64;
    for (;;) {
        // A failed receive leaves no request to answer, so the loop waits again.
        if (module_call(SIM_MODULE_REQ_CALLBACK_RECEIVE, request, 0, 0) != 0) continue;
        uint32_t r[16];
        module_read(request, r, sizeof r);
        // Request: slot, function, arguments 1 and 2, id, sequence, 0, 0,
        // auxiliary, completion, arguments 3 to 8.
        const uint32_t args[8] = {r[2], r[3], r[10], r[11], r[12], r[13], r[14], r[15]};
        const uint32_t value = module_call_function(r[1], args, 8);
        // Slot, function, id and sequence go back as received, with the result in word 2; the ten
        // words not listed are zero.
        const uint32_t answer[16] = {r[0], r[1], value, 0, r[4], r[5]};
        module_write(response, answer, sizeof answer);
        module_call(SIM_MODULE_REQ_CALLBACK_RESPOND, response, 0, 0);
    }
}

}  // extern "C"
