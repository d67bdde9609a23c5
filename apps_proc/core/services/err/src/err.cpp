// The fatal-error path: record, reason, crash callbacks, the modem, and the
// reset through a watchdog bite. It takes no lock and allocates nothing;
// with interrupts off on one CPU nothing else runs while it does its work.
#include "err.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "blv_print.h"
#include "busywait.h"
#include "dal.h"
#include "dog.h"
#include "err_deps.h"
#include "memheap.h"
#include "msg.h"
#include "f3_trace.h"
#include "sim_chip.h"
#include "sim_kernel.h"
#include "smem_log.h"
#include "timetick.h"
#include "zvrt_mem.h"

#ifndef ZV_IMAGE_VARIANT
#define ZV_IMAGE_VARIANT "host"
#endif
#ifndef ZV_OEM_VERSION
#define ZV_OEM_VERSION "BELVRA.HOST"
#endif

// The crash tools read the record from a RAM dump: its layout is fixed.
static_assert(sizeof(err_crash_cb_slot) == 24);
// A fatal error's descriptor is read as a message's full descriptor.
static_assert(sizeof(err_fatal_desc) == sizeof(msg_const_type));
static_assert(offsetof(err_fatal_desc, ss_mask) == offsetof(msg_const_type, desc.ss_mask));
static_assert(offsetof(err_fatal_desc, fmt) == offsetof(msg_const_type, fmt));
static_assert(offsetof(err_fatal_desc, fname) == offsetof(msg_const_type, fname));
static_assert(offsetof(err_fatal_record, thread_id) == 24);
static_assert(offsetof(err_fatal_record, line) == 36);
static_assert(offsetof(err_fatal_record, file) == 64);
static_assert(offsetof(err_fatal_record, value) == 196);
static_assert(offsetof(err_fatal_record, reentry_text) == 288);
static_assert(offsetof(err_fatal_record, cb) == 392);
static_assert(offsetof(err_fatal_record, running_step) == 640);
static_assert(offsetof(err_fatal_record, image_version) == 656);
static_assert(sizeof(err_fatal_record) == 1040);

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

struct MsgEntry {
    uint8_t count;
    char name[8];
    uint16_t line;
    uint8_t flag;
};

struct ErrState {
    err_fatal_record record;
    uint32_t initialised;      // set last by err_init
    uint32_t reason_written;
    uint32_t running;          // the pre-reset sequence has started
    uint32_t saved_posture;
    char *reason;              // the system monitor's failure-reason buffer
    char *scratch;             // 80 zeroed bytes for exception texts
    dal_device_handle hwio;    // the chip's register regions
    dal_device_handle systimer;
    // Error-message record table.
    MsgEntry msg[ERR_MSG_RECORDS];
    uint32_t msg_added;
    uint32_t msg_missed;
    TX_MUTEX msg_mutex;
    uint32_t msg_initialised;
    uint32_t msg_enabled;
};

ErrState g_err = {.msg_enabled = 1};

err_fatal_record &rec() { return g_err.record; }

uint64_t addr(const void *p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }
template <typename F>
uint64_t fn_addr(F *f) {
    return uint64_t(reinterpret_cast<uintptr_t>(f));
}

void copy_cut(char *dst, size_t size, const char *src) {
    size_t n = 0;
    if (src != nullptr)
        while (n + 1 < size && src[n] != '\0') ++n;
    if (n) std::memcpy(dst, src, n);
    std::memset(dst + n, 0, size - n);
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
// failure led to it: the record's position and values, the caller's text
// and the reentrancy text when there are any.
[[noreturn]] void force_bite() {
    const err_fatal_record &r = rec();
    char text[4 * kReasonLen + 64];
    char values[kReasonLen];
    blv_snprintf(values, sizeof values, r.format, r.value[0], r.value[1], r.value[2]);
    int n = blv_snprintf(text, sizeof text, "watchdog bite after fatal error: %s:%u:%s", r.file,
                         r.line, values);
    for (const char *more : {r.caller_text, r.reentry_text}) {
        // blv_snprintf counts the terminator: the next piece goes over it.
        if (more[0] == '\0' || n <= 0 || size_t(n) >= sizeof text) continue;
        n += blv_snprintf(text + n - 1, sizeof text - size_t(n - 1), "; %s", more) - 1;
    }
    sim_chip_reset(text);
}

[[noreturn]] void emergency_stop() {
    cache_clean();
    if (!g_err.initialised) {
        if (err_tmp::sys_m_is_external()) err_tmp::sys_m_raise_error_line();
        err_tmp::sys_m_smp2p_set(1, 1);
    }
    force_bite();
}

void legacy_secure_call() {
    uint8_t request[4] = {};
    uint32_t response = 1;
    err_tmp::scm_call(254, 2, request, sizeof request, &response, sizeof response);
}

void raise_external_error_line() {
    if (err_tmp::sys_m_is_external()) err_tmp::sys_m_raise_error_line();
}

uint32_t pack_word(const char *text, size_t at) {
    uint32_t w = 0;
    for (size_t i = 0; i < 4 && text[at + i] != '\0'; ++i) w |= uint32_t(uint8_t(text[at + i])) << (8 * i);
    return w;
}

// An event of 20 characters of text in five words, and one more word.
void log_text_event(uint32_t id, const char *text, uint32_t last) {
    char field[kSmemLogText + 1] = {};
    copy_cut(field, sizeof field, text);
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
    if (g_err.reason_written || err_tmp::sys_m_peer_reason_written() || g_err.reason == nullptr)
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

void tell_modem() { err_tmp::sys_m_smp2p_set(1, 1); }

void wait_for_modem() {
    for (uint32_t i = 0; i < kModemPolls; ++i) {
        if (err_tmp::sys_m_smp2p_modem_state() & kModemAckBit) return;
        dog_hw_kick();
        busywait_us(100000);
    }
}

[[noreturn]] void download_mode_and_bite() {
    rec().timer_at_dload = system_timer_count();
    cache_clean();
    if (err_tmp::scm_dload_mode_get() == 0) err_tmp::dload_clear_magic();
    else if (err_tmp::scm_dload_mode_get() == 1) err_tmp::dload_write_magic_atomic();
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
        copy_cut(r.reentry_text, sizeof r.reentry_text, kReentry);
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

// Interrupts off for good, the count taken, the watchdog kicked.
void stop_everything() {
    const uint32_t posture = tx_interrupt_control(TX_INT_DISABLE);
    if (!g_err.running) g_err.saved_posture = posture;
    rec().timer_at_entry = system_timer_count();
    dog_hw_kick();
}

void enter(const err_fatal_desc *desc, uint32_t v1, uint32_t v2, uint32_t v3) {
    stop_everything();
    err_tmp::err_save_cpu_context();
    dog_hw_kick();
    rec().desc = addr(desc);
    // The F3 RAM trace keeps it as the last message before the reset.
    const uint32_t values[3] = {v1, v2, v3};
    f3_trace_save_msg(desc, values, 3, nullptr, 0);
}

// Base name for the message table: after the last '/' or '\', up to the
// first '.' or 8 characters.
void base_name(const char *path, char out[8]) {
    std::memset(out, 0, 8);
    if (path == nullptr) return;
    const char *start = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/' || *p == '\\') start = p + 1;
    for (int i = 0; i < 8 && start[i] != '\0' && start[i] != '.'; ++i) out[i] = start[i];
}

// Before the scheduler starts only one flow of control runs, so the table's
// kernel mutex is neither needed nor usable then.
bool msg_lock() {
    if (tx_thread_system_state() == TX_INITIALIZE_IN_PROGRESS) return true;
    return tx_mutex_get(&g_err.msg_mutex, TX_WAIT_FOREVER) == TX_SUCCESS;
}

void msg_unlock() {
    if (tx_thread_system_state() != TX_INITIALIZE_IN_PROGRESS) tx_mutex_put(&g_err.msg_mutex);
}

}  // namespace

extern "C" {

void err_fatal(const err_fatal_desc *desc, uint32_t v1, uint32_t v2, uint32_t v3) {
    enter(desc, v1, v2, v3);
    if (desc == nullptr) err_fatal_core(0, nullptr, ERR_FATAL_FORMAT, v1, v2, v3);
    err_fatal_core(desc->line, desc->fname, desc->fmt, v1, v2, v3);
}

void err_fatal_0(const err_fatal_desc *desc) { err_fatal(desc, 0, 0, 0); }
void err_fatal_1(const err_fatal_desc *desc, uint32_t v1) { err_fatal(desc, v1, 0, 0); }
void err_fatal_2(const err_fatal_desc *desc, uint32_t v1, uint32_t v2) {
    err_fatal(desc, v1, v2, 0);
}

void err_fatal_text(const err_fatal_desc *desc, const char *text, uint32_t len) {
    char copy[ERR_TEXT_LEN] = {};
    if (text != nullptr) std::memcpy(copy, text, strnlen(text, len < 79 ? len : 79));
    std::memcpy(rec().caller_text, copy, sizeof copy);
    if (!g_err.reason_written && !err_tmp::sys_m_peer_reason_written() && g_err.reason != nullptr) {
        std::memcpy(g_err.reason, copy, kReasonLen);
        g_err.reason_written = 1;
    }
    err_fatal(desc, 0, 0, 0);
}

void err_fatal_core(uint32_t line, const char *file, const char *format, uint32_t v1, uint32_t v2,
                    uint32_t v3) {
    err_fatal_record &r = rec();
    r.time = err_tmp::time_get();
    if (r.thread_id == 0) r.thread_id = addr(tx_thread_identify());
    r.line = line;
    copy_cut(r.file, sizeof r.file, file);
    copy_cut(r.format, sizeof r.format, format ? format : ERR_FATAL_FORMAT);
    r.value[0] = v1;
    r.value[1] = v2;
    r.value[2] = v3;
    pre_reset();
}

void rcinit_exception_loop(void) {
    for (;;) {
        tx_exception_info info{};
        if (tx_exception_wait(&info) != 0) {
            // Another thread serves the exceptions already: stay out of its way.
            for (;;) tx_thread_suspend(tx_thread_identify());
        }
        stop_everything();
        tx_thread_suspend(info.thread);
        // The host kernel reports the fault address but no program counter.
        const uint32_t instruction = 0;
        const uint32_t thread = uint32_t(addr(info.thread));
        // The scratch buffer comes with err_init; a fault before that still
        // gets its text.
        char early[ERR_TEXT_LEN] = {};
        char *text = g_err.scratch != nullptr ? g_err.scratch : early;
        blv_snprintf(text, ERR_TEXT_LEN, kExceptionFormat, info.address, instruction, thread);
        MSG(MSG_SSID_DFLT, MSG_LVL_FATAL,
            "ExIPC: Page Fault @ %lx, and instruction addr: %x, TID: %x", info.address,
            instruction, thread);
        err_tmp::blv_uart_tx_direct(text, uint32_t(strnlen(text, ERR_TEXT_LEN)));
        err_fatal_core(instruction, nullptr, "Exception detected", 0, 0, 0);
    }
}

int err_crash_cb_register(err_crash_cb cb) {
    if (cb == nullptr) return 0;
    const uint32_t posture = tx_interrupt_control(TX_INT_DISABLE);
    int stored = 0;
    for (auto &slot : rec().cb) {
        if (slot.function == 0) {
            slot.function = fn_addr(cb);
            stored = 1;
            break;
        }
    }
    tx_interrupt_control(posture);
    return stored;
}

int err_init(void) {
    g_err.hwio = nullptr;
    if (dal_device_attach(DAL_DEVICE_ID_HWIO, &g_err.hwio) != DAL_SUCCESS) {
        g_err.hwio = nullptr;
        MSG(MSG_SSID_DFLT, MSG_LVL_ERROR, "err_init: no register device, fatal path stays minimal");
        return 1;
    }
    g_err.systimer = nullptr;
    if (dal_string_device_attach(TIMETICK_DEVICE_NAME, &g_err.systimer) != DAL_SUCCESS) {
        g_err.systimer = nullptr;
        ERR_FATAL(0, 0, 0);
    }
    g_err.reason = err_tmp::sys_m_failure_reason_buffer();
    if (g_err.reason != nullptr) copy_cut(g_err.reason, kReasonLen, kSfrInit);

    std::memset(g_err.msg, 0, sizeof g_err.msg);
    g_err.msg_added = g_err.msg_missed = 0;
    if (!g_err.msg_initialised) {
        std::memset(&g_err.msg_mutex, 0, sizeof g_err.msg_mutex);
        if (tx_mutex_create(&g_err.msg_mutex, "err_msg", TX_INHERIT) == TX_SUCCESS)
            g_err.msg_initialised = 1;
    }

    err_tmp::scm_dload_mode_set(0);
    err_tmp::dload_clear_magic();
    if (g_err.scratch == nullptr) g_err.scratch = static_cast<char *>(sys_calloc(1, ERR_TEXT_LEN));

    set_header();
    err_fatal_record &r = rec();
    copy_cut(r.image_version, sizeof r.image_version, ZV_IMAGE_VERSION);
    copy_cut(r.image_variant, sizeof r.image_variant, ZV_IMAGE_VARIANT);
    copy_cut(r.oem_version, sizeof r.oem_version, ZV_OEM_VERSION);
    MSG(MSG_SSID_DFLT, MSG_LVL_LOW, "err_init: fatal-error service ready");
    g_err.initialised = 1;
    return 1;
}

void err_msg_hit_record(uint16_t line, const char *path) {
    if (!g_err.msg_initialised || !g_err.msg_enabled) return;
    char name[8];
    base_name(path, name);
    if (!msg_lock()) return;
    bool counted = false;
    MsgEntry *free_entry = nullptr;
    for (auto &e : g_err.msg) {
        if (e.count != 0 && e.line == line && std::memcmp(e.name, name, 8) == 0) {
            if (e.count < 255) {
                ++e.count;
                counted = true;
            }
            free_entry = nullptr;
            break;
        }
        if (e.count == 0 && free_entry == nullptr) free_entry = &e;
    }
    if (!counted && free_entry != nullptr) {
        std::memcpy(free_entry->name, name, 8);
        free_entry->line = line;
        free_entry->flag = 0;
        free_entry->count = 1;
        ++g_err.msg_added;
        counted = true;
    }
    if (!counted && g_err.msg_missed != 0xFFFFFFFFu) ++g_err.msg_missed;
    msg_unlock();
}

int err_msg_record_get(uint32_t index, err_msg_record *out) {
    if (!g_err.msg_initialised || index >= ERR_MSG_RECORDS || out == nullptr) return 1;
    const MsgEntry &e = g_err.msg[index];
    out->count = e.count;
    std::memcpy(out->file, e.name, 8);
    out->line = e.line;
    return 0;
}

int err_msg_record_clear(uint32_t index) {
    if (!g_err.msg_initialised || !g_err.msg_enabled) return 1;
    if (index == ERR_MSG_CLEAR_ALL) {
        std::memset(g_err.msg, 0, sizeof g_err.msg);
        return 0;
    }
    if (index >= ERR_MSG_RECORDS) return 1;
    g_err.msg[index] = MsgEntry{};
    return 0;
}

uint32_t err_msg_record_added(void) { return g_err.msg_added; }
uint32_t err_msg_record_missed(void) { return g_err.msg_missed; }

const err_fatal_record *err_fatal_record_get(void) { return &g_err.record; }

}  // extern "C"
