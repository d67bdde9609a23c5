// The CBOR writer over the encoder library's item encoders.
#include <cstring>

#include "zv_cbor.h"
#include "zvtee_cbor.h"

namespace {

// One item of the open container has been written.
void count_item(zvtee_cbor_writer *w) {
    // An item at the top level belongs to no container, so there is nothing to count. Inside one,
    // left falls by one per item, and an item beyond the announced count sets the error unless an
    // earlier one is already there.
    if (w->depth == 0) return;
    if (w->left[w->depth - 1] == 0) {
        w->error = w->error ? w->error : ZVTEE_CBOR_EENCODE;
        return;
    }
    --w->left[w->depth - 1];
}

// Appends what an encoder wrote; an encoder answers 0 when it has no room.
template <typename F>
bool put(zvtee_cbor_writer *w, F encode) {
    // After the first error nothing more is written and pos stays still, so callers can chain
    // calls and look only at finish.
    if (w->error) return false;
    const size_t n = encode(w->buf + w->pos, w->size - w->pos);
    if (n == 0) {
        w->error = ZVTEE_CBOR_ETOO_SMALL;
        return false;
    }
    w->pos += n;
    return true;
}

void put_int(zvtee_cbor_writer *w, int64_t v) {
    put(w, [v](uint8_t *b, size_t s) {
        // CBOR stores a negative v as -1 - v, so -7 is passed on as 6. Adding 1 before negating
        // keeps the smallest int64_t from overflowing.
        return v >= 0 ? zv_cbor_encode_uint(uint64_t(v), b, s) : zv_cbor_encode_negint(uint64_t(-(v + 1)), b, s);
    });
}

void open(zvtee_cbor_writer *w, uint32_t items) {
    if (w->error) return;
    // left has ZVTEE_CBOR_DEPTH slots, so a fifth nested container is refused before it could
    // write past the array.
    if (w->depth == ZVTEE_CBOR_DEPTH) {
        w->error = ZVTEE_CBOR_EENCODE;
        return;
    }
    w->left[w->depth++] = items;
}

}  // namespace

extern "C" {

void zvtee_cbor_start(zvtee_cbor_writer *w, uint8_t *buf, size_t size) {
    std::memset(w, 0, sizeof *w);
    w->buf = buf;
    // A null buffer gets size 0 whatever the caller said, so the first item fails as too small
    // instead of being written through null.
    w->size = buf ? size : 0;
}

void zvtee_cbor_open_map(zvtee_cbor_writer *w, uint32_t pairs) {
    // The map is counted as an item of its parent before open pushes the new level; afterwards it
    // would be charged to itself.
    count_item(w);
    if (put(w, [pairs](uint8_t *b, size_t s) { return zv_cbor_encode_map_start(pairs, b, s); }))
        open(w, 2 * pairs);
}

void zvtee_cbor_open_array_under(zvtee_cbor_writer *w, int64_t label, uint32_t count) {
    zvtee_cbor_int(w, label);
    count_item(w);
    if (put(w, [count](uint8_t *b, size_t s) { return zv_cbor_encode_array_start(count, b, s); }))
        open(w, count);
}

void zvtee_cbor_close(zvtee_cbor_writer *w) {
    if (w->error) return;
    // Closing needs an open container that has received exactly its announced items; one still
    // short is an encoding error.
    if (w->depth == 0 || w->left[w->depth - 1] != 0) {
        w->error = ZVTEE_CBOR_EENCODE;
        return;
    }
    --w->depth;
}

void zvtee_cbor_int(zvtee_cbor_writer *w, int64_t value) {
    count_item(w);
    put_int(w, value);
}

void zvtee_cbor_int_under(zvtee_cbor_writer *w, int64_t label, int64_t value) {
    zvtee_cbor_int(w, label);
    zvtee_cbor_int(w, value);
}

void zvtee_cbor_bytes_under(zvtee_cbor_writer *w, int64_t label, const uint8_t *bytes, size_t len) {
    zvtee_cbor_int(w, label);
    count_item(w);
    if (!put(w, [len](uint8_t *b, size_t s) { return zv_cbor_encode_bytestring_start(len, b, s); }))
        return;
    // Only the header has been checked for room so far. Comparing len with the space left, rather
    // than adding it to pos, cannot wrap for a huge len.
    if (w->size - w->pos < len) {
        w->error = ZVTEE_CBOR_ETOO_SMALL;
        return;
    }
    if (len > 0) std::memcpy(w->buf + w->pos, bytes, len);
    w->pos += len;
}

void zvtee_cbor_true_under(zvtee_cbor_writer *w, int64_t label) {
    zvtee_cbor_int(w, label);
    count_item(w);
    put(w, [](uint8_t *b, size_t s) { return zv_cbor_encode_bool(true, b, s); });
}

int zvtee_cbor_finish(zvtee_cbor_writer *w, size_t *len) {
    // A container left open is reported only when no earlier error is stored, so the first cause
    // wins. *len is written on success alone.
    if (!w->error && w->depth != 0) w->error = ZVTEE_CBOR_EENCODE;
    if (w->error) return w->error;
    if (len) *len = w->pos;
    return ZVTEE_CBOR_OK;
}

}  // extern "C"
