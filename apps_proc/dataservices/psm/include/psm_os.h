// The PSM components' own layer over the OS (mutexes, conditions, pipes,
// timers, sleeping), their generic ordered list and the key=value file
// reader built on it; the daemon and the PSM test applications use it.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "timer.h"
#include "zvrt.h"

// ---- bits and locks ---------------------------------------------------------

constexpr uint64_t PSM_OPT_OWN_RECORD = 0x1;   // the list allocates and frees its record
constexpr uint64_t PSM_OPT_LOCKED = 0x4;       // every list operation takes the lock
constexpr uint64_t PSM_OPT_SIGNAL = 0x8;       // the lock carries a condition as well
constexpr uint64_t PSM_LOCK_WITH_COND = 0x1;

void psm_bits_set(uint64_t *bits, uint64_t mask);
void psm_bits_clear(uint64_t *bits, uint64_t mask);
// any != 0: some bit of mask present; otherwise every bit of mask.
bool psm_bits_test(uint64_t bits, uint64_t mask, int any);

struct psm_lock {
    zvrt_mutex mutex;
    zvrt_signal cond;
    uint64_t options;
};
int psm_lock_init(psm_lock *lock, uint64_t options);
void psm_lock_destroy(psm_lock *lock);

// ---- the OS layer -------------------------------------------------------------

void psm_os_snprintf(char *buf, int size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int psm_os_mutex_init(zvrt_mutex *m);
int psm_os_mutex_destroy(zvrt_mutex *m);
int psm_os_mutex_lock(zvrt_mutex *m);
int psm_os_mutex_unlock(zvrt_mutex *m);
int psm_os_cond_init(zvrt_signal *c);
int psm_os_cond_destroy(zvrt_signal *c);
int psm_os_cond_signal(zvrt_signal *c);
int psm_os_cond_wait(zvrt_signal *c, zvrt_mutex *m);
int psm_os_cond_wait_clear(zvrt_signal *c, zvrt_mutex *m);
int psm_os_cond_timed_wait(zvrt_signal *c, zvrt_mutex *m, uint32_t ms);
void psm_os_sleep_ms(uint32_t ms);

int psm_os_pipe_create(zvrt_pipe *pipe, uint32_t count, uint32_t element_size);
int psm_os_pipe_receive(zvrt_pipe pipe, void *element);
// Never waits: nonzero when the pipe is full.
int psm_os_pipe_send(zvrt_pipe pipe, const void *element);

// A timer of the caller's: defined with the callback and armed once.
int psm_os_timer_start(timer_client *timer, timer_t1_cb_type cb, timer_cb_data_type arg, uint32_t ms);
int psm_os_timer_restart(timer_client *timer, uint32_t ms);
int psm_os_timer_stop(timer_client *timer);
int psm_os_timer_delete(timer_client *timer);
bool psm_os_timer_defined(const timer_client *timer);

// ---- ordered list --------------------------------------------------------------

struct psm_olist_node {
    uint32_t key1, key2;
    void *data;
    psm_olist_node *prev, *next;
};
// Nonzero: the new data goes before the node's.
typedef int (*psm_olist_order_fn)(const void *new_data, const void *node_data);
typedef void (*psm_olist_release_fn)(void *data);
typedef int (*psm_olist_match_fn)(const void *data, const void *user);

struct psm_olist {
    psm_olist_node *head, *tail;
    uint32_t count;
    psm_olist_order_fn order;
    psm_olist_release_fn release;
    psm_lock lock;
    uint64_t options;
};

// record null with PSM_OPT_OWN_RECORD: the list allocates it.
psm_olist *psm_olist_create(psm_olist *record, uint64_t options, psm_olist_order_fn order,
                            psm_olist_release_fn release);
// 0, or 5 when the list, the order or the data is missing or memory runs out.
int psm_olist_insert(psm_olist *list, void *data, uint32_t key1, uint32_t key2, psm_olist_order_fn order);
psm_olist_node *psm_olist_find(psm_olist *list, psm_olist_match_fn match, const void *user);
void psm_olist_remove(psm_olist *list, psm_olist_node *node, int release, psm_olist_release_fn release_fn);
void psm_olist_destroy(psm_olist *list, psm_olist_release_fn release_fn);

// ---- key=value files ------------------------------------------------------------

constexpr uint32_t PSM_KV_FIELD = 128;
struct psm_kv_list {
    psm_olist list;   // first: the list's record
    char path[128];
};
// Null when the file cannot be opened.
psm_kv_list *psm_kv_read(const char *path);
// Mode 0: the value as a decimal integer into *(int32_t *)out; mode 1: the
// value text (up to 128 bytes) into out. 1 found, 0 not (also for a null
// list or another mode).
int psm_kv_get(psm_kv_list *list, const char *key, int mode, void *out);
void psm_kv_free(psm_kv_list *list);
// The reader's parse of a file's bytes (the fuzz target's entry).
psm_kv_list *psm_kv_parse(const char *path, const uint8_t *bytes, uint32_t size);

// The settings reader under the names the PSM applications use: the same
// list, lookup (kind 0 integer, kind 1 text) and release.
psm_kv_list *psm_os_config_load(const char *path);
int psm_os_config_get(psm_kv_list *list, const char *name, int kind, void *out);
void psm_os_config_free(psm_kv_list *list);
