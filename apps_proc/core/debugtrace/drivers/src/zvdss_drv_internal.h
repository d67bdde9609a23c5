// What the trace block drivers share: register access with the lock and
// the claim tags, page mapping, the driver framework's boilerplate.
#pragma once

#include <stdint.h>

#include "dal.h"
#include "hw_io.h"
#include "zvdss_drivers.h"
#include "zvdss_hw.h"

namespace zvdss_drv {

inline void unlock(uint32_t base) { out_dword(base + ZVDSS_LOCK_ACCESS, ZVDSS_UNLOCK_KEY); }
inline void lock(uint32_t base) { out_dword(base + ZVDSS_LOCK_ACCESS, ZVDSS_LOCK_KEY); }

// Unlocked for the guard's life.
class Unlocked {
public:
    explicit Unlocked(uint32_t base) : base_(base) { unlock(base_); }
    ~Unlocked() { lock(base_); }
    Unlocked(const Unlocked &) = delete;
    Unlocked &operator=(const Unlocked &) = delete;

private:
    uint32_t base_;
};

// Claims a block with a tag: set it until the tags read back equal it.
void claim(uint32_t base, uint32_t tag);
void release(uint32_t base, uint32_t tag);

// A register page: its address for register access; 0 when it cannot be
// mapped.
uint32_t map_page(uint32_t phys);

// A number property of the device; fallback when it is missing.
uint32_t prop_number(dal_device_handle h, const char *name, uint32_t fallback);
// A table property: its address and length (bytes for structures, words
// for number arrays); null when missing.
const void *prop_table(dal_device_handle h, const char *name, uint32_t *length);

// The info operation of every trace device: interface version 1.1.
dal_result info(dal_device_handle h, dal_device_info *info, uint32_t size);

// One static context per driver, as the framework's drivers keep it.
struct Driver {
    dal_driver_ctx drv;
    dal_device_ctx dev;
    dal_client_ctx client;
};
dal_result attach(Driver &d, const char *name, dal_device_id id, const dal_interface *iface,
                  dal_device_handle *out);

}  // namespace zvdss_drv

#define ZVDSS_COMMON_OPS(attach_fn, init_fn)                                                 \
    {attach_fn, dal_std_detach, init_fn, dal_std_deinit, dal_std_open, dal_std_close,         \
     zvdss_drv::info, dal_std_power_event, dal_std_sys_request}
