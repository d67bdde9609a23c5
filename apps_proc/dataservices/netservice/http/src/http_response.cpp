// The response parser: header, then a plain or chunked body, one read at a
// time. Counters are checked before they move, so a length that does not
// fit is refused rather than wrapped, and nothing is read outside the read
// or the header buffer.
#include "http_response.h"

#include <string.h>

namespace {

// Turns the bytes of successive reads into callbacks. httpc_rx_input gathers the header in hdr_buf
// until the empty line, header_done picks the kind of body, and plain_body or chunked_body handles
// that read and later ones. What must survive between reads is kept in httpc_rx_t, and Sink hands
// out the pieces and the final state. Once ended is set, further input is ignored until
// httpc_rx_reset.
const uint8_t kCrlf[2] = {'\r', '\n'};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Compares exactly n characters without looking for a terminator, so both ranges must hold that
// many.
bool same_nocase(const char *a, const char *b, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Only spaces in [p, end).
bool spaces_only(const char *p, const char *end) {
    for (; p < end; ++p)
        if (*p != ' ') return false;
    return true;
}

// A decimal counter followed only by spaces; false for anything else or a
// value above 32 bits.
bool parse_decimal(const char *p, const char *end, uint32_t *out) {
    uint64_t v = 0;
    const char *start = p;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + uint64_t(*p - '0');
        // Tested after each digit, so the 64-bit value cannot wrap: 4294967295 passes, and
        // 4294967296 is refused at its last digit.
        if (v > 0xFFFFFFFFull) return false;
    }
    if (p == start || !spaces_only(p, end)) return false;
    *out = uint32_t(v);
    return true;
}

// Works like parse_decimal in base 16: "1A " gives 26. Anything but spaces after the digits is
// refused, as is a line without digits.
bool parse_hex(const char *p, const char *end, uint32_t *out) {
    uint64_t v = 0;
    const char *start = p;
    for (; p < end; ++p) {
        int d;
        if (*p >= '0' && *p <= '9') d = *p - '0';
        else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
        else break;
        v = v * 16 + uint64_t(d);
        if (v > 0xFFFFFFFFull) return false;
    }
    if (p == start || !spaces_only(p, end)) return false;
    *out = uint32_t(v);
    return true;
}

struct Sink {
    httpc_rx_t *rx;
    httpc_rx_deliver_fn fn;
    void *ctx;

    void emit(int32_t state, const uint8_t *data, uint32_t len) {
        zvapi_Net_HTTPc_Response_t r{};
        r.length = len;
        r.resp_Code = rx->code;
        r.data = len ? data : nullptr;
        // The header accompanies only the first callback after it is complete. Before that a
        // failure goes out without one.
        if (rx->in_body && !rx->header_given) {
            r.header = rx->hdr_buf;
            r.header_Length = rx->hdr_len;
            rx->header_given = 1;
        }
        if (state != HTTPC_RX_MORE) rx->ended = 1;
        fn(ctx, state, &r);
    }
    int32_t end(int32_t state) {
        // A response gets one final state, so a failure reported after the end only returns its
        // code.
        if (!rx->ended) emit(state, nullptr, 0);
        return state;
    }
};

int32_t plain_body(Sink &s, const uint8_t *data, uint32_t len) {
    httpc_rx_t *rx = s.rx;
    // Strictly less, so the read that completes the body carries DONE with its last bytes. With 10
    // remaining, a read of 4 goes out as MORE and leaves 6; a read of 8 then delivers 6 as DONE
    // and drops 2. A length of zero ends at once.
    if (len < rx->remaining) {
        rx->remaining -= len;
        if (len) s.emit(HTTPC_RX_MORE, data, len);
        return HTTPC_RX_MORE;
    }
    // bytes past the announced length belong to no response
    const uint32_t k = rx->remaining;
    rx->remaining = 0;
    s.emit(HTTPC_RX_DONE, data, k);
    return HTTPC_RX_DONE;
}

// Cycles through chunk data, the line end after it and the next size line, resuming wherever the
// last read stopped. "5\r\nhello\r\n0\r\n" sets chunk_owed to 5, emits "hello", consumes two
// line-end bytes, then ends on size 0.
int32_t chunked_body(Sink &s, const uint8_t *data, uint32_t len) {
    httpc_rx_t *rx = s.rx;
    uint32_t pos = 0;
    for (;;) {
        if (rx->chunk_owed) {
            const uint32_t k = rx->chunk_owed < len - pos ? rx->chunk_owed : len - pos;
            if (k) s.emit(HTTPC_RX_MORE, data + pos, k);
            rx->chunk_owed -= k;
            pos += k;
            if (rx->chunk_owed == 0) rx->crlf_owed = 2;
        }
        while (rx->crlf_owed && pos < len) {
            // With 2 owed the index is 0, the carriage return; with 1 owed it is 1, the line feed.
            // The pair may be split between reads.
            if (data[pos] != kCrlf[2 - rx->crlf_owed]) return s.end(HTTPC_RX_BAD_CHUNK);
            ++pos;
            --rx->crlf_owed;
        }
        if (pos == len) return HTTPC_RX_MORE;
        // a chunk-size line, possibly begun in an earlier read
        bool line = false;
        while (pos < len && !line) {
            if (rx->hold_len == sizeof rx->hold) return s.end(HTTPC_RX_BAD_CHUNK);
            rx->hold[rx->hold_len++] = char(data[pos++]);
            // Tested on the held bytes, not on the read, so a line end split between two reads is
            // still found.
            line = rx->hold_len >= 2 && rx->hold[rx->hold_len - 2] == '\r' && rx->hold[rx->hold_len - 1] == '\n';
        }
        if (!line) {
            // A full hold without a line end can never become valid, so it is refused now instead
            // of at the next read.
            if (rx->hold_len == sizeof rx->hold) return s.end(HTTPC_RX_BAD_CHUNK);
            return HTTPC_RX_MORE;
        }
        uint32_t size = 0;
        // The last two held bytes are the line end and are left out. An empty line therefore has
        // no digits and fails.
        const bool ok = parse_hex(rx->hold, rx->hold + rx->hold_len - 2, &size);
        rx->hold_len = 0;
        if (!ok) return s.end(HTTPC_RX_BAD_CHUNK);
        if (size == 0) {
            // trailers and the closing empty line are not the caller's
            rx->last_chunk = 1;
            return s.end(HTTPC_RX_DONE);
        }
        rx->chunk_owed = size;
    }
}

// The number after the status line's ninth character and any spaces, as
// the callback reports it; 0 for more digits than any status has.
uint32_t status_digits(const char *h, uint32_t len) {
    uint32_t code = 0;
    uint32_t i = 9;
    while (i < len && h[i] == ' ') ++i;
    uint32_t digits = 0;
    for (; i < len && h[i] >= '0' && h[i] <= '9' && digits < 4; ++i, ++digits) code = code * 10 + uint32_t(h[i] - '0');
    return digits == 4 ? 0 : code;
}

// The header is complete: status, length or coding, and the body bytes that
// came with it.
int32_t header_done(Sink &s, const uint8_t *body, uint32_t body_len) {
    httpc_rx_t *rx = s.rx;
    const char *h = rx->hdr_buf;
    // Set before the status check so that a response refused for its code still delivers its
    // header.
    rx->in_body = 1;
    rx->code = status_digits(h, rx->hdr_len);
    if (rx->code < 100 || rx->code > 999) return s.end(HTTPC_RX_BAD_CODE);

    const char *v;
    uint32_t n;
    if (httpc_header_field(h, rx->hdr_len, "Transfer-Encoding:", &v, &n) && n == 7 && same_nocase(v, "chunked", 7))
        rx->chunked = 1;
    uint32_t cl = 0;
    // A missing or malformed number leaves content_length as it was, zero after a reset.
    if (httpc_header_number(h, rx->hdr_len, "Content-Length:", &cl)) rx->content_length = cl;

    // the header goes out with the first chunk's bytes
    if (rx->chunked) return body_len ? chunked_body(s, body, body_len) : HTTPC_RX_MORE;
    // No body is expected here, so length reports the announced size while data stays null.
    // Callbacks must test data before using length, and emit is bypassed because it ties the two
    // together.
    if (rx->method == HTTPC_HEAD || rx->method == HTTPC_CONNECT) {
        zvapi_Net_HTTPc_Response_t r{};
        r.length = rx->content_length;
        r.resp_Code = rx->code;
        r.header = rx->hdr_buf;
        r.header_Length = rx->hdr_len;
        rx->header_given = 1;
        rx->ended = 1;
        s.fn(s.ctx, HTTPC_RX_DONE, &r);
        return HTTPC_RX_DONE;
    }
    rx->remaining = rx->content_length;
    if (body_len < rx->remaining) {
        rx->remaining -= body_len;
        // Sent even when body_len is 0, so the caller gets the header at once instead of waiting
        // for the first body bytes.
        s.emit(HTTPC_RX_MORE, body, body_len);
        return HTTPC_RX_MORE;
    }
    return plain_body(s, body, body_len);
}

}  // namespace

// Must run between responses, since ended would otherwise block the next one. Only the buffer, its
// size and the method survive; the buffer's contents are not cleared.
extern "C" void httpc_rx_reset(httpc_rx_t *rx) {
    char *buf = rx->hdr_buf;
    const uint32_t size = rx->hdr_size;
    const uint8_t method = rx->method;
    memset(rx, 0, sizeof *rx);
    rx->hdr_buf = buf;
    rx->hdr_size = size;
    rx->method = method;
}

extern "C" int32_t httpc_rx_input(httpc_rx_t *rx, const uint8_t *data, uint32_t len, httpc_rx_deliver_fn fn,
                                  void *ctx) {
    if (rx->ended) return HTTPC_RX_DONE;
    Sink s{rx, fn, ctx};
    if (rx->in_body) return rx->chunked ? chunked_body(s, data, len) : plain_body(s, data, len);
    // A size below 2 leaves no room for a byte and the zero, and a size of 0 would wrap the
    // subtraction below.
    if (rx->hdr_buf == nullptr || rx->hdr_size < 2) return s.end(HTTPC_RX_HEADER_TOO_LARGE);

    // one byte of the buffer stays for a terminating zero
    const uint32_t old = rx->hdr_fill;
    const uint32_t room = rx->hdr_size - 1 - old;
    const uint32_t take = len < room ? len : room;
    if (take) memcpy(rx->hdr_buf + old, data, take);
    rx->hdr_fill = old + take;
    rx->hdr_buf[rx->hdr_fill] = 0;
    // The empty line may straddle two reads, so the search backs up three bytes: with 100 bytes
    // already held it starts at 97.
    const uint32_t from = old >= 3 ? old - 3 : 0;
    for (uint32_t i = from; i + 4 <= rx->hdr_fill; ++i) {
        if (memcmp(rx->hdr_buf + i, "\r\n\r\n", 4) != 0) continue;
        rx->hdr_len = i + 4;
        // Earlier reads held no complete header, so hdr_len is greater than old. With old 100, a
        // header of 120 and a read of 50, used is 20 and 30 bytes are body. Those may also sit in
        // the buffer past hdr_len, so the header's end is hdr_len, not the terminating zero.
        const uint32_t used = rx->hdr_len - old;
        return header_done(s, data + used, len - used);
    }
    // Checked after the search, so a header of exactly hdr_size - 1 bytes is still accepted.
    if (rx->hdr_fill == rx->hdr_size - 1) return s.end(HTTPC_RX_HEADER_TOO_LARGE);
    return HTTPC_RX_MORE;
}

extern "C" void httpc_rx_fail(httpc_rx_t *rx, int32_t state, httpc_rx_deliver_fn fn, void *ctx) {
    Sink s{rx, fn, ctx};
    s.end(state);
}

extern "C" uint32_t httpc_status_code(const char *hdr, uint32_t hdr_len) {
    if (hdr == nullptr) return 0;
    const uint32_t code = status_digits(hdr, hdr_len);
    return code >= 100 && code <= 999 ? code : 0;
}

// The name must include its colon, or the colon would begin the value. A match needs a line end
// before it, so the status line is never searched, and the first matching field wins. The value
// points into hdr and is not zero-terminated.
extern "C" int httpc_header_field(const char *hdr, uint32_t hdr_len, const char *name, const char **value,
                                  uint32_t *value_len) {
    if (hdr == nullptr || name == nullptr || value == nullptr || value_len == nullptr) return 0;
    const uint32_t n = uint32_t(strlen(name));
    for (uint32_t i = 0; i + 2 + n <= hdr_len; ++i) {
        if (hdr[i] != '\r' || hdr[i + 1] != '\n' || !same_nocase(hdr + i + 2, name, n)) continue;
        const char *p = hdr + i + 2 + n;
        const char *limit = hdr + hdr_len;
        while (p < limit && (*p == ' ' || *p == '\t')) ++p;
        const char *e = p;
        while (e + 1 < limit && !(e[0] == '\r' && e[1] == '\n')) ++e;
        // Without a closing line end the value runs to the end of the header.
        if (e + 1 >= limit) e = limit;
        while (e > p && (e[-1] == ' ' || e[-1] == '\t')) --e;
        *value = p;
        *value_len = uint32_t(e - p);
        return 1;
    }
    return 0;
}

extern "C" int httpc_header_number(const char *hdr, uint32_t hdr_len, const char *name, uint32_t *out) {
    const char *v;
    uint32_t n;
    if (out == nullptr || !httpc_header_field(hdr, hdr_len, name, &v, &n)) return 0;
    // On failure out is left untouched, so a caller's preset value survives.
    return parse_decimal(v, v + n, out) ? 1 : 0;
}
