/*
 * The store of named nodes shared by the named events (rcevt), the named
 * callback lists (rcecb) and the named event states (rcesn).
 *
 * A name has one node for the life of the system; nodes and handler entries
 * come from free lists that grow in blocks of 16 (the first block static,
 * later ones from the heap) and are never given back. A name belongs to the
 * family that created it first; families must not share names.
 */
#pragma once

#include <stdint.h>

#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RCNODE_CHECK 0xC00C1E00u        /* node check word, also the store's guard */
#define RCNODE_ENTRY_CHECK 0xC00C1E11u
#define RCNODE_BUCKETS 31u
#define RCNODE_BLOCK 16u

/* Handler entry kinds. */
enum {
    RCNODE_KIND_FREE = 255,
    RCECB_KIND_FN0 = 17,           /* callback without argument */
    RCECB_KIND_FN1 = 18,           /* callback with one argument */
    RCECB_KIND_FN2 = 19,           /* callback with two arguments */
    RCEVT_SIGEX_TYPE_OLD = 32,     /* counted as a registrant, never created */
    RCEVT_SIGEX_TYPE_SIGZVRT = 35, /* signal object of the OS layer */
    RCESN_SIGEX_TYPE_OLD = 48,     /* counted as a registrant, never created */
    RCESN_SIGEX_TYPE_SIGZVRT = 51, /* signal object with a condition */
};

struct rc_node;
typedef int (*rcesn_condition)(struct rc_node *node);
typedef void (*rcecb_fn)(void);
typedef void (*rcecb_fn_arg1)(void *arg1);
typedef void (*rcecb_fn_arg2)(void *arg1, void *arg2);

typedef struct rc_entry {
    uint8_t kind;
    uint32_t threshold;         /* rcevt: count at which it fires */
    zvrt_signal *signal;        /* kinds 35 and 51 */
    uint32_t mask;
    rcesn_condition condition;  /* kind 51 */
    rcecb_fn fn0;               /* kinds 17..19 */
    rcecb_fn_arg1 fn1;
    rcecb_fn_arg2 fn2;
    void *arg1;
    void *arg2;
    struct rc_entry *next;      /* newest first */
    uint32_t check;
} rc_entry;

typedef struct rc_node {
    char *name;                 /* private copy */
    TX_TIMER timer;             /* time budget of a signalling pass */
    uint32_t count;             /* rcevt */
    uint32_t value;             /* rcesn */
    uint32_t previous;          /* rcesn */
    rc_entry *entries;
    struct rc_node *next;       /* hash bucket */
    zvrt_pimutex lock;
    uint32_t check;
} rc_node;

/* Sets the store up once; later calls do nothing. Every other operation
 * calls it first. */
void rcnode_store_init(void);
/* The node of the name, or null (nothing is created). */
rc_node *rcnode_find(const char *name);
/* The node of the name, created when missing; null for a null name or when
 * the copy of the name cannot be had. Exhausted node blocks are fatal. */
rc_node *rcnode_create(const char *name);
/* A cleared entry of the given kind (fatal when no block can be had). */
rc_entry *rcnode_entry_alloc(uint8_t kind);
void rcnode_entry_free(rc_entry *entry);

/* The node lock; a null lock is ignored. */
void rcevt_lock_init(zvrt_pimutex *lock);
void rcevt_lock(zvrt_pimutex *lock);
void rcevt_unlock(zvrt_pimutex *lock);

/* Time budget of a pass over a node's handlers: the node's timer runs for
 * ms milliseconds (with the same reload) and calls expire when it runs out.
 * It is deferrable: it does not wake the processor from a tickless sleep.
 * A budget of 0 is no budget: nothing is started. */
void rcnode_budget_start(rc_node *node, uint32_t ms, void (*expire)(uint32_t input));
/* Stops a started budget and answers the milliseconds that were left
 * (0 when none was started). */
uint32_t rcnode_budget_stop(rc_node *node);

/* Host tests only: forgets every name so that the next kernel starts with
 * an empty store (the real system sets the store up once per boot). */
void rcnode_store_reset(void);

/* ELF hash of a name (the start-up table's name hash; bucket = hash % 31). */
uint32_t rcnode_name_hash(const char *name);

#ifdef __cplusplus
}

/* The same hash at compile time, for constant tables. */
constexpr uint32_t rcnode_elf_hash(const char *name) {
    uint32_t h = 0;
    for (; *name; ++name) {
        h = (h << 4) + static_cast<uint8_t>(*name);
        const uint32_t g = h & 0xF0000000u;
        if (g != 0) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

/* Holds a node's lock for the life of the guard. */
class rcnode_lock_guard {
public:
    explicit rcnode_lock_guard(rc_node *n) : n_(n) { rcevt_lock(&n_->lock); }
    ~rcnode_lock_guard() { rcevt_unlock(&n_->lock); }
    rcnode_lock_guard(const rcnode_lock_guard &) = delete;
    rcnode_lock_guard &operator=(const rcnode_lock_guard &) = delete;

private:
    rc_node *n_;
};
#endif
