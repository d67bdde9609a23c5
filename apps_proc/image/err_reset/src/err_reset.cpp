// The pre-reset sequence of the fatal path: record, reason, crash
// callbacks, the modem, and the reset through a watchdog bite; err_init and
// the exception loop of "kernel_root". It takes no lock and allocates
// nothing; with interrupts off on one CPU nothing else runs while it does
// its work.
#include "err_reset.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "blv_print.h"
#include "blv_uart.h"
#include "busywait.h"
#include "dal.h"
#include "dog.h"
#include "err.h"
#include "err_fatal_path.h"
#include "f3_trace.h"
#include "hw_io.h"
#include "kernel_boot.h"
#include "memheap.h"
#include "msg.h"
#include "scm.h"
#include "smem_log.h"
#include "sys_m.h"
#include "time_of_day.h"
#include "timetick.h"
#include "zvrt_mem.h"

// The subsystem id of the service's F3 messages.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

#ifndef ZV_IMAGE_VARIANT
#define ZV_IMAGE_VARIANT "host"
#endif
#ifndef ZV_OEM_VERSION
#define ZV_OEM_VERSION "BELVRA.HOST"
#endif

namespace {

constexpr char kSfrInit[] = "SFR Init: wdog or kernel error suspected.";
constexpr char kReentry[] = "ERR_FATAL reentrancy violation, remove cb until resolved";
constexpr char kExceptionFormat[] = "ExIPC: Page Fault @ %lx, and instruction addr: %x, TID: %x";
constexpr uint32_t kReasonLen = 80;
constexpr uint32_t kModemPolls = 20;
constexpr uint32_t kModemAckBit = 0x8;
constexpr uint32_t kSmemLogFile = 0x60001;
constexpr uint32_t kSmemLogThread = 0x60002;
constexpr size_t kSmemLogText = 20;   // characters of a name in the event log

struct ErrState {
    uint32_t initialised;      // set last by err_init
    uint32_t reason_written;
    uint32_t running;          // the pre-reset sequence has started
    uint32_t saved_posture;
    char *reason;              // the system monitor's failure-reason buffer
    char *scratch;             // 80 zeroed bytes for exception texts
    dal_device_handle hwio;    // the chip's register regions
    dal_device_handle systimer;
};

ErrState g_err;

err_fatal_record &rec() { return *err_fatal_record_edit(); }

uint64_t addr(const void *p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }
template <typename F>
uint64_t fn_addr(F *f) {
    return uint64_t(reinterpret_cast<uintptr_t>(f));
}

void set_header() {
    err_fatal_record &r = rec();
    r.header_word0 = 1;
    r.header_byte0 = 1;
    r.header_word1 = 1;
    r.header_byte1 = 2;
    r.header_word2 = 1;
    r.header_word3 = 4;
}

void cache_clean() { zvrt_mem_cache_clean(0, 0, ZVRT_CACHE_OP_CLEAN_ALL, ZVRT_CACHE_DATA); }

// 0 until err_init has the device: the first moments of a boot have no
// count to give.
uint64_t system_timer_count() {
    uint64_t count = 0;
    if (g_err.systimer != nullptr) timetick_get_count64(g_err.systimer, &count);
    return count;
}

template <typename F>
void step(F *f) {
    rec().running_step = fn_addr(f);
    cache_clean();
    f();
}

// The chip resets on a forced bite. The host's watchdog model can only say
// "watchdog bite", so the reset is made here, with a reason that says which
// failure led to it: the record's position and values, the caller's text,
// the failed peer's reason (a peer's failure that brought this processor
// down) and the reentrancy text when there are any.
[[noreturn]] void force_bite() {
    const err_fatal_record &r = rec();
    char text[5 * kReasonLen + 64];
    char values[kReasonLen];
    blv_snprintf(values, sizeof values, r.format, r.value[0], r.value[1], r.value[2]);
    int n = blv_snprintf(text, sizeof text, "watchdog bite after fatal error: %s:%u:%s", r.file,
                         r.line, values);
    char peer[SYS_M_FAILURE_REASON_LEN + 1] = {};
    if (sys_m_peer_reason_written() && g_err.reason != nullptr)
        std::memcpy(peer, g_err.reason, SYS_M_FAILURE_REASON_LEN);
    for (const char *more : {r.caller_text, static_cast<const char *>(peer), r.reentry_text}) {
        // blv_snprintf counts the terminator: the next piece goes over it.
        if (more[0] == '\0' || n <= 0 || size_t(n) >= sizeof text) continue;
        n += blv_snprintf(text + n - 1, sizeof text - size_t(n - 1), "; %s", more) - 1;
    }
    sim_chip_reset(text);
}

[[noreturn]] void emergency_stop() {
    cache_clean();
    if (!g_err.initialised) {
        if (sys_m_is_external()) sys_m_raise_error_line();
        sys_m_smp2p_set(1, 1);
    }
    force_bite();
}

void legacy_secure_call() {
    uint8_t request[4] = {};
    uint32_t response = 1;
    scm_call(254, 2, request, sizeof request, &response, sizeof response);
}

void raise_external_error_line() {
    if (sys_m_is_external()) sys_m_raise_error_line();
}

uint32_t pack_word(const char *text, size_t at) {
    uint32_t w = 0;
    for (size_t i = 0; i < 4 && text[at + i] != '\0'; ++i) w |= uint32_t(uint8_t(text[at + i])) << (8 * i);
    return w;
}

// An event of 20 characters of text in five words, and one more word.
void log_text_event(uint32_t id, const char *text, uint32_t last) {
    char field[kSmemLogText + 1] = {};
    err_text_copy(field, sizeof field, text);
    smem_log_event6_static(0, id, pack_word(field, 0), pack_word(field, 4), pack_word(field, 8),
                           pack_word(field, 12), pack_word(field, 16), last);
}

void log_to_smem() {
    const err_fatal_record &r = rec();
    const TX_THREAD *t = reinterpret_cast<const TX_THREAD *>(uintptr_t(r.thread_id));
    log_text_event(kSmemLogThread, t != nullptr && t->name != nullptr ? t->name : "",
                   uint32_t(r.thread_id));
    log_text_event(kSmemLogFile, r.file, r.line);
}

void write_failure_reason() {
    if (g_err.reason_written || sys_m_peer_reason_written() || g_err.reason == nullptr)
        return;
    const err_fatal_record &r = rec();
    char *buf = g_err.reason;
    const int n = blv_snprintf(buf, kReasonLen, "%s:%d:", r.file, r.line);
    // The message goes over the prefix's terminator; blv_snprintf counts the
    // terminator, so the whole reason keeps within the 80 bytes.
    if (n > 0)
        blv_snprintf(buf + n - 1, kReasonLen - uint32_t(n), r.format, r.value[0], r.value[1],
                     r.value[2]);
    g_err.reason_written = 1;
}

void tell_modem() { sys_m_smp2p_set(1, 1); }

void wait_for_modem() {
    for (uint32_t i = 0; i < kModemPolls; ++i) {
        if (sys_m_smp2p_modem_state() & kModemAckBit) return;
        dog_hw_kick();
        busywait_us(100000);
    }
}

[[noreturn]] void download_mode_and_bite() {
    rec().timer_at_dload = system_timer_count();
    cache_clean();
    if (scm_dload_mode_get() == 0) dload_clear_magic();
    else if (scm_dload_mode_get() == 1) dload_write_magic_atomic();
    for (uint32_t i = 1; i <= 100; ++i) {   // 50 ms in steps of 500 us
        busywait_us(500);
        if (i % 101 == 0) dog_hw_kick();
    }
    force_bite();
}

[[noreturn]] void pre_reset() {
    err_fatal_record &r = rec();
    if (!g_err.initialised) {
        set_header();
        emergency_stop();
    }
    if (g_err.running) {
        err_text_copy(r.reentry_text, sizeof r.reentry_text, kReentry);
        emergency_stop();
    }
    g_err.running = 1;

    dog_hw_kick();
    r.timer_at_entry = system_timer_count();
    cache_clean();
    dog_hw_kick();

    step(legacy_secure_call);
    step(raise_external_error_line);
    step(log_to_smem);
    step(write_failure_reason);
    step(tell_modem);

    for (auto &slot : r.cb) {
        slot.time = system_timer_count();
        if (slot.function == 0) continue;
        dog_hw_kick();
        r.running_step = slot.function;
        slot.called = 1;
        cache_clean();
        reinterpret_cast<err_crash_cb>(uintptr_t(slot.function))();
    }
    r.time_after_cbs = system_timer_count();
    dog_hw_kick();

    step(wait_for_modem);
    step(cache_clean);
    r.running_step = fn_addr(download_mode_and_bite);
    download_mode_and_bite();
}

// Interrupts off for good (posture: the mask before), the count taken, the
// watchdog kicked.
void stop_everything(uint32_t posture) {
    if (!g_err.running) g_err.saved_posture = posture;
    rec().timer_at_entry = system_timer_count();
    dog_hw_kick();
}

void enter(uint32_t posture, const err_fatal_desc *desc, uint32_t v1, uint32_t v2, uint32_t v3) {
    stop_everything(posture);
    err_save_cpu_context();
    dog_hw_kick();
    // The F3 RAM trace keeps it as {line, subsystem 0, level bit 0x10,
    // format, file}.
    const uint32_t values[3] = {v1, v2, v3};
    f3_trace_save_msg(desc, values, 3, nullptr, 0);
}

void text(const char *copy) {
    if (!g_err.reason_written && !sys_m_peer_reason_written() && g_err.reason != nullptr) {
        std::memcpy(g_err.reason, copy, kReasonLen);
        g_err.reason_written = 1;
    }
}

uint64_t time_now() {
    time_timestamp ts = 0;
    time_get(&ts);
    return ts;
}

constexpr err_fatal_path kPath = {enter, text, time_now, pre_reset};

}  // namespace

extern "C" {

void rcinit_exception_loop(void) {
    for (;;) {
        tx_exception_info info{};
        if (tx_exception_wait(&info) != 0) {
            // Another thread serves the exceptions already: stay out of its way.
            for (;;) tx_thread_suspend(tx_thread_identify());
        }
        stop_everything(tx_interrupt_control(TX_INT_DISABLE));
        tx_thread_suspend(info.thread);
        // The host kernel reports the fault address but no program counter.
        const uint32_t instruction = 0;
        const uint32_t thread = uint32_t(addr(info.thread));
        // The scratch buffer comes with err_init; a fault before that still
        // gets its text.
        char early[ERR_TEXT_LEN] = {};
        char *text = g_err.scratch != nullptr ? g_err.scratch : early;
        blv_snprintf(text, ERR_TEXT_LEN, kExceptionFormat, info.address, instruction, thread);
        MSG_LOG(MSG_LVL_FATAL,
            "ExIPC: Page Fault @ %lx, and instruction addr: %x, TID: %x", info.address,
            instruction, thread);
        blv_uart_tx_direct(text, uint32_t(strnlen(text, ERR_TEXT_LEN)));
        err_fatal_core(instruction, nullptr, "Exception detected", 0, 0, 0);
    }
}

int err_init(void) {
    g_err.hwio = nullptr;
    if (dal_device_attach(DAL_DEVICE_ID_HWIO, &g_err.hwio) != DAL_SUCCESS) {
        g_err.hwio = nullptr;
        MSG_LOG(MSG_LVL_ERROR, "err_init: no register device, fatal path stays minimal");
        return 1;
    }
    g_err.systimer = nullptr;
    if (dal_string_device_attach(TIMETICK_DEVICE_NAME, &g_err.systimer) != DAL_SUCCESS) {
        g_err.systimer = nullptr;
        ERR_FATAL(0, 0, 0);
    }
    g_err.reason = sys_m_failure_reason_buffer();
    if (g_err.reason != nullptr) err_text_copy(g_err.reason, kReasonLen, kSfrInit);

    err_msg_table_init();

    scm_dload_mode_set(0);
    dload_clear_magic();
    if (g_err.scratch == nullptr) g_err.scratch = static_cast<char *>(sys_calloc(1, ERR_TEXT_LEN));

    set_header();
    err_fatal_record &r = rec();
    err_text_copy(r.image_version, sizeof r.image_version, ZV_IMAGE_VERSION);
    err_text_copy(r.image_variant, sizeof r.image_variant, ZV_IMAGE_VARIANT);
    err_text_copy(r.oem_version, sizeof r.oem_version, ZV_OEM_VERSION);
    MSG_LOG(MSG_LVL_LOW, "err_init: fatal-error service ready");
    g_err.initialised = 1;
    return 1;
}

void err_reset_install(void) { err_fatal_path_install(&kPath); }

}  // extern "C"
