// Groups: one handle that writes to several logs.
#include <cstring>
#include <functional>

#include "ulog_core.h"
#include "err.h"
#include "ulog_internal.h"

namespace ulog {
namespace {

// Pools of group records and member links: 4 each at first, growing by 4.
void ensure_pools() {
    State &s = state();
    GlobalGuard g;
    if (s.pools_ready) return;
    CorePoolConfig groups{uint32_t(sizeof(Group)), 4, 4};
    CorePoolConfig links{uint32_t(sizeof(Link)), 4, 4};
    core_pool_init(&s.group_pool, &groups);
    core_pool_init(&s.link_pool, &links);
    s.pools_ready = true;
}

Group *new_group() {
    auto *grp = static_cast<Group *>(core_pool_alloc(&state().group_pool));
    if (grp == nullptr) ERR_FATAL_IN("ULogCore", 0, 0, 0);
    *grp = Group{};
    grp->node.kind = kKindGroup;
    grp->lock = core_mutex_create(CORE_MUTEX_KIND_OS, 0);
    return grp;
}

// Adds a log in address order unless present; the caller holds the group lock.
void add_member(Group *grp, Log *l) {
    Link **at = &grp->members;
    while (*at != nullptr && (*at)->log < l) at = &(*at)->next;
    if (*at != nullptr && (*at)->log == l) return;
    auto *link = static_cast<Link *>(core_pool_alloc(&state().link_pool));
    if (link == nullptr) ERR_FATAL_IN("ULogCore", 0, 0, 1);
    link->log = l;
    link->next = *at;
    *at = link;
    grp->count++;
}

// Calls f for each link from the last to the first.
template <typename F>
void reverse_each(Link *k, F f) {
    if (k == nullptr) return;
    reverse_each(k->next, f);
    f(k);
}

// Locks the group and then each member in address order (the same order for
// every caller); released in reverse.
class GroupGuard {
public:
    explicit GroupGuard(Group *grp) : grp_(grp) {
        core_mutex_lock(grp->lock);
        for (Link *k = grp->members; k != nullptr; k = k->next) {
            if (CoreMutex *m = lock_of(k->log)) core_mutex_lock(m);
        }
    }
    ~GroupGuard() {
        reverse_each(grp_->members, [](Link *k) {
            if (CoreMutex *m = lock_of(k->log)) core_mutex_unlock(m);
        });
        core_mutex_unlock(grp_->lock);
    }
    GroupGuard(const GroupGuard &) = delete;
    GroupGuard &operator=(const GroupGuard &) = delete;

private:
    Group *grp_;
};

bool log_enabled(const Log *l) { return (l->status & kEnabled) != 0; }

int32_t group_write(ulog_handle h, uint32_t head_len, const char *head, uint32_t data_len,
                    const char *data, uint32_t form) {
    Group *grp = group_of(h);
    if (grp == nullptr) return -1;
    GroupGuard g(grp);
    int32_t rc = -1;
    for (Link *k = grp->members; k != nullptr; k = k->next) {
        if (!log_enabled(k->log)) continue;
        const ulog_writer_table *t = table_of(handle_of(k->log));
        if (t->write != nullptr &&
            t->write(handle_of(k->log), head_len, head, data_len, data, form) == 0)
            rc = 0;
    }
    return rc;
}

int32_t group_multipart_begin(ulog_handle h) {
    Group *grp = group_of(h);
    if (grp == nullptr) return 0;
    // The group lock is held from begin to end, like a log's.
    core_mutex_lock(grp->lock);
    int32_t opened = 0;
    if (!grp->multipart_open) {
        for (Link *k = grp->members; k != nullptr; k = k->next) {
            const ulog_writer_table *t = table_of(handle_of(k->log));
            if (t->multipart_begin != nullptr && t->multipart_begin(handle_of(k->log)) == 1)
                opened = 1;
        }
    }
    if (opened) {
        grp->multipart_open = true;
    } else {
        core_mutex_unlock(grp->lock);
    }
    return opened;
}

int32_t group_multipart_end(ulog_handle h) {
    Group *grp = group_of(h);
    if (grp == nullptr || !grp->multipart_open) return -1;
    reverse_each(grp->members, [](Link *k) {
        const ulog_writer_table *t = table_of(handle_of(k->log));
        if (t->multipart_end != nullptr) t->multipart_end(handle_of(k->log));
    });
    grp->multipart_open = false;
    core_mutex_unlock(grp->lock);
    return 0;
}

}  // namespace

const ulog_writer_table kGroupTable = {group_write, group_multipart_begin, group_multipart_end};

bool accepts_writes(ulog_handle h) {
    if (h == nullptr) return false;
    if (Log *l = log_of(h)) return log_enabled(l);
    Group *grp = group_of(h);
    Guard g(grp->lock);
    for (Link *k = grp->members; k != nullptr; k = k->next) {
        if (log_enabled(k->log)) return true;
    }
    return false;
}

}  // namespace ulog

using namespace ulog;

extern "C" {

// Also known as ulog_set_add.
ulog_handle ulog_core_connect(ulog_handle a, ulog_handle b) {
    if (a == nullptr) return b;
    if (b == nullptr) return a;
    if (a == b && !is_group(a)) return a;
    ensure_pools();
    Group *grp = group_of(a);
    if (grp == nullptr) {
        grp = new_group();
        add_member(grp, log_of(a));
    }
    if (Log *l = log_of(b)) {
        Guard g(grp->lock);
        add_member(grp, l);
    } else if (Group *other = group_of(b); other != grp) {
        // Two group locks are taken in address order, whichever way round
        // the groups are joined, so that joining a into b and b into a at
        // once cannot deadlock.
        const bool ours_first = std::less<const Group *>()(grp, other);
        Guard first(ours_first ? grp->lock : other->lock);
        Guard second(ours_first ? other->lock : grp->lock);
        for (Link *k = other->members; k != nullptr; k = k->next) add_member(grp, k->log);
    }
    return handle_of(&grp->node);
}

// Also known as ulog_set_remove.
ulog_handle ulog_core_disconnect(ulog_handle group, ulog_handle log) {
    if (group == log) return nullptr;
    Group *grp = group_of(group);
    Log *l = log_of(log);
    if (grp == nullptr || l == nullptr) return group;
    Guard g(grp->lock);
    for (Link **at = &grp->members; *at != nullptr; at = &(*at)->next) {
        if ((*at)->log == l) {
            Link *gone = *at;
            *at = gone->next;
            grp->count--;
            core_pool_free(&state().link_pool, gone);
            break;
        }
    }
    return group;
}

int ulog_core_is_member(ulog_handle h, const char *name) {
    if (h == nullptr || name == nullptr) return 0;
    if (Log *l = log_of(h)) return std::strncmp(l->name, name, ULOG_MAX_NAME) == 0;
    Group *grp = group_of(h);
    Guard g(grp->lock);
    for (Link *k = grp->members; k != nullptr; k = k->next) {
        if (std::strncmp(k->log->name, name, ULOG_MAX_NAME) == 0) return 1;
    }
    return 0;
}

}  // extern "C"
