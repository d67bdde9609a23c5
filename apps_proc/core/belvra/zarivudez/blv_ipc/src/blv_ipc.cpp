// Kernel objects created, found and deleted by name, under one list lock.
#include <cstring>

#include "blv_ipc.h"
#include "blv_ipc_state.h"
#include "blv_print.h"

namespace {

using blv_ipc_internal::g_ipc;
using blv_ipc_internal::QueueSlot;
using blv_ipc_internal::Slot;

// Indexed by the enum value itself, so a new type needs its name at the same position.
const char *const kTypeNames[] = {"IPC_TYPE_NONE", "IPC_TYPE_MUTEX", "IPC_TYPE_SEMAPHORE", "IPC_TYPE_EVENT_FLAGS",
                                  "IPC_TYPE_PTR"};
const char *const kResultNames[] = {"BLV_IPC_OK",           "BLV_IPC_DUP",           "BLV_IPC_FULL",
                                    "BLV_IPC_NOT_FOUND",    "BLV_IPC_CALLER_ERROR",  "BLV_IPC_INHERIT_ERROR",
                                    "BLV_IPC_PTR_ERROR",    "BLV_IPC_SIZE_ERROR",    "BLV_IPC_UNKNOWN_ERROR"};

// Holds the list semaphore for one scope, so each early return gives it back. A semaphore has no
// owner: a thread that takes this one twice waits for itself forever, so the _locked helpers
// expect the caller to hold it.
class ListLock {
public:
    ListLock() { tx_semaphore_get(&g_ipc.lock, TX_WAIT_FOREVER); }
    ~ListLock() { tx_semaphore_put(&g_ipc.lock); }
    ListLock(const ListLock &) = delete;
    ListLock &operator=(const ListLock &) = delete;
};

// Kernel codes not named here become the unknown error. The queue flag matters for 0x05 alone, a
// size error for a queue and unknown for the other objects.
blv_ipc_result from_kernel(uint32_t rc, bool queue) {
    switch (rc) {
    case TX_SUCCESS: return BLV_IPC_OK;
    case 0x13: return BLV_IPC_CALLER_ERROR;
    case 0x1F: return BLV_IPC_INHERIT_ERROR;
    case 0x03: return BLV_IPC_PTR_ERROR;
    case 0x05: return queue ? BLV_IPC_SIZE_ERROR : BLV_IPC_UNKNOWN_ERROR;
    default: return BLV_IPC_UNKNOWN_ERROR;
    }
}

// Names compare over their 32 bytes: a longer name is cut to 31 characters.
void set_name(char *dst, const char *name) {
    // The zero fill ends the name and clears the bytes behind it, which same_name compares too.
    std::memset(dst, 0, BLV_IPC_NAME_BYTES);
    std::strncpy(dst, name, BLV_IPC_NAME_BYTES - 1);
}

// Cuts the wanted name the way the stored one was cut, so a name of 40 characters matches a stored
// one with the same first 31.
bool same_name(const char *stored, const char *name) {
    char n[BLV_IPC_NAME_BYTES];
    set_name(n, name);
    return std::memcmp(stored, n, BLV_IPC_NAME_BYTES) == 0;
}

// A name is unique within its type only, so both must match. The caller holds the lock; type 0
// finds nothing because free slots are skipped.
Slot *find_locked(int type, const char *name) {
    for (Slot &s : g_ipc.slots)
        if (s.type != IPC_TYPE_NONE && s.type == type && same_name(s.name, name)) return &s;
    return nullptr;
}

QueueSlot *find_queue_locked(const char *name) {
    for (QueueSlot &q : g_ipc.queues)
        if (q.in_use && same_name(q.name, name)) return &q;
    return nullptr;
}

// Checked before a ListLock is built, since the semaphore exists only after blv_ipc_init.
bool usable() { return g_ipc.initialised; }

}  // namespace

extern "C" {

const char *blv_ipc_type_name(int type) {
    return type >= 0 && type <= IPC_TYPE_PTR ? kTypeNames[type] : "IPC_TYPE_UNKNOWN";
}

const char *blv_ipc_result_name(int result) {
    return result >= 0 && result <= BLV_IPC_UNKNOWN_ERROR ? kResultNames[result] : "BLV_IPC_UNKNOWN_ERROR";
}

// A repeated call leaves existing objects alone. The flag is set last, so a refused semaphore
// leaves the service unusable and a later call tries again.
int blv_ipc_init(void) {
    if (g_ipc.initialised) return 0;
    if (tx_semaphore_create(&g_ipc.lock, "blv_ipc_list_lock", 1) != TX_SUCCESS) return -1;
    for (Slot &s : g_ipc.slots) s.type = IPC_TYPE_NONE;
    for (QueueSlot &q : g_ipc.queues) q.in_use = 0;
    g_ipc.initialised = true;
    return 0;
}

// Looks for a duplicate and a free slot under one hold of the lock, so two callers cannot take the
// same name or slot. param is read as one uint32_t, the inherit option of a mutex or the start
// count of a semaphore, and counts as 0 when null.
blv_ipc_result blv_ipc_new(void **object, int type, const char *name, const void *param) {
    if (name == nullptr || !usable()) return BLV_IPC_CALLER_ERROR;
    if (type < IPC_TYPE_MUTEX || type > IPC_TYPE_PTR) return BLV_IPC_UNKNOWN_ERROR;
    ListLock lock;
    if (find_locked(type, name) != nullptr) return BLV_IPC_DUP;
    Slot *free_slot = nullptr;
    for (Slot &s : g_ipc.slots)
        if (s.type == IPC_TYPE_NONE) {
            free_slot = &s;
            break;
        }
    if (free_slot == nullptr) return BLV_IPC_FULL;
    Slot &s = *free_slot;
    // Written before the create call, because the kernel keeps a pointer to the name and not a
    // copy.
    set_name(s.name, name);
    const uint32_t value = param ? *static_cast<const uint32_t *>(param) : 0;
    uint32_t rc = TX_SUCCESS;
    void *address = nullptr;
    switch (type) {
    case IPC_TYPE_MUTEX:
        rc = tx_mutex_create(&s.object.mutex, s.name, value);
        address = &s.object.mutex;
        break;
    case IPC_TYPE_SEMAPHORE:
        rc = tx_semaphore_create(&s.object.semaphore, s.name, value);
        address = &s.object.semaphore;
        break;
    case IPC_TYPE_EVENT_FLAGS:
        rc = tx_event_flags_create(&s.object.events, s.name);
        address = &s.object.events;
        break;
    default:
        s.object.ptr = nullptr;
        address = &s.object.ptr;
        break;
    }
    // The type is still IPC_TYPE_NONE here, so the slot stays free for the next caller.
    if (rc != TX_SUCCESS) {
        std::memset(s.name, 0, sizeof s.name);
        return from_kernel(rc, false);
    }
    // This store makes the slot taken and visible to find_locked, so it waits until the kernel has
    // accepted the object.
    s.type = uint8_t(type);
    if (object != nullptr) *object = address;
    return BLV_IPC_OK;
}

void *blv_ipc_find(int type, const char *name) {
    if (type == IPC_TYPE_NONE || name == nullptr || !usable()) return nullptr;
    ListLock lock;
    Slot *s = find_locked(type, name);
    if (s == nullptr) return nullptr;
    // The union members share one address, so this fits each type; for IPC_TYPE_PTR it is the
    // address of the stored pointer, not the pointer itself. It names the object only until
    // blv_ipc_del frees the slot.
    return &s->object;
}

blv_ipc_result blv_ipc_del(int type, const char *name) {
    if (name == nullptr || !usable()) return BLV_IPC_NOT_FOUND;
    ListLock lock;
    Slot *s = find_locked(type, name);
    if (s == nullptr) return BLV_IPC_NOT_FOUND;
    uint32_t rc = TX_SUCCESS;
    switch (type) {
    case IPC_TYPE_MUTEX: rc = tx_mutex_delete(&s->object.mutex); break;
    case IPC_TYPE_SEMAPHORE: rc = tx_semaphore_delete(&s->object.semaphore); break;
    case IPC_TYPE_EVENT_FLAGS: rc = tx_event_flags_delete(&s->object.events); break;
    default: break;
    }
    // An object the kernel would not delete keeps its slot and its name,
    // so it can still be found and deleted later.
    if (rc != TX_SUCCESS) return from_kernel(rc, false);
    std::memset(s->name, 0, sizeof s->name);
    s->type = IPC_TYPE_NONE;
    return BLV_IPC_OK;
}

// blv_ipc_new reads param before it returns, so the address of this argument is enough.
blv_ipc_result blv_ipc_mutex_new(const char *name, uint32_t inherit) {
    return blv_ipc_new(nullptr, IPC_TYPE_MUTEX, name, &inherit);
}
blv_ipc_result blv_ipc_sema_new(const char *name, uint32_t initial) {
    return blv_ipc_new(nullptr, IPC_TYPE_SEMAPHORE, name, &initial);
}
blv_ipc_result blv_ipc_event_new(const char *name) { return blv_ipc_new(nullptr, IPC_TYPE_EVENT_FLAGS, name, nullptr); }
blv_ipc_result blv_ipc_ptr_new(const char *name) { return blv_ipc_new(nullptr, IPC_TYPE_PTR, name, nullptr); }
TX_MUTEX *blv_ipc_mutex_find(const char *name) { return static_cast<TX_MUTEX *>(blv_ipc_find(IPC_TYPE_MUTEX, name)); }
TX_SEMAPHORE *blv_ipc_sema_find(const char *name) {
    return static_cast<TX_SEMAPHORE *>(blv_ipc_find(IPC_TYPE_SEMAPHORE, name));
}
TX_EVENT_FLAGS_GROUP *blv_ipc_event_find(const char *name) {
    return static_cast<TX_EVENT_FLAGS_GROUP *>(blv_ipc_find(IPC_TYPE_EVENT_FLAGS, name));
}
void **blv_ipc_ptr_find(const char *name) { return static_cast<void **>(blv_ipc_find(IPC_TYPE_PTR, name)); }
blv_ipc_result blv_ipc_mutex_del(const char *name) { return blv_ipc_del(IPC_TYPE_MUTEX, name); }
blv_ipc_result blv_ipc_sema_del(const char *name) { return blv_ipc_del(IPC_TYPE_SEMAPHORE, name); }
blv_ipc_result blv_ipc_event_del(const char *name) { return blv_ipc_del(IPC_TYPE_EVENT_FLAGS, name); }
blv_ipc_result blv_ipc_ptr_del(const char *name) { return blv_ipc_del(IPC_TYPE_PTR, name); }

// Queues have three slots of their own, so a queue may share its name with a mutex or another
// object. A fourth queue gets BLV_IPC_FULL until one is deleted.
blv_ipc_result blv_ipc_mq_create(TX_QUEUE **queue, const char *name) {
    if (name == nullptr || !usable()) return BLV_IPC_CALLER_ERROR;
    ListLock lock;
    if (find_queue_locked(name) != nullptr) return BLV_IPC_DUP;
    for (QueueSlot &q : g_ipc.queues) {
        if (q.in_use) continue;
        set_name(q.name, name);
        // 8 is the message size in 32-bit words, so 32 bytes; the storage of 96 * 8 words is 3072
        // bytes and holds 96 messages.
        const uint32_t rc = tx_queue_create(&q.queue, q.name, 8, q.storage, sizeof q.storage);
        if (rc != TX_SUCCESS) return from_kernel(rc, true);
        // Set only on success, so a refused slot stays free even with its name filled in.
        q.in_use = 1;
        if (queue != nullptr) *queue = &q.queue;
        return BLV_IPC_OK;
    }
    return BLV_IPC_FULL;
}

TX_QUEUE *blv_ipc_mq_find(const char *name) {
    if (name == nullptr || !usable()) return nullptr;
    ListLock lock;
    QueueSlot *q = find_queue_locked(name);
    return q ? &q->queue : nullptr;
}

blv_ipc_result blv_ipc_mq_delete(const char *name) {
    if (name == nullptr || !usable()) return BLV_IPC_NOT_FOUND;
    ListLock lock;
    QueueSlot *q = find_queue_locked(name);
    if (q == nullptr) return BLV_IPC_NOT_FOUND;
    // Deleted while the slot is still marked in use, so a refusal leaves the queue to be found
    // under its name.
    const uint32_t rc = tx_queue_delete(&q->queue);
    if (rc != TX_SUCCESS) return from_kernel(rc, true);
    q->in_use = 0;
    std::memset(q->name, 0, sizeof q->name);
    return BLV_IPC_OK;
}

// argc is the count of words after the command: anything but 0 gives 2, the usage result of the
// console handlers.
int blv_ipc_list(int argc) {
    if (argc != 0) return 2;
    if (!usable()) {
        blv_printf("blv_ipc_service is not initialized!!\n\r");
        return 0;
    }
    // Held through the printing, so the table cannot change between two lines.
    ListLock lock;
    blv_printf("- IPC LIST[%d]: -\n\r", int(BLV_IPC_SLOTS));
    for (uint32_t i = 0; i < BLV_IPC_SLOTS; ++i) {
        const Slot &s = g_ipc.slots[i];
        if (s.type != IPC_TYPE_NONE) blv_printf("[%d] : %-20s : %s\n\r", int(i), blv_ipc_type_name(s.type), s.name);
    }
    blv_printf("- QUEUE LIST[%d]: -\n\r", int(BLV_IPC_QUEUES));
    for (uint32_t i = 0; i < BLV_IPC_QUEUES; ++i)
        if (g_ipc.queues[i].in_use) blv_printf("[%d] : %s\n\r", int(i), g_ipc.queues[i].name);
    return 0;
}

}  // extern "C"
