// Any bytes reaching a client connection as records (TLS: a stream cut at
// any points; DTLS: datagrams): the connection answers with records or
// ends with a result; nothing crashes, reads past a buffer or leaks.
//
// Input: byte 0 bit 0 chooses DTLS, bit 1 asks for a maximum fragment
// length, bit 2 has the presented certificates checked (their identifiers
// taken; bit 3 then refuses them);
// byte 1 the size of each piece handed in (0: all at once); the rest is
// what the peer sent.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "zv_tls.h"

namespace {

int random_bytes(void *arg, uint8_t *out, size_t len) {
    auto *state = static_cast<uint32_t *>(arg);
    for (size_t i = 0; i < len; ++i) {
        *state = *state * 1103515245u + 12345u;
        out[i] = uint8_t(*state >> 24);
    }
    return 0;
}

// The peer check: every presented certificate's identifier is taken.
int check_peer(void *arg, const uint8_t *const *der, const size_t *len, int n) {
    for (int i = 0; i < n; ++i) {
        zv_tls::Identifier id;
        (void)zv_tls::cert_identifier(der[i], len[i], &id);
    }
    return *static_cast<const bool *>(arg) ? 42 : 0;
}

uint64_t g_ms;
uint64_t clock_ms(void *) { return g_ms += 500; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const bool dtls = data[0] & 1;
    const size_t piece = data[1] == 0 ? size : data[1];
    uint32_t seed = 7;
    zv_tls::Context *ctx = zv_tls::context_new(zv_tls::kRoleClient);
    if (ctx == nullptr) return 0;
    static bool refuse;
    refuse = (data[0] & 8) != 0;
    if (data[0] & 4) zv_tls::context_set_peer_check(ctx, check_peer, &refuse);
    zv_tls::Con *con = zv_tls::con_new(ctx, dtls ? zv_tls::kDtls : zv_tls::kTls, random_bytes, &seed, clock_ms, nullptr);
    if (con == nullptr) {
        zv_tls::context_free(ctx);
        return 0;
    }
    if (data[0] & 2) zv_tls::con_set_mfl(con, 2);
    std::vector<uint8_t> out(16384 + 2048);
    static uint8_t plain[16384];
    bool over = false;
    // the first flight, then the peer's bytes piece by piece
    for (size_t off = 2; !over && off <= size; off += piece) {
        const size_t n = off < size ? (size - off < piece ? size - off : piece) : 0;
        if (n > 0 && zv_tls::con_input(con, data + off, n) != 0) break;
        for (int turns = 0; turns < 64; ++turns) {
            size_t len = sizeof plain;
            int level = 0, desc = 0;
            const zv_tls::Step s = zv_tls::con_process(con, plain, &len, &level, &desc);
            while (size_t k = zv_tls::con_output_next(con)) {
                if (k > out.size()) out.resize(k);
                zv_tls::con_output_take(con, out.data(), out.size());
            }
            if (s == zv_tls::Step::kWantMore) break;
            if (s != zv_tls::Step::kAppData && s != zv_tls::Step::kHandshakeDone) {
                over = true;
                break;
            }
            if (s == zv_tls::Step::kHandshakeDone) {
                zv_tls::PeerCert pc;
                for (int i = 0; i < zv_tls::con_peer_count(con); ++i) zv_tls::con_peer_cert(con, i, &pc);
                char alt[128];
                for (int i = 0; zv_tls::con_peer_alt_name(con, i, alt, sizeof alt); ++i) {
                }
                (void)zv_tls::con_chain_trusted(con);
                (void)zv_tls::con_mfl_answered(con);
            }
        }
        if (n == 0) break;
    }
    zv_tls::con_free(con);
    zv_tls::context_free(ctx);
    return 0;
}
