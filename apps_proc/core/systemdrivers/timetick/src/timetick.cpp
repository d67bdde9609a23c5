// Time tick device over one frame of the chip's timer block.
#include "timetick.h"

#include <cstdarg>
#include <cstdio>

#include "dal_attach.h"
#include "hw_io.h"
#include "hwio.h"
#include "zvrt.h"
#include "zvrt_guard.h"

namespace {

// Reads the chip's tick counter, converts between ticks and time units, and programs the compare
// that raises the timer interrupt. Callers come in through the extern "C" wrappers, which fetch
// the interface table from the handle and call the matching op; the ops ignore the handle and work
// on the single g_tt. timetick_init has to run first, since it fills in the register addresses,
// the frequency and the mutex that the ops depend on. Results leave through put32 and put64, and
// an unknown unit is reported through the log hook instead of failing the call.
constexpr uint32_t k_freq_offset = 0x10;
constexpr uint32_t k_cval_lo = 0x20;
constexpr uint32_t k_cval_hi = 0x24;
constexpr uint32_t k_ctl = 0x2C;
constexpr uint32_t k_ac_base = 0x40;
constexpr uint32_t k_ac_all = 63;

// Holds only the common device context: the driver's own values sit in g_tt, which is why the ops
// can leave their handle unnamed.
struct timetick_dev {
    dal_device_ctx base;
};

struct timetick_state {
    dal_driver_ctx drv;
    timetick_dev dev;
    dal_client_ctx client;
    uint32_t frame;         // frame registers
    uint32_t cnt;           // counter, low word (high at + 4)
    uint32_t cval;          // compare block
    uint32_t irq;
    // Ticks per second. Read from the frame at init and refreshed by op_freq; the conversions use
    // this copy, not the register.
    uint32_t freq;
    uint64_t ms_base;       // counter value the accumulator stands at
    // Whole seconds only, in milliseconds, so it grows in steps of 1000; op_ms adds the part of a
    // second on the fly.
    uint64_t ms_acc;
    // Low compare word as op_set_match read it back. op_set_match64 leaves it alone.
    uint32_t last_match;
    uint32_t stored_word;
    zvrt_mutex mutex;       // guards the accumulator and the 64-bit compare
    timetick_log_hook hook;
};

// Zero until timetick_init has run. Conversions that divide by freq must not be called before
// that.
timetick_state g_tt;

// "TimeTick Log" records.
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char *fmt, ...) {
    if (g_tt.hook == nullptr) return;
    // Longer messages are cut to 127 characters. The buffer lives on this stack, so a hook that
    // keeps the text has to copy it.
    char text[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    g_tt.hook(text);
}

// The two halves can't be read at once, so the high word is read on both sides of the low one and
// the pair counts only if it did not change. With the counter passing from 0x1'FFFFFFFF to
// 0x2'00000000, a single pass could join high 1 with low 5 and land almost 2^32 ticks in the past;
// here the second high read gives 2, and the loop reads the low word again.
uint64_t read_count64() {
    uint32_t hi = in_dword(g_tt.cnt + 4);
    for (;;) {
        const uint32_t lo = in_dword(g_tt.cnt);
        const uint32_t hi2 = in_dword(g_tt.cnt + 4);
        if (hi2 == hi) return (static_cast<uint64_t>(hi) << 32) | lo;
        hi = hi2;
    }
}

// Rounds to nearest, halves up for an even f. f must not be zero.
uint64_t round_div(uint64_t x, uint64_t f) { return (x + f / 2) / f; }

// Fractions of a tick are dropped and the result is kept modulo 2^32. At 19.2 MHz 5 us is
// 96,000,000 / 1,000,000 = 96 ticks, while 224 s is 4,300,800,000 ticks and wraps to 5,832,704.
uint32_t to_ticks32(uint32_t v, uint32_t unit) {
    const uint64_t f = g_tt.freq;
    switch (unit) {
    case T_TICK: return v;
    case T_USEC: return static_cast<uint32_t>(static_cast<uint64_t>(v) * f / 1000000u);
    case T_MSEC: return static_cast<uint32_t>(static_cast<uint64_t>(v) * f / 1000u);
    case T_SEC: return static_cast<uint32_t>(v * f);
    // v * 60u may wrap in 32 bits before f widens it. That does no harm, because the result is cut
    // to the same 32 bits anyway.
    case T_MIN: return static_cast<uint32_t>(v * 60u * f);
    case T_HOUR: return static_cast<uint32_t>(v * 3600u * f);
    default:
        log_line("Timetick_CvtToTimetick32: Invalid timetick conversion %d", static_cast<int>(unit));
        return v;
    }
}

uint32_t from_ticks32(uint32_t t, uint32_t unit) {
    const uint64_t f = g_tt.freq;
    switch (unit) {
    case T_TICK: return t;
    // Rounds to the nearest 100 us, not to 1 us: the quotient counts units of 100 us. At 19.2 MHz
    // 960 ticks (50 us) become (9,600,000 + 9,600,000) / 19,200,000 = 1, so 100, and 192 ticks (10
    // us) become 0. The cast comes first so that the products are formed in 64 bits.
    case T_USEC: return static_cast<uint32_t>(round_div(static_cast<uint64_t>(t) * 10u * 1000u, f) * 100u);
    case T_MSEC: return static_cast<uint32_t>(round_div(static_cast<uint64_t>(t) * 1000u, f));
    // From seconds upward the result is truncated, unlike the two rounded cases above.
    case T_SEC: return static_cast<uint32_t>(t / f);
    case T_MIN: return static_cast<uint32_t>(t / (60u * f));
    case T_HOUR: return static_cast<uint32_t>(t / (3600u * f));
    default:
        log_line("Timetick_CvtFromTimetick32: Invalid timetick conversion %d", static_cast<int>(unit));
        return t;
    }
}

// Multiplies before dividing, so that values below one second survive: 1500 us at 19.2 MHz gives
// 28,800 ticks, where dividing by 1,000,000 first would give 0.
uint64_t to_ticks64(uint64_t v, uint32_t unit) {
    const uint64_t f = g_tt.freq;
    switch (unit) {
    case T_TICK: return v;
    case T_USEC: return v * f / 1000000u;
    case T_MSEC: return v * f / 1000u;
    case T_SEC: return v * f;
    case T_MIN: return v * 60u * f;
    case T_HOUR: return v * 3600u * f;
    default:
        log_line("Timetick_CvtToTimetick64: Invalid timetick conversion %d", static_cast<int>(unit));
        return v;
    }
}

uint64_t from_ticks64(uint64_t t, uint32_t unit) {
    const uint64_t f = g_tt.freq;
    switch (unit) {
    case T_TICK: return t;
    case T_USEC: return t * 1000000u / f;
    // Whole seconds are converted apart from the rest, which keeps the multiplication by 1000 on a
    // remainder below f. Only the remainder is rounded: 3 s and 9600 ticks at 19.2 MHz give 3000 +
    // 1 = 3001.
    case T_MSEC: return (t / f) * 1000u + round_div((t % f) * 1000u, f);
    case T_SEC: return t / f;
    case T_MIN: return t / (60u * f);
    case T_HOUR: return t / (3600u * f);
    default:
        log_line("Timetick_CvtFromTimetick64: Invalid timetick conversion %d", static_cast<int>(unit));
        return t;
    }
}

// The value is worked out before the pointer is tested, so an op with a side effect has already
// done it when a null out yields DAL_ERROR; op_set_match, for one, has written the compare by
// then.
dal_result put32(uint32_t *out, uint32_t v) {
    if (out == nullptr) return DAL_ERROR;
    *out = v;
    return DAL_SUCCESS;
}
dal_result put64(uint64_t *out, uint64_t v) {
    if (out == nullptr) return DAL_ERROR;
    *out = v;
    return DAL_SUCCESS;
}

dal_result op_zero(dal_device_handle, uint32_t *out) { return put32(out, 0); }
dal_result op_to32(dal_device_handle, uint32_t v, uint32_t unit, uint32_t *out) {
    return put32(out, to_ticks32(v, unit));
}
dal_result op_from32(dal_device_handle, uint32_t t, uint32_t unit, uint32_t *out) {
    return put32(out, from_ticks32(t, unit));
}
dal_result op_count(dal_device_handle, uint32_t *out) { return put32(out, in_dword(g_tt.cnt)); }
dal_result op_elapsed(dal_device_handle, uint32_t start, uint32_t unit, uint32_t *out) {
    // Unsigned subtraction carries the difference across one wrap of the low word: start
    // 0xFFFFFFF0 and counter 0x10 give 0x20 ticks. Longer spans lose their multiples of 2^32.
    return put32(out, from_ticks32(in_dword(g_tt.cnt) - start, unit));
}
dal_result op_diff(dal_device_handle, uint32_t start, uint32_t end, uint32_t unit, uint32_t *out) {
    return put32(out, from_ticks32(end - start, unit));
}
dal_result op_nop(dal_device_handle) { return DAL_SUCCESS; }
dal_result op_count64(dal_device_handle, uint64_t *out) { return put64(out, read_count64()); }

// Milliseconds since the counter stood at zero, not since init, because ms_base starts at 0. With
// 28,800,000 new ticks at 19.2 MHz, s is 1, the accumulator gains 1000 and the other 9,600,000
// ticks add 500. The result wraps at 2^32 ms, about 49.7 days.
dal_result op_ms(dal_device_handle, uint32_t *out) {
    zvrt::MutexGuard lock(&g_tt.mutex);
    const uint64_t f = g_tt.freq;
    const uint64_t d = read_count64() - g_tt.ms_base;
    const uint64_t s = d / f;
    if (s != 0) {
        // The base moves by exactly the seconds credited, never to the present count; otherwise
        // the part of a second left over would be lost at each call.
        g_tt.ms_base += s * f;
        g_tt.ms_acc += 1000u * s;
    }
    return put32(out, static_cast<uint32_t>(g_tt.ms_acc + (d % f) * 1000u / f));
}

// Writes only the low compare word, so the high word keeps its earlier value. What is returned and
// remembered is the register read back, not the argument.
dal_result op_set_match(dal_device_handle, uint32_t value, uint32_t *out) {
    out_dword(g_tt.cval + k_cval_lo, value);
    g_tt.last_match = in_dword(g_tt.cval + k_cval_lo);
    return put32(out, g_tt.last_match);
}

dal_result op_enable(dal_device_handle, uint32_t enable) {
    // Keeps bits 1 and 2 as they are and replaces bit 0, the enable; any nonzero argument sets it.
    const uint32_t ctl = in_dword(g_tt.cval + k_ctl) & 0x6u;
    out_dword(g_tt.cval + k_ctl, ctl | (enable != 0 ? 1u : 0u));
    return DAL_SUCCESS;
}

dal_result op_freq(dal_device_handle, uint32_t *out) {
    g_tt.freq = in_dword(g_tt.frame + k_freq_offset);
    return put32(out, g_tt.freq);
}

dal_result op_to64(dal_device_handle, uint64_t v, uint32_t unit, uint64_t *out) {
    return put64(out, to_ticks64(v, unit));
}
dal_result op_from64(dal_device_handle, uint64_t t, uint32_t unit, uint64_t *out) {
    return put64(out, from_ticks64(t, unit));
}
dal_result op_store(dal_device_handle, uint32_t word) {
    g_tt.stored_word = word;
    return DAL_SUCCESS;
}

dal_result op_to_usec(dal_device_handle, uint64_t v, uint32_t unit, uint64_t *out) {
    uint64_t r;
    switch (unit) {
    case T_TICK: r = v * 1000000u / g_tt.freq; break;
    case T_USEC: r = v; break;
    case T_MSEC: r = v * 1000u; break;
    case T_SEC: r = v * 1000000u; break;
    case T_MIN: r = v * 60000000u; break;
    case T_HOUR: r = v * 3600000000u; break;
    default:
        log_line("Timetick_CvtToUsec: Invalid timetick conversion %d", static_cast<int>(unit));
        r = v;
    }
    return put64(out, r);
}

dal_result op_from_usec(dal_device_handle, uint64_t us, uint32_t unit, uint32_t *out) {
    uint64_t r;
    switch (unit) {
    case T_TICK: r = us * g_tt.freq / 1000000u; break;
    case T_USEC: r = us; break;
    case T_MSEC: r = us / 1000u; break;
    case T_SEC: r = us / 1000000u; break;
    case T_MIN: r = us / 60000000u; break;
    case T_HOUR: r = us / 3600000000u; break;
    default:
        log_line("Timetick_CvtFromUsec: Invalid timetick conversion %d", static_cast<int>(unit));
        // Gives 0 for an unknown unit, whereas the other conversions hand the value back
        // unchanged.
        r = 0;
    }
    return put32(out, static_cast<uint32_t>(r));
}

dal_result op_last_match(dal_device_handle, uint32_t *out) { return put32(out, g_tt.last_match); }
dal_result op_ticks_to_usec(dal_device_handle, uint64_t t, uint64_t *out) {
    return put64(out, t * 1000000u / g_tt.freq);
}

// A half-written match can lie in the past and raise the line for a moment:
// high word first, as the kernel tick writes it, and interrupts masked so
// that the moment passes unseen.
dal_result op_set_match64(dal_device_handle, uint64_t value) {
    // Keeps two threads from mixing their halves. It is taken before interrupts are masked, since
    // a thread may have to wait for it.
    zvrt::MutexGuard lock(&g_tt.mutex);
    const uint32_t saved = zvrt_intlock_save();
    out_dword(g_tt.cval + k_cval_hi, static_cast<uint32_t>(value >> 32));
    out_dword(g_tt.cval + k_cval_lo, static_cast<uint32_t>(value));
    zvrt_intlock_restore(saved);
    return DAL_SUCCESS;
}

dal_result op_match64(dal_device_handle, uint64_t *out) {
    const uint64_t hi = in_dword(g_tt.cval + k_cval_hi);
    return put64(out, (hi << 32) | in_dword(g_tt.cval + k_cval_lo));
}

dal_result op_interrupt(dal_device_handle, uint32_t *out) { return put32(out, g_tt.irq); }

dal_result timetick_init(dal_device_handle h) {
    dal_device_ctx *dev = dal_handle_device(h);
    // Fails only if both the standard fetch and the lookup by device name fail.
    if (dal_std_fetch_props(h) != 0 &&
        dal_sys_get_property_handle_str(TIMETICK_DEVICE_NAME, &dev->props) != 0) {
        return DAL_ERROR;
    }
    struct {
        const char *name;
        // The code below picks these by position, so a new property belongs at the end, or the
        // indices must change too.
        uint32_t value;
    } props[] = {{"ZVTIMER_BASE", 0},        {"ZVTIMER_AC_OFFSET", 0},
                 {"ZVTIMER_OFFSET", 0},      {"ZVTIMER_FRAME", 0},
                 {"ZVTIMER_CNT_VIRTUAL_OFFSET", 0}, {"ZVTIMER_CVAL_VIRTUAL_OFFSET", 0},
                 {"ZVTIMER_INTVECTNUM", 0}};
    for (auto &p : props) {
        dal_prop_value v{};
        // One missing property ends init here, before g_tt or a register has been touched.
        if (dal_sys_get_property_value(&dev->props, p.name, 0, &v) != 0) return DAL_ERROR;
        p.value = v.val.number;
    }
    uint32_t base = props[0].value;
    dal_device_handle hwio = nullptr;
    if (dal_device_attach(DAL_DEVICE_ID_HWIO, &hwio) == DAL_SUCCESS) {
        uint32_t mapped = 0;
        // Mapping is optional: if the attach or the map fails, the address from the property is
        // used as it stands.
        if (hwio_map_region_by_address(hwio, base, &mapped) == DAL_SUCCESS) base = mapped;
        dal_device_detach(hwio);
    }
    const uint32_t ac = base + props[1].value;
    g_tt.frame = base + props[2].value;
    g_tt.cnt = g_tt.frame + props[4].value;
    g_tt.cval = g_tt.frame + props[5].value;
    g_tt.irq = props[6].value;
    // One 32-bit word per frame: frame 0 is at ac + 0x40, frame 2 at ac + 0x48. It is written
    // before the first access to the frame's own registers below.
    out_dword(ac + k_ac_base + 4 * props[3].value, k_ac_all);
    g_tt.freq = in_dword(g_tt.frame + k_freq_offset);
    g_tt.ms_base = 0;
    g_tt.ms_acc = 0;
    zvrt_mutex_init(&g_tt.mutex);
    return DAL_SUCCESS;
}

dal_result timetick_deinit(dal_device_handle) {
    zvrt_mutex_destroy(&g_tt.mutex);
    return DAL_SUCCESS;
}

// Declared ahead because k_iface holds this function and its body in turn refers to k_iface.
dal_result timetick_attach(const char *name, dal_device_id id, dal_device_handle *out);

// Filled by position, so the order must follow dal_timetick_interface. Several entries share a
// signature, and the compiler would not notice two of them swapped.
constexpr dal_timetick_interface k_iface = {
    {timetick_attach, dal_std_detach, timetick_init, timetick_deinit, dal_std_open, dal_std_close,
     dal_std_info, dal_std_power_event, dal_std_sys_request},
    op_zero, op_to32, op_from32, op_count, op_count, op_elapsed, op_diff, op_nop, op_count64,
    op_ms, op_nop, op_zero, op_set_match, op_enable, op_freq, op_to64, op_from64, op_store,
    op_to_usec, op_from_usec, op_last_match, op_ticks_to_usec, op_set_match64, op_match64,
    op_interrupt,
};

dal_result timetick_attach(const char *name, dal_device_id id, dal_device_handle *out) {
    return dal_fw_attach_single(name, id, &g_tt.drv, nullptr, &g_tt.dev, sizeof(timetick_dev),
                                &g_tt.client, &k_iface.base, out);
}

const dal_timetick_interface *iface(dal_device_handle h) {
    return dal_local_iface<dal_timetick_interface>(h);
}

}  // namespace

extern "C" {

// Reached by name only.
const dal_driver_info dal_timetick_driver_info = {timetick_attach, 0, nullptr};

void timetick_log_hook_set(timetick_log_hook hook) { g_tt.hook = hook; }

// Forms a whole function body and expects the handle parameter to be called h. At least one
// argument must follow op, or the comma after h is left dangling. A null interface gives
// DAL_ERROR.
#define TT_CALL(op, ...)                                    \
    const dal_timetick_interface *i = iface(h);             \
    return i != nullptr ? i->op(h, __VA_ARGS__) : DAL_ERROR

dal_result timetick_cvt_to_ticks32(dal_device_handle h, uint32_t v, uint32_t unit, uint32_t *out) { TT_CALL(cvt_to_ticks32, v, unit, out); }
dal_result timetick_cvt_from_ticks32(dal_device_handle h, uint32_t t, uint32_t unit, uint32_t *out) { TT_CALL(cvt_from_ticks32, t, unit, out); }
dal_result timetick_get_count(dal_device_handle h, uint32_t *out) { TT_CALL(get_count, out); }
dal_result timetick_get_elapsed(dal_device_handle h, uint32_t start, uint32_t unit, uint32_t *out) { TT_CALL(get_elapsed, start, unit, out); }
dal_result timetick_diff(dal_device_handle h, uint32_t start, uint32_t end, uint32_t unit, uint32_t *out) { TT_CALL(diff, start, end, unit, out); }
dal_result timetick_get_count64(dal_device_handle h, uint64_t *out) { TT_CALL(get_count64, out); }
dal_result timetick_get_ms(dal_device_handle h, uint32_t *out) { TT_CALL(get_ms, out); }
dal_result timetick_set_match(dal_device_handle h, uint32_t value, uint32_t *out) { TT_CALL(set_match, value, out); }
dal_result timetick_enable(dal_device_handle h, uint32_t enable) { TT_CALL(enable, enable); }
dal_result timetick_get_freq(dal_device_handle h, uint32_t *out) { TT_CALL(get_freq, out); }
dal_result timetick_cvt_to_ticks64(dal_device_handle h, uint64_t v, uint32_t unit, uint64_t *out) { TT_CALL(cvt_to_ticks64, v, unit, out); }
dal_result timetick_cvt_from_ticks64(dal_device_handle h, uint64_t t, uint32_t unit, uint64_t *out) { TT_CALL(cvt_from_ticks64, t, unit, out); }
dal_result timetick_store_word(dal_device_handle h, uint32_t word) { TT_CALL(store_word, word); }
dal_result timetick_cvt_to_usec(dal_device_handle h, uint64_t v, uint32_t unit, uint64_t *out) { TT_CALL(cvt_to_usec, v, unit, out); }
dal_result timetick_cvt_from_usec(dal_device_handle h, uint64_t us, uint32_t unit, uint32_t *out) { TT_CALL(cvt_from_usec, us, unit, out); }
dal_result timetick_get_last_match(dal_device_handle h, uint32_t *out) { TT_CALL(get_last_match, out); }
dal_result timetick_ticks_to_usec(dal_device_handle h, uint64_t t, uint64_t *out) { TT_CALL(ticks_to_usec, t, out); }
dal_result timetick_set_match64(dal_device_handle h, uint64_t value) { TT_CALL(set_match64, value); }
dal_result timetick_get_match64(dal_device_handle h, uint64_t *out) { TT_CALL(get_match64, out); }
dal_result timetick_get_interrupt(dal_device_handle h, uint32_t *out) { TT_CALL(get_interrupt, out); }

}  // extern "C"
