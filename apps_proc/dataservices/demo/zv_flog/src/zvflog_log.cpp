// The flash-log service's logging for application modules: named log
// applications whose lines are buffered and flushed into
// /datatx/<name>/<name>.log (the newest records that fit the capacity, each
// followed by the byte 3), and lines mirrored to the host while host log is
// on. Module calls pass module addresses; each is checked with its length
// against the calling module's memory before anything is read or written.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>

#include "diag_module.h"
#include "net_port.h"
#include "zvapi_fs.h"
#include "zvflog_state.h"
#include "zvrt_guard.h"
#include "zvrt_mem.h"

namespace zvflog {
// Keeps a linked list of named log records, headed by g_apps, and turns a format plus 32-bit words
// into a line of at most 255 characters for a record's buffer, the host, or both. A record is
// registered first and then found by its handle. Appended lines are counted, and at the threshold
// a flush merges the buffer with what the log file already holds. g_list_lock covers the list,
// g_state.lock covers logging and sending, and a record's own lock covers its buffer. Where the
// last two are held together, the service lock is taken first.
zvflog_app_record *g_apps = nullptr;
}

namespace {

using namespace zvflog;

#define FLOG(...) MSG_LOG_SPRINTF(MSG_LVL_HIGH, __VA_ARGS__)

constexpr char kSeparator = 3;
// The module log call spends a0 on the count, which leaves nine words, a1 to a9; the print call is
// held to the same limit.
constexpr uint32_t kMaxArgs = 9;
// 255 leaves room for the terminating zero in the 256-byte fields, such as a record's name.
constexpr uint32_t kLineMax = kPathField - 1;
constexpr uint32_t kDirMode = 0x1FFu;

// Records are looked up and changed under this lock (the service lock is
// not taken for registration, as the module's own threads call it).
zvrt::LazyMutex g_list_lock;

// Both callers hold g_list_lock, which keeps the list still during the walk.
zvflog_app_record *find_by_handle(uint32_t handle) {
    for (zvflog_app_record *a = g_apps; a != nullptr; a = a->next)
        if (a->handle == handle) return a;
    return nullptr;
}

uint32_t zvflog_new_handle() {
    uint32_t h;
    do {
        // Zero is drawn again because the log and deregister calls treat a zero handle as invalid
        // input; a handle in use is drawn again so that each one names a single record.
        h = ssl_tz_prng_get_u32();
    } while (h == 0 || find_by_handle(h) != nullptr);
    return h;
}

// Drops the oldest record of buf (text of length *len, capacity cap): false
// when no separator is there.
bool drop_oldest(char *buf, size_t *len, size_t cap) {
    // The scan may take in the terminator but stops at the buffer's cap + 1 bytes, because a file
    // read can fill all of them and leave *len at cap + 1.
    const char *sep = static_cast<const char *>(memchr(buf, kSeparator, std::min(*len + 1, cap + 1)));
    if (sep == nullptr) return false;
    const size_t at = size_t(sep - buf);
    // A separator in the buffer's last byte has nothing after it to keep, so the text becomes
    // empty.
    if (at >= cap) {
        *len = 0;
    } else {
        // With "a", 3, "b", 3 the length is 4 and the separator is at 1: two bytes move to the
        // front and the length becomes 2.
        memmove(buf, sep + 1, *len - at - 1);
        *len -= at + 1;
    }
    buf[*len] = 0;
    return true;
}

// Adds one line and its separator, giving up the oldest records to make room. A line that is
// dropped is reported only in the message log, since there is no result for the caller.
void zvflog_append_to_buffer(const char *line, size_t length, zvflog_app_record *app) {
    bool flush = false;
    {
        zvrt::MutexGuard held(&app->lock);
        if (app->buffer == nullptr) {
            FLOG("Memory for logging not allocated \n");
            return;
        }
        // The separator needs a byte too, so a capacity of 1024 takes a line of at most 1023. Past
        // this check the loop below can make room by emptying the buffer.
        if (length + 1 > app->capacity) {
            FLOG("Log buffer size is greater than max capacity. Dropping\n");
            return;
        }
        size_t have = strnlen(app->buffer, app->capacity);
        // With 1000 bytes held, a 49-character line and a capacity of 1024, records go until at
        // most 974 bytes are left.
        while (have + length + 1 > app->capacity) {
            if (!drop_oldest(app->buffer, &have, app->capacity)) {
                FLOG("Cannot find the identifer Dropping\n");
                return;
            }
        }
        memcpy(app->buffer + have, line, length);
        app->buffer[have + length] = kSeparator;
        // This index can equal the capacity, which is why the buffer has one byte more than that.
        // The next append finds the end of the text by this zero.
        app->buffer[have + length + 1] = 0;
        // Counts lines since the last threshold flush; a flush started elsewhere does not reset
        // it. It restarts even if the flush then fails, so the next try comes a full threshold
        // later.
        if (++app->count >= app->threshold) {
            FLOG("Write to file called.\n");
            app->count = 0;
            flush = true;
        }
    }
    // The flush takes app->lock itself, so it runs only after the guard above has released it.
    if (flush) zvflog_flush_to_file(app);
}

// Both callers hold g_state.lock while the flag is read and the packet is sent.
void send_line(const char *line, size_t length) {
    if (g_state.host_log) zvflog_send_packet(1, 5, 0, 0, line, uint32_t(length));
}

// Formats a line from a format and word arguments; "%s" arguments are
// module texts when from_module, else host texts.
std::string format_line(const std::string &fmt, const uint32_t *args, uint32_t count, bool from_module) {
    std::string out;
    uint32_t next = 0;
    // A conversion with no word left gets 0, so "to host %d" without arguments gives "to host 0".
    auto word = [&]() { return next < count ? args[next++] : 0u; };
    for (size_t i = 0; i < fmt.size() && out.size() < kLineMax; ++i) {
        if (fmt[i] != '%') {
            out.push_back(fmt[i]);
            continue;
        }
        size_t j = i + 1;
        while (j < fmt.size() && strchr("-+ #0123456789.lh", fmt[j]) != nullptr) ++j;
        // A format that ends inside a conversion loses that unfinished tail.
        if (j >= fmt.size()) break;
        std::string spec = fmt.substr(i, j - i);
        // Arguments are 32-bit words, so the length modifiers must go or snprintf would read
        // another size: "%08lx" becomes "%08x". The erase starts after the percent sign to keep
        // it.
        spec.erase(std::remove_if(spec.begin() + 1, spec.end(), [](char c) { return c == 'l' || c == 'h'; }),
                   spec.end());
        char tmp[kPathField];
        tmp[0] = 0;
        const char conv = fmt[j];
        switch (conv) {
        case '%': strcpy(tmp, "%"); break;
        case 'd':
        case 'i': snprintf(tmp, sizeof tmp, (spec + 'd').c_str(), int(word())); break;
        case 'u':
        case 'x':
        case 'X':
        case 'o': snprintf(tmp, sizeof tmp, (spec + conv).c_str(), unsigned(word())); break;
        case 'c': snprintf(tmp, sizeof tmp, (spec + 'c').c_str(), int(uint8_t(word()))); break;
        case 'p': snprintf(tmp, sizeof tmp, "0x%08x", unsigned(word())); break;
        case 's': {
            const uint32_t va = word();
            std::string s;
            if (from_module) {
                char c = 0;
                // Bytes are checked and copied singly, so a text may end right before memory the
                // module does not own. An unreadable byte ends the text and keeps what was read so
                // far.
                for (uint32_t k = 0; k < kLineMax && zvrt_user_range_host(va + k, 1) != nullptr &&
                                     zvrt_copy_from_user(&c, 1, va + k, 1) == 0 && c != 0;
                     ++k)
                    s.push_back(c);
            }
            snprintf(tmp, sizeof tmp, (spec + 's').c_str(), s.c_str());
            break;
        }
        // An unknown conversion is copied as written and uses up no argument word.
        default: snprintf(tmp, sizeof tmp, "%s", fmt.substr(i, j - i + 1).c_str()); break;
        }
        out += tmp;
        i = j;
    }
    if (out.size() > kLineMax) out.resize(kLineMax);
    return out;
}

// A module's text of at most max characters, or false.
bool module_text(uint32_t va, uint32_t max, std::string *out) {
    out->clear();
    // The index runs up to max itself to leave room for the terminator: with max 255, a zero at
    // index 255 is accepted and a 256th character is refused.
    for (uint32_t i = 0; i <= max; ++i) {
        char c = 0;
        // The first test refuses a text that would wrap past the top of the 32-bit address space.
        if (va + i < va || zvrt_user_range_host(va + i, 1) == nullptr ||
            zvrt_copy_from_user(&c, 1, va + i, 1) != 0)
            return false;
        if (c == 0) return true;
        out->push_back(c);
    }
    return false;
}

// The format of a module's message descriptor, or false.
bool module_format(uint32_t desc, std::string *fmt) {
    msg_module_const md{};
    if (desc == 0 || zvrt_user_range_host(desc, sizeof md) == nullptr ||
        zvrt_copy_from_user(&md, sizeof md, desc, sizeof md) != 0)
        return false;
    return module_text(md.fmt, 4096, fmt);
}

// Buffers a line for the record and mirrors it to the host. The append reports nothing back, so a
// line that did not fit still returns 0 and is still offered to the host.
int32_t zvflog_log(uint32_t handle, const std::string &line) {
    zvflog_app_record *app;
    {
        zvrt::MutexGuard held(g_list_lock.get());
        app = find_by_handle(handle);
    }
    if (app == nullptr) {
        FLOG("Invalid handle [0x%x] passed by the caller\n", unsigned(handle));
        return -7;
    }
    zvrt::MutexGuard held(&g_state.lock);
    zvflog_append_to_buffer(line.data(), line.size(), app);
    send_line(line.data(), line.size());
    return 0;
}

int32_t module_register(uint32_t out_va, uint32_t name_va) {
    std::string name;
    if (out_va == 0 || name_va == 0) {
        FLOG("Invalid input parameters - handle [0x%x], app_name[0x%x]\n", unsigned(out_va), unsigned(name_va));
        return -2;
    }
    // Both addresses are checked before registering, so a call refused here leaves no record
    // behind.
    if (zvrt_user_range_host(out_va, 4) == nullptr || !module_text(name_va, kLineMax, &name)) return -1;
    uint32_t handle = 0;
    const int32_t rc = zvflog_register_app(&handle, name.c_str());
    if (rc == 0 && zvrt_copy_to_user(out_va, 4, &handle, 4) != 0) return -1;
    return rc;
}

int32_t zvflog_log_call(uint32_t handle, uint32_t desc, uint32_t count, const uint32_t *args) {
    if (handle == 0) {
        FLOG("Invalid input parameters - handle [0x%x]\n", unsigned(handle));
        return -2;
    }
    if (desc == 0) return -1;
    std::string fmt;
    if (!module_format(desc, &fmt)) return -1;
    const std::string line = format_line(fmt, args, std::min(count, kMaxArgs), true);
    const int32_t rc = zvflog_log(handle, line);
    // An unknown handle counts as success for a module; zvflog_log_text passes the -7 on to its
    // caller.
    return rc == -7 ? 0 : rc;
}

// zvflog_print: the line goes to the host only, unbuffered.
int32_t zvflog_print_call(uint32_t desc, uint32_t count, const uint32_t *args) {
    std::string fmt;
    if (desc == 0 || !module_format(desc, &fmt)) return -1;
    const std::string line = format_line(fmt, args, std::min(count, kMaxArgs), true);
    zvrt::MutexGuard held(&g_state.lock);
    send_line(line.data(), line.size());
    return 0;
}

}  // namespace

namespace zvflog {

std::string log_dir(const char *name) { return std::string("/datatx/") + name; }
std::string log_path(const char *name) { return log_dir(name) + "/" + name + ".log"; }

zvflog_app_record *find_app_by_name(std::string_view name) {
    zvrt::MutexGuard held(g_list_lock.get());
    for (zvflog_app_record *a = g_apps; a != nullptr; a = a->next)
        if (name == a->name) return a;
    return nullptr;
}

// Rewrites the log file as its newest records followed by the buffered ones. The buffer is emptied
// only after a complete write, so after a failure its lines wait for the next flush.
int32_t zvflog_flush_to_file(zvflog_app_record *app) {
    const std::string dir = log_dir(app->name), path = log_path(app->name);
    // The result is ignored because the directory usually exists already; if it could not be made,
    // the open below fails.
    fs_mkdir(dir.c_str(), kDirMode);
    zvrt::MutexGuard held(&app->lock);
    const size_t pending = app->buffer == nullptr ? 0 : strnlen(app->buffer, app->capacity);
    if (pending == 0) {
        FLOG("No need to write in file \n");
        return 0;
    }
    int32_t fd = -1;
    if (fs_open(path.c_str(), ZVAPI_FS_O_RDWR | ZVAPI_FS_O_CREAT, &fd) != 0) {
        FLOG("Error in file creation or opening %d error \n", -1);
        return -1;
    }
    const size_t cap = app->capacity;
    std::string work(cap + 1, '\0');
    efs_stat_info st{};
    if (fs_stat(path.c_str(), &st) != 0) {
        FLOG("Error %d in reading file stats \n", -1);
        fs_close(fd);
        return -1;
    }
    // A larger file would not fit work. It is deleted and the buffer kept, so the next flush
    // starts a new file.
    if (st.st_size > cap + 1) {
        FLOG("File size is greater than max capacity. Closing the old file.\n");
        fs_close(fd);
        fs_unlink(path.c_str());
        return -1;
    }
    int32_t got = 0;
    if (st.st_size != 0 && (fs_read(fd, work.data(), uint32_t(st.st_size), &got) != 0 || got < 0)) {
        FLOG("Error %d in reading file \n", int(got));
        fs_close(fd);
        return -1;
    }
    size_t have = size_t(got);
    // With a capacity of 1024 and 120 bytes pending, the file's part shrinks to at most 904. If no
    // separator is found, the function returns before the file is truncated.
    while (have + pending > cap) {
        if (!drop_oldest(work.data(), &have, cap)) {
            FLOG("Cannot find the identifer. Dropping\n");
            fs_close(fd);
            return -1;
        }
    }
    fs_close(fd);
    // Truncating comes only after the old records are in work, and it removes any tail longer than
    // the new contents.
    if (fs_open(path.c_str(), ZVAPI_FS_O_RDWR | ZVAPI_FS_O_CREAT | ZVAPI_FS_O_TRUNC, &fd) != 0) {
        FLOG("Error in file creation or opening. %d error\n", -1);
        return -1;
    }
    memcpy(work.data() + have, app->buffer, pending);
    have += pending;
    int32_t written = 0;
    int64_t pos = 0;
    fs_seek(fd, 0, ZVAPI_FS_SEEK_SET, &pos);
    const bool ok = fs_write(fd, work.data(), uint32_t(have), &written) == 0 && size_t(written) == have;
    if (ok) {
        // One zero empties the buffer, since its length is measured up to the first zero.
        app->buffer[0] = 0;
        FLOG("Bytes %d written to file %s\n", int(written), path.c_str());
    }
    fs_close(fd);
    return ok ? 0 : -1;
}

// Takes no lock, so no other thread may be using the records. Lines not yet flushed are discarded
// with their buffers.
void forget_apps() {
    while (g_apps != nullptr) {
        zvflog_app_record *a = g_apps;
        g_apps = a->next;
        free(a->buffer);
        zvrt_mutex_destroy(&a->lock);
        delete a;
    }
}

}  // namespace zvflog

extern "C" {

int32_t zvflog_register_app(uint32_t *handle, const char *name) {
    if (handle == nullptr || name == nullptr) {
        FLOG("Invalid input parameters - handle [0x%x], app_name[0x%x]\n", unsigned(uintptr_t(handle)),
             unsigned(uintptr_t(name)));
        return -2;
    }
    // The name is a directory and file name: nothing that leaves "/datatx/".
    const std::string_view n(name, strnlen(name, kLineMax));
    // safe_name allows subdirectories, but this name is also the file's name, so a slash is
    // refused as well.
    if (!safe_name(n, kLineMax) || n.find('/') != std::string_view::npos) return -2;
    zvrt::MutexGuard held(g_list_lock.get());
    for (zvflog_app_record *a = g_apps; a != nullptr; a = a->next)
        if (n == a->name) {
            *handle = a->handle;
            // A second registration shares the first one's record and handle. No use count is
            // kept, so one deregistration ends it for both.
            return 0;
        }
    auto *app = new (std::nothrow) zvflog_app_record;
    // The record's default capacity of 1024 plus the terminator, zeroed so that the text starts
    // empty.
    char *buffer = static_cast<char *>(calloc(1025, 1));
    if (app == nullptr || buffer == nullptr) {
        FLOG("Resource allocation failure\n");
        delete app;
        free(buffer);
        return -3;
    }
    zvrt_mutex_init(&app->lock);
    memcpy(app->name, n.data(), n.size());
    app->handle = zvflog_new_handle();
    app->buffer = buffer;
    app->next = g_apps;
    g_apps = app;
    *handle = app->handle;
    FLOG("Successfully registered the application and allocated handle[0x%x -> 0x%x]\n",
         unsigned(uintptr_t(handle)), unsigned(app->handle));
    return 0;
}

int32_t zvflog_deregister_app(uint32_t handle) {
    if (handle == 0) {
        FLOG("Invalid input parameters - handle [0x%x]\n", unsigned(handle));
        return -2;
    }
    zvflog_app_record *app = nullptr;
    {
        zvrt::MutexGuard held(g_list_lock.get());
        // zvflog_unlink_handle: the record leaves the list here
        for (zvflog_app_record **pp = &g_apps; *pp != nullptr; pp = &(*pp)->next)
            if ((*pp)->handle == handle) {
                // pp points at the link that led here, so removing the first record updates g_apps
                // with no special case.
                app = *pp;
                *pp = app->next;
                break;
            }
    }
    if (app == nullptr) {
        FLOG("Invalid handle [0x%x] passed by the caller\n", unsigned(handle));
        return -7;
    }
    FLOG(" De-registering the application info pertaining to the handle[0x%x]\n", unsigned(handle));
    {
        // A flush or log of the record in progress ends before it goes.
        zvrt::MutexGuard service(&g_state.lock);
        zvrt::MutexGuard held(&app->lock);
        free(app->buffer);
        app->buffer = nullptr;
    }
    // The guard's block has ended by now; the mutex must be released before it is destroyed.
    zvrt_mutex_destroy(&app->lock);
    delete app;
    return 0;
}

// The text is treated as a format with no arguments, so a literal percent sign has to be doubled.
int32_t zvflog_log_text(uint32_t handle, const char *line) {
    if (handle == 0) return -2;
    if (line == nullptr) return -1;
    return zvflog_log(handle, format_line(line, nullptr, 0, false));
}

int32_t zvflog_print_text(const char *line) {
    if (line == nullptr) return -1;
    const std::string text = format_line(line, nullptr, 0, false);
    zvrt::MutexGuard held(&g_state.lock);
    send_line(text.data(), text.size());
    return 0;
}

// zvflog_dispatch: the module-call dispatcher's entry for the logging ids.
int32_t zvflog_module_call_handler(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1, uint32_t a2,
                        uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8,
                        uint32_t a9) {
    const uint32_t args[10] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9};
    if (!g_state.lock_made) return -1;   // the service is not running
    switch (id) {
    case 66336: return zvflog_print_call(word0, word1, args);
    case 66388: return module_register(word0, word1);
    // Here word0 is the handle, word1 the descriptor and a0 the count, so the arguments start at
    // a1.
    case 66389: return zvflog_log_call(word0, word1, a0, args + 1);
    case 66390: return zvflog_deregister_app(word0);
    // 1 marks an id that is not handled here, distinct from the negative refusals.
    default: return 1;
    }
}

}  // extern "C"
