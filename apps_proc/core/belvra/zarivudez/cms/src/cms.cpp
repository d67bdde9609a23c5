// The key=value configuration store. Every operation reads the whole file
// (they are a few hundred bytes) and a set or delete rewrites it whole into
// the working file, which is then renamed over the original, so a reader
// never sees half a file.
#include "cms.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "blv_uart.h"
#include "efs.h"
#include "memheap.h"
#include "cms_state.h"

namespace cms_internal {
CmsState g_cms;
}  // namespace cms_internal

namespace {

using cms_internal::g_cms;

// The store sits below the print engine (which reads its switches from
// here), so it formats its few lines itself.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
    char line[192];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n > 0) blv_uart_tx(line, uint32_t(n < int(sizeof line) ? n : int(sizeof line) - 1));
}

class StoreLock {
public:
    StoreLock() {
        cms_init();
        zvrt_mutex_lock(g_cms.lock.get());
    }
    ~StoreLock() { cms_unlock(); }
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;
};

// A file read whole into a heap buffer with a terminator after it.
struct FileText {
    char *data = nullptr;
    uint32_t size = 0;
    FileText() = default;
    FileText(const FileText &) = delete;
    FileText &operator=(const FileText &) = delete;
    ~FileText() { sys_free(data); }
};

enum class ReadResult { ok, missing, no_memory };

ReadResult read_whole(const char *path, FileText *out, const char *who) {
    efs_stat_info st{};
    const uint32_t size = efs_stat(path, &st) == 0 ? st.st_size : 0;
    out->data = static_cast<char *>(sys_calloc(1, size + 1u));
    if (out->data == nullptr) {
        say("(%s/%d) file_contents calloc failed\n\r", who, __LINE__);
        return ReadResult::no_memory;
    }
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) return ReadResult::missing;
    uint32_t got = 0;
    while (got < size) {
        const int32_t n = efs_read(fd, out->data + got, size - got);
        if (n <= 0) break;
        got += uint32_t(n);
    }
    efs_close(fd);
    out->size = got;
    out->data[got] = '\0';
    return ReadResult::ok;
}

// Calls f(line, length) for each non-empty line of text (split at '\n');
// stops when f returns false.
template <typename F>
void each_line(const char *text, uint32_t size, F f) {
    uint32_t start = 0;
    while (start < size) {
        const void *nl = std::memchr(text + start, '\n', size - start);
        const uint32_t end = nl ? uint32_t(static_cast<const char *>(nl) - text) : size;
        if (end > start && !f(text + start, end - start)) return;
        start = end + 1;
    }
}

bool is_key_line(const char *line, uint32_t length, const char *key, size_t key_length) {
    return length > key_length && std::memcmp(line, key, key_length) == 0 && line[key_length] == '=';
}

// A key must name one key: not empty, no '=' (it would split differently
// on the way back) and no line end (it would add a line of its own).
bool key_ok(const char *key) { return key[0] != '\0' && std::strpbrk(key, "=\n") == nullptr; }

int decimal(const char *s) {
    bool negative = false;
    if (*s == '-' || *s == '+') negative = *s++ == '-';
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s)
        if (v <= int64_t(INT32_MAX) + 1) v = v * 10 + (*s - '0');
    if (negative) v = -v;
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return int(v);
}

bool write_all(int fd, const char *data, uint32_t length) {
    while (length > 0) {
        const int32_t n = efs_write(fd, data, length);
        if (n <= 0) return false;
        data += n;
        length -= uint32_t(n);
    }
    return true;
}

// Rewrites path without the key's lines, or with new_line in place of the
// first one (appended when there is none). 0 also when the file is missing
// (nothing is created); -1 when the working file could not be written, the
// original then unchanged.
int rewrite(const char *path, const char *key, const char *new_line, const char *who) {
    FileText file;
    const ReadResult r = read_whole(path, &file, who);
    if (r == ReadResult::no_memory) return -1;
    if (r == ReadResult::missing) return 0;

    const size_t key_length = std::strlen(key);
    const uint32_t new_length = new_line ? uint32_t(std::strlen(new_line)) : 0;
    // Every kept line plus its '\n', and the new line: at most this much.
    char *out = static_cast<char *>(sys_malloc(file.size + 1u + new_length));
    if (out == nullptr) {
        say("(%s/%d) temp calloc failed\n\r", who, __LINE__);
        return -1;
    }
    uint32_t used = 0;
    bool found = false;
    each_line(file.data, file.size, [&](const char *line, uint32_t length) {
        if (is_key_line(line, length, key, key_length)) {
            if (new_line != nullptr && !found) {
                std::memcpy(out + used, new_line, new_length);
                used += new_length;
            }
            found = true;
            return true;
        }
        std::memcpy(out + used, line, length);
        used += length;
        out[used++] = '\n';
        return true;
    });
    if (new_line != nullptr && !found) {
        std::memcpy(out + used, new_line, new_length);
        used += new_length;
    }

    int result = 0;
    if (found || new_line != nullptr) {
        // Truncated: a shorter rewrite must not keep the tail of a longer one.
        const int fd = efs_open(CMS_TEMP_FILE, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0666);
        bool written = fd >= 0 && write_all(fd, out, used);
        if (fd >= 0 && efs_close(fd) != 0) written = false;
        if (!written || efs_rename(CMS_TEMP_FILE, path) != 0) {
            say("(%s/%d) rewrite of %s failed\n\r", who, __LINE__, path);
            efs_unlink(CMS_TEMP_FILE);
            result = -1;
        }
    }
    sys_free(out);
    return result;
}

bool is_dir(const char *path) {
    efs_stat_info st{};
    return efs_lstat(path, &st) == 0 && (st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR;
}

// Removes a directory's entries, depth first, then the directory itself.
// Names are gathered with the listing closed, in rounds, so that removing
// never runs under an open listing.
void remove_tree(const char *dir, int depth) {
    constexpr int kRound = 4;   // names on the stack: kept small
    for (;;) {
        EFSDIR *d = efs_opendir(dir);
        if (d == nullptr) break;
        char names[kRound][EFS_PATH_MAX_NAME + 1];
        int count = 0;
        while (count < kRound) {
            const efs_dir_entry *e = efs_readdir(d);
            if (e == nullptr || e->d_name[0] == '\0') break;
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            std::snprintf(names[count++], EFS_PATH_MAX_NAME + 1, "%s", e->d_name);
        }
        efs_closedir(d);
        int removed = 0;
        for (int i = 0; i < count; ++i) {
            char path[EFS_PATH_MAX + 1];
            const int n = std::snprintf(path, sizeof path, "%s/%s", dir, names[i]);
            if (n < 0 || n >= int(sizeof path)) continue;   // cannot be named: left where it is
            if (is_dir(path)) {
                if (depth < 4) remove_tree(path, depth + 1);
                removed += is_dir(path) ? 0 : 1;
            } else if (efs_unlink(path) == 0) {
                ++removed;
            }
        }
        if (count == 0 || removed == 0) break;
    }
    efs_rmdir(dir);
}

}  // namespace

extern "C" {

void cms_init(void) { g_cms.lock.get(); }

void cms_unlock(void) {
    if (zvrt_mutex_unlock(g_cms.lock.get()) != 0) say("(%s/%d) tx_mutex_get error\r\n", "cms_unlock", __LINE__);
}

int cms_get_value(const char *path, const char *key, int type, void *output) {
    if (path == nullptr || key == nullptr || output == nullptr) {
        say("(%s/%d) parameter is null\n\r", "cms_get_value", __LINE__);
        return -1;
    }
    StoreLock lock;
    FileText file;
    if (read_whole(path, &file, "cms_get_value") != ReadResult::ok) return -1;
    const size_t key_length = std::strlen(key);
    char value[CMS_VALUE_MAX];
    bool found = false;
    each_line(file.data, file.size, [&](const char *line, uint32_t length) {
        if (!is_key_line(line, length, key, key_length)) return true;
        uint32_t n = length - uint32_t(key_length) - 1;
        if (n > CMS_VALUE_MAX - 1) n = CMS_VALUE_MAX - 1;
        std::memcpy(value, line + key_length + 1, n);
        value[n] = '\0';
        found = true;
        return false;
    });
    if (!found) return -1;
    if (type == CMS_TYPE_INT)
        *static_cast<int *>(output) = decimal(value);
    else
        std::memcpy(output, value, std::strlen(value) + 1);
    return 0;
}

int cms_get_str(const char *path, const char *key, char *output) {
    return cms_get_value(path, key, CMS_TYPE_STR, output);
}

int cms_get_int(const char *path, const char *key, int *value) {
    return cms_get_value(path, key, CMS_TYPE_INT, value);
}

int cms_set_value(const char *path, const char *key, int type, const void *value) {
    if (path == nullptr || key == nullptr || value == nullptr) {
        say("(%s/%d) parameter is null\n\r", "cms_set_value", __LINE__);
        return -1;
    }
    // A value with a line end would add a line, and so a key, of its own.
    if (!key_ok(key) || (type != CMS_TYPE_INT && std::strchr(static_cast<const char *>(value), '\n'))) {
        say("(%s/%d) invalid key or value\n\r", "cms_set_value", __LINE__);
        return -1;
    }
    StoreLock lock;
    const size_t length = std::strlen(key) + 2 +
                          (type == CMS_TYPE_INT ? 12 : std::strlen(static_cast<const char *>(value))) + 1;
    char *line = static_cast<char *>(sys_malloc(length));
    if (line == nullptr) {
        say("(%s/%d) set_data calloc failed\n\r", "cms_set_value", __LINE__);
        return -1;
    }
    if (type == CMS_TYPE_INT)
        std::snprintf(line, length, "%s=%d\n", key, *static_cast<const int *>(value));
    else
        std::snprintf(line, length, "%s=%s\n", key, static_cast<const char *>(value));
    const int result = rewrite(path, key, line, "cms_set_value");
    sys_free(line);
    return result;
}

int cms_set_str(const char *path, const char *key, const char *value) {
    return cms_set_value(path, key, CMS_TYPE_STR, value);
}

int cms_set_int(const char *path, const char *key, int value) {
    return cms_set_value(path, key, CMS_TYPE_INT, &value);
}

int cms_del_value(const char *path, const char *key) {
    if (path == nullptr || key == nullptr) {
        say("(%s/%d) parameter is null\n\r", "cms_del_value", __LINE__);
        return -1;
    }
    if (!key_ok(key)) return -1;
    StoreLock lock;
    return rewrite(path, key, nullptr, "cms_del_value");
}

int cms_file_create_new(const char *path) {
    if (path == nullptr) return 1;
    const int fd = efs_open(path, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_EXCL, 0666);
    if (fd < 0) return 1;
    efs_close(fd);
    return 0;
}

void blv_cfg_reset_default(void) {
    remove_tree(BLV_CFG_DIR, 0);
    efs_mkdir(BLV_CFG_DIR, 0666);
    for (unsigned i = 0; i < blv_cfg_default_count(); ++i) {
        char path[EFS_PATH_MAX + 1];
        std::snprintf(path, sizeof path, "%s/%s", BLV_CFG_DIR, blv_cfg_default_name(i));
        const char *text = blv_cfg_default_text(i);
        const int fd = efs_open(path, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0666);
        if (fd < 0 || !write_all(fd, text, uint32_t(std::strlen(text))))
            say("(%s/%d) cannot write %s\n\r", "blv_cfg_reset_default", __LINE__, path);
        if (fd >= 0) efs_close(fd);
    }
}

}  // extern "C"
