// The trace memory controller's driver: the on-chip buffer (ETB), the
// router into memory (ETR), the trace control block's USB path and the
// replicator towards the pins.
#include <initializer_list>

#include "dal_attach.h"
#include "hw_io.h"
#include "tmc.h"
#include "zvdss_hw.h"

namespace {

// Drives the on-chip buffer, the router, the USB path and the replicator through register writes,
// with one shared state for all handles. Setting a mode stops capture and programs the four
// blocks; enabling then starts the sinks that the stored mode needs, and reading picks its source
// by the same mode. A router buffer and a USB block size are set separately, the latter before the
// mode that uses it. Register writes are made under a guard that unlocks the block and locks it
// again.
constexpr uint32_t kEtb = ZVDSS_ETB_PHYS;
constexpr uint32_t kEtr = ZVDSS_ETR_PHYS;
constexpr uint32_t kCtrl = ZVDSS_TRACE_CTRL_PHYS;
constexpr uint32_t kReplicator = ZVDSS_REPLICATOR_PHYS;
constexpr uint32_t kUsbBlockFixed = 4096;

struct State {
    dal_driver_ctx drv;
    dal_device_ctx dev;
    dal_client_ctx client;
    uint32_t mode;
    uint32_t usb_block;
    // Set by op_enable and cleared by op_disable. A flush with TMC_FLUSH_STOP leaves it set, so
    // op_read still accepts calls after such a flush.
    bool capturing;
};
State g;

// Holds one block unlocked for a scope, since a locked block ignores writes. Copying is deleted
// because the copy's destructor would lock the block while the first guard still needs it; nesting
// two guards on one block would do the same.
class Unlocked {
public:
    explicit Unlocked(uint32_t base) : base_(base) { out_dword(base_ + ZVDSS_LOCK_ACCESS, ZVDSS_UNLOCK_KEY); }
    ~Unlocked() { out_dword(base_ + ZVDSS_LOCK_ACCESS, ZVDSS_LOCK_KEY); }
    Unlocked(const Unlocked &) = delete;
    Unlocked &operator=(const Unlocked &) = delete;

private:
    uint32_t base_;
};

bool uses_router(uint32_t mode) {
    return mode == TMC_MODE_ETR_MEMORY || mode == TMC_MODE_ETR_USB || mode == TMC_MODE_ETR_USB_BUFFERED;
}

// Stops the router before the buffer, the reverse of op_enable. The inner braces lock the router
// again before the buffer is unlocked.
dal_result op_disable(dal_device_handle) {
    {
        Unlocked u(kEtr);
        out_dword(kEtr + ZVDSS_TMC_CTL, 0);
    }
    Unlocked u(kEtb);
    out_dword(kEtb + ZVDSS_TMC_CTL, 0);
    g.capturing = false;
    return DAL_SUCCESS;
}

dal_result op_get_mode(dal_device_handle, uint32_t *mode) {
    if (mode == nullptr) return DAL_ERROR;
    *mode = g.mode;
    return DAL_SUCCESS;
}

dal_result op_set_mode(dal_device_handle h, uint32_t mode) {
    // Checked before anything is touched, so a refused mode leaves a running capture alone.
    if (mode == 5 || mode > TMC_MODE_SD) return DAL_ERROR;
    // Capture stays off after a mode change; the caller has to enable it again.
    op_disable(h);
    // Only mode 0 keeps the trace in the on-chip buffer; in the other modes it works as a FIFO
    // that passes the trace on.
    const bool fifo = mode != TMC_MODE_ETB;
    {
        Unlocked u(kEtb);
        out_dword(kEtb + ZVDSS_TMC_MODE, fifo ? ZVDSS_TMC_MODE_HW_FIFO : ZVDSS_TMC_MODE_CIRCULAR);
    }
    {
        Unlocked u(kEtr);
        out_dword(kEtr + ZVDSS_TMC_MODE, mode == TMC_MODE_ETR_USB ? ZVDSS_TMC_MODE_TO_USB : ZVDSS_TMC_MODE_CIRCULAR);
    }
    {
        Unlocked u(kReplicator);
        out_dword(kReplicator + ZVDSS_REPLICATOR_FILTER1,
                  mode == TMC_MODE_TPIU || mode == TMC_MODE_SD ? 0u : 0xFFu);
    }
    {
        Unlocked u(kCtrl);
        out_dword(kCtrl + ZVDSS_TRACE_CTRL_USB_ROUTE, mode == TMC_MODE_ETR_USB ? 1u : 0u);
        if (mode == TMC_MODE_ETR_USB) out_dword(kCtrl + ZVDSS_TRACE_CTRL_USB_BLOCK, kUsbBlockFixed / 8);
        // The register counts in units of 8 bytes: the default of 4096 is written as 512. The
        // stored size is used only here, so a later change needs another set mode.
        if (mode == TMC_MODE_ETR_USB_BUFFERED) out_dword(kCtrl + ZVDSS_TRACE_CTRL_USB_BLOCK, g.usb_block / 8);
    }
    g.mode = mode;
    return DAL_SUCCESS;
}

dal_result op_get_buffer_pointers(dal_device_handle, uint32_t *read_ptr, uint32_t *write_ptr) {
    if (read_ptr == nullptr || write_ptr == nullptr) return DAL_ERROR;
    const uint32_t base = uses_router(g.mode) ? kEtr : kEtb;
    *read_ptr = in_dword(base + ZVDSS_TMC_RRP);
    *write_ptr = in_dword(base + ZVDSS_TMC_RWP);
    return DAL_SUCCESS;
}

dal_result op_set_etr_buffer(dal_device_handle, uint32_t phys, uint32_t words) {
    // The length is in 32-bit words, not bytes: a 32 KB buffer is 8192 words. The address is 32
    // bits wide, hence the zero in its high half.
    if (words == 0) return DAL_ERROR;
    Unlocked u(kEtr);
    out_dword(kEtr + ZVDSS_TMC_DBALO, phys);
    out_dword(kEtr + ZVDSS_TMC_DBAHI, 0);
    out_dword(kEtr + ZVDSS_TMC_RAM_SIZE, words);
    return DAL_SUCCESS;
}

dal_result op_enable(dal_device_handle) {
    {
        Unlocked u(kEtb);
        // The control value depends on g.mode, so the mode must be set before enabling. Writing
        // the whole register also clears a stop-on-flush bit left by an earlier flush.
        out_dword(kEtb + ZVDSS_TMC_FFCR, g.mode == TMC_MODE_ETB ? 0x2033u : 0x33u);
        out_dword(kEtb + ZVDSS_TMC_CTL, 1);
    }
    if (uses_router(g.mode)) {
        Unlocked u(kEtr);
        out_dword(kEtr + ZVDSS_TMC_FFCR, 0x2033u);
        out_dword(kEtr + ZVDSS_TMC_CTL, 1);
    }
    g.capturing = true;
    return DAL_SUCCESS;
}

// Words until the read-data register gives the end word or the buffer is
// full: from the buffer in mode 0, from the router in mode 1.
dal_result op_read(dal_device_handle, uint8_t *buffer, uint32_t size, uint32_t *count) {
    if (buffer == nullptr || count == nullptr || !g.capturing) return DAL_ERROR;
    uint32_t base = 0;
    if (g.mode == TMC_MODE_ETB)
        base = kEtb;
    else if (g.mode == TMC_MODE_ETR_MEMORY)
        base = kEtr;
    else
        return DAL_ERROR;
    Unlocked u(base);
    // Rewinds to the oldest word, so each call starts over instead of continuing where the last
    // one ended.
    out_dword(base + ZVDSS_TMC_RRP, 0);
    uint32_t n = 0;
    // Whole words only: with a size of 10 the loop stops at 8 and leaves the last two bytes
    // untouched.
    while (n + 4 <= size) {
        const uint32_t w = in_dword(base + ZVDSS_TMC_RRD);
        if (w == ZVDSS_TMC_END_WORD) break;
        // Stored low byte first whatever the host's byte order: 0x11223344 becomes 44 33 22 11.
        buffer[n] = uint8_t(w);
        buffer[n + 1] = uint8_t(w >> 8);
        buffer[n + 2] = uint8_t(w >> 16);
        buffer[n + 3] = uint8_t(w >> 24);
        n += 4;
    }
    *count = n;
    return DAL_SUCCESS;
}

dal_result op_flush(dal_device_handle, uint32_t flags) {
    for (uint32_t base : {kEtb, kEtr}) {
        Unlocked u(base);
        const uint32_t ffcr = in_dword(base + ZVDSS_TMC_FFCR);
        const uint32_t stop = (flags & TMC_FLUSH_STOP) ? ZVDSS_TMC_FFCR_STOP_ON_FLUSH : 0u;
        // Keeps the bits set by op_enable: 0x2033 with the stop flag becomes 0x3073.
        out_dword(base + ZVDSS_TMC_FFCR, ffcr | stop | ZVDSS_TMC_FFCR_FLUSH);
        // Bounded: a flush that never ends is given up.
        for (int i = 0; i < 10000 && (in_dword(base + ZVDSS_TMC_FFCR) & ZVDSS_TMC_FFCR_FLUSH); ++i) {
        }
        // The on-chip buffer is flushed first in every mode; the router follows only when the mode
        // uses it.
        if (!uses_router(g.mode)) break;
    }
    return DAL_SUCCESS;
}

dal_result op_get_write_pointer(dal_device_handle, uint32_t kind, uint32_t *out) {
    // The kind picks the block directly, 0 the buffer and 1 the router, whatever the current mode
    // is.
    if (out == nullptr || kind > 1) return DAL_ERROR;
    *out = in_dword((kind == 0 ? kEtb : kEtr) + ZVDSS_TMC_RWP);
    return DAL_SUCCESS;
}

dal_result op_set_parameter(dal_device_handle, uint32_t kind, uint32_t value) {
    if (kind != TMC_PARAM_USB_BLOCK_SIZE) return DAL_ERROR;
    g.usb_block = value;
    return DAL_SUCCESS;
}

// Puts each register at its own offset, so the skipped read-data register at 0x10 shows as zeros
// in bytes 16 to 19. No unlocking is needed, as the lock holds back writes only.
dal_result snapshot(uint32_t base, uint8_t *buffer, uint32_t size) {
    if (buffer == nullptr || size < TMC_REGISTER_SNAPSHOT_SIZE) return DAL_ERROR;
    for (uint32_t off = 0; off < TMC_REGISTER_SNAPSHOT_SIZE; off += 4) {
        // Reading these two would move the buffer's pointers.
        const uint32_t w = off == ZVDSS_TMC_RRD || off == ZVDSS_TMC_RWD ? 0u : in_dword(base + off);
        for (uint32_t b = 0; b < 4; ++b) buffer[off + b] = uint8_t(w >> (8 * b));
    }
    return DAL_SUCCESS;
}
dal_result op_etb_snapshot(dal_device_handle, uint8_t *buffer, uint32_t size) { return snapshot(kEtb, buffer, size); }
dal_result op_etr_snapshot(dal_device_handle, uint8_t *buffer, uint32_t size) { return snapshot(kEtr, buffer, size); }

// Resets the software state only; no register is written until a later operation.
dal_result init(dal_device_handle) {
    g.mode = TMC_MODE_ETB;
    g.usb_block = kUsbBlockFixed;
    g.capturing = false;
    return DAL_SUCCESS;
}

dal_result info(dal_device_handle, dal_device_info *out, uint32_t size) {
    if (out == nullptr || size < sizeof(dal_device_info)) return DAL_ERROR;
    out->version = 0x00010001u;
    return DAL_SUCCESS;
}

dal_result attach(const char *name, dal_device_id id, dal_device_handle *out);

// Filled by position, so the entries must keep the order of dal_tmc_interface, the framework's
// nine first.
constexpr dal_tmc_interface k_iface = {
    {attach, dal_std_detach, init, dal_std_deinit, dal_std_open, dal_std_close, info,
     dal_std_power_event, dal_std_sys_request},
    op_get_mode, op_set_mode, op_get_buffer_pointers, op_set_etr_buffer, op_enable, op_disable, op_read,
    op_flush, op_get_write_pointer, op_set_parameter, op_etb_snapshot, op_etr_snapshot,
};

dal_result attach(const char *name, dal_device_id id, dal_device_handle *out) {
    return dal_fw_attach_single(name, id, &g.drv, nullptr, &g.dev, sizeof(dal_device_ctx),
                                &g.client, &k_iface.base, out);
}

}  // namespace

extern "C" const dal_driver_info dal_tmc_driver_info = {attach, 0, nullptr};
