// CoreMutex: kind 0 wraps an OS mutex, kind 1 is one shared object that does
// nothing, kind 2 masks interrupts.
#include "core_mutex.h"

#include "core_heap.h"
#include "core_utils_internal.h"
#include "err.h"
#include "msg.h"
#include "zvrt.h"

namespace {

// Puts three kinds of lock behind one table of operations. core_mutex_create picks the table and
// the object behind it, and the public lock, try-lock and unlock check both and call through them.
// A shared flag makes those three return before they look at the mutex. It must not change while a
// lock is held: a mutex taken before the flag goes on and released while it is on stays locked.
int32_t os_lock(CoreMutex *m) {
    zvrt_mutex_lock(static_cast<zvrt_mutex *>(m->impl));
    return 0;
}
int32_t os_try_lock(CoreMutex *m) { return zvrt_mutex_try_lock(static_cast<zvrt_mutex *>(m->impl)); }
int32_t os_unlock(CoreMutex *m) { return zvrt_mutex_unlock(static_cast<zvrt_mutex *>(m->impl)); }
// The OS mutex is torn down before its memory goes, and the wrapper is freed last because impl is
// read from it.
void os_destroy(CoreMutex *m) {
    zvrt_mutex_destroy(static_cast<zvrt_mutex *>(m->impl));
    core_free(m->impl);
    core_free(m);
}
constexpr CoreMutexVtable kOsOps = {os_lock, os_try_lock, os_unlock, os_destroy};

// The 0 also serves as try-lock's answer, where it means taken.
int32_t stub_op(CoreMutex *) { return 0; }
void stub_destroy(CoreMutex *) {}
constexpr CoreMutexVtable kStubOps = {stub_op, stub_op, stub_op, stub_destroy};

// With interrupts masked only the holder runs, so a plain depth count is
// enough to let the holder take the lock again; the posture saved by the
// outermost lock is the one restored by the last unlock.
struct IntLock {
    uint32_t depth;
    uint32_t saved;
};
// Interrupts are masked before the depth is touched. Nested calls save a posture too but drop it:
// two locks and two unlocks take the depth through 1, 2, 1, 0, and only the last restores what the
// first saved.
int32_t int_lock(CoreMutex *m) {
    uint32_t posture = zvrt_intlock_save();
    auto *l = static_cast<IntLock *>(m->impl);
    if (l->depth++ == 0) l->saved = posture;
    return 0;
}
int32_t int_unlock(CoreMutex *m) {
    auto *l = static_cast<IntLock *>(m->impl);
    if (l->depth == 0) return -1;  // not held: leave the posture alone
    if (--l->depth == 0) zvrt_intlock_restore(l->saved);
    return 0;
}
void int_destroy(CoreMutex *m) {
    core_free(m->impl);
    core_free(m);
}
// Taking this lock cannot fail, so int_lock serves as try-lock as well.
constexpr CoreMutexVtable kIntOps = {int_lock, int_lock, int_unlock, int_destroy};

}  // namespace

namespace core_utils {
// constinit sets this up at build time, so locks can be used from static constructors in whatever
// order they run.
State &state() {
    static constinit State s = {false, {nullptr, &kStubOps, 0}, false, {}, {}};
    return s;
}
}  // namespace core_utils

extern "C" {

CoreMutex *core_mutex_create(uint32_t kind, uint32_t attributes) {
    if (attributes & CORE_MUTEX_ATTR_UNSUPPORTED) ERR_FATAL(kind, attributes, 0);
    // Answered before any allocation; every caller shares this one object, so the attributes are
    // not stored in it.
    if (kind == CORE_MUTEX_KIND_STUB) return &core_utils::state().stub;
    // The last argument of the fatal errors in this function, 0 to 4, tells which step failed.
    if (kind != CORE_MUTEX_KIND_OS && kind != CORE_MUTEX_KIND_INTLOCK) ERR_FATAL(kind, attributes, 1);

    auto *m = static_cast<CoreMutex *>(core_malloc(sizeof(CoreMutex)));
    if (m == nullptr) ERR_FATAL(kind, sizeof(CoreMutex), 2);
    m->attributes = uint8_t(attributes);
    if (kind == CORE_MUTEX_KIND_OS) {
        auto *os = static_cast<zvrt_mutex *>(core_malloc(sizeof(zvrt_mutex)));
        if (os == nullptr) ERR_FATAL(kind, sizeof(zvrt_mutex), 3);
        *os = zvrt_mutex{};
        int rc = zvrt_pimutex_init(os);
        if (rc != 0) ERR_FATAL(kind, rc, 4);
        m->impl = os;
        m->ops = &kOsOps;
    } else {
        auto *l = static_cast<IntLock *>(core_malloc(sizeof(IntLock)));
        if (l == nullptr) ERR_FATAL(kind, sizeof(IntLock), 3);
        *l = IntLock{};
        m->impl = l;
        m->ops = &kIntOps;
    }
    return m;
}

void core_mutex_destroy(CoreMutex *mutex) {
    // The shared object is recognised by its address and must not reach the heap. Unlike locking,
    // destroying ignores the lock-free flag.
    if (mutex == nullptr || mutex == &core_utils::state().stub) return;
    if (mutex->ops == nullptr || mutex->ops->destroy == nullptr) ERR_FATAL(0, 0, 0);
    mutex->ops->destroy(mutex);
}

void core_mutex_lock(CoreMutex *mutex) {
    // Tested before the pointer, so a null mutex is fatal only while locking is on.
    if (core_utils::state().lockless) return;
    if (mutex == nullptr || mutex->ops == nullptr || mutex->ops->lock == nullptr) ERR_FATAL(0, 0, 0);
    mutex->ops->lock(mutex);
}

void core_mutex_unlock(CoreMutex *mutex) {
    if (core_utils::state().lockless) return;
    if (mutex == nullptr || mutex->ops == nullptr || mutex->ops->unlock == nullptr) ERR_FATAL(0, 0, 0);
    mutex->ops->unlock(mutex);
}

int32_t core_mutex_try_lock(CoreMutex *mutex) {
    // The caller will unlock after this 0, and that unlock is skipped in the same way while the
    // flag stays on.
    if (core_utils::state().lockless) return 0;
    if (mutex == nullptr || mutex->ops == nullptr || mutex->ops->try_lock == nullptr) ERR_FATAL(0, 0, 0);
    return mutex->ops->try_lock(mutex);
}

void core_mutex_lockless_on(void) { core_utils::state().lockless = true; }
void core_mutex_lockless_off(void) { core_utils::state().lockless = false; }

void coremutex_lockless_mode_toggle(uint32_t status) {
    if (status != 0) {
        // The flag changes before the message, so any core mutex that logging takes already
        // follows the new setting.
        core_mutex_lockless_on();
        MSG_LOG(MSG_LVL_HIGH, "coremutex_lockless_mode_toggle: locks disabled");
    } else {
        core_mutex_lockless_off();
        MSG_LOG(MSG_LVL_HIGH, "coremutex_lockless_mode_toggle: locks enabled");
    }
}

}  // extern "C"
