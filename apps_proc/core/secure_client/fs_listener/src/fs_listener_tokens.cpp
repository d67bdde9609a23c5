// The file listener's tables of what the secure world opened: descriptors
// and directory iterators known to it only by generation-counted tokens.
#include <cstring>

#include "fs_listener_internal.h"
#include "zvrt_guard.h"

namespace fs_listener {

namespace {

// Stands between the secure world and the real descriptors and iterator handles: each opened one
// is parked in a fixed slot and the caller gets a token made from slot number and generation.
// Lookups and frees go through slot_of, so a token whose slot was freed or taken again no longer
// matches. The mutex covers both tables in every function but tokens_forget. The free functions
// hand the raw handle back for the caller to close, while tokens_close_all closes the handles
// itself.
constexpr uint32_t kFds = 32;
constexpr uint32_t kIters = 16;
constexpr uint32_t kGenerations = 0x7FFF;   // a token stays positive as an int32

struct FdSlot {
    bool used;
    uint16_t gen;
    int32_t fd;
};

struct IterSlot {
    bool used;
    uint16_t gen;
    zvapi_FS_Iter_Handle it;
    char dir[kPathField];
};

struct Tables {
    zvrt::LazyMutex mutex;
    FdSlot fds[kFds];
    IterSlot iters[kIters];
};
Tables g_tables;

// Runs from 1 to 0x7FFF and then back to 1, so a zeroed slot starts at 1 and generation 0 is never
// given out.
uint16_t next_gen(uint16_t gen) { return uint16_t(gen % kGenerations + 1); }

// Slot 0 with generation 1 gives 0x10001. The added 1 keeps the low half above zero, which leaves
// 0 free to mean that no token was made.
uint32_t token_of(uint32_t slot, uint16_t gen) { return uint32_t(gen) << 16 | (slot + 1); }

// The slot of a token whose generation is the slot's own; -1 otherwise.
template <typename Slot, uint32_t N>
int32_t slot_of(Slot (&slots)[N], uint32_t token) {
    const uint32_t index = (token & 0xFFFFu) - 1;
    if ((token & 0xFFFFu) == 0 || index >= N) return -1;
    const Slot &s = slots[index];
    if (!s.used || s.gen != (token >> 16)) return -1;
    return int32_t(index);
}

}  // namespace

uint32_t fd_token_new(int32_t fd) {
    zvrt::MutexGuard g(g_tables.mutex.get());
    for (uint32_t i = 0; i < kFds; ++i) {
        FdSlot &s = g_tables.fds[i];
        if (s.used) continue;
        s.used = true;
        s.gen = next_gen(s.gen);
        s.fd = fd;
        return token_of(i, s.gen);
    }
    return 0;
}

bool fd_of(uint32_t token, int32_t *fd) {
    zvrt::MutexGuard g(g_tables.mutex.get());
    const int32_t i = slot_of(g_tables.fds, token);
    if (i < 0) return false;
    *fd = g_tables.fds[i].fd;
    return true;
}

bool fd_token_free(uint32_t token, int32_t *fd) {
    zvrt::MutexGuard g(g_tables.mutex.get());
    const int32_t i = slot_of(g_tables.fds, token);
    if (i < 0) return false;
    *fd = g_tables.fds[i].fd;
    // The generation stays in the slot, so its next user gets a different token.
    g_tables.fds[i].used = false;
    return true;
}

uint32_t iter_token_new(zvapi_FS_Iter_Handle it, const char *dir) {
    zvrt::MutexGuard g(g_tables.mutex.get());
    for (uint32_t i = 0; i < kIters; ++i) {
        IterSlot &s = g_tables.iters[i];
        if (s.used) continue;
        s.used = true;
        s.gen = next_gen(s.gen);
        s.it = it;
        // A longer directory name is cut to fit, and strncpy then writes no terminator, hence the
        // next line.
        std::strncpy(s.dir, dir, kPathField - 1);
        s.dir[kPathField - 1] = '\0';
        return token_of(i, s.gen);
    }
    return 0;
}

bool iter_of(uint32_t token, zvapi_FS_Iter_Handle *it, char (&dir)[kPathField]) {
    zvrt::MutexGuard g(g_tables.mutex.get());
    const int32_t i = slot_of(g_tables.iters, token);
    if (i < 0) return false;
    *it = g_tables.iters[i].it;
    std::memcpy(dir, g_tables.iters[i].dir, kPathField);
    return true;
}

bool iter_token_free(uint32_t token, zvapi_FS_Iter_Handle *it) {
    zvrt::MutexGuard g(g_tables.mutex.get());
    const int32_t i = slot_of(g_tables.iters, token);
    if (i < 0) return false;
    *it = g_tables.iters[i].it;
    g_tables.iters[i].used = false;
    return true;
}

void tokens_close_all() {
    // Handles are copied out under the mutex and closed after it is released, so slow file-system
    // calls do not hold up lookups.
    int32_t fds[kFds];
    zvapi_FS_Iter_Handle iters[kIters];
    uint32_t nf = 0, ni = 0;
    {
        zvrt::MutexGuard g(g_tables.mutex.get());
        for (FdSlot &s : g_tables.fds) {
            if (s.used) fds[nf++] = s.fd;
            s.used = false;
        }
        for (IterSlot &s : g_tables.iters) {
            if (s.used) iters[ni++] = s.it;
            s.used = false;
        }
    }
    for (uint32_t i = 0; i < nf; ++i) zvapi_FS_Close(fds[i]);
    for (uint32_t i = 0; i < ni; ++i) zvapi_FS_Iter_Close(iters[i]);
}

uint32_t tokens_open_count() {
    zvrt::MutexGuard g(g_tables.mutex.get());
    uint32_t n = 0;
    for (const FdSlot &s : g_tables.fds) n += s.used;
    for (const IterSlot &s : g_tables.iters) n += s.used;
    return n;
}

void tokens_reset() {
    // Must come before the guard below, since it takes the same mutex itself.
    tokens_close_all();
    zvrt::MutexGuard g(g_tables.mutex.get());
    for (FdSlot &s : g_tables.fds) s = FdSlot{};
    for (IterSlot &s : g_tables.iters) s = IterSlot{};
}

// Closes nothing and replaces the mutex along with the tables, so no other thread may be using
// them.
void tokens_forget() { g_tables = Tables{}; }

}  // namespace fs_listener
