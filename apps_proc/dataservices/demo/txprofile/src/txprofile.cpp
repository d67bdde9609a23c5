// The CPU profiler: a table of the threads the system's components publish,
// each thread's share of the elapsed time from the OS layer's per-thread
// CPU-time accounting, sorted and printed every 120 ticks.
#include "txprofile.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

// The threads' owners publish their task handles; a program without one
// of them (a test, an image without tethering) has no such thread, and the
// table leaves it out.
extern "C" {
// Declares a getter as a weak symbol: when no linked object defines it, the program still links
// and the function's address is null. The address therefore has to be tested before a call, which
// the table builder does.
#define CPU_PROFILE_PROVIDER(name) zvrt_thread name(void) __attribute__((weak))
CPU_PROFILE_PROVIDER(ip_task_netmain_get);
CPU_PROFILE_PROVIDER(ip_task_ping_get);
CPU_PROFILE_PROVIDER(ip_task_tcptick_get);
CPU_PROFILE_PROVIDER(ip_task_timertick_get);
CPU_PROFILE_PROVIDER(ip_task_arpnat_get);
CPU_PROFILE_PROVIDER(ip_task_ipfrag_get);
CPU_PROFILE_PROVIDER(ip_task_dnsproxy_get);
CPU_PROFILE_PROVIDER(ip_task_dnstick_get);
CPU_PROFILE_PROVIDER(coap_task_thread_id);
CPU_PROFILE_PROVIDER(atfwd_get_thread_id);
CPU_PROFILE_PROVIDER(zvti_task_handle_get);
CPU_PROFILE_PROVIDER(zvti_bridge_task_handle_get);
#undef CPU_PROFILE_PROVIDER
// Unlike the other getters this one returns a pointer to the handle, so it needs the lwm2m_thread
// wrapper to fit the provider table.
zvrt_thread *lwm2m_get_thread_handle(void) __attribute__((weak));
// The live console's wait for an inline row, which sees Ctrl-C typed
// meanwhile; a program without the console sleeps.
int blv_shell_inline_wait(uint32_t ticks) __attribute__((weak));
}

namespace {

// State shared by the commands, which outlives each of them: start fills the table and loops, and
// a later status or reset works on the same entries in the order the last sort left them.
struct ProfilerState {
    zvcli_group_handle group = nullptr;
    volatile uint32_t *quit = nullptr;
    cpu_profile_table table{};
};
ProfilerState g_prof;

constexpr uint32_t kRetryTicks = 10;
constexpr uint32_t kTextBuffer = 30;

#define PROF_PRINTF(...) zvcli_printf(g_prof.group, __VA_ARGS__)

// Without an attached flag the answer is false, so the loops go on.
bool quit_requested() { return g_prof.quit != nullptr && *g_prof.quit != 0; }

// One period of the loops; they run inline on the console's thread.
void wait_period() {
    if (blv_shell_inline_wait != nullptr) blv_shell_inline_wait(CPU_PROFILE_PERIOD_TICKS);
    else zvrt_thread_sleep_ticks(CPU_PROFILE_PERIOD_TICKS);
}

// Null when the getter is not linked in or has no handle to point to; the table builder then
// leaves the row out.
zvrt_thread lwm2m_thread() {
    zvrt_thread *t = lwm2m_get_thread_handle != nullptr ? lwm2m_get_thread_handle() : nullptr;
    return t != nullptr ? *t : nullptr;
}

// Threads in table order after the idle entry; the console thread comes last.
const struct {
    // Padded with spaces to line up the printed columns. Words typed by the user are matched
    // against the first four characters.
    const char *name;
    zvrt_thread (*get)(void);
} kProviders[] = {
    {"NETMAIN_TH   ", ip_task_netmain_get},        {"PING_TH      ", ip_task_ping_get},
    {"TCPTICK_TH   ", ip_task_tcptick_get},        {"TIMERTICK_TH ", ip_task_timertick_get},
    {"ARPNAT_TICK_TH", ip_task_arpnat_get},        {"IPFRAG_TICK_TH", ip_task_ipfrag_get},
    {"DNS_PROXY_TH  ", ip_task_dnsproxy_get},      {"DNS_TICK_TH   ", ip_task_dnstick_get},
    {"COAP_TH       ", coap_task_thread_id},       {"LWM2M_TH      ", lwm2m_thread},
    {"ATFWD_TH      ", atfwd_get_thread_id},       {"ZVTITASK_TH    ", zvti_task_handle_get},
    {"ZVTIBRIDGE     ", zvti_bridge_task_handle_get},
};

// The first entry after the idle one whose name starts with the word's
// first four characters, any case; a shorter word names none.
cpu_profile_entry *find(const char *word) {
    // Example: "ping" and "PINGS" both match PING_TH, while "pin" has three characters and matches
    // nothing.
    if (word == nullptr || strlen(word) < 4) return nullptr;
    cpu_profile_table &t = g_prof.table;
    for (uint32_t i = 1; i < t.count; ++i)
        if (strncasecmp(t.entries[i].name, word, 4) == 0) return &t.entries[i];
    return nullptr;
}

// The mark is not a real thread handle and must not reach the per-thread calls, so code that
// touches the accounting asks this first.
bool is_idle(const cpu_profile_entry &e) { return e.thread == CPU_PROFILE_IDLE_MARK; }

// The share in percent, or false when no time elapsed.
bool share(const cpu_profile_entry &e, double *out) {
    const int64_t busy = is_idle(e) ? zvrt_idle_time_get() : zvrt_thread_cputime_get(e.thread);
    const int64_t elapsed = is_idle(e) ? zvrt_idle_elapsed_get() : zvrt_thread_elapsed_get(e.thread);
    // The counters are taken as unsigned before the conversion, so one with its top bit set counts
    // as large, not negative. Example: 30 busy out of 120 elapsed gives 25 percent.
    const double b = static_cast<double>(static_cast<uint64_t>(busy));
    const double el = static_cast<double>(static_cast<uint64_t>(elapsed));
    // Keeps the division from meeting a zero and leaves the output untouched.
    if (!(el > 0)) return false;
    *out = b / el * 100.0;
    return true;
}

void reset_accounting(const cpu_profile_entry &e) {
    if (is_idle(e)) zvrt_idle_time_reset();
    else zvrt_thread_cputime_reset(e.thread);
}

// A share above 100 is an inconsistent sample: measured again once after a
// short pause.
void measure(cpu_profile_entry &e) {
    double p = 0;
    // With no time elapsed the entry keeps its previous share.
    if (!share(e, &p)) return;
    // The cast drops the fraction, so 100.9 still passes and 101.0 is measured again.
    if (static_cast<int64_t>(p) > 100) {
        reset_accounting(e);
        // The reset has just restarted the accounting, so some time must pass before there is a
        // new share to compute. The second result is stored whatever it is.
        zvrt_thread_sleep_ticks(kRetryTicks);
        if (!share(e, &p)) return;
    }
    e.percent = p;
}

void cpu_profile_swap(cpu_profile_entry *a, cpu_profile_entry *b) {
    const cpu_profile_entry t = *a;
    *a = *b;
    *b = t;
}

// The idle entry moves with the sort; the update finds it by its mark.
int32_t cpu_profile_start() {
    // Clears the accounting once for the idle entry and the selected threads, so shares count from
    // this moment and not from boot. The selection must be complete before this point.
    PROF_PRINTF("Start profiling\n");
    zvrt_idle_time_reset();
    cpu_profile_table &t = g_prof.table;
    for (uint32_t i = 0; i < t.count; ++i)
        if (t.entries[i].selected && !is_idle(t.entries[i])) zvrt_thread_cputime_reset(t.entries[i].thread);
    for (;;) {
        wait_period();
        // Tested between the wait and the update, so no further table is printed once the flag is
        // set.
        if (quit_requested()) return 0;
        cpu_profile_update();
    }
}

// Needs at least two words, which the command checks. A word that matches no entry is passed over
// without a message.
void select_words(uint32_t count, const zvcli_parameter *params) {
    cpu_profile_table &t = g_prof.table;
    // Compared exactly and just as the first word after the subcommand, while thread names match
    // in any case. The idle entry is skipped because the builder has already selected it.
    if (strcmp(params[1].text, "all") == 0) {
        for (uint32_t i = 0; i < t.count; ++i)
            if (!is_idle(t.entries[i])) t.entries[i].selected = 1;
        return;
    }
    for (uint32_t w = 1; w < count; ++w)
        if (cpu_profile_entry *e = find(params[w].text)) e->selected = 1;
}

void clear_words(uint32_t count, const zvcli_parameter *params) {
    cpu_profile_table &t = g_prof.table;
    if (strcmp(params[1].text, "all") == 0) {
        for (uint32_t i = 0; i < t.count; ++i)
            if (!is_idle(t.entries[i])) {
                // The share is zeroed together with the selection because an unselected entry is
                // no longer measured but still printed; otherwise its last value would stay on
                // show.
                t.entries[i].percent = 0;
                t.entries[i].selected = 0;
            }
        return;
    }
    for (uint32_t w = 1; w < count; ++w)
        if (cpu_profile_entry *e = find(params[w].text)) {
            e->percent = 0;
            e->selected = 0;
        }
}

bool word_is(const zvcli_parameter &p, const char *w) { return p.text != nullptr && strcmp(p.text, w) == 0; }

}  // namespace

extern "C" {

// Both are kept as given, so the flag must stay valid while the commands are in use. It must also
// be writable, since each command clears it.
void cpu_profile_attach(zvcli_group_handle group, volatile uint32_t *quit_flag) {
    g_prof.group = group;
    g_prof.quit = quit_flag;
}

// The live table, not a copy: changes by the caller affect the next update.
cpu_profile_table *cpu_profile_table_get(void) { return &g_prof.table; }

// Keeps the name pointer without copying the text, so the name must outlive the table. A full
// table is left unchanged.
int32_t cpu_profile_add(const char *name, zvrt_thread thread) {
    cpu_profile_table &t = g_prof.table;
    if (t.count >= CPU_PROFILE_ENTRIES_MAX) return -1;
    t.entries[t.count++] = cpu_profile_entry{name, 0, thread, 0.0};
    return 0;
}

void cpu_profile_build_table(void) {
    cpu_profile_table &t = g_prof.table;
    // Starting from zero drops earlier selections and shares and keeps a repeated start from
    // adding rows twice.
    t.count = 0;
    t.entries[t.count++] = cpu_profile_entry{"IDLE_TH          ", 1, CPU_PROFILE_IDLE_MARK, 0.0};
    // One idle row, 13 providers and the console row make 15, exactly CPU_PROFILE_ENTRIES_MAX. A
    // further provider needs a larger maximum, or the console row no longer fits when every thread
    // exists; the result of the add is not looked at. The first test is for a getter not linked
    // in, the second for a thread not created.
    for (const auto &p : kProviders)
        if (p.get != nullptr)
            if (zvrt_thread th = p.get()) cpu_profile_add(p.name, th);
    // Records the calling thread, so the table has to be built on the console's own thread.
    cpu_profile_add("ZVCLI_TH          ", zvrt_thread_get_id());
}

void cpu_profile_update(void) {
    cpu_profile_table &t = g_prof.table;
    // Entries not selected keep their last share and still take part in the sort and the printout.
    for (uint32_t i = 0; i < t.count; ++i)
        if (is_idle(t.entries[i]) || t.entries[i].selected == 1) measure(t.entries[i]);
    cpu_profile_sort();
    cpu_profile_print();
}

// Bubble sort, largest share first. Shares 5, 20, 10 become 20, 10, 5 in the first pass, and the
// second finds nothing to swap and ends the sort. Equal shares keep their order because the
// comparison is strict.
void cpu_profile_sort(void) {
    cpu_profile_table &t = g_prof.table;
    for (uint32_t n = t.count; n > 1; --n) {
        bool swapped = false;
        for (uint32_t i = 0; i + 1 < n; ++i)
            if (t.entries[i].percent < t.entries[i + 1].percent) {
                cpu_profile_swap(&t.entries[i], &t.entries[i + 1]);
                swapped = true;
            }
        if (!swapped) break;
    }
}

void cpu_profile_print(void) {
    char *text = static_cast<char *>(malloc(kTextBuffer));
    // Without memory this printout is skipped; the table itself is unaffected and the next period
    // tries again.
    if (text == nullptr) return;
    PROF_PRINTF("Name\t\t\t CPU%%\n");
    const cpu_profile_table &t = g_prof.table;
    for (uint32_t i = 0; i < t.count; ++i) {
        // At most 28 characters (sign, 19 digits, point, 7 digits): the text
        // stays ended within the cleared buffer.
        memset(text, 0, kTextBuffer);
        // A share that cannot be converted leaves the cleared buffer empty, so the row shows its
        // name with a blank value.
        double_to_text_copy(t.entries[i].percent, &text);
        PROF_PRINTF("%s \t\t %s \n", t.entries[i].name, text);
    }
    PROF_PRINTF("********************************************************\n");
    free(text);
}

int32_t cpu_profile_command(uint32_t count, zvcli_parameter *params) {
    // Clears a quit left over from an earlier command, which would otherwise end the new loop
    // after its first wait.
    if (g_prof.quit != nullptr) *g_prof.quit = 0;
    if (count == 0 || params == nullptr) {
        PROF_PRINTF("Wrong usage Parameter_Count %d\n", static_cast<int>(count));
        return 2;
    }
    cpu_profile_table &t = g_prof.table;
    if (word_is(params[0], "start")) {
        t.entries[0] = cpu_profile_entry{};
        if (count < 2) {
            PROF_PRINTF("Wrong usage\n");
            return 2;
        }
        // The order matters: words can be matched only once the rows exist, and starting clears
        // the accounting of the rows selected by then. The last call returns when quit is
        // requested.
        cpu_profile_build_table();
        t.started = 1;
        select_words(count, params);
        return cpu_profile_start();
    }
    // Goes on with the existing table and selection without clearing the accounting. Ending by the
    // quit flag returns 1 here, where start returns 0. Before the first start this falls through
    // to the usage error.
    if (word_is(params[0], "status") && t.started) {
        for (;;) {
            zvrt_thread_sleep_ticks(CPU_PROFILE_PERIOD_TICKS);
            if (quit_requested()) return 1;
            cpu_profile_update();
        }
    }
    if (word_is(params[0], "reset") && t.started && count >= 2) {
        clear_words(count, params);
        cpu_profile_print();
        return 0;
    }
    PROF_PRINTF("Wrong usage\n");
    return 2;
}

// Writes digits from the buffer's end backwards, then moves them to the front. Example: -45 in 8
// bytes puts '5' at 7, '4' at 6 and '-' at 5, then moves 3 bytes to the start and returns 3. On
// failure the buffer may already be partly overwritten.
int32_t int64_to_text(int64_t value, char *buffer, uint32_t length) {
    if (buffer == nullptr || length == 0) return 0;
    // Negated as unsigned because the smallest int64_t has no positive counterpart.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    uint32_t pos = length;
    // The body runs at least once, so zero gives the digit 0.
    do {
        buffer[--pos] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0 && pos > 0);
    // Digits are left over but the space is used up: 123 in 2 bytes stops with 1 remaining.
    if (magnitude != 0) return 0;
    if (value < 0) {
        if (pos == 0) return 0;
        buffer[--pos] = '-';
    }
    const uint32_t n = length - pos;
    // Source and destination can overlap, which memcpy does not allow.
    memmove(buffer, buffer + pos, n);
    return static_cast<int32_t>(n);
}

// Writes the whole part, then the fraction's digits with a leading 1 that the point replaces.
// Example: 12.5 gives "12", the fraction becomes 1.5 and then 15, the buffer reads "1215", and the
// point over the third character makes "12.5", 4 characters.
int32_t double_to_text(double value, char *buffer, uint32_t length) {
    constexpr double kLimit = 9223372036854775808.0;
    constexpr double kEpsilon = 1.1920928955078125e-07;
    if (buffer == nullptr) return 0;
    // Written as a negated range so that NaN is refused too. Values outside the range could not be
    // converted to int64_t.
    if (!(value > -kLimit && value < kLimit)) return 0;
    const int64_t whole = static_cast<int64_t>(value);
    const double fraction = value - static_cast<double>(whole);
    // The added 1 preserves zeros after the point: 0.05 becomes 1.05, then 105, and ends as ".05".
    // Without it the digits would be just 5.
    double r = 1.0 + (fraction < 0 ? -fraction : fraction);
    const bool has_fraction = r > 1.0 + kEpsilon;
    uint32_t pos;
    // The whole part of -0.25 is 0 and has lost its sign, so "-0" is written by hand. Four bytes
    // are the least for sign, zero, point and one digit.
    if (whole == 0 && value < 0) {
        if (length < 4) return 0;
        buffer[0] = '-';
        buffer[1] = '0';
        pos = 2;
    } else {
        const int32_t n = int64_to_text(whole, buffer, length);
        if (n == 0) return 0;
        pos = static_cast<uint32_t>(n);
    }
    // A fraction within the tolerance counts as none, and the text has no point.
    if (!has_fraction) return static_cast<int32_t>(pos);
    if (pos >= length - 1) return 0;
    // The tolerance grows with the digits and passes 1 after seven steps, so the loop ends with at
    // most seven decimals. Further digits are cut off, not rounded.
    double t = kEpsilon;
    do {
        r *= 10.0;
        t *= 10.0;
    } while (r - static_cast<double>(static_cast<int64_t>(r)) > t);
    const int32_t n = int64_to_text(static_cast<int64_t>(r), buffer + pos, length - pos);
    if (n < 2) return 0;
    buffer[pos] = '.';
    return static_cast<int32_t>(pos) + n;
}

// Returns the length even when there is nowhere to copy to. The destination needs room for that
// many bytes, and its owner provides the ending NUL, as the printout does by clearing its buffer
// first.
int32_t double_to_text_copy(double value, char **destination) {
    char local[64];
    const int32_t n = double_to_text(value, local, sizeof local);
    if (n == 0) return 0;
    if (destination != nullptr && *destination != nullptr) memcpy(*destination, local, static_cast<size_t>(n));
    return n;
}

}  // extern "C"
