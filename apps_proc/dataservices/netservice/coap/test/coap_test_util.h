// Helpers shared by the CoAP message tests: a fresh chip (the system heap
// lives in its memory), records that free themselves, byte vectors.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "coap_message.h"
#include "memheap.h"
#include "sim_chip.h"

namespace coap_test {

using Bytes = std::vector<uint8_t>;

inline uint32_t heap_used() { return memheap_used_bytes(sys_memheap()); }

// A record whose lists and payload go back to its pool at the end.
struct Msg {
    zvapi_Coap_Packet_t m{};
    TX_BYTE_POOL *pool = nullptr;
    Msg() = default;
    explicit Msg(TX_BYTE_POOL *p) : pool(p) {}
    ~Msg() { release(); }
    Msg(const Msg &) = delete;
    Msg &operator=(const Msg &) = delete;
    void release() {
        coap_message_free_options(&m, pool);
        coap_mem_free(pool, m.payload);
        m.payload = nullptr;
        m.payload_len = 0;
    }
    zvapi_Coap_Packet_t *operator->() { return &m; }
    zvapi_Coap_Packet_t *get() { return &m; }
};

// The datagram in a heap block of exactly its size, so that the address
// sanitizer sees any read past its end.
inline int parse_exact(Msg &msg, const Bytes &d) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[d.size() > 0 ? d.size() : 1]);
    std::copy(d.begin(), d.end(), copy.get());
    const int rc = coap_message_parse(msg.get(), copy.get(), uint32_t(d.size()), msg.pool);
    msg->raw = nullptr;
    return rc;
}

inline Bytes serialize(zvapi_Coap_Packet_t *m) {
    const uint32_t bound = coap_message_length_bound(m);
    Bytes out(bound + 16, 0xEE);
    const int32_t n = coap_serialize_message(m, out.data());
    EXPECT_GE(n, 0);
    EXPECT_LE(uint32_t(n), bound);
    // Nothing past the bound was touched.
    for (size_t i = bound; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "byte " << i;
    out.resize(size_t(n < 0 ? 0 : n));
    m->raw = nullptr;
    return out;
}

inline Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class ChipTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(sim_chip_init(nullptr), 0); }
};

}  // namespace coap_test
