// Private state of the named-node store.
#pragma once

#include "rcnode.h"

namespace rcevt_internal {

struct StoreState {
    uint32_t guard;             // RCNODE_CHECK once set up
    zvrt_mutex store_mutex;     // free lists
    zvrt_mutex name_mutex;      // buckets and creation of names
    rc_node *buckets[RCNODE_BUCKETS];
    rc_node *free_nodes;
    rc_entry *free_entries;
    rc_node static_nodes[RCNODE_BLOCK];
    rc_entry static_entries[RCNODE_BLOCK];
    bool static_nodes_used;
    bool static_entries_used;
    void *node_blocks;          // heap blocks, chained, never freed
    void *entry_blocks;
};
extern StoreState g_store;

using NodeLock = rcnode_lock_guard;

}  // namespace rcevt_internal
