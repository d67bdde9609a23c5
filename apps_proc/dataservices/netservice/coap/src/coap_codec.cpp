// CoAP datagrams to message records and back.
#include <cstring>

#include "coap_internal.h"

using namespace coap_impl;

const char *coap_error_text = "";

namespace coap_impl {
void set_error(const char *text) { coap_error_text = text; }
}  // namespace coap_impl

namespace {

constexpr uint8_t kPayloadMarker = 0xFF;

uint32_t read_uint(const uint8_t *p, uint16_t len) {
    uint32_t v = 0;
    for (uint16_t i = 0; i < len; ++i) v = v << 8 | p[i];
    return v;
}

// Reads bytes only inside [data, data + length): every step checks first.
class Reader {
public:
    Reader(const uint8_t *data, uint32_t length) : p_(data), end_(data + length) {}
    bool done() const { return p_ == end_; }
    uint32_t left() const { return uint32_t(end_ - p_); }
    const uint8_t *at() const { return p_; }
    bool byte(uint8_t &b) {
        if (p_ == end_) return false;
        b = *p_++;
        return true;
    }
    bool skip(uint32_t n) {
        if (n > left()) return false;
        p_ += n;
        return true;
    }
    // The value of a delta or length nibble with its extension bytes.
    bool extended(uint8_t nibble, uint32_t &value) {
        uint8_t a = 0, b = 0;
        if (nibble < 13) {
            value = nibble;
        } else if (nibble == 13) {
            if (!byte(a)) return false;
            value = 13u + a;
        } else {
            if (!byte(a) || !byte(b)) return false;
            value = 269u + (uint32_t(a) << 8 | b);
        }
        return true;
    }

private:
    const uint8_t *p_;
    const uint8_t *end_;
};

struct Parse {
    zvapi_Coap_Packet_t &m;
    TX_BYTE_POOL *pool;

    int fail(int code, const char *text) {
        set_error(text);
        return code;
    }

    // Location-Query values joined with "&" in one copy the record owns.
    bool join_location_query(const uint8_t *value, uint16_t len) {
        const uint32_t old = m.held_location_query != nullptr ? m.location_query_len : 0;
        const uint32_t total = old + (m.held_location_query != nullptr ? 1u : 0u) + len;
        auto *text = static_cast<uint8_t *>(coap_mem_alloc(pool, total));
        if (text == nullptr) return false;
        uint32_t at = 0;
        if (m.held_location_query != nullptr) {
            std::memcpy(text, m.held_location_query, old);
            text[old] = '&';
            at = old + 1;
            coap_mem_free(pool, m.held_location_query);
        }
        if (len > 0) std::memcpy(text + at, value, len);
        m.held_location_query = text;
        m.location_query = text;
        m.location_query_len = total;
        return true;
    }

    // One option instance; 0 or a parse result.
    int option(uint16_t n, const uint8_t *v, uint16_t len) {
        switch (n) {
        case ZVAPI_COAP_OPTION_IF_MATCH:
            m.if_match_len = uint8_t(len < 8 ? len : 8);
            std::memcpy(m.if_match, v, m.if_match_len);
            break;
        case ZVAPI_COAP_OPTION_ETAG:
            m.etag_len = uint8_t(len < 8 ? len : 8);
            std::memcpy(m.etag, v, m.etag_len);
            break;
        case ZVAPI_COAP_OPTION_URI_HOST: {
            // A copy: the caller may free or reuse the datagram.
            auto *text = static_cast<uint8_t *>(coap_mem_alloc(pool, len));
            if (text == nullptr) return fail(COAP_NO_MEMORY, "Out of memory");
            std::memcpy(text, v, len);
            coap_mem_free(pool, m.held_uri_host);
            m.held_uri_host = text;
            m.uri_host = text;
            m.uri_host_len = len;
            break;
        }
        case ZVAPI_COAP_OPTION_IF_NONE_MATCH: m.if_none_match = 1; break;
        case ZVAPI_COAP_OPTION_OBSERVE: m.observe = read_uint(v, len) & 0xFFFFFFu; break;
        case ZVAPI_COAP_OPTION_URI_PORT: m.uri_port = uint16_t(read_uint(v, len)); break;
        case ZVAPI_COAP_OPTION_CONTENT_FORMAT: m.content_format = uint16_t(read_uint(v, len)); break;
        case ZVAPI_COAP_OPTION_MAX_AGE: m.max_age = read_uint(v, len); break;
        case ZVAPI_COAP_OPTION_SIZE: m.size2 = read_uint(v, len); break;
        case ZVAPI_COAP_OPTION_SIZE1: m.size1 = read_uint(v, len); break;
        case ZVAPI_COAP_OPTION_LOCATION_PATH:
        case ZVAPI_COAP_OPTION_URI_PATH:
        case ZVAPI_COAP_OPTION_URI_QUERY:
            if (len > UINT8_MAX) return fail(COAP_BAD_REQUEST, "Option value too long");
            if (!append_element(element_list(m, n), v, uint8_t(len), pool))
                return fail(COAP_NO_MEMORY, "Out of memory");
            break;
        case ZVAPI_COAP_OPTION_ACCEPT:
            if (m.accept_count < 2) m.accept[m.accept_count++] = uint16_t(read_uint(v, len));
            break;
        case ZVAPI_COAP_OPTION_LOCATION_QUERY:
            if (!join_location_query(v, len)) return fail(COAP_NO_MEMORY, "Out of memory");
            break;
        case ZVAPI_COAP_OPTION_BLOCK2:
        case ZVAPI_COAP_OPTION_BLOCK1: {
            const uint32_t b = read_uint(v, len);
            const uint32_t szx = b & 7u;
            const bool one = n == ZVAPI_COAP_OPTION_BLOCK1;
            (one ? m.block1_num : m.block2_num) = b >> 4;
            (one ? m.block1_more : m.block2_more) = uint8_t(b >> 3 & 1u);
            (one ? m.block1_size : m.block2_size) = uint16_t(16u << szx);
            (one ? m.block1_offset : m.block2_offset) = (b & ~0xFu) << szx;
            break;
        }
        case ZVAPI_COAP_OPTION_PROXY_URI:
            m.proxy_uri = v;
            m.proxy_uri_len = len;
            mark(m, n);
            return fail(COAP_PROXYING_NOT_SUPPORTED, "This is a constrained server");
        default:
            if (coap_message_add_unknown_option(&m, n, v, len, pool) != 0)
                return fail(COAP_NO_MEMORY, "Out of memory");
            break;
        }
        if (known_option(n)) mark(m, n);
        if (coap_message_add_option_order(&m, n, pool) != 0) return fail(COAP_NO_MEMORY, "Out of memory");
        return COAP_OK;
    }

    int run(const uint8_t *data, uint32_t length) {
        if (length < 4) return fail(COAP_BAD_REQUEST, "Message shorter than its header");
        if (length > UINT16_MAX) return fail(COAP_BAD_REQUEST, "Message too long");
        m.raw = const_cast<uint8_t *>(data);
        m.raw_len = uint16_t(length);
        m.version = data[0] >> 6;
        m.type = data[0] >> 4 & 3u;
        m.token_len = data[0] & 0xFu;
        if (m.token_len > COAP_MAX_TOKEN_LEN) m.token_len = COAP_MAX_TOKEN_LEN;
        m.code = data[1];
        m.msg_id = uint16_t(data[2] << 8 | data[3]);
        if (m.version != 1) return fail(COAP_BAD_REQUEST, "CoAP version must be 1");

        Reader r(data + 4, length - 4);
        if (m.token_len > 0) {
            if (r.left() < m.token_len) return fail(COAP_BAD_REQUEST, "Token runs past the message");
            std::memcpy(m.token, r.at(), m.token_len);
            r.skip(m.token_len);
            mark(m, ZVAPI_COAP_OPTION_TOKEN);
        }

        uint32_t number = 0;
        uint8_t head = 0;
        while (r.byte(head)) {
            if ((head & 0xF0u) == 0xF0u) return payload(r);
            uint32_t delta = 0, len = 0;
            if (!r.extended(head >> 4, delta) || !r.extended(head & 0xFu, len) || len > r.left())
                return fail(COAP_BAD_REQUEST, "Option runs past the message");
            number += delta;
            if (number > UINT16_MAX) return fail(COAP_BAD_REQUEST, "Option number too large");
            if (m.option_order_count == UINT8_MAX) return fail(COAP_BAD_REQUEST, "Too many options");
            const int rc = option(uint16_t(number), r.at(), uint16_t(len));
            if (rc != COAP_OK) return rc;
            r.skip(len);
        }
        return COAP_OK;
    }

    int payload(Reader &r) {
        // A marker must be followed by a payload.
        if (r.done()) return fail(COAP_BAD_REQUEST, "Payload marker without payload");
        m.payload = static_cast<uint8_t *>(coap_mem_alloc(pool, r.left()));
        if (m.payload == nullptr) return fail(COAP_NO_MEMORY, "Out of memory");
        std::memcpy(m.payload, r.at(), r.left());
        m.payload_len = uint16_t(r.left());
        return COAP_OK;
    }
};

// ---- writing ------------------------------------------------------------

// Counts the bytes (buf null) or writes them; both walks are the same code,
// so the length bound is exactly what serializing writes.
class Writer {
public:
    explicit Writer(uint8_t *buf) : buf_(buf) {}
    uint32_t size() const { return n_; }
    void put(uint8_t b) {
        if (buf_ != nullptr) buf_[n_] = b;
        ++n_;
    }
    void put(const uint8_t *p, uint32_t len) {
        if (buf_ != nullptr && len > 0 && p != nullptr) std::memcpy(buf_ + n_, p, len);
        else if (buf_ != nullptr && len > 0) std::memset(buf_ + n_, 0, len);
        n_ += len;
    }
    void option(uint16_t number, const uint8_t *value, uint32_t len) {
        const uint32_t delta = uint32_t(number - last_);
        last_ = number;
        const auto nibble = [](uint32_t v) { return v < 13 ? v : v < 269 ? 13u : 14u; };
        put(uint8_t(nibble(delta) << 4 | nibble(len)));
        ext(delta);
        ext(len);
        put(value, len);
    }
    void uint_option(uint16_t number, uint32_t v) {
        uint8_t bytes[4];
        uint32_t len = 0;
        for (uint32_t x = v; x != 0; x >>= 8) ++len;
        for (uint32_t i = 0; i < len; ++i) bytes[i] = uint8_t(v >> (8 * (len - 1 - i)));
        option(number, bytes, len);
    }

private:
    void ext(uint32_t v) {
        if (v >= 269) {
            put(uint8_t((v - 269) >> 8));
            put(uint8_t(v - 269));
        } else if (v >= 13) {
            put(uint8_t(v - 13));
        }
    }
    uint8_t *buf_;
    uint32_t n_ = 0;
    uint16_t last_ = 0;
};

uint32_t block_value(uint32_t num, uint8_t more, uint16_t size) {
    uint32_t szx = 0;
    while (szx < 7 && (16u << szx) < size) ++szx;
    return num << 4 | (more ? 8u : 0u) | szx;
}

void write_text_split(Writer &w, uint16_t number, const uint8_t *text, uint32_t len, uint8_t sep) {
    uint32_t start = 0;
    for (uint32_t i = 0; i <= len; ++i) {
        if (i == len || text[i] == sep) {
            w.option(number, text + start, i - start);
            start = i + 1;
        }
    }
}

uint32_t walk(const zvapi_Coap_Packet_t &m, uint8_t *buf) {
    Writer w(buf);
    // An empty message (code 0.00) is its header alone: no token, options
    // or payload, whatever the record holds.
    const bool empty = m.code == 0;
    const uint8_t token_len = empty ? 0 : m.token_len < COAP_MAX_TOKEN_LEN ? m.token_len : COAP_MAX_TOKEN_LEN;
    w.put(uint8_t(1u << 6 | (m.type & 3u) << 4 | token_len));
    w.put(m.code);
    w.put(uint8_t(m.msg_id >> 8));
    w.put(uint8_t(m.msg_id));
    if (empty) return w.size();
    w.put(m.token, token_len);

    const coap_unknown_option *unknown = m.unknown_options;
    int last_multi = -1;
    for (const coap_option_order *o = m.option_order; o != nullptr; o = o->next) {
        const uint16_t n = o->number;
        if (!known_option(n)) {
            // Unknown options go out in the order of their own sorted list.
            while (unknown != nullptr && unknown->number < n) unknown = unknown->next;
            if (unknown != nullptr && unknown->number == n) {
                w.option(n, unknown->value, unknown->len);
                unknown = unknown->next;
            }
            continue;
        }
        if (!marked(m, n)) continue;
        switch (n) {
        case ZVAPI_COAP_OPTION_IF_MATCH: w.option(n, m.if_match, m.if_match_len > 8 ? 8 : m.if_match_len); break;
        case ZVAPI_COAP_OPTION_ETAG: w.option(n, m.etag, m.etag_len > 8 ? 8 : m.etag_len); break;
        case ZVAPI_COAP_OPTION_URI_HOST: w.option(n, m.uri_host, m.uri_host != nullptr ? m.uri_host_len : 0); break;
        case ZVAPI_COAP_OPTION_PROXY_URI:
            w.option(n, m.proxy_uri, m.proxy_uri != nullptr ? m.proxy_uri_len : 0);
            break;
        case ZVAPI_COAP_OPTION_IF_NONE_MATCH: w.option(n, nullptr, 0); break;
        case ZVAPI_COAP_OPTION_OBSERVE: w.uint_option(n, m.observe & 0xFFFFFFu); break;
        case ZVAPI_COAP_OPTION_URI_PORT: w.uint_option(n, m.uri_port); break;
        case ZVAPI_COAP_OPTION_CONTENT_FORMAT: w.uint_option(n, m.content_format); break;
        case ZVAPI_COAP_OPTION_MAX_AGE: w.uint_option(n, m.max_age); break;
        case ZVAPI_COAP_OPTION_SIZE: w.uint_option(n, m.size2); break;
        case ZVAPI_COAP_OPTION_SIZE1: w.uint_option(n, m.size1); break;
        case ZVAPI_COAP_OPTION_BLOCK2: w.uint_option(n, block_value(m.block2_num, m.block2_more, m.block2_size)); break;
        case ZVAPI_COAP_OPTION_BLOCK1: w.uint_option(n, block_value(m.block1_num, m.block1_more, m.block1_size)); break;
        default:
            // Multi-valued: the whole set once, at the first entry of its
            // number, so that a parsed message is written back as it came.
            if (last_multi == n) break;
            last_multi = n;
            if (n == ZVAPI_COAP_OPTION_ACCEPT) {
                for (uint8_t i = 0; i < m.accept_count && i < 2; ++i) w.uint_option(n, m.accept[i]);
            } else if (n == ZVAPI_COAP_OPTION_LOCATION_QUERY) {
                if (m.location_query != nullptr) write_text_split(w, n, m.location_query, m.location_query_len, '&');
            } else {
                for (const coap_multi_option *e = element_list(m, n); e != nullptr; e = e->next)
                    w.option(n, e->value, e->value != nullptr ? e->len : 0);
            }
            break;
        }
    }
    if (m.payload_len > 0 && m.payload != nullptr) {
        w.put(kPayloadMarker);
        w.put(m.payload, m.payload_len);
    }
    return w.size();
}

}  // namespace

extern "C" {

int coap_message_parse(zvapi_Coap_Packet_t *msg, const uint8_t *data, uint32_t length, TX_BYTE_POOL *pool) {
    if (msg == nullptr || (data == nullptr && length > 0)) {
        set_error("Missing message");
        return COAP_BAD_REQUEST;
    }
    *msg = {};
    Parse p{*msg, pool};
    const int rc = p.run(data, length);
    if (rc != COAP_OK) {
        coap_message_free_options(msg, pool);
        coap_mem_free(pool, msg->payload);
        msg->payload = nullptr;
        msg->payload_len = 0;
    }
    return rc;
}

uint32_t coap_message_length_bound(const zvapi_Coap_Packet_t *msg) {
    return msg != nullptr ? walk(*msg, nullptr) : 0;
}

int32_t coap_serialize_message(zvapi_Coap_Packet_t *msg, uint8_t *buffer) {
    if (msg == nullptr || buffer == nullptr) return -1;
    msg->raw = buffer;
    msg->version = 1;
    return int32_t(walk(*msg, buffer));
}

}  // extern "C"
