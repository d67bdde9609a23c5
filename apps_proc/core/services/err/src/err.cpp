// The fatal-error service's interface: the entry points, the crash record,
// the crash callbacks and the error-message record table. The pre-reset
// sequence is the image's (err_reset.h): it installs itself here before the
// kernel starts. A program without it (a unit test of a lower component)
// resets at once with the failure's position and values.
#include "err.h"

#include <cstddef>
#include <cstring>

#include "err_fatal_path.h"
#include "hw_io.h"
#include "zv_rtos.h"

// The crash tools read the record from a RAM dump: its layout is fixed.
static_assert(sizeof(err_crash_cb_slot) == 24);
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

struct MsgEntry {
    uint8_t count;
    char name[8];
    uint16_t line;
    uint8_t flag;
};

struct ErrState {
    err_fatal_record record;
    const err_fatal_path *path;   // the image's pre-reset sequence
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

// Appends to a bounded text; the last byte always stays a terminator.
class Text {
public:
    Text(char *dst, size_t size) : dst_(dst), size_(size) { dst_[0] = '\0'; }
    void put(char c) {
        if (len_ + 1 < size_) {
            dst_[len_++] = c;
            dst_[len_] = '\0';
        }
    }
    void put(const char *s) {
        for (; s != nullptr && *s != '\0'; ++s) put(*s);
    }
    void number(uint32_t v, unsigned base, bool is_signed) {
        if (is_signed && int32_t(v) < 0) {
            put('-');
            v = 0u - v;
        }
        char digits[12];
        int n = 0;
        do {
            const uint32_t d = v % base;
            digits[n++] = char(d < 10 ? '0' + d : 'a' + d - 10);
            v /= base;
        } while (v != 0);
        while (n > 0) put(digits[--n]);
    }

private:
    char *dst_;
    size_t size_;
    size_t len_ = 0;
};

// The stop of a program that has no pre-reset sequence: the chip resets with
// "fatal error: file:line:" and the message format filled with the values
// (%d, %u, %x; anything else is copied), then the caller's text.
[[noreturn]] void stop_without_sequence() {
    const err_fatal_record &r = rec();
    char reason[2 * ERR_TEXT_LEN + ERR_FILE_LEN + 48];
    Text t(reason, sizeof reason);
    t.put("fatal error: ");
    t.put(r.file);
    t.put(':');
    t.number(r.line, 10, false);
    t.put(':');
    uint32_t next = 0;
    for (const char *p = r.format; *p != '\0'; ++p) {
        const char c = p[1];
        if (*p == '%' && (c == 'd' || c == 'u' || c == 'x') && next < 3) {
            t.number(r.value[next++], c == 'x' ? 16 : 10, c == 'd');
            ++p;
        } else {
            t.put(*p);
        }
    }
    if (r.caller_text[0] != '\0') {
        t.put("; ");
        t.put(r.caller_text);
    }
    sim_chip_reset(reason);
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
    const uint32_t posture = tx_interrupt_control(TX_INT_DISABLE);
    if (const err_fatal_path *path = g_err.path) path->enter(posture, desc, v1, v2, v3);
    rec().desc = addr(desc);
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
    if (const err_fatal_path *path = g_err.path) path->text(copy);
    err_fatal(desc, 0, 0, 0);
}

void err_fatal_core(uint32_t line, const char *file, const char *format, uint32_t v1, uint32_t v2,
                    uint32_t v3) {
    err_fatal_record &r = rec();
    const err_fatal_path *path = g_err.path;
    r.time = path ? path->time() : 0;
    if (r.thread_id == 0) r.thread_id = addr(tx_thread_identify());
    r.line = line;
    err_text_copy(r.file, sizeof r.file, file);
    err_text_copy(r.format, sizeof r.format, format ? format : ERR_FATAL_FORMAT);
    r.value[0] = v1;
    r.value[1] = v2;
    r.value[2] = v3;
    if (path) path->pre_reset();
    stop_without_sequence();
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

void err_fatal_path_install(const err_fatal_path *path) { g_err.path = path; }

void err_text_copy(char *field, size_t size, const char *text) {
    size_t n = 0;
    if (text != nullptr)
        while (n + 1 < size && text[n] != '\0') ++n;
    if (n) std::memcpy(field, text, n);
    std::memset(field + n, 0, size - n);
}

err_fatal_record *err_fatal_record_edit(void) { return &g_err.record; }

void err_msg_table_init(void) {
    std::memset(g_err.msg, 0, sizeof g_err.msg);
    g_err.msg_added = g_err.msg_missed = 0;
    if (!g_err.msg_initialised) {
        std::memset(&g_err.msg_mutex, 0, sizeof g_err.msg_mutex);
        if (tx_mutex_create(&g_err.msg_mutex, "err_msg", TX_INHERIT) == TX_SUCCESS)
            g_err.msg_initialised = 1;
    }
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
