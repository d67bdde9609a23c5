// Application interface of the I2C master, and its module services.
#include "zvapi_i2c.h"

#include "i2c_api.h"
#include "zvrt_guard.h"
#include "zvrt_mem.h"
#include "zvrt_mem_caller.h"
#include "zvapi_module_handles.h"

namespace {

constexpr uint32_t kInstances = 24;
// The id given for instances 13 to 24, which are in range but have no entry in kIds.
constexpr uint32_t kNoDevice = 25;
// Indexed by instance - 1, so instance 6 is 0x2000064.
constexpr dal_device_id kIds[12] = {0x2000021, 0x2000022, 0x2000023, 0x2000024, 0x2000025, 0x2000064,
                                    0x20000C6, 0x20000C7, 0x20000C8, 0x20000C9, 0x20000CA, 0x20000CB};

// What modules opened.
zvapi::ModuleHandles<dal_device_handle, 16> g_mod;

// The module's four-word descriptor.
struct ModuleDescriptor {
    // Copied word for word from the module, so the order and the 32-bit width are part of the
    // interface. The buffer is an address in the module, not a pointer the kernel can use
    // directly.
    uint32_t buffer, length, reserved, flags;
};

}  // namespace

extern "C" {

dal_device_id zvapi_i2cm_device_id(uint32_t instance) {
    if (instance == 0 || instance > kInstances) return 0;
    return instance <= 12 ? kIds[instance - 1] : kNoDevice;
}

// An argument error leaves *handle as it was; a later failure leaves it null.
int32_t zvapi_I2CM_Open(uint32_t instance, dal_device_handle *handle) {
    if (instance == 0 || instance > kInstances || handle == nullptr) return ZVAPI_I2CM_ERR_INSTANCE;
    *handle = nullptr;
    dal_device_handle h = nullptr;
    if (dal_device_attach_ex(nullptr, zvapi_i2cm_device_id(instance), DAL_INTERFACE_VERSION_1_0, &h) != DAL_SUCCESS)
        return ZVAPI_I2CM_ERR_ATTACH;
    if (dal_device_open(h, 1) != DAL_SUCCESS) {
        // The attach succeeded, so it has to be undone before the handle is lost.
        dal_device_detach(h);
        return ZVAPI_I2CM_ERR_OPEN;
    }
    *handle = h;
    return 0;
}

// Undoes both steps of Open. Only the detach decides the result, and a null handle counts as
// already closed.
int32_t zvapi_I2CM_Close(dal_device_handle handle) {
    if (handle == nullptr) return 0;
    dal_device_close(handle);
    return dal_device_detach(handle) == DAL_SUCCESS ? 0 : ZVAPI_I2CM_ERR_DETACH;
}

// Carries out one descriptor as one whole transfer, START to stop. The count, callback and context
// parameters are ignored, and past the argument checks the result is that of I2C_Read or
// I2C_Write.
int32_t zvapi_I2CM_Transfer(dal_device_handle handle, zvapi_I2CM_Config *config,
                            const zvapi_I2CM_Descriptor *descriptor, uint32_t, zvapi_I2CM_Callback, void *) {
    if (handle == nullptr) return ZVAPI_I2CM_ERR_NULL_HANDLE;
    if (config == nullptr) return ZVAPI_I2CM_ERR_NULL_CONFIG;
    if (descriptor == nullptr) return ZVAPI_I2CM_ERR_NULL_DESCRIPTOR;
    uint8_t dir;
    // Read is tested first, so it wins when both flags are set.
    if (descriptor->flags & ZVAPI_I2CM_FLAG_READ)
        dir = I2C_READ_TRANSFER;
    else if (descriptor->flags & ZVAPI_I2CM_FLAG_WRITE)
        dir = I2C_WRITE_TRANSFER;
    else
        return ZVAPI_I2CM_ERR_INVALID;
    // The default is stored in the caller's structure, which therefore cannot be const and keeps
    // the value for its next call.
    if (config->byte_timeout_us == 0) config->byte_timeout_us = ZVAPI_I2CM_DEFAULT_BYTE_TIMEOUT_US;
    // A single descriptor covers the whole length, so the walk over the descriptors ends without
    // an empty one behind it.
    I2cBufDesc desc{descriptor->buffer, descriptor->length};
    const I2cTransfer t{&desc, descriptor->length, config->slave_address, dir, I2C_CTX_WHOLE};
    const I2cClntCfg cfg{config->bus_frequency_khz, config->byte_timeout_us, config->core_config2,
                         config->core_config1};
    uint32_t count = 0;
    return int32_t(dir == I2C_READ_TRANSFER ? I2C_Read(handle, &t, &cfg, &count) : I2C_Write(handle, &t, &cfg, &count));
}

// Opens the device once more without attaching it, so a Power_On is balanced by a Power_Off and
// not by a Close, which also detaches.
int32_t zvapi_I2CM_Power_On(dal_device_handle handle) {
    if (handle == nullptr) return ZVAPI_I2CM_ERR_INVALID;
    if (dal_device_open(handle, 1) != DAL_SUCCESS) {
        dal_device_close(handle);
        return ZVAPI_I2CM_ERR_POWER_ON;
    }
    return 0;
}

int32_t zvapi_I2CM_Power_Off(dal_device_handle handle) {
    if (handle == nullptr) return ZVAPI_I2CM_ERR_INVALID;
    return dal_device_close(handle) == DAL_SUCCESS ? 0 : ZVAPI_I2CM_ERR_POWER_OFF;
}

void zvapi_i2c_reset(void) { g_mod.forget(); }

}  // extern "C"

namespace {

dal_device_handle handle_of(uint32_t number) { return g_mod.find(number); }

// The module gets its handle through out_va, and only the low byte of the instance counts: 0x101
// opens instance 1.
int32_t module_open(uint32_t instance, uint32_t out_va) {
    uint32_t asid = 0;
    if (!g_mod.caller(&asid) || out_va == 0) return ZVAPI_I2CM_ERR_INSTANCE;
    dal_device_handle h = nullptr;
    const int32_t r = zvapi_I2CM_Open(instance & 0xFFu, &h);
    if (r != 0) return r;
    if (g_mod.add(h, out_va) == 0) {
        // Without a record the module could never name the device again, so it is closed at once.
        zvapi_I2CM_Close(h);
        return ZVAPI_I2CM_ERR_INSTANCE;
    }
    return 0;
}

int32_t module_close(uint32_t number) {
    dal_device_handle h = handle_of(number);
    if (h == nullptr) return ZVAPI_I2CM_ERR_NULL_HANDLE;
    // The record goes before the device is closed, so the number is no longer found even if the
    // detach fails.
    g_mod.remove(number);
    return zvapi_I2CM_Close(h);
}

// The configuration and the descriptor are copied in (the default time-out
// goes into the copy), and the buffer must lie in the module's memory over
// its whole length.
int32_t module_transfer(uint32_t number, uint32_t config_va, uint32_t desc_va) {
    // The number is looked up among the opened handles and is not used as a pointer, so a kernel
    // handle passed in here is not found.
    dal_device_handle h = handle_of(number);
    if (h == nullptr) return ZVAPI_I2CM_ERR_NULL_HANDLE;
    if (config_va == 0) return ZVAPI_I2CM_ERR_NULL_CONFIG;
    if (desc_va == 0) return ZVAPI_I2CM_ERR_NULL_DESCRIPTOR;
    zvapi_I2CM_Config config{};
    ModuleDescriptor md{};
    // From here on the checks and the transfer use the copies, so a change the module makes
    // meanwhile to either structure has no effect.
    if (!zvrt_is_user_address(config_va) || zvrt_copy_from_user(&config, sizeof config, config_va, sizeof config) != 0)
        return ZVAPI_I2CM_ERR_MODULE_BUFFER;
    if (!zvrt_is_user_address(desc_va) || zvrt_copy_from_user(&md, sizeof md, desc_va, sizeof md) != 0)
        return ZVAPI_I2CM_ERR_MODULE_BUFFER;
    // Stricter than zvapi_I2CM_Transfer, which has no length check of its own.
    if (md.length == 0) return ZVAPI_I2CM_ERR_INVALID;
    if (md.buffer == 0) return ZVAPI_I2CM_ERR_MODULE_BUFFER;
    // Checks the range and gives the pointer the driver uses; a range that leaves the module's
    // memory yields null.
    void *buffer = zvrt_user_range_host(md.buffer, md.length);
    if (buffer == nullptr) return ZVAPI_I2CM_ERR_MODULE_BUFFER;
    const zvapi_I2CM_Descriptor d{static_cast<uint8_t *>(buffer), md.length, 0, md.flags};
    return zvapi_I2CM_Transfer(h, &config, &d, 1, nullptr, nullptr);
}

}  // namespace

// word0 is the instance for an open and the handle number for the other calls. word1 is used only
// by the open, a0 and a1 only by the transfer.
extern "C" int32_t zvapi_i2c_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1,
                                      uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                      uint32_t) {
    switch (id) {
    case ZVAPI_I2CM_OPEN: return module_open(word0, word1);
    case ZVAPI_I2CM_TRANSFER: return module_transfer(word0, a0, a1);
    case ZVAPI_I2CM_POWER_ON: {
        dal_device_handle h = handle_of(word0);
        // An unknown number gives ERR_INVALID here, while transfer and close answer
        // ERR_NULL_HANDLE.
        return h != nullptr ? zvapi_I2CM_Power_On(h) : ZVAPI_I2CM_ERR_INVALID;
    }
    case ZVAPI_I2CM_POWER_OFF: {
        dal_device_handle h = handle_of(word0);
        return h != nullptr ? zvapi_I2CM_Power_Off(h) : ZVAPI_I2CM_ERR_INVALID;
    }
    case ZVAPI_I2CM_CLOSE: return module_close(word0);
    default: return -1;
    }
}
