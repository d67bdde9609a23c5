// The SPMI device "DALDEVICEID_SPMI_DEVICE": clients, their interrupt
// slots, and the locks around the bus core.
#include "spmi_device.h"

#include "memheap.h"
#include "spmi_internal.h"
#include "zvrt.h"
#include "zvrt_guard.h"

namespace {

// Puts a DAL device in front of the SPMI bus core. An attach allocates a Client, has the framework
// link it to the one static driver, and hands out a handle whose interface table leads to the op_
// functions. The exported Spmi_ calls go through that table; each operation checks the handle and
// its open flag before it reaches the core. A client therefore attaches, has the device
// initialised, opens, works, closes and detaches. All clients share g_dev, which holds the locks,
// the client table and the initialised flag.
constexpr int32_t kError = -1;

struct IrqSlot {
    int32_t periph_id;   // -1 free
    uint8_t mask;
    spmi_isr_handle token;
};

// One per attach; the framework's client record comes first, so that the
// handle leads back to it.
struct Client {
    // Must stay the first member: client_of casts the handle's client pointer straight to Client.
    dal_client_ctx client;
    bool open;
    IrqSlot slots[SPMI_CLIENT_IRQ_SLOTS];
};

// bus_lock serialises register traffic and irq_lock guards the clients' slots. Attach and detach
// change clients and count together under an IntLock.
struct Device {
    zvrt::LazyMutex bus_lock, irq_lock;
    bool initialised;
    Client *clients[SPMI_DEVICE_CLIENTS];
    uint32_t count;
};

struct Driver {
    dal_driver_ctx drv;
    dal_device_ctx dev;
};
Device g_dev;
Driver g_drv;

Client *client_of(dal_device_handle h) { return reinterpret_cast<Client *>(h->client); }

// The bus may be reached with interrupts masked (the fatal path's PS_HOLD
// set-up) or from an interrupt: there the lock is not taken.
class BusLock {
public:
    BusLock() : held_(!zvrt_in_interrupt_context()) {
        if (held_) zvrt_mutex_lock(g_dev.bus_lock.get());
    }
    ~BusLock() {
        if (held_) zvrt_mutex_unlock(g_dev.bus_lock.get());
    }
    BusLock(const BusLock &) = delete;
    BusLock &operator=(const BusLock &) = delete;

private:
    // Remembers the constructor's decision, so the destructor releases only a lock that was taken,
    // even if the context test would answer differently by then.
    bool held_;
};

// The checks every bus operation starts with: -1 (logged) or 0.
// The log keeps the format and the words: the operation's name is part of
// the format.
#define NULL_HANDLE(op) "SPMI Error: DalSpmi: " op ": DAL handle passed is NULL"
#define NOT_OPEN(op) "SPMI Error: DalSpmi: " op ": Client with device handle 0x%x has not called device open call"
// Expands to two arguments, so usable(h, CHECKS("X")) is a call with three.
#define CHECKS(op) NULL_HANDLE(op), NOT_OPEN(op)

// The null test has to come first, since client_of reads through the handle.
int32_t usable(dal_device_handle h, const char *null_msg, const char *open_msg) {
    if (h == nullptr) {
        spmi_log(null_msg);
        return kError;
    }
    if (!client_of(h)->open) {
        spmi_log(open_msg, uint32_t(uintptr_t(h)));
        return kError;
    }
    return 0;
}

dal_result null_handle(const char *msg) {
    spmi_log(msg);
    return DAL_ERROR;
}

// Entered in the driver table by device_attach for the framework to call. Clearing initialised
// keeps device_detach from unregistering handlers with a core that has just forgotten them.
dal_result driver_start(dal_driver_ctx *) {
    // A framework started afresh: clients of the last one are gone.
    for (Client *&c : g_dev.clients) c = nullptr;
    g_dev.count = 0;
    g_dev.initialised = false;
    spmi_bus_forget();
    return DAL_SUCCESS;
}

// Declared early because k_iface needs its address, while its body needs k_iface.
dal_result device_attach(const char *name, dal_device_id id, dal_device_handle *out);

// Withdraws the client's handlers, drops its framework reference, takes it out of the table and
// frees it. The handle lies inside the freed record and is dead afterwards.
uint32_t device_detach(dal_device_handle h) {
    if (h == nullptr) return uint32_t(null_handle(NULL_HANDLE("Spmi_DeviceDetach")));
    Client *c = client_of(h);
    if (g_dev.initialised) {
        zvrt::MutexGuard lock(g_dev.irq_lock.get());
        for (IrqSlot &s : c->slots) {
            if (s.periph_id < 0) continue;
            // 0xFF covers every bit a slot can hold, so the whole registration goes, whatever
            // op_unregister has left of it.
            SpmiBus_UnregisterIsr(&s.token, 0xFF);
            s.periph_id = -1;
        }
    }
    // Has to run before sys_free, because the framework's record is part of the Client.
    const uint32_t left = dal_fw_release(&c->client);
    {
        zvrt::IntLock lock;
        for (uint32_t i = 0; i < SPMI_DEVICE_CLIENTS; ++i) {
            if (g_dev.clients[i] == c) {
                g_dev.clients[i] = nullptr;
                // Counts down only when the client was found. One that driver_start has already
                // dropped from the table leaves the unsigned count alone, which could otherwise
                // wrap below 0.
                --g_dev.count;
                break;
            }
        }
    }
    sys_free(c);
    return left;
}

dal_result device_init(dal_device_handle h) {
    if (h == nullptr) return null_handle(NULL_HANDLE("Spmi_DeviceInit"));
    g_dev.bus_lock.get();
    g_dev.irq_lock.get();
    const uint32_t status = SpmiBus_Init();
    if (status != SPMI_SUCCESS) {
        spmi_log("SPMI Fatal: DalSpmi: Spmi_DeviceInit: ***SPMI_FATAL_ERROR*** SpmiBus_Init failed with status %d",
                 status);
        // The core's own status goes back to the caller, and initialised is not set.
        return dal_result(status);
    }
    g_dev.initialised = true;
    spmi_log("SPMI Info: DalSpmi: Spmi_DeviceInit: Device initialized successfully");
    return DAL_SUCCESS;
}

dal_result device_deinit(dal_device_handle h) {
    if (h == nullptr) return null_handle(NULL_HANDLE("Spmi_DeviceDeInit"));
    SpmiBus_DeInit();
    g_dev.initialised = false;
    return DAL_SUCCESS;
}

// A flag, not a counter: a single close undoes any number of opens.
dal_result device_open(dal_device_handle h, uint32_t) {
    if (h == nullptr) return null_handle(NULL_HANDLE("Spmi_DeviceOpen"));
    client_of(h)->open = true;
    return DAL_SUCCESS;
}

dal_result device_close(dal_device_handle h) {
    if (h == nullptr) return null_handle(NULL_HANDLE("Spmi_DeviceClose"));
    client_of(h)->open = false;
    return DAL_SUCCESS;
}

// Only version is written; the other fields of info keep what the caller had there.
dal_result device_info(dal_device_handle, dal_device_info *info, uint32_t size) {
    if (info == nullptr || size < sizeof(dal_device_info)) return DAL_ERROR;
    info->version = SPMI_DEVICE_VERSION;
    return DAL_SUCCESS;
}

// The unnamed argument is the priority of Spmi_ReadLong, which is not used. A result of -1 comes
// from the checks; otherwise the core's status is passed on unchanged.
int32_t op_read(dal_device_handle h, uint32_t slave, uint32_t, uint32_t address, uint8_t *data, uint32_t length,
                uint32_t *count) {
    if (usable(h, CHECKS("Spmi_ReadLong")) != 0) return kError;
    BusLock lock;
    return int32_t(SpmiBus_ReadLong(slave, address, data, length, count));
}

int32_t op_write(dal_device_handle h, uint32_t slave, uint32_t, uint32_t address, const uint8_t *data,
                 uint32_t length) {
    if (usable(h, CHECKS("Spmi_WriteLong")) != 0) return kError;
    BusLock lock;
    return int32_t(SpmiBus_WriteLong(slave, address, data, length));
}

int32_t op_command(dal_device_handle h, uint32_t slave, uint32_t, uint32_t command) {
    if (usable(h, CHECKS("Spmi_ExecCommand")) != 0) return kError;
    BusLock lock;
    return int32_t(SpmiBus_Command(slave, command));
}

// One lock spans the core's read and its write, so another thread's locked operation cannot fall
// between them. With 0x03 in the register, value 0xF0 and mask 0xF0 give 0xF3.
int32_t op_rmw(dal_device_handle h, uint32_t slave, uint32_t, uint32_t address, uint8_t value, uint8_t mask,
               uint8_t *result) {
    if (usable(h, CHECKS("Spmi_ReadModifyWriteLongByte")) != 0) return kError;
    BusLock lock;
    return int32_t(SpmiBus_ReadModifyWriteLongByte(slave, address, value, mask, result));
}

int32_t op_register(dal_device_handle h, uint32_t periph_id, uint32_t mask, spmi_isr isr, void *ctx) {
    if (usable(h, CHECKS("Spmi_RegisterIsr")) != 0) return kError;
    // Slots and the core take eight bits; a mask of 0x100 would be cut to 0 by the casts below.
    if (mask > 0xFF) {
        spmi_log("SPMI Error: DalSpmi: Spmi_RegisterIsr: Invalid mask %x", mask);
        return kError;
    }
    Client *c = client_of(h);
    zvrt::MutexGuard lock(g_dev.irq_lock.get());
    IrqSlot *free_slot = nullptr;
    // Runs through all slots even after finding a free one, since a clash may sit further on. Only
    // overlapping masks clash: with 0x01 registered for a peripheral, 0x02 gets a slot of its own,
    // while 0x03 is refused.
    for (IrqSlot &s : c->slots) {
        if (s.periph_id == int32_t(periph_id) && (s.mask & mask) != 0) {
            spmi_log("SPMI Warn: Spmi_RegisterIsr: Interrupt already registered for periph %x, mask %x", periph_id,
                     mask);
            return kError;
        }
        if (s.periph_id < 0 && free_slot == nullptr) free_slot = &s;
    }
    if (free_slot == nullptr) {
        spmi_log("SPMI Warn: Spmi_RegisterIsr: No more interrupt slots available");
        return kError;
    }
    spmi_isr_handle token{};
    // The id packs the slave above the peripheral: 0x141 is slave 1, peripheral 0x41.
    const uint32_t r = SpmiBus_RegisterIsr((periph_id >> 8) & 0xFu, periph_id & 0xFFu, uint8_t(mask), isr, ctx, &token);
    // Filled only on success, so a refused registration leaves the slot free.
    if (r == SPMI_SUCCESS) *free_slot = IrqSlot{int32_t(periph_id), uint8_t(mask), token};
    return int32_t(r);
}

// Removes just the bits asked for, from each slot of the peripheral that has some of them. A slot
// with mask 0x03 asked to drop 0x01 keeps 0x02 and its token; it becomes free when no bit is left.
// No match at all gives -1.
int32_t op_unregister(dal_device_handle h, uint32_t periph_id, uint32_t mask) {
    if (h == nullptr) return int32_t(null_handle(NULL_HANDLE("Spmi_UnregisterIsr")));
    if (usable(h, CHECKS("Spmi_UnregisterIsr")) != 0) return kError;
    Client *c = client_of(h);
    zvrt::MutexGuard lock(g_dev.irq_lock.get());
    bool matched = false;
    for (IrqSlot &s : c->slots) {
        const uint8_t shared = uint8_t(s.mask & mask);
        if (s.periph_id != int32_t(periph_id) || shared == 0) continue;
        matched = true;
        const uint32_t r = SpmiBus_UnregisterIsr(&s.token, shared);
        // Stops at the first failure: this slot stays as it was, but slots handled earlier in the
        // loop have already lost their bits.
        if (r != SPMI_SUCCESS) return int32_t(r);
        s.mask = uint8_t(s.mask & ~shared);
        if (s.mask == 0) s.periph_id = -1;
    }
    return matched ? 0 : kError;
}

// Fills its place in the interface table: power events are accepted and ignored.
dal_result no_power_event(dal_device_handle, uint32_t, uint32_t) { return DAL_SUCCESS; }
dal_result no_sys_request(dal_device_handle, uint32_t, const void *, uint32_t, void *, uint32_t, uint32_t *) {
    return DAL_SUCCESS;
}

// Unlike the bus operations, folds every core failure into -1, so the caller cannot tell the
// reasons apart.
int32_t op_fetcher(dal_device_handle h, uint32_t periph_address, uint32_t enable, uint32_t *channel) {
    if (usable(h, CHECKS("Spmi_ConfigureFetcherChannel")) != 0) return kError;
    return SpmiBus_ConfigureFetcherChannel(periph_address, enable, channel) == SPMI_SUCCESS ? 0 : kError;
}

// Initialised by position: the order must match dal_spmi_interface, where op_rmw comes after the
// two interrupt operations.
constexpr dal_spmi_interface k_iface = {
    {device_attach, device_detach, device_init, device_deinit, device_open, device_close, device_info,
     no_power_event, no_sys_request},
    op_read, op_write, op_command, op_register, op_unregister, op_rmw, op_fetcher,
};

// The count is held against the limit only while the driver is marked initialised. Before that it
// may be left over from an earlier framework, and driver_start sets it back to 0.
dal_result device_attach(const char *name, dal_device_id, dal_device_handle *out) {
    *out = nullptr;
    // Done once, recognised by the null device pointer; repeating it would overwrite the
    // initialised field that the next test reads.
    if (g_drv.drv.devices == nullptr)
        g_drv.drv = dal_driver_ctx{driver_start, nullptr, 1, sizeof(dal_device_ctx), 0, 0, &g_drv.dev};
    // All places taken: refused, and the count stays as it is.
    if (g_dev.count >= SPMI_DEVICE_CLIENTS && g_drv.drv.initialised != 0) {
        spmi_log("SPMI Fatal: DalSpmi: Spmi_DeviceAttach: ***SPMI_FATAL_ERROR*** Unable to create clientCtx object");
        return DAL_ERROR;
    }
    auto *c = static_cast<Client *>(sys_calloc(1, sizeof(Client)));
    if (c == nullptr) {
        spmi_log("SPMI Fatal: DalSpmi: Spmi_DeviceAttach: ***SPMI_FATAL_ERROR*** Unable to create clientCtx object");
        return DAL_ERROR;
    }
    // The zeroed memory would read as slots taken by peripheral 0, so each one is marked free.
    for (IrqSlot &s : c->slots) s.periph_id = -1;
    // The client is not in the table yet, so freeing it is all there is to undo.
    if (dal_fw_attach_to_string_device(name, &g_drv.drv, &c->client) != DAL_SUCCESS) {
        sys_free(c);
        return DAL_ERROR;
    }
    // The last field is what client_of follows back from the handle, and the base interface is how
    // iface finds the operations.
    c->client.handle = dal_handle_record{DAL_HANDLE_MAGIC, &k_iface.base, &c->client};
    // The reference that dal_fw_release drops in device_detach.
    dal_fw_add_ref(&c->client);
    {
        zvrt::IntLock lock;
        for (Client *&slot : g_dev.clients) {
            if (slot == nullptr) {
                slot = c;
                break;
            }
        }
        ++g_dev.count;
    }
    *out = &c->client.handle;
    spmi_log("SPMI Info: DalSpmi: Spmi_DeviceAttach: New client ctxt created at 0x%x with handle 0x%x",
             uint32_t(uintptr_t(c)), uint32_t(uintptr_t(*out)));
    return DAL_SUCCESS;
}

// Where this gives null, the exported calls below pass a null handle to usable, which logs the
// operation's null-handle message and returns -1.
const dal_spmi_interface *iface(dal_device_handle h) { return dal_local_iface<dal_spmi_interface>(h); }

}  // namespace

extern "C" {

// Reads the framework's driver flag, not g_dev.initialised, which tells whether SpmiBus_Init
// succeeded.
int spmi_device_live(void) { return g_drv.drv.initialised != 0 ? 1 : 0; }

const dal_driver_info dal_spmi_driver_info = {device_attach, 0, nullptr};

// Read without a lock, so the number may be out of date once the caller has it.
uint32_t spmi_device_client_count(void) { return g_dev.count; }

int32_t Spmi_ReadLong(dal_device_handle h, uint32_t slave_id, uint32_t priority, uint32_t address, uint8_t *data,
                      uint32_t length, uint32_t *count) {
    const dal_spmi_interface *i = iface(h);
    return i != nullptr ? i->read_long(h, slave_id, priority, address, data, length, count) : usable(nullptr, CHECKS("Spmi_ReadLong"));
}
int32_t Spmi_WriteLong(dal_device_handle h, uint32_t slave_id, uint32_t priority, uint32_t address,
                       const uint8_t *data, uint32_t length) {
    const dal_spmi_interface *i = iface(h);
    return i != nullptr ? i->write_long(h, slave_id, priority, address, data, length) : usable(nullptr, CHECKS("Spmi_WriteLong"));
}
int32_t Spmi_ExecCommand(dal_device_handle h, uint32_t slave_id, uint32_t priority, uint32_t command) {
    const dal_spmi_interface *i = iface(h);
    return i != nullptr ? i->exec_command(h, slave_id, priority, command) : usable(nullptr, CHECKS("Spmi_ExecCommand"));
}
// The handler is called with ctx, which must therefore stay valid as long as the registration
// does.
int32_t Spmi_RegisterIsr(dal_device_handle h, uint32_t periph_id, uint32_t mask, spmi_isr isr, void *ctx) {
    const dal_spmi_interface *i = iface(h);
    return i != nullptr ? i->register_isr(h, periph_id, mask, isr, ctx) : usable(nullptr, CHECKS("Spmi_RegisterIsr"));
}
int32_t Spmi_UnregisterIsr(dal_device_handle h, uint32_t periph_id, uint32_t mask) {
    const dal_spmi_interface *i = iface(h);
    return i != nullptr ? i->unregister_isr(h, periph_id, mask) : usable(nullptr, CHECKS("Spmi_UnregisterIsr"));
}
int32_t Spmi_ReadModifyWriteLongByte(dal_device_handle h, uint32_t slave_id, uint32_t priority, uint32_t address,
                                     uint8_t value, uint8_t mask, uint8_t *result) {
    const dal_spmi_interface *i = iface(h);
    return i != nullptr ? i->read_modify_write_byte(h, slave_id, priority, address, value, mask, result)
                        : usable(nullptr, CHECKS("Spmi_ReadModifyWriteLongByte"));
}

// periph_address carries the bus from bit 12, the slave from bit 8 and the peripheral in the low
// byte: 0x141 is bus 0, slave 1, peripheral 0x41.
int32_t Spmi_ConfigureFetcherChannel(dal_device_handle h, uint32_t periph_address, uint32_t enable,
                                     uint32_t *channel) {
    const dal_spmi_interface *i = iface(h);
    return i != nullptr ? i->configure_fetcher_channel(h, periph_address, enable, channel)
                        : usable(nullptr, CHECKS("Spmi_ConfigureFetcherChannel"));
}

}  // extern "C"
