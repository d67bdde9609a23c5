// The console group "blv_ipc_debug": the named objects by hand.
#include <cstring>

#include "blv_ipc.h"
#include "blv_ipc_state.h"
#include "blv_print.h"
#include "memheap.h"
#include "zvcli.h"

namespace {

// Result of a handler whose words do not fit, the same 2 that blv_ipc_list gives.
constexpr int kUsage = 2;

// The count is tested first, so p[0] is not read when no words came.
bool has_name(uint32_t n, const zvcli_parameter *p, uint32_t want) { return n == want && p[0].text != nullptr; }

// Returns 0 for a refused object too: the refusal is told in the text, and kUsage is kept for
// badly formed commands.
int32_t report_new(const char *what, blv_ipc_result r) {
    if (r != BLV_IPC_OK)
        blv_printf("%s failed: %d, %s.\n\r", what, int(r), blv_ipc_result_name(r));
    else
        blv_printf("%s: success.\n\r", what);
    return 0;
}

// "<kind>_new / _del" of the four object kinds share their shape.
template <int Type, const char *What>
int32_t cmd_new(uint32_t n, zvcli_parameter *p) {
    // A semaphore needs its start count as a second word: "sema_new s" has n = 1 against 2 and
    // ends as kUsage. The other kinds take the name alone and param stays 0, so a mutex made here
    // has no priority inheritance.
    if (!has_name(n, p, Type == IPC_TYPE_SEMAPHORE ? 2 : 1)) return kUsage;
    uint32_t param = 0;
    if (Type == IPC_TYPE_SEMAPHORE) {
        if (!p[1].value_valid) return kUsage;
        param = uint32_t(p[1].value);
    }
    return report_new(What, blv_ipc_new(nullptr, Type, p[0].text, &param));
}

template <int Type, const char *What>
int32_t cmd_del(uint32_t n, zvcli_parameter *p) {
    if (!has_name(n, p, 1)) return kUsage;
    return report_new(What, blv_ipc_del(Type, p[0].text));
}

// A string literal cannot be a template argument, so the names passed as What are arrays with
// static storage.
constexpr char kMutexNew[] = "mutex_new", kMutexDel[] = "mutex_del", kSemaNew[] = "sema_new", kSemaDel[] = "sema_del",
               kPtrNew[] = "ptr_new", kPtrDel[] = "ptr_del";

int32_t kernel_result(const char *call, uint32_t rc) {
    if (rc != TX_SUCCESS)
        blv_printf("%s: error with 0x%X\n\r", call, unsigned(rc));
    else
        blv_printf("%s: success\n\r", call);
    return 0;
}

// Finds the named object and runs one kernel call on it.
template <typename T>
int32_t on_object(uint32_t n, zvcli_parameter *p, T *(*find)(const char *), const char *kind, const char *call,
                  uint32_t (*op)(T *)) {
    if (!has_name(n, p, 1)) return kUsage;
    T *object = find(p[0].text);
    // The comma prints first and then yields 0: a missing object is an answer, not a usage error.
    if (object == nullptr) return blv_printf("%s: \"%s\" not found\n\r", kind, p[0].text), 0;
    return kernel_result(call, op(object));
}

// T is spelled out because it cannot be deduced from a lambda; with T given, the captureless
// lambda converts to the op pointer.
int32_t mutex_get(uint32_t n, zvcli_parameter *p) {
    // With TX_NO_WAIT a mutex held by another thread gives an error at once instead of blocking
    // the console.
    return on_object<TX_MUTEX>(n, p, blv_ipc_mutex_find, "mutex", "tx_mutex_get",
                               [](TX_MUTEX *m) { return tx_mutex_get(m, TX_NO_WAIT); });
}

// The kernel lets only the owning thread release a mutex, so this has to run on the thread that
// ran mutex_get.
int32_t mutex_put(uint32_t n, zvcli_parameter *p) {
    return on_object<TX_MUTEX>(n, p, blv_ipc_mutex_find, "mutex", "tx_mutex_put", tx_mutex_put);
}

// Does not wait either: after "sema_new s 0" the count is 0 and the command prints the kernel's
// error 0xD.
int32_t sema_get(uint32_t n, zvcli_parameter *p) {
    return on_object<TX_SEMAPHORE>(n, p, blv_ipc_sema_find, "semaphore", "tx_semaphore_get",
                                   [](TX_SEMAPHORE *s) { return tx_semaphore_get(s, TX_NO_WAIT); });
}

int32_t sema_put(uint32_t n, zvcli_parameter *p) {
    return on_object<TX_SEMAPHORE>(n, p, blv_ipc_sema_find, "semaphore", "tx_semaphore_put", tx_semaphore_put);
}

int32_t mq_new(uint32_t n, zvcli_parameter *p) {
    if (!has_name(n, p, 1)) return kUsage;
    TX_QUEUE *q = nullptr;
    const blv_ipc_result r = blv_ipc_mq_create(&q, p[0].text);
    if (r != BLV_IPC_OK)
        blv_printf("mq_create failed: %d, %s.\n\r", int(r), blv_ipc_result_name(r));
    else
        blv_printf("mq_create: success: at 0x%08X\n\r", unsigned(uintptr_t(q)));
    return 0;
}

int32_t mq_send(uint32_t n, zvcli_parameter *p) {
    if (!has_name(n, p, 2) || !p[1].value_valid) return kUsage;
    TX_QUEUE *q = blv_ipc_mq_find(p[0].text);
    if (q == nullptr) return blv_printf("mq_send: queue name \"%s\" not found.\n\r", p[0].text), 0;
    // A queue message is 8 words, so the kernel reads 32 bytes from here; the value goes in word 0
    // and the rest are zero.
    int32_t msg[8] = {p[1].value};
    const uint32_t rc = tx_queue_send(q, msg, TX_NO_WAIT);
    if (rc != TX_SUCCESS)
        blv_printf("tx_queue_send: error (0x%X)\n\r", unsigned(rc));
    else
        blv_printf("mq_send: success with msg %d\n\r", int(msg[0]));
    return 0;
}

int32_t mq_recv(uint32_t n, zvcli_parameter *p) {
    if (!has_name(n, p, 1)) return kUsage;
    TX_QUEUE *q = blv_ipc_mq_find(p[0].text);
    if (q == nullptr) return blv_printf("mq_recv: queue name \"%s\" not found.\n\r", p[0].text), 0;
    // The kernel writes all 32 bytes of a message here, though only word 0 is shown.
    int32_t msg[8] = {};
    const uint32_t rc = tx_queue_receive(q, msg, TX_NO_WAIT);
    if (rc != TX_SUCCESS)
        blv_printf("tx_queue_receive: error (0x%X)\n\r", unsigned(rc));
    else
        blv_printf("mq_recv: success with msg %d\n\r", int(msg[0]));
    return 0;
}

int32_t mq_del(uint32_t n, zvcli_parameter *p) {
    if (!has_name(n, p, 1)) return kUsage;
    const blv_ipc_result r = blv_ipc_mq_delete(p[0].text);
    if (r != BLV_IPC_OK)
        blv_printf("mq_delete failed: %d, %s.\n\r", int(r), blv_ipc_result_name(r));
    else
        blv_printf("mq_delete: success.\n\r");
    return 0;
}

int32_t ptr_set(uint32_t n, zvcli_parameter *p) {
    if (!has_name(n, p, 2) || !p[1].value_valid) return kUsage;
    void **slot = blv_ipc_ptr_find(p[0].text);
    if (slot == nullptr) return blv_printf("ptr: \"%s\" not found\n\r", p[0].text), 0;
    // The new cell is allocated before the old one is freed, so a failed allocation leaves the
    // earlier value in place. After 5 and then 7, the cell with 5 is gone and ptr_get prints 7.
    auto *cell = static_cast<int32_t *>(sys_malloc(sizeof(int32_t)));
    if (cell == nullptr) return blv_printf("ptr_set: malloc failed\n\r"), 0;
    *cell = p[1].value;
    sys_free(*slot);   // a cell set before and never read would be lost
    *slot = cell;
    blv_printf("ptr_set: ok\n\r");
    return 0;
}

// Reading takes the value: the cell is freed and the slot emptied, so a second ptr_get reports
// NULL until the next ptr_set.
int32_t ptr_get(uint32_t n, zvcli_parameter *p) {
    if (!has_name(n, p, 1)) return kUsage;
    void **slot = blv_ipc_ptr_find(p[0].text);
    if (slot == nullptr) return blv_printf("ptr: \"%s\" not found\n\r", p[0].text), 0;
    if (*slot == nullptr) return blv_printf("ptr_get: ptr to (NULL) \n\r"), 0;
    blv_printf("ptr_get: (%d) \n\r", int(*static_cast<int32_t *>(*slot)));
    sys_free(*slot);
    *slot = nullptr;
    return 0;
}

// Passes the word count on, so ipc_show with a word after it gets 2.
int32_t ipc_show(uint32_t n, zvcli_parameter *) { return blv_ipc_list(int(n)); }

// Each row ties a handler to its command word, its form and its help. The template rows also carry
// the name their reports begin with, which is kept equal to the command word by hand.
const zvcli_command_row kRows[] = {
    {ipc_show, 0, "ipc_show", "ipc_show", "show registered ipc services", nullptr},
    {cmd_new<IPC_TYPE_MUTEX, kMutexNew>, 0, "mutex_new", "mutex_new <name>", "create a mutex", nullptr},
    {mutex_get, 0, "mutex_get", "mutex_get <name>", "lock a mutex,(same thread always success)", nullptr},
    {mutex_put, 0, "mutex_put", "mutex_put <name>", "unlock a mutex", nullptr},
    {cmd_del<IPC_TYPE_MUTEX, kMutexDel>, 0, "mutex_del", "mutex_del <name>", "delete a mutex", nullptr},
    {cmd_new<IPC_TYPE_SEMAPHORE, kSemaNew>, 0, "sema_new", "sema_new <name> <flags>", "create a semaphore", nullptr},
    {sema_get, 0, "sema_get", "sema_get <name>", "get a semaphore", nullptr},
    {sema_put, 0, "sema_put", "sema_put <name>", "put a semaphore", nullptr},
    {cmd_del<IPC_TYPE_SEMAPHORE, kSemaDel>, 0, "sema_del", "sema_del <name>", "delete a semaphore", nullptr},
    {mq_new, 0, "mq_new", "mq_new <name>", "create a queue", nullptr},
    {mq_send, 0, "mq_send", "mq_send <name> <signed int>", "send a message to queue", nullptr},
    {mq_recv, 0, "mq_recv", "mq_recv <name>", "receive a message from queue", nullptr},
    {mq_del, 0, "mq_del", "mq_del <name>", "delete a queue", nullptr},
    {cmd_new<IPC_TYPE_PTR, kPtrNew>, 0, "ptr_new", "ptr_new <name>", "create a shared pointer", nullptr},
    {ptr_set, 0, "ptr_set", "ptr_set <name> <int>", "set a shared pointer value(in int)", nullptr},
    {ptr_get, 0, "ptr_get", "ptr_get <name>", "get a shared pointer value(in int)", nullptr},
    {cmd_del<IPC_TYPE_PTR, kPtrDel>, 0, "ptr_del", "ptr_del <name>", "delete a shared pointer", nullptr},
};

}  // namespace

namespace blv_ipc_internal {
// The extern declaration in blv_ipc_state.h gives this const object external linkage. The row
// count comes from the array, so an added row is counted without a change here.
const zvcli_command_group kConsoleGroup = {"blv_ipc_debug", sizeof kRows / sizeof kRows[0], kRows};
}  // namespace blv_ipc_internal

extern "C" int blv_ipc_console_register(void) {
    return zvcli_group_add(nullptr, &blv_ipc_internal::kConsoleGroup) != nullptr ? 0 : -1;
}

extern "C" const zvcli_command_group *blv_ipc_console_group(void) { return &blv_ipc_internal::kConsoleGroup; }
