/*
 * Secure object invocation: the secure world's services are objects that
 * this processor invokes by handle. An object is {invoke function,
 * context}; an invocation names an operation and passes input and output
 * buffers and input and output objects. Objects held by the secure world
 * are known here by small integer handles of a registry (100 to 163) that
 * user modules can use too.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- objects ------------------------------------------------------------ */

typedef union zvtee_arg zvtee_arg;

/* An object's operations: (context, operation, arguments, counts); 0 is
 * success. Operations 0xFFFE and 0xFFFF retain and release the object; the
 * others belong to the object's interface. */
typedef int32_t (*zvtee_invoke_fn)(void *context, uint32_t op, zvtee_arg *args, uint32_t counts);

typedef struct zvtee_object {
    zvtee_invoke_fn invoke;   /* null: no object */
    void *context;
} zvtee_object;

/* A buffer argument; an output buffer's size becomes the bytes returned. */
typedef struct zvtee_buf {
    void *ptr;
    size_t size;
} zvtee_buf;

/* One argument: input buffers, output buffers, input objects, output
 * objects, in that order. Local objects travel as objects (o); at the
 * driver's interface (zvtee_invoke_handler) objects travel as registry
 * handles (handle; -1 for none). */
union zvtee_arg {
    zvtee_buf b;
    zvtee_object o;
    int32_t handle;
};

#define ZVTEE_OP_RETAIN 0xFFFEu
#define ZVTEE_OP_RELEASE 0xFFFFu

/* The counts word: 4 bits each for input buffers, output buffers, input
 * objects and output objects. */
#define ZVTEE_COUNTS(bi, bo, oi, oo) \
    ((uint32_t)(bi) | ((uint32_t)(bo) << 4) | ((uint32_t)(oi) << 8) | ((uint32_t)(oo) << 12))
#define ZVTEE_COUNTS_BI(k) ((k) & 0xFu)
#define ZVTEE_COUNTS_BO(k) (((k) >> 4) & 0xFu)
#define ZVTEE_COUNTS_OI(k) (((k) >> 8) & 0xFu)
#define ZVTEE_COUNTS_OO(k) (((k) >> 12) & 0xFu)
#define ZVTEE_COUNTS_TOTAL(k) \
    (ZVTEE_COUNTS_BI(k) + ZVTEE_COUNTS_BO(k) + ZVTEE_COUNTS_OI(k) + ZVTEE_COUNTS_OO(k))

/* Calls an object's invoke function (-4 for no object). */
int32_t zvtee_object_invoke(zvtee_object obj, uint32_t op, zvtee_arg *args, uint32_t counts);
/* Retain and release (nothing for no object). */
void zvtee_object_retain(zvtee_object obj);
void zvtee_object_release(zvtee_object obj);

/* ---- results ------------------------------------------------------------- */

#define ZVTEE_OK 0
#define ZVTEE_ENOMEM 42            /* out of memory */
#define ZVTEE_EOUT_OBJECT 43       /* an output object could not be registered */
#define ZVTEE_EIN_OBJECT 46        /* an input object is not in the registry */
#define ZVTEE_EBUFFER 47           /* a buffer, offset or size does not fit */
#define ZVTEE_EFAILURE (-1)        /* no client identity, or a vote failed */
#define ZVTEE_EBADARG (-4)         /* bad argument, or not a remote object */
#define ZVTEE_EINIT (-7)           /* registry or credential step failed */
#define ZVTEE_EHANDLE (-92)        /* unknown registry handle, input object not remote */
#define ZVTEE_EFULL (-93)          /* registry full */
#define ZVTEE_EREGISTRY (-97)      /* registry not created; out of memory marshalling */
#define ZVTEE_EUNSUPPORTED (-98)   /* unsupported object-level operation */
/* Credential encoding. */
#define ZVTEE_ECRED_SMALL 10       /* the buffer is too small */
#define ZVTEE_ECRED_ENCODE 12      /* any other encoder error */

/* ---- start-up -------------------------------------------------------------- */

/* Start-up init ("zvtee_invoke"): creates the registry ("Driver object init
 * failed" and -7 when it cannot) and loads the key-manager application from
 * ZVTEE_KEYMGR_IMAGE; its result is 0 either way. */
#define ZVTEE_KEYMGR_IMAGE "/firmware/image/keymgrapp32.sec"
int32_t zvtee_invoke_init(void);
/* Releases every registered object; the registry goes with its last user. */
void zvtee_invoke_deinit(void);

/* ---- handle registry ----------------------------------------------------- */

#define ZVTEE_REGISTRY_SIZE 64u
#define ZVTEE_HANDLE_BASE 100
#define ZVTEE_NO_HANDLE (-1)

/* The registry's own start and end for its other users (the secure
 * environment's driver keeps its client handles in it): counted with
 * zvtee_invoke_init; 0. The end releases every registered object and frees
 * the registry with its last user. */
int32_t zvtee_cb_registry_init(void);
void zvtee_cb_registry_deinit(void);

/* Registers (and retains) an object for an owner: the handle, or -93 full. */
int32_t zvtee_cb_register(zvtee_invoke_fn invoke, void *context, uint32_t owner, int32_t *handle);
/* The object of a handle, retained for the caller; -92 unknown. */
int32_t zvtee_cb_get(int32_t handle, zvtee_object *out);
int32_t zvtee_cb_get_with_owner(int32_t handle, zvtee_object *out, uint32_t *owner);
/* Removes and releases the entry when the owner matches; 1 when nothing was
 * removed. */
int32_t zvtee_cb_remove(int32_t handle, uint32_t owner);

/* ---- driver calls ----------------------------------------------------------- */

#define ZVTEE_CALL_FIRST 66691u
#define ZVTEE_CALL_COUNT 10u
#define ZVTEE_CALL_OPEN_ROOT 66692u   /* out: the client environment's handle */
#define ZVTEE_CALL_INVOKE 66693u      /* (handle, invocation record) */
#define ZVTEE_CALL_RELEASE 66694u     /* (handle) */

/* An invocation through the driver: the arguments' objects are registry
 * handles. */
typedef struct zvtee_invocation {
    uint32_t op;
    uint32_t counts;
    uint32_t reserved;
    uint32_t arg_size;   /* 8: the size of one argument as a user module sends it */
    zvtee_arg *args;
} zvtee_invocation;

/* The system's driver calls (owner 0, identity 0): 66692 with arg an
 * int32_t * for the handle; 66693 with handle and arg a zvtee_invocation *;
 * 66694 with handle. Any other number -4. */
int32_t zvtee_invoke_handler(uint32_t call, int32_t handle, void *arg);
/* User modules' driver calls (row {66691, 10}): every module address is
 * checked against the calling module's memory, and the module must have an
 * identity. 66692: word0 the module address of an int32 handle; 66693:
 * word0 the handle, word1 the module address of an invocation record {u32
 * op, counts, reserved, 8, argument array}, arguments 8 bytes each ({u32
 * address, u32 size} or {u32 handle, 0}); 66694: word0 the handle. */
int32_t zvtee_invoke_handler_user(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0,
                                  uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                                  uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9);

/* Opens the root object with the credentials of the system (identity flag
 * 0) or of a user module (1) for an owner; the registry handle of the
 * client environment. */
int32_t zvtee_open_over_zvapi(uint32_t module_identity, uint32_t owner, int32_t *handle);
/* Invokes a remote object registered to owner, under a crypto vote. */
int32_t zvtee_invoke_over_zvapi(int32_t handle, uint32_t owner, zvtee_invocation *inv);

/* The credentials: CBOR map {1: identity, 6: ms since 1970} into buf. The
 * length encoded in *len; 10 too small, 12 other encoder errors (the buffer
 * cleared again), 2 null buffer with a non-zero size, 0 for size 0. */
#define ZVTEE_IDENTITY_MODULE 20493
#define ZVTEE_CREDENTIALS_SIZE 32u
int32_t smcInvokeCred_GetCredentials(uint32_t identity, uint8_t *buf, size_t size, size_t *len);

/* The secure world asked this side to serve a callback (kinds 1 and 2)
 * while an invocation ran: the server installed here serves it and updates
 * results[] with the secure world's next answer; 0, or its failure. Without
 * a server the invocation fails with -1. */
typedef int32_t (*zvtee_callback_server)(uint32_t results[3]);
void zvtee_callback_server_set(zvtee_callback_server server);

/* ---- objects for code that goes through the driver calls ------------------ */

/* The client environment: opens the root through call 66692 and wraps the
 * handle. Objects returned by its operations are wrapped likewise; input
 * objects must be such objects (-92 otherwise). */
int32_t zvtee_get_client_env(zvtee_object *out);
/* Operation 0 of an opener: the object of a class. */
int32_t IOpener_open(zvtee_object opener, uint32_t class_id, zvtee_object *out);
#define ZVTEE_CLASS_APP_LOADER 3u
/* The application loader (class 3). */
int32_t zvtee_get_app_loader(zvtee_object *out);
/* Loads the secure application whose image is the file at path: its
 * controller. */
int32_t zvtee_load_app(const char *path, zvtee_object *controller);
/* Loads the application and gets its object (operation 2 of the
 * controller). */
int32_t zvtee_get_app_object(const char *path, zvtee_object *controller, zvtee_object *app);

/* ---- crypto votes ------------------------------------------------------------ */

/* Bus bandwidth and crypto clocks while the secure world works (levels 0
 * to 2, 0 the highest); nested votes are counted. 0 or -1. */
int32_t zvtee_crypto_vote_on(uint32_t level);
int32_t zvtee_crypto_vote_off(void);
int32_t zvtee_crypto_vote(uint32_t level, int on);

#ifdef __cplusplus
}
#endif
