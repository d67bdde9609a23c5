// The engine's DTLS server against the engine's DTLS client, datagrams
// passed by hand: the server answers a first hello with a cookie bound to
// the client's address and completes only for a hello that brings the
// cookie back from that same address. And the groups a TLS client offers,
// the verdict on a server's chain a client keeps for its next handshake, and
// the server's proof of its key in every handshake.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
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

// A CA, a server certificate it signed and its key, and an unrelated CA
// with its key, made by openssl in a scratch directory (ECDSA P-256); and a
// P-384 server certificate of the same CA with its key and another P-384 key.
struct Certs {
    std::string ca, other_ca, cert, key, other_key, cert384, key384, other_key384;
    bool ok = false;
    Certs() {
        char tmpl[] = "/tmp/zv_tls_test_XXXXXX";
        const std::string dir = mkdtemp(tmpl);
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        const std::string ec384 = " -newkey ec -pkeyopt ec_paramgen_curve:secp384r1 -nodes ";
        const std::string sign = " -CA ca.pem -CAkey ca.key -CAcreateserial -days 2";
        const std::string mk = "cd " + dir + " && openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj /CN=ca" +
                               " && openssl req -x509" + ec + "-keyout o.key -out other.pem -days 2 -subj /CN=other" +
                               " && openssl req" + ec + "-keyout srv.key -out srv.csr -subj /CN=peer.test" +
                               " && openssl x509 -req -in srv.csr" + sign + " -out srv.pem" +
                               " && openssl req" + ec384 + "-keyout s384.key -out s384.csr -subj /CN=peer.test" +
                               " && openssl x509 -req -in s384.csr" + sign + " -out s384.pem" +
                               " && openssl req" + ec384 + "-keyout o384.key -out o384.csr -subj /CN=other";
        ok = system(("(" + mk + ") >/dev/null 2>&1").c_str()) == 0;
        ca = slurp(dir + "/ca.pem");
        other_ca = slurp(dir + "/other.pem");
        cert = slurp(dir + "/srv.pem");
        key = slurp(dir + "/srv.key");
        other_key = slurp(dir + "/o.key");
        cert384 = slurp(dir + "/s384.pem");
        key384 = slurp(dir + "/s384.key");
        other_key384 = slurp(dir + "/o384.key");
        (void)!system(("rm -rf " + dir).c_str());
        for (const std::string *s : {&ca, &other_ca, &cert, &key, &other_key, &cert384, &key384, &other_key384})
            ok = ok && !s->empty();
    }
    static std::string slurp(const std::string &path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
};

const uint8_t *u8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// Changes the last byte of the server key exchange's signature in a run of
// TLS records (each handshake message in a record of its own, as the
// engine sends them).
void change_key_exchange_signature(Bytes &run) {
    for (size_t o = 0; o + 5 < run.size();) {
        const size_t len = size_t(run[o + 3]) << 8 | run[o + 4];
        if (run[o] == 22 && run[o + 5] == 12 && o + 5 + len <= run.size()) run[o + 5 + len - 1] ^= 0x01;
        o += 5 + len;
    }
}

// One full TLS handshake of a new connection of each context, records
// passed by hand (the server key exchange's signature changed on the way
// with change_signature); true when both ends completed. The first fatal
// alert the client sent, if any, in *client_alert (0 before).
bool tls_handshake(zv_tls::Context *client_ctx, zv_tls::Context *server_ctx, bool *trusted,
                   bool change_signature = false, int *client_alert = nullptr) {
    uint32_t cs = 5, ss = 6;
    zv_tls::Con *client = zv_tls::con_new(client_ctx, zv_tls::kTls, counter_random, &cs, still_clock, nullptr);
    zv_tls::Con *server = zv_tls::con_new(server_ctx, zv_tls::kTls, counter_random, &ss, still_clock, nullptr);
    auto pass = [&](zv_tls::Con *from, zv_tls::Con *to) {
        while (size_t k = zv_tls::con_output_next(from)) {
            Bytes d(k);
            zv_tls::con_output_take(from, d.data(), k);
            if (change_signature && from == server) change_key_exchange_signature(d);
            zv_tls::con_input(to, d.data(), d.size());
        }
    };
    bool client_up = false, server_up = false;
    for (int round = 0; round < 16 && !(client_up && server_up); ++round) {
        uint8_t plain[64];
        size_t n = sizeof plain;
        int level = 0, desc = 0;
        const zv_tls::Step step = zv_tls::con_process(client, plain, &n, &level, &desc);
        client_up = step == zv_tls::Step::kHandshakeDone || client_up;
        if (step == zv_tls::Step::kAlertSent && client_alert != nullptr && *client_alert == 0) *client_alert = desc;
        pass(client, server);
        n = sizeof plain;
        server_up = zv_tls::con_process(server, plain, &n, &level, &desc) == zv_tls::Step::kHandshakeDone || server_up;
        pass(server, client);
    }
    *trusted = zv_tls::con_chain_trusted(client);
    zv_tls::con_free(client);
    zv_tls::con_free(server);
    return client_up && server_up;
}

int g_checks;
int count_checks(void *, const uint8_t *const *, const size_t *len, int n) {
    ++g_checks;
    return n >= 1 && len[0] > 0 ? 0 : 42;
}

// A client reconnecting to the same server is judged as on its first
// handshake (its chain is checked once and the verdict kept), the layer's
// own check runs every time, and a new CA list judges the chain anew.
TEST(ZvTlsClient, TheServersChainKeepsItsVerdictUntilTheCaListChanges) {
    const Certs certs;
    ASSERT_TRUE(certs.ok) << "openssl made no certificates";
    zv_tls::Context *server = zv_tls::context_new(zv_tls::kRoleServer);
    ASSERT_EQ(zv_tls::context_add_cert(server, u8(certs.cert), certs.cert.size(), u8(certs.key), certs.key.size()), 0);
    zv_tls::Context *client = zv_tls::context_new(zv_tls::kRoleClient);
    zv_tls::context_set_peer_check(client, count_checks, nullptr);
    g_checks = 0;
    struct Step {
        const char *name;
        const std::string *ca;   // loaded before the handshake, or null
        bool trusted;
    } steps[] = {
        {"the first handshake", &certs.ca, true},
        {"the same server again", nullptr, true},
        {"another CA list", &certs.other_ca, false},
        {"that list again", nullptr, false},
        {"the right CA again", &certs.ca, true},
    };
    int handshakes = 0;
    for (const Step &k : steps) {
        SCOPED_TRACE(k.name);
        if (k.ca != nullptr) {
            ASSERT_EQ(zv_tls::context_set_ca(client, u8(*k.ca), k.ca->size()), 0);
        }
        bool trusted = !k.trusted;
        ASSERT_TRUE(tls_handshake(client, server, &trusted));
        ++handshakes;
        EXPECT_EQ(trusted, k.trusted);
        EXPECT_EQ(g_checks, handshakes) << "the layer's check runs in every handshake";
    }
    zv_tls::context_free(client);
    zv_tls::context_free(server);
}

// A server proves its key by its key exchange's signature in every
// handshake, also once the client keeps that key's multiples from an earlier
// check: a server presenting the same certificate with another key, or a
// signature changed on the way, is refused, whether it comes first or after
// handshakes with the right one, and the right one is taken again after it.
TEST(ZvTlsClient, TheServerProvesItsKeyInEveryHandshake) {
    const Certs certs;
    ASSERT_TRUE(certs.ok) << "openssl made no certificates";
    zv_tls::Context *client = zv_tls::context_new(zv_tls::kRoleClient);
    ASSERT_EQ(zv_tls::context_set_ca(client, u8(certs.ca), certs.ca.size()), 0);
    const struct Case {
        const char *name;
        const std::string &cert, &key;
        bool changed;   // the signature changed on the way
        bool completes;
    } cases[] = {
        {"P-256: its key", certs.cert, certs.key, false, true},
        {"P-256: its key again", certs.cert, certs.key, false, true},
        {"P-256: another key", certs.cert, certs.other_key, false, false},
        {"P-256: its key, the signature changed", certs.cert, certs.key, true, false},
        {"P-256: its key after", certs.cert, certs.key, false, true},
        {"P-384: the signature changed first", certs.cert384, certs.key384, true, false},
        {"P-384: another key", certs.cert384, certs.other_key384, false, false},
        {"P-384: its key", certs.cert384, certs.key384, false, true},
        {"P-384: its key again", certs.cert384, certs.key384, false, true},
        {"P-384: another key after", certs.cert384, certs.other_key384, false, false},
        {"P-384: the signature changed after", certs.cert384, certs.key384, true, false},
        {"P-256: its key at the end", certs.cert, certs.key, false, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        zv_tls::Context *server = zv_tls::context_new(zv_tls::kRoleServer);
        ASSERT_EQ(zv_tls::context_add_cert(server, u8(k.cert), k.cert.size(), u8(k.key), k.key.size()), 0);
        bool trusted = false;
        int alert = 0;
        EXPECT_EQ(tls_handshake(client, server, &trusted, k.changed, &alert), k.completes);
        if (k.completes) {
            EXPECT_TRUE(trusted);
        } else {
            EXPECT_EQ(alert, 51) << "the client's check of the signature refuses it (decrypt error)";
        }
        zv_tls::context_free(server);
    }
    zv_tls::context_free(client);
}

}  // namespace
