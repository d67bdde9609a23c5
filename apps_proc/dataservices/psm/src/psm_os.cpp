// The PSM OS layer, the ordered list and the key=value file reader.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "efs.h"
#include "psm_os.h"

void psm_bits_set(uint64_t *bits, uint64_t mask) { *bits |= mask; }
void psm_bits_clear(uint64_t *bits, uint64_t mask) { *bits &= ~mask; }
// With any nonzero one shared bit is enough, otherwise the whole mask must be set. Bits 0x1
// against mask 0x3 pass the first test and fail the second.
bool psm_bits_test(uint64_t bits, uint64_t mask, int any) {
    return any != 0 ? (bits & mask) != 0 : (bits & mask) == mask;
}

int psm_lock_init(psm_lock *lock, uint64_t options) {
    memset(lock, 0, sizeof *lock);
    // The options are kept because psm_lock_destroy reads them to learn whether there is a
    // condition to destroy.
    lock->options = options;
    int r = psm_os_mutex_init(&lock->mutex);
    if (r == 0 && psm_bits_test(options, PSM_LOCK_WITH_COND, 1)) r = psm_os_cond_init(&lock->cond);
    return r;
}

void psm_lock_destroy(psm_lock *lock) {
    if (psm_bits_test(lock->options, PSM_LOCK_WITH_COND, 1)) psm_os_cond_destroy(&lock->cond);
    psm_os_mutex_destroy(&lock->mutex);
}

// ---- OS layer -----------------------------------------------------------------------

void psm_os_snprintf(char *buf, int size, const char *fmt, ...) {
    // A negative size would become a huge size_t in the call below, so it is turned away here
    // together with zero.
    if (buf == nullptr || size <= 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, size_t(size), fmt, ap);
    va_end(ap);
}

int psm_os_mutex_init(zvrt_mutex *m) { return zvrt_mutex_init(m); }
int psm_os_mutex_destroy(zvrt_mutex *m) {
    zvrt_mutex_destroy(m);
    return 0;
}
int psm_os_mutex_lock(zvrt_mutex *m) { return zvrt_mutex_lock(m); }
int psm_os_mutex_unlock(zvrt_mutex *m) { return zvrt_mutex_unlock(m); }

namespace {
// A condition is built on a single bit of a signal object: psm_os_cond_signal sets it and the
// waits below watch it.
constexpr uint32_t kCondBit = 0x1;
// The constant is 64 bits wide, which makes the products 64-bit too. A wait of 300000 ms is
// 5760000000 counts, more than 32 bits can hold.
constexpr uint64_t kCountsPerMs = 19200;
}  // namespace

int psm_os_cond_init(zvrt_signal *c) { return zvrt_signal_init_default(c); }
int psm_os_cond_destroy(zvrt_signal *c) {
    zvrt_signal_destroy(c);
    return 0;
}
int psm_os_cond_signal(zvrt_signal *c) { return zvrt_signal_set(c, kCondBit); }

// The caller must hold the mutex; it is released for the wait and held again on return. The bit is
// not cleared here, unlike in psm_os_cond_wait_clear, and the result is that of the relock.
int psm_os_cond_wait(zvrt_signal *c, zvrt_mutex *m) {
    zvrt_mutex_unlock(m);
    zvrt_signal_wait(c, kCondBit, ZVRT_SIGNAL_ATTR_WAIT_ANY);
    return zvrt_mutex_lock(m);
}

int psm_os_cond_wait_clear(zvrt_signal *c, zvrt_mutex *m) {
    zvrt_mutex_unlock(m);
    zvrt_signal_wait(c, kCondBit, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
    return zvrt_mutex_lock(m);
}

int psm_os_cond_timed_wait(zvrt_signal *c, zvrt_mutex *m, uint32_t ms) {
    zvrt_mutex_unlock(m);
    uint32_t got = 0;
    const int r = zvrt_signal_wait_timed(c, kCondBit, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK, &got,
                                         ms * kCountsPerMs);
    // The mutex is taken back whether or not the wait timed out, so the caller unlocks it in both
    // cases. The wait's result is what gets returned, so that a timeout can be told apart.
    zvrt_mutex_lock(m);
    return r;
}

void psm_os_sleep_ms(uint32_t ms) { zvrt_sleep(uint64_t(ms) * kCountsPerMs); }

// The element size must equal that of the structure sent and received, since the send and receive
// calls pass only a bare pointer.
int psm_os_pipe_create(zvrt_pipe *pipe, uint32_t count, uint32_t element_size) {
    zvrt_pipe_attr attr;
    zvrt_pipe_attr_init(&attr);
    zvrt_pipe_attr_set_elements(&attr, count);
    zvrt_pipe_attr_set_element_size(&attr, element_size);
    return zvrt_pipe_create(pipe, &attr);
}

int psm_os_pipe_receive(zvrt_pipe pipe, void *element) { return zvrt_pipe_receive(pipe, element); }
// Uses the non-waiting send, so a full pipe comes back as an error instead of blocking the sender.
// A pipe that doesn't exist yet gives -1.
int psm_os_pipe_send(zvrt_pipe pipe, const void *element) {
    return pipe == nullptr ? -1 : zvrt_pipe_try_send(pipe, element);
}

// A zeroed timer counts as undefined, so the structure has to be zeroed before its first use.
bool psm_os_timer_defined(const timer_client *timer) {
    return timer->state != 0 && timer->state != TIMER_UNDEF_FLAG;
}

int psm_os_timer_start(timer_client *timer, timer_t1_cb_type cb, timer_cb_data_type arg, uint32_t ms) {
    // An earlier definition is dropped first, so one timer can be started again with another
    // callback or argument.
    if (psm_os_timer_defined(timer)) timer_undef(timer);
    const int r = timer_def(timer, nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(cb), arg);
    return r != 0 ? r : timer_set(timer, ms, 0, T_MSEC);
}

// Reuses the callback and argument given to psm_os_timer_start, which must have been called
// before.
int psm_os_timer_restart(timer_client *timer, uint32_t ms) {
    timer_clr(timer, T_MSEC);
    return timer_set(timer, ms, 0, T_MSEC);
}

// Cancels the countdown but keeps the definition, so psm_os_timer_restart can follow.
int psm_os_timer_stop(timer_client *timer) {
    if (!psm_os_timer_defined(timer)) return 0;
    timer_clr(timer, T_MSEC);
    return 0;
}

int psm_os_timer_delete(timer_client *timer) {
    if (!psm_os_timer_defined(timer)) return 0;
    const int r = timer_undef(timer);
    // Zeroing makes psm_os_timer_defined answer false, so a second delete does nothing and returns
    // 0.
    memset(timer, 0, sizeof *timer);
    return r;
}

// ---- ordered list ---------------------------------------------------------------------

namespace {

class ListGuard {   // takes the list's lock only when the list was made with it
public:
    // l_ stays null for a list made without a lock, and the destructor then has nothing to
    // release.
    explicit ListGuard(psm_olist *l) : l_(psm_bits_test(l->options, PSM_OPT_LOCKED, 1) ? l : nullptr) {
        if (l_ != nullptr) psm_os_mutex_lock(&l_->lock.mutex);
    }
    ~ListGuard() {
        if (l_ != nullptr) psm_os_mutex_unlock(&l_->lock.mutex);
    }
    // A copy would unlock the same mutex a second time.
    ListGuard(const ListGuard &) = delete;
    ListGuard &operator=(const ListGuard &) = delete;

private:
    psm_olist *l_;
};

}  // namespace

// A null record is allocated here, but only with PSM_OPT_OWN_RECORD. A given record is wiped, so
// it must not hold nodes any more; combined with that option it must come from the heap, because
// psm_olist_destroy will free it.
psm_olist *psm_olist_create(psm_olist *record, uint64_t options, psm_olist_order_fn order,
                            psm_olist_release_fn release) {
    psm_olist *l = record;
    if (l == nullptr) {
        if (!psm_bits_test(options, PSM_OPT_OWN_RECORD, 1)) return nullptr;
        l = static_cast<psm_olist *>(calloc(1, sizeof(psm_olist)));
        if (l == nullptr) return nullptr;
    } else {
        memset(l, 0, sizeof *l);
    }
    l->options = options;
    l->order = order;
    l->release = release;
    if (psm_bits_test(options, PSM_OPT_LOCKED, 1))
        psm_lock_init(&l->lock, psm_bits_test(options, PSM_OPT_SIGNAL, 1) ? PSM_LOCK_WITH_COND : 0);
    return l;
}

// Returns 0, or 5 for a missing argument, order function or memory. After a failure the data still
// belongs to the caller. The keys are only stored in the node; the place comes from the order
// function.
int psm_olist_insert(psm_olist *list, void *data, uint32_t key1, uint32_t key2, psm_olist_order_fn order) {
    if (list == nullptr || data == nullptr) return 5;
    if (order == nullptr) order = list->order;
    if (order == nullptr) return 5;
    auto *n = static_cast<psm_olist_node *>(calloc(1, sizeof(psm_olist_node)));
    if (n == nullptr) return 5;
    n->key1 = key1;
    n->key2 = key2;
    n->data = data;
    ListGuard g(list);
    // The new node goes before the first one for which order answers nonzero. An order that
    // answers 0 for equals therefore keeps them in order of insertion.
    psm_olist_node *at = list->head;
    while (at != nullptr && order(data, at->data) == 0) at = at->next;
    // No later node was found, or the list is empty; in the second case the tail is null and the
    // node becomes the head as well.
    if (at == nullptr) {
        n->prev = list->tail;
        if (list->tail != nullptr) list->tail->next = n;
        else list->head = n;
        list->tail = n;
    } else {
        n->next = at;
        n->prev = at->prev;
        if (at->prev != nullptr) at->prev->next = n;
        else list->head = n;
        at->prev = n;
    }
    ++list->count;
    return 0;
}

// The lock is dropped on return, so the node found is valid only as long as nobody removes it.
psm_olist_node *psm_olist_find(psm_olist *list, psm_olist_match_fn match, const void *user) {
    if (list == nullptr || match == nullptr) return nullptr;
    ListGuard g(list);
    for (psm_olist_node *n = list->head; n != nullptr; n = n->next)
        if (match(n->data, user) != 0) return n;
    return nullptr;
}

// The node itself is freed in any case. With release 0 the data is left to the caller; otherwise
// release_fn, or the list's own function when that is null, disposes of it.
void psm_olist_remove(psm_olist *list, psm_olist_node *node, int release, psm_olist_release_fn release_fn) {
    if (list == nullptr || node == nullptr) return;
    {
        ListGuard g(list);
        if (node->prev != nullptr) node->prev->next = node->next;
        else list->head = node->next;
        if (node->next != nullptr) node->next->prev = node->prev;
        else list->tail = node->prev;
        --list->count;
    }
    // Runs after the guard's block has ended, so the release function isn't called with the list's
    // lock held.
    psm_olist_release_fn fn = release_fn != nullptr ? release_fn : list->release;
    if (release != 0 && fn != nullptr) fn(node->data);
    free(node);
}

void psm_olist_destroy(psm_olist *list, psm_olist_release_fn release_fn) {
    if (list == nullptr) return;
    while (list->head != nullptr) psm_olist_remove(list, list->head, 1, release_fn);
    // The lock goes only after the last removal, since each removal takes it, and the record goes
    // last because its options are still read here.
    if (psm_bits_test(list->options, PSM_OPT_LOCKED, 1)) psm_lock_destroy(&list->lock);
    if (psm_bits_test(list->options, PSM_OPT_OWN_RECORD, 1)) free(list);
}

// ---- key=value files -------------------------------------------------------------------

namespace {

struct KvEntry {
    char key[PSM_KV_FIELD];
    char value[PSM_KV_FIELD];
};

// Every new entry goes to the head, so that of two lines for one key the
// later one is found first.
int before_all(const void *, const void *) { return 1; }
void free_entry(void *data) { free(data); }
// The whole key must match, case and spaces included: a line "pin =4" is found as "pin " and not
// as "pin".
int key_is(const void *data, const void *key) {
    return strcmp(static_cast<const KvEntry *>(data)->key, static_cast<const char *>(key)) == 0;
}

// Copies at most n bytes of [from, to) and leaves the field terminated:
// a longer text is cut to 127 characters.
void copy_field(char (&field)[PSM_KV_FIELD], const char *from, const char *to) {
    const size_t n = size_t(to - from) < PSM_KV_FIELD - 1 ? size_t(to - from) : PSM_KV_FIELD - 1;
    memcpy(field, from, n);
    field[n] = '\0';
}

// len counts the line feed, if there is one. "gpio_pin=12\n" gives the key "gpio_pin" and the
// value "12"; a second '=' stays part of the value. Without any '=' the value is left empty.
bool add_line(psm_kv_list *kv, const char *line, size_t len) {
    auto *e = static_cast<KvEntry *>(calloc(1, sizeof(KvEntry)));
    if (e == nullptr) return false;
    const char *end = line + len;
    const char *eq = static_cast<const char *>(memchr(line, '=', len));
    if (eq == nullptr) {
        copy_field(e->key, line, end);
    } else {
        copy_field(e->key, line, eq);
        const char *v = eq + 1;
        const char *lf = static_cast<const char *>(memchr(v, '\n', size_t(end - v)));
        copy_field(e->value, v, lf != nullptr ? lf : end);
    }
    // The list takes ownership only on success, so a refused entry is freed here.
    if (psm_olist_insert(&kv->list, e, 0, 0, nullptr) != 0) {
        free(e);
        return false;
    }
    return true;
}

psm_kv_list *new_list(const char *path) {
    auto *kv = static_cast<psm_kv_list *>(calloc(1, sizeof(psm_kv_list)));
    if (kv == nullptr) return nullptr;
    // The record is the caller's allocation: psm_kv_free frees it.
    psm_olist_create(&kv->list, 0, before_all, free_entry);
    snprintf(kv->path, sizeof kv->path, "%s", path != nullptr ? path : "");
    return kv;
}

// Lines are collected in a buffer that grows by 128 bytes; carriage returns
// are dropped and a line ends after its line feed or at the end of the bytes.
template <typename NextByte>
bool read_lines(psm_kv_list *kv, NextByte next) {
    size_t cap = 128, len = 0;
    char *line = static_cast<char *>(malloc(cap));
    if (line == nullptr) return false;
    bool ok = true;
    for (;;) {
        int c = next();
        // Input that ends just after a line feed leaves nothing to add. If bytes are pending,
        // control goes on and the last line is added without a line feed.
        if (c < 0 && len == 0) break;
        if (c >= 0 && c != '\r') {
            // Grows once 127 of 128 bytes are used, so one byte always stays spare.
            if (len + 1 >= cap) {
                // The result goes to a second pointer because a failed realloc leaves the old
                // buffer allocated, and it still has to be freed below.
                char *bigger = static_cast<char *>(realloc(line, cap + 128));
                if (bigger == nullptr) {
                    ok = false;
                    break;
                }
                line = bigger;
                cap += 128;
            }
            line[len++] = char(c);
        }
        if (c < 0 || c == '\n') {
            if (len != 0 && !add_line(kv, line, len)) {
                ok = false;
                break;
            }
            len = 0;
            if (c < 0) break;
        }
    }
    free(line);
    return ok;
}

}  // namespace

psm_kv_list *psm_kv_parse(const char *path, const uint8_t *bytes, uint32_t size) {
    psm_kv_list *kv = new_list(path);
    if (kv == nullptr) return nullptr;
    uint32_t at = 0;
    // The bytes are unsigned, so a value of 0xFF comes out as 255 and can't be taken for the end
    // mark -1.
    read_lines(kv, [&]() -> int { return at < size ? bytes[at++] : -1; });
    return kv;
}

// Null means that the file couldn't be opened or memory ran out; an empty file gives an empty
// list.
psm_kv_list *psm_kv_read(const char *path) {
    if (path == nullptr) return nullptr;
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) return nullptr;
    psm_kv_list *kv = new_list(path);
    if (kv != nullptr) {
        // Read in blocks, handed out a byte at a time.
        uint8_t buf[128];
        int32_t have = 0, at = 0;
        read_lines(kv, [&]() -> int {
            if (at == have) {
                have = efs_read(fd, buf, sizeof buf);
                at = 0;
                if (have <= 0) {
                    // A read error ends the input just as the end of the file does. Setting have
                    // to 0 keeps it equal to at, so another call would read again and not hand out
                    // old bytes.
                    have = 0;
                    return -1;
                }
            }
            return buf[at++];
        });
    }
    efs_close(fd);
    return kv;
}

// Mode 0 writes an int32_t, mode 1 a whole field of PSM_KV_FIELD bytes, for which out must have
// room. When 0 is returned out is untouched, so a default put there beforehand survives.
int psm_kv_get(psm_kv_list *kv, const char *key, int mode, void *out) {
    if (kv == nullptr || key == nullptr || out == nullptr || (mode != 0 && mode != 1)) return 0;
    psm_olist_node *n = psm_olist_find(&kv->list, key_is, key);
    if (n == nullptr) return 0;
    const KvEntry *e = static_cast<const KvEntry *>(n->data);
    if (mode == 0) {
        // Out-of-range numbers are held at the ends of the 32-bit range
        // rather than wrapped to another value.
        long long v = strtoll(e->value, nullptr, 10);
        // "3000000000" becomes 2147483647. Text that doesn't start with a number gives 0 and still
        // counts as found.
        v = v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v;
        *static_cast<int32_t *>(out) = int32_t(v);
    }
    else memcpy(out, e->value, PSM_KV_FIELD);
    return 1;
}

void psm_kv_free(psm_kv_list *kv) {
    if (kv == nullptr) return;
    // The list is embedded in kv, so its entries must go before kv itself is freed.
    psm_olist_destroy(&kv->list, nullptr);
    free(kv);
}

psm_kv_list *psm_os_config_load(const char *path) { return psm_kv_read(path); }

// kind is the mode of psm_kv_get: 0 for a number, 1 for text.
int psm_os_config_get(psm_kv_list *list, const char *name, int kind, void *out) {
    return psm_kv_get(list, name, kind, out);
}

void psm_os_config_free(psm_kv_list *list) { psm_kv_free(list); }
