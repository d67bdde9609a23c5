// One received block of a form response: its status code, Content-Length
// and the body pieces, read only within what arrived.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "blv_http_form.h"
#include "blv_module_log.h"
#include "blv_print.h"
#include "http_response.h"

// Turns one block of received bytes into records of fixed size for a callback. The status line is
// looked at first, then Content-Length, then the body after the blank line. A block without a
// usable length or without a blank line gives no pieces, yet a status code found in it has already
// been stored. Nothing is kept here between calls; only the caller's status carries over.
#define FORM_LOG(fmt, ...) BLV_MODULE_LOG(BLV_LOG_NETWORK, fmt, ##__VA_ARGS__)

extern "C" {

uint32_t blv_form_response_block(const uint8_t *block, uint32_t length, uint32_t context, uint32_t *status,
                                 blv_form_piece_fn piece, void *arg) {
    if (block == nullptr || status == nullptr) return 0;
    const std::string_view b(reinterpret_cast<const char *>(block), length);
    if (b.starts_with("HTTP/1.0 ") || b.starts_with("HTTP/1.1 ") || b.starts_with("HTTP/2.0 ")) {
        const uint32_t code = httpc_status_code(b.data(), uint32_t(b.size()));
        if (code != 0) {
            *status = code;
            FORM_LOG("%s: status code: %d\n\r", "http_recv_thread", int(code));
        } else {
            FORM_LOG("%s: invalid status code\n\r", "http_recv_thread");
        }
    } else {
        FORM_LOG("%s: invalid http response\n\r", "http_recv_thread");
    }
    // Values are read only within the header that arrived.
    const size_t header_end = b.find("\r\n\r\n");
    // Cutting at the blank line keeps a "Content-Length:" inside the body from being taken for the
    // header's. Without a blank line the whole block counts as header.
    const std::string_view head = b.substr(0, header_end == std::string_view::npos ? b.size() : header_end);
    const char *value = nullptr;
    uint32_t value_len = 0;
    if (!httpc_header_field(head.data(), uint32_t(head.size()), "Content-Length:", &value, &value_len)) {
        FORM_LOG("%s: no content length\n\r", "http_recv_thread");
        return 0;
    }
    uint32_t content_length = 0;
    if (!httpc_header_number(head.data(), uint32_t(head.size()), "Content-Length:", &content_length) ||
        content_length == 0) {
        FORM_LOG("%s: invalid content length\n\r", "http_recv_thread");
        return 0;
    }
    FORM_LOG("%s: content length: %d\n\r", "http_recv_thread", int(content_length));
    if (header_end == std::string_view::npos) {
        FORM_LOG("%s: no data payload\n\r", "http_recv_thread");
        return 0;
    }
    const std::string_view body = b.substr(header_end + 4);
    // The cap of 65,535 keeps offset and content_length within their 16 bits. With Content-Length
    // 600 and 500 body bytes here, 500 are covered: pieces of 254 and 246 at offsets 0 and 254.
    const size_t covered = std::min<size_t>(body.size(), std::min<uint32_t>(content_length, 0xFFFF));
    uint32_t pieces = 0;
    for (size_t off = 0; off < covered; off += BLV_FORM_PIECE_MAX) {
        blv_form_rsp r{};
        r.context = context;
        r.status = *status;
        r.content_length = uint16_t(std::min<uint32_t>(content_length, 0xFFFF));
        r.offset = uint16_t(off);
        r.length = uint8_t(std::min<size_t>(BLV_FORM_PIECE_MAX, covered - off));
        // At most 254 of the 255 data bytes are filled and the record starts zeroed, so a zero
        // always follows the piece.
        std::memcpy(r.data, body.data() + off, r.length);
        if (piece) piece(&r, arg);
        ++pieces;
    }
    return pieces;
}

}  // extern "C"
