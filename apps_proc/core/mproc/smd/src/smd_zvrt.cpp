// SMD's tasks: the four contexts with their command queues, the interrupts
// to and from the other hosts, and the deferred-call ring.
#include <string.h>

#include <new>

#include "devcfg.h"
#include "err.h"
#include "intc.h"
#include "ipcint.h"
#include "smd_internal.h"
#include "zvrt_guard.h"

namespace smd {

namespace {

// Work reaches a context in two ways: a command record queued by smd_post_cmd, or a host bit
// raised by an interrupt or by smd_signal_channel. Contexts 0 to 2 sleep on a signal in
// context_loop, while context 3 has no loop and runs under one mutex in a host's deferred routine
// or in the caller's thread. A host bit makes the context process the channels bound to it for
// that host. The shared state lives in g, which contexts_init, intr_setup and ring_init fill and
// reset rebuilds.
constexpr const char *kFile = "smd_zvrt.c";

// An ipc_target of 0 or an ipc_interrupt of kNone makes smd_send_interrupt do nothing; a vector of
// kNone keeps intr_setup and smd_intr_enable from registering an ISR.
struct wiring {
    uint32_t ipc_target, ipc_interrupt, vector;
};
// Per host: the IPC target and interrupt that ring it, the vector on which
// it rings here. Hosts 3 and 5 are not wired.
constexpr wiring kWiring[kHosts] = {
    {0, kNone, kNone}, {2, 0, 57}, {6, 0, 188}, {0, kNone, kNone}, {9, 1, 174}, {0, kNone, kNone}, {8, 2, 202},
};

context &ctx_of(uint32_t n) {
    if (n >= kContexts) ERR_FATAL_IN(kFile, n, 0, 0);
    return g.ctx[n];
}

void drain(uint32_t n) {
    context &c = ctx_of(n);
    while (auto *cmd = static_cast<smd_cmd *>(q_get(&c.queue))) {
        // The record goes back to the pool before the command runs, so a command that posts
        // another can reuse it; after q_put only the copy may be read.
        smd_cmd copy = *cmd;
        q_put(&g.free_commands, &cmd->link);
        run_command(&copy, n);
    }
}

void process_hosts(uint32_t n, uint32_t bits) {
    for (uint32_t h = 0; h < kHosts; ++h) {
        if ((bits & host_bit(h)) == 0) continue;
        binding &b = g.ctx[n].bindings[h];
        for (channel *c = b.channels, *next; c != nullptr; c = next) {
            // Read before the call, because process may take the channel off this list.
            next = c->active_next;
            if (c->process != nullptr) c->process(c);
        }
    }
}

// Context 3: its commands and its channels of one host, in the deferred
// routine or the poster's thread.
void run_routine(uint32_t host_bits) {
    // Deferred routines and posting threads can both get here; the mutex lets one at a time run
    // context 3.
    zvrt::MutexGuard lock(&g.ctx3_run);
    drain(3);
    process_hosts(3, host_bits);
}

// The payload is the host number itself stored in the pointer, as isr and smd_signal_channel pass
// it, not an address.
void host_routine(dsr_obj *, void *, void *payload) {
    ++g.routine_runs;
    run_routine(host_bit(uint32_t(reinterpret_cast<uintptr_t>(payload))));
}

// Runs no channel code itself: it signals the task contexts that have channels of this host or ask
// for extra wakes, and leaves context 3 to the host's deferred routine.
void isr(void *arg) {
    const uint32_t host = uint32_t(reinterpret_cast<uintptr_t>(arg));
    for (uint32_t n = 0; n < 3; ++n) {
        const binding &b = g.ctx[n].bindings[host];
        if (b.channels != nullptr || b.extra_wake) {
            ++g.wakes[n];
            zvrt_signal_set(&g.ctx[n].signal, host_bit(host));
        }
    }
    if (g.ctx[3].bindings[host].channels != nullptr) dsr_enqueue(g.intr[host].dsr, arg);
}

// Matches on command and cid only, so param carries the cid by value.
int same_process(void *item, void *param) {
    const auto *c = static_cast<const smd_cmd *>(item);
    return c->cmd == kCmdProcess && c->cid == uint32_t(reinterpret_cast<uintptr_t>(param));
}

// Empties the ring on each run, so it does not depend on one run per queued call.
void ring_routine(dsr_obj *, void *, void *) {
    for (;;) {
        smd_deferred_fn fn;
        void *arg;
        {
            zvrt::MutexGuard lock(&g.ring_lock);
            if (g.ring_read == g.ring_write) return;
            fn = g.ring[g.ring_read].fn;
            arg = g.ring[g.ring_read].arg;
            g.ring_read = (g.ring_read + 1) % 16;
        }
        // Called with ring_lock released, so fn may itself use smd_deferred_call, which takes that
        // lock.
        fn(arg);
    }
}

void register_host(uint32_t h) {
    host_intr &r = g.intr[h];
    if (intc_register_isr(g.intc, r.vector, isr, reinterpret_cast<void *>(uintptr_t{h}),
                          INTC_FLAGS(0, INTC_TRIGGER_RISING)) != DAL_SUCCESS)
        ERR_FATAL_IN(kFile, h, r.vector, 0);
    r.registered = 1;
}

}  // namespace

void contexts_init() {
    static const char *const names[kContexts] = {"SMD_HIGH", "smdtask", "SMD_LOW", nullptr};
    for (uint32_t n = 0; n < kContexts; ++n) {
        context &c = g.ctx[n];
        q_init(&c.queue);
        if (zvrt_mutex_init(&c.mutex) != 0 || zvrt_signal_init_default(&c.signal) != 0)
            ERR_FATAL_IN(kFile, n, 0, 0);
        // Context 3 gets no name, as it borrows the thread it runs in.
        c.name = names[n];
        for (uint32_t h = 0; h < kHosts; ++h)
            c.bindings[h] = binding{n, &c, nullptr, uint8_t(n == 3 ? 1 : 0), 0};
    }
    if (zvrt_mutex_init(&g.ctx3_run) != 0) ERR_FATAL_IN(kFile, 3, 0, 0);
    q_init(&g.free_commands);
    for (smd_cmd &c : g.commands) {
        q_link_init(&c, &c.link);
        q_put(&g.free_commands, &c.link);
    }
}

// The priority is the context number; a value above SMD_PRIORITY_ISR is fatal.
uint32_t context_of_priority(uint32_t priority) {
    if (priority > SMD_PRIORITY_ISR) ERR_FATAL_IN(kFile, priority, 0, 0);
    return priority;
}

// The high part of the cid selects the host: 0x101 is host 1, index 1. This only records the
// binding; the channel is not processed on host bits until bind_join lists it.
void bind(channel *c, uint32_t n) {
    const uint32_t host = c->cid >> 8;
    if (host >= kHosts) ERR_FATAL_IN(kFile, c->cid, n, 0);
    c->bind = &ctx_of(n).bindings[host];
}

void bind_join(channel *c) {
    binding *b = c->bind;
    if (b == nullptr) ERR_FATAL_IN(kFile, c->cid, 0, 0);
    // Joining twice must change nothing: clearing active_next on a listed channel would cut off
    // those behind it.
    for (channel *x = b->channels; x != nullptr; x = x->active_next)
        if (x == c) return;
    c->active_next = nullptr;
    channel **tail = &b->channels;
    while (*tail != nullptr) tail = &(*tail)->active_next;
    *tail = c;
}

// Takes the channel off the list but leaves c->bind set, so commands for it still find their
// context. A channel not on the list is left as it is.
void unbind(channel *c) {
    binding *b = c->bind;
    if (b == nullptr) return;
    for (channel **pp = &b->channels; *pp != nullptr; pp = &(*pp)->active_next) {
        if (*pp == c) {
            *pp = c->active_next;
            break;
        }
    }
}

// Commands 4 and 5 go to every context, the loopback start to the default one, and the others to
// the context the channel is bound to, so bind must come first. An exhausted record pool is fatal.
void smd_post_cmd(uint32_t cmd, uint32_t cid, void *cb, void *data, uint32_t flag, uint32_t code,
          const smd_ioctl_param_type *param) {
    if (cmd > kCmdLast) ERR_FATAL_IN(kFile, cmd, cid, 0);
    uint32_t targets[kContexts];
    uint32_t count = 0;
    if (cmd == kCmdStartLoopback) {
        targets[count++] = SMD_PRIORITY_DEFAULT;
    } else if (cmd == 4 || cmd == 5) {
        for (uint32_t n = 0; n < kContexts; ++n) targets[count++] = n;
    } else {
        if ((cid & 0xFF) >= kIndices) ERR_FATAL_IN(kFile, cmd, cid, 0);
        channel *c = channel_of(cid);
        if (c->bind == nullptr) ERR_FATAL_IN(kFile, cmd, cid, 1);
        targets[count++] = c->bind->context_no;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t n = targets[i];
        context &c = ctx_of(n);
        // A process-now already waiting covers this one.
        if (cmd == kCmdProcess &&
            q_find_first(&c.queue, same_process, reinterpret_cast<void *>(uintptr_t{cid})) != nullptr)
            continue;
        auto *r = static_cast<smd_cmd *>(q_get(&g.free_commands));
        if (r == nullptr) ERR_FATAL_IN(kFile, cmd, cid, 2);
        r->cmd = cmd;
        r->cid = cid;
        r->cb = cb;
        r->data = data;
        r->flag = flag;
        r->code = code;
        // The parameter block is copied, so the caller's need not outlive the call; cb and data
        // are stored as plain pointers.
        if (param != nullptr) r->param = *param;
        else memset(&r->param, 0, sizeof r->param);
        q_put(&c.queue, &r->link);
        // Context 3 runs its queue at once in the caller's thread, and host bits of 0 mean no
        // channels are processed. For the others the signal follows q_put, so the woken task finds
        // the command.
        if (n == 3) run_routine(0);
        else zvrt_signal_set(&c.signal, kSigCommand);
    }
}

void context_loop(uint32_t n) {
    context &c = ctx_of(n);
    // Starts with all host bits set, so the first pass looks at each host without waiting for an
    // interrupt.
    uint32_t bits = kSigHostMask;
    for (;;) {
        drain(n);
        for (;;) {
            process_hosts(n, bits);
            bits = zvrt_signal_wait(&c.signal, kSigHostMask | kSigCommand, ZVRT_SIGNAL_ATTR_WAIT_ANY);
            // Cleared before the work is done, so a signal raised during processing wakes the next
            // wait.
            zvrt_signal_clear(&c.signal, bits);
            // The bits survive the break: if a command and host 1 arrive together, the queue is
            // drained first and host 1 is processed right after.
            if (bits & kSigCommand) break;
        }
    }
}

void intr_setup() {
    dal_prop_handle props{};
    dal_prop_value enabled{};
    if (dal_sys_get_property_handle_str("/core/mproc/smd", &props) != 0 ||
        dal_sys_get_property_value(&props, "smd_intr_enabled", 0, &enabled) != 0 ||
        enabled.kind != DAL_PROP_TYPE_NUMBER)
        ERR_FATAL_IN(kFile, 0, 0, 0);
    g.intr_enabled = enabled.val.number;
    for (uint32_t h = 0; h < kHosts; ++h) {
        // Bit h of the property enables host h, except this processor itself: a value of 2 enables
        // host 1 alone, with target 2, interrupt 0 and vector 57.
        const bool on = h != SMD_HOST_APPS && (g.intr_enabled & (1u << h)) != 0;
        g.intr[h] = on ? host_intr{kWiring[h].ipc_target, kWiring[h].ipc_interrupt, kWiring[h].vector, nullptr, 1, 0}
                       : host_intr{0, kNone, kNone, nullptr, 0, 0};
    }
    if (dal_device_attach(DAL_DEVICE_ID_IPC_INT, &g.ipc) != DAL_SUCCESS ||
        dal_device_attach(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &g.intc) != DAL_SUCCESS)
        ERR_FATAL_IN(kFile, 1, 0, 0);
    // Done before the loop below registers any ISR, so no host interrupt is handled while old
    // channels are being closed.
    close_stale_channels();
    for (uint32_t h = 0; h < kHosts; ++h) {
        host_intr &r = g.intr[h];
        if (!r.enabled || r.vector == kNone) continue;
        // The routine must exist before the vector is registered, since isr may enqueue it
        // straight away.
        if (dsr_create(&r.dsr, host_routine, nullptr, 2, DSR_KIND_ISR) != 1) ERR_FATAL_IN(kFile, h, 2, 0);
        register_host(h);
    }
}

void ring_init() {
    if (zvrt_mutex_init(&g.ring_lock) != 0 || dsr_create(&g.ring_dsr, ring_routine, nullptr, 2, DSR_KIND_ISR) != 1)
        ERR_FATAL_IN(kFile, 0, 0, 0);
    g.ring_read = g.ring_write = 0;
}

// ISRs are unregistered while the controller is still attached; then g is destroyed and built anew
// in place, which leaves the handles null until intr_setup runs again.
void reset() {
    if (g.intc != nullptr) {
        for (uint32_t h = 0; h < kHosts; ++h)
            if (g.intr[h].registered) intc_unregister_isr(g.intc, g.intr[h].vector);
        dal_device_detach(g.intc);
    }
    if (g.ipc != nullptr) dal_device_detach(g.ipc);
    g.~state();
    new (&g) state{};
}

}  // namespace smd

using namespace smd;

extern "C" {

// Wakes the channel's context for its whole host, so the other channels bound there are processed
// too. In context 3 that happens in the caller's thread when the host has no deferred routine.
void smd_signal_channel(smd_port_id_type port) {
    channel *c = channel_of(port);
    if (c->bind == nullptr) ERR_FATAL_IN(kFile, port, 0, 0);
    const uint32_t host = port >> 8;
    if (c->bind->context_no == 3) {
        if (g.intr[host].dsr != nullptr) dsr_enqueue(g.intr[host].dsr, reinterpret_cast<void *>(uintptr_t{host}));
        else run_routine(host_bit(host));
        return;
    }
    zvrt_signal_set(&c->bind->ctx->signal, host_bit(host));
}

void smd_send_interrupt(uint32_t host) {
    if (host >= kHosts) {
        MSG_LOG(MSG_LVL_ERROR, "smd_send_interrupt: no host %d", host);
        return;
    }
    const host_intr &r = g.intr[host];
    if (r.ipc_target == 0 || r.ipc_interrupt == kNone || g.ipc == nullptr) return;
    ipcint_trigger(g.ipc, r.ipc_target, r.ipc_interrupt);
}

// Returns -2 for a host out of range, -3 before the controller is attached, and 0 otherwise, also
// when nothing was registered.
int32_t smd_intr_disable(uint32_t host) {
    if (host >= kHosts) return -2;
    if (g.intc == nullptr) return -3;
    host_intr &r = g.intr[host];
    if (r.registered) {
        intc_unregister_isr(g.intc, r.vector);
        r.registered = 0;
    }
    return 0;
}

// Registers the ISR again if smd_intr_disable removed it, then enables the vector. Unlike at
// bring-up, a failed registration returns -1 instead of being fatal.
int32_t smd_intr_enable(uint32_t host) {
    if (host >= kHosts) return -2;
    if (g.intc == nullptr) return -3;
    host_intr &r = g.intr[host];
    if (!r.enabled || r.vector == kNone) return -1;
    if (!r.registered) {
        if (intc_register_isr(g.intc, r.vector, isr, reinterpret_cast<void *>(uintptr_t{host}),
                              INTC_FLAGS(0, INTC_TRIGGER_RISING)) != DAL_SUCCESS)
            return -1;
        r.registered = 1;
    }
    return intc_enable(g.intc, r.vector) == DAL_SUCCESS ? 0 : -1;
}

void smd_port_lock(void) { zvrt_mutex_lock(&g.port_lock); }
void smd_port_unlock(void) { zvrt_mutex_unlock(&g.port_lock); }

// Queues fn to run later in the ring's routine, so whatever arg points to must stay valid until
// then.
void smd_deferred_call(smd_deferred_fn fn, void *arg) {
    {
        zvrt::MutexGuard lock(&g.ring_lock);
        const uint32_t next = (g.ring_write + 1) % 16;
        // Equal indices mean empty, so one of the 16 slots stays free: with read at 0 and write at
        // 15, next is 0 and the call is fatal. At most 15 calls can wait.
        if (next == g.ring_read) ERR_FATAL_IN(kFile, g.ring_write, g.ring_read, 0);
        g.ring[g.ring_write].fn = fn;
        g.ring[g.ring_write].arg = arg;
        g.ring_write = next;
    }
    dsr_enqueue(g.ring_dsr, nullptr);
}

}  // extern "C"
