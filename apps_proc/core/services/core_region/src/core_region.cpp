// The protected-path registry and the access check over it.
#include "core_region.h"

#include <string.h>

#include <string_view>

#include "zvrt_guard.h"

namespace {

// The path list is kept by pointer, not copied, so the array and its strings must stay valid until
// the entry is replaced or the registry is reset.
struct Entry {
    const char *const *paths;
    uint32_t count;
    core_region_cb callback;
};

struct Registry {
    // Slots below used are filled in registration order, which is also the order in which the
    // access check asks them.
    Entry entries[CORE_REGION_ENTRIES];
    uint32_t used;
};
Registry g;

// The path with "." dropped, ".." taking the component before it off and
// runs of "/" as one; a leading "/" stays. False when it is too long.
bool normalise(std::string_view in, char (&out)[CORE_REGION_PATH_MAX + 1]) {
    const bool absolute = !in.empty() && in.front() == '/';
    size_t len = 0;
    size_t at = 0;
    while (at < in.size()) {
        while (at < in.size() && in[at] == '/') ++at;
        size_t end = at;
        while (end < in.size() && in[end] != '/') ++end;
        const std::string_view c = in.substr(at, end - at);
        at = end;
        if (c.empty() || c == ".") continue;
        // For "/safe/../public" the output holds "/safe" here: the loop cuts it back to "/", the
        // next line to nothing, and "/public" follows. With nothing left to remove, ".." has no
        // effect, so a path cannot climb above its start.
        if (c == "..") {
            while (len > 0 && out[len - 1] != '/') --len;
            if (len > 0) --len;
            continue;
        }
        const bool slash = absolute || len > 0;
        // Tested before the copy; the limit leaves out the terminator, for which the buffer has
        // one extra byte.
        if (len + (slash ? 1 : 0) + c.size() > CORE_REGION_PATH_MAX) return false;
        if (slash) out[len++] = '/';
        memcpy(out + len, c.data(), c.size());
        len += c.size();
    }
    // "/" or "/a/.." ends with no component and becomes "/"; a relative path such as "a/.."
    // becomes the empty string.
    if (len == 0 && absolute) out[len++] = '/';
    out[len] = '\0';
    return true;
}

std::string_view without_leading_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    return s;
}

// Does directory dir hold path (or name it)?
bool holds(const char *dir, std::string_view path) {
    if (dir == nullptr) return false;
    const std::string_view d = without_leading_slashes(dir);
    const std::string_view p = without_leading_slashes(path);
    // substr shortens the count to what is there, so a path shorter than the directory just
    // compares unequal.
    if (p.substr(0, d.size()) != d) return false;
    // The match must end at a component border: for "safe", the character at index 4 is "/" in
    // "safe/x" but "x" in "safex".
    return p.size() == d.size() || p[d.size()] == '/';
}

}  // namespace

extern "C" {

void core_region_cb_register(const char *const *paths, uint32_t count, core_region_cb callback) {
    if (callback == nullptr) return;
    zvrt::IntLock held;
    if (paths == nullptr) count = 0;
    // The search comes before the limit test, so a known callback can change its list even when
    // the table is full.
    for (uint32_t i = 0; i < g.used; ++i)
        if (g.entries[i].callback == callback) {
            g.entries[i].paths = paths;
            g.entries[i].count = count;
            return;
        }
    if (g.used >= CORE_REGION_ENTRIES) return;
    g.entries[g.used++] = Entry{paths, count, callback};
}

int core_region_access_check(const char *path, uint32_t operation) {
    if (path == nullptr) return 0;
    // Reads at most 257 characters, enough to tell that a path is too long. The raw length counts,
    // even if normalising would shorten it.
    const size_t length = strnlen(path, CORE_REGION_PATH_MAX + 1);
    if (length > CORE_REGION_PATH_MAX) return 0;
    char normal[CORE_REGION_PATH_MAX + 1];
    if (!normalise(std::string_view(path, length), normal)) return 0;
    Entry entries[CORE_REGION_ENTRIES];
    uint32_t used;
    {
        // The callbacks run without the registry's lock: they may take
        // locks of their own.
        zvrt::IntLock held;
        used = g.used;
        // Callbacks work from this snapshot, so a registration made meanwhile takes effect at the
        // next check.
        memcpy(entries, g.entries, sizeof entries);
    }
    for (uint32_t i = 0; i < used; ++i) {
        const Entry &e = entries[i];
        bool ask = e.paths == nullptr || e.count == 0;
        // Stops at the first directory that holds the path, so an entry's callback runs at most
        // once per check.
        for (uint32_t k = 0; !ask && k < e.count; ++k) ask = holds(e.paths[k], normal);
        if (ask && e.callback(normal, operation) == 0) return 0;
    }
    return 1;
}

uint32_t core_region_count(void) {
    zvrt::IntLock held;
    return g.used;
}

void core_region_reset(void) {
    zvrt::IntLock held;
    g = Registry{};
}

}  // extern "C"
