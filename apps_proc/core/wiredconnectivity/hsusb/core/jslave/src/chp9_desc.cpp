// Chapter 9 of the device core: the descriptors the host reads (device,
// qualifier, configuration, other-speed configuration, strings, BOS) and the
// string table.
#include <string.h>

#include "byteorder.h"
#include "core_internal.h"
#include "err.h"
#include "hsu_platform.h"

namespace jslave {

namespace {

// The values go on the wire as bDescriptorType, and get_descriptor compares them with the high
// byte of wValue, so they must keep the numbers the USB specification gives them.
enum : uint8_t {
    DESC_DEVICE = 1,
    DESC_CONFIG = 2,
    DESC_STRING = 3,
    DESC_INTERFACE = 4,
    DESC_ENDPOINT = 5,
    DESC_QUALIFIER = 6,
    DESC_OTHER_SPEED = 7,
    DESC_IAD = 11,
    DESC_BOS = 15,
    DESC_CAPABILITY = 16,
    DESC_SS_COMPANION = 0x30,
};

constexpr uint16_t kBcdUsb2 = 0x0200, kBcdUsb3 = 0x0300;
// A string descriptor's length is a single byte and covers a 2-byte header plus 2 bytes per
// character: 2 + 2 * 126 = 254 is the longest even length that fits.
constexpr uint16_t kMaxStringChars = 126;
constexpr uint8_t kMsOsStringIndex = 0xEE;
constexpr uint8_t kSsMaxPower = 112;   // 896 mA in 8 mA units

// Max packet size by transfer type and speed (low, full, high, super).
constexpr uint16_t kMaxPacket[4][4] = {
    {8, 64, 64, 512},          // control
    {0, 1023, 1024, 1024},     // isochronous
    {0, 64, 512, 1024},        // bulk
    {8, 64, 1024, 1024},       // interrupt
};

// A bounded writer over the reply buffer; running out of room is -7.
struct Writer {
    // The buffer is borrowed from the caller. len stays at or below cap, because take refuses a
    // piece that would pass the end.
    uint8_t *buf;
    uint32_t cap;
    uint32_t len = 0;
    // Once set it stays set. A smaller piece may still fit after a larger one was refused, so the
    // contents are complete only if this is still false at the end, which is what build_config
    // checks.
    bool overflow = false;
    // Reserves n bytes and returns where they start, or null with len unchanged when they don't
    // fit. Callers fill in all the reserved bytes themselves, since nothing is cleared here.
    uint8_t *take(uint32_t n) {
        if (len + n > cap) {
            overflow = true;
            return nullptr;
        }
        uint8_t *p = buf + len;
        len += n;
        return p;
    }
    // An empty or null piece is skipped without counting as an overflow, so optional extra
    // descriptors need no test at the call.
    void bytes(const uint8_t *data, uint32_t n) {
        if (n == 0 || data == nullptr) return;
        if (uint8_t *p = take(n)) memcpy(p, data, n);
    }
};

// Counts what build_config writes for one alternate setting: 9 bytes of interface descriptor, the
// extras, and 7 bytes per endpoint, plus 6 for the companion at super speed. Two bulk pipes
// without extras make 9 + 14 = 23 bytes at high speed and 9 + 26 = 35 at super speed.
uint32_t alt_length(const core_alt_setting &alt, uint8_t speed) {
    uint32_t n = 9 + alt.extra_length;
    for (uint8_t p = 0; p < alt.pipe_count; ++p) {
        n += 7 + alt.pipes[p].extra.length;
        if (speed == CORE_SPEED_SUPER) n += 6;
    }
    return n;
}

// Works out the whole length ahead of the writing, because it goes into the header first and also
// sizes the long request in get_descriptor. It must stay in step with build_config: a piece added
// there has to be counted here too, or the host is told a wrong total.
uint32_t config_total_length(const Config &cfg, uint8_t speed) {
    uint32_t n = 9;
    for (uint8_t i = 0; i < cfg.iface_count; ++i) {
        const Iface &ifc = cfg.ifaces[i];
        // The association descriptor belongs to a function, not to an interface, so it is counted
        // once, at the function's first interface.
        if (ifc.position == 0 && ifc.fd->desc->iad != nullptr) n += 8;
        n += ifc.iface->class_desc_length;
        for (uint8_t a = 0; a < ifc.iface->alt_count; ++a) n += alt_length(ifc.iface->alts[a], speed);
    }
    return n;
}

// Writes the endpoint descriptor, the companion at super speed, then the pipe's own extra bytes.
// The companion has to follow its endpoint directly, so the extras come last. When room runs out
// the writer remembers it, and no error is returned from here.
void write_endpoint(Writer &w, const core_pipe &pipe, uint8_t speed, bool alt0) {
    uint8_t *e = w.take(7);
    if (e == nullptr) return;
    uint8_t attributes = pipe.type & 0x3u;
    // Flag bits 1-2 move to attribute bits 2-3 and flag bits 3-4 to attribute bits 4-5. An
    // isochronous pipe (type 1) with flags 0x0A gets 1 | 1 << 2 | 1 << 4 = 0x15.
    if (pipe.type == CORE_XFER_ISOC) attributes |= uint8_t(((pipe.flags >> 1) & 0x3u) << 2 | ((pipe.flags >> 3) & 0x3u) << 4);
    if (pipe.type == CORE_XFER_INTERRUPT && speed == CORE_SPEED_SUPER) attributes |= uint8_t(((pipe.flags >> 3) & 0x3u) << 4);
    uint8_t interval = 0;
    if (pipe.type == CORE_XFER_ISOC || pipe.type == CORE_XFER_INTERRUPT) {
        // The override counts only at high and super speed. Without it an isochronous pipe gets 1
        // and an interrupt pipe its own interval, with 0 raised to 1 because a periodic endpoint
        // may not report 0. Control and bulk pipes keep 0.
        if ((speed == CORE_SPEED_HIGH || speed == CORE_SPEED_SUPER) && pipe.interval_override != 0)
            interval = pipe.interval_override;
        else if (pipe.type == CORE_XFER_ISOC)
            interval = 1;
        else
            interval = pipe.interval != 0 ? pipe.interval : 1;
    }
    e[0] = 7;
    e[1] = DESC_ENDPOINT;
    e[2] = pipe.address;
    e[3] = attributes;
    le16_put(e + 4, pipe_mps_for_speed(&pipe, speed, alt0));
    e[6] = interval;
    if (speed == CORE_SPEED_SUPER) {
        if (uint8_t *c = w.take(6)) {
            c[0] = 6;
            c[1] = DESC_SS_COMPANION;
            c[2] = pipe.ss_max_burst;
            // The attribute byte has a meaning for bulk and isochronous endpoints only, so the
            // other types send 0 whatever the pipe holds.
            c[3] = (pipe.type == CORE_XFER_ISOC || pipe.type == CORE_XFER_BULK) ? pipe.ss_attributes : 0;
            le16_put(c + 4, pipe.bytes_per_interval);
        }
    }
    w.bytes(pipe.extra.data, pipe.extra.length);
}

// The configuration of an index at a speed (type 2, or 7 for the other
// speed) into the control buffer: its length, or an error.
int build_config(core_ctx *core, uint8_t index, uint8_t speed, uint8_t type, uint8_t *buf, uint32_t cap) {
    // The index counts from 0 here, while the host selects the same configuration by index + 1,
    // the value written into the header below.
    if (index >= core->config_list_count) {
        CORE_LOG("CORE, attempt_get_inv_config, ind %u, config_cnt %u", index, core->config_list_count);
        return HSU_OS_EINVAL;
    }
    Config &cfg = core->configs[index];
    const core_config_param &param = core->config_params[index];
    const uint32_t total = config_total_length(cfg, speed);
    // The configuration's slot carries the device information's string.
    if (core->device_info.config_string != nullptr) {
        // The slot is reused when the configuration has one, so repeated requests from the host
        // don't use up the string table. With a full table the add returns 0, and the header then
        // says there is no string.
        if (cfg.string_slot != 0)
            core_change_string_descriptor(core, cfg.string_slot, core->device_info.config_string);
        else
            cfg.string_slot = core_add_string_descriptor(core, core->device_info.config_string, CORE_STRING_CONFIG);
    }
    Writer w{buf, cap};
    uint8_t *h = w.take(9);
    if (h == nullptr) return -7;
    h[0] = 9;
    h[1] = type;
    // The length computed beforehand goes in, not the writer's count, since the header is written
    // before the body.
    le16_put(h + 2, uint16_t(total));
    h[4] = cfg.iface_count;
    h[5] = uint8_t(index + 1);
    h[6] = cfg.string_slot;
    // Bit 7 is reserved and has to be set. A self-powered device with remote wakeup gives 0x80 |
    // 0x40 | 0x20 = 0xE0.
    h[7] = uint8_t(0x80u | ((param.attributes & CORE_CONFIG_SELF_POWERED) ? 0x40u : 0u) |
                   ((param.attributes & CORE_CONFIG_REMOTE_WAKEUP) ? 0x20u : 0u));
    // At super speed the field counts in units of 8 mA instead of 2 mA, so the configured figure
    // can't be reused and a fixed one is sent.
    h[8] = speed == CORE_SPEED_SUPER ? kSsMaxPower : param.max_power;
    for (uint8_t i = 0; i < cfg.iface_count; ++i) {
        const Iface &ifc = cfg.ifaces[i];
        const core_fd_desc &desc = *ifc.fd->desc;
        if (ifc.position == 0 && desc.iad != nullptr) {
            if (uint8_t *a = w.take(8)) {
                // The driver's descriptor is only a template: length, type, first interface and
                // interface count are overwritten, as the driver may not know which number its
                // first interface was given.
                memcpy(a, desc.iad, 8);
                a[0] = 8;
                a[1] = DESC_IAD;
                a[2] = ifc.number;           // the function's first interface, as numbered
                a[3] = desc.iface_count;
            }
        }
        const core_interface &ci = *ifc.iface;
        for (uint8_t k = 0; k < ci.alt_count; ++k) {
            const core_alt_setting &alt = ci.alts[k];
            if (uint8_t *d = w.take(9)) {
                const uint8_t desc9[9] = {9, DESC_INTERFACE, ifc.number, k, alt.pipe_count,
                                          ci.if_class, ci.if_subclass, ci.if_protocol, ci.string_slot};
                memcpy(d, desc9, 9);
            }
            // Class descriptors follow the first alternate setting only, which is why
            // config_total_length adds their length once per interface.
            if (k == 0) w.bytes(ci.class_desc, ci.class_desc_length);
            w.bytes(alt.extra, alt.extra_length);
            for (uint8_t p = 0; p < alt.pipe_count; ++p) write_endpoint(w, alt.pipes[p], speed, k == 0);
        }
    }
    // Tested once, after everything, instead of at each piece. A partly written buffer is thereby
    // not sent.
    if (w.overflow) return -7;
    return int(w.len);
}

int reply(core_ctx *core, uint32_t length, uint16_t wLength, uint32_t seq) {
    return post_command_reply(core, length, wLength, seq);
}

int string_descriptor(core_ctx *core, uint8_t index, uint16_t language, uint16_t wLength, uint32_t seq) {
    uint8_t *buf = core_ep0_buffer(core);
    // Index 0 asks for the list of languages, not for a string. It holds one entry, 0x0409 in
    // little-endian order, which is US English.
    if (index == 0) {
        const uint8_t languages[4] = {4, DESC_STRING, 0x09, 0x04};
        memcpy(buf, languages, 4);
        return reply(core, 4, wLength, seq);
    }
    // Index 0xEE is where Windows looks for the Microsoft OS descriptor. The reply is 2 header
    // bytes, 7 characters of 2 bytes, the vendor code and a zero: 18 in all. With a vendor code of
    // 0 the index is looked up like an ordinary string.
    if (index == kMsOsStringIndex && core->ms_os_vendor_code != 0) {
        static const char kSignature[] = "MSFT100";
        buf[0] = 18;
        buf[1] = DESC_STRING;
        for (int i = 0; i < 7; ++i) {
            buf[2 + 2 * i] = uint8_t(kSignature[i]);
            buf[3 + 2 * i] = 0;
        }
        buf[16] = core->ms_os_vendor_code;
        buf[17] = 0;
        return reply(core, 18, wLength, seq);
    }
    // The table comes first and the callback fills the gaps. The language reaches only the
    // callback, so strings in the table are returned for whatever language the host names.
    const char *s = core_get_string_descriptor(core, index);
    if (s == nullptr && core->handlers.string_cb != nullptr) s = core->handlers.string_cb(index, language);
    if (s == nullptr) return HSU_OS_EINVAL;
    size_t n = strlen(s);
    if (n > kMaxStringChars) n = kMaxStringChars;
    const uint32_t length = uint32_t(2 + 2 * n);
    // The same choice of request as in get_descriptor: the long one once it exists, else the
    // normal one. The size test must be made against the request whose buffer is being filled.
    core_request *req = core->ep0_long_req != nullptr ? core->ep0_long_req : core->ep0_req;
    if (length > req->buffer_size) ERR_FATAL(length, req->buffer_size, 0);
    buf[0] = uint8_t(length);
    buf[1] = DESC_STRING;
    for (size_t i = 0; i < n; ++i) {
        // Each byte is widened to a 16-bit unit with a zero high byte, so "ABC" becomes 8 bytes:
        // 8, 3, 'A', 0, 'B', 0, 'C', 0. Multi-byte encodings such as UTF-8 are not decoded.
        buf[2 + 2 * i] = uint8_t(s[i]);
        buf[3 + 2 * i] = 0;
    }
    return reply(core, length, wLength, seq);
}

uint8_t control_mps(core_ctx *core) { return uint8_t(core->dcd_ops->control_max_packet(core->dcd)); }

}  // namespace

uint16_t max_packet_for(uint8_t type, uint8_t speed) {
    // Both values index the table, so one out of range stops the system instead of reading past
    // it. Callers with a speed that may be unknown must map it first, as pipe_mps_for_speed does.
    if (type > 3 || speed > 3) ERR_FATAL(type, speed, 0);
    return kMaxPacket[type][speed];
}

// Picks the pipe's size for the speed and caps it at the table's limit: a bulk pipe asking for
// 1024 at high speed gets 512. An interrupt pipe in alternate setting 0 keeps its full-speed size
// at every speed, without the cap.
uint16_t pipe_mps_for_speed(const core_pipe *pipe, uint8_t speed, bool alt0) {
    if (pipe->type == CORE_XFER_INTERRUPT && alt0) return pipe->mps_full;
    const uint16_t asked = speed == CORE_SPEED_SUPER ? pipe->mps_super
                           : speed == CORE_SPEED_HIGH ? pipe->mps_high
                                                      : pipe->mps_full;
    // A speed beyond super has no column in the table, so the high-speed limit is used, while the
    // size asked for is the full-speed one.
    const uint16_t limit = max_packet_for(pipe->type, speed > CORE_SPEED_SUPER ? CORE_SPEED_HIGH : speed);
    return asked < limit ? asked : limit;
}

// The table holds borrowed pointers, so they are dropped and not freed. Do this before freeing the
// device information its entries point to.
void clear_strings(core_ctx *core) {
    memset(core->strings, 0, sizeof core->strings);
    core->product_slot = core->manufacturer_slot = core->serial_slot = 0;
}

int get_descriptor(core_ctx *core, const uint8_t *raw, uint32_t seq) {
    // The setup packet is little-endian, with wValue at byte 2, wIndex at 4 and wLength at 6. A
    // wValue of 0x0302 asks for type 3, a string, with index 2.
    const uint16_t wValue = le16_get(raw + 2), wIndex = le16_get(raw + 4), wLength = le16_get(raw + 6);
    const uint8_t type = uint8_t(wValue >> 8), index = uint8_t(wValue);
    if (wValue > 0x10FF) {
        CORE_LOG("get_device_descriptor_out_range %u", wValue);
        return HSU_OS_ENOTSUP;
    }
    CORE_LOG("wValue %u, wLength %u", wValue, wLength);
    uint8_t *buf = core_ep0_buffer(core);
    const core_device_info &d = core->device_info;
    switch (type) {
    case DESC_DEVICE: {
        const uint16_t bcd =
            core->speed == CORE_SPEED_SUPER && !hsu_platform_is_hs_only() ? kBcdUsb3 : (d.bcd_usb ? d.bcd_usb : kBcdUsb2);
        // Remembered for the BOS request, which is answered according to the version the host was
        // last told.
        core->last_bcd_usb = bcd;
        const uint8_t dev[18] = {18,
                                 DESC_DEVICE,
                                 uint8_t(bcd),
                                 uint8_t(bcd >> 8),
                                 d.dev_class,
                                 d.dev_subclass,
                                 d.dev_protocol,
                                 control_mps(core),
                                 uint8_t(d.vendor_id),
                                 uint8_t(d.vendor_id >> 8),
                                 uint8_t(d.product_id),
                                 uint8_t(d.product_id >> 8),
                                 uint8_t(d.release),
                                 uint8_t(d.release >> 8),
                                 core->manufacturer_slot,
                                 core->product_slot,
                                 core->serial_slot,
                                 core->config_list_count};
        memcpy(buf, dev, sizeof dev);
        return reply(core, sizeof dev, wLength, seq);
    }
    case DESC_CONFIG:
    case DESC_OTHER_SPEED: {
        uint8_t speed = core->speed;
        if (type == DESC_OTHER_SPEED) {
            if (core->full_speed_only) return HSU_OS_EINVAL;
            if (core->max_speed <= CORE_SPEED_FULL) {
                CORE_LOG("CORE, no_other_speed_config, max_spd FULL_SPEED");
                return HSU_OS_EINVAL;
            }
            // A device running at high speed describes full speed, and one at another speed
            // describes high speed.
            speed = core->speed == CORE_SPEED_HIGH ? uint8_t(CORE_SPEED_FULL) : uint8_t(CORE_SPEED_HIGH);
        }
        // An unknown speed would index past the packet size table and end in ERR_FATAL there.
        if (speed > CORE_SPEED_SUPER) speed = CORE_SPEED_HIGH;
        // The other-speed request ignores the host's index and describes the first configuration.
        // An index out of range isn't refused here but in build_config.
        const uint8_t config_index = type == DESC_OTHER_SPEED ? 0 : index;
        if (config_index < core->config_list_count) {
            const uint32_t total = config_total_length(core->configs[config_index], speed);
            // The long request is allocated only when the normal one is too small, and is then
            // kept for later replies. It is replaced only by a larger one.
            if (total > kCoreReqSize && (core->ep0_long_req == nullptr || core->ep0_long_req->buffer_size < total)) {
                core_request *req = core_request_alloc(total, nullptr);
                if (req == nullptr) {
                    CORE_LOG("CORE, failed_allocate_long_req, %u byte", total);
                    return HSU_OS_ENOMEM;
                }
                // The old request is freed after the new one was obtained, so a failed allocation
                // leaves the core with what it had. The buffer address is then fetched again,
                // because the request behind it has changed.
                if (core->ep0_long_req != nullptr) core_request_free(core->ep0_long_req);
                core->ep0_long_req = req;
                buf = core_ep0_buffer(core);
            }
        }
        core_request *req = core->ep0_long_req != nullptr ? core->ep0_long_req : core->ep0_req;
        const int n = build_config(core, config_index, speed, type, buf, req->buffer_size);
        if (n < 0) return n;
        return reply(core, uint32_t(n), wLength, seq);
    }
    case DESC_STRING: return string_descriptor(core, index, wIndex, wLength, seq);
    case DESC_QUALIFIER: {
        // The qualifier tells how the device would behave at the other of full and high speed, so
        // it makes no sense for a device limited to full speed or running at super speed.
        if (core->full_speed_only || core->speed == CORE_SPEED_SUPER) return HSU_OS_EINVAL;
        const uint16_t bcd = d.bcd_usb ? d.bcd_usb : kBcdUsb2;
        const uint8_t q[10] = {10, DESC_QUALIFIER, uint8_t(bcd), uint8_t(bcd >> 8), d.dev_class, d.dev_subclass,
                               d.dev_protocol, control_mps(core), core->config_list_count, 0};
        memcpy(buf, q, sizeof q);
        return reply(core, sizeof q, wLength, seq);
    }
    case DESC_BOS: {
        // Refused until a device descriptor with a version other than 2.00 has been sent, since
        // last_bcd_usb is 0 before the first one. A version such as 0x0210 is enough; super speed
        // isn't required.
        if (core->last_bcd_usb == kBcdUsb2 || core->last_bcd_usb == 0) return HSU_OS_ENOTSUP;
        // The total length of 22 and the count of 2 in the header must follow the table: 5 + 7 +
        // 10 bytes, two capabilities.
        const uint8_t bos[22] = {5,  DESC_BOS, 22, 0, 2,                                         // header
                                 7,  DESC_CAPABILITY, 2, 0x06, 0, 0, 0,                          // USB 2.0 extension
                                 10, DESC_CAPABILITY, 3, 0, 0x0E, 0, 1, 0, 0, 0};                // super speed
        memcpy(buf, bos, sizeof bos);
        return reply(core, sizeof bos, wLength, seq);
    }
    default: return HSU_OS_ENOTSUP;
    }
}

}  // namespace jslave

extern "C" {

// Takes the lowest free slot, where null means free. Only the pointer is stored, so the string
// must stay valid until its slot is released or changed. 0 means the table is full, and in a
// descriptor it means no string. Slot n sits at strings[n - 1].
uint8_t core_add_string_descriptor(core_ctx *core, const char *string, uint8_t kind) {
    (void)kind;   // no kind has a fixed index here
    for (uint8_t slot = 1; slot <= CORE_STRING_SLOTS; ++slot) {
        if (core->strings[slot - 1] == nullptr) {
            core->strings[slot - 1] = string;
            return slot;
        }
    }
    return 0;
}

void core_release_string_descriptor(core_ctx *core, uint8_t index) {
    if (index >= 1 && index <= CORE_STRING_SLOTS) core->strings[index - 1] = nullptr;
}

// Keeps the index the host may already have been given. A null string frees the slot, and index 0
// or one past the table is ignored.
void core_change_string_descriptor(core_ctx *core, uint8_t index, const char *string) {
    if (index >= 1 && index <= CORE_STRING_SLOTS) core->strings[index - 1] = string;
}

// Null stands both for an index outside the table and for an empty slot; string_descriptor then
// tries the callback.
const char *core_get_string_descriptor(core_ctx *core, uint8_t index) {
    return index >= 1 && index <= CORE_STRING_SLOTS ? core->strings[index - 1] : nullptr;
}

// A nonzero code makes string_descriptor answer index 0xEE with the Microsoft signature; 0 turns
// that off again.
void core_set_ms_os_vendor_code(core_ctx *core, uint8_t code) { core->ms_os_vendor_code = code; }

void core_clear_ms_os_vendor_code(core_ctx *core) { core->ms_os_vendor_code = 0; }

}  // extern "C"
