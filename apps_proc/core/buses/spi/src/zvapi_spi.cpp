// Application interface of the SPI master, and its module services.
#include "zvapi_spi.h"

#include "spi_api.h"
#include "spi_core.h"
#include "zvrt_callback.h"
#include "zvrt_guard.h"
#include "zvrt_mem.h"
#include "zvrt_mem_caller.h"
#include "zvapi_module_handles.h"

namespace {

// Opens, powers, configures and closes SPI devices through DAL handles, and offers the same
// operations to modules by number. A direct caller opens an instance, powers it on, transfers,
// powers it off and closes it. A module's request enters through the dispatcher, which looks its
// handle number up in one shared table and then calls the same functions. For a module's transfer
// the settings are copied in, and the callback travels as a small heap pair that module_done
// unpacks and frees.
constexpr uint32_t kInstances = 24;
constexpr uint32_t kModuleCallbackId = 102;
// Indexed by instance - 1, so instance 1 is 0x2000048. The ids are not evenly spaced, hence a
// table and not a sum.
constexpr dal_device_id kIds[6] = {0x2000048, 0x20000B9, 0x20000BA, 0x20000BB, 0x20000BC, 0x200012A};

// What modules opened.
zvapi::ModuleHandles<dal_device_handle, 16> g_mod;

// The module's configuration and descriptor as it lays them out.
struct ModuleDescriptor {
    // Module addresses, not host pointers, and a length in bytes. The 12 bytes are copied raw from
    // the module, so order and width must stay.
    uint32_t rx, tx, length;
};

// A module's callback gets the status and its context through its
// trampoline.
void module_done(uint32_t status, void *context) {
    // Slot 0 is the trampoline and slot 1 the context, in the order module_full_duplex stores
    // them.
    const uintptr_t *pair = static_cast<const uintptr_t *>(context);
    auto tramp = reinterpret_cast<zvrt_callback_trampoline>(pair[0]);
    const uint32_t ctx = uint32_t(pair[1]);
    // Both values are read out by now, so the pair can go before the module's code runs.
    delete[] pair;
    tramp(status, ctx, 0, 0, 0, 0, 0, 0);
}

}  // namespace

extern "C" {

// Gives 0 for an instance without an id. The lower bound is tested first because instance 0 would
// wrap in the subtraction.
dal_device_id zvapi_spim_device_id(uint32_t instance) {
    return instance >= 1 && instance <= 6 ? kIds[instance - 1] : 0;
}

// Instances 0 and above 24 are refused as arguments, while 7 to 24 pass that check and fail as an
// attach error. The device is attached but not powered.
int32_t zvapi_SPIM_Open(uint32_t instance, dal_device_handle *handle) {
    if (instance == 0 || instance > kInstances || handle == nullptr) return ZVAPI_SPIM_ERR_INVALID;
    *handle = nullptr;
    const dal_device_id id = zvapi_spim_device_id(instance);
    // The zero id is tested first, so no attach is tried for it.
    if (id == 0 || dal_device_attach(id, handle) != DAL_SUCCESS) {
        *handle = nullptr;
        return ZVAPI_SPIM_ERR_ATTACH;
    }
    return 0;
}

// The handle is not detached here; that is left to zvapi_SPIM_Close.
int32_t zvapi_SPIM_Power_Off(dal_device_handle handle) {
    if (handle == nullptr) return ZVAPI_SPIM_ERR_INVALID;
    return dal_device_close(handle) == DAL_SUCCESS ? 0 : ZVAPI_SPIM_ERR_POWER_OFF;
}

int32_t zvapi_SPIM_Power_On(dal_device_handle handle) {
    if (handle == nullptr) return ZVAPI_SPIM_ERR_INVALID;
    if (dal_device_open(handle, 1) != DAL_SUCCESS) {
        spi_log(true, "zvapi_SPIM_Power_On: failed ");
        // Undoes whatever the failed open left. Its result is dropped, so the caller sees the
        // power-on error.
        zvapi_SPIM_Power_Off(handle);
        return ZVAPI_SPIM_ERR_POWER_ON;
    }
    return 0;
}

// Configures the device before each transfer. One of the two buffers may be null, but not both.
// With a callback, 0 says only that the start was accepted; the transfer's own status goes to the
// callback.
int32_t zvapi_SPIM_Full_Duplex(dal_device_handle handle, const zvapi_SPIM_Config *config,
                               const zvapi_SPIM_Descriptor *d, uint32_t, zvapi_SPIM_Callback callback,
                               void *context) {
    if (handle == nullptr || config == nullptr || d == nullptr || d->length == 0 ||
        (d->rx == nullptr && d->tx == nullptr)) {
        spi_log(true, "zvapi_SPIM_Full_Duplex() invalid input parameters");
        return ZVAPI_SPIM_ERR_INVALID;
    }
    if (config->mode > 3) return ZVAPI_SPIM_ERR_INVALID;
    // Zeroed first, so settings the caller's structure does not carry, such as clk_always_on, stay
    // off.
    SpiDeviceCfg cfg{};
    // Mode bit 1 is the polarity and bit 0 the phase: mode 2 gives polarity 1, phase 0. A mode
    // above 3 would spill into the polarity, hence the check before.
    cfg.clk_polarity = config->mode >> 1;
    cfg.clk_phase = config->mode & 1u;
    cfg.deassert_ns = config->deassert_ns;
    cfg.max_hz = config->clk_hz;
    cfg.cs_polarity = config->cs_polarity;
    cfg.cs_keep_asserted = config->cs_keep_asserted;
    cfg.cs = config->cs;
    cfg.bits_per_word = config->bits_per_word;
    cfg.loopback = config->loopback;
    if (SPI_ConfigureDevice(handle, &cfg) != DAL_SUCCESS) return ZVAPI_SPIM_ERR_CONFIG;
    SpiTransfer t{d->length, d->length, nullptr, 1, {0, 0}};
    // A missing side gets length 0, so a 4-byte write passes a null read buffer with 0 and the
    // write buffer with 4.
    const int32_t r = SPI_StartTransferAsync(handle, &t, d->rx, d->rx != nullptr ? d->length : 0, d->tx,
                                             d->tx != nullptr ? d->length : 0, nullptr, callback, context);
    // A status outside this range becomes one error, so the driver's own code does not reach the
    // caller.
    return r >= int32_t(SPI_QUEUED) && r <= int32_t(SPI_RUNNING) ? 0 : ZVAPI_SPIM_ERR_TRANSFER;
}

int32_t zvapi_SPIM_Close(dal_device_handle handle) {
    if (handle == nullptr) return ZVAPI_SPIM_ERR_INVALID;
    return dal_device_detach(handle) == DAL_SUCCESS ? 0 : ZVAPI_SPIM_ERR_DETACH;
}

}  // extern "C"

namespace {

dal_device_handle handle_of(uint32_t number) { return g_mod.find(number); }

int32_t module_open(uint32_t instance, uint32_t out_va) {
    uint32_t asid = 0;
    if (!g_mod.caller(&asid) || out_va == 0) return ZVAPI_SPIM_ERR_INVALID;
    dal_device_handle h = nullptr;
    // Only the low byte counts: 0x101 opens instance 1.
    const int32_t r = zvapi_SPIM_Open(instance & 0xFFu, &h);
    if (r != 0) return r;
    // Without a table entry the module could not name the handle again, so the device is detached
    // at once.
    if (g_mod.add(h, out_va) == 0) {
        zvapi_SPIM_Close(h);
        return ZVAPI_SPIM_ERR_INVALID;
    }
    return 0;
}

// The configuration and descriptor are copied in; both buffers must lie in
// the module's memory over their length in bytes; the module's callback is
// required and reached through a callback object.
int32_t module_full_duplex(uint32_t number, uint32_t callback, uint32_t config_va, uint32_t desc_va,
                           uint32_t context) {
    dal_device_handle h = handle_of(number);
    if (h == nullptr) return ZVAPI_SPIM_ERR_INVALID;
    zvapi_SPIM_Config config{};
    ModuleDescriptor md{};
    if (desc_va == 0 || !zvrt_is_user_address(desc_va) ||
        zvrt_copy_from_user(&md, sizeof md, desc_va, sizeof md) != 0 || md.length == 0)
        return ZVAPI_SPIM_ERR_INVALID;
    if (config_va == 0 || !zvrt_is_user_address(config_va) ||
        zvrt_copy_from_user(&config, sizeof config, config_va, sizeof config) != 0)
        return ZVAPI_SPIM_ERR_INVALID;
    void *rx = md.rx != 0 ? zvrt_user_range_host(md.rx, md.length) : nullptr;
    void *tx = md.tx != 0 ? zvrt_user_range_host(md.tx, md.length) : nullptr;
    // Stricter than the direct call: a module must give both buffers, since address 0 also ends up
    // null here.
    if (rx == nullptr || tx == nullptr) return ZVAPI_SPIM_ERR_MODULE_BUFFER;
    if (callback == 0) return -1;
    zvrt_callback_trampoline tramp = nullptr;
    if (zvrt_zvapi_callback_configure(kModuleCallbackId, number, 0, 0, callback, &tramp, 0) != 0 || tramp == nullptr)
        return -1;
    // On the heap because the transfer may end after this function has returned.
    auto *pair = new uintptr_t[2]{reinterpret_cast<uintptr_t>(tramp), context};
    const zvapi_SPIM_Descriptor d{static_cast<uint8_t *>(rx), static_cast<const uint8_t *>(tx), md.length};
    const int32_t r = zvapi_SPIM_Full_Duplex(h, &config, &d, 1, module_done, pair);
    // A refused start frees the pair here. After an accepted one it belongs to module_done and may
    // already be gone.
    if (r != 0) delete[] pair;
    return r;
}

}  // namespace

void spi_zvapi_forget() { g_mod.forget(); }

// word0 is the instance for an open and the handle number otherwise. A transfer takes the callback
// in word1, the configuration and descriptor addresses in a0 and a1, and the context in a3.
extern "C" int32_t zvapi_spi_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1,
                                      uint32_t, uint32_t a3, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                      uint32_t) {
    switch (id) {
    case ZVAPI_SPIM_OPEN: return module_open(word0, word1);
    case ZVAPI_SPIM_FULL_DUPLEX: return module_full_duplex(word0, word1, a0, a1, a3);
    case ZVAPI_SPIM_POWER_ON: {
        dal_device_handle h = handle_of(word0);
        return h != nullptr ? zvapi_SPIM_Power_On(h) : ZVAPI_SPIM_ERR_INVALID;
    }
    case ZVAPI_SPIM_POWER_OFF: {
        dal_device_handle h = handle_of(word0);
        return h != nullptr ? zvapi_SPIM_Power_Off(h) : ZVAPI_SPIM_ERR_INVALID;
    }
    case ZVAPI_SPIM_CLOSE: {
        dal_device_handle h = handle_of(word0);
        if (h == nullptr) return ZVAPI_SPIM_ERR_INVALID;
        // Removed before the detach, so the number is dead even if the detach fails, and a second
        // close is refused.
        g_mod.remove(word0);
        return zvapi_SPIM_Close(h);
    }
    default: return -1;
    }
}
