// Private state of the module manager.
#pragma once

#include "txm_module.h"
#include "zv_rtos_module.h"
#include "zvrt_callback.h"

namespace modmgr {

constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kRequestStacks = 10;
constexpr uint32_t kRequestStackSize = 0x3000;
constexpr uint32_t kFaultEntries = 8;
constexpr uint32_t kPermittedProperties = 1;
constexpr uint32_t kMandatoryProperties = 0;
constexpr uint32_t kOwnStackTimerId = 65791;   // the module timer's blocking call

struct FaultEntry {
    txm_module_instance *module;
    zvrt_module_fault_handler handler;
    uint32_t recorded;
    uint32_t words[4];
    zvrt_module_fault_record record;
};

struct RequestStack {
    uint8_t *block;
    TX_THREAD *owner;   // null: free
};

struct State {
    bool ready;
    TX_MUTEX mutex;                 // "Module Manager Protection Mutex"
    TX_BYTE_POOL pool;              // "Module Manager Byte Pool"
    uint8_t *pool_host;
    uint32_t pool_physical;
    uint32_t pool_size;
    txm_module_instance *head;      // loaded modules, in load order
    txm_module_instance *tail;
    uint32_t page_physical;         // the kernel-call page

    TX_MUTEX fault_mutex;
    FaultEntry faults[kFaultEntries];

    bool stacks_ready;
    TX_MUTEX stack_mutex;
    TX_SEMAPHORE stack_free;
    RequestStack stacks[kRequestStacks];
};
extern State g_mm;
// Installed by the image before the manager starts: outlives its state.
extern tx_module_kernel_call_fn g_dispatcher;

// Physical address of manager-pool memory.
uint32_t pool_phys(const void *host);

// Under g_mm.mutex.
uint32_t stop_locked(txm_module_instance *m);

// Request stacks held by a module's threads go back (its stop).
void release_stacks_of(txm_module_instance *m);

// Callbacks: set up at manager initialisation, released at a module's stop.
void callbacks_init();
void callbacks_release_module(txm_module_instance *m);
// A module's callback thread answers a request (its 16-word response).
int32_t callbacks_respond(const uint32_t *response);

// Module queues and event-flag groups (module_objects.cpp): the table is
// set up at manager initialisation; a module's objects go at its stop.
void objects_init();
void objects_release_module(txm_module_instance *m);
int32_t module_object_request(txm_module_instance *m, uint32_t id, uint32_t w0, uint32_t w1, uint32_t w2);

// The module-fault path of the exception thread.
void on_module_fault(const tx_exception_info *info);

}  // namespace modmgr

// The kernel-call page's code: supervisor call 1, the request, call 2.
extern "C" int32_t txm_kernel_call_page(uint32_t id, uint32_t word0, uint32_t word1, uint32_t word2);
