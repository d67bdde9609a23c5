// One setter and one getter per option of the message record.
#include <algorithm>
#include <cstring>

#include "coap_internal.h"

using namespace coap_impl;

namespace {

using Packet = zvapi_Coap_Packet_t;
// Fields are named by member pointers so that a missing record is refused
// before any of its fields is reached.
using Bytes = uint8_t (Packet::*)[8];
using ByteLen = uint8_t Packet::*;
using Text = const uint8_t *Packet::*;
using TextLen = uint32_t Packet::*;

// Serves the options kept in 8-byte arrays inside the record: ETag, If-Match and the token. The
// value is copied, so the caller's buffer may go away afterwards. The result is the length stored,
// which can be less than the length given: 12 bytes store the first 8 and return 8.
int set_bytes(Packet *msg, uint16_t number, Bytes field, ByteLen field_len, const uint8_t *value,
              size_t length) {
    if (msg == nullptr || (value == nullptr && length > 0)) return -1;
    // The length is cut before the copy, and the copy uses the cut length, so it cannot run past
    // the array. Bytes beyond the new length keep their old content, so readers must go by the
    // length.
    msg->*field_len = uint8_t(std::min<size_t>(length, 8));
    // An empty value may come with a null pointer, so the copy is skipped. The option is still
    // marked and counts as present with length 0.
    if (msg->*field_len > 0) std::memcpy(msg->*field, value, msg->*field_len);
    mark(*msg, number);
    return msg->*field_len;
}

// The caller chooses the result for a missing record or unmarked option: -1 for ETag and token, 0
// for If-Match, where absent and empty therefore look alike. *value is then left untouched.
// Otherwise it points into the record itself and lasts only as long as the record.
int get_bytes(const Packet *msg, uint16_t number, Bytes field, ByteLen len, const uint8_t **value,
              int absent) {
    if (msg == nullptr || !marked(*msg, number)) return absent;
    if (value != nullptr) *value = msg->*field;
    return msg->*len;
}

// Stores the pointer without copying the text, so the text must stay valid and unchanged for as
// long as the record is used. A length above 65535 is refused before anything is written, not cut
// as in set_bytes.
int set_text(Packet *msg, uint16_t number, Text field, TextLen field_len, const char *text, size_t length) {
    if (msg == nullptr || (text == nullptr && length > 0) || length > UINT16_MAX) return -1;
    msg->*field = reinterpret_cast<const uint8_t *>(text);
    msg->*field_len = uint32_t(length);
    mark(*msg, number);
    return int(length);
}

// The text comes back exactly as it was stored and need not be terminated; the returned length is
// its only bound.
int get_text(const Packet *msg, uint16_t number, Text field, TextLen len, const char **text, int absent) {
    if (msg == nullptr || !marked(*msg, number)) return absent;
    if (text != nullptr) *text = reinterpret_cast<const char *>(msg->*field);
    return int(msg->*len);
}

// T follows from the field and V from the argument, so the cast lets a plain int fill a narrower
// field, as If-None-Match does with 1. Success is 1, not the value stored.
template <typename T, typename V>
int set_value(Packet *msg, uint16_t number, T Packet::*field, V value) {
    if (msg == nullptr) return -1;
    msg->*field = T(value);
    mark(*msg, number);
    return 1;
}

// Leaves *value alone when the option is not marked; coap_get_max_age depends on this to keep its
// default.
template <typename T, typename V>
int get_value(const Packet *msg, uint16_t number, T Packet::*field, V *value) {
    if (msg == nullptr || !marked(*msg, number)) return -1;
    if (value != nullptr) *value = V(msg->*field);
    return 1;
}

// Splits text at sep into a fresh element list after skipping one lead.
int set_list(zvapi_Coap_Packet_t *msg, uint16_t number, const char *text, size_t length, char lead,
             char sep, TX_BYTE_POOL *pool) {
    if (msg == nullptr || (text == nullptr && length > 0)) return -1;
    coap_multi_option **list = element_list(*msg, number);
    // The old list goes before the new text is read, so text must not point into the elements
    // being replaced.
    free_elements(list, pool);
    // Marked before any element is added, so an empty text still counts as a set option. A -1 from
    // the loop below also leaves the option marked.
    mark(*msg, number);
    // Only one lead is dropped: "/a/b" gives "a" and "b", while "//a" gives an empty element and
    // "a".
    if (length > 0 && text[0] == lead) {
        ++text;
        --length;
    }
    // Both "" and a lone lead end here with no element at all, unlike coap_set_uri_path_whole,
    // which makes an empty one.
    if (length == 0) return 0;
    int count = 0;
    // Empty pieces are kept. "/a//b/" is "a//b/" after the lead and gives "a", "", "b" and "",
    // count 4. For the last one, at equals length, memchr searches zero bytes and the loop ends.
    for (size_t at = 0;;) {
        const void *hit = std::memchr(text + at, sep, length - at);
        const size_t end = hit != nullptr ? size_t(static_cast<const char *>(hit) - text) : length;
        // An element's length is a single byte, so a piece over 255 bytes fails instead of being
        // cut.
        if (end - at > UINT8_MAX) return -1;
        if (!append_element(list, reinterpret_cast<const uint8_t *>(text + at), uint8_t(end - at), pool))
            return -1;
        ++count;
        if (hit == nullptr) return count;
        at = end + 1;
    }
}

// A new terminated text of a list's elements, each after prefix (if any).
int get_list(const zvapi_Coap_Packet_t *msg, uint16_t number, const char *prefix, char **text,
             TX_BYTE_POOL *pool) {
    if (msg == nullptr || text == nullptr || !marked(*msg, number)) return -1;
    // Only the first character of prefix is used; pn is both the switch and the number of bytes it
    // adds per element.
    const size_t pn = prefix != nullptr ? 1 : 0;
    size_t total = 0;
    // This pass sizes the text and the next one fills it, so both must count each element alike or
    // the buffer is overrun.
    for (const coap_multi_option *e = element_list(*msg, number); e != nullptr; e = e->next)
        total += pn + e->len;
    char *out = static_cast<char *>(coap_mem_alloc(pool, total + 1));
    if (out == nullptr) return -1;
    size_t at = 0;
    for (const coap_multi_option *e = element_list(*msg, number); e != nullptr; e = e->next) {
        if (pn) out[at++] = *prefix;
        if (e->len > 0 && e->value != nullptr) std::memcpy(out + at, e->value, e->len);
        at += e->len;
    }
    out[at] = '\0';
    *text = out;
    // The length leaves out the terminator. Path elements "a" and "b" give "/a/b" and 4; a marked
    // option without elements gives "" and 0, not -1. The text is the caller's to free to the same
    // pool.
    return int(at);
}

// A power of two shares no bit with the number below it: 64 & 63 is 0 and passes, 48 & 47 is 32
// and fails.
bool block_size_valid(uint16_t size) { return size >= 16 && size <= 1024 && (size & (size - 1)) == 0; }

// Names one block option's number and fields, so that set_block and get_block serve both Block1
// and Block2.
struct BlockFields {
    uint16_t number;
    uint32_t Packet::*num;
    uint8_t Packet::*more;
    uint16_t Packet::*size;
    uint32_t Packet::*offset;
};
constexpr BlockFields kBlock2 = {ZVAPI_COAP_OPTION_BLOCK2, &Packet::block2_num, &Packet::block2_more,
                                 &Packet::block2_size, &Packet::block2_offset};
constexpr BlockFields kBlock1 = {ZVAPI_COAP_OPTION_BLOCK1, &Packet::block1_num, &Packet::block1_more,
                                 &Packet::block1_size, &Packet::block1_offset};

int set_block(Packet *msg, const BlockFields &f, uint32_t num, uint8_t more, uint16_t size) {
    // Block numbers have 20 bits. Everything is checked before the first write, so a refused call
    // leaves the old block values whole.
    if (msg == nullptr || num > 0xFFFFF || !block_size_valid(size)) return -1;
    msg->*f.num = num;
    msg->*f.more = more ? 1 : 0;
    msg->*f.size = size;
    // Block 3 of size 64 starts at 192. The largest product, 1048575 * 1024, still fits in 32
    // bits.
    msg->*f.offset = num * size;
    mark(*msg, f.number);
    return 1;
}

// Each output may be null when the caller does not need it; none is written when the option is
// absent.
int get_block(const Packet *msg, const BlockFields &f, uint32_t *num, uint8_t *more, uint16_t *size,
              uint32_t *offset) {
    if (msg == nullptr || !marked(*msg, f.number)) return -1;
    if (num != nullptr) *num = msg->*f.num;
    if (more != nullptr) *more = msg->*f.more;
    if (size != nullptr) *size = msg->*f.size;
    if (offset != nullptr) *offset = msg->*f.offset;
    return 1;
}

}  // namespace

extern "C" {

int coap_set_content_format(zvapi_Coap_Packet_t *m, uint16_t v) {
    return set_value(m, ZVAPI_COAP_OPTION_CONTENT_FORMAT, &Packet::content_format, v);
}
int coap_get_content_format(const zvapi_Coap_Packet_t *m, uint16_t *v) {
    return get_value(m, ZVAPI_COAP_OPTION_CONTENT_FORMAT, &Packet::content_format, v);
}

// Calls add up instead of replacing: the record holds two formats, and a third is dropped while
// the result stays 2.
int coap_set_accept(zvapi_Coap_Packet_t *m, uint16_t v) {
    if (m == nullptr) return -1;
    if (m->accept_count < 2) m->accept[m->accept_count++] = v;
    mark(*m, ZVAPI_COAP_OPTION_ACCEPT);
    return m->accept_count;
}
int coap_get_accept(const zvapi_Coap_Packet_t *m, const uint16_t **v) {
    if (m == nullptr || !marked(*m, ZVAPI_COAP_OPTION_ACCEPT)) return -1;
    if (v != nullptr) *v = m->accept;
    return m->accept_count;
}

int coap_set_max_age(zvapi_Coap_Packet_t *m, uint32_t v) {
    return set_value(m, ZVAPI_COAP_OPTION_MAX_AGE, &Packet::max_age, v);
}
// The default is written first and replaced only if the option is marked. The result is 1 even
// without a record, so it does not tell whether the option was present.
int coap_get_max_age(const zvapi_Coap_Packet_t *m, uint32_t *v) {
    if (v != nullptr) *v = COAP_MAX_AGE_DEFAULT;
    if (m != nullptr) get_value(m, ZVAPI_COAP_OPTION_MAX_AGE, &Packet::max_age, v);
    return 1;
}

int coap_set_etag(zvapi_Coap_Packet_t *m, const uint8_t *v, size_t n) {
    return set_bytes(m, ZVAPI_COAP_OPTION_ETAG, &Packet::etag, &Packet::etag_len, v, n);
}
int coap_get_etag(const zvapi_Coap_Packet_t *m, const uint8_t **v) {
    return get_bytes(m, ZVAPI_COAP_OPTION_ETAG, &Packet::etag, &Packet::etag_len, v, -1);
}
int coap_set_if_match(zvapi_Coap_Packet_t *m, const uint8_t *v, size_t n) {
    return set_bytes(m, ZVAPI_COAP_OPTION_IF_MATCH, &Packet::if_match, &Packet::if_match_len, v, n);
}
int coap_get_if_match(const zvapi_Coap_Packet_t *m, const uint8_t **v) {
    return get_bytes(m, ZVAPI_COAP_OPTION_IF_MATCH, &Packet::if_match, &Packet::if_match_len, v, 0);
}
int coap_set_token(zvapi_Coap_Packet_t *m, const uint8_t *v, size_t n) {
    return set_bytes(m, ZVAPI_COAP_OPTION_TOKEN, &Packet::token, &Packet::token_len, v, n);
}
int coap_get_token(const zvapi_Coap_Packet_t *m, const uint8_t **v) {
    return get_bytes(m, ZVAPI_COAP_OPTION_TOKEN, &Packet::token, &Packet::token_len, v, -1);
}

int coap_set_if_none_match(zvapi_Coap_Packet_t *m) {
    return set_value(m, ZVAPI_COAP_OPTION_IF_NONE_MATCH, &Packet::if_none_match, 1);
}
// Reads the field without consulting the option map, so the field must be 0 in a record where the
// option was never set.
int coap_get_if_none_match(const zvapi_Coap_Packet_t *m) { return m != nullptr ? m->if_none_match : 0; }

int coap_set_uri_host(zvapi_Coap_Packet_t *m, const char *t, size_t n) {
    return set_text(m, ZVAPI_COAP_OPTION_URI_HOST, &Packet::uri_host, &Packet::uri_host_len, t, n);
}
int coap_get_uri_host(const zvapi_Coap_Packet_t *m, const char **t) {
    return get_text(m, ZVAPI_COAP_OPTION_URI_HOST, &Packet::uri_host, &Packet::uri_host_len, t, -1);
}
int coap_set_proxy_uri(zvapi_Coap_Packet_t *m, const char *t, size_t n) {
    return set_text(m, ZVAPI_COAP_OPTION_PROXY_URI, &Packet::proxy_uri, &Packet::proxy_uri_len, t, n);
}
int coap_get_proxy_uri(const zvapi_Coap_Packet_t *m, const char **t) {
    return get_text(m, ZVAPI_COAP_OPTION_PROXY_URI, &Packet::proxy_uri, &Packet::proxy_uri_len, t, 0);
}
// Skips every leading '?', where set_list skips one. The record then points past them into the
// caller's text, and the result counts only what is left.
int coap_set_location_query(zvapi_Coap_Packet_t *m, const char *t, size_t n) {
    while (t != nullptr && n > 0 && *t == '?') {
        ++t;
        --n;
    }
    return set_text(m, ZVAPI_COAP_OPTION_LOCATION_QUERY, &Packet::location_query, &Packet::location_query_len, t, n);
}
int coap_get_location_query(const zvapi_Coap_Packet_t *m, const char **t) {
    return get_text(m, ZVAPI_COAP_OPTION_LOCATION_QUERY, &Packet::location_query, &Packet::location_query_len, t, -1);
}

int coap_set_uri_path(zvapi_Coap_Packet_t *m, const char *t, size_t n, TX_BYTE_POOL *pool) {
    return set_list(m, ZVAPI_COAP_OPTION_URI_PATH, t, n, '/', '/', pool);
}
int coap_set_location_path(zvapi_Coap_Packet_t *m, const char *t, size_t n, TX_BYTE_POOL *pool) {
    return set_list(m, ZVAPI_COAP_OPTION_LOCATION_PATH, t, n, '/', '/', pool);
}
int coap_set_uri_query(zvapi_Coap_Packet_t *m, const char *t, size_t n, TX_BYTE_POOL *pool) {
    return set_list(m, ZVAPI_COAP_OPTION_URI_QUERY, t, n, '?', '&', pool);
}
int coap_set_uri_path_whole(zvapi_Coap_Packet_t *m, const char *t, size_t n, TX_BYTE_POOL *pool) {
    // The length is checked before the old path is freed, so a text that is too long leaves that
    // path in place.
    if (m == nullptr || n > UINT8_MAX) return -1;
    free_elements(&m->uri_path, pool);
    mark(*m, ZVAPI_COAP_OPTION_URI_PATH);
    if (t == nullptr || n == 0) {
        // An empty path becomes one element of length 0, which coap_get_uri_path reads back as
        // "/"; coap_set_uri_path with "" reads back as "".
        auto *e = static_cast<coap_multi_option *>(coap_mem_alloc(pool, sizeof(coap_multi_option)));
        if (e == nullptr) return -1;
        *e = {};
        e->by_ref = 1;
        m->uri_path = e;
        return 1;
    }
    // The text stays one element with any '/' inside it, and the result is 1 however long it is.
    return append_element(&m->uri_path, reinterpret_cast<const uint8_t *>(t), uint8_t(n), pool) ? 1 : -1;
}
int coap_get_uri_path(const zvapi_Coap_Packet_t *m, char **t, TX_BYTE_POOL *pool) {
    return get_list(m, ZVAPI_COAP_OPTION_URI_PATH, "/", t, pool);
}
int coap_get_location_path(const zvapi_Coap_Packet_t *m, char **t, TX_BYTE_POOL *pool) {
    return get_list(m, ZVAPI_COAP_OPTION_LOCATION_PATH, "/", t, pool);
}
int coap_get_uri_query(const zvapi_Coap_Packet_t *m, char **t, TX_BYTE_POOL *pool) {
    return get_list(m, ZVAPI_COAP_OPTION_URI_QUERY, nullptr, t, pool);
}

int coap_set_observe(zvapi_Coap_Packet_t *m, uint32_t v) {
    // Observe is a 24-bit number, so higher bits are dropped without an error: 0x1000005 is stored
    // as 5.
    return set_value(m, ZVAPI_COAP_OPTION_OBSERVE, &Packet::observe, v & 0xFFFFFFu);
}
int coap_get_observe(const zvapi_Coap_Packet_t *m, uint32_t *v) {
    return get_value(m, ZVAPI_COAP_OPTION_OBSERVE, &Packet::observe, v);
}
int coap_set_uri_port(zvapi_Coap_Packet_t *m, uint16_t v) {
    return set_value(m, ZVAPI_COAP_OPTION_URI_PORT, &Packet::uri_port, v);
}
int coap_get_uri_port(const zvapi_Coap_Packet_t *m, uint16_t *v) {
    return get_value(m, ZVAPI_COAP_OPTION_URI_PORT, &Packet::uri_port, v);
}

int coap_set_block2(zvapi_Coap_Packet_t *m, uint32_t num, uint8_t more, uint16_t size) {
    return set_block(m, kBlock2, num, more, size);
}
int coap_get_block2(const zvapi_Coap_Packet_t *m, uint32_t *num, uint8_t *more, uint16_t *size,
                    uint32_t *offset) {
    return get_block(m, kBlock2, num, more, size, offset);
}
int coap_set_block1(zvapi_Coap_Packet_t *m, uint32_t num, uint8_t more, uint16_t size) {
    return set_block(m, kBlock1, num, more, size);
}
int coap_get_block1(const zvapi_Coap_Packet_t *m, uint32_t *num, uint8_t *more, uint16_t *size,
                    uint32_t *offset) {
    return get_block(m, kBlock1, num, more, size, offset);
}

int coap_set_size2(zvapi_Coap_Packet_t *m, uint32_t v) { return set_value(m, ZVAPI_COAP_OPTION_SIZE, &Packet::size2, v); }
int coap_get_size2(const zvapi_Coap_Packet_t *m, uint32_t *v) {
    return get_value(m, ZVAPI_COAP_OPTION_SIZE, &Packet::size2, v);
}
int coap_set_size1(zvapi_Coap_Packet_t *m, uint32_t v) { return set_value(m, ZVAPI_COAP_OPTION_SIZE1, &Packet::size1, v); }
int coap_get_size1(const zvapi_Coap_Packet_t *m, uint32_t *v) {
    return get_value(m, ZVAPI_COAP_OPTION_SIZE1, &Packet::size1, v);
}

// The code belongs to the message header and is no option, so nothing is marked.
int coap_set_code(zvapi_Coap_Packet_t *m, uint8_t code) {
    if (m == nullptr) return -1;
    m->code = code;
    return 1;
}

int coap_set_payload(zvapi_Coap_Packet_t *m, const uint8_t *p, uint16_t n) {
    if (m == nullptr || (p == nullptr && n > 0)) return -1;
    // Only the pointer is kept; the bytes must outlive the record's use of them. The cast is
    // needed because the field is not const.
    m->payload = const_cast<uint8_t *>(p);
    m->payload_len = n;
    return n;
}
int coap_get_payload(const zvapi_Coap_Packet_t *m, const uint8_t **p) {
    // Cleared first, so the caller holds null whenever the result is 0, whether the record or its
    // payload is missing.
    if (p != nullptr) *p = nullptr;
    if (m == nullptr || m->payload_len == 0 || m->payload == nullptr) return 0;
    if (p != nullptr) *p = m->payload;
    return m->payload_len;
}

}  // extern "C"
