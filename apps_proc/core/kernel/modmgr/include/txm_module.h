/*
 * Module manager: user modules -- application images with their own memory
 * and address space that reach the system only by numbered requests through
 * the kernel-call page -- their loading from an image, start, stop and
 * unload, their faults, and the kernel side of their requests.
 *
 * Loading from the file system or a raw flash partition, authentication and
 * the start-up step are the loader's (txm_module_load.h); this part needs only
 * a reader of the image's bytes.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zv_rtos_module.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "MODU": the preamble's id word ("UDOM" as bytes) and a loaded instance's. */
#define TXM_MODULE_ID 0x4D4F4455u
#define TXM_MODULE_PREAMBLE_SIZE 128u
#define TXM_MODULE_NAME_LEN 32u

/* Instance states. */
enum {
    TXM_MODULE_LOADED = 1,
    TXM_MODULE_STARTED = 2,
    TXM_MODULE_STOPPING = 3,
    TXM_MODULE_STOPPED = 4,
};

/* Results of the kernel platform's module calls. */
#define TXM_MODULE_ALREADY_LOADED 241u
#define TXM_MODULE_INVALID 242u
#define TXM_MODULE_INVALID_PROPERTIES 243u
#define TXM_MODULE_LOAD_ERROR 32u   /* image cannot be opened or read */

/* Load source word: read the image from the raw flash partition named by the
 * path; any other value: from the file system. */
#define TXM_MODULE_LOAD_SOURCE_RAW_FLASH 0x11A11Du

/* Image kinds of the secure record. */
enum { TXM_IMAGE_RAW = 0, TXM_IMAGE_ELF = 1, TXM_IMAGE_INVALID = 2 };

/* What authentication needs of an ELF image (kept from load until
 * zvrt_txm_module_secure_release frees it). */
typedef struct txm_module_secure_record {
    uint32_t file_offset;        /* of the image (0 for a raw-flash source) */
    uint32_t kind;
    uint32_t elf_class;
    uint32_t header_size;        /* 52 */
    uint32_t phdr_count;
    uint32_t phdr_offset;
    uint32_t phdr_entry_size;    /* 32 */
    uint32_t load_offset;        /* loadable segment's file offset */
    uint32_t hash_offset;
    uint32_t hash_size;
    uint32_t segment_size;       /* memory size */
    uint32_t segment_size_4k;
    uint8_t *metadata;           /* header + program headers + hash segment */
    uint32_t metadata_size;
    uint32_t metadata_address;   /* its physical address */
    uint32_t segment_address;    /* physical address of the loaded segment */
    uint32_t state;              /* 1: awaiting authentication */
} txm_module_secure_record;

/* Module callback request queue: 16-word messages, room for 8. */
#define TXM_CALLBACK_MESSAGE_WORDS 16u
#define TXM_CALLBACK_QUEUE_DEPTH 8u

/* A module instance: caller memory, cleared at load except load_source. */
typedef struct txm_module_instance {
    uint32_t id;                 /* TXM_MODULE_ID while loaded */
    char name[TXM_MODULE_NAME_LEN];
    uint32_t state;
    uint32_t properties;
    void *block;                 /* the byte-pool block holding both areas */
    uint32_t physical;           /* physical address of the code area */
    uint32_t code_start, code_end;   /* module addresses, ends inclusive */
    uint32_t data_start, data_end;
    uint32_t code_size, data_size;   /* both rounded to 4 KB */
    uint32_t start_stack, start_stack_size;
    uint32_t callback_stack, callback_stack_size;
    uint32_t application_id;
    uint32_t shell_entry, start_function, stop_function, callback_entry;
    uint32_t start_priority, callback_priority;
    TX_THREAD start_thread;
    TX_THREAD callback_thread;
    uint32_t threads_created;    /* bit 0 start thread, bit 1 callback thread */
    TX_QUEUE callback_queue;
    uint32_t callback_queue_area[TXM_CALLBACK_MESSAGE_WORDS * TXM_CALLBACK_QUEUE_DEPTH];
    uint32_t queue_created;
    txm_module_secure_record *secure;
    uint32_t callbacks_requested;
    uint32_t callbacks_completed;
    uint32_t load_source;
    uint32_t asid;
    uint32_t shared_base, shared_size;   /* optional extra region (size 0: none): the module's heap */
    void *heap_block;            /* the byte-pool block behind the heap (null: none yet) */
    uint32_t heap_physical;
    tx_module kernel_view;       /* what the kernel and its threads see */
    struct txm_module_instance *next;
    struct txm_module_instance *prev;
} txm_module_instance;

/* ---- the manager ------------------------------------------------------- */
/* Sets the manager up over a byte-pool region (its physical base and size):
 * property masks, "Module Manager Protection Mutex", "Module Manager Byte
 * Pool", the callback slots and "Module Manager Callback Response Thread",
 * the kernel-call page and the module-fault path. 19 during kernel
 * initialisation; 0. */
uint32_t txm_module_manager_initialize(uint32_t pool_physical, uint32_t pool_size);
/* 1 once initialised. */
int txm_module_manager_ready(void);
/* Creates the ten shared request stacks: 2 without the byte pool or when an
 * allocation fails; 0. */
uint32_t zvrt_module_request_stacks_init(void);

/* Load source word: -2 for a null instance. */
int32_t txm_module_set_load_source(txm_module_instance *instance, uint32_t value);
int32_t txm_module_get_load_source(txm_module_instance *instance);

/* Reader of an image: length bytes at offset into buffer; 0 or -1. */
typedef int (*txm_module_reader_fn)(void *ctx, uint32_t offset, void *buffer, uint32_t length);
typedef struct txm_module_reader {
    txm_module_reader_fn read;
    void *ctx;
    uint32_t chunk;              /* largest read at once (0: any) */
    uint32_t raw_flash;          /* 1: the image comes from a raw partition */
} txm_module_reader;

/* Loads an image (ELF with one loadable segment, or raw with the preamble
 * at 0) into instance under the name: 19 during kernel initialisation; 29
 * before the manager is ready; 3 null instance; 241 already loaded; 242
 * invalid image or preamble; 243 refused properties; 5 sizes that overflow;
 * 16 no block; 32 the image cannot be read; -7 an ELF's headers cannot be
 * read; 0. On failure the instance stays empty. */
int32_t txm_module_manager_image_load(txm_module_instance *instance, const char *name,
                                      const txm_module_reader *reader);
/* Address space and memory: see the loader's description. */
int32_t zvrt_txm_module_manager_setup_module_mmu(txm_module_instance *instance);
int32_t zvrt_txm_module_map_memory(txm_module_instance *instance);
int32_t zvrt_txm_module_unmap_memory(txm_module_instance *instance);
/* Starts a loaded or stopped module: 29 not ready; 3 null or unloaded; 16
 * wrong state or no queue; a thread-creation error; 0. */
uint32_t txm_module_manager_start(txm_module_instance *instance);
uint32_t txm_module_manager_start_entry(txm_module_instance *instance);
/* Stops a started module (threads ended, callback objects and request
 * stacks released, state 4): 3 null or not loaded; 16 not started; 0. */
uint32_t txm_module_manager_stop(txm_module_instance *instance);
/* Unloads a loaded or stopped module (unmaps it when mapped, frees its block
 * and secure record, empties the instance): 3 not loaded; 16 started; 0. */
uint32_t txm_module_manager_unload(txm_module_instance *instance);

/* Frees the secure record (after authentication or instead of it). */
void txm_module_secure_record_free(txm_module_instance *instance);

/* ---- faults ------------------------------------------------------------ */
typedef void (*zvrt_module_fault_handler)(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
/* The 96-byte record a module's fault leaves. */
typedef struct zvrt_module_fault_record {
    uint32_t exception_state;    /* the cause of the exception */
    uint32_t r[16];              /* r0 .. r15 (not known on this processor: 0) */
    uint32_t fault_address;
    char thread_name[20];
    uint8_t cause;
    uint8_t reserved[3];
} zvrt_module_fault_record;
/* -4 bad arguments (null, an unloaded module); -7 all 8 entries taken; 0. */
int32_t zvrt_module_fault_handler_register(txm_module_instance *instance,
                                           zvrt_module_fault_handler handler, uint32_t a,
                                           uint32_t b, uint32_t c, uint32_t d);
/* Copies the module's fault record: -4 bad arguments; -7 none stored; 0. */
int32_t zvrt_module_fault_record_get(txm_module_instance *instance,
                                     zvrt_module_fault_record *buffer);

/* ---- requests ---------------------------------------------------------- */
/* Requests from 0x10000 go where the system's dispatcher sends them (the
 * service registry, the device application's function ids); the image
 * installs it. Without one they answer 29. */
void txm_module_dispatcher_set(tx_module_kernel_call_fn dispatcher);
/* Module address of the kernel-call page, mapped into every module. */
#define TXM_KERNEL_CALL_PAGE 0x3FFFF000u

/* The kernel's own module requests (1 to 94; others below 0x10000 answer
 * 29). word0/word1/word2 as named. */
#define TXM_REQUEST_LAST 94u
#define TXM_REQ_THREAD_SLEEP 1u          /* word0 ticks */
#define TXM_REQ_THREAD_RELINQUISH 2u
#define TXM_REQ_TIME_GET 3u              /* result: the tick count */
#define TXM_REQ_CALLBACK_RECEIVE 10u     /* word0: 16-word buffer; waits for a request */
#define TXM_REQ_CALLBACK_RESPOND 11u     /* word0: 16-word response */
/* Message queues and event-flag groups of the calling module, named by the
 * tokens their creation writes to word0; a module reaches only its own
 * (others: 9 for a queue, 6 for a group) and they go when it stops. Waits
 * are in ticks (0 none, 0xFFFFFFFF for ever); -9 for a module buffer that
 * is not its own (nothing sent or taken). */
#define TXM_REQ_QUEUE_CREATE 20u         /* word0 token out, word1 message words 1-16, word2 depth 1-64 */
#define TXM_REQ_QUEUE_DELETE 21u         /* word0 token */
#define TXM_REQ_QUEUE_SEND 22u           /* word0 token, word1 message, word2 wait */
#define TXM_REQ_QUEUE_RECEIVE 23u        /* word0 token, word1 buffer, word2 wait */
#define TXM_REQ_EVENT_FLAGS_CREATE 30u   /* word0 token out */
#define TXM_REQ_EVENT_FLAGS_DELETE 31u   /* word0 token */
#define TXM_REQ_EVENT_FLAGS_SET 32u      /* word0 token, word1 flags, word2 option (0 or, 2 and) */
#define TXM_REQ_EVENT_FLAGS_GET 33u      /* word0 token, word2 record {requested, option, wait, actual out} */
int32_t txm_module_kernel_request(uint32_t id, uint32_t word0, uint32_t word1, uint32_t word2);

/* Shared request stacks in use (for tests and the report). */
uint32_t zvrt_module_request_stacks_busy(void);
/* Module queues and event-flag groups in use. */
uint32_t txm_module_objects_in_use(void);

/* Services above the kernel that keep state for a module learn of its stop:
 * the hook runs in the stopping thread once the module's threads are gone,
 * under the manager's mutex (it must not call the manager). At most 8
 * hooks: -7 when they are taken, -4 for null; adding one twice adds it once. */
typedef void (*txm_module_stop_hook)(txm_module_instance *instance);
int32_t txm_module_stop_hook_add(txm_module_stop_hook hook);

/* ---- the debugger ------------------------------------------------------ */
/* The debug stub's part in module start and stop, given when it starts:
 * start puts the module on the debugger's list and, when the preamble's
 * word at +104 is 1, has the start breakpoint planted before the module
 * runs; stop takes it off the list. Null: no debugger. */
typedef struct txm_module_debug_hooks {
    int32_t (*list_update)(txm_module_instance *instance, uint32_t add);
    void (*start_break)(txm_module_instance *instance);
} txm_module_debug_hooks;
void txm_module_debug_hooks_set(const txm_module_debug_hooks *hooks);
#define TXM_PREAMBLE_STOP_AT_START 104u

/* ---- listing ----------------------------------------------------------- */
/* The loaded modules, first loaded first: at most max into out; the count. */
uint32_t txm_module_list(txm_module_instance **out, uint32_t max);
/* The instance of the calling thread's module (null for a kernel thread). */
txm_module_instance *txm_module_current(void);

/* ---- the module's heap --------------------------------------------------- */
/* Memory a module reaches besides its own areas, for the blocks the system
 * hands it: TXM_MODULE_HEAP_SIZE bytes mapped read-write right after its
 * data area in its own address space (and the kernel's), made at the first
 * request and given back when the module is unloaded. The module's user
 * space then includes it, so the checked copies accept its addresses. 0
 * with *va_out and *size_out; -2 for a null argument or an instance not
 * loaded; -7 when the pool or the mapping cannot give it. */
#define TXM_MODULE_HEAP_SIZE 0x8000u
int32_t txm_module_heap_get(txm_module_instance *instance, uint32_t *va_out, uint32_t *size_out);

#ifdef __cplusplus
}
#endif
