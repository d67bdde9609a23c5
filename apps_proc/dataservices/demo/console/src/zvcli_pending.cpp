// PENDING: the console shell is not built yet; this file keeps the groups
// registered with it (each handle the group's own record) and never runs
// their commands. The console shell's own files replace it.
#include <stdlib.h>

#include "zvcli.h"
#include "zvcli_pending_testing.h"
#include "zvrt_guard.h"

namespace {

struct Node {
    Node *next;
    const zvcli_command_group *group;
    zvcli_group_handle parent;
};
Node *g_groups;
uint32_t g_count;
bool g_refuse;
zvrt::LazyMutex g_lock;

}  // namespace

extern "C" zvcli_group_handle zvcli_register_command_group(zvcli_group_handle parent,
                                                           const zvcli_command_group *group) {
    if (group == nullptr) return nullptr;
    zvrt::MutexGuard held(g_lock.get());
    if (g_refuse) return nullptr;
    auto *n = static_cast<Node *>(calloc(1, sizeof(Node)));
    if (n == nullptr) return nullptr;
    n->group = group;
    n->parent = parent;
    n->next = g_groups;
    g_groups = n;
    ++g_count;
    return n;
}

extern "C" void zvcli_unregister_command_group(zvcli_group_handle handle) {
    zvrt::MutexGuard held(g_lock.get());
    for (Node **p = &g_groups; *p != nullptr; p = &(*p)->next)
        if (*p == handle) {
            Node *gone = *p;
            *p = gone->next;
            free(gone);
            --g_count;
            return;
        }
}

extern "C" uint32_t zvcli_pending_group_count(void) {
    zvrt::MutexGuard held(g_lock.get());
    return g_count;
}
extern "C" void zvcli_pending_refuse(int refuse) { g_refuse = refuse != 0; }
extern "C" void zvcli_pending_reset(void) {
    zvrt::MutexGuard held(g_lock.get());
    while (g_groups != nullptr) {
        Node *n = g_groups;
        g_groups = n->next;
        free(n);
    }
    g_count = 0;
    g_refuse = false;
}
