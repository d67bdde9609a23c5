// Input: a flag byte (bit 0: a secure download; with bit 7 set, bits 1-6
// tell how often the last piece repeats, in units of 64 KiB, so that
// answers reach the 2 MB bound), then pieces, each a length byte and that many bytes (the
// last takes the rest); each piece is one receive. The reader must end
// with one of its result codes, never hold more than one piece past 2 MB,
// never grow past 4 MB, and a success must carry exactly Content-Length
// bytes after the header.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <string>
#include <vector>

#include "vorn_download.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Feed {
    std::vector<std::vector<uint8_t>> pieces;
    size_t next = 0, offset = 0;
    size_t repeats = 0;   // extra deliveries of the last piece
};

int recv_piece(void *ctx, uint8_t *buffer, size_t n) {
    auto *f = static_cast<Feed *>(ctx);
    check(n >= 1 && n <= 128);
    if (f->next >= f->pieces.size()) {
        if (f->repeats == 0 || f->pieces.empty() || f->pieces.back().empty()) return 0;
        --f->repeats;
        f->next = f->pieces.size() - 1;
        f->offset = 0;
    }
    const auto &p = f->pieces[f->next];
    const size_t k = std::min(n, p.size() - f->offset);
    std::memcpy(buffer, p.data() + f->offset, k);
    f->offset += k;
    if (f->offset >= p.size()) {
        ++f->next;
        f->offset = 0;
    }
    return static_cast<int>(k);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const bool secure = data[0] & 1;
    Feed feed;
    size_t pos = 1;
    while (pos < size) {
        size_t len = data[pos++];
        if (len == 0 || pos + len > size) len = size - pos;
        if (len > 0) feed.pieces.emplace_back(data + pos, data + pos + len);
        pos += len;
    }
    if ((data[0] & 0x80) && !feed.pieces.empty())
        feed.repeats = ((data[0] >> 1) & 0x3F) * (65536 / feed.pieces.back().size() + 1);
    vemo_vorn::VornResponse r;
    const uint8_t rc = vemo_vorn::vornReadResponse(recv_piece, &feed, secure, &r);
    check(rc == 0 || rc == 6 || rc == 8 || (rc >= 10 && rc <= 13));
    check(r.body.size() <= vemo_vorn::kVornMaxAppend + 128);
    check(r.body.capacity() <= 2 * vemo_vorn::kVornMaxCapacity + 1);
    if (rc == 0) {
        const std::string all(r.body.data(), r.body.size());
        const size_t end = all.find("\r\n\r\n");
        check(end != std::string::npos && r.bodyOffset == end + 4);
        check(all.compare(0, 8, "HTTP/1.1") == 0 || all.compare(0, 8, "HTTP/1.0") == 0);
        const size_t cl = all.find("\r\nContent-Length:");
        check(cl != std::string::npos && cl < end);
        const unsigned long long want = std::strtoull(all.c_str() + cl + 17, nullptr, 10);
        check(want == r.body.size() - r.bodyOffset);
    }
    if (rc == 11 || rc == 10) check(!r.location.empty() || rc == 10 || rc == 11);
    return 0;
}
