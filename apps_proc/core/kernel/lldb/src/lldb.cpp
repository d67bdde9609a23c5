// The module debug stub: start-up, the framing's callbacks, the server and
// breakpoint threads, the module traps and the module's memory.
#include <cstring>
#include <new>

#include "dal.h"
#include "devcfg.h"
#include "err.h"
#include "hw_io.h"
#include "lldb_internal.h"
#include "lldb_next_pc.h"
#include "memheap.h"
#include "zv_rtos_module.h"
#include "zvrt_guard.h"
#include "zvrt_pgtable.h"

namespace lldb {
namespace {

constexpr uint32_t kPermRwx = 7;

// Created by lldb_driver and destroyed by reset. stub() dereferences it unchecked, so entry points
// that may run without a stub test this pointer first.
Stub *g_stub = nullptr;

// A length of 0 still asks for one byte, so a null result means only that the allocation failed.
// The caller owns the copy.
void *heap_copy(const uint8_t *data, uint32_t length) {
    auto *p = static_cast<uint8_t *>(sys_malloc(length ? length : 1));
    if (p != nullptr) std::memcpy(p, data, length);
    return p;
}

// The agent switch of the device configuration; on when not set.
uint32_t agent_setting() {
    dal_prop_handle h{};
    dal_prop_value v{};
    // A missing property, an unreadable value and a value that is not a number all count as on;
    // only a stored number 0 switches the agent off.
    if (dal_sys_get_property_handle_str("module_debug_stub", &h) != DAL_SUCCESS ||
        dal_sys_get_property_value(&h, "agent_switch", 0, &v) != DAL_SUCCESS || v.kind != DAL_PROP_TYPE_NUMBER)
        return 1;
    return v.val.number;
}

// One byte of the selected module: its host address, or null unless the
// module's table lets the module's own code (user mode) read it, or for
// writing read, write and execute it. The module's table also holds the
// kernel's privileged mappings: the debugger sees none of them.
uint8_t *module_byte(uint32_t address, bool write) {
    Stub &s = stub();
    if (s.selected == nullptr || s.asid == 0) return nullptr;
    uint32_t phys = 0, perm = 0;
    if (zvrt_pgtable_lookup_user(address, &phys, &perm, s.asid) != 0) return nullptr;
    // Reading needs just the read bit, but writing compares the whole permission value: 7 passes,
    // while 5 or 3 is refused.
    if (write ? perm != kPermRwx : (perm & ZVRT_PERM_READ) == 0) return nullptr;
    return static_cast<uint8_t *>(sim_phys_to_virt(phys));
}

// The caller answers a refusal (one reply per packet).
bool module_access(uint32_t address, uint32_t length, bool write) {
    // Looks at the first and last byte only; module_read and module_write check each byte in
    // between as they copy. Length 0 must return before length - 1 is computed, which would wrap.
    if (stub().selected == nullptr || stub().asid == 0) return false;
    if (length == 0) return true;
    return module_byte(address, write) != nullptr && module_byte(address + length - 1, write) != nullptr;
}

RegRecord *record_for(TX_THREAD *t) {
    Stub &s = stub();
    // The whole table is searched for the thread before a free place is taken; otherwise a thread
    // that trapped earlier could end up with two records.
    for (RegRecord &r : s.records)
        if (r.thread == t) return &r;
    for (RegRecord &r : s.records)
        if (r.thread == nullptr) {
            r.thread = t;
            return &r;
        }
    // No place left: the oldest record is reused, so a trap is never lost.
    s.records[0] = RegRecord{t, {}, 0, 0};
    return &s.records[0];
}

// A module thread trapped (supervisor call 5 or 6), on that thread.
void on_trap(TX_THREAD *thread, tx_module *module, const tx_module_trap *trap) {
    // Everything the breakpoint thread needs is stored before the signal is set, because that
    // thread may run as soon as the event arrives. The stop address is register 15 of the trap
    // frame.
    Stub &s = stub();
    RegRecord *rec = record_for(thread);
    if (trap->number == TX_MODULE_TRAP_STEP) s.step_trap_taken = true;
    s.stop_pc = trap->regs[15];
    std::memcpy(rec->r, trap->regs, sizeof rec->r);
    rec->pc = trap->regs[15];
    rec->cpsr = trap->cpsr;
    s.current = rec;
    s.stop_signal = 5;
    s.state = kStopped;
    s.stopped_thread = thread;
    s.stopped_module = static_cast<txm_module_instance *>(module->owner);
    // The breakpoint thread runs at once and suspends this thread.
    zvrt_signal_set(&s.signal, kEventTrap);
}

// Puts back the word the trap at the stop address replaced.
void restore_at_stop() {
    Stub &s = stub();
    // The one-shot trap, planted by plant_next or at a module's start, is looked at first and
    // disarmed, so its word is put back once. The debugger's own breakpoints leave memory here but
    // keep their table entries, so write_all_breakpoints can plant them again.
    if (s.stop.armed && s.stop.address == s.stop_pc) {
        module_write_word(s.stop.address, s.stop.word);
        s.stop.armed = false;
        return;
    }
    for (uint32_t i = 0; i < s.bp_count; ++i)
        if (s.bps[i].address == s.stop_pc) module_write_word(s.bps[i].address, s.bps[i].word);
}

void breakpoint_thread(void *) {
    Stub &s = stub();
    for (;;) {
        zvrt_signal_wait(&s.signal, 0xFFFF, ZVRT_SIGNAL_ATTR_WAIT_ANY);
        const uint32_t event = zvrt_signal_get(&s.signal) & 0xFFFFu;
        zvrt_signal_clear(&s.signal, 0xFFFF);
        switch (event) {
        case kEventTrap:
            // The threads are suspended before the code word changes, and suspend_threads notes
            // which ones resume_threads has to wake.
            suspend_threads();
            restore_at_stop();
            if (s.step_trap_taken) {
                // The step over the stopped instruction: on with the
                // breakpoints back in.
                s.step_trap_taken = false;
                // Must follow restore_at_stop: if a breakpoint lies on the step's target,
                // restoring afterwards would wipe out the breakpoint just written.
                write_all_breakpoints();
                s.state = kRunning;
                resume_threads();
            } else if (s.attached) {
                // Without an attached debugger nothing is reported, and the threads stay suspended
                // until a resume event.
                reply_stop();
            }
            break;
        case kEventResume:
            if (s.resume_with_breakpoints) {
                // Stopped by the debugger's interrupt, not at a trap: no
                // instruction to step over, the breakpoints go in at once.
                s.resume_with_breakpoints = false;
                write_all_breakpoints();
            } else if (s.step_pending) {
                // The step over the stopped instruction runs with the
                // breakpoints out; the step trap puts them back.
                s.step_pending = false;
                restore_all_breakpoints();
                // On failure plant_next has already sent the error reply. This break leaves the
                // switch, so the threads stay suspended and the state is not set to running.
                if (!plant_next(kStepInsn)) break;
            }
            // Set before the threads resume: a resumed thread may trap at once, and on_trap's
            // kStopped must not be overwritten.
            s.state = kRunning;
            resume_threads();
            break;
        case 0:
            break;
        default:
            ERR_FATAL(event, 0, 0);
        }
    }
}

void server_thread(void *) {
    Stub &s = stub();
    for (;;) {
        Request e{};
        if (zvrt_pipe_receive(s.pipe, &e) != 0) continue;
        // The packet is passed with its length because the copy has no terminator. It is freed
        // right after the call, so its address is valid only while handle_packet runs.
        if (e.status == 0 && e.data != nullptr) handle_packet(reinterpret_cast<const char *>(e.data), e.length);
        sys_free(e.data);
    }
}

void on_state(rspcom_handle, void *, uint32_t state) {
    Stub &s = stub();
    if (state == RSPCOM_CONN_CONNECTED) {
        s.attached = true;
        if (s.selected == nullptr) s.asid = 1;
    } else {
        // A disconnect clears only this flag: the selection, the breakpoints and any suspended
        // threads stay as they are.
        s.attached = false;
    }
}

void on_receive(rspcom_handle h, uint32_t, const uint8_t *data, uint32_t length) {
    Stub &s = stub();
    if (!s.attached) return;
    // The packet is copied because the server thread handles it after this callback has returned.
    // Once sent, the copy belongs to server_thread; if the send fails it is freed here.
    Request e{0, length, static_cast<uint8_t *>(heap_copy(data, length))};
    if (e.data == nullptr) return;
    {
        zvrt::MutexGuard held(&s.rx_lock);
        s.handle = h;
    }
    if (zvrt_pipe_send(s.pipe, &e) != 0) sys_free(e.data);
}

bool start_thread(const char *name, uint16_t priority, uint32_t stack, zvrt_thread_entry entry) {
    zvrt_thread_attr a;
    zvrt_thread_attr_init(&a);
    zvrt_thread_attr_set_name(&a, name);
    zvrt_thread_attr_set_priority(&a, priority);
    zvrt_thread_attr_set_stack_size(&a, stack);
    zvrt_thread t = nullptr;
    // The thread handle is dropped; both threads started this way loop without end.
    return zvrt_thread_create(&t, &a, entry, nullptr) == 0;
}

}  // namespace

Stub &stub() { return *g_stub; }

bool module_read(uint32_t address, void *out, uint32_t length) {
    Stub &s = stub();
    txm_module_instance *saved = s.selected;
    const uint32_t saved_asid = s.asid;
    // With no module selected, the stopped module is put in the selection for this one access,
    // since module_byte looks only there. The saved pair goes back on success and on failure
    // alike.
    if (s.selected == nullptr && s.stopped_module != nullptr) {
        s.selected = s.stopped_module;
        s.asid = s.selected->asid;
    }
    bool ok = module_access(address, length, false);
    // Each byte is translated on its own, since neighbouring pages of the module need not be
    // neighbours in physical memory. When the result is false, out may be partly filled.
    for (uint32_t i = 0; ok && i < length; ++i) {
        const uint8_t *b = module_byte(address + i, false);
        if (b == nullptr) ok = false;
        else static_cast<uint8_t *>(out)[i] = *b;
    }
    s.selected = saved;
    s.asid = saved_asid;
    return ok;
}

bool module_write(uint32_t address, const void *in, uint32_t length) {
    Stub &s = stub();
    txm_module_instance *saved = s.selected;
    const uint32_t saved_asid = s.asid;
    if (s.selected == nullptr && s.stopped_module != nullptr) {
        s.selected = s.stopped_module;
        s.asid = s.selected->asid;
    }
    bool ok = module_access(address, length, true);
    // A refusal midway ends the loop but does not undo the bytes already written.
    for (uint32_t i = 0; ok && i < length; ++i) {
        uint8_t *b = module_byte(address + i, true);
        if (b == nullptr) ok = false;
        else __atomic_store_n(b, static_cast<const uint8_t *>(in)[i], __ATOMIC_RELEASE);
    }
    s.selected = saved;
    s.asid = saved_asid;
    return ok;
}

bool module_read_word(uint32_t address, uint32_t *out) { return module_read(address, out, 4); }
bool module_write_word(uint32_t address, uint32_t word) { return module_write(address, &word, 4); }

void restore_all_breakpoints() {
    Stub &s = stub();
    for (uint32_t i = 0; i < s.bp_count; ++i) module_write_word(s.bps[i].address, s.bps[i].word);
}

void write_all_breakpoints() {
    Stub &s = stub();
    // Nothing is saved here: the original words must already be in the table, or
    // restore_all_breakpoints would have nothing right to put back.
    for (uint32_t i = 0; i < s.bp_count; ++i) module_write_word(s.bps[i].address, kBreakInsn);
}

namespace {
bool read_for_next(void *, uint32_t address, uint32_t *out) { return module_read_word(address, out); }
}  // namespace

bool plant_next(uint32_t insn) {
    Stub &s = stub();
    uint32_t word = 0;
    // The word decoded here has to be the module's own instruction, so breakpoints are taken out
    // before this is called.
    if (!module_read_word(s.stop_pc, &word)) {
        debug_reply("E04");
        return false;
    }
    StoppedRegs regs{};
    if (s.current != nullptr) {
        std::memcpy(regs.r, s.current->r, sizeof s.current->r);
        regs.cpsr = s.current->cpsr;
    }
    // The stop address overrides the recorded register 15; with no record the other registers
    // count as zero.
    regs.r[15] = s.stop_pc;
    uint32_t next = next_pc(s.stop_pc, word, regs, read_for_next, nullptr);
    uint32_t saved = 0;
    // Writing the word back unchanged tests whether the target can be patched. If not, for
    // instance when a branch leaves the module's memory, the trap goes behind the current
    // instruction: a stop at 0x8000 gives 0x8004.
    if (!module_read_word(next, &saved) || !module_write_word(next, saved)) next = s.stop_pc + 4;
    if (!module_read_word(next, &saved)) {
        debug_reply("E04");
        return false;
    }
    // Armed before the trap is written, so the original word is on record by the time the trap can
    // be hit. A failed write disarms it, and restore_at_stop then ignores it.
    s.stop = StopRecord{next, saved, true};
    if (!module_write_word(next, insn)) {
        s.stop.armed = false;
        debug_reply("E01");
        return false;
    }
    return true;
}

// When the stopped thread is its module's start thread every thread of the
// module stops with it (threads already suspended stay so on resume).
void suspend_threads() {
    Stub &s = stub();
    txm_module_instance *m = s.stopped_module;
    s.suspended_start = s.suspended_callback = false;
    if (m != nullptr && s.stopped_thread == &m->start_thread) {
        // A callback thread that is already suspended is not flagged, so resume_threads will not
        // wake a thread that something else had stopped.
        uint32_t state = 0;
        if (tx_thread_info_get(&m->callback_thread, nullptr, &state, nullptr, nullptr, nullptr, nullptr, nullptr) ==
                TX_SUCCESS &&
            state != TX_SUSPENDED)
            s.suspended_callback = tx_thread_suspend(&m->callback_thread) == TX_SUCCESS;
    }
    // Despite its name, the flag covers whichever thread trapped, which may be the callback thread
    // itself.
    if (s.stopped_thread != nullptr) s.suspended_start = tx_thread_suspend(s.stopped_thread) == TX_SUCCESS;
}

void resume_threads() {
    Stub &s = stub();
    txm_module_instance *m = s.stopped_module;
    if (s.suspended_callback && m != nullptr) tx_thread_resume(&m->callback_thread);
    if (s.suspended_start && s.stopped_thread != nullptr) tx_thread_resume(s.stopped_thread);
    // Clearing both flags makes a second call without a new suspend do nothing.
    s.suspended_start = s.suspended_callback = false;
}

void debug_reply(const char *text) {
    Stub &s = stub();
    // Held through the send because all replies share one buffer. The lock order is reply_lock,
    // then rx_lock, and the latter is held only while the handle is copied, so sending does not
    // hold up on_receive.
    zvrt::MutexGuard held(&s.reply_lock);
    const size_t n = std::strlen(text);
    // Longer text is cut to kReplyMax characters; the terminator needs one more place in the
    // buffer and is not sent.
    const uint32_t len = uint32_t(n < kReplyMax ? n : kReplyMax);
    std::memcpy(s.reply, text, len);
    s.reply[len] = '\0';
    rspcom_handle h;
    {
        zvrt::MutexGuard rx(&s.rx_lock);
        h = s.handle;
    }
    if (h != nullptr) rspcom_send(h, s.reply, len);
}

void reset() {
    if (g_stub != nullptr) {
        // The trap handler and hooks go first, so that neither is called for a stub that is being
        // destroyed. The destructor is called by hand because the object was built in heap memory
        // with placement new.
        tx_module_trap_handler_set(nullptr);
        txm_module_debug_hooks_set(nullptr);
        g_stub->~Stub();
        sys_free(g_stub);
        g_stub = nullptr;
    }
}

}  // namespace lldb

using lldb::stub;

extern "C" {

int debug_agent_is_active(void) { return lldb::agent_setting() != 0 ? 1 : 0; }

static const txm_module_debug_hooks kHooks = {
    [](txm_module_instance *m, uint32_t add) { return zvrt_debug_module_list_update(m, add); },
    [](txm_module_instance *m) { debug_module_start_break(m); },
};

// Returns 0 when the stub is up or exists already, and 1 when the agent is switched off or a step
// fails. The signal, pipe and mutexes come before the registrations, whose callbacks use them.
int lldb_driver(void) {
    if (lldb::g_stub != nullptr) return 0;
    if (!debug_agent_is_active()) return 1;
    void *mem = sys_calloc(1, sizeof(lldb::Stub));
    if (mem == nullptr) return 1;
    lldb::g_stub = new (mem) lldb::Stub();
    lldb::Stub &s = stub();
    s.asid = 1;
    zvrt_signal_init_default(&s.signal);
    zvrt_pipe_attr attr;
    zvrt_pipe_attr_init(&attr);
    zvrt_pipe_attr_set_elements(&attr, lldb::kRequests);
    zvrt_pipe_attr_set_element_size(&attr, sizeof(lldb::Request));
    if (zvrt_pipe_create(&s.pipe, &attr) != 0) return 1;
    zvrt_mutex_init(&s.reply_lock);
    zvrt_mutex_init(&s.rx_lock);
    const rspcom_client_info info = {nullptr, "kernel_module", lldb::on_state, lldb::on_receive, 0,
                                     RSPCOM_RX_BUF_DEFAULT};
    rspcom_handle h = nullptr;
    if (rspcom_client_register(&info, &h) != 0) return 1;
    {
        zvrt::MutexGuard rx(&s.rx_lock);
        // A packet may arrive between the registration and this point; the handle on_receive
        // stored then is kept.
        if (s.handle == nullptr) s.handle = h;
    }
    // Traps can come in before the breakpoint thread exists; the event then waits in the signal,
    // which was initialised above.
    tx_module_trap_handler_set(lldb::on_trap);
    txm_module_debug_hooks_set(&kHooks);
    if (!lldb::start_thread("LLDB_Server", 18, 8192, lldb::server_thread) ||
        !lldb::start_thread("LLDB Brkpt Handler", 18, 2048, lldb::breakpoint_thread))
        return 1;
    s.up = true;
    return 0;
}

void debug_module_start_break(void *instance) {
    if (lldb::g_stub == nullptr) return;
    auto *m = static_cast<txm_module_instance *>(instance);
    lldb::Stub &s = stub();
    if (m == nullptr || m->id != TXM_MODULE_ID) return lldb::debug_reply("Invalid module");
    // Set before the first access: with nothing selected, module_read_word and module_write_word
    // find the module through this field.
    s.stopped_module = m;
    const uint32_t start = m->start_function;
    uint32_t word = 0;
    if (!lldb::module_read_word(start, &word)) return lldb::debug_reply("E04");
    // This trap lives only in the one-shot record, not in the breakpoint table, so once hit it is
    // not planted again.
    s.stop = lldb::StopRecord{start, word, true};
    if (!lldb::module_write_word(start, lldb::kBreakInsn)) {
        s.stop.armed = false;
        return lldb::debug_reply("E01");
    }
    s.stop_pc = start;
}

int32_t zvrt_debug_module_is_selected(void *instance) {
    auto *m = static_cast<txm_module_instance *>(instance);
    if (m == nullptr || m->id != TXM_MODULE_ID || lldb::g_stub == nullptr) return -4;
    lldb::Stub &s = stub();
    // Here 0 means the module is not in the list and a place is free; -7 stands for both a full
    // list and a module already listed.
    if (s.selection_bitmap == 0xFF) return -7;
    for (txm_module_instance *e : s.selection)
        if (e == m) return -7;
    return 0;
}

int32_t zvrt_debug_module_list_update(void *instance, uint32_t add) {
    auto *m = static_cast<txm_module_instance *>(instance);
    if (m == nullptr || m->id != TXM_MODULE_ID || lldb::g_stub == nullptr) return -4;
    lldb::Stub &s = stub();
    if (add == 1) {
        if (s.selection_bitmap == 0xFF) return -7;
        // A module listed twice would need two removals, since removing clears only the first
        // match. The duplicate answer here is -4, not the -7 of zvrt_debug_module_is_selected.
        for (txm_module_instance *e : s.selection)
            if (e == m) return -4;
        // Takes the lowest free place: a bitmap of 0x05 puts the module in place 1 and becomes
        // 0x07.
        for (uint32_t i = 0; i < lldb::kSelections; ++i)
            if (!(s.selection_bitmap & (1u << i))) {
                s.selection[i] = m;
                s.selection_bitmap |= 1u << i;
                return 0;
            }
        return -7;
    }
    // Any add value other than 1 removes. The pointer and its bit are cleared together, and the
    // other modules keep their places.
    for (uint32_t i = 0; i < lldb::kSelections; ++i)
        if (s.selection[i] == m) {
            s.selection[i] = nullptr;
            s.selection_bitmap &= ~(1u << i);
            return 0;
        }
    return -4;
}

}  // extern "C"
