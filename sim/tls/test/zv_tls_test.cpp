// The engine's DTLS server against the engine's DTLS client, datagrams
// passed by hand: the server answers a first hello with a cookie bound to
// the client's address and completes only for a hello that brings the
// cookie back from that same address. And the groups a TLS client offers.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <vector>

#include "zv_tls.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kId[] = {'d', 'e', 'v'};
const uint8_t kKey[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

int counter_random(void *arg, uint8_t *out, size_t len) {
    auto *state = static_cast<uint32_t *>(arg);
    for (size_t i = 0; i < len; ++i) {
        *state = *state * 1103515245u + 12345u;
        out[i] = uint8_t(*state >> 24);
    }
    return 0;
}

uint64_t still_clock(void *) { return 0; }

struct End {
    zv_tls::Context *ctx = nullptr;
    zv_tls::Con *con = nullptr;
    uint32_t seed;
    End(int role, uint32_t s) : seed(s) {
        ctx = zv_tls::context_new(role);
        EXPECT_EQ(zv_tls::context_set_psk(ctx, kId, sizeof kId, kKey, sizeof kKey), 0);
        con = zv_tls::con_new(ctx, zv_tls::kDtls, counter_random, &seed, still_clock, nullptr);
        EXPECT_NE(con, nullptr);
    }
    ~End() {
        zv_tls::con_free(con);
        zv_tls::context_free(ctx);
    }
    // One turn: the datagrams into the engine, its step; the datagrams it sent.
    zv_tls::Step turn(const std::vector<Bytes> &in, std::vector<Bytes> *out) {
        for (const Bytes &d : in) EXPECT_EQ(zv_tls::con_input(con, d.data(), d.size()), 0);
        uint8_t plain[256];
        size_t n = sizeof plain;
        int level = 0, desc = 0;
        const zv_tls::Step s = zv_tls::con_process(con, plain, &n, &level, &desc);
        out->clear();
        while (size_t k = zv_tls::con_output_next(con)) {
            Bytes d(k);
            zv_tls::con_output_take(con, d.data(), k);
            out->push_back(d);
        }
        return s;
    }
};

// The handshake type of a datagram's first record (DTLS header 13 bytes).
int hs_type(const Bytes &d) { return d.size() > 13 && d[0] == 22 ? d[13] : -1; }

struct CookieCase {
    const char *name;
    uint8_t second_port;   // the port the hello with the cookie comes from
    bool completes;
};

TEST(ZvTlsDtlsServer, TheCookieBindsTheHandshakeToTheClientsAddress) {
    const CookieCase cases[] = {
        {"the same address", 1, true},
        {"the cookie brought from another port", 2, false},
    };
    for (const CookieCase &k : cases) {
        SCOPED_TRACE(k.name);
        End client(zv_tls::kRoleClient, 7), server(zv_tls::kRoleServer, 9);
        std::vector<Bytes> to_server, to_client;
        EXPECT_EQ(client.turn({}, &to_server), zv_tls::Step::kWantMore);
        ASSERT_EQ(to_server.size(), 1u);
        EXPECT_EQ(hs_type(to_server[0]), 1) << "a client hello";
        const uint8_t first[] = {10, 0, 2, 15, 0x30, 1};
        ASSERT_EQ(zv_tls::con_set_peer_id(server.con, first, sizeof first), 0);
        EXPECT_EQ(server.turn(to_server, &to_client), zv_tls::Step::kWantMore);
        ASSERT_EQ(to_client.size(), 1u);
        EXPECT_EQ(hs_type(to_client[0]), 3) << "a hello-verify request, nothing spent on the hello yet";
        EXPECT_EQ(client.turn(to_client, &to_server), zv_tls::Step::kWantMore);
        ASSERT_EQ(to_server.size(), 1u);
        EXPECT_EQ(hs_type(to_server[0]), 1) << "the hello again, with the cookie";
        const uint8_t second[] = {10, 0, 2, 15, 0x30, k.second_port};
        ASSERT_EQ(zv_tls::con_set_peer_id(server.con, second, sizeof second), 0);
        EXPECT_EQ(server.turn(to_server, &to_client), zv_tls::Step::kWantMore);
        ASSERT_FALSE(to_client.empty());
        if (!k.completes) {
            EXPECT_EQ(hs_type(to_client[0]), 3) << "a cookie from elsewhere gets a new request";
            EXPECT_FALSE(zv_tls::con_handshake_done(server.con));
            continue;
        }
        EXPECT_EQ(hs_type(to_client[0]), 2) << "the server's hello";
        bool server_up = false, client_up = false;
        for (int round = 0; round < 8 && !(server_up && client_up); ++round) {
            client_up = client.turn(to_client, &to_server) == zv_tls::Step::kHandshakeDone || client_up;
            server_up = server.turn(to_server, &to_client) == zv_tls::Step::kHandshakeDone || server_up;
        }
        EXPECT_TRUE(server_up);
        EXPECT_TRUE(client_up);
    }
}

TEST(ZvTlsDtlsServer, WithoutTheClientsAddressNoHandshakeStarts) {
    End client(zv_tls::kRoleClient, 7), server(zv_tls::kRoleServer, 9);
    std::vector<Bytes> to_server, to_client;
    client.turn({}, &to_server);
    ASSERT_EQ(to_server.size(), 1u);
    EXPECT_NE(server.turn(to_server, &to_client), zv_tls::Step::kHandshakeDone);
    for (const Bytes &d : to_client) EXPECT_NE(hs_type(d), 2) << "no server hello";
    EXPECT_FALSE(zv_tls::con_handshake_done(server.con));
    EXPECT_EQ(zv_tls::con_set_peer_id(server.con, nullptr, 0), -1);
}

// The groups of a TLS client hello's supported-groups extension, in order.
std::vector<uint16_t> offered_groups(const Bytes &hello) {
    std::vector<uint16_t> groups;
    size_t at = 5 + 4 + 2 + 32;   // record and handshake headers, version, random
    auto u16 = [&](size_t i) { return i + 1 < hello.size() ? uint16_t(hello[i] << 8 | hello[i + 1]) : uint16_t(0); };
    if (at >= hello.size()) return groups;
    at += 1 + hello[at];     // session id
    at += 2 + u16(at);       // suites
    if (at >= hello.size()) return groups;
    at += 1 + hello[at];     // compression
    const size_t end = at + 2 + u16(at);
    for (at += 2; at + 4 <= end && end <= hello.size(); at += 4 + u16(at + 2)) {
        if (u16(at) != 10) continue;
        for (size_t i = at + 6; i + 1 < at + 4 + u16(at + 2); i += 2) groups.push_back(u16(i));
    }
    return groups;
}

// A client offers the 256-bit groups first (a server following the client's
// order would otherwise pick the engine's slowest curve for every handshake)
// and still every curve the engine knows.
TEST(ZvTlsClient, OffersTheCheapGroupsFirstAndStillEveryCurve) {
    zv_tls::Context *ctx = zv_tls::context_new(zv_tls::kRoleClient);
    uint32_t seed = 3;
    zv_tls::Con *con = zv_tls::con_new(ctx, zv_tls::kTls, counter_random, &seed, still_clock, nullptr);
    ASSERT_NE(con, nullptr);
    uint8_t plain[16];
    size_t n = sizeof plain;
    int level = 0, desc = 0;
    EXPECT_EQ(zv_tls::con_process(con, plain, &n, &level, &desc), zv_tls::Step::kWantMore);
    Bytes hello(zv_tls::con_output_next(con));
    ASSERT_FALSE(hello.empty());
    zv_tls::con_output_take(con, hello.data(), hello.size());
    const std::vector<uint16_t> groups = offered_groups(hello);
    ASSERT_GE(groups.size(), 4u);
    EXPECT_EQ(groups[0], 23) << "secp256r1 first";
    EXPECT_EQ(groups[1], 29) << "then x25519";
    for (uint16_t big : {24, 25}) EXPECT_NE(std::find(groups.begin(), groups.end(), big), groups.end()) << big;
    zv_tls::con_free(con);
    zv_tls::context_free(ctx);
}

}  // namespace
