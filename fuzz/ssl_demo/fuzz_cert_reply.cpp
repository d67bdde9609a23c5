// Certificate-server replies of any shape for the reader of "cert get":
// the stream cut into chunks anywhere (the first one possibly shorter than
// the header), any announced length from 0 to 2^32 - 1, chunks that bring
// more than announced. Whatever arrives, nothing is written past the
// announced length, and a complete reply holds exactly the announced bytes,
// which are the bytes that followed the header.
//
// Input: byte 0 is the number of cuts k (0..15), the next 2k bytes their
// chunk sizes (16 bits each); the rest is the stream.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ssl_demo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 140000) return 0;
    const size_t cuts = data[0] % 16;
    if (size < 1 + 2 * cuts) return 0;
    std::vector<size_t> sizes;
    for (size_t i = 0; i < cuts; ++i) sizes.push_back(size_t(data[1 + 2 * i]) << 8 | data[2 + 2 * i]);
    const uint8_t *stream = data + 1 + 2 * cuts;
    const size_t len = size - 1 - 2 * cuts;
    cert_reply_reader r;
    size_t at = 0, k = 0;
    using S = cert_reply_reader::State;
    while (at < len && (r.state() == S::header || r.state() == S::data)) {
        size_t n = k < sizes.size() ? sizes[k++] : len - at;
        if (n > len - at) n = len - at;
        r.feed(stream + at, n);
        at += n;
        if (r.received() > r.announced()) __builtin_trap();
    }
    const bool complete = r.state() == S::done;
    if (!complete) {
        r.end();
        if (r.state() != S::failed) __builtin_trap();
    }
    uint16_t got = 0;
    uint8_t *bytes = r.take(&got);
    if ((bytes != nullptr) != complete) __builtin_trap();
    if (bytes != nullptr) {
        // complete: exactly the announced bytes, those after the header
        if (r.announced() == 0 || r.announced() > 65535 || got != r.announced()) __builtin_trap();
        if (len < 8 + size_t(got) || memcmp(bytes, stream + 8, got) != 0) __builtin_trap();
        free(bytes);
    }
    return 0;
}
