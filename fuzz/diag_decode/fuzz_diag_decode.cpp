// The host decoder reads whatever arrives on a diagnostic port: any byte
// stream, split anywhere, in either framing, must decode without faults.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "diag_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const bool nonhdlc = data[0] & 1;
    const size_t chunk = 1 + data[1] % 64;
    data += 2;
    size -= 2;

    diag_decode::HashDb db;
    db.add("fuzz.c:value %d %s %x");
    diag_decode::Decoder decoder(&db, nonhdlc);
    std::vector<diag_decode::Decoder::Line> lines;
    for (size_t off = 0; off < size; off += chunk) {
        size_t n = size - off < chunk ? size - off : chunk;
        decoder.feed(data + off, n, &lines);
    }
    decoder.finish(&lines);

    // The packet parser on its own, over the raw bytes as one payload.
    diag_decode::Message m;
    std::string why;
    diag_decode::parse_packet(data, size, &db, &m, &why);
    return 0;
}
