// ULogCore: the global list, creation and set-up of logs.
#include <cstring>
#include <utility>

#include "ulog_core.h"
#include "ulog_front.h"
#include "err.h"
#include "image_const.h"
#include "memheap.h"
#include "sim_cpu.h"
#include "ulog_internal.h"

namespace ulog {

// Constant initialization means no constructor or guard runs at start-up, so code that runs before
// main's static constructors can already use the state.
State &state() {
    static constinit State s{};
    return s;
}

// Called at the head of each creation and cheap after the first time: once a lock is installed,
// the acquire load returns at once.
void init() {
    State &s = state();
    if (__atomic_load_n(&s.global_lock, __ATOMIC_ACQUIRE) != nullptr) return;
    // Making the lock may switch threads (the heap); whoever installs one
    // first wins and the other is given back.
    CoreMutex *m = core_mutex_create(CORE_MUTEX_KIND_OS, 0);
    CoreMutex *none = nullptr;
    // The release half publishes the finished mutex to the acquire load above, so a thread that
    // sees the pointer also sees what it points to.
    if (!__atomic_compare_exchange_n(&s.global_lock, &none, m, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        core_mutex_destroy(m);
}

// The 64-bit system-timer count, read from the processor's counter: the
// "SystemTimer" device counts the same and cannot be had this low.
uint64_t system_timer_now() { return sim_cpu_counter_read(); }

uint64_t timestamp(const Log *l) {
    return l != nullptr && l->timestamp_fn != nullptr ? l->timestamp_fn() : system_timer_now();
}

namespace {

// 1..23 characters; 0 for a bad name.
size_t name_length(const char *name) {
    // strnlen stops after 24 bytes, so an unterminated or very long name is not scanned further.
    // 23 characters give 23; 24 or more give 0, since no room would be left for the terminator.
    if (name == nullptr) return 0;
    size_t n = strnlen(name, ULOG_MAX_NAME);
    return n >= ULOG_MAX_NAME ? 0 : n;
}

// Under the global lock.
Log *find_record(const char *name) {
    // node.next points at the next record's node and is cast straight to Log, so node must stay
    // the first member of Log.
    for (Log *l = state().head; l != nullptr; l = reinterpret_cast<Log *>(l->node.next)) {
        // Stored names end within 24 bytes. A longer name that shares the first 23 characters
        // still differs at the 24th byte, so it finds nothing.
        if (std::strncmp(l->name, name, ULOG_MAX_NAME) == 0) return l;
    }
    return nullptr;
}

// Under the global lock: the named record, made empty at the head of the
// list when absent.
Log *find_or_add(const char *name) {
    Log *l = find_record(name);
    if (l != nullptr) return l;
    l = static_cast<Log *>(sys_malloc(sizeof(Log)));
    if (l == nullptr) return nullptr;
    *l = Log{};
    // The copy relies on the caller having passed the name through name_length; a longer one would
    // run past l->name.
    std::memcpy(l->name, name, std::strlen(name) + 1);
    // The record is linked once its name is in place, and nothing unlinks it later. That is why
    // handles can be plain pointers to records.
    l->node.next = state().head != nullptr ? &state().head->node : nullptr;
    state().head = l;
    return l;
}

// The buffer size for a request: at most 65,536, the largest power of two
// not above it, at least 64. 0 stays 0.
uint32_t buffer_size_for(uint32_t size) {
    // Zero must leave here because __builtin_clz(0) is undefined.
    if (size == 0) return 0;
    if (size > ULOG_MAX_BUFFER) size = ULOG_MAX_BUFFER;
    // 31 minus the leading zeros is the index of the highest set bit: 5,000 has 19 leading zeros,
    // so p is 1 << 12 = 4,096. A request of 40 gives 32 and is raised to 64. A power of two is
    // required because size - 1 serves as the mask.
    uint32_t p = 1u << (31 - __builtin_clz(size));
    return p < ULOG_MIN_BUFFER ? ULOG_MIN_BUFFER : p;
}

CoreMutex *make_lock(uint32_t lock_type, uint32_t *kind) {
    *kind = lock_type == ULOG_LOCK_INT ? CORE_MUTEX_KIND_INTLOCK : CORE_MUTEX_KIND_OS;
    return core_mutex_create(*kind, 0);
}

// Gives back what creation took from the heap for a log that did not come
// into being, so that a later attempt starts clean.
void release_memory(Log *l) {
    // The own_* flags tell heap parts from parts that an owner assigned. Owner memory is neither
    // freed nor forgotten here, so a later creation attempt still finds it. The flags are cleared
    // last because the lines before them depend on them.
    if (l->own_buffer) sys_free(l->buffer);
    if (l->own_read_indices) sys_free(l->read_indices);
    if (l->own_write_indices) sys_free(l->write_indices);
    if (l->own_buffer) l->buffer = nullptr, l->size = 0, l->mask = 0;
    if (l->own_read_indices) l->read_indices = nullptr;
    if (l->own_write_indices) l->write_indices = nullptr;
    l->own_buffer = l->own_read_indices = l->own_write_indices = false;
}

// Heap memory for one part of a log; the result of the failing step.
ULogResult allocate_part(Log *l, uint32_t kind, uint32_t size) {
    // Creation gets here on bit 0 alone, but the whole kind byte must be 1. Flags of 0x305, with
    // the owner bit set as well, are therefore refused with ULOG_ERR_MALLOC.
    if ((l->flags & ULOG_MEM_KIND_MASK) != ULOG_MEM_HEAP) {
        l->status = kAllocFailed;
        return ULOG_ERR_MALLOC;
    }
    void *mem = sys_calloc(1, size);
    if (mem == nullptr) {
        l->status = kAllocFailed;
        return ULOG_ERR_MALLOC;
    }
    // This takes the global lock again while create() holds it, so that lock has to allow nested
    // taking by its holder.
    if (ulog_core_mem_assign(handle_of(l), kind, mem, size) != ULOG_SUCCESS) {
        sys_free(mem);
        l->status = kAssignFailed;
        return ULOG_ERR_ASSIGN;
    }
    // Ownership is noted after the assignment has succeeded; on failure the memory was already
    // freed above and must not be freed again by release_memory.
    if (kind == ULOG_MEM_BUFFER) l->own_buffer = true;
    if (kind == ULOG_MEM_READ_INDICES) l->own_read_indices = true;
    if (kind == ULOG_MEM_WRITE_INDICES) l->own_write_indices = true;
    return ULOG_SUCCESS;
}

// Finds or adds the record under the global lock, fills in its settings, obtains memory and the
// lock, and marks it created just before enabling it. A failure on the way leaves an uncreated
// record on the list, which a later call with the same name takes up again.
ULogResult create(ulog_handle *out, const char *name, uint32_t buffer_size, uint32_t flags,
                  uint32_t lock_type) {
    init();
    if (out == nullptr) return ULOG_ERR_INVALID;
    *out = nullptr;
    if ((flags & ULOG_FLAG_REFUSED) || lock_type == ULOG_LOCK_REFUSED) return ULOG_ERR_UNSUPPORTED;
    if (!(flags & (ULOG_FLAG_RAM | ULOG_MEM_OWNER))) return ULOG_ERR_INVALID;
    if (name_length(name) == 0) return ULOG_ERR_NAME;

    GlobalGuard g;
    Log *l = find_or_add(name);
    if (l == nullptr) return ULOG_ERROR;
    // For an existing log the size, flags and lock type passed in are ignored; the caller gets the
    // log as it was first made.
    if (l->status & kCreated) {
        *out = handle_of(l);
        return ULOG_ERR_EXISTS;
    }

    l->status = 0;  // forget an earlier attempt that failed
    l->node.kind = kKindLog;
    l->user_value = 0xFFFFFFFFu;
    l->flags = flags;
    l->lock_type = lock_type;
    l->requested_size = buffer_size;
    l->transport = kTransportRam;
    l->trace_protocol = 0;
    l->tracer_client = nullptr;
    l->flags2 = 1;

    if (flags & ULOG_MEM_HEAP) {
        // wanted_size is the last size that ulog_core_allocate was asked for on this record, and
        // the larger request wins. With 4,096 remembered and 1,000 passed, the buffer gets 4,096
        // bytes.
        uint32_t want = l->wanted_size > buffer_size ? l->wanted_size : buffer_size;
        uint32_t size = buffer_size_for(want);
        ULogResult rc = ULOG_SUCCESS;
        // Parts already assigned through ulog_core_mem_assign are kept. A size of 0 takes no
        // buffer at all, but the index blocks are still allocated.
        if (size != 0 && l->buffer == nullptr) rc = allocate_part(l, ULOG_MEM_BUFFER, size);
        if (rc == ULOG_SUCCESS && l->read_indices == nullptr)
            rc = allocate_part(l, ULOG_MEM_READ_INDICES, 2 * sizeof(uint32_t));
        if (rc == ULOG_SUCCESS && l->write_indices == nullptr)
            rc = allocate_part(l, ULOG_MEM_WRITE_INDICES, 3 * sizeof(uint32_t));
        if (rc != ULOG_SUCCESS) {
            release_memory(l);
            return rc;
        }
    }

    // A lock already on the record is reused. With ULOG_LOCK_NONE no lock is made here;
    // ulog_core_set_lock can add one later.
    if ((lock_type == ULOG_LOCK_OS || lock_type == ULOG_LOCK_INT) && l->lock == nullptr) {
        l->lock = make_lock(lock_type, &l->lock_kind);
        if (l->lock == nullptr) {
            l->status = kLockFailed;
            release_memory(l);
            return ULOG_ERR_LOCK;
        }
    }

    // The record serves as its own header, which also makes a later ULOG_MEM_HEADER assignment
    // fail. kCreated is what makes the log visible to ulog_core_find and the name lists.
    l->header = l;
    l->status |= kCreated;
    l->timestamp_fn = nullptr;
    *out = handle_of(l);
    // Without a buffer, as with size 0 or owner memory not yet assigned, this answers
    // ULOG_ERR_NOT_READY although the log now exists and *out is set. The owner then assigns the
    // missing parts and calls ulog_core_enable itself.
    return ulog_core_enable(*out);
}

// Both locks, global first, for the set-up calls that change a log's memory.
struct BothGuard {
    // Members are built in declaration order and destroyed in reverse, so the declaration order is
    // the lock order. Swapping the two lines would reverse it and could deadlock against code that
    // takes the global lock first.
    GlobalGuard global;
    Guard log;
    explicit BothGuard(Log *l) : log(lock_of(l)) {}
};

}  // namespace
}  // namespace ulog

using namespace ulog;

extern "C" {

// The three plain creation calls all end in create(), so a log made through one of them is
// answered as existing by the others.
ULogResult ulog_core_log_create(ulog_handle *out, const char *name, uint32_t buffer_size,
                                uint32_t flags, uint32_t lock_type) {
    return create(out, name, buffer_size, flags, lock_type);
}

ULogResult ulog_core_log_create_alias(ulog_handle *out, const char *name, uint32_t buffer_size,
                                      uint32_t flags, uint32_t lock_type) {
    return create(out, name, buffer_size, flags, lock_type);
}

ULogResult ulog_realtime_init(ulog_handle *out, const char *name, uint32_t buffer_size,
                              uint32_t flags, uint32_t lock_type) {
    return create(out, name, buffer_size, flags, lock_type);
}

ULogResult ulog_static_init(ulog_handle *out, const char *name, uint32_t slot_count,
                            uint32_t flags, uint32_t lock_type) {
    if (out == nullptr) return ULOG_ERR_INVALID;
    *out = nullptr;
    // The upper limit follows from the 65,536-byte buffer: 1,170 slots of 56 bytes take 65,520
    // bytes, and one more would not fit. For 3 slots, 168 bytes, the loop below stops at 256.
    if (slot_count == 0 || slot_count > kMaxStaticSlots) return ULOG_ERR_INVALID;
    // The smallest power of two above the slots, at least 128.
    uint32_t size = 128;
    while (size <= slot_count * kStaticSlot) size <<= 1;
    ULogResult rc = create(out, name, size, flags, lock_type);
    // ULOG_ERR_EXISTS also leaves here, with the handle in *out, so the slots of an existing
    // static log are not overwritten with "unused".
    if (rc != ULOG_SUCCESS) return rc;

    Log *l = log_of(*out);
    l->slot_count = slot_count;
    l->features |= ULOG_FEATURE_STATIC;
    // The first word is the format's token and the ten argument words after it are zero. "unused"
    // is a literal, so it can have a token.
    uint32_t words[1 + ULOG_MAX_ARGS] = {const_token("unused")};
    for (uint32_t slot = 0; slot < slot_count; ++slot) write_static_slot(l, slot, words);
    return ULOG_SUCCESS;
}

ULogResult ulog_core_enable(ulog_handle h) {
    Log *l = log_of(h);
    if (l == nullptr) return ULOG_ERROR;
    BothGuard g(l);
    // All parts must be present before writers are let in, since a write needs the buffer and both
    // index blocks.
    if (l->header == nullptr || !(l->status & kCreated) || l->read_indices == nullptr ||
        l->write_indices == nullptr || l->buffer == nullptr) {
        return ULOG_ERR_NOT_READY;
    }
    if (l->status & kEnabled) return ULOG_ERR_ALREADY;
    if (!(l->flags & ULOG_FLAG_RAM)) return ULOG_ERR_NOT_RAM;
    // Enabling begins afresh: reader and writer positions and the read flags return to 0, also
    // when the log was merely disabled in between.
    l->read_indices[0] = l->read_indices[1] = 0;
    l->write_indices[0] = l->write_indices[1] = l->write_indices[2] = 0;
    l->status |= kEnabled;
    return ULOG_SUCCESS;
}

ULogResult ulog_core_disable(ulog_handle h) {
    if (is_group(h)) return ULOG_ERR_BAD_HANDLE;
    Log *l = log_of(h);
    if (l == nullptr) return ULOG_ERROR;
    Guard g(lock_of(l));
    // Disabling just clears the status bit. The buffer and the indices stay as they are until the
    // next enable resets the indices.
    if (!(l->flags & ULOG_FLAG_RAM) || !(l->status & kEnabled)) return ULOG_ERROR;
    l->status &= ~kEnabled;
    return ULOG_SUCCESS;
}

ULogResult ulog_core_allocate(ulog_handle h, uint32_t size) {
    if (is_group(h)) return ULOG_ERR_BAD_HANDLE;
    Log *l = log_of(h);
    if (l == nullptr) return ULOG_ERROR;
    if ((l->flags & (ULOG_MEM_OWNER | ULOG_FLAG_REFUSED)) || !(l->flags & ULOG_FLAG_RAM))
        return ULOG_ERROR;
    // Only heap logs get new memory here; a buffer that an owner assigned is
    // neither freed nor replaced.
    if ((l->flags & ULOG_MEM_KIND_MASK) != ULOG_MEM_HEAP) return ULOG_ERROR;

    // A size of 0 is turned into 1 and so gives the minimum of 64 bytes, where buffer_size_for(0)
    // alone would mean no buffer.
    uint32_t wanted = buffer_size_for(size == 0 ? 1 : size);
    // Heap calls stay outside the locks: an interrupt-safe log lock masks
    // interrupts, and the heap may have to wait for its own lock.
    uint8_t *fresh = static_cast<uint8_t *>(sys_calloc(1, wanted));
    uint8_t *old = nullptr;
    ULogResult rc = ULOG_ERROR;
    {
        BothGuard g(l);
        // Remembered even when nothing is replaced below, so that create() can use it for a record
        // whose creation has not yet succeeded.
        l->wanted_size = wanted;
        // A log that has a buffer but no lock is left alone, as nothing would keep a writer out
        // during the exchange. A request that rounds to the present size, such as 5,000 on a
        // 4,096-byte log, also changes nothing and answers ULOG_ERROR.
        if ((lock_of(l) != nullptr || l->buffer == nullptr) && wanted != l->size &&
            (l->status & kCreated)) {
            bool was_enabled = (l->status & kEnabled) != 0;
            // The bit must be cleared first, or the enable call below would answer
            // ULOG_ERR_ALREADY and do nothing.
            l->status &= ~kEnabled;
            // A buffer that is not heap-owned is not remembered here and so is not freed at the
            // end.
            if (l->own_buffer) old = l->buffer;
            if (fresh != nullptr) {
                l->buffer = fresh;
                l->size = wanted;
                l->mask = wanted - 1;
                l->own_buffer = true;
                fresh = nullptr;
                rc = ULOG_SUCCESS;
            } else {
                // The log stays without a buffer, so it cannot be enabled and
                // no write reaches missing memory.
                l->buffer = nullptr;
                l->size = l->mask = 0;
                l->own_buffer = false;
                l->status |= kAllocFailed;
                rc = ULOG_ERR_MALLOC;
            }
            // This takes both locks again inside BothGuard, so both must allow nesting. After a
            // failed allocation the buffer is null, the call answers ULOG_ERR_NOT_READY and the
            // log stays disabled.
            if (was_enabled) ulog_core_enable(h);
            // Repeated here for a log that was disabled: old positions would not match the new
            // buffer and mask.
            if (l->read_indices != nullptr) l->read_indices[0] = l->read_indices[1] = 0;
            if (l->write_indices != nullptr)
                l->write_indices[0] = l->write_indices[1] = l->write_indices[2] = 0;
        }
    }
    // Set to null if it was installed; otherwise this returns the spare block. The old buffer can
    // go now because it was replaced under the log's lock.
    sys_free(fresh);
    sys_free(old);
    return rc;
}

// Each part can be assigned once; a second attempt fails and keeps the first address. The own_*
// flags are not touched, so memory passed in by an owner remains the owner's to keep valid for as
// long as the log uses it.
ULogResult ulog_core_mem_assign(ulog_handle h, uint32_t kind, void *address, uint32_t size) {
    Log *l = log_of(h);
    if (l == nullptr) return ULOG_ERR_BAD_HANDLE;
    if (kind == ULOG_MEM_OTHER) return ULOG_SUCCESS;
    if (address == nullptr || (reinterpret_cast<uintptr_t>(address) & 3u) != 0) return ULOG_ERROR;
    GlobalGuard g;
    switch (kind) {
    case ULOG_MEM_BUFFER: {
        if (size < sizeof(uint32_t) || l->buffer != nullptr) return ULOG_ERROR;
        uint32_t capped = size > ULOG_MAX_BUFFER ? ULOG_MAX_BUFFER : size;
        // Rounds down to a power of two, so 100 bytes give a size of 64 and a mask of 63, and the
        // remaining 36 bytes go unused. The minimum of 64 is not applied here: 5 bytes give 4.
        l->size = 1u << (31 - __builtin_clz(capped));
        l->mask = l->size - 1;
        l->buffer = static_cast<uint8_t *>(address);
        return ULOG_SUCCESS;
    }
    case ULOG_MEM_HEADER:
        if (size < sizeof(Log) || l->header != nullptr) return ULOG_ERROR;
        l->header = address;
        return ULOG_SUCCESS;
    case ULOG_MEM_READ_INDICES:
        if (size < 2 * sizeof(uint32_t) || l->read_indices != nullptr) return ULOG_ERROR;
        l->read_indices = static_cast<uint32_t *>(address);
        return ULOG_SUCCESS;
    case ULOG_MEM_WRITE_INDICES:
        if (size < 3 * sizeof(uint32_t) || l->write_indices != nullptr) return ULOG_ERROR;
        l->write_indices = static_cast<uint32_t *>(address);
        return ULOG_SUCCESS;
    default:
        return ULOG_ERROR;
    }
}

// The sizes do not depend on the handle and equal the minimums that ulog_core_mem_assign checks,
// so an owner can ask for them before supplying memory.
ULogResult ulog_core_query(ulog_handle h, uint32_t kind, uint32_t *value) {
    if (value == nullptr) return ULOG_ERROR;
    switch (kind) {
    case ULOG_MEM_HEADER: *value = sizeof(Log); return ULOG_SUCCESS;
    case ULOG_MEM_READ_INDICES: *value = 2 * sizeof(uint32_t); return ULOG_SUCCESS;
    case ULOG_MEM_WRITE_INDICES: *value = 3 * sizeof(uint32_t); return ULOG_SUCCESS;
    case ULOG_MEM_OTHER: *value = 0; return ULOG_SUCCESS;
    case ULOG_QUERY_READ_FLAGS: {
        Log *l = log_of(h);
        if (l == nullptr || l->read_indices == nullptr) return ULOG_ERROR;
        // Reading and clearing happen under one hold of the lock; otherwise a flag set between the
        // two steps would be lost. Each flag is thus reported once.
        Guard g(lock_of(l));
        *value = l->read_indices[1];
        l->read_indices[1] = 0;
        return ULOG_SUCCESS;
    }
    default:
        *value = 0;
        return ULOG_ERROR;
    }
}

ULogResult ulog_core_set_header(ulog_handle h, const char *text) {
    if (h == nullptr || text == nullptr) return ULOG_ERROR;
    Log *l = log_of(h);
    if (l == nullptr) return ULOG_SUCCESS;  // groups have no header text
    size_t n = std::strlen(text) + 1;
    // The text is copied, so the caller may reuse its own. Allocation and freeing stay outside the
    // log's lock, which may mask interrupts; just the pointer exchange happens under it.
    char *copy = static_cast<char *>(sys_malloc(n));
    if (copy == nullptr) return ULOG_ERROR;
    std::memcpy(copy, text, n);
    char *old;
    {
        Guard g(lock_of(l));
        old = l->header_text;
        l->header_text = copy;
    }
    sys_free(old);
    return ULOG_SUCCESS;
}

ULogResult ulog_core_set_features(ulog_handle h, uint32_t bits) {
    Log *l = log_of(h);
    if (l == nullptr) return ULOG_ERR_BAD_HANDLE;
    Guard g(lock_of(l));
    // Bits are added to those already set; this call cannot clear one.
    l->features |= bits;
    return ULOG_SUCCESS;
}

ULogResult ulog_core_set_user_value(ulog_handle h, uint32_t value) {
    Log *l = log_of(h);
    if (l == nullptr) return ULOG_ERR_BAD_HANDLE;
    // Creation sets this value to 0xFFFFFFFF, so one stored through a name entry beforehand does
    // not survive it.
    l->user_value = value;
    return ULOG_SUCCESS;
}

uint32_t ulog_core_get_user_value(ulog_handle h) {
    Log *l = log_of(h);
    return l == nullptr ? 0 : l->user_value;
}

ULogResult ulog_core_set_timestamp_fn(ulog_handle h, ulog_timestamp_fn fn) {
    Log *l = log_of(h);
    if (l == nullptr) return ULOG_ERR_BAD_HANDLE;
    Guard g(lock_of(l));
    // Null goes back to the system timer. Creation clears the function too, so it has to be set
    // after the log is created.
    l->timestamp_fn = fn;
    return ULOG_SUCCESS;
}

ULogResult ulog_core_set_lock(ulog_handle h, uint32_t lock_type) {
    Log *l = log_of(h);
    if (l == nullptr) return ULOG_ERR_BAD_HANDLE;
    // No switch takes place, so no "Switched lock" record is written either.
    if (lock_type == l->lock_type) return ULOG_SUCCESS;
    if (lock_type != ULOG_LOCK_NONE && lock_type != ULOG_LOCK_OS && lock_type != ULOG_LOCK_INT)
        ERR_FATAL_IN("ULogCore", lock_type, 0, 0);

    // Each type needs its own kind: an interrupt-safe log must never be left
    // on an OS mutex, which cannot be taken in interrupt context. Made before
    // any lock is held (the heap may wait).
    uint32_t kind = lock_type == ULOG_LOCK_INT ? CORE_MUTEX_KIND_INTLOCK : CORE_MUTEX_KIND_OS;
    CoreMutex *fresh = nullptr;
    // A new mutex is needed if neither the current nor the parked lock has the right kind. Going
    // from OS to interrupt-safe makes one and parks the OS mutex in other_lock; going back swaps
    // the two without allocating.
    if (lock_type != ULOG_LOCK_NONE && !(l->lock != nullptr && l->lock_kind == kind) &&
        !(l->other_lock != nullptr && l->other_lock_kind == kind)) {
        fresh = core_mutex_create(kind, 0);
        if (fresh == nullptr) ERR_FATAL_IN("ULogCore", lock_type, 0, 1);
    }
    {
        // The old lock: wait for its holder (an open multipart) to finish.
        Guard g(lock_of(l));
        // Tested again because another thread may have switched the lock since the first test,
        // which was made without holding it. In that case fresh stays unused and is destroyed
        // below.
        if (lock_type != ULOG_LOCK_NONE && !(l->lock != nullptr && l->lock_kind == kind)) {
            if (l->other_lock != nullptr && l->other_lock_kind == kind) {
                std::swap(l->lock, l->other_lock);
                std::swap(l->lock_kind, l->other_lock_kind);
            } else if (fresh != nullptr) {
                l->other_lock = l->lock;
                l->other_lock_kind = l->lock_kind;
                l->lock = fresh;
                l->lock_kind = kind;
                fresh = nullptr;
            }
        }
        // For ULOG_LOCK_NONE just the type changes; the mutex stays on the record for a later
        // switch back.
        l->lock_type = lock_type;
    }
    core_mutex_destroy(fresh);
    // Written after the guard has ended, so that the record is stored under the newly chosen lock
    // type.
    ulog_realtime_printf(h, 1, "**** Switched lock to %d ****", lock_type);
    return ULOG_SUCCESS;
}

ULogResult ulog_core_transport_ram(ulog_handle h) {
    Log *l = log_of(h);
    if (l == nullptr) return ULOG_ERR_BAD_HANDLE;
    Guard g(lock_of(l));
    trace_release(l);
    l->transport = kTransportRam;
    l->writer_table = nullptr;
    return ULOG_SUCCESS;
}

ULogResult ulog_core_transport_custom(ulog_handle h, const ulog_writer_table *table) {
    Log *l = log_of(h);
    if (l == nullptr) return ULOG_ERR_BAD_HANDLE;
    if (table == nullptr) return ULOG_ERR_INVALID;
    Guard g(lock_of(l));
    trace_release(l);
    // The pointer is kept, not the table's contents, so the table must stay in place while the log
    // uses it. It is set before the transport so that the custom transport is not paired with a
    // missing table.
    l->writer_table = table;
    l->transport = kTransportCustom;
    return ULOG_SUCCESS;
}

// Also known as ulog_get_handle.
ULogResult ulog_core_name_entry(ulog_handle *out, const char *name) {
    if (out == nullptr) return ULOG_ERROR;
    *out = nullptr;
    if (name_length(name) == 0) return ULOG_ERR_NAME;
    GlobalGuard g;
    // create() later completes this same record, so a handle obtained here stays good once the log
    // is created.
    Log *l = find_or_add(name);
    if (l == nullptr) return ULOG_ERROR;
    *out = handle_of(l);
    return ULOG_SUCCESS;
}

ulog_handle ulog_core_find(const char *name) {
    if (name == nullptr) return nullptr;
    GlobalGuard g;
    Log *l = find_record(name);
    // Records that are still bare name entries, or whose creation failed, are reported as not
    // found.
    return (l != nullptr && (l->status & kCreated)) ? handle_of(l) : nullptr;
}

ULogResult ulog_core_list_names(uint32_t *total, uint32_t buffer_size, uint32_t *returned,
                                char *buffer) {
    return ulog_core_list_names_from(0, total, buffer_size, returned, buffer);
}

ULogResult ulog_core_list_names_from(uint32_t start, uint32_t *total, uint32_t buffer_size,
                                     uint32_t *returned, char *buffer) {
    if (total == nullptr || returned == nullptr || buffer == nullptr) return ULOG_ERR_INVALID;
    *total = *returned = 0;
    GlobalGuard g;
    uint32_t used = 0;
    bool full = false;
    ULogResult rc = ULOG_SUCCESS;
    for (Log *l = state().head; l != nullptr; l = reinterpret_cast<Log *>(l->node.next)) {
        if (!(l->status & kCreated)) continue;  // a name entry, not yet a log
        // Counting goes on after the buffer is full, so *total is the number of created logs
        // whatever start and buffer_size are.
        uint32_t index = (*total)++;
        if (index < start || full) continue;
        uint32_t n = uint32_t(std::strlen(l->name)) + 1;
        // used does not exceed buffer_size, so the subtraction cannot wrap. With 10 bytes, names
        // of 3 and 5 characters take 4 + 6 and fit exactly; the next one sets full.
        if (n > buffer_size - used) {
            // Later names are left out even if they are short enough, so the result is an unbroken
            // run and the next call can go on from start plus *returned. A log created between two
            // calls can shift these positions.
            full = true;
            if (*returned == 0) rc = ULOG_ERR_BUFFER;
            continue;
        }
        std::memcpy(buffer + used, l->name, n);
        used += n;
        ++*returned;
    }
    return rc;
}

}  // extern "C"

// Clears the list head and the global lock pointer without freeing anything. The next creation
// makes a new lock, and logs from before can no longer be found by name.
extern "C" void ulog_testing_forget_all(void) { ulog::state() = ulog::State{}; }

// Gives the size after rounding, not the size requested; 0 also stands for a log that has no
// buffer.
extern "C" uint32_t ulog_testing_buffer_size(ulog_handle h) {
    const ulog::Log *l = ulog::log_of(h);
    return l != nullptr ? l->size : 0;
}
