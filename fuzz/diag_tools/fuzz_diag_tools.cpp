// What the host tools read of the module besides its stream: an F3 RAM
// trace dump (any bytes, its records around the ring) and the responses
// diag_client shows by layout. Neither may fault on anything.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "diag_client.h"
#include "diag_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The input, repeated around a whole dump, so that records of the
    // fuzzer's making follow each other and wrap.
    static std::vector<uint8_t> dump(diag_decode::ram_trace::kRingSize + diag_decode::ram_trace::kHeaderSize);
    std::fill(dump.begin(), dump.end(), 0);
    // (Copies of doubling length: a byte at a time, the fill cost more than
    // everything the input reaches.)
    if (size != 0) {
        size_t filled = std::min(size, dump.size());
        std::memcpy(dump.data(), data, filled);
        while (filled < dump.size()) {
            const size_t n = std::min(filled, dump.size() - filled);
            std::memcpy(dump.data() + filled, dump.data(), n);
            filled += n;
        }
    }
    diag_decode::ram_trace::Dump d;
    std::string err;
    if (diag_decode::ram_trace::parse(dump.data(), dump.size(), &d, &err))
        for (size_t i = 0; i < d.records.size() && i < 64; ++i) diag_decode::ram_trace::format(d.records[i], nullptr);
    diag_decode::ram_trace::parse(data, size, &d, &err);

    // The input as a response to requests of each command it could answer.
    const std::vector<uint8_t> packet(data, data + size);
    for (uint8_t cmd : {0, 124, 125, 75, 128}) {
        std::vector<uint8_t> request = {cmd, size > 1 ? data[1] : uint8_t(0), size > 2 ? data[2] : uint8_t(0),
                                        size > 3 ? data[3] : uint8_t(0)};
        diag_client::answers(request, packet);
        diag_client::describe(request, packet);
    }
    diag_client::more_to_come(packet);
    return 0;
}
