// Images as the packing tool makes them, for the tests: data pages, then a
// page whose first 260 bytes are the header. Built here from the layout
// alone, not with the code under test.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "md5.h"

namespace blv_fota_test {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kPage = 2048;

inline Bytes md5_of(const uint8_t *p, size_t n) {
    md5_context c;
    Bytes d(16);
    md5_init(&c);
    md5_update(&c, p, uint32_t(n));
    md5_final(d.data(), &c);
    return d;
}
inline Bytes md5_of(const Bytes &b) { return md5_of(b.data(), b.size()); }
inline Bytes md5_of(const std::string &s) { return md5_of(reinterpret_cast<const uint8_t *>(s.data()), s.size()); }

struct Header {
    uint8_t type = 1;
    std::string version = "2-0-test";
    uint8_t check_flag = 1;
    std::string bootchain;          // empty: no boot-chain text
    bool good_digest = true;
    int64_t data_length = -1;       // -1: the data's length
};

// The 2048-byte header page for data.
inline Bytes header_page(const Bytes &data, const Header &h) {
    Bytes page(kPage, 0);
    memcpy(page.data(), "#BELVRA#", 8);
    const uint32_t len = h.data_length < 0 ? uint32_t(data.size()) : uint32_t(h.data_length);
    for (int i = 0; i < 4; ++i) page[8 + i] = uint8_t(len >> (8 * i));
    page[12] = h.check_flag;
    page[13] = h.type;
    const Bytes vd = md5_of(h.version);
    page[14] = vd[0];
    page[15] = vd[1];
    memcpy(&page[16], h.version.data(), std::min<size_t>(h.version.size(), 47));
    Bytes dd = md5_of(data);
    if (!h.good_digest) dd[0] ^= 0xFF;
    memcpy(&page[64], dd.data(), 16);
    if (!h.bootchain.empty()) {
        memcpy(&page[80], h.bootchain.data(), std::min<size_t>(h.bootchain.size(), 47));
        const Bytes bd = md5_of(h.bootchain);
        page[128] = bd[0];
        page[129] = bd[1];
    }
    return page;
}

// pages of data (a pattern from seed), then the header page.
inline Bytes data_pages(uint32_t pages, uint32_t seed) {
    Bytes d(size_t(pages) * kPage);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t &b : d) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return d;
}

inline Bytes image(const Bytes &data, const Header &h) {
    Bytes out = data;
    const Bytes hp = header_page(data, h);
    out.insert(out.end(), hp.begin(), hp.end());
    return out;
}

inline Bytes image(uint32_t pages, uint32_t seed, const Header &h) { return image(data_pages(pages, seed), h); }

// A meta or offsets part of the modem delta: the record at the start of one
// zeroed data page, then the header page of the given type.
inline Bytes record_part(const Bytes &record, uint8_t type) {
    Bytes page(kPage, 0);
    memcpy(page.data(), record.data(), std::min<size_t>(record.size(), kPage));
    Header h;
    h.type = type;
    return image(page, h);
}

// A boot-chain bundle: a type 7 header page, then the parts.
inline Bytes bundle(const std::string &version, const std::vector<Bytes> &parts) {
    Header bh;
    bh.type = 7;
    bh.version = version;
    Bytes out = header_page({}, bh);
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace blv_fota_test
