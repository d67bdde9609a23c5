// Chapter 9 of the device core: routing of set-up packets, the standard
// requests, SET_CONFIGURATION and SET_INTERFACE, vendor and reserved-type
// requests, and the replies on the control endpoint.
#include <string.h>

#include "byteorder.h"
#include "core_internal.h"
#include "err.h"
#include "hsu_lpm.h"
#include "hsu_os_bus.h"

namespace jslave {

namespace {

// bmRequestType fields.
constexpr uint8_t kDirIn = 0x80;
// The type lies in bits 5 and 6 and the recipient in bits 0 to 4. For example 0xC0 is an IN vendor
// request to the device, and 0x21 is an OUT class request to an interface.
constexpr uint8_t kTypeMask = 0x60, kTypeStandard = 0x00, kTypeClass = 0x20, kTypeVendor = 0x40,
                  kTypeReserved = 0x60;
constexpr uint8_t kRecipMask = 0x1F, kRecipDevice = 0, kRecipIface = 1, kRecipEndpoint = 2;
constexpr int kEAgain = -11;   // the control request is busy

enum : uint8_t {
    GET_STATUS = 0,
    CLEAR_FEATURE = 1,
    SET_FEATURE = 3,
    SET_ADDRESS = 5,
    GET_DESCRIPTOR = 6,
    SET_DESCRIPTOR = 7,
    GET_CONFIGURATION = 8,
    SET_CONFIGURATION = 9,
    GET_INTERFACE = 10,
    SET_INTERFACE = 11,
    SYNCH_FRAME = 12,
    SET_SEL = 48,
    SET_ISOCH_DELAY = 49,
};

// Values repeat across recipients: 0 is the halt feature for an endpoint and function suspend for
// an interface. The recipient therefore has to be decided before wValue is compared.
enum : uint16_t {
    FEATURE_ENDPOINT_HALT = 0,
    FEATURE_FUNCTION_SUSPEND = 0,
    FEATURE_DEVICE_REMOTE_WAKEUP = 1,
    FEATURE_TEST_MODE = 2,
    FEATURE_U1_ENABLE = 48,
    FEATURE_U2_ENABLE = 49,
    FEATURE_LTM_ENABLE = 50,
};

struct Setup {
    uint8_t bmRequestType, bRequest;
    uint16_t wValue, wIndex, wLength;
};

// The 16-bit fields are little-endian on the bus. The bytes 80 06 00 01 00 00 40 00 give bRequest
// 6, wValue 0x0100, wIndex 0 and wLength 64.
Setup parse(const uint8_t *p) { return {p[0], p[1], le16_get(p + 2), le16_get(p + 4), le16_get(p + 6)}; }

// With both lengths 0 the reply is a zero-length packet that is not marked as short. This is the
// acknowledgement of requests that return no data to the host.
int status_stage(core_ctx *core, uint32_t seq) { return post_command_reply(core, 0, 0, seq); }

// The interface whose current alternate setting has a pipe of this address.
Iface *iface_of_endpoint(core_ctx *core, uint8_t address) {
    Config *cfg = current_config(core);
    for (uint8_t i = 0; cfg != nullptr && i < cfg->iface_count; ++i) {
        // Only the selected alternate setting counts: an address that exists solely in another
        // alternate is reported as absent, and the request naming it is refused.
        const core_alt_setting *alt = cfg->ifaces[i].cur_alt;
        for (uint8_t p = 0; alt != nullptr && p < alt->pipe_count; ++p)
            if (alt->pipes[p].address == address) return &cfg->ifaces[i];
    }
    return nullptr;
}

// Accepts a null alternate, which does nothing. Pipes in states other than enabled or stalled are
// skipped, so this can run over a setting that is already partly or wholly disabled.
void disable_alt_pipes(core_ctx *core, core_alt_setting *alt) {
    for (uint8_t p = 0; alt != nullptr && p < alt->pipe_count; ++p) {
        core_pipe &pipe = alt->pipes[p];
        if (pipe.state == CORE_PIPE_ENABLED || pipe.state == CORE_PIPE_STALLED)
            core->dcd_ops->disable_ep(core->dcd, &pipe);
    }
}

// 0, or the first failure (the pipes enabled so far are disabled again).
int enable_alt_pipes(core_ctx *core, core_alt_setting *alt) {
    for (uint8_t p = 0; p < alt->pipe_count; ++p) {
        core_pipe &pipe = alt->pipes[p];
        // The packet size depends on the speed of this connection, so it is worked out again at
        // each enable, before the controller driver sees the pipe.
        pipe.mps = pipe_mps_for_speed(&pipe, core->speed, false);
        if (pipe.type == CORE_XFER_ISOC || pipe.type == CORE_XFER_INTERRUPT) {
            const uint8_t mult = uint8_t((pipe.ss_attributes & 0x3u) + 1u);
            // An isochronous pipe without a stated figure gets its packet size times the
            // multiplier from the low two attribute bits. With 1,024 bytes and attributes 2 the
            // multiplier is 3 and the result 3,072. A value that is already non-zero is kept.
            if (pipe.type == CORE_XFER_ISOC && pipe.bytes_per_interval == 0)
                pipe.bytes_per_interval = uint16_t(pipe.mps * mult);
        }
        const int rc = core->dcd_ops->enable_ep(core->dcd, &pipe);
        if (rc != 0) {
            // Only the pipes before the failing one are undone; the controller driver's enable_ep
            // refused that one, so it is not passed to disable_ep.
            for (uint8_t q = 0; q < p; ++q) core->dcd_ops->disable_ep(core->dcd, &alt->pipes[q]);
            return rc;
        }
    }
    return 0;
}

// The exit latencies of SET_SEL go to the controller driver.
void set_sel_data_complete(core_request *req) {
    auto *core = static_cast<core_ctx *>(req->context);
    // The request has to be ready again before the status stage, because post_command_reply turns
    // away a request in any other state with kEAgain.
    req->status = CORE_REQ_READY;
    if (req->bytes_transferred != 6) {
        CORE_LOG("CORE_CH9, failed_receive_data_stage_for_EP0");
        core->dcd_ops->stall_ep(core->dcd, nullptr, 1);
        return;
    }
    if (core->dcd_ops->ioctl(core->dcd, CORE_DCD_IOCTL_SET_SEL, req->buffer) != 0) {
        core->dcd_ops->stall_ep(core->dcd, nullptr, 1);
        return;
    }
    status_stage(core, core->ep0_seq);
}

// Serves SET_FEATURE and CLEAR_FEATURE, with set 1 or 0. The recipient picks the branch, each
// branch leaves its verdict in rc, and the status stage goes out only when rc is 0. On an error
// the code is returned with nothing sent.
int handle_feature(core_ctx *core, const Setup &s, int set, uint32_t seq) {
    int rc = 0;
    switch (s.bmRequestType & kRecipMask) {
    case kRecipDevice:
        switch (s.wValue) {
        case FEATURE_DEVICE_REMOTE_WAKEUP: {
            if (core->speed == CORE_SPEED_SUPER) CORE_LOG("DEVICE, USB_DEVICE_REMOTE_WAKEUP, SS_NOT_ALLOW_DEV_RW");
            // Configuration values start at 1 while the parameter array starts at 0, so value 1
            // reads entry 0. Value 0 means not configured and leaves no attributes to consult.
            const core_config_param *p =
                core->curr_config != 0 ? &core->config_params[core->curr_config - 1] : nullptr;
            if (p == nullptr || !(p->attributes & CORE_CONFIG_REMOTE_WAKEUP)) {
                rc = HSU_OS_EINVAL;
                break;
            }
            CORE_LOG("hsu_device_remote_wakeup, set %u", set);
            // Device-wide remote wake-up exists only below super speed, where the per-interface
            // marks take over. A set request at super speed thus ends in the other branch and
            // leaves the flag at 0.
            if (set && core->speed < CORE_SPEED_SUPER) {
                core->remote_wakeup_enabled = 1;
            } else {
                core->remote_wakeup_enabled = 0;
                if (core->bus_index == 0) hsu_lpm_gpio_log_clear_feature_for_remote_wakeup();
            }
            break;
        }
        case FEATURE_TEST_MODE:
            // Test mode can only be entered by request: a CLEAR_FEATURE for it is refused, as is
            // any request when the controller driver has no operation for it.
            if (!set || core->dcd_ops->set_test_mode == nullptr) {
                rc = HSU_OS_EINVAL;
                break;
            }
            // The selector is the high byte of wIndex, cut to four bits: 0x0400 stores 4. It is
            // only remembered here; ep0_reply_complete_callback applies it after the status stage
            // and resets it to 0.
            core->test_mode = uint16_t((s.wIndex >> 8) & 0xFu);
            break;
        case FEATURE_U1_ENABLE:
        case FEATURE_U2_ENABLE:
        case FEATURE_LTM_ENABLE:
            if (core->curr_config == 0) {
                rc = HSU_OS_EINVAL;
                break;
            }
            (s.wValue == FEATURE_U1_ENABLE   ? core->u1_enable
             : s.wValue == FEATURE_U2_ENABLE ? core->u2_enable
                                             : core->ltm_enable) = uint8_t(set);
            break;
        default: rc = core->dcd_ops->handle_feature(core->dcd, s.wValue, 0, set); break;
        }
        break;
    case kRecipIface: {
        if (core->curr_config == 0) {
            rc = HSU_OS_EINVAL;
            break;
        }
        Iface *ifc = find_iface(core, uint8_t(s.wIndex));
        if (ifc != nullptr) ifc->marks.wake_pending = 0;
        if (s.wValue != FEATURE_FUNCTION_SUSPEND) {
            rc = core->dcd_ops->handle_feature(core->dcd, s.wValue, 0, set);
            break;
        }
        CORE_LOG("hsu_iface_function_suspend, index %u, iface %u", s.wIndex, uint8_t(s.wIndex));
        // Below super speed the request is acknowledged without touching the suspend marks. At
        // super speed the low byte of wIndex names the interface, bit 8 asks for suspend and bit 9
        // for remote wake-up. So 0x0302 suspends interface 2 with wake-up enabled, and 0x0202
        // resumes it with wake-up enabled.
        if (core->speed == CORE_SPEED_SUPER && ifc != nullptr) {
            ifc->marks.remote_wakeup_enabled = uint8_t((s.wIndex >> 9) & 1u);
            ifc->marks.suspended = 0;
            if (s.wIndex & 0x100u) {
                ifc->marks.suspended = 1;
                CORE_LOG("set_feature_func_susp_state_1, is_host_enable_func_remote_wakeup %u",
                         ifc->marks.remote_wakeup_enabled);
            } else {
                // The host has resumed the function, so a wake-up still being asked for has no
                // purpose and its task is stopped.
                ifc->marks.wake_requested = 0;
                jtask_stop(core->function_wake_task);
                CORE_LOG("set_feature_func_susp_state_0, is_host_enable_func_remote_wake %u",
                         ifc->marks.remote_wakeup_enabled);
            }
        }
        break;
    }
    case kRecipEndpoint:
        // The control endpoint exists without a configuration and passes both checks. Other
        // endpoints need one for the halt feature, and must belong to a selected alternate
        // setting. The mask 0x8F keeps the number and the direction bit.
        if ((s.wIndex & 0x0Fu) != 0 && core->curr_config == 0 && s.wValue == FEATURE_ENDPOINT_HALT) {
            rc = HSU_OS_EINVAL;
            break;
        }
        if ((s.wIndex & 0x0Fu) != 0 && iface_of_endpoint(core, uint8_t(s.wIndex & 0x8Fu)) == nullptr) {
            rc = HSU_OS_EINVAL;   // no such endpoint in this configuration
            break;
        }
        rc = core->dcd_ops->handle_feature(core->dcd, s.wValue, uint8_t(s.wIndex), set);
        break;
    default: CORE_LOG("DCD, unrecognized_feature, recipient %u", s.bmRequestType & kRecipMask); break;
    }
    if (rc != 0) {
        CORE_LOG("DCD, ret_err, ZLP_not_sent");
        return rc;
    }
    if (set && (s.bmRequestType & kRecipMask) == kRecipDevice && s.wValue == FEATURE_TEST_MODE)
        return post_command_reply(core, 0, 0, seq);   // the mode is set once the status has gone
    return status_stage(core, seq);
}

int get_status(core_ctx *core, const Setup &s, uint32_t seq) {
    uint16_t status = 0;
    switch (s.bmRequestType & kRecipMask) {
    case kRecipDevice: {
        // The device's callback, when given, takes precedence over the static flag, so a device
        // whose supply changes can answer for the moment.
        const bool self = core->device_info.self_powered != nullptr ? core->device_info.self_powered() != 0
                                                                      : (core->device_info.flags & 1u) != 0;
        // Bits from 0 upwards are self-powered, remote wake-up, U1, U2 and LTM. A self-powered
        // device with only U1 enabled reports 1 + 4 = 5.
        status = uint16_t((self ? 1u : 0u) | (core->remote_wakeup_enabled ? 2u : 0u) | (core->u1_enable ? 4u : 0u) |
                          (core->u2_enable ? 8u : 0u) | (core->ltm_enable ? 16u : 0u));
        break;
    }
    case kRecipIface: {
        if (core->curr_config == 0) return HSU_OS_EINVAL;
        Iface *ifc = find_iface(core, uint8_t(s.wIndex));
        if (ifc == nullptr) {
            CORE_LOG("DCD, invalid_iface %u", s.wIndex);
            return HSU_OS_EINVAL;
        }
        // Below super speed an interface has no status bits and reports 0. At super speed bit 0
        // says it can wake the host and bit 1 that the host has enabled it, hence 1 or 3.
        if (core->speed == CORE_SPEED_SUPER) {
            status = ifc->marks.remote_wakeup_enabled ? 3 : 1;
            ifc->marks.wake_pending = 0;
        }
        break;
    }
    case kRecipEndpoint: {
        const uint8_t address = uint8_t(s.wIndex & 0x8Fu);
        if ((address & 0x0Fu) != 0) {
            if (core->curr_config == 0 || iface_of_endpoint(core, address) == nullptr) return HSU_OS_EINVAL;
        }
        int stalled = 0;
        core->dcd_ops->is_stalled(core->dcd, &stalled, address);
        status = stalled ? 1 : 0;
        break;
    }
    default: return HSU_OS_EINVAL;
    }
    le16_put(core_ep0_buffer(core), status);
    return post_command_reply(core, 2, s.wLength, seq);
}

// Switches one interface in a fixed order: the function driver is stopped, the old pipes are
// disabled, the new ones enabled, and the driver is started with the current speed. Choosing the
// alternate that is already selected runs the same sequence. The driver is stopped as a whole even
// if it owns further interfaces, but only the pipes of this one are cycled.
int set_interface(core_ctx *core, uint8_t number, uint8_t alt) {
    Iface *ifc = find_iface(core, number);
    if (core->curr_config == 0 || ifc == nullptr || alt >= ifc->iface->alt_count) return HSU_OS_EINVAL;
    ifc->marks.wake_pending = 0;
    FdRecord *fd = ifc->fd;
    if (!fd->disabled) {
        fd->ops->disable(fd->ctx);
        fd->disabled = 1;
    }
    disable_alt_pipes(core, ifc->cur_alt);
    // The selection is held twice and both copies must move together: the pointer serves the
    // core's pipe and endpoint look-ups, the number in the driver's record is what GET_INTERFACE
    // returns.
    ifc->cur_alt = &ifc->iface->alts[alt];
    ifc->iface->cur_alt = alt;
    int rc = enable_alt_pipes(core, ifc->cur_alt);
    if (rc != 0) return rc;
    fd->desc->cur_speed = core->speed;
    rc = fd->ops->enable(fd->ctx);
    if (rc != 0) {
        disable_alt_pipes(core, ifc->cur_alt);
        return rc;
    }
    // Cleared only after the driver accepted the enable. After a failure the mark stays 1, and
    // later teardowns do not call disable on a driver that is not running.
    fd->disabled = 0;
    return 0;
}

// Serves the reserved type too (ep0_reserved_out_data_complete_callback).
void ep0_vendor_out_data_complete_callback(core_request *req) {
    auto *core = static_cast<core_ctx *>(req->context);
    req->status = CORE_REQ_READY;
    // The set-up packet is gone by the time the data has arrived, so the request type and fields
    // come from the copy device_vendor_request left in the core.
    const bool reserved = core->vendor_out_reserved != 0;
    core_vendor_out_data_fn handler = reserved ? core->handlers.reserved_out_data : core->handlers.vendor_out_data;
    const uint16_t *v = core->vendor_out_setup;
    // The handler sees complete data only. A transfer that ended short of wLength is stalled
    // without calling it.
    if (req->bytes_transferred != req->transfer_size) {
        CORE_LOG("CORE_CH9, failed_to_receive_data_stage_for_ep0");
        core->dcd_ops->stall_ep(core->dcd, nullptr, 1);
        return;
    }
    if (handler(uint8_t(v[0]), v[1], v[2], static_cast<const uint8_t *>(req->buffer),
                uint16_t(req->bytes_transferred)) != 0) {
        core->dcd_ops->stall_ep(core->dcd, nullptr, 1);
        return;
    }
    status_stage(core, core->ep0_seq);
}

// A long reply replaces the 512-byte control request until it completes.
bool use_long_request(core_ctx *core, uint32_t size) {
    if (size <= kCoreReqSize) return true;
    // The new request is allocated before an older long one is released, so a failed allocation
    // leaves the core's state unchanged. Once stored, it is the one ep0_request picks, and buffer,
    // reply and data-stage calls all use it.
    core_request *req = core_request_alloc(size, nullptr);
    if (req == nullptr) {
        CORE_LOG("CORE, failed_allocate_long_req, %u byte", size);
        return false;
    }
    if (core->ep0_long_req != nullptr) core_request_free(core->ep0_long_req);
    core->ep0_long_req = req;
    return true;
}

int device_vendor_request(core_ctx *core, const Setup &s, const uint8_t *raw, uint32_t seq) {
    const bool reserved = (s.bmRequestType & kTypeMask) == kTypeReserved;
    const core_device_handlers &h = core->handlers;
    const bool in = (s.bmRequestType & kDirIn) != 0;
    core_vendor_in_fn in_fn = reserved ? h.reserved_in : h.vendor_in;
    core_vendor_out_setup_fn setup_fn = reserved ? h.reserved_out_setup : h.vendor_out_setup;
    core_vendor_out_data_fn data_fn = reserved ? h.reserved_out_data : h.vendor_out_data;
    // An OUT request needs both handlers registered, even when wLength is 0 and only the set-up
    // handler would run.
    if ((in && in_fn == nullptr) || (!in && (setup_fn == nullptr || data_fn == nullptr))) {
        if (reserved) CORE_LOG("CORE_CH9, received_reserve_cmd_but_no_handler_reg");
        else CORE_LOG("CORE_CH9, vender_specific_cmd_but_no_handler_reg");
        return HSU_OS_EINVAL;
    }
    // The buffer has to be large enough before the handler runs, because an IN handler may write
    // up to wLength bytes into it. For OUT requests it also keeps get_command_data from its fatal
    // size check.
    if (!use_long_request(core, s.wLength)) return HSU_OS_ENOMEM;
    if (in) {
        uint16_t reply = 0;
        if (in_fn(s.bRequest, s.wValue, s.wIndex, core_ep0_buffer(core), s.wLength, &reply) != 0) {
            CORE_LOG("CORE_CH9, failed_to_handle_device_recipitent_IN_vendor_specific_req");
            return -1;
        }
        core_request *req = core->ep0_long_req != nullptr ? core->ep0_long_req : core->ep0_req;
        req->flags |= CORE_REQ_EMPTY_REPLY_OK;
        // A handler's length beyond wLength is cut to wLength: a reported 80 bytes for a request
        // of 64 sends 64.
        const int rc = post_command_reply(core, reply < s.wLength ? reply : s.wLength, s.wLength, seq);
        if (rc != 0) CORE_LOG("CORE_CH9, failed_to_reply_device_recipient_vendor_specific_req, rc %u", rc);
        return rc;
    }
    (void)raw;
    if (setup_fn(s.bRequest, s.wValue, s.wIndex, s.wLength) != 0) {
        CORE_LOG("CORE_CH9, failed_to_handle_device_recipient_OUT_vendor_specific_req");
        return -1;
    }
    if (s.wLength == 0) return status_stage(core, seq);
    // Kept for ep0_vendor_out_data_complete_callback, which runs after this set-up packet has left
    // the stack. The copy must be complete before the read is started.
    core->vendor_out_setup[0] = s.bRequest;
    core->vendor_out_setup[1] = s.wValue;
    core->vendor_out_setup[2] = s.wIndex;
    core->vendor_out_setup[3] = s.wLength;
    core->vendor_out_reserved = reserved ? 1 : 0;
    const int rc = get_command_data(core, s.wLength, ep0_vendor_out_data_complete_callback, seq);
    if (rc != 0) CORE_LOG("CORE_CH9, failed_to_read_data_stage, rc %u", rc);
    return rc;
}

int chp9_handle_vendor_request(core_ctx *core, const Setup &s, const uint8_t *raw, uint32_t seq) {
    CORE_LOG("recip %u", s.bmRequestType & kRecipMask);
    int rc;
    // Reached when the addressed interface was not found or has no request handler. The other
    // interfaces are asked in order; the first result other than HSU_OS_ENOTSUP is final, errors
    // included. If all decline, the request fails with HSU_OS_EINVAL.
    if ((s.bmRequestType & kRecipMask) == kRecipIface) {
        rc = HSU_OS_EINVAL;
        Config *cfg = current_config(core);
        for (uint8_t i = 0; cfg != nullptr && i < cfg->iface_count; ++i) {
            if (cfg->ifaces[i].request == nullptr) continue;
            rc = cfg->ifaces[i].request(cfg->ifaces[i].fd->ctx, raw);
            if (rc != HSU_OS_ENOTSUP) return rc;
        }
        return HSU_OS_EINVAL;
    }
    rc = device_vendor_request(core, s, raw, seq);
    // The device's own handlers come first and the interfaces are the fallback. Here only a 0 ends
    // the search; an interface's error is passed over, and if none accepts, the caller gets the
    // error of the device handlers.
    if (rc != 0 && core->curr_config != 0) {
        Config *cfg = current_config(core);
        for (uint8_t i = 0; cfg != nullptr && i < cfg->iface_count; ++i)
            if (cfg->ifaces[i].request != nullptr && cfg->ifaces[i].request(cfg->ifaces[i].fd->ctx, raw) == 0)
                return 0;
    }
    return rc;
}

int core_usb_command(core_ctx *core, const Setup &s, const uint8_t *raw, uint32_t seq) {
    if (s.bRequest < 13) CORE_LOG("enter");
    int rc;
    switch (s.bRequest) {
    case GET_STATUS: rc = get_status(core, s, seq); break;
    case CLEAR_FEATURE: rc = handle_feature(core, s, 0, seq); break;
    case SET_FEATURE: rc = handle_feature(core, s, 1, seq); break;
    case SET_ADDRESS:
        // The controller driver learns the address first and is told to wait for the status stage,
        // which must still go out under the old address.
        rc = core->dcd_ops->set_address_state(core->dcd, s.wValue, 1);
        if (rc == 0) {
            CORE_LOG("hsu_chp9_req_set_address_send_zlp, wValue %u", s.wValue);
            rc = status_stage(core, seq);
        }
        break;
    case GET_DESCRIPTOR: rc = get_descriptor(core, raw, seq); break;
    case SET_DESCRIPTOR:
        CORE_LOG("CORE_CH9, set_descriptor_req_reached_core");
        // HSU_OS_ENOTSUP does not end the request: chp9_handle_usb_command then tries the handler
        // of the addressed interface or endpoint, and refuses the request if there is none.
        rc = HSU_OS_ENOTSUP;
        break;
    case GET_CONFIGURATION:
        if (core->not_configured && core->curr_config != 0) CORE_LOG("CORE, unconfig_core_appear_configured");
        core_ep0_buffer(core)[0] = core->curr_config;
        rc = post_command_reply(core, 1, s.wLength, seq);
        break;
    case SET_CONFIGURATION:
        rc = chp9_handle_set_configuration(core, uint8_t(s.wValue));
        if (rc == 0) {
            CORE_LOG("hsu_chp9_req_set_configuration_send_zlp");
            rc = status_stage(core, seq);
        }
        break;
    case GET_INTERFACE: {
        Iface *ifc = core->curr_config != 0 ? find_iface(core, uint8_t(s.wIndex)) : nullptr;
        // The reply is exactly one byte, so any other wLength is refused, as is a request before
        // configuration or for an unknown interface.
        if (ifc == nullptr || s.wLength != 1) {
            rc = HSU_OS_EINVAL;
            break;
        }
        ifc->marks.wake_pending = 0;
        core_ep0_buffer(core)[0] = ifc->iface->cur_alt;
        rc = post_command_reply(core, 1, s.wLength, seq);
        break;
    }
    case SET_INTERFACE:
        rc = set_interface(core, uint8_t(s.wIndex), uint8_t(s.wValue));
        if (rc == 0) {
            CORE_LOG("hsu_chp9_req_set_iface_send_zlp");
            rc = status_stage(core, seq);
        }
        break;
    case SYNCH_FRAME:
        CORE_LOG("CORE_CH9, sync_frame_req_reached_core, 0x%02X", s.wIndex);
        rc = HSU_OS_ENOTSUP;
        break;
    case SET_SEL:
        CORE_LOG("USB_REQ_SET_SEL, core_usb_cmd");
        // The latencies take six bytes, and any other length is refused. Success here only means
        // the read was started; set_sel_data_complete sends the status stage or stalls.
        rc = s.wLength == 6 ? get_command_data(core, 6, set_sel_data_complete, seq) : HSU_OS_EINVAL;
        break;
    case SET_ISOCH_DELAY:
        CORE_LOG("USB_REQ_SET_ISOCH_DELAY, core_usb_cmd");
        core->isoch_delay = s.wValue;
        rc = status_stage(core, seq);
        break;
    default:
        CORE_LOG("hsu_chp9_req_unsupported_request_recieved");
        rc = HSU_OS_ENOTSUP;
        break;
    }
    // Runs after the request was served, also when it failed or was not supported. The observer
    // gets the request's fields but not its result.
    if (core->handlers.observer != nullptr)
        core->handlers.observer(s.bmRequestType, s.bRequest, s.wValue, s.wIndex, s.wLength);
    return rc;
}

void ep0_reply_complete_callback(core_request *req) {
    auto *core = static_cast<core_ctx *>(req->context);
    if (req->bytes_transferred != req->transfer_size)
        CORE_LOG("CORE, cmd_reply_incorrect %d [%d:%d]", req->status, req->bytes_transferred, req->transfer_size);
    // A pending test mode is entered only when a zero-length reply has completed, which is the
    // acknowledgement of the request that set it. A failed status stage leaves the bus in normal
    // operation.
    if (core->test_mode != 0 && req->transfer_size == 0 && req->status == CORE_REQ_COMPLETED) {
        core->dcd_ops->set_test_mode(core->dcd, core->test_mode);
        core->test_mode = 0;
    }
    if (req == core->ep0_long_req) {
        core_request_free(req);
        core->ep0_long_req = nullptr;
    }
    req->status = CORE_REQ_READY;
    req->flags &= ~CORE_REQ_EMPTY_REPLY_OK;
}

core_request *ep0_request(core_ctx *core) { return core->ep0_long_req != nullptr ? core->ep0_long_req : core->ep0_req; }

}  // namespace

// Moves the device between configurations. The old one is torn down, then all pipes of the new one
// are enabled at alternate 0, and only then are its function drivers started, so they find their
// pipes usable. Going from one non-zero value straight to another gives only the configured
// notice, not an unconfigured one.
int chp9_handle_set_configuration(core_ctx *core, uint8_t value) {
    // Repeating the current value succeeds without disturbing running drivers, and the caller
    // still sends the status stage.
    if (value == core->curr_config) {
        CORE_LOG("req_filtered_redundant_set_configuration, config_idx %u", value);
        return 0;
    }
    int rc = core->dcd_ops->set_config_state(core->dcd, value != 0);
    if (rc != 0) return rc;
    if (value > core->config_list_count) return HSU_OS_EINVAL;
    if (Config *old = current_config(core)) {
        core->not_configured = 1;
        core->u1_enable = core->u2_enable = core->ltm_enable = 0;
        disable_config(core, old);
    }
    if (value == 0) {
        core->curr_config = 0;
        core->u1_enable = core->u2_enable = core->ltm_enable = 0;
        hsu_os_notify(HSU_OS_NOTIFY_DEVICE_UNCONFIGURED, core->bus_index);
        notify_config(core, 0);
        return 0;
    }
    // Values count from 1, so value 1 selects the first record. Zero was handled above, which
    // keeps the index from wrapping.
    Config &cfg = core->configs[value - 1];
    for (uint8_t i = 0; i < cfg.iface_count; ++i) {
        Iface &ifc = cfg.ifaces[i];
        ifc.cur_alt = &ifc.iface->alts[0];
        ifc.iface->cur_alt = 0;
        if ((rc = enable_alt_pipes(core, ifc.cur_alt)) != 0) {
            // Interfaces before the failing one are undone here; enable_alt_pipes has already
            // undone the pipes of the failing one.
            for (uint8_t k = 0; k < i; ++k) disable_alt_pipes(core, cfg.ifaces[k].cur_alt);
            return rc;
        }
    }
    // Set before the drivers start, so that code running inside their enable calls sees the new
    // configuration. A driver's failure puts it back to 0.
    core->curr_config = value;
    for (FdRecord *fd = cfg.fds; fd != nullptr; fd = fd->next) {
        fd->desc->cur_speed = core->speed;
        if ((rc = fd->ops->enable(fd->ctx)) != 0) {
            // Stops just the drivers already started, since the failing one and those after it
            // still carry their disabled mark, and then disables the pipes of all interfaces.
            disable_config(core, &cfg);
            core->curr_config = 0;
            return rc;
        }
        fd->disabled = 0;
    }
    core->not_configured = 0;
    hsu_os_notify(HSU_OS_NOTIFY_DEVICE_CONFIGURED, core->bus_index);
    notify_config(core, 1);
    return 0;
}

// Every enabled driver of a configuration disabled, and its pipes.
void disable_config(core_ctx *core, Config *cfg) {
    // Drivers are stopped while their pipes are still enabled, and the pipes follow once all
    // drivers are down. The mark makes a second call skip drivers that are already stopped.
    for (FdRecord *fd = cfg->fds; fd != nullptr; fd = fd->next) {
        if (fd->disabled) continue;
        fd->ops->disable(fd->ctx);
        fd->disabled = 1;
    }
    for (uint8_t i = 0; i < cfg->iface_count; ++i) disable_alt_pipes(core, cfg->ifaces[i].cur_alt);
}

// Routes one set-up packet. Standard requests go to the core first, and what it does not support
// goes on to the addressed interface, as class and vendor requests do directly. Without a handler
// there, standard and class requests are refused, while vendor and reserved ones go on to the
// device's handlers. The raw bytes travel along because the interface handlers parse the packet
// themselves.
int chp9_handle_usb_command(core_ctx *core, const uint8_t *raw, uint32_t seq) {
    const Setup s = parse(raw);
    const uint8_t type = s.bmRequestType & kTypeMask;
    const uint8_t recip = s.bmRequestType & kRecipMask;
    if (type == kTypeStandard) {
        const int rc = core_usb_command(core, s, raw, seq);
        if (rc != HSU_OS_ENOTSUP) return rc;
    }
    Iface *ifc = nullptr;
    // A code of 0 means none was set, so a vendor request with bRequest 0 is not caught here. In a
    // matching request the low byte of wValue, not of wIndex, names the interface.
    if (type == kTypeVendor && recip == kRecipDevice && core->ms_os_vendor_code != 0 &&
        s.bRequest == core->ms_os_vendor_code) {
        ifc = find_iface(core, uint8_t(s.wValue));
    } else if (recip == kRecipIface) {
        if (core->curr_config == 0) return HSU_OS_EINVAL;
        ifc = find_iface(core, uint8_t(s.wIndex));
    } else if (recip == kRecipEndpoint && (s.wIndex & 0x0Fu) != 0) {
        if (core->curr_config == 0) return HSU_OS_EINVAL;
        ifc = iface_of_endpoint(core, uint8_t(s.wIndex & 0x8Fu));
    }
    // The handler's result is final, even when it declines: no other interface and no device
    // handler is asked afterwards.
    if (ifc != nullptr && ifc->request != nullptr) return ifc->request(ifc->fd->ctx, raw);
    if (type == kTypeStandard || type == kTypeClass) {
        CORE_LOG("CORE_CH9, req_referencing_non_existant_iface %u", uint8_t(s.wIndex));
        return HSU_OS_EINVAL;
    }
    CORE_LOG("cmd_to_chp9_handle_vendor_request");
    return chp9_handle_vendor_request(core, s, raw, seq);
}

}  // namespace jslave

using jslave::g;

extern "C" {

uint32_t core_ep0_seq(core_ctx *core) { return core->ep0_seq; }

// The address changes when a long request is put in place or released, so fetch it anew for each
// request rather than keeping it.
uint8_t *core_ep0_buffer(core_ctx *core) {
    return static_cast<uint8_t *>(jslave::ep0_request(core)->buffer);
}

int post_command_reply(core_ctx *core, uint32_t reply_length, uint16_t wLength, uint32_t seq) {
    core_request *req = core != nullptr && core->ep0_req != nullptr ? jslave::ep0_request(core) : nullptr;
    if (req == nullptr) {
        CORE_LOG("CORE, core_req_struct_not_ready");
        return HSU_OS_EINVAL;
    }
    if (req->status != CORE_REQ_READY) {
        CORE_LOG("CORE, attempt_use_busy_req");
        return jslave::kEAgain;
    }
    // A newer set-up packet has replaced the one this reply belongs to, and sending it would
    // answer the wrong request. The result is 0 because the caller has nothing left to do.
    if (seq != core->ep0_seq) {
        CORE_LOG("CORE, attempt_answer_expired_ep0_req");
        return 0;
    }
    // An 18-byte reply to wLength 64 is marked short and sends 18 bytes, so the host can tell
    // where it ends. For wLength 8 it is cut to 8 and not marked, since the host gets all it asked
    // for.
    if (reply_length < wLength) req->flags |= CORE_REQ_SHORT_REPLY;
    else req->flags &= ~CORE_REQ_SHORT_REPLY;
    req->complete = jslave::ep0_reply_complete_callback;
    req->context = core;
    req->transfer_size = reply_length < wLength ? reply_length : wLength;
    req->next_chain = nullptr;
    // Data IN and every status stage the device answers with go IN: a
    // status stage is a zero-length packet from the device.
    return core_send_data(core, nullptr, req);
}

int get_command_data(core_ctx *core, uint32_t length, core_request_cb complete, uint32_t seq) {
    core_request *req = core != nullptr && core->ep0_req != nullptr ? jslave::ep0_request(core) : nullptr;
    if (req == nullptr) {
        CORE_LOG("CORE, core_req_struct_not_ready");
        return HSU_OS_EINVAL;
    }
    if (req->status != CORE_REQ_READY) {
        CORE_LOG("CORE, attempt_to_use_a_busy_req");
        return jslave::kEAgain;
    }
    if (seq != core->ep0_seq) {
        CORE_LOG("CORE, attempt_answer_expired_ep0_req");
        // No read was started, so the completion callback will not run for this call although the
        // result is 0.
        return 0;
    }
    // A length beyond the buffer would let the host's data overrun it, so this is fatal rather
    // than an error. Callers expecting large data stages put a long request in place first.
    if (length > req->buffer_size) ERR_FATAL(length, req->buffer_size, 0);
    req->flags &= ~CORE_REQ_SHORT_REPLY;
    // The callback has to set the request back to CORE_REQ_READY itself, as the two in this file
    // do; otherwise the status stage and later replies are turned away as busy.
    req->complete = complete;
    req->context = core;
    req->transfer_size = length;
    req->next_chain = nullptr;
    return core_read_data(core, nullptr, req);
}

}  // extern "C"
