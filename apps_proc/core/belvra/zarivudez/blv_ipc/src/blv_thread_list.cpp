// The list of the device application's threads and their stack reports.
#include <cstring>

#include "blv_ipc.h"
#include "blv_ipc_state.h"
#include "blv_print.h"
#include "hw_io.h"

namespace blv_ipc_internal {
// The probe starts with a budget of 0 and prints nothing until blv_thread_stack_probe_set. The
// thread list works before blv_ipc_init, which only the named objects need.
IpcState g_ipc = {{}, {0}, {"ALL", 0, 0, 0}, {}, false, {}, {}};
}  // namespace blv_ipc_internal

namespace {

using blv_ipc_internal::g_ipc;

struct Report {
    uint32_t begin, current, end, size, used, percent, state;
};

// The simulator runs threads on host stacks, so their given stacks show
// no use: the current pointer reads as the stack's end.
Report report_of(const TX_THREAD *t) {
    Report r{};
    r.begin = sim_virt_to_phys(t->stack_start);
    r.size = t->stack_size;
    r.end = r.begin + r.size;
    r.current = r.end;
    r.used = r.end - r.current;
    // A record without a stack size reads 0 percent instead of dividing by zero.
    r.percent = r.size ? r.used * 100 / r.size : 0;
    r.state = t->state;
    return r;
}

void print_line(const char *prefix_fmt, const char *function, int line, const TX_THREAD *t) {
    const Report r = report_of(t);
    char prefix[96] = "";
    if (prefix_fmt != nullptr) blv_snprintf(prefix, sizeof prefix, prefix_fmt, function, line);
    blv_printf("%s%-*.*s 0x%08x 0x%08x 0x%08x %5d %5d %7d %5d\r\n", prefix, 50, 50, t->name ? t->name : "",
               unsigned(r.begin), unsigned(r.current), unsigned(r.end), int(r.size), int(r.used), int(r.percent),
               int(r.state));
}

}  // namespace

extern "C" {

int blv_thread_list_add(TX_THREAD *thread) {
    if (thread == nullptr) return -1;
    const uint32_t n = g_ipc.thread_count.load();
    // Searched before an index is taken, so adding a listed thread again succeeds even when the
    // list is full.
    for (uint32_t i = 0; i < n && i < BLV_THREAD_LIST_MAX; ++i)
        if (g_ipc.threads[i] == thread) return 0;
    // fetch_add gives each caller its own index. The 51st thread gets 50, one past the last entry,
    // so the count goes back from 51 to 50.
    const uint32_t index = g_ipc.thread_count.fetch_add(1);
    if (index >= BLV_THREAD_LIST_MAX) {
        g_ipc.thread_count.store(BLV_THREAD_LIST_MAX);   // the count stays where the list ends
        blv_printf("Error: blv thread list full\r\n");
        return -1;
    }
    g_ipc.threads[index] = thread;
    return 0;
}

// Also known as blv_thread_list_print.
int blv_thread_list_show(const char *filter) {
    blv_printf("%-*.*s %-10s %-10s %-10s %5s %5s %-7s %5s\r\n", 50, 50, "NAME", "STACK_BEG", "STACK_CURR",
               "STACK_END", "SIZE", "USED", "USED(%)", "STATE");
    for (uint32_t i = 0; i < BLV_THREAD_LIST_MAX; ++i) {
        const TX_THREAD *t = g_ipc.threads[i];
        // Entries are filled from the front, so the first null one ends the list.
        if (t == nullptr) break;
        // A filter matches anywhere in the name, so "t1" lists t10 to t19; threads without a name
        // then drop out.
        if (filter != nullptr && (t->name == nullptr || std::strstr(t->name, filter) == nullptr)) continue;
        print_line(nullptr, nullptr, 0, t);
    }
    return 0;
}

// Also known as blv_thread_trace_set.
int blv_thread_stack_probe_set(const char *name, int line, int min_percent, int count) {
    if (name == nullptr || count < 1) return -1;
    blv_snprintf(g_ipc.probe.name, sizeof g_ipc.probe.name, "%s", name);
    g_ipc.probe.line = line;
    g_ipc.probe.min_percent = min_percent;
    g_ipc.probe.budget = count;
    return 0;
}

void blv_thread_stack_probe(const char *function, int line) {
    blv_ipc_internal::Probe &p = g_ipc.probe;
    if (p.budget <= 0) return;
    if (std::strcmp(p.name, "ALL") != 0 && (function == nullptr || std::strstr(function, p.name) == nullptr)) return;
    if (p.line != 0 && p.line != line) return;
    const TX_THREAD *t = tx_thread_identify();
    // The percentage reads 0 here, so a min_percent above 0 keeps the probe silent.
    if (t == nullptr || int(report_of(t).percent) < p.min_percent) return;
    print_line("%s():%d:", function, line, t);
    // Only a printed report uses up the budget; a call turned away above costs nothing.
    --p.budget;
}

}  // extern "C"
