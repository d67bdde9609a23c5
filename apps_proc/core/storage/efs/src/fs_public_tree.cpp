// Trees over the public calls: the walk with a callback (and the chown
// and chmod of a whole tree built on it) and the one tree iterator. Both
// go breadth first and keep the directories still to be listed on the
// flash, one small file "/.efs_private/iter/<n>.lnk" holding each one's
// path, so that a tree of any depth costs no stack and no heap. (A
// symbolic link would hold only 107 bytes of path: deeper directories
// could not be queued.)
#include <stdio.h>
#include <string.h>

#include "efs.h"
#include "efs_task.h"
#include "fs_path.h"
#include "fs_public_internal.h"

using fs_public::bad_path;
using fs_public::fail;

namespace {

constexpr const char *kQueueDir = "/.efs_private/iter";

// The directories still to be listed, oldest first.
class Queue {
public:
    // A new, empty queue directory: false (error number set) when it
    // cannot be made.
    bool reset() {
        head_ = tail_ = 1;
        efs_deltree(kQueueDir);
        if (efs_mkdir(kQueueDir, 0644) == 0) return true;
        MSG_LOG(MSG_LVL_ERROR, "efs: tree queue directory not made [%d]", efs_errno);
        return false;
    }
    // 0, or -1 with the error number.
    int push(const char *dir) {
        char link[64];
        name(tail_, link);
        if (efs_put(link, dir, uint32_t(strlen(dir)), EFS_O_CREAT, 0644) != 0) return -1;
        ++tail_;
        return 0;
    }
    // The oldest directory into out (EFS_PATH_MAX + 1 bytes): 1, 0 when
    // the queue is empty, -1 when its link cannot be read (it is dropped).
    int pop(char *out) {
        if (head_ == tail_) return 0;
        char link[64];
        name(head_++, link);
        int n = -1;
        const int fd = efs_open(link, EFS_O_RDONLY, 0);
        if (fd >= 0) {
            n = efs_read(fd, out, EFS_PATH_MAX);
            const int32_t e = efs_errno;
            efs_close(fd);
            efs_errno = e;
        }
        const int32_t e = efs_errno;
        efs_unlink(link);
        if (n <= 0) return fail(n == 0 ? EFS_ENOENT : e);
        out[n] = '\0';
        return 1;
    }
    static void remove() { efs_deltree(kQueueDir); }

private:
    static void name(uint32_t n, char (&out)[64]) { snprintf(out, sizeof out, "%s/%08ld.lnk", kQueueDir, long(n)); }
    uint32_t head_ = 1;
    uint32_t tail_ = 1;
};

bool is_dot(const char *name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// dir + "/" + name into out: false when longer than a path may be.
bool join(const char *dir, const char *name, char (&out)[EFS_PATH_MAX + 1]) {
    const size_t d = strlen(dir);
    const bool slash = d == 0 || dir[d - 1] != '/';
    const size_t n = strlen(name);
    if (d + (slash ? 1 : 0) + n > EFS_PATH_MAX) return false;
    memcpy(out, dir, d);
    size_t at = d;
    if (slash) out[at++] = '/';
    memcpy(out + at, name, n + 1);
    return true;
}

bool is_dir(const efs_stat_info &st) { return (st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR; }

// The queue's own directory is scratch state of the walk, not a name of
// the tree (a walk of "/" would list its own queue as it changes).
bool is_queue(const char *path) { return strcmp(path, kQueueDir) == 0; }

struct Walk {
    int include_directories;
    efs_walk_callback callback;
    void *context;
    int32_t error = 0;   // the last failure, reported at the end
    Queue queue;

    void call(const char *path) {
        if (callback(path, context) != 0) error = efs_errno != 0 ? efs_errno : EFS_EINVAL;
    }

    // Every name directly in dir to the callback; its directories queued.
    void list(const char *dir) {
        EFSDIR *d = efs_opendir(dir);
        if (d == nullptr) {
            error = efs_errno;
            return;
        }
        char child[EFS_PATH_MAX + 1];
        for (;;) {
            efs_errno = 0;
            const efs_dir_entry *e = efs_readdir(d);
            if (e == nullptr) {
                if (efs_errno != 0) error = efs_errno;
                break;
            }
            if (is_dot(e->d_name)) continue;
            if (!join(dir, e->d_name, child)) {
                error = EFS_ENAMETOOLONG;
                continue;
            }
            if (is_queue(child)) continue;
            efs_stat_info st;
            if (efs_lstat(child, &st) != 0) {
                error = efs_errno;
                continue;
            }
            if (is_dir(st)) {
                if (queue.push(child) != 0) error = efs_errno;
                if (include_directories) call(child);
            } else {
                call(child);
            }
        }
        efs_closedir(d);
    }
};

int chown_one(const char *path, void *context) {
    const int32_t *ids = static_cast<const int32_t *>(context);
    return efs_chown(path, ids[0], ids[1]);
}

int chmod_one(const char *path, void *context) { return efs_chmod(path, *static_cast<const uint32_t *>(context)); }

// The operation lock for a scope.
struct OpLock {
    OpLock() { fs_op_lock(); }
    ~OpLock() { fs_op_unlock(); }
    OpLock(const OpLock &) = delete;
    OpLock &operator=(const OpLock &) = delete;
};

}  // namespace

struct efs_tree_iter {
    bool open;
    EFSDIR *dir;                 // the directory being listed, or null
    uint32_t unvisited;          // names that could not be visited
    Queue queue;
    char current[EFS_PATH_MAX + 1];   // the directory being listed
    char name[EFS_PATH_MAX + 1];      // the name last returned
    bool root_given;
};

namespace {
efs_tree_iter g_iter;

// The next directory from the queue opened: false when the queue is
// empty. A directory that cannot be opened counts as not visited.
bool next_dir(efs_tree_iter *it) {
    for (;;) {
        const int r = it->queue.pop(it->current);
        if (r == 0) return false;
        if (r < 0) {
            ++it->unvisited;
            continue;
        }
        it->dir = efs_opendir(it->current);
        if (it->dir != nullptr) return true;
        ++it->unvisited;
    }
}
}  // namespace

namespace fs_public {
void reset_tree_iter() { g_iter = efs_tree_iter{}; }
}  // namespace fs_public

extern "C" {

int efs_walk_tree(const char *path, int include_directories, efs_walk_callback callback, void *context) {
    if (bad_path(path) || callback == nullptr) return fail(EFS_EINVAL);
    if (strnlen(path, EFS_PATH_MAX + 1) > EFS_PATH_MAX) return fail(EFS_ENAMETOOLONG);
    if (!fs_public::locks_ready()) return fail(EFS_ENODEV);
    OpLock held;
    Walk w{include_directories, callback, context};
    if (!w.queue.reset()) return -1;
    efs_stat_info st;
    if (efs_lstat(path, &st) != 0) {
        w.error = efs_errno;
    } else if (!is_dir(st)) {
        w.call(path);
    } else {
        if (include_directories) w.call(path);
        char dir[EFS_PATH_MAX + 1];
        memcpy(dir, path, strlen(path) + 1);
        for (int r = 1; r != 0;) {
            w.list(dir);
            while ((r = w.queue.pop(dir)) < 0) w.error = efs_errno;
        }
    }
    Queue::remove();
    if (w.error != 0) return fail(w.error);
    return 0;
}

int efs_chown_tree(const char *path, int32_t owner, int32_t group) {
    int32_t ids[2] = {owner, group};
    return efs_walk_tree(path, 1, chown_one, ids);
}

int efs_chmod_tree(const char *path, uint32_t mode) { return efs_walk_tree(path, 1, chmod_one, &mode); }

EFS_TREE_ITER *efs_tree_iter_open(const char *path) {
    if (bad_path(path)) return fail(EFS_EINVAL), nullptr;
    if (strnlen(path, EFS_PATH_MAX) >= EFS_PATH_MAX) return fail(EFS_ENAMETOOLONG), nullptr;
    if (!fs_public::locks_ready()) return fail(EFS_ENODEV), nullptr;
    fs_op_lock();
    efs_tree_iter *it = &g_iter;
    if (it->open) {
        fs_op_unlock();
        return fail(EFS_EMFILE), nullptr;
    }
    *it = efs_tree_iter{};
    // The recorded path: normalised and absolute.
    char norm[EFS_PATH_MAX + 1];
    if (fs_path_normalize(path, norm, sizeof norm) == nullptr) {
        fs_op_unlock();
        return nullptr;
    }
    if (norm[0] != '/') {
        const size_t n = strlen(norm);
        if (n + 1 > EFS_PATH_MAX) {
            fs_op_unlock();
            return fail(EFS_ENAMETOOLONG), nullptr;
        }
        memmove(norm + 1, norm, n + 1);
        norm[0] = '/';
    }
    if (!it->queue.reset()) {
        fs_op_unlock();
        return nullptr;
    }
    it->dir = efs_opendir(norm);
    if (it->dir == nullptr) {
        const int32_t e = efs_errno;
        Queue::remove();
        fs_op_unlock();
        return fail(e), nullptr;
    }
    memcpy(it->current, norm, strlen(norm) + 1);
    it->open = true;
    return it;   // the operation lock stays taken until close
}

const char *efs_tree_iter_next(EFS_TREE_ITER *it, int skip_private) {
    if (it != &g_iter || !it->open) return fail(EFS_EINVAL), nullptr;
    if (!it->root_given) {
        it->root_given = true;
        memcpy(it->name, it->current, strlen(it->current) + 1);
        return it->name;
    }
    while (it->dir != nullptr) {
        efs_errno = 0;
        const efs_dir_entry *e = efs_readdir(it->dir);
        if (e == nullptr) {
            if (efs_errno != 0) ++it->unvisited;
            efs_closedir(it->dir);
            it->dir = nullptr;
            if (!next_dir(it)) break;
            continue;
        }
        if (is_dot(e->d_name)) continue;
        if (skip_private && strcmp(it->current, "/safe") == 0 && strcmp(e->d_name, "sfs") == 0) continue;
        if (!join(it->current, e->d_name, it->name)) {
            ++it->unvisited;
            continue;
        }
        if (is_queue(it->name)) continue;
        efs_stat_info st;
        if (efs_lstat(it->name, &st) != 0) {
            ++it->unvisited;
            continue;
        }
        // A directory is listed after the one in hand.
        if (is_dir(st) && it->queue.push(it->name) != 0) ++it->unvisited;
        return it->name;
    }
    return nullptr;
}

int efs_tree_iter_close(EFS_TREE_ITER *it) {
    if (it != &g_iter || !it->open) return fail(EFS_EINVAL);
    if (it->dir != nullptr) efs_closedir(it->dir);
    const int unvisited = int(it->unvisited);
    *it = efs_tree_iter{};
    Queue::remove();
    fs_op_unlock();
    return unvisited;
}

}  // extern "C"
