// The SPI device of the driver framework: per device a ring of 12 queued
// transfers that a work-loop routine runs one after the other on the core;
// a transfer completes by its callback or by waking its caller.
#include "spi_api.h"

#include "dsr.h"
#include "memheap.h"
#include "spi_core.h"
#include "zvrt.h"
#include "zvrt_guard.h"

namespace {

// Length of the id table given to the framework. The table is initialised against this size, so an
// extra id would not compile, while a missing one would leave a zero id at the end.
constexpr uint32_t kIds = 12;
// Size of the static device context array. The device count reported by the core is cut to this
// value in spi_attach.
constexpr uint32_t kMaxDevices = 12;
// Mask 4, the one bit that work_loop and slot_reset set and that a blocking slot_start waits for,
// so all three must use the same value.
constexpr uint32_t kDoneBit = 1u << 2;

// One slot of the ring. The configuration is copied in when the transfer is queued, but rd and wr
// are kept as bare pointers, so the buffers must stay valid until completion is reported.
struct Entry {
    uint32_t id;
    uint32_t status;
    SpiTransfer transfer;
    SpiDeviceCfg cfg;
    uint8_t *rd;
    uint32_t rlen;
    const uint8_t *wr;
    uint32_t wlen;
    SpiCallback cb;
    void *ctx;
    zvrt_signal *signal;
    // Points to a local variable of a blocked slot_start, or is null for other transfers. It must
    // be written before the signal is set, because the local is gone once the waiter returns.
    uint32_t *status_out;       // a waiting caller's
};

// One per device id, for the life of the system (the framework's device
// contexts are handed to other ids once their last client has gone).
struct DevRec {
    DevRec *next;
    dal_device_ctx base;
    SpiCore *core;
    uint32_t opens;
    bool ready;
    zvrt::LazyMutex mu;
    dsr_obj *dsr;
    Entry ring[SPI_QUEUE_ENTRIES];
    // Waiting and running entries occupy count slots from read_index on, wrapping at the end. The
    // slot after them is the next to fill.
    uint32_t read_index, count, next_id;
    // Set by the start that enqueues the routine and cleared under the mutex when the routine runs
    // out of entries, so further starts just add to the ring instead of enqueuing it again.
    bool active;
};

struct DevCtx {
    dal_device_ctx base;
};

// One per attach, zero-filled at allocation, so it begins neither configured nor open. The
// framework's client context must remain the first member because client_of casts its address back
// to Client.
struct Client {
    dal_client_ctx client;
    SpiDeviceCfg cfg;
    bool configured;
    bool open;
};

struct Driver {
    dal_driver_ctx drv;
    DevCtx devices[kMaxDevices];
    DevRec *records;
};
Driver g;

// A client that never configured its device.
constexpr SpiDeviceCfg kDefaults = {0, 0, 0, 3175, 0, 6300000, 0, 1, 0, 0, 1, 8, 0, 0, {0, 0, 0}};

// Rejects a null or odd handle before dereferencing it, then one without client or device. Callers
// treat null as failure.
Client *client_of(dal_device_handle h) {
    if (h == nullptr || (reinterpret_cast<uintptr_t>(h) & 1u) != 0 || h->client == nullptr ||
        h->client->dev == nullptr)
        return nullptr;
    return reinterpret_cast<Client *>(h->client);
}

// Searches by device id and not by device context, since a context can later serve another id.
// Gives null until slot_init has made a record for the id.
DevRec *dev_of(dal_device_handle h) {
    Client *c = client_of(h);
    if (c == nullptr) return nullptr;
    for (DevRec *d = g.records; d != nullptr; d = d->next) {
        if (d->base.id == c->client.dev->id) return d;
    }
    return nullptr;
}

// Drains the ring, one transfer per pass. The mutex is held for bookkeeping but not during the
// transfer or the notification, so clients can queue more meanwhile and a callback can itself
// start a transfer.
void work_loop(dsr_obj *, void *ctx, void *) {
    DevRec *d = static_cast<DevRec *>(ctx);
    for (;;) {
        Entry *e;
        {
            zvrt::MutexGuard m(d->mu.get());
            if (d->count == 0 || !d->active) {
                d->active = false;
                return;
            }
            e = &d->ring[d->read_index];
            // Marks the entry as taken, which makes slot_reset pass over it when it fails the
            // waiting ones.
            e->status = SPI_RUNNING;
        }
        spi_log(false, "Transfer(%x) Queued to HW,Device=0x%x", e->id, d->base.id);
        const uint32_t r = SpiDevice_Transfer(d->core, &e->cfg, e->rd, e->rlen, e->wr, e->wlen);
        Entry done;
        bool last;
        {
            zvrt::MutexGuard m(d->mu.get());
            e->status = r == 0 ? SPI_DONE : SPI_FAILED;
            // Copied out before count drops: from then on the slot may be refilled by a new start,
            // while the notification below still needs the old callback, signal and status
            // pointer.
            done = *e;
            d->read_index = (d->read_index + 1) % SPI_QUEUE_ENTRIES;
            --d->count;
            // Decided under the same lock that slot_start takes. A start that got in earlier keeps
            // count above zero and the loop goes on; a later one finds active false and enqueues
            // the routine again.
            last = d->count == 0;
            if (last) d->active = false;
        }
        spi_log(false, "Notify Transfer(%x) Complete,Device=0x%x", done.id, d->base.id);
        // The status goes first, since a woken waiter reads it at once and then frees its signal.
        // If a transfer has both a callback and a signal, just the callback is used.
        if (done.status_out != nullptr) *done.status_out = done.status;
        if (done.cb != nullptr)
            done.cb(done.status, done.ctx);
        else if (done.signal != nullptr)
            zvrt_signal_set(done.signal, kDoneBit);
        // Leaves without looking at the ring again: after active was cleared, a new start may
        // already have enqueued another run, which then owns the entries.
        if (last) return;
    }
}

// Creates the device's record on first use and brings up its core and routine. Repeated calls
// succeed at once through ready. After a failure the record stays in the list with ready false, so
// the next call retries on the same record.
dal_result slot_init(dal_device_handle h) {
    if (client_of(h) == nullptr) return DAL_ERROR;
    DevRec *d = dev_of(h);
    if (d == nullptr) {
        d = static_cast<DevRec *>(sys_calloc(1, sizeof(DevRec)));
        if (d == nullptr) return DAL_ERROR;
        d->base.id = h->client->dev->id;
        d->next = g.records;
        g.records = d;
    }
    if (d->ready) return DAL_SUCCESS;
    const uint32_t r = SpiDevice_Init(d->base.id, &d->core);
    // dsr_create reports success as 1, unlike the core's calls, which use 0. A failed core init
    // skips this test and is handled by the next one.
    if (r == 0 && d->dsr == nullptr && dsr_create(&d->dsr, work_loop, d, 1, DSR_KIND_WORKLOOP) != 1) {
        spi_log(true, "Spi_DeviceInit: Error in creating DSR for workloop");
        SpiDevice_DeInit(d->core);
        d->core = nullptr;
        return DAL_ERROR;
    }
    if (r != 0) {
        spi_log(true, "Spi_DeviceInit: Error in initialization of SPI driver, device=0x%x", d->base.id);
        return DAL_ERROR;
    }
    d->read_index = d->count = d->next_id = 0;
    d->active = false;
    d->ready = true;
    spi_log(false, "INITIALIZED, Device=0x%x", d->base.id);
    return DAL_SUCCESS;
}

// The core lives as long as its device record: the routine and queue stay.
dal_result slot_deinit(dal_device_handle) { return DAL_SUCCESS; }

// The first open of a device switches on clocks, pins and bus vote in that order, and a failing
// step undoes the earlier ones in reverse. Later opens just raise the count. A client that is
// already open is refused.
dal_result slot_open(dal_device_handle h, uint32_t) {
    Client *c = client_of(h);
    DevRec *d = dev_of(h);
    if (c == nullptr || d == nullptr || c->open) return DAL_ERROR;
    zvrt::MutexGuard m(d->mu.get());
    if (d->opens == 0) {
        if (SpiDevice_SetPowerState(d->core, 2) != 0) {
            spi_log(true, "Spi_Open: Set Power State to 2 failed ");
            return DAL_ERROR;
        }
        if (SpiDevice_SetPins(d->core, true) != 0) {
            spi_log(true, "Spi_Open: Set GPIO Active failed ");
            SpiDevice_SetPowerState(d->core, 0);
            return DAL_ERROR;
        }
        if (SpiDevice_SetBusVote(d->core, true) != 0) {
            spi_log(true, "Spi_Open: Adding PNOC Vote failed ");
            SpiDevice_SetPins(d->core, false);
            SpiDevice_SetPowerState(d->core, 0);
            return DAL_ERROR;
        }
    }
    ++d->opens;
    c->open = true;
    return DAL_SUCCESS;
}

// The last close releases pins, bus vote and clocks, with the clocks last. A failing step returns
// before the count and the open flag change, so the client still counts as open and a repeated
// close begins again with the pins.
dal_result slot_close(dal_device_handle h) {
    Client *c = client_of(h);
    DevRec *d = dev_of(h);
    if (c == nullptr || d == nullptr || !c->open) return DAL_ERROR;
    zvrt::MutexGuard m(d->mu.get());
    if (d->opens == 0) return DAL_ERROR;
    if (d->opens == 1) {
        if (SpiDevice_SetPins(d->core, false) != 0) {
            spi_log(true, "Spi_Close: Set GPIO Inactive failed ");
            return DAL_ERROR;
        }
        if (SpiDevice_SetBusVote(d->core, false) != 0) {
            spi_log(true, "Spi_Close: Removing PNOC Vote failed ");
            return DAL_ERROR;
        }
        if (SpiDevice_SetPowerState(d->core, 0) != 0) {
            spi_log(true, "Spi_Close: Set Power State to 0 failed ");
            return DAL_ERROR;
        }
    }
    --d->opens;
    c->open = false;
    return DAL_SUCCESS;
}

dal_result slot_info(dal_device_handle, dal_device_info *info, uint32_t size) {
    if (info == nullptr || size < sizeof(dal_device_info)) return DAL_ERROR;
    info->version = DAL_INTERFACE_VERSION_1_0;
    return DAL_SUCCESS;
}

uint32_t slot_in_block(dal_device_handle h) { return dev_of(h) ? SpiDevice_BlockBytes(dev_of(h)->core, true) : 0; }
uint32_t slot_out_block(dal_device_handle h) { return dev_of(h) ? SpiDevice_BlockBytes(dev_of(h)->core, false) : 0; }

// Stored per client, not per device, so clients sharing a device keep separate settings. Transfers
// already queued carry their own copy and are not affected.
dal_result slot_configure(dal_device_handle h, const SpiDeviceCfg *cfg) {
    Client *c = client_of(h);
    if (c == nullptr || cfg == nullptr) return DAL_ERROR;
    c->cfg = *cfg;
    c->configured = true;
    return DAL_SUCCESS;
}

dal_result slot_get_configuration(dal_device_handle h, SpiDeviceCfg *cfg) {
    Client *c = client_of(h);
    if (c == nullptr || cfg == nullptr) return DAL_ERROR;
    *cfg = c->configured ? c->cfg : kDefaults;
    return DAL_SUCCESS;
}

// Queues a transfer. With a signal or a callback it returns straight away with the queueing
// result; with neither it creates its own signal, blocks, and returns the final status. Bad
// arguments or a device that is not ready give -1.
int32_t slot_start(dal_device_handle h, SpiTransfer *t, uint8_t *rd, uint32_t rlen, const uint8_t *wr,
                   uint32_t wlen, uint32_t *id_out, SpiCallback cb, void *ctx) {
    Client *c = client_of(h);
    DevRec *d = dev_of(h);
    if (c == nullptr || d == nullptr || t == nullptr || !d->ready) return -1;
    zvrt_signal *own = nullptr;
    zvrt_signal *signal = static_cast<zvrt_signal *>(t->signal);
    if (signal == nullptr && cb == nullptr) {
        own = static_cast<zvrt_signal *>(sys_calloc(1, sizeof(zvrt_signal)));
        if (own == nullptr || zvrt_signal_init_default(own) != 0) {
            sys_free(own);
            spi_log(true, "Spi_StartTransferAsync: Memory allocation for client wait event (dalSysEvent) failed");
            return -1;
        }
        signal = own;
    }
    int32_t result;
    uint32_t own_status = SPI_FAILED;
    bool enqueue = false;
    {
        zvrt::MutexGuard m(d->mu.get());
        // Tested before the lengths, so a full ring answers SPI_QUEUE_FULL even to a request with
        // nothing to move.
        if (d->count == SPI_QUEUE_ENTRIES) {
            result = SPI_QUEUE_FULL;
        } else {
            // First free slot after the occupied ones: with 12 entries, read_index 10 and count 3,
            // slots 10, 11 and 0 are taken and (10 + 3) % 12 gives slot 1.
            Entry &e = d->ring[(d->read_index + d->count) % SPI_QUEUE_ENTRIES];
            e = Entry{};
            e.status = SPI_FAILED;
            if (rlen == 0 && wlen == 0) {
                // count is not raised here, so the slot stays free and the next start takes it.
                result = SPI_NOTHING;
            } else {
                // Falls back to the defaults if this client never configured. The status pointer
                // is set just for a blocking call, whose local outlives the wait.
                e = Entry{d->next_id++, SPI_QUEUED, *t, c->configured ? c->cfg : kDefaults, rd, rlen, wr, wlen,
                          cb, ctx, signal, own != nullptr ? &own_status : nullptr};
                ++d->count;
                // Written while the mutex is held, so the routine cannot pick up the entry, and no
                // callback can run, before the caller has its id.
                if (id_out != nullptr) *id_out = e.id;
                spi_log(false, "Added TX id %x to Queue,Device=0x%x", e.id, d->base.id);
                result = SPI_QUEUED;
                if (!d->active) {
                    d->active = true;
                    enqueue = true;
                }
            }
        }
    }
    if (enqueue && dsr_enqueue(d->dsr, nullptr) != 1) {
        spi_log(true, "Spi_StartTransferAsync: Error while Dsr enqunue ");
        result = -1;
    }
    if (own != nullptr) {
        if (result == int32_t(SPI_QUEUED)) {
            // Has no timeout and relies on work_loop or slot_reset to set the bit. A blocking call
            // from a completion callback with further transfers queued would therefore wait for
            // the very loop that is running it.
            zvrt_signal_wait(own, kDoneBit, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
            result = int32_t(own_status);
        }
        zvrt_signal_destroy(own);
        sys_free(own);
    }
    spi_log(false, "Spi_StartTransferAsync:SPI data transfer request status to DAL1 queue %x, Device=0x%x",
            uint32_t(result), d->base.id);
    return result;
}

// Scans the whole ring, not just the occupied part, so a finished transfer can still be queried
// until its slot is reused. With no reset in between, id 0 sits in slot 0 and is overwritten by id
// 12 at the latest.
int32_t slot_status(dal_device_handle h, uint32_t id) {
    DevRec *d = dev_of(h);
    if (d == nullptr) return -1;
    zvrt::MutexGuard m(d->mu.get());
    for (uint32_t k = 0; k < SPI_QUEUE_ENTRIES; ++k) {
        const Entry &e = d->ring[k];
        // Ids start at 0, so a slot still zeroed would match id 0; the status test rules out such
        // unused slots.
        if (e.id == id && e.status != 0) return int32_t(e.status);
    }
    return SPI_UNKNOWN_ID;
}

// Shared path of the simple read, write and duplex calls. The signal is left null, so without a
// callback slot_start blocks and the result is the final status; with one it returns after
// queueing.
int32_t one_shot(dal_device_handle h, uint8_t *rd, uint32_t rlen, const uint8_t *wr, uint32_t wlen, SpiCallback cb,
                 void *ctx) {
    SpiTransfer t{rlen, wlen, nullptr, 1, {0, 0}};
    return slot_start(h, &t, rd, rlen, wr, wlen, nullptr, cb, ctx);
}

int32_t slot_read(dal_device_handle h, uint8_t *rd, uint32_t len) { return one_shot(h, rd, len, nullptr, 0, nullptr, nullptr); }
int32_t slot_write(dal_device_handle h, const uint8_t *wr, uint32_t len) {
    return one_shot(h, nullptr, 0, wr, len, nullptr, nullptr);
}
int32_t slot_full_duplex(dal_device_handle h, uint8_t *rd, uint32_t rlen, const uint8_t *wr, uint32_t wlen) {
    return one_shot(h, rd, rlen, wr, wlen, nullptr, nullptr);
}
int32_t slot_full_duplex_cb(dal_device_handle h, uint8_t *rd, uint32_t rlen, const uint8_t *wr, uint32_t wlen,
                            SpiCallback cb, void *ctx) {
    return one_shot(h, rd, rlen, wr, wlen, cb, ctx);
}

int32_t slot_reset(dal_device_handle h) {
    DevRec *d = dev_of(h);
    if (d == nullptr) return -1;
    zvrt::MutexGuard m(d->mu.get());
    if (d->active) {
        d->active = false;
        for (uint32_t k = 0; k < d->count; ++k) {
            Entry &e = d->ring[(d->read_index + k) % SPI_QUEUE_ENTRIES];
            if (e.status != SPI_QUEUED) continue;
            e.status = SPI_FAILED;
            // Same order as in work_loop: status before signal, because the woken caller reads its
            // status immediately.
            if (e.status_out != nullptr) *e.status_out = SPI_FAILED;
            if (e.signal != nullptr) zvrt_signal_set(e.signal, kDoneBit);
        }
        d->count = 0;
    }
    return 0;
}

// Declared ahead because the interface table names it and its body in turn needs the table.
dal_result spi_attach(const char *name, dal_device_id id, dal_device_handle *out);

// Closes a client that is still open, so the device's open count falls and its hardware can be
// released. The client's memory is freed once the framework reports no references left.
uint32_t spi_detach(dal_device_handle h) {
    Client *c = client_of(h);
    if (c == nullptr) return 0;
    if (c->open) slot_close(h);
    const uint32_t left = dal_fw_release(&c->client);
    if (left == 0) sys_free(c);
    return left;
}

dal_result no_power_event(dal_device_handle, uint32_t, uint32_t) { return DAL_SUCCESS; }
dal_result no_sys_request(dal_device_handle, uint32_t, const void *, uint32_t, void *, uint32_t, uint32_t *) {
    return DAL_ERROR;
}

// Filled by position, so the order must follow the members of dal_spi_interface; two functions of
// the same type swapped here would still compile.
constexpr dal_spi_interface k_iface = {
    {spi_attach, spi_detach, slot_init, slot_deinit, slot_open, slot_close, slot_info, no_power_event,
     no_sys_request},
    slot_in_block, slot_out_block, slot_configure, slot_get_configuration, slot_start, slot_status,
    slot_read, slot_write, slot_full_duplex, slot_full_duplex_cb, slot_reset,
};

// Clears the handle first, so running out of memory leaves the caller with null. The client
// allocated here belongs to the handle until spi_detach frees it.
dal_result spi_attach(const char *, dal_device_id id, dal_device_handle *out) {
    *out = nullptr;
    // The driver context is filled on the first attach, recognised by its null device array.
    if (g.drv.devices == nullptr) {
        uint32_t n = SpiDevice_DeviceCount();
        // Keeps the framework inside g.devices: a reported count of 20 would become 12.
        if (n > kMaxDevices) n = kMaxDevices;
        g.drv = dal_driver_ctx{nullptr, nullptr, n, sizeof(DevCtx), 0, 0, g.devices};
    }
    auto *c = static_cast<Client *>(sys_calloc(1, sizeof(Client)));
    if (c == nullptr) return DAL_ERROR;
    // Each client its own context: the static attach on this one.
    if (dal_fw_attach_static(nullptr, id, &g.drv, &c->client, &k_iface.base, out) != DAL_SUCCESS) {
        sys_free(c);
        return DAL_ERROR;
    }
    return DAL_SUCCESS;
}

constexpr dal_device_id k_ids[kIds] = {0x2000048, 0x20000B9, 0x20000BA, 0x20000BB, 0x20000BC, 0x200012A,
                                       0x200012B, 0x200012C, 0x200012D, 0x200012E, 0x200012F, 0x2000130};

const dal_spi_interface *iface(dal_device_handle h) { return dal_local_iface<dal_spi_interface>(h); }

}  // namespace

// Resets the driver context and the record list, so the next attach asks for the device count
// again and the next init builds a new record.
void spi_testing_forget() {
    g = Driver{};
    spi_core_test::forget();
}

extern "C" {

const dal_driver_info dal_spi_driver_info = {spi_attach, kIds, k_ids};

// Expands to a declaration and a return, so it has to be the whole body of a function whose handle
// parameter is called h. The fail value is returned when the handle yields no interface.
#define SPI_CALL(fail, op, ...)                   \
    const dal_spi_interface *i = iface(h);        \
    return i != nullptr ? i->op(h, __VA_ARGS__) : (fail)

dal_result SPI_ConfigureDevice(dal_device_handle h, const SpiDeviceCfg *cfg) { SPI_CALL(DAL_ERROR, configure, cfg); }
dal_result SPI_GetDeviceConfiguration(dal_device_handle h, SpiDeviceCfg *cfg) {
    SPI_CALL(DAL_ERROR, get_configuration, cfg);
}
int32_t SPI_StartTransferAsync(dal_device_handle h, SpiTransfer *t, uint8_t *rd, uint32_t rlen, const uint8_t *wr,
                               uint32_t wlen, uint32_t *id_out, SpiCallback cb, void *ctx) {
    SPI_CALL(-1, start_transfer, t, rd, rlen, wr, wlen, id_out, cb, ctx);
}
int32_t SPI_GetTransferStatus(dal_device_handle h, uint32_t id) { SPI_CALL(-1, transfer_status, id); }
int32_t SPI_Read(dal_device_handle h, uint8_t *rd, uint32_t len) { SPI_CALL(-1, read, rd, len); }
int32_t SPI_Write(dal_device_handle h, const uint8_t *wr, uint32_t len) { SPI_CALL(-1, write, wr, len); }
int32_t SPI_FullDuplex(dal_device_handle h, uint8_t *rd, uint32_t rlen, const uint8_t *wr, uint32_t wlen) {
    SPI_CALL(-1, full_duplex, rd, rlen, wr, wlen);
}
// Written out by hand because the macro puts a comma after h and so needs at least one further
// argument.
int32_t SPI_Reset(dal_device_handle h) {
    const dal_spi_interface *i = iface(h);
    return i != nullptr ? i->reset(h) : -1;
}

}  // extern "C"
