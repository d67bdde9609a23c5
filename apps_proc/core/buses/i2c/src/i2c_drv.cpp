// The I2C device of the driver framework and its transaction layer
// (I2CDRV): one record per device id, callers of a device serialised by
// its mutex, asynchronous requests run one after the other by a work-loop
// routine that keeps their record until the sequence has ended.
#include "i2c_api.h"

#include "dsr.h"
#include "i2c_dev.h"
#include "i2c_log.h"
#include "memheap.h"
#include "zvapi_i2c.h"
#include "zvrt_guard.h"

namespace {

// Connects the driver framework to the transfer engine. The exported I2C calls look up the
// interface behind a handle, whose slots find the device record by id and call the I2CDEV
// functions. Synchronous calls run in the caller's thread under the device mutex; asynchronous
// ones are copied into a record from a fixed pool and queued for drain, which takes the same mutex
// for each request. A device has to be opened before a transfer, because the first open brings the
// engine to full power and the last close takes it down.
constexpr uint32_t kDevices = 12;
constexpr uint32_t kPowerFull = 2;

enum Kind : uint32_t { kRead = 0, kWrite = 1, kBatch = 2 };

// A queued request with its own copies of the descriptors. The sequence copy still points to the
// caller's transfer array, and res is the caller's too, so both must stay valid until the
// callback.
struct Record {
    Record *next;
    Kind kind;
    I2cTransfer transfer;
    I2cSequence sequence;
    I2cClntCfg cfg;
    bool has_cfg;
    I2cIoRes *res;
    I2cCallback cb;
    void *arg;
};

// None of the three mutexes is taken while another of them is held. The engine's own lock is taken
// inside mu, never the other way round.
struct DrvDevice {
    DrvDevice *next;
    dal_device_id id;
    I2cDev *engine;
    int32_t opens;
    zvrt::LazyMutex mu;          // open count and synchronous calls
    zvrt::LazyMutex pool_mu;     // the free records
    zvrt::LazyMutex queue_mu;    // the pending queue
    Record records[I2C_ASYNC_RECORDS];
    Record *free_list;
    Record *head, *tail;
    dsr_obj *dsr;
};

struct DevCtx {
    dal_device_ctx base;
};

// The context must stay the first member, because i2c_detach casts its address back to a Client
// and frees that.
struct Client {
    dal_client_ctx client;
};

struct Driver {
    dal_driver_ctx drv;
    DevCtx devices[kDevices];
    DrvDevice *list;
};
Driver g;

// A null handle or one with its lowest bit set is refused before it is dereferenced. The list is
// walked without a lock: records are put in at the head when complete and leave only through
// i2c_testing_forget.
DrvDevice *record_of(dal_device_handle h) {
    if (h == nullptr || (reinterpret_cast<uintptr_t>(h) & 1u) != 0 || h->client == nullptr ||
        h->client->dev == nullptr)
        return nullptr;
    for (DrvDevice *d = g.list; d != nullptr; d = d->next) {
        if (d->id == h->client->dev->id) return d;
    }
    return nullptr;
}

// The routine: runs every queued asynchronous request in turn; each keeps
// its record, its caller's result record and descriptors until its
// sequence has ended, then its callback hears the final result.
void drain(dsr_obj *, void *ctx, void *) {
    DrvDevice *d = static_cast<DrvDevice *>(ctx);
    for (;;) {
        Record *r;
        {
            zvrt::MutexGuard q(d->queue_mu.get());
            r = d->head;
            // Ends the routine. A run started for a request that an earlier pass has already taken
            // comes straight here.
            if (r == nullptr) return;
            d->head = r->next;
            if (d->head == nullptr) d->tail = nullptr;
        }
        I2cIoRes res{};
        uint32_t result;
        {
            // Held for one request at a time, so a synchronous caller can get in between two
            // queued requests but never into the middle of one.
            zvrt::MutexGuard dev(d->mu.get());
            const I2cClntCfg *cfg = r->has_cfg ? &r->cfg : nullptr;
            if (r->kind == kBatch) {
                result = I2CDEV_BatchTransfer(d->engine, &r->sequence, cfg, &res);
            } else {
                uint32_t n = 0;
                result = r->kind == kRead ? I2CDEV_Read(d->engine, &r->transfer, cfg, &n)
                                          : I2CDEV_Write(d->engine, &r->transfer, cfg, &n);
                // Read and write yield a single count, which is put in the field of its direction
                // while the other stays 0.
                res = I2cIoRes{result, r->kind == kWrite ? n : 0, r->kind == kRead ? n : 0};
            }
        }
        *r->res = res;
        // The record is the request's until its client has heard the end.
        r->cb(result, r->arg);
        {
            // No lock was held during the callback, so it may itself start a transfer or queue a
            // request. Its own record is not free yet at that point: if it was the last one, a new
            // request gets I2CDRV_ERR_NO_RECORD.
            zvrt::MutexGuard p(d->pool_mu.get());
            r->next = d->free_list;
            d->free_list = r;
        }
    }
}

// Finds or builds the record of an id. An engine made by I2CDEV_Init stays on the engine list even
// if a later step here fails, and the next attempt finds it there.
uint32_t create(dal_device_id id, DrvDevice **out) {
    for (DrvDevice *d = g.list; d != nullptr; d = d->next) {
        if (d->id == id) {
            *out = d;
            return 0;
        }
    }
    auto *d = static_cast<DrvDevice *>(sys_calloc(1, sizeof(DrvDevice)));
    if (d == nullptr) return I2CDRV_ERR_NO_MEMORY;
    d->id = id;
    const uint32_t r = I2CDEV_Init(id, &d->engine);
    if (r != 0) {
        sys_free(d);
        return r;
    }
    // Chains the whole array into the free list, leaving the last record at its head.
    for (uint32_t i = 0; i < I2C_ASYNC_RECORDS; ++i) {
        d->records[i].next = d->free_list;
        d->free_list = &d->records[i];
    }
    if (dsr_create(&d->dsr, drain, d, 1, DSR_KIND_WORKLOOP) != 1) {
        sys_free(d);
        return I2CDRV_ERR_DSR;
    }
    i2c_log_open();
    // Made visible to record_of only now, with the engine, the pool and the routine in place.
    d->next = g.list;
    g.list = d;
    *out = d;
    return 0;
}

dal_result slot_init(dal_device_handle h) {
    DrvDevice *d = nullptr;
    const uint32_t r = create(h->client->dev->id, &d);
    return r == 0 ? DAL_SUCCESS : dal_result(r);
}

dal_result slot_deinit(dal_device_handle) { return DAL_SUCCESS; }

dal_result slot_open(dal_device_handle h, uint32_t) {
    DrvDevice *d = record_of(h);
    if (d == nullptr) return DAL_ERROR;
    zvrt::MutexGuard g_(d->mu.get());
    // The power call comes before the count, so a failed first open leaves the count at 0 and the
    // next open tries again.
    if (d->opens == 0) {
        const uint32_t r = I2CDEV_SetPowerState(d->engine, kPowerFull);
        if (r != 0) return dal_result(r);
    }
    ++d->opens;
    return DAL_SUCCESS;
}

// A close without an open is refused: the count never goes below 0.
dal_result slot_close(dal_device_handle h) {
    DrvDevice *d = record_of(h);
    if (d == nullptr) return DAL_ERROR;
    zvrt::MutexGuard g_(d->mu.get());
    if (d->opens <= 0) return DAL_ERROR;
    // Only the last close powers down. If that fails the count stays at 1 and the close can be
    // repeated.
    if (d->opens == 1) {
        const uint32_t r = I2CDEV_SetPowerState(d->engine, 0);
        if (r != 0) return dal_result(r);
    }
    --d->opens;
    return DAL_SUCCESS;
}

dal_result slot_info(dal_device_handle, dal_device_info *info, uint32_t size) {
    if (info == nullptr || size < sizeof(dal_device_info)) return DAL_ERROR;
    info->version = DAL_INTERFACE_VERSION_1_0;
    return DAL_SUCCESS;
}

// The mutex is held for the whole transfer, so the caller also waits for an asynchronous request
// that is under way.
uint32_t sync_one(dal_device_handle h, const I2cTransfer *t, const I2cClntCfg *cfg, uint32_t *count, Kind k) {
    DrvDevice *d = record_of(h);
    if (d == nullptr) return I2CDRV_ERR_NULL_DEVICE;
    if (t == nullptr) return I2CDRV_ERR_NULL_TRANSFER;
    if (count == nullptr) return I2CDRV_ERR_NULL_COUNT;
    zvrt::MutexGuard g_(d->mu.get());
    return k == kRead ? I2CDEV_Read(d->engine, t, cfg, count) : I2CDEV_Write(d->engine, t, cfg, count);
}

uint32_t slot_read(dal_device_handle h, const I2cTransfer *t, const I2cClntCfg *cfg, uint32_t *count) {
    return sync_one(h, t, cfg, count, kRead);
}
uint32_t slot_write(dal_device_handle h, const I2cTransfer *t, const I2cClntCfg *cfg, uint32_t *count) {
    return sync_one(h, t, cfg, count, kWrite);
}
uint32_t slot_batch(dal_device_handle h, const I2cSequence *s, const I2cClntCfg *cfg, I2cIoRes *res) {
    DrvDevice *d = record_of(h);
    if (d == nullptr) return I2CDRV_ERR_NULL_DEVICE;
    if (s == nullptr) return I2CDRV_ERR_NULL_SEQUENCE;
    if (res == nullptr) return I2CDRV_ERR_NULL_COUNT;
    zvrt::MutexGuard g_(d->mu.get());
    return I2CDEV_BatchTransfer(d->engine, s, cfg, res);
}

// A return of 0 means only that the request was accepted; its outcome comes through res and the
// callback. The request is refused at once, without waiting, when no record is free.
uint32_t queue(dal_device_handle h, Kind k, const I2cTransfer *t, const I2cSequence *s, const I2cClntCfg *cfg,
               I2cIoRes *res, I2cCallback cb, void *arg) {
    DrvDevice *d = record_of(h);
    if (d == nullptr) return I2CDRV_ERR_NULL_DEVICE;
    if (k != kBatch && t == nullptr) return I2CDRV_ERR_NULL_TRANSFER;
    if (k == kBatch && s == nullptr) return I2CDRV_ERR_NULL_SEQUENCE;
    if (res == nullptr) return I2CDRV_ERR_NULL_RESULT;
    if (cb == nullptr) return I2CDRV_ERR_NULL_CALLBACK;
    if (arg == nullptr) return I2CDRV_ERR_NULL_ARGUMENT;
    Record *r;
    {
        zvrt::MutexGuard p(d->pool_mu.get());
        r = d->free_list;
        if (r == nullptr) return I2CDRV_ERR_NO_RECORD;
        d->free_list = r->next;
    }
    *r = Record{};
    // The reset above also cleared next, which still pointed into the free list. drain takes its
    // next head from that link, so a leftover value would make it run free records as requests.
    r->kind = k;
    if (t != nullptr) r->transfer = *t;
    if (s != nullptr) r->sequence = *s;
    r->has_cfg = cfg != nullptr;
    if (cfg != nullptr) r->cfg = *cfg;
    r->res = res;
    r->cb = cb;
    r->arg = arg;
    bool first;
    {
        zvrt::MutexGuard q(d->queue_mu.get());
        // Only the request that finds the queue empty starts the routine. Later ones are picked up
        // by drain, which goes on until it sees an empty queue under this same mutex.
        first = d->head == nullptr;
        (first ? d->head : d->tail->next) = r;
        d->tail = r;
    }
    if (first) dsr_enqueue(d->dsr, nullptr);
    return 0;
}

uint32_t slot_async_read(dal_device_handle h, const I2cTransfer *t, const I2cClntCfg *cfg, I2cIoRes *res,
                         I2cCallback cb, void *arg) {
    return queue(h, kRead, t, nullptr, cfg, res, cb, arg);
}
uint32_t slot_async_write(dal_device_handle h, const I2cTransfer *t, const I2cClntCfg *cfg, I2cIoRes *res,
                          I2cCallback cb, void *arg) {
    return queue(h, kWrite, t, nullptr, cfg, res, cb, arg);
}
uint32_t slot_async_batch(dal_device_handle h, const I2cSequence *s, const I2cClntCfg *cfg, I2cIoRes *res,
                          I2cCallback cb, void *arg) {
    return queue(h, kBatch, nullptr, s, cfg, res, cb, arg);
}

// Declared ahead because k_iface names this function and its body in turn uses k_iface.
dal_result i2c_attach(const char *name, dal_device_id id, dal_device_handle *out);

// The client context is freed only when the framework reports no references left; before that
// other holders still use it.
uint32_t i2c_detach(dal_device_handle h) {
    Client *c = reinterpret_cast<Client *>(h->client);
    const uint32_t left = dal_fw_release(&c->client);
    if (left == 0) sys_free(c);
    return left;
}

dal_result no_power_event(dal_device_handle, uint32_t, uint32_t) { return DAL_SUCCESS; }
dal_result no_sys_request(dal_device_handle, uint32_t, const void *, uint32_t, void *, uint32_t, uint32_t *) {
    return DAL_ERROR;
}

// Filled by position, so the order must match the members of dal_i2c_interface.
constexpr dal_i2c_interface k_iface = {
    {i2c_attach, i2c_detach, slot_init, slot_deinit, slot_open, slot_close, slot_info, no_power_event,
     no_sys_request},
    slot_read, slot_write, slot_batch, slot_async_read, slot_async_write, slot_async_batch,
};

dal_result i2c_attach(const char *, dal_device_id id, dal_device_handle *out) {
    *out = nullptr;
    // Device records and engines live as long as the system: a last
    // detach keeps them (tests start afresh with i2c_testing_forget).
    if (g.drv.devices == nullptr) g.drv = dal_driver_ctx{nullptr, nullptr, kDevices, sizeof(DevCtx), 0, 0, g.devices};
    // The driver context above is filled in on the first attach, recognised by its null device
    // array, and again after i2c_testing_forget has cleared it.
    auto *c = static_cast<Client *>(sys_calloc(1, sizeof(Client)));
    if (c == nullptr) return DAL_ERROR;
    // Each client its own context: the static attach on this one.
    if (dal_fw_attach_static(nullptr, id, &g.drv, &c->client, &k_iface.base, out) != DAL_SUCCESS) {
        // The framework did not take the client, so it is still owned here.
        sys_free(c);
        return DAL_ERROR;
    }
    return DAL_SUCCESS;
}

// kDevices also sizes the framework's context array. A longer list needs it raised, and a shorter
// one would leave ids of 0 at the end.
constexpr dal_device_id k_ids[kDevices] = {0x2000021, 0x2000022, 0x2000023, 0x2000024, 0x2000025, 0x2000064,
                                           0x20000C6, 0x20000C7, 0x20000C8, 0x20000C9, 0x20000CA, 0x20000CB};

const dal_i2c_interface *iface(dal_device_handle h) { return dal_local_iface<dal_i2c_interface>(h); }

}  // namespace

// Clears the driver before the engines, so no listed record refers to a forgotten engine. Handles
// from before no longer find a record and must not be used again.
void i2c_testing_forget() {
    g = Driver{};
    zvapi_i2c_reset();
    I2CDEV_Forget();
    i2c_log_forget();
}

extern "C" {

const dal_driver_info dal_i2c_driver_info = {i2c_attach, kDevices, k_ids};

// Forms the whole body of an exported call: it declares the local i, expects the handle to be
// named h and leaves the last semicolon to the user. A handle without an interface gives the
// null-device code.
#define I2C_CALL(op, ...)                           \
    const dal_i2c_interface *i = iface(h);          \
    return i != nullptr ? i->op(h, __VA_ARGS__) : I2CDRV_ERR_NULL_DEVICE

uint32_t I2C_Read(dal_device_handle h, const I2cTransfer *t, const I2cClntCfg *cfg, uint32_t *count) {
    I2C_CALL(read, t, cfg, count);
}
uint32_t I2C_Write(dal_device_handle h, const I2cTransfer *t, const I2cClntCfg *cfg, uint32_t *count) {
    I2C_CALL(write, t, cfg, count);
}
uint32_t I2C_BatchTransfer(dal_device_handle h, const I2cSequence *s, const I2cClntCfg *cfg, I2cIoRes *res) {
    I2C_CALL(batch, s, cfg, res);
}
uint32_t I2C_AsyncRead(dal_device_handle h, const I2cTransfer *t, const I2cClntCfg *cfg, I2cIoRes *res,
                       I2cCallback cb, void *arg) {
    I2C_CALL(async_read, t, cfg, res, cb, arg);
}
uint32_t I2C_AsyncWrite(dal_device_handle h, const I2cTransfer *t, const I2cClntCfg *cfg, I2cIoRes *res,
                        I2cCallback cb, void *arg) {
    I2C_CALL(async_write, t, cfg, res, cb, arg);
}
uint32_t I2C_AsyncBatchTransfer(dal_device_handle h, const I2cSequence *s, const I2cClntCfg *cfg, I2cIoRes *res,
                                I2cCallback cb, void *arg) {
    I2C_CALL(async_batch, s, cfg, res, cb, arg);
}

}  // extern "C"
