// Input: one byte choosing the method and the header buffer's size, then
// pieces, each a length byte and that many bytes (the last takes the
// rest); each piece is a read, in a block of exactly its size, so that a
// read past it is caught. Only the callback's states reach the callback,
// exactly one final call ends the response, and every data and header
// pointer lies inside the read or the header buffer.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "http_response.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Watch {
    const uint8_t *read = nullptr;
    uint32_t read_len = 0;
    const char *hdr = nullptr;
    uint32_t hdr_size = 0;
    int finals = 0;
    uint64_t delivered = 0;
};

bool inside(const void *p, uint32_t n, const void *base, uint32_t size) {
    const uint8_t *a = static_cast<const uint8_t *>(p), *b = static_cast<const uint8_t *>(base);
    return a >= b && a + n <= b + size;
}

void deliver(void *ctx, int32_t state, const zvapi_Net_HTTPc_Response_t *r) {
    Watch &w = *static_cast<Watch *>(ctx);
    check(state == 1 || state == 0 || state == -5 || state == -6 || state == -7 || state == -8);
    check(w.finals == 0);
    if (state != 1) ++w.finals;
    if (r->data) {
        check(r->length > 0 && inside(r->data, r->length, w.read, w.read_len));
        // touch every byte handed out
        volatile uint8_t sum = 0;
        for (uint32_t i = 0; i < r->length; ++i) sum = uint8_t(sum + static_cast<const uint8_t *>(r->data)[i]);
        w.delivered += r->length;
    }
    if (r->header) check(r->header_Length >= 4 && inside(r->header, r->header_Length, w.hdr, w.hdr_size - 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const uint32_t sizes[4] = {2, 64, 512, 4096};
    const uint8_t method = uint8_t(1 + (data[0] & 7) % 6);
    std::vector<char> hdr(sizes[(data[0] >> 3) & 3]);
    httpc_rx_t rx{};
    rx.method = method;
    rx.hdr_buf = hdr.data();
    rx.hdr_size = uint32_t(hdr.size());
    Watch w;
    w.hdr = hdr.data();
    w.hdr_size = rx.hdr_size;
    size_t pos = 1;
    int32_t st = 1;
    while (pos < size && st == 1) {
        size_t n = data[pos++];
        if (n == 0 || n > size - pos) n = size - pos;
        std::vector<uint8_t> read(data + pos, data + pos + n);
        pos += n;
        w.read = read.data();
        w.read_len = uint32_t(read.size());
        st = httpc_rx_input(&rx, read.data(), uint32_t(read.size()), deliver, &w);
        check(st == 1 || st == 0 || st == -5 || st == -6 || st == -7);
        check((st == 1) == (w.finals == 0));
    }
    if (st == 1) httpc_rx_fail(&rx, -8, deliver, &w);
    check(w.finals == 1);
    return 0;
}
