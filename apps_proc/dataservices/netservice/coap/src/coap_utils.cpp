// Block1 reassembly, hexadecimal dumps and integer-to-text conversion.
#include "coap_utils.h"

#include <cstdio>
#include <cstring>

#include "coap_hex.h"
#include "ds_util.h"
#include "memheap.h"

namespace {
constexpr int kLogLevel = 2;
}

namespace coap_impl {

// Formats the bytes into one reused line buffer and hands each full or final short line to emit;
// with n of 0 nothing is emitted.
void hex_lines(const uint8_t *data, size_t n, bool offsets, void (*emit)(const char *, void *), void *ctx) {
    if (data == nullptr || emit == nullptr) return;
    const size_t per = offsets ? kHexPerOffsetLine : kHexPerLine;
    // Room for the 8-character offset prefix, three characters per byte and the terminator. This
    // relies on kHexPerOffsetLine not exceeding kHexPerLine.
    char line[8 + 3 * kHexPerLine + 1];
    for (size_t at = 0; at < n; at += per) {
        size_t k = 0;
        // The mask keeps the offset to seven digits, so the prefix cannot outgrow its 8
        // characters: offset 0x1F prints as 000001F and a space.
        if (offsets) k += size_t(snprintf(line, sizeof line, "%07X ", unsigned(at & 0xFFFFFFFu)));
        for (size_t i = at; i < n && i < at + per; ++i) k += size_t(snprintf(line + k, sizeof line - k, "%02X ", data[i]));
        // The next round overwrites the line, so emit has to use or copy the text before it
        // returns.
        emit(line, ctx);
    }
}

}  // namespace coap_impl

namespace {
void log_line(const char *line, void *) { ds_log(kLogLevel, __LINE__, "%s", line); }
}  // namespace

extern "C" {

// Collects a blockwise upload one block at a time in *state. Block 0 starts or restarts the body,
// the next block in sequence extends it, and an already seen block changes nothing.
uint8_t coap_block1_handler(coap_block1_state **state, uint16_t msg_id, const uint8_t *payload,
                            uint16_t payload_len, uint16_t block_size, uint32_t block_num, uint8_t more,
                            uint32_t /*size1*/, uint8_t **buffer_out, int32_t *length_out) {
    if (state == nullptr || payload == nullptr || buffer_out == nullptr || length_out == nullptr) {
        ds_log(kLogLevel, __LINE__, "NULL ARGUMENT PASSED");
        return COAP_BLOCK1_INTERNAL_ERROR;
    }
    coap_block1_state *s = *state;
    if (block_num == 0) {
        if (payload_len >= COAP_BLOCK1_MAX_PAYLOAD) return COAP_BLOCK1_TOO_LARGE;
        // At least one byte is requested, since malloc of 0 may return null and would look like a
        // failure. The copy is made before the old body is freed, so a shortage leaves an earlier
        // transfer intact.
        auto *copy = static_cast<uint8_t *>(sys_malloc(payload_len > 0 ? payload_len : 1));
        if (copy == nullptr) return COAP_BLOCK1_INTERNAL_ERROR;
        if (s == nullptr) {
            s = static_cast<coap_block1_state *>(sys_malloc(sizeof(coap_block1_state)));
            if (s == nullptr) {
                sys_free(copy);
                return COAP_BLOCK1_INTERNAL_ERROR;
            }
            *state = s;
        } else {
            sys_free(s->payload);
        }
        std::memcpy(copy, payload, payload_len);
        *s = {copy, payload_len, 0};
    } else if (s == nullptr) {
        return COAP_BLOCK1_INCOMPLETE;
    } else if (block_num <= s->last_num) {
        ds_log(kLogLevel, __LINE__, "COAP: ***** Block1handler OOO or Duplicate Pkts Recieved*****");
    } else {
        // The block must start exactly where the collected bytes end: with 1024 bytes held and
        // 512-byte blocks, number 2 fits and number 3 is refused. The 64-bit product cannot wrap.
        if (uint64_t(block_num) * block_size != s->length) return COAP_BLOCK1_INCOMPLETE;
        const uint32_t total = s->length + payload_len;
        if (total >= COAP_BLOCK1_MAX_PAYLOAD) return COAP_BLOCK1_TOO_LARGE;
        // A new buffer is filled before the old one is released, so a failed allocation keeps what
        // was collected.
        auto *grown = static_cast<uint8_t *>(sys_malloc(total));
        if (grown == nullptr) return COAP_BLOCK1_INTERNAL_ERROR;
        std::memcpy(grown, s->payload, s->length);
        std::memcpy(grown + s->length, payload, payload_len);
        sys_free(s->payload);
        s->payload = grown;
        s->length = total;
        s->last_num = block_num;
    }
    ds_log(kLogLevel, __LINE__, "COAP: Block1 mid %u num %u collected %u", unsigned(msg_id), unsigned(block_num),
           unsigned(s->length));
    if (more) {
        *length_out = -1;
        return COAP_BLOCK1_CONTINUE;
    }
    *buffer_out = s->payload;
    *length_out = int32_t(s->length);
    // The body still belongs to the state: coap_block1_free or a new block 0 releases it, so the
    // caller must not free it.
    return COAP_BLOCK1_DONE;
}

void coap_block1_free(coap_block1_state **state) {
    if (state == nullptr || *state == nullptr) return;
    sys_free((*state)->payload);
    sys_free(*state);
    *state = nullptr;
}

void coap_hex_dump(const uint8_t *data, size_t n) { coap_impl::hex_lines(data, n, false, log_line, nullptr); }

void coap_hex_dump_with_offsets(const uint8_t *data, size_t n) {
    coap_impl::hex_lines(data, n, true, log_line, nullptr);
}

// Writes decimal text without a terminator and returns its length. If it does not fit, the result
// is 0 and the buffer is untouched: -305 needs 4 characters, so a length of 3 gives 0.
size_t coap_int_to_text(int64_t value, char *buf, size_t length) {
    if (buf == nullptr) return 0;
    // Unsigned magnitude: the most negative value has no positive twin.
    uint64_t mag = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
    // Digits are produced lowest first and copied out in reverse. The largest magnitude, 2^63, has
    // 19 digits, so 20 places suffice.
    char digits[20];
    size_t n = 0;
    // The body runs at least once, so that zero yields the single digit 0.
    do {
        digits[n++] = char('0' + mag % 10);
        mag /= 10;
    } while (mag != 0);
    const size_t total = n + (value < 0 ? 1 : 0);
    if (total > length) return 0;
    size_t at = 0;
    if (value < 0) buf[at++] = '-';
    while (n > 0) buf[at++] = digits[--n];
    return total;
}

}  // extern "C"
