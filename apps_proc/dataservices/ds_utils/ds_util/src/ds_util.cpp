// The data services' small utilities.
#include "ds_util.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "byteorder.h"
#include "memheap.h"
#include "msg.h"

// Holds small independent helpers for names, addresses, TLV records, logging and heap calls. The
// parsers check their input before they touch the caller's results, so a refused call leaves the
// buffer and cursor as they were; the name translation instead presets its outputs to -1. The only
// state is one file-level record with the destination mask, which ds_log_set_mask adds to, and the
// level that ds_log compares against. It has no lock.
MSG_SSID_REGISTER(MSG_SSID_DS);

namespace {

constexpr int kTargetId = 29;   // this system: the translation applies
constexpr char kPrefix[] = "rmnet_data";
constexpr int kMaxDevId = 15;
constexpr size_t kMacTextLen = 17;
constexpr int kLogMax = 128;

struct ds_util_state {
    uint32_t log_mask;
    int log_level;   // messages below it are dropped
};
// Static storage starts at zero, so the mask is empty and the level is 0 at first.
ds_util_state g;

}  // namespace

extern "C" {

int ds_get_conn_id_by_name(const char *dev_name, int *ep_type, int *iface_id, int *mux_id) {
    // Done ahead of the argument check, so that even when one pointer is missing the outputs that
    // were given read -1.
    if (ep_type != nullptr) *ep_type = -1;
    if (iface_id != nullptr) *iface_id = -1;
    if (mux_id != nullptr) *mux_id = -1;
    if (dev_name == nullptr || ep_type == nullptr || iface_id == nullptr || mux_id == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Invalid parameters");
        return -1;
    }
    if (kTargetId != 29) return -1;
    // Ten characters, leaving out the terminator, so dev_name[n] is the one right after the
    // prefix.
    const size_t n = sizeof kPrefix - 1;
    if (strncmp(dev_name, kPrefix, n) != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Invalid dev id [%s] passed", dev_name);
        return -1;
    }
    // "rmnet_data3" gives 3 and multiplexer id 4. A name that stops after the prefix gives 0 - 48
    // = -48 and is refused below.
    const int d = dev_name[n] - '0';
    if (d < 0 || d > kMaxDevId) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Invalid dev id [%s] passed", dev_name);
        return -1;
    }
    *ep_type = DS_EP_TYPE_BAM_DMUX;
    *iface_id = 0;
    *mux_id = d + 1;
    return 0;
}

int ds_get_num_bits_set_count(uint32_t value) {
    int count = 0;
    // Each round clears the lowest set bit, so the loop runs once per set bit: 12 (1100) becomes
    // 8, then 0, and counts 2.
    for (uint32_t v = value; v != 0; v &= v - 1) ++count;
    MSG_LOG(MSG_LVL_LOW, "ds_get_num_bits_set_count: number of bits set in input=%u is %d", value, count);
    return count;
}

int ds_mac_addr_parse(const char *text, uint8_t out[6]) {
    if (text == nullptr || out == nullptr) return 0;
    // Looks at no more than 18 characters, enough to tell a longer text from one of exactly 17.
    // The fixed offsets below depend on this length.
    if (strnlen(text, kMacTextLen + 1) != kMacTextLen) return 0;
    if (strcmp(text, "00:00:00:00:00:00") == 0) return 0;
    // Collected locally so that a bad pair late in the text leaves out untouched.
    uint8_t mac[6];
    for (int i = 0; i < 6; ++i) {
        // Pair i starts at i * 3 with its separator at i * 3 + 2. The last pair sits at 15 and 16
        // and has no separator to check.
        const int hi = ds_hex_to_dec(text[i * 3]), lo = ds_hex_to_dec(text[i * 3 + 1]);
        if (hi < 0 || lo < 0) return 0;
        if (i < 5 && text[i * 3 + 2] != ':' && text[i * 3 + 2] != '-') return 0;
        mac[i] = uint8_t(hi << 4 | lo);
    }
    memcpy(out, mac, sizeof mac);
    return 1;
}

void ds_mac_addr_format(const uint8_t mac[6], char out[18]) {
    if (mac == nullptr || out == nullptr) return;
    // Six pairs, five colons and the terminator fill the 18 bytes exactly.
    snprintf(out, 18, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

int ds_tlv_read(const uint8_t **cursor, int32_t *remaining, uint8_t *type, uint16_t *length,
                const uint8_t **value) {
    if (cursor == nullptr || *cursor == nullptr || remaining == nullptr || type == nullptr ||
        length == nullptr || value == nullptr || *remaining < 3)
        return -1;
    const uint8_t *p = *cursor;
    // The length bytes can be read because at least 3 bytes are known to remain.
    const uint16_t len = le16_get(p + 1);
    // With 10 bytes remaining, a length of 7 just fits and 8 is refused. Nothing has been stored
    // yet, so the caller's cursor and outputs stay as they were.
    if (*remaining - 3 < int32_t(len)) return -1;
    *type = p[0];
    *length = len;
    *value = p + 3;
    *cursor = p + 3 + len;
    *remaining -= 3 + int32_t(len);
    return int(len) + 3;
}

int ds_tlv_write(uint8_t **cursor, int32_t *remaining, uint8_t type, uint16_t length,
                 const uint8_t *value) {
    // A null value is accepted only with length 0, which writes a bare 3-byte header. The room is
    // checked for header and value together: length 4 needs 7 bytes.
    if (cursor == nullptr || *cursor == nullptr || remaining == nullptr ||
        (value == nullptr && length != 0) || *remaining < 3 + int32_t(length))
        return -1;
    uint8_t *p = *cursor;
    p[0] = type;
    le16_put(p + 1, length);
    if (length != 0) memcpy(p + 3, value, length);
    *cursor = p + 3 + length;
    *remaining -= 3 + int32_t(length);
    return int(length) + 3;
}

void ds_log_set_mask(const char *token) {
    // Each known token adds its bit to those already set, so several calls combine destinations.
    if (token != nullptr && strcmp(token, "zvxdm") == 0)
        g.log_mask |= DS_LOG_MASK_ZVXDM;
    else if (token != nullptr && strcmp(token, "adb") == 0)
        g.log_mask |= DS_LOG_MASK_ADB;
    else if (token != nullptr && strcmp(token, "stdout") == 0)
        g.log_mask |= DS_LOG_MASK_STDOUT;
    else
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "ds_log_set_mask: %s token not recognized",
                        token != nullptr ? token : "(null)");
}

uint32_t ds_log_get_mask(void) { return g.log_mask; }

void ds_format_log_msg(char *buf, int size, const char *format, ...) {
    if (buf == nullptr || size <= 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "ds_format_log_msg: Bad Param buf_ptr:[%p], buf_size:%d", (void *)buf, size);
        return;
    }
    if (format == nullptr) {
        buf[0] = '\0';
        return;
    }
    va_list ap;
    va_start(ap, format);
    // The size is known to be positive here; a negative one would turn into a huge size_t. Text
    // that is too long is cut and still terminated.
    vsnprintf(buf, size_t(size), format, ap);
    va_end(ap);
}

void ds_log(int level, int line, const char *format, ...) {
    if (level < g.log_level || format == nullptr) return;
    char text[kLogMax];
    // The prefix takes at most 13 characters, 11 for the lowest int plus ": ", so at least 115
    // bytes are left for the message.
    const int head = snprintf(text, sizeof text, "%d: ", line);
    va_list ap;
    va_start(ap, format);
    vsnprintf(text + head, sizeof text - size_t(head), format, ap);
    va_end(ap);
    // Passed as an argument to "%s", so a percent sign in the finished text is not taken as a
    // format again.
    MSG_LOG_SPRINTF(MSG_LVL_HIGH, "%s", text);
}

void *ds_malloc(size_t size) { return sys_malloc(size); }
void ds_free(void *ptr) { sys_free(ptr); }

int ds_atoi(const char *text) { return text == nullptr ? -1 : text[0] - '0'; }

int ds_hex_to_dec(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // extern "C"
