// The store of named nodes behind rcevt, rcecb and rcesn.
#include "rcnode.h"

#include <cstring>

#include "err.h"
#include "memheap.h"
#include "rcevt_internal.h"
#include "zvrt_guard.h"

namespace rcevt_internal {

// Static storage starts zeroed, so the guard does not match and all lists are empty until
// rcnode_store_init runs.
StoreState g_store;

namespace {

constexpr const char *kFile = "rcevt_common";
constexpr uint16_t kLineNoNodeBlock = 105;
constexpr uint16_t kLineNoEntryBlock = 140;

struct NodeBlock {
    rc_node nodes[RCNODE_BLOCK];
    NodeBlock *next;
};
struct EntryBlock {
    rc_entry entries[RCNODE_BLOCK];
    EntryBlock *next;
};

// The clearing comes first because it would wipe an initialised lock. It also zeroes the timer id,
// by which the budget functions tell that no timer exists yet.
void node_fresh(rc_node *n) {
    std::memset(static_cast<void *>(n), 0, sizeof *n);
    rcevt_lock_init(&n->lock);
    n->check = RCNODE_CHECK;
}

void entry_fresh(rc_entry *e) {
    std::memset(static_cast<void *>(e), 0, sizeof *e);
    e->kind = RCNODE_KIND_FREE;
    e->check = RCNODE_ENTRY_CHECK;
}

// Caller holds the store mutex. The first block is static; later ones come
// from the heap and are chained so that none is ever returned.
void grow_nodes() {
    rc_node *block;
    if (!g_store.static_nodes_used) {
        g_store.static_nodes_used = true;
        block = g_store.static_nodes;
    } else {
        auto *b = static_cast<NodeBlock *>(sys_malloc(sizeof(NodeBlock)));
        if (!b) ERR_FATAL_AT(kFile, kLineNoNodeBlock, RCNODE_BLOCK, sizeof(NodeBlock), 0);
        b->next = static_cast<NodeBlock *>(g_store.node_blocks);
        g_store.node_blocks = b;
        block = b->nodes;
    }
    // Each node is pushed at the head, so the last node of the block is handed out first.
    for (uint32_t i = 0; i < RCNODE_BLOCK; ++i) {
        node_fresh(&block[i]);
        block[i].next = g_store.free_nodes;
        g_store.free_nodes = &block[i];
    }
}

// Caller holds the store mutex. Works like grow_nodes, with its own static block and its own chain
// of heap blocks.
void grow_entries() {
    rc_entry *block;
    if (!g_store.static_entries_used) {
        g_store.static_entries_used = true;
        block = g_store.static_entries;
    } else {
        auto *b = static_cast<EntryBlock *>(sys_malloc(sizeof(EntryBlock)));
        if (!b) ERR_FATAL_AT(kFile, kLineNoEntryBlock, RCNODE_BLOCK, sizeof(EntryBlock), 0);
        b->next = static_cast<EntryBlock *>(g_store.entry_blocks);
        g_store.entry_blocks = b;
        block = b->entries;
    }
    for (uint32_t i = 0; i < RCNODE_BLOCK; ++i) {
        entry_fresh(&block[i]);
        block[i].next = g_store.free_entries;
        g_store.free_entries = &block[i];
    }
}

// Called with the name mutex held, so the order is name mutex, then store mutex. The link is
// cleared because the same field later chains the node in its bucket.
rc_node *take_node() {
    zvrt::MutexGuard g(&g_store.store_mutex);
    if (!g_store.free_nodes) grow_nodes();
    rc_node *n = g_store.free_nodes;
    g_store.free_nodes = n->next;
    n->next = nullptr;
    return n;
}

void give_node(rc_node *n) {
    zvrt::MutexGuard g(&g_store.store_mutex);
    n->next = g_store.free_nodes;
    g_store.free_nodes = n;
}

// Caller holds the name mutex. Names compare exactly (terminator included),
// so that no name is taken for a longer one that starts with it.
rc_node *bucket_find(const char *name) {
    for (rc_node *n = g_store.buckets[rcnode_name_hash(name) % RCNODE_BUCKETS]; n; n = n->next)
        if (n->name == name || std::strcmp(n->name, name) == 0) return n;
    return nullptr;
}

}  // namespace
}  // namespace rcevt_internal

using namespace rcevt_internal;

extern "C" {

uint32_t rcnode_name_hash(const char *name) { return name ? rcnode_elf_hash(name) : 0; }

void rcnode_store_init(void) {
    if (g_store.guard == RCNODE_CHECK) return;
    // Creating the two mutexes never blocks, so masking interrupts is enough
    // to make the first use on one CPU happen once.
    uint32_t saved = zvrt_intlock_save();
    // Tested again with interrupts masked, because another thread may have finished the set-up
    // after the first test. The guard is written last, once both mutexes exist.
    if (g_store.guard != RCNODE_CHECK) {
        zvrt_mutex_init(&g_store.store_mutex);
        zvrt_mutex_init(&g_store.name_mutex);
        g_store.guard = RCNODE_CHECK;
    }
    zvrt_intlock_restore(saved);
}

// Clearing the guard makes the next rcnode_store_init create the mutexes again. Nodes in the
// static block are wiped too, so no handle from before the reset may be used afterwards.
void rcnode_store_reset(void) {
    std::memset(static_cast<void *>(&g_store), 0, sizeof g_store);
}

rc_node *rcnode_find(const char *name) {
    if (!name) return nullptr;
    rcnode_store_init();
    zvrt::MutexGuard g(&g_store.name_mutex);
    return bucket_find(name);
}

rc_node *rcnode_create(const char *name) {
    if (!name) return nullptr;
    rcnode_store_init();
    // Held from the look-up to the insertion, so two threads creating the same name get the same
    // node.
    zvrt::MutexGuard g(&g_store.name_mutex);
    if (rc_node *n = bucket_find(name)) return n;
    rc_node *n = take_node();
    const size_t len = std::strlen(name);
    auto *copy = static_cast<char *>(sys_malloc(len + 1));
    if (!copy) {
        // The node has no name and is in no bucket yet, so it can go straight back to the free
        // list.
        give_node(n);
        return nullptr;
    }
    // The copy includes the terminator. The node owns this copy, so the caller may change or
    // release its buffer afterwards.
    std::memcpy(copy, name, len + 1);
    n->name = copy;
    n->entries = nullptr;
    rc_node *&head = g_store.buckets[rcnode_name_hash(copy) % RCNODE_BUCKETS];
    n->next = head;
    head = n;
    return n;
}

rc_entry *rcnode_entry_alloc(uint8_t kind) {
    rcnode_store_init();
    zvrt::MutexGuard g(&g_store.store_mutex);
    if (!g_store.free_entries) grow_entries();
    rc_entry *e = g_store.free_entries;
    g_store.free_entries = e->next;
    // Wipes the free-list link along with the rest, so the head must already have moved on. The
    // caller gets an unlinked entry and sets the remaining fields.
    entry_fresh(e);
    e->kind = kind;
    return e;
}

void rcnode_entry_free(rc_entry *entry) {
    if (!entry) return;
    zvrt::MutexGuard g(&g_store.store_mutex);
    // The wipe also clears the link, so next is set after it. The entry must already be out of its
    // node's list.
    entry_fresh(entry);
    entry->next = g_store.free_entries;
    g_store.free_entries = entry;
}

void rcevt_lock_init(zvrt_pimutex *lock) {
    if (!lock) return;
    std::memset(static_cast<void *>(lock), 0, sizeof *lock);
    zvrt_pimutex_init(lock);
}

void rcevt_lock(zvrt_pimutex *lock) {
    if (lock) zvrt_mutex_lock(lock);
}

void rcevt_unlock(zvrt_pimutex *lock) {
    if (lock) zvrt_mutex_unlock(lock);
}

void rcnode_budget_start(rc_node *node, uint32_t ms, void (*expire)(uint32_t input)) {
    if (!node || ms == 0 || !expire) return;
    // A timer left from an earlier budget is deleted first, since the node has a single control
    // block that is about to be created again.
    if (node->timer.id == TX_TIMER_ID) tx_timer_delete(&node->timer);
    // Rounds up to whole ticks of 10 ms, so a budget is not shortened: 100 ms gives 10 ticks, 101
    // ms gives 11. Adding the remainder separately cannot overflow for large values.
    const uint32_t ticks = ms / 10 + (ms % 10 != 0 ? 1 : 0);
    // Created inactive so that the deferrable flag is in place before the timer runs. The expiry
    // function receives the hash of the node's name.
    if (tx_timer_create(&node->timer, node->name, expire, rcnode_name_hash(node->name), ticks,
                        ticks, TX_NO_ACTIVATE) != TX_SUCCESS)
        return;
    node->timer.entry.deferrable = 1;
    tx_timer_activate(&node->timer);
}

uint32_t rcnode_budget_stop(rc_node *node) {
    if (!node || node->timer.id != TX_TIMER_ID) return 0;
    uint32_t active = 0, remaining = 0;
    // Read before the timer is stopped and deleted. A budget of 1000 ms is 100 ticks; after 15 of
    // them 85 remain and the answer is 850. Without an active timer the answer is 0.
    tx_timer_info_get(&node->timer, nullptr, &active, &remaining, nullptr);
    tx_timer_deactivate(&node->timer);
    tx_timer_delete(&node->timer);
    return active ? remaining * 10 : 0;
}

}  // extern "C"
