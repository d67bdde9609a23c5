// The ACM, OBEX and ECM function drivers: their descriptors, class requests
// and notifications over the CDC engine.
#include <cstring>

#include "byteorder.h"
#include "cdc_internal.h"
#include "err.h"
#include "hsu_al_ecm.h"
#include "hsu_al_ser.h"
#include "hsu_conf_sel.h"
#include "hsu_log.h"
#include "hsu_os_abstract.h"

// Turns the control requests a host sends to an ACM, ECM or OBEX function into calls on the
// adaptation layer's callbacks, and their results into a reply, a status stage or a refusal.
// create builds an instance: it picks the request handler and the functional descriptor writer for
// the class, then has the descriptors allocated and the engine started. ACM and ECM SET requests
// with data take two steps: set_request saves the setup packet in ctx->setup and queues the read,
// and set_request_done later calls the callback. Notifications go out on an interrupt pipe, and
// their completions free the request before telling the application. The ECM instances share the
// counter g_ecm_live, so creation, failure and uninit must keep it balanced.
#define CDC_LOG(fmt, ...) HSU_ULOG(HSU_LOG_UDC, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

using cdc::le16;

// Class requests.
enum : uint8_t {
    // Compared with setup[1], the bRequest byte. The two encapsulated codes and 0x22 are served by
    // both the ACM and the ECM handler.
    kSendEncapsulatedCommand = 0x00,
    kGetEncapsulatedResponse = 0x01,
    kSetCommFeature = 0x02,
    kGetCommFeature = 0x03,
    kClearCommFeature = 0x04,
    kSetLineCoding = 0x20,
    kGetLineCoding = 0x21,
    kSetControlLineState = 0x22,
    kSendBreak = 0x23,
    kSetMulticastFilters = 0x40,
    kSetPowerFilter = 0x41,
    kGetPowerFilter = 0x42,
    kSetPacketFilter = 0x43,
    kGetStatistic = 0x44,
};
// Notifications.
constexpr uint8_t kNetworkConnection = 0x00, kSerialState = 0x20, kSpeedChange = 0x2A;
// Four bytes of rate plus one each for stop bits, parity and data bits. set_request_done reads
// data[0] to data[6] on the strength of this length check.
constexpr uint32_t kLineCodingSize = 7;
// ECM instances that exist: the next one's network instance number.
uint8_t g_ecm_live;

// A completion gets nothing but the request, so the instance has to come from its context, and has
// to be taken before the request is freed.
cdc_ctx *ctx_of(core_request *req) { return static_cast<cdc_ctx *>(req->context); }

// The data stage of a SET request read; the callback gets it, then the
// status stage goes (a refusal stalls the control endpoint).
void set_request_done(core_request *req) {
    cdc_ctx *ctx = ctx_of(req);
    const int status = cdc::cdc_get_iostatus(req, true);
    const uint8_t *data = static_cast<const uint8_t *>(req->buffer);
    // The setup packet as set_request saved it. There is one copy per instance, so it describes
    // the latest SET request with data.
    const uint8_t *s = ctx->setup;
    const uint16_t wValue = le16(s + 2), wLength = le16(s + 6);
    // Stays -1 when the transfer failed or the code is not one of those below, which leads to the
    // stall without a callback.
    int rc = -1;
    if (status == CDC_TRANSFER_OK) {
        const cdc_app_callbacks &cb = ctx->callbacks;
        switch (s[1]) {
        case kSetCommFeature: rc = cb.acm.set_comm_feature(uint8_t(wValue), le16(data), ctx->app); break;
        case kSetLineCoding: {
            // The rate is sent low byte first: 00 C2 01 00 00 00 08 gives 0x0001C200, or 115200
            // baud, with stop_bits 0, parity 0 and data_bits 8.
            cdc_line_coding c{le32_get(data), data[4], data[5], data[6]};
            rc = cb.acm.set_line_coding(&c, ctx->app);
            break;
        }
        case kSetMulticastFilters: rc = cb.ecm.set_multicast_filters(data, wValue, ctx->app); break;
        case kSetPowerFilter: {
            // The data is a two-byte mask size, the mask, then the pattern. With wLength 12 and a
            // mask size of 2 the mask is at data + 2 and the pattern at data + 4.
            const uint16_t mask_size = wLength >= 2 ? le16(data) : 0;
            const uint8_t *mask = data + 2;
            // A mask that runs past the data gives no pattern and so a refusal: size 11 with
            // wLength 12 fails, as 13 > 12. The sum is unsigned and wider than 16 bits, so a size
            // of 0xFFFF cannot wrap round. A wLength below 2 fails here too, with mask_size 0.
            const uint8_t *pattern = mask_size + 2u <= wLength ? data + 2 + mask_size : nullptr;
            rc = pattern != nullptr ? cb.ecm.set_power_filter(wValue, wLength, mask_size, mask, pattern, ctx->app) : -1;
            break;
        }
        default: break;
        }
    }
    // Freed only after the callback, because data, mask and pattern point into the request's
    // buffer.
    core_request_free(req);
    // Just a negative result refuses; zero and positive values both lead to the status stage. If
    // that stage cannot be sent, the endpoint is stalled as well, so the host is not left waiting.
    if (rc < 0) {
        CDC_LOG("CDC, app_failed_to_handle_req");
        cdc::stall_ep0(ctx);
    } else if ((rc = cdc::cdc_send_status(ctx)) != 0) {
        CDC_LOG("CDC, failed_to_send_status_packet, rc %d", rc);
        cdc::stall_ep0(ctx);
    }
}

// The return value tells only whether the read was queued. The application's verdict comes later,
// in set_request_done, which needs the copy of the packet made here before the read can complete.
int set_request(cdc_ctx *ctx, const uint8_t *setup) {
    std::memcpy(ctx->setup, setup, 8);
    return cdc::cdc_create_ep0_read(ctx, le16(setup + 6), set_request_done);
}

// A request without data: the callback, then the status stage.
int no_data(cdc_ctx *ctx, int rc) {
    // Whatever negative code the callback gave becomes -1, and no status stage is sent from here.
    if (rc < 0) return -1;
    return cdc::cdc_send_status(ctx);
}

// A GET request: the callback's answer as the reply.
int reply(cdc_ctx *ctx, int rc, const void *data, uint32_t length, uint16_t wLength, void (*done)(int, void *)) {
    // A refused request returns before done, so the application gets a done call only for an
    // answer it actually supplied.
    if (rc < 0) return -1;
    rc = cdc::cdc_create_ep0_write(ctx, data, length, wLength);
    // Called straight after the write is created, not from a completion: the status says whether
    // creating it succeeded, not that the host has read the data.
    if (done != nullptr) done(rc == 0 ? CDC_TRANSFER_OK : CDC_TRANSFER_ERROR, ctx->app);
    return rc;
}

// ---- ACM -----------------------------------------------------------------------------

bool acm_capable(cdc_ctx *ctx, uint8_t bit, uint8_t request) {
    // bit is a mask, not a bit number: 0x1 guards the comm feature requests, 0x2 line coding and
    // control lines, 0x4 the break. The request code affects nothing but the log text.
    if (ctx->init.acm_capabilities & bit) return true;
    if (request == kSetLineCoding) CDC_LOG("CDC_ACM, , unsuitable_request_for_device_capab");
    else CDC_LOG("CDC_ACM, unsuitable_request_for_device_capab");
    return false;
}

// An exact match, not an upper limit. The fixed offsets read in set_request_done depend on it: a
// kSetLineCoding with wLength 6 is turned away before any read is queued.
bool length_is(const uint8_t *setup, uint16_t n) {
    if (le16(setup + 6) == n) return true;
    HSU_ULOG(HSU_LOG_UDC, "CDC_ACM, unrecognized_format, wLength != %u", n);
    return false;
}

// Refuses with -1 when a capability, the length or the callback does not fit, and with -95 for a
// code it does not know. A return of 0 from a SET request with data means it is still in progress.
int acm_handle_request(void *c, const uint8_t setup[8]) {
    auto *ctx = static_cast<cdc_ctx *>(c);
    const cdc_acm_callbacks &cb = ctx->callbacks.acm;
    const uint16_t wValue = le16(setup + 2), wLength = le16(setup + 6);
    // True when the callback is absent, so that it can be chained with || in the refusal
    // conditions. Being last there, it logs only for requests that passed the earlier checks.
    auto missing = [&](bool present) {
        if (!present) CDC_LOG("CDC_ACM, no_handler_defined");
        return !present;
    };
    switch (setup[1]) {
    case kSendEncapsulatedCommand: return cdc::cdc_handle_encapsulated_command(ctx, setup);
    case kGetEncapsulatedResponse: return cdc::cdc_handle_encapsulated_response(ctx, setup);
    case kSetCommFeature:
        if (!acm_capable(ctx, 0x1, setup[1]) || !length_is(setup, 2) || missing(cb.set_comm_feature)) return -1;
        return set_request(ctx, setup);
    case kGetCommFeature: {
        if (!acm_capable(ctx, 0x1, setup[1]) || !length_is(setup, 2) || missing(cb.get_comm_feature)) return -1;
        uint16_t v = 0;
        const int rc = cb.get_comm_feature(wValue, &v, ctx->app);
        // Low byte first, as USB sends it: 0x0102 goes out as 02 01.
        const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        return reply(ctx, rc, b, 2, wLength, cb.get_comm_feature_done);
    }
    case kClearCommFeature:
        if (!acm_capable(ctx, 0x1, setup[1]) || !length_is(setup, 0) || missing(cb.clear_comm_feature)) return -1;
        return no_data(ctx, cb.clear_comm_feature(wValue, ctx->app));
    case kSetLineCoding:
        if (!acm_capable(ctx, 0x2, setup[1]) || !length_is(setup, kLineCodingSize) || missing(cb.set_line_coding))
            return -1;
        return set_request(ctx, setup);
    case kGetLineCoding: {
        if (!acm_capable(ctx, 0x2, setup[1]) || !length_is(setup, kLineCodingSize) || missing(cb.get_line_coding))
            return -1;
        cdc_line_coding c{};
        const int rc = cb.get_line_coding(&c, ctx->app);
        // The four leading zeros are room for the rate, which le32_put writes next: 9600 is 0x2580
        // and becomes 80 25 00 00.
        uint8_t b[7] = {0, 0, 0, 0, c.stop_bits, c.parity, c.data_bits};
        le32_put(b, c.rate);
        return reply(ctx, rc, b, kLineCodingSize, wLength, cb.get_line_coding_done);
    }
    case kSetControlLineState:
        if (!acm_capable(ctx, 0x2, setup[1]) || missing(cb.set_control_line_state)) return -1;
        return no_data(ctx, cb.set_control_line_state(wValue, ctx->app));
    case kSendBreak:
        if (!acm_capable(ctx, 0x4, setup[1]) || missing(cb.send_break)) return -1;
        return no_data(ctx, cb.send_break(wValue, ctx->app));
    default: CDC_LOG("CDC_ACM, unsupported_acm_req"); return -95;
    }
}

// cdc_alloc_descriptors calls this twice, with a null out for the size and then with a buffer of
// that size, so both calls must return the same length. A change to the array needs its bound
// changed too: 5 + 4 + 5 + 5 = 19.
uint32_t acm_functional(cdc_ctx *ctx, uint8_t *out, uint8_t a, uint8_t d) {
    // One byte of capabilities feeds two descriptors: the low four bits go to the ACM one, bits
    // 4-5 to call management. 0x36 gives 0x06 and 0x03.
    const uint8_t caps = ctx->init.acm_capabilities;
    const uint8_t bytes[19] = {5, 0x24, 0x00, 0x10, 0x01, 4, 0x24, 0x02, uint8_t(caps & 0x0F), 5, 0x24, 0x01,
                               uint8_t((caps >> 4) & 0x03), d, 5, 0x24, 0x06, a, d};
    if (out != nullptr) std::memcpy(out, bytes, sizeof bytes);
    return sizeof bytes;
}

// Status and instance are both taken from the request, so they are read before it is freed. The
// callback runs last and may be absent.
void acm_notify_done(core_request *req, bool serial) {
    cdc_ctx *ctx = ctx_of(req);
    const int status = cdc::cdc_get_iostatus(req, true);
    core_request_free(req);
    auto done = serial ? ctx->callbacks.acm.serial_state_done : ctx->callbacks.acm.network_connection_done;
    if (done != nullptr) done(status, ctx->app);
}
void acm_serial_state_done(core_request *req) { acm_notify_done(req, true); }
void acm_network_done(core_request *req) { acm_notify_done(req, false); }

// ---- OBEX ------------------------------------------------------------------------------

int obex_handle_request(void *c, const uint8_t setup[8]) {
    // Nothing is checked or completed here: the application gets the fields of the setup packet
    // and its result is returned as it is. Without a callback the request is reported as
    // unsupported.
    auto *ctx = static_cast<cdc_ctx *>(c);
    if (ctx->callbacks.request == nullptr) return -95;
    return ctx->callbacks.request(ctx->app, setup[1], le16(setup + 2), le16(setup + 4), le16(setup + 6));
}

// Three descriptors of five bytes each. It follows the same two-call rule as acm_functional: null
// asks for the length only.
uint32_t obex_functional(cdc_ctx *, uint8_t *out, uint8_t a, uint8_t d) {
    const uint8_t bytes[15] = {5, 0x24, 0x00, 0x10, 0x01, 5, 0x24, 0x15, 0x00, 0x01, 5, 0x24, 0x06, a, d};
    if (out != nullptr) std::memcpy(out, bytes, sizeof bytes);
    return sizeof bytes;
}

// With an empty alternate setting on the data interface, the application
// hears of the function only once the host selects the setting with the
// endpoints.
int data_enable(void *c) {
    auto *ctx = static_cast<cdc_ctx *>(c);
    // Done for the empty setting too, and before the callback, which may start transfers at once.
    cdc::cdc_assign_pipes(ctx);
    CdcDescriptors *d = ctx->descriptors;
    // With two interfaces the bulk endpoints are on the second; in the single layout they are on
    // the one there is.
    const core_interface &data = d->desc.iface_count == 2 ? d->ifaces[1] : d->ifaces[0];
    // Two alternates mean that setting 0 has no bulk endpoints, so the application is not told
    // yet. With a single setting, number 0 is the working one and must pass.
    if (data.alt_count == 2 && data.cur_alt == 0) return 0;
    if (ctx->callbacks.enabled != nullptr) ctx->callbacks.enabled(ctx->app);
    ctx->app_enabled = 1;
    return 0;
}

void data_disable(void *c) {
    auto *ctx = static_cast<cdc_ctx *>(c);
    // The application hears of a disable only if data_enable told it of an enable. The flag is
    // cleared before the callback, so a nested call would not report twice.
    if (ctx->app_enabled) {
        ctx->app_enabled = 0;
        if (ctx->callbacks.disabled != nullptr) ctx->callbacks.disabled(ctx->app);
    }
    // base_disable runs with the disabled callback removed, so it cannot report a second time or
    // report to an application that was never enabled. The whole table is put back afterwards for
    // the next enable, so changes made to it meanwhile are lost.
    cdc_app_callbacks saved = ctx->callbacks;
    ctx->callbacks.disabled = nullptr;   // told above
    cdc::base_disable(ctx);
    ctx->callbacks = saved;
}

// ---- ECM --------------------------------------------------------------------------------

int ecm_handle_request(void *c, const uint8_t setup[8]) {
    // Unlike ACM there are no capability bits to test: the presence of a callback decides, and for
    // statistics also the eth_statistics bitmap.
    auto *ctx = static_cast<cdc_ctx *>(c);
    const cdc_ecm_callbacks &cb = ctx->callbacks.ecm;
    const uint16_t wValue = le16(setup + 2), wLength = le16(setup + 6);
    auto missing = [&](bool present) {
        if (!present) CDC_LOG("CDC_ECM, no_handler_defined");
        return !present;
    };
    switch (setup[1]) {
    case kSendEncapsulatedCommand: return cdc::cdc_handle_encapsulated_command(ctx, setup);
    case kGetEncapsulatedResponse: return cdc::cdc_handle_encapsulated_response(ctx, setup);
    case kSetControlLineState:
        if (missing(cb.set_control_line_state)) return -1;
        return no_data(ctx, cb.set_control_line_state(wValue, ctx->app));
    case kSetMulticastFilters:
        if (missing(cb.set_multicast_filters)) return -1;
        return set_request(ctx, setup);
    case kSetPowerFilter:
        if (missing(cb.set_power_filter)) return -1;
        return set_request(ctx, setup);
    case kGetPowerFilter: {
        if (missing(cb.get_power_filter)) return -1;
        uint16_t active = 0;
        const int rc = cb.get_power_filter(wValue, &active, ctx->app);
        // Reduced to 0 or 1 rather than cut to a byte: an active value of 0x0100 gives 1, where
        // the low byte alone would give 0.
        const uint8_t b[2] = {uint8_t(active ? 1 : 0), 0};
        return reply(ctx, rc, b, 2, wLength, cb.get_power_filter_done);
    }
    case kSetPacketFilter:
        if (missing(cb.set_packet_filter)) return -1;
        return no_data(ctx, cb.set_packet_filter(wValue, ctx->app));
    case kGetStatistic: {
        // Selectors count from 1 and bitmap bits from 0: wValue 5 is bit 4, mask 0x10. Selectors
        // outside 1 to 32 become 32, which is tested before the shift because shifting a 32-bit
        // value by 32 is undefined. The callback gets the bit number, not the selector.
        const uint32_t bit = wValue >= 1 && wValue <= 32 ? wValue - 1u : 32u;
        if (bit == 32 || !(ctx->init.eth_statistics & (1u << bit))) {
            CDC_LOG("CDC_ECM, req_for_unsupported_static %u", wValue);
            return -1;
        }
        if (missing(cb.get_statistics)) return -1;
        uint32_t v = 0;
        const int rc = cb.get_statistics(bit, &v, ctx->app);
        uint8_t b[4];
        le32_put(b, v);
        return reply(ctx, rc, b, 4, wLength, cb.get_statistics_done);
    }
    default: CDC_LOG("CDC_ECM, unsupported_req %u", setup[1]); return -95;
    }
}

uint32_t ecm_functional(cdc_ctx *ctx, uint8_t *out, uint8_t a, uint8_t d) {
    // The size query must return before the string is added, and must equal the array below: 5 +
    // 13 + 5.
    if (out == nullptr) return 23;
    // The slot number goes into the descriptor, so the string is added before the bytes are built.
    // A nonzero mac_string means it exists already; ecm_uninit or the failure path in create gives
    // it back.
    if (ctx->mac_string == 0 && ctx->init.mac_text != nullptr)
        ctx->mac_string = core_add_string_descriptor(ctx->core, ctx->init.mac_text, CORE_STRING_OTHER);
    const uint32_t st = ctx->init.eth_statistics;
    const uint16_t seg = ctx->init.max_segment, mc = ctx->init.mc_filters;
    // Wider fields are split low byte first: a max_segment of 1514 is 0x05EA and goes out as EA
    // 05.
    const uint8_t bytes[23] = {5, 0x24, 0x00, 0x10, 0x01, 13, 0x24, 0x0F, ctx->mac_string, uint8_t(st), uint8_t(st >> 8),
                               uint8_t(st >> 16), uint8_t(st >> 24), uint8_t(seg), uint8_t(seg >> 8), uint8_t(mc),
                               uint8_t(mc >> 8), ctx->init.power_filters, 5, 0x24, 0x06, a, d};
    std::memcpy(out, bytes, sizeof bytes);
    return sizeof bytes;
}

void ecm_disable(void *c) {
    auto *ctx = static_cast<cdc_ctx *>(c);
    data_disable(ctx);
}

void ecm_uninit(void *c) {
    auto *ctx = static_cast<cdc_ctx *>(c);
    // Balances the increment in create; the test keeps the 8-bit counter from wrapping to 255.
    if (g_ecm_live != 0) --g_ecm_live;
    HSU_ULOG(HSU_LOG_UDC, "ecm_ctx %u", uint32_t(reinterpret_cast<uintptr_t>(ctx)));
    // Given back before cdc_uninit, while the instance is still there to supply the core and the
    // slot.
    if (ctx->mac_string != 0) core_release_string_descriptor(ctx->core, ctx->mac_string);
    ctx->mac_string = 0;
    cdc::cdc_uninit(ctx);
}

int ecm_enable(void *c) {
    auto *ctx = static_cast<cdc_ctx *>(c);
    const int rc = data_enable(ctx);
    // Comes after data_enable, which assigns the pipes. Just the instance that was given the
    // interrupt endpoint may become the owner.
    if (ctx->owns_interrupt && hsu_conf_sel_use_shared_notification()) cdc::set_shared_interrupt_owner(ctx);
    return rc;
}

void ecm_notify_done(core_request *req) {
    cdc_ctx *ctx = ctx_of(req);
    const int status = cdc::cdc_get_iostatus(req, true);
    // Byte 1 of the notification is its code. One completion serves both kinds, so the code picks
    // the callback and must be read before the request is freed.
    const uint8_t code = static_cast<const uint8_t *>(req->buffer)[1];
    core_request_free(req);
    auto done = code == kSpeedChange ? ctx->callbacks.ecm.speed_change_done : ctx->callbacks.ecm.network_connection_done;
    if (done != nullptr) done(status, ctx->app);
}

// Instances after the first have no interrupt endpoint in shared mode and use the owner's pipe.
// Without a shared pipe the instance's own is returned.
core_pipe *ecm_notification_pipe(cdc_ctx *ctx) {
    core_pipe *shared = hsu_conf_sel_use_shared_notification() ? cdc::shared_interrupt_pipe() : nullptr;
    return shared != nullptr ? shared : ctx->intr_pipe;
}

// ---- creating an instance -----------------------------------------------------------------

int create(core_ctx *core, CdcClass cls, cdc_app_init_fn app_init, const char *name) {
    int rc = 0;
    cdc_ctx *ctx = cdc::create(core, cls, app_init, &rc);
    if (ctx == nullptr) {
        HSU_ULOG(HSU_LOG_UDC, "%s, app_failed_to_init or failed_to_allocate_ctx, rc %d", name, rc);
        // A null context with rc still 0 must not look like success to the core, so it is reported
        // as out of memory.
        return rc != 0 ? rc : HSU_OS_ENOMEM;
    }
    const uint16_t f = ctx->init.flags;
    // Starts with everything off, so a class sets just what it needs. ACM leaves data_alt0 false,
    // and its data interface gets no empty setting.
    cdc_desc_request req{};
    req.single_iface = (f & CDC_INIT_SINGLE_IFACE) != 0;
    req.if_num = ctx->init.if_num;
    const bool vendor = (f & CDC_INIT_VENDOR_SPECIFIC) != 0;
    switch (cls) {
    case CdcClass::Acm:
        req.handler = acm_handle_request;
        req.subclass = vendor ? ctx->init.subclass : 2;
        req.protocol = vendor ? ctx->init.protocol : 1;
        req.interrupt_in = req.bulk_in = req.bulk_out = true;
        req.functional = acm_functional;
        break;
    case CdcClass::Obex:
        req.handler = obex_handle_request;
        req.subclass = vendor ? ctx->init.subclass : 0x0B;
        req.protocol = vendor ? ctx->init.protocol : 0;
        req.bulk_in = true;
        req.bulk_out = !(f & CDC_INIT_TRACE);
        req.data_alt0 = !(f & CDC_INIT_NO_ALT0);
        req.functional = obex_functional;
        // Replaces the engine's enable and disable so that the application is told only once the
        // bulk endpoints are selected.
        ctx->ops.enable = data_enable;
        ctx->ops.disable = data_disable;
        break;
    case CdcClass::Ecm: {
        req.handler = ecm_handle_request;
        req.subclass = vendor ? ctx->init.subclass : 6;
        req.protocol = vendor ? ctx->init.protocol : 0;
        // With the shared notification endpoint only the first network
        // instance has one.
        ctx->network_instance = g_ecm_live++;
        // In shared mode the second instance has number 1, so it owns no interrupt endpoint and
        // its notifications take the shared pipe. Without sharing, each instance has its own
        // unless it is bulk IN only.
        ctx->owns_interrupt = !(f & CDC_INIT_BULK_IN_ONLY) &&
                              (!hsu_conf_sel_use_shared_notification() || ctx->network_instance == 0);
        req.interrupt_in = ctx->owns_interrupt;
        req.bulk_in = !(f & CDC_INIT_CONTROL_ONLY);
        req.bulk_out = !(f & (CDC_INIT_CONTROL_ONLY | CDC_INIT_BULK_IN_ONLY));
        req.data_alt0 = !(f & CDC_INIT_NO_ALT0);
        req.functional = ecm_functional;
        ctx->ops.enable = ecm_enable;
        ctx->ops.disable = ecm_disable;
        ctx->ops.uninit = ecm_uninit;
        break;
    }
    }
    rc = cdc::cdc_alloc_descriptors(ctx, req);
    if (rc != 0) {
        HSU_ULOG(HSU_LOG_UDC, "%s, failed_to_allocate_descriptors, rc %d", name, rc);
        // ecm_uninit does not run on this path, so the count is taken back here. The MAC string
        // needs no release: cdc_alloc_descriptors has no failing return after the call that adds
        // it.
        if (cls == CdcClass::Ecm) --g_ecm_live;
        cdc::destroy(ctx);
        return rc;
    }
    rc = cdc::init(ctx);
    if (rc != 0) {
        HSU_ULOG(HSU_LOG_UDC, "%s, failed_on_cdc_init, rc %d", name, rc);
        // By now the functional descriptor may have added the MAC string. It is released before
        // destroy, since its slot is read from ctx.
        if (ctx->mac_string != 0) core_release_string_descriptor(core, ctx->mac_string);
        if (cls == CdcClass::Ecm) --g_ecm_live;
        cdc::destroy(ctx);
    }
    return rc;
}

}  // namespace

extern "C" {

int cdc_init_acm(core_ctx *core) { return create(core, CdcClass::Acm, hsu_al_ser_acm_init, "CDC_ACM"); }

int cdc_init_obex(core_ctx *core) { return create(core, CdcClass::Obex, hsu_al_ser_obex_init, "CDC_OBEX"); }

int cdc_init_ecm(core_ctx *core) { return create(core, CdcClass::Ecm, hsu_al_ecm_cdc_init_cb, "CDC_ECM"); }

// Needs the line coding capability, bit 1. The return value covers the sending; the outcome comes
// through serial_state_done. State 0x0003 is sent as 03 00.
int acm_notify_serial_state(cdc_ctx *ctx, uint16_t state) {
    if (ctx->intr_pipe == nullptr) return -6;
    if (!(ctx->init.acm_capabilities & 0x2)) return -1;
    const uint8_t b[2] = {uint8_t(state), uint8_t(state >> 8)};
    return cdc::cdc_create_notification(ctx, ctx->intr_pipe, kSerialState, 0, ctx->ctrl_if, b, 2,
                                        acm_serial_state_done);
}

int acm_notify_network_connection(cdc_ctx *ctx, int connected) {
    if (ctx->intr_pipe == nullptr) return -6;
    if (!(ctx->init.acm_capabilities & 0x8)) return -1;
    // The state travels in wValue, with any nonzero connected sent as 1, so there is no data part.
    return cdc::cdc_create_notification(ctx, ctx->intr_pipe, kNetworkConnection, connected ? 1 : 0, ctx->ctrl_if,
                                        nullptr, 0, acm_network_done);
}

int ecm_notify_network_connection(cdc_ctx *ctx, int connected) {
    // Tests the bulk IN pipe, not the interrupt pipe, because an instance without its own
    // interrupt pipe is normal in shared mode. in_if in the message tells apart the instances that
    // share one endpoint.
    if (ctx->in_pipe == nullptr) return -6;
    return cdc::cdc_create_notification(ctx, ecm_notification_pipe(ctx), kNetworkConnection, connected ? 1 : 0,
                                        ctx->in_if, nullptr, 0, ecm_notify_done);
}

int ecm_notify_speed_change(cdc_ctx *ctx, uint32_t upstream, uint32_t downstream) {
    if (ctx->in_pipe == nullptr) return -6;
    uint8_t b[8];
    // The rates are copied as they lie in memory, so they go out low byte first only on a
    // little-endian processor.
    std::memcpy(b, &upstream, 4);
    std::memcpy(b + 4, &downstream, 4);
    return cdc::cdc_create_notification(ctx, ecm_notification_pipe(ctx), kSpeedChange, 0, ctx->in_if, b, 8,
                                        ecm_notify_done);
}

}  // extern "C"
