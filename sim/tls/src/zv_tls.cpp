// The engine facade over mbedTLS: records go through memory (the bio
// callbacks fill and drain the connection's buffers), the verdict on the
// chain is only whether it ends at a listed CA, and every other check
// (names, validity by the module's clock) is the caller's.
#include "zv_tls.h"

#include <string.h>

#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <mbedtls/asn1.h>
#include <mbedtls/error.h>
#include <mbedtls/ssl_cookie.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/pk_internal.h>
#include <mbedtls/platform.h>
#include <mbedtls/sha256.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <mbedtls/ssl_internal.h>
#include <mbedtls/x509_crt.h>

namespace zv_tls {

struct Context {
    int role = kRoleClient;
    mbedtls_x509_crt ca;
    bool has_ca = false;
    struct Own {
        mbedtls_x509_crt crt;
        mbedtls_pk_context key;
    };
    std::vector<Own *> own;
    std::vector<uint8_t> psk_id, psk_key;
    PeerCheckFn check = nullptr;
    void *check_arg = nullptr;
    // A DTLS server's hello-verify cookies: the secret is drawn from the
    // first connection's random source when that connection is made.
    mbedtls_ssl_cookie_ctx cookies;
    bool cookies_ready = false;
    // Chains a client of this context has checked against its CA list: the
    // digest of the presented certificates and the verdict (the flags of
    // the check that do not depend on the time or the host name). The
    // same bytes against the same list always get the same verdict, so a
    // client reconnecting to its server skips the chain's signature check;
    // the server still proves its key in every handshake. Cleared when the
    // CA list changes.
    struct Verdict {
        uint8_t digest[32];
        uint32_t flags;
    };
    static constexpr size_t kVerdicts = 8;
    Verdict verdicts[kVerdicts] = {};
    size_t verdict_count = 0, verdict_next = 0;
};

struct Con {
    Context *ctx = nullptr;
    int protocol = kTls;
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    std::vector<int> suites;           // zero-terminated for the engine
    std::deque<std::vector<uint8_t>> in;   // TLS: one run; DTLS: one datagram each
    size_t in_off = 0;
    // TLS input goes to the engine one record per turn, so that a warning
    // alert (which the engine passes over silently) can be told apart.
    uint8_t rec_hdr[5] = {};
    size_t rec_got = 0;        // bytes of the current record handed over
    size_t rec_len = 0;        // its length with the header, 0 while unknown
    bool rec_done = false;     // a whole record was handed over this turn
    bool rec_waiting = false;  // the next record was held back for the next turn
    std::deque<std::vector<uint8_t>> out;
    RandomFn rng = nullptr;
    void *rng_arg = nullptr;
    ClockFn clock = nullptr;
    void *clock_arg = nullptr;
    uint64_t timer_start = 0;
    uint32_t timer_int = 0, timer_fin = 0;
    bool done = false;
    bool offered = false, resumed = false;
    uint8_t offered_id[32] = {};
    size_t offered_len = 0;
    int check_alert = 0;   // the peer check's verdict: the alert to end with
    uint32_t chain_flags = MBEDTLS_X509_BADCERT_NOT_TRUSTED;   // the chain check's verdict
    bool mfl_answered = false;   // the server's hello carried the fragment length
    std::vector<uint8_t> peer_id;   // a DTLS server's client address
};

namespace {

int rng_cb(void *p, unsigned char *out, size_t len) {
    auto *c = static_cast<Con *>(p);
    return c->rng != nullptr && c->rng(c->rng_arg, out, len) == 0 ? 0 : MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}

int send_cb(void *p, const unsigned char *buf, size_t len) {
    auto *c = static_cast<Con *>(p);
    if (c->protocol == kTls && !c->out.empty()) {
        c->out.back().insert(c->out.back().end(), buf, buf + len);
    } else {
        c->out.emplace_back(buf, buf + len);
    }
    return int(len);
}

int recv_cb(void *p, unsigned char *buf, size_t len) {
    auto *c = static_cast<Con *>(p);
    if (c->in.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
    std::vector<uint8_t> &f = c->in.front();
    if (c->protocol == kDtls) {
        // a datagram is read whole; what does not fit the engine's buffer is lost as on a socket
        const size_t n = f.size() < len ? f.size() : len;
        memcpy(buf, f.data(), n);
        c->in.pop_front();
        return int(n);
    }
    if (c->rec_got == 0 && c->rec_done) {
        c->rec_waiting = true;
        return MBEDTLS_ERR_SSL_WANT_READ;
    }
    size_t n = f.size() - c->in_off;
    if (n > len) n = len;
    if (c->rec_len != 0 && n > c->rec_len - c->rec_got) n = c->rec_len - c->rec_got;
    memcpy(buf, f.data() + c->in_off, n);
    for (size_t i = 0; i < n && c->rec_got + i < 5; ++i) c->rec_hdr[c->rec_got + i] = f[c->in_off + i];
    c->in_off += n;
    c->rec_got += n;
    if (c->rec_len == 0 && c->rec_got >= 5) c->rec_len = 5 + (size_t(c->rec_hdr[3]) << 8 | c->rec_hdr[4]);
    if (c->rec_len != 0 && c->rec_got >= c->rec_len) {
        c->rec_got = c->rec_len = 0;
        c->rec_done = true;
    }
    if (c->in_off == f.size()) {
        c->in.pop_front();
        c->in_off = 0;
    }
    return int(n);
}

void set_timer_cb(void *p, uint32_t int_ms, uint32_t fin_ms) {
    auto *c = static_cast<Con *>(p);
    c->timer_int = int_ms;
    c->timer_fin = fin_ms;
    c->timer_start = c->clock != nullptr ? c->clock(c->clock_arg) : 0;
}

int get_timer_cb(void *p) {
    auto *c = static_cast<Con *>(p);
    if (c->timer_fin == 0) return -1;
    const uint64_t now = c->clock != nullptr ? c->clock(c->clock_arg) : 0;
    const uint64_t el = now - c->timer_start;
    if (el >= c->timer_fin) return 2;
    if (el >= c->timer_int) return 1;
    return 0;
}

// The layer's check of the presented chain (DER, the peer's own first).
void peer_check(Con *c, const mbedtls_x509_crt *chain) {
    if (c->ctx->check == nullptr || c->check_alert != 0) return;
    std::vector<const uint8_t *> der;
    std::vector<size_t> len;
    for (const mbedtls_x509_crt *x = chain; x != nullptr && x->raw.len > 0; x = x->next) {
        der.push_back(x->raw.p);
        len.push_back(x->raw.len);
    }
    c->check_alert = c->ctx->check(c->ctx->check_arg, der.data(), len.data(), int(der.size()));
}

// The digest of a presented chain: each certificate with its length.
void chain_digest(const mbedtls_x509_crt *chain, uint8_t out[32]) {
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    mbedtls_sha256_starts_ret(&sha, 0);
    for (const mbedtls_x509_crt *x = chain; x != nullptr && x->raw.len > 0; x = x->next) {
        const uint8_t n[4] = {uint8_t(x->raw.len >> 24), uint8_t(x->raw.len >> 16), uint8_t(x->raw.len >> 8),
                              uint8_t(x->raw.len)};
        mbedtls_sha256_update_ret(&sha, n, sizeof n);
        mbedtls_sha256_update_ret(&sha, x->raw.p, x->raw.len);
    }
    mbedtls_sha256_finish_ret(&sha, out);
    mbedtls_sha256_free(&sha);
}

// A client's check of the server's chain once it is parsed (the engine
// itself is told not to check): against the CA list, or the verdict kept
// for the same chain; then the key's curve and usage for the suite, as
// the engine checks them, and the layer's own check. 0, or the engine's
// error for a check that could not be made at all.
int check_chain(Con *c) {
    const mbedtls_x509_crt *chain = c->ssl.session_negotiate != nullptr ? c->ssl.session_negotiate->peer_cert : nullptr;
    c->chain_flags = MBEDTLS_X509_BADCERT_NOT_TRUSTED;
    if (chain == nullptr || chain->raw.len == 0) return 0;
    Context *ctx = c->ctx;
    constexpr uint32_t kNotKept = MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE |
                                  MBEDTLS_X509_BADCERT_CN_MISMATCH;
    uint8_t digest[32];
    chain_digest(chain, digest);
    const Context::Verdict *kept = nullptr;
    for (size_t i = 0; i < ctx->verdict_count && kept == nullptr; ++i)
        if (memcmp(ctx->verdicts[i].digest, digest, sizeof digest) == 0) kept = &ctx->verdicts[i];
    uint32_t flags = 0;
    if (kept != nullptr) {
        flags = kept->flags;
    } else {
        const int rc = mbedtls_x509_crt_verify_with_profile(const_cast<mbedtls_x509_crt *>(chain),
                                                            ctx->has_ca ? &ctx->ca : nullptr, nullptr,
                                                            c->conf.cert_profile, nullptr, &flags, nullptr, nullptr);
        if (rc != 0 && rc != MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) return rc;
        Context::Verdict &v = ctx->verdicts[ctx->verdict_next];
        memcpy(v.digest, digest, sizeof digest);
        v.flags = flags & ~kNotKept;
        ctx->verdict_next = (ctx->verdict_next + 1) % Context::kVerdicts;
        if (ctx->verdict_count < Context::kVerdicts) ++ctx->verdict_count;
    }
    const mbedtls_pk_context *pk = &chain->pk;
    if (mbedtls_pk_can_do(pk, MBEDTLS_PK_ECKEY) && mbedtls_ssl_check_curve(&c->ssl, mbedtls_pk_ec(*pk)->grp.id) != 0)
        flags |= MBEDTLS_X509_BADCERT_BAD_KEY;
    // a key not fit for the suite shows in the flags, which is all its answer says
    if (mbedtls_ssl_check_cert_usage(chain, c->ssl.handshake->ciphersuite_info, MBEDTLS_SSL_IS_SERVER, &flags) != 0) {
    }
    c->chain_flags = flags;
    peer_check(c, chain);
    return 0;
}

// The multiples of a curve's base point that its multiplications by the
// base point start from, worked out once per curve: a group loaded afresh
// in every handshake (the key exchange's) would otherwise
// work them out again for its first such multiplication, about as long as
// the multiplication itself.
struct BaseTable {
    std::once_flag made;
    mbedtls_ecp_group group;
};

const mbedtls_ecp_group *base_table(mbedtls_ecp_group_id id) {
    static BaseTable tables[MBEDTLS_ECP_DP_MAX];
    if (id <= MBEDTLS_ECP_DP_NONE || id >= MBEDTLS_ECP_DP_MAX) return nullptr;
    BaseTable &t = tables[id];
    std::call_once(t.made, [&] {
        mbedtls_ecp_group_init(&t.group);
        mbedtls_mpi one;
        mbedtls_mpi_init(&one);
        mbedtls_ecp_point r;
        mbedtls_ecp_point_init(&r);
        // a multiplication by the base point leaves its table in the group
        if (mbedtls_ecp_group_load(&t.group, id) != 0 || mbedtls_mpi_lset(&one, 1) != 0 ||
            mbedtls_ecp_get_type(&t.group) != MBEDTLS_ECP_TYPE_SHORT_WEIERSTRASS ||
            mbedtls_ecp_mul(&t.group, &r, &one, &t.group.G, nullptr, nullptr) != 0) {
            mbedtls_ecp_group_free(&t.group);
            mbedtls_ecp_group_init(&t.group);
        }
        mbedtls_ecp_point_free(&r);
        mbedtls_mpi_free(&one);
    });
    return t.group.T != nullptr ? &t.group : nullptr;
}

// Gives a freshly loaded group a copy of its curve's table (it frees the
// copy with itself).
void lend_base_table(mbedtls_ecp_group *grp) {
    if (grp->T != nullptr || grp->id == MBEDTLS_ECP_DP_NONE) return;
    const mbedtls_ecp_group *warm = base_table(grp->id);
    if (warm == nullptr) return;
    auto *t = static_cast<mbedtls_ecp_point *>(mbedtls_calloc(warm->T_size, sizeof(mbedtls_ecp_point)));
    if (t == nullptr) return;
    size_t n = 0;
    for (; n < warm->T_size; ++n) {
        mbedtls_ecp_point_init(&t[n]);
        if (mbedtls_ecp_copy(&t[n], &warm->T[n]) != 0) break;
    }
    if (n < warm->T_size) {
        for (size_t i = 0; i <= n && i < warm->T_size; ++i) mbedtls_ecp_point_free(&t[i]);
        mbedtls_free(t);
        return;
    }
    grp->T = t;
    grp->T_size = warm->T_size;
}

// A server's key as the base point of a group of its own: the multiples of
// the key that a check of its signatures starts from are worked out by the
// first check and kept for the next handshakes with that server. The
// engine's own check works them out in every handshake, and those of the
// curve's base point too (it copies the key's group afresh for each check).
// The check below is the same ECDSA verification with both tables kept.
struct KeyBase {
    mbedtls_ecp_group grp;   // the key's curve with the key as its base point
    KeyBase() { mbedtls_ecp_group_init(&grp); }
    ~KeyBase() {
        // the loaded curve's own constants are not the group's to free; the
        // key put in place of its base point is
        mbedtls_ecp_point_free(&grp.G);
        mbedtls_ecp_point_init(&grp.G);
        mbedtls_ecp_group_free(&grp);
    }
    KeyBase(const KeyBase &) = delete;
    KeyBase &operator=(const KeyBase &) = delete;
    // The group of a key, without its table yet: false when the curve does
    // not load as one without a table.
    bool make(const mbedtls_ecp_keypair &key) {
        if (mbedtls_ecp_group_load(&grp, key.grp.id) != 0) return false;
        // (the curve's type is told by its base point)
        const bool fits = grp.T == nullptr && mbedtls_ecp_get_type(&grp) == MBEDTLS_ECP_TYPE_SHORT_WEIERSTRASS;
        mbedtls_ecp_point_init(&grp.G);   // the curve's own, not to be written
        return fits && mbedtls_ecp_copy(&grp.G, &key.Q) == 0;
    }
    bool is(const mbedtls_ecp_keypair &key) const {
        return grp.id == key.grp.id && mbedtls_ecp_point_cmp(&grp.G, &key.Q) == 0;
    }
};

// The keys of the last servers checked, latest first; an entry is not
// changed once its table is made, so a check uses it without the lock.
class KeyBases {
public:
    std::shared_ptr<const KeyBase> find(const mbedtls_ecp_keypair &key) {
        std::lock_guard<std::mutex> g(mu_);
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (!(*it)->is(key)) continue;
            std::shared_ptr<const KeyBase> k = *it;
            kept_.erase(it);
            kept_.push_front(k);
            return k;
        }
        return nullptr;
    }
    void keep(std::shared_ptr<const KeyBase> k) {
        std::lock_guard<std::mutex> g(mu_);
        kept_.push_front(std::move(k));
        if (kept_.size() > kKept) kept_.pop_back();
    }

private:
    static constexpr size_t kKept = 8;
    std::mutex mu_;
    std::deque<std::shared_ptr<const KeyBase>> kept_;
};

KeyBases &key_bases() {
    static KeyBases *k = new KeyBases;   // checks may run while the process ends
    return *k;
}

// k times the base point of grp, whose table is made already (it is only
// read) or is made now (grp is the caller's alone).
int mul_by_base(const mbedtls_ecp_group *grp, mbedtls_ecp_point *r, const mbedtls_mpi *k) {
    auto *g = const_cast<mbedtls_ecp_group *>(grp);
    return mbedtls_ecp_mul(g, r, k, &g->G, nullptr, nullptr);
}

// ECDSA verification of (r, s) over a hash by a key: u1 = e/s and u2 = r/s
// mod n, R = u1 G + u2 Q, and R's x mod n must be r. The multiplication by
// the key runs on its kept group (made by this check when there is none).
int ecdsa_check(const mbedtls_ecp_keypair &key, const uint8_t *hash, size_t hash_len, const mbedtls_mpi &r,
                const mbedtls_mpi &s) {
    const mbedtls_ecp_group &grp = key.grp;
    const mbedtls_ecp_group *curve = base_table(grp.id);
    if (curve == nullptr || grp.N.p == nullptr) return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    if (mbedtls_mpi_cmp_int(&r, 1) < 0 || mbedtls_mpi_cmp_mpi(&r, &grp.N) >= 0 || mbedtls_mpi_cmp_int(&s, 1) < 0 ||
        mbedtls_mpi_cmp_mpi(&s, &grp.N) >= 0)
        return MBEDTLS_ERR_ECP_VERIFY_FAILED;
    std::shared_ptr<const KeyBase> base = key_bases().find(key);
    std::shared_ptr<KeyBase> made;
    if (base == nullptr) {
        made.reset(new (std::nothrow) KeyBase);
        if (made == nullptr) return MBEDTLS_ERR_ECP_ALLOC_FAILED;
        if (!made->make(key)) return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    }
    mbedtls_mpi e, s_inv, u1, u2, one;
    mbedtls_ecp_point r1, r2, sum;
    for (mbedtls_mpi *m : {&e, &s_inv, &u1, &u2, &one}) mbedtls_mpi_init(m);
    for (mbedtls_ecp_point *p : {&r1, &r2, &sum}) mbedtls_ecp_point_init(p);
    int ret;
    // e: the hash's leftmost bits, as many as the order has, reduced once
    const size_t n_size = (grp.nbits + 7) / 8, use = hash_len > n_size ? n_size : hash_len;
    MBEDTLS_MPI_CHK(mbedtls_mpi_read_binary(&e, hash, use));
    if (use * 8 > grp.nbits) MBEDTLS_MPI_CHK(mbedtls_mpi_shift_r(&e, use * 8 - grp.nbits));
    if (mbedtls_mpi_cmp_mpi(&e, &grp.N) >= 0) MBEDTLS_MPI_CHK(mbedtls_mpi_sub_mpi(&e, &e, &grp.N));
    MBEDTLS_MPI_CHK(mbedtls_mpi_inv_mod(&s_inv, &s, &grp.N));
    MBEDTLS_MPI_CHK(mbedtls_mpi_mul_mpi(&u1, &e, &s_inv));
    MBEDTLS_MPI_CHK(mbedtls_mpi_mod_mpi(&u1, &u1, &grp.N));
    MBEDTLS_MPI_CHK(mbedtls_mpi_mul_mpi(&u2, &r, &s_inv));
    MBEDTLS_MPI_CHK(mbedtls_mpi_mod_mpi(&u2, &u2, &grp.N));
    // a zero multiplier is no valid key for the multiplication: refused
    MBEDTLS_MPI_CHK(mul_by_base(curve, &r1, &u1));
    MBEDTLS_MPI_CHK(mul_by_base(base != nullptr ? &base->grp : &made->grp, &r2, &u2));
    // R = 1 r1 + 1 r2 (both checked on the curve, then added)
    MBEDTLS_MPI_CHK(mbedtls_mpi_lset(&one, 1));
    MBEDTLS_MPI_CHK(mbedtls_ecp_muladd(const_cast<mbedtls_ecp_group *>(curve), &sum, &one, &r1, &one, &r2));
    if (mbedtls_ecp_is_zero(&sum)) {
        ret = MBEDTLS_ERR_ECP_VERIFY_FAILED;
        goto cleanup;
    }
    MBEDTLS_MPI_CHK(mbedtls_mpi_mod_mpi(&sum.X, &sum.X, &grp.N));
    ret = mbedtls_mpi_cmp_mpi(&sum.X, &r) == 0 ? 0 : MBEDTLS_ERR_ECP_VERIFY_FAILED;
cleanup:
    // the table the multiplication made is kept whatever the verdict: it
    // is the key's, not the signature's
    if (made != nullptr && made->grp.T != nullptr) key_bases().keep(std::move(made));
    for (mbedtls_mpi *m : {&e, &s_inv, &u1, &u2, &one}) mbedtls_mpi_free(m);
    for (mbedtls_ecp_point *p : {&r1, &r2, &sum}) mbedtls_ecp_point_free(p);
    return ret;
}

// The engine's verification of a signature by an EC key (a DER sequence of
// r and s, nothing after it), with the tables kept.
int eckey_verify_kept(void *ctx, mbedtls_md_type_t, const unsigned char *hash, size_t hash_len,
                      const unsigned char *sig, size_t sig_len) {
    const auto &key = *static_cast<const mbedtls_ecp_keypair *>(ctx);
    unsigned char *p = const_cast<unsigned char *>(sig);
    const unsigned char *end = sig + sig_len;
    size_t len;
    mbedtls_mpi r, s;
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    int ret = mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE);
    if (ret == 0 && p + len != end) ret = MBEDTLS_ERR_ASN1_LENGTH_MISMATCH;
    if (ret == 0) ret = mbedtls_asn1_get_mpi(&p, end, &r);
    if (ret == 0) ret = mbedtls_asn1_get_mpi(&p, end, &s);
    if (ret != 0) {
        ret += MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    } else {
        ret = ecdsa_check(key, hash, hash_len, r, s);
        if (ret == 0 && p != end) ret = MBEDTLS_ERR_PK_SIG_LEN_MISMATCH;
    }
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
    return ret;
}

// The engine's EC key with the verification above.
const mbedtls_pk_info_t *eckey_kept_info() {
    static const mbedtls_pk_info_t info = [] {
        mbedtls_pk_info_t i = mbedtls_eckey_info;
        i.verify_func = eckey_verify_kept;
        return i;
    }();
    return &info;
}

// A server's key checks its signatures with the kept tables.
void keep_key_tables(mbedtls_pk_context *pk) {
    if (pk->pk_info == &mbedtls_eckey_info && mbedtls_pk_ec(*pk)->grp.id != MBEDTLS_ECP_DP_NONE &&
        base_table(mbedtls_pk_ec(*pk)->grp.id) != nullptr)
        pk->pk_info = eckey_kept_info();
}

void forget_verdicts(Context *ctx) {
    ctx->verdict_count = ctx->verdict_next = 0;
}

// The key-exchange groups offered, cheapest first: the engine's own order
// starts with its largest (and slowest) curves, which a server following the
// client's order then picks, at several times the cost of a 256-bit one for
// every handshake. The rest follow in the engine's order, so that every curve
// it knows still counts as supported (a server's certificate key among them).
struct Groups {
    mbedtls_ecp_group_id list[32];
    Groups() {
        static const mbedtls_ecp_group_id kFirst[] = {MBEDTLS_ECP_DP_SECP256R1, MBEDTLS_ECP_DP_CURVE25519,
                                                      MBEDTLS_ECP_DP_SECP384R1, MBEDTLS_ECP_DP_SECP521R1};
        size_t n = 0;
        const mbedtls_ecp_group_id *known = mbedtls_ecp_grp_id_list();
        auto add = [&](mbedtls_ecp_group_id id) {
            for (size_t i = 0; i < n; ++i)
                if (list[i] == id) return;
            for (const mbedtls_ecp_group_id *k = known; *k != MBEDTLS_ECP_DP_NONE; ++k)
                if (*k == id && n + 1 < sizeof list / sizeof list[0]) list[n++] = id;
        };
        for (mbedtls_ecp_group_id id : kFirst) add(id);
        for (const mbedtls_ecp_group_id *k = known; *k != MBEDTLS_ECP_DP_NONE; ++k) add(*k);
        list[n] = MBEDTLS_ECP_DP_NONE;
    }
};
const mbedtls_ecp_group_id *groups() {
    static const Groups g;
    return g.list;
}

int parse_certs(mbedtls_x509_crt *crt, const uint8_t *data, size_t len) {
    if (data == nullptr || len == 0) return -1;
    // PEM needs its terminating zero counted; DER is taken as it is
    if (len > 0 && memmem(data, len, "-----BEGIN", 10) != nullptr) {
        std::vector<uint8_t> z(data, data + len);
        z.push_back(0);
        return mbedtls_x509_crt_parse(crt, z.data(), z.size()) == 0 ? 0 : -1;
    }
    return mbedtls_x509_crt_parse(crt, data, len) == 0 ? 0 : -1;
}

int parse_key(mbedtls_pk_context *pk, const uint8_t *data, size_t len) {
    std::vector<uint8_t> z(data, data + len);
    if (memmem(data, len, "-----BEGIN", 10) != nullptr) z.push_back(0);
    return mbedtls_pk_parse_key(pk, z.data(), z.size(), nullptr, 0) == 0 ? 0 : -1;
}

void copy_time(const mbedtls_x509_time &t, CertTime *o) {
    *o = CertTime{t.year, t.mon, t.day, t.hour, t.min, t.sec};
}

}  // namespace

Context *context_new(int role) {
    auto *ctx = new (std::nothrow) Context;
    if (ctx == nullptr) return nullptr;
    ctx->role = role == kRoleServer ? kRoleServer : kRoleClient;
    mbedtls_x509_crt_init(&ctx->ca);
    mbedtls_ssl_cookie_init(&ctx->cookies);
    return ctx;
}

void context_free(Context *ctx) {
    if (ctx == nullptr) return;
    mbedtls_x509_crt_free(&ctx->ca);
    mbedtls_ssl_cookie_free(&ctx->cookies);
    for (Context::Own *o : ctx->own) {
        mbedtls_x509_crt_free(&o->crt);
        mbedtls_pk_free(&o->key);
        delete o;
    }
    delete ctx;
}

int context_set_ca(Context *ctx, const uint8_t *data, size_t len) {
    mbedtls_x509_crt ca;
    mbedtls_x509_crt_init(&ca);
    if (parse_certs(&ca, data, len) != 0) {
        mbedtls_x509_crt_free(&ca);
        return -1;
    }
    mbedtls_x509_crt_free(&ctx->ca);
    ctx->ca = ca;
    ctx->has_ca = true;
    forget_verdicts(ctx);
    return 0;
}

bool context_has_ca(const Context *ctx) { return ctx->has_ca; }

int context_add_cert(Context *ctx, const uint8_t *cert, size_t cert_len, const uint8_t *key, size_t key_len) {
    auto *o = new (std::nothrow) Context::Own;
    if (o == nullptr) return -1;
    mbedtls_x509_crt_init(&o->crt);
    mbedtls_pk_init(&o->key);
    if (parse_certs(&o->crt, cert, cert_len) != 0 || key == nullptr || parse_key(&o->key, key, key_len) != 0) {
        mbedtls_x509_crt_free(&o->crt);
        mbedtls_pk_free(&o->key);
        delete o;
        return -1;
    }
    ctx->own.push_back(o);
    return 0;
}

int context_add_ca_der(Context *ctx, const uint8_t *der, size_t len) {
    forget_verdicts(ctx);
    if (mbedtls_x509_crt_parse_der(&ctx->ca, der, len) != 0) return -1;
    ctx->has_ca = true;
    return 0;
}

int context_set_psk(Context *ctx, const uint8_t *identity, size_t id_len, const uint8_t *key, size_t key_len) {
    if (id_len == 0 || key_len == 0) return -1;
    ctx->psk_id.assign(identity, identity + id_len);
    ctx->psk_key.assign(key, key + key_len);
    return 0;
}

void context_set_peer_check(Context *ctx, PeerCheckFn fn, void *arg) {
    ctx->check = fn;
    ctx->check_arg = arg;
}

int cert_identifier(const uint8_t *der, size_t len, Identifier *out) {
    memset(out, 0, sizeof *out);
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    if (der == nullptr || len == 0 || mbedtls_x509_crt_parse_der(&crt, der, len) != 0) {
        mbedtls_x509_crt_free(&crt);
        return -2;
    }
    const mbedtls_asn1_buf *name = nullptr;
    for (const int want : {MBEDTLS_X509_SAN_DNS_NAME, MBEDTLS_X509_SAN_UNIFORM_RESOURCE_IDENTIFIER}) {
        for (const mbedtls_x509_sequence *s = &crt.subject_alt_names; s != nullptr && s->buf.p != nullptr; s = s->next) {
            if (s->buf.tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | want)) {
                name = &s->buf;
                out->bytes[0] = want == MBEDTLS_X509_SAN_DNS_NAME ? 2 : 4;
                break;
            }
        }
        if (name != nullptr) break;
    }
    bool zero = false;   // the common name carries its terminating zero
    if (name == nullptr) {
        for (const mbedtls_x509_name *n = &crt.subject; n != nullptr; n = n->next) {
            if (n->oid.p != nullptr && MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &n->oid) == 0) {
                name = &n->val;
                out->bytes[0] = 1;
                zero = true;
            }
        }
    }
    int rc = -1;
    if (name != nullptr && name->len > 0) {
        // a longer name is cut to the 64 bytes the identifier holds
        size_t n = name->len < 64 ? name->len : 64;
        memcpy(out->bytes + 1, name->p, n);
        if (zero && n < 64) ++n;
        out->size = n;
        rc = 0;
    } else {
        out->bytes[0] = 0;
    }
    mbedtls_x509_crt_free(&crt);
    return rc;
}

int certs_to_der(const uint8_t *data, size_t len, void (*each)(void *arg, const uint8_t *der, size_t n), void *arg) {
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    const int rc = parse_certs(&crt, data, len);
    if (rc == 0)
        for (const mbedtls_x509_crt *c = &crt; c != nullptr && c->raw.len > 0; c = c->next) each(arg, c->raw.p, c->raw.len);
    mbedtls_x509_crt_free(&crt);
    return rc;
}

int key_to_der(const uint8_t *key, size_t key_len, const uint8_t *cert_der, size_t cert_len, uint8_t *out,
               size_t cap, size_t *out_len) {
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    if (key == nullptr || key_len == 0 || parse_key(&pk, key, key_len) != 0) {
        mbedtls_pk_free(&pk);
        return -1;
    }
    int rc = 0;
    if (cert_der != nullptr) {
        mbedtls_x509_crt crt;
        mbedtls_x509_crt_init(&crt);
        if (mbedtls_x509_crt_parse_der(&crt, cert_der, cert_len) != 0 || mbedtls_pk_check_pair(&crt.pk, &pk) != 0) rc = -2;
        mbedtls_x509_crt_free(&crt);
    }
    if (rc == 0) {
        // the writer fills the end of the buffer
        const int n = mbedtls_pk_write_key_der(&pk, out, cap);
        if (n <= 0) {
            rc = -1;
        } else {
            memmove(out, out + cap - size_t(n), size_t(n));
            *out_len = size_t(n);
        }
    }
    mbedtls_pk_free(&pk);
    return rc;
}

Con *con_new(Context *ctx, int protocol, RandomFn rng, void *rng_arg, ClockFn clock, void *clock_arg) {
    auto *c = new (std::nothrow) Con;
    if (c == nullptr) return nullptr;
    c->ctx = ctx;
    c->protocol = protocol == kDtls ? kDtls : kTls;
    c->rng = rng;
    c->rng_arg = rng_arg;
    c->clock = clock;
    c->clock_arg = clock_arg;
    mbedtls_ssl_config_init(&c->conf);
    mbedtls_ssl_init(&c->ssl);
    const int endpoint = ctx->role == kRoleServer ? MBEDTLS_SSL_IS_SERVER : MBEDTLS_SSL_IS_CLIENT;
    const int transport = c->protocol == kDtls ? MBEDTLS_SSL_TRANSPORT_DATAGRAM : MBEDTLS_SSL_TRANSPORT_STREAM;
    bool ok = mbedtls_ssl_config_defaults(&c->conf, endpoint, transport, MBEDTLS_SSL_PRESET_DEFAULT) == 0;
    if (ok) {
        mbedtls_ssl_conf_rng(&c->conf, rng_cb, c);
        // a client's chain is checked here once parsed (check_chain), the
        // verdict taken by the caller
        mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_NONE);
        mbedtls_ssl_conf_ca_chain(&c->conf, &ctx->ca, nullptr);
        for (Context::Own *o : ctx->own) ok = ok && mbedtls_ssl_conf_own_cert(&c->conf, &o->crt, &o->key) == 0;
        if (!ctx->psk_key.empty())
            ok = ok && mbedtls_ssl_conf_psk(&c->conf, ctx->psk_key.data(), ctx->psk_key.size(), ctx->psk_id.data(),
                                            ctx->psk_id.size()) == 0;
        if (ok && c->protocol == kDtls && ctx->role == kRoleServer) {
            // a client proves its address with a cookie before the server
            // spends anything on its hello
            if (!ctx->cookies_ready) ctx->cookies_ready = mbedtls_ssl_cookie_setup(&ctx->cookies, rng_cb, c) == 0;
            ok = ctx->cookies_ready;
            if (ok) mbedtls_ssl_conf_dtls_cookies(&c->conf, mbedtls_ssl_cookie_write, mbedtls_ssl_cookie_check, &ctx->cookies);
        }
        mbedtls_ssl_conf_curves(&c->conf, groups());
        mbedtls_ssl_conf_session_tickets(&c->conf, MBEDTLS_SSL_SESSION_TICKETS_DISABLED);
        mbedtls_ssl_conf_handshake_timeout(&c->conf, 1000, 60000);
        mbedtls_ssl_conf_min_version(&c->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
        mbedtls_ssl_conf_max_version(&c->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    }
    ok = ok && mbedtls_ssl_setup(&c->ssl, &c->conf) == 0;
    if (!ok) {
        con_free(c);
        return nullptr;
    }
    mbedtls_ssl_set_bio(&c->ssl, c, send_cb, recv_cb, nullptr);
    if (c->protocol == kDtls) mbedtls_ssl_set_timer_cb(&c->ssl, c, set_timer_cb, get_timer_cb);
    return c;
}

void con_free(Con *con) {
    if (con == nullptr) return;
    mbedtls_ssl_free(&con->ssl);
    mbedtls_ssl_config_free(&con->conf);
    delete con;
}

int con_set_version(Con *con, int minor) {
    if (minor < 1 || minor > 3) return -1;
    mbedtls_ssl_conf_min_version(&con->conf, MBEDTLS_SSL_MAJOR_VERSION_3, minor);
    mbedtls_ssl_conf_max_version(&con->conf, MBEDTLS_SSL_MAJOR_VERSION_3, minor);
    return 0;
}

int con_add_suite(Con *con, uint16_t suite) {
    if (mbedtls_ssl_ciphersuite_from_id(suite) == nullptr) return -1;
    if (!con->suites.empty()) con->suites.pop_back();
    con->suites.push_back(suite);
    con->suites.push_back(0);
    mbedtls_ssl_conf_ciphersuites(&con->conf, con->suites.data());
    return 0;
}

int con_set_sni(Con *con, const char *name) { return mbedtls_ssl_set_hostname(&con->ssl, name) == 0 ? 0 : -1; }

int con_set_mfl(Con *con, int code) {
#if defined(MBEDTLS_SSL_MAX_FRAGMENT_LENGTH)
    return mbedtls_ssl_conf_max_frag_len(&con->conf, uint8_t(code)) == 0 ? 0 : -1;
#else
    return code == 0 ? 0 : -1;
#endif
}

bool con_mfl_answered(const Con *con) { return con->mfl_answered; }

void con_set_dtls_timeouts(Con *con, uint32_t min_ms, uint32_t max_ms) {
    mbedtls_ssl_conf_handshake_timeout(&con->conf, min_ms, max_ms);
}

uint32_t con_dtls_interval_ms(const Con *con) {
    if (con->ssl.handshake == nullptr) return con->conf.hs_timeout_min;
    return con->ssl.handshake->retransmit_timeout != 0 ? con->ssl.handshake->retransmit_timeout : con->conf.hs_timeout_min;
}

int con_set_peer_id(Con *con, const uint8_t *id, size_t len) {
    if (id == nullptr || len == 0) return -1;
    if (con->peer_id.size() == len && memcmp(con->peer_id.data(), id, len) == 0) return 0;
    if (mbedtls_ssl_set_client_transport_id(&con->ssl, id, len) != 0) return -1;
    con->peer_id.assign(id, id + len);
    return 0;
}

int con_input(Con *con, const uint8_t *data, size_t len) {
    if (len == 0) return 0;
    if (con->protocol == kTls && !con->in.empty()) {
        con->in.back().insert(con->in.back().end(), data, data + len);
    } else {
        con->in.emplace_back(data, data + len);
    }
    return 0;
}

size_t con_input_pending(const Con *con) {
    size_t n = 0;
    for (const auto &f : con->in) n += f.size();
    return n - con->in_off + con->ssl.in_left;
}

namespace {

// Whether the server's hello (the handshake message just parsed) carries
// the maximum-fragment-length extension.
bool hello_has_mfl(const mbedtls_ssl_context &ssl) {
    const size_t hdr = mbedtls_ssl_hs_hdr_len(&ssl);
    if (ssl.in_msg == nullptr || ssl.in_hslen < hdr + 38 || ssl.in_msg[0] != MBEDTLS_SSL_HS_SERVER_HELLO) return false;
    const uint8_t *p = ssl.in_msg + hdr, *end = ssl.in_msg + ssl.in_hslen;
    p += 34;                       // version and random
    p += 1 + size_t(p[0]);         // session id
    if (end - p < 3 + 2) return false;
    p += 3;                        // suite and compression
    size_t ext = size_t(p[0]) << 8 | p[1];
    p += 2;
    if (size_t(end - p) < ext) return false;
    while (ext >= 4) {
        const unsigned type = unsigned(p[0]) << 8 | p[1];
        const size_t len = size_t(p[2]) << 8 | p[3];
        if (len > ext - 4) return false;
        if (type == MBEDTLS_TLS_EXT_MAX_FRAGMENT_LENGTH) return true;
        p += 4 + len;
        ext -= 4 + len;
    }
    return false;
}

constexpr int kCheckFailed = -0x7F01;   // not an engine code: the peer check refused

// The engine's step on what it holds: the handshake or one read. The
// handshake goes one state at a time so that the peer check's verdict ends
// it before the client's next flight.
int engine_step(Con *con, uint8_t *out, size_t len) {
    if (con->done) return mbedtls_ssl_read(&con->ssl, out, len);
    while (con->ssl.state != MBEDTLS_SSL_HANDSHAKE_OVER) {
        const int before = con->ssl.state;
        const int r = mbedtls_ssl_handshake_step(&con->ssl);
        const bool client = con->ssl.conf->endpoint == MBEDTLS_SSL_IS_CLIENT;
        if (r == 0 && before == MBEDTLS_SSL_SERVER_HELLO && con->ssl.state != before && client)
            con->mfl_answered = hello_has_mfl(con->ssl);
        if (r == 0 && before == MBEDTLS_SSL_SERVER_CERTIFICATE && con->ssl.state != before && client) {
            // the server's key checks the signature of its key exchange next
            mbedtls_ssl_session *s = con->ssl.session_negotiate;
            if (s != nullptr && s->peer_cert != nullptr) keep_key_tables(&s->peer_cert->pk);
            const int rc = check_chain(con);
            if (rc != 0) {
                mbedtls_ssl_send_alert_message(&con->ssl, MBEDTLS_SSL_ALERT_LEVEL_FATAL,
                                               MBEDTLS_SSL_ALERT_MSG_BAD_CERT);
                return rc;
            }
        }
        // the client's key-exchange key is made from the group the server named
        if (r == 0 && before == MBEDTLS_SSL_SERVER_KEY_EXCHANGE && con->ssl.state != before && client &&
            con->ssl.handshake != nullptr)
            lend_base_table(&con->ssl.handshake->ecdh_ctx.grp);
        if (con->check_alert != 0) return kCheckFailed;
        if (r == MBEDTLS_ERR_SSL_HELLO_VERIFY_REQUIRED) {
            // the cookie went out: the engine starts afresh for the hello
            // that carries it, still bound to the same client
            if (mbedtls_ssl_session_reset(&con->ssl) != 0 ||
                mbedtls_ssl_set_client_transport_id(&con->ssl, con->peer_id.data(), con->peer_id.size()) != 0)
                return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
            continue;
        }
        if (r != 0) return r;
    }
    return 0;
}

// True when the record just taken was a warning alert other than
// close-notify (the engine has passed over it).
bool took_warning(const Con *con) {
    return con->protocol == kTls && con->rec_done && con->ssl.in_msgtype == MBEDTLS_SSL_MSG_ALERT &&
           con->ssl.in_msg != nullptr && con->ssl.in_msg[0] == MBEDTLS_SSL_ALERT_LEVEL_WARNING &&
           con->ssl.in_msg[1] != MBEDTLS_SSL_ALERT_MSG_CLOSE_NOTIFY;
}

}  // namespace

Step con_process(Con *con, uint8_t *out, size_t *len, int *alert_level, int *alert_desc) {
    int r;
    for (;;) {
        con->rec_done = con->rec_waiting = false;
        r = engine_step(con, out, *len);
        if (r != MBEDTLS_ERR_SSL_WANT_READ) break;
        if (took_warning(con)) {
            *len = 0;
            *alert_level = MBEDTLS_SSL_ALERT_LEVEL_WARNING;
            *alert_desc = con->ssl.in_msg[1];
            return Step::kAlertRecv;
        }
        if (!con->rec_waiting) break;   // the input is used up
    }
    if (r == kCheckFailed) {
        *len = 0;
        *alert_level = MBEDTLS_SSL_ALERT_LEVEL_FATAL;
        *alert_desc = con->check_alert;
        mbedtls_ssl_send_alert_message(&con->ssl, MBEDTLS_SSL_ALERT_LEVEL_FATAL, uint8_t(con->check_alert));
        return Step::kAlertSent;
    }
    if (!con->done) {
        if (r == 0) {
            con->done = true;
            con->resumed = con->offered && con->ssl.session != nullptr && con->ssl.session->id_len == con->offered_len &&
                           memcmp(con->ssl.session->id, con->offered_id, con->offered_len) == 0;
            *len = 0;
            return Step::kHandshakeDone;
        }
    } else {
        if (r > 0) {
            *len = size_t(r);
            return Step::kAppData;
        }
    }
    *len = 0;
    switch (r) {
    case 0:
    case MBEDTLS_ERR_SSL_WANT_READ:
    case MBEDTLS_ERR_SSL_WANT_WRITE:
    case MBEDTLS_ERR_SSL_TIMEOUT:
        return Step::kWantMore;
    case MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY:
        return Step::kCloseNotify;
    case MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE:
        *alert_level = MBEDTLS_SSL_ALERT_LEVEL_FATAL;
        *alert_desc = con->ssl.in_msg != nullptr ? con->ssl.in_msg[1] : 0;
        return Step::kAlertRecv;
    case MBEDTLS_ERR_SSL_ALLOC_FAILED:
        return Step::kNoMemory;
    default:
        break;
    }
    if (con->ssl.out_msgtype == MBEDTLS_SSL_MSG_ALERT && con->ssl.out_msg != nullptr) {
        *alert_level = con->ssl.out_msg[0];
        *alert_desc = con->ssl.out_msg[1];
        return Step::kAlertSent;
    }
    if (r == MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE || (-r & 0xFF80) == (-MBEDTLS_ERR_X509_INVALID_FORMAT & 0xFF80))
        return Step::kCertError;
    return Step::kError;
}

size_t con_output_len(const Con *con) {
    size_t n = 0;
    for (const auto &f : con->out) n += f.size();
    return n;
}

size_t con_output_next(const Con *con) { return con->out.empty() ? 0 : con->out.front().size(); }

size_t con_output_take(Con *con, uint8_t *dst, size_t cap) {
    if (con->out.empty() || cap < con->out.front().size()) return 0;
    const size_t n = con->out.front().size();
    memcpy(dst, con->out.front().data(), n);
    con->out.pop_front();
    return n;
}

int con_encrypt(Con *con, const uint8_t *data, size_t len) {
    size_t off = 0;
    while (off < len) {
        const int r = mbedtls_ssl_write(&con->ssl, data + off, len - off);
        if (r <= 0) return -1;
        off += size_t(r);
    }
    return 0;
}

int con_alert(Con *con, int level, int desc) {
    return mbedtls_ssl_send_alert_message(&con->ssl, uint8_t(level), uint8_t(desc)) == 0 ? 0 : -1;
}

bool con_handshake_done(const Con *con) { return con->done; }

int con_record_overhead(const Con *con) {
    const int r = mbedtls_ssl_get_record_expansion(&con->ssl);
    return r < 0 ? 0 : r;
}

bool con_session(const Con *con, Session *out) {
    const mbedtls_ssl_session *s = con->ssl.session;
    if (s == nullptr || s->id_len == 0 || s->id_len > sizeof out->id) return false;
    memset(out, 0, sizeof *out);
    memcpy(out->id, s->id, s->id_len);
    out->id_len = s->id_len;
    out->suite = uint16_t(s->ciphersuite);
    memcpy(out->master, s->master, 48);
    out->start = int64_t(s->start);
    out->version = uint16_t(con->ssl.major_ver << 8 | con->ssl.minor_ver);
    return true;
}

int con_offer_session(Con *con, const Session &s) {
    if (s.id_len == 0 || s.id_len > 32 || mbedtls_ssl_ciphersuite_from_id(s.suite) == nullptr) return -1;
    mbedtls_ssl_session ses;
    mbedtls_ssl_session_init(&ses);
    memcpy(ses.id, s.id, s.id_len);
    ses.id_len = s.id_len;
    ses.ciphersuite = s.suite;
    memcpy(ses.master, s.master, 48);
    ses.start = mbedtls_time_t(s.start);
    const int rc = mbedtls_ssl_set_session(&con->ssl, &ses);
    mbedtls_ssl_session_free(&ses);
    if (rc != 0) return -1;
    con->offered = true;
    memcpy(con->offered_id, s.id, s.id_len);
    con->offered_len = s.id_len;
    return 0;
}

bool con_resumed(const Con *con) { return con->resumed; }

bool suite_known(uint16_t suite) { return mbedtls_ssl_ciphersuite_from_id(suite) != nullptr; }

bool con_chain_trusted(const Con *con) {
    const uint32_t flags = con->chain_flags;
    // names and times are the caller's to judge
    const uint32_t mine = MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE | MBEDTLS_X509_BADCERT_CN_MISMATCH;
    return con->ctx->has_ca && (flags & ~mine) == 0;
}

int con_peer_count(const Con *con) {
    int n = 0;
    for (const mbedtls_x509_crt *c = mbedtls_ssl_get_peer_cert(&con->ssl); c != nullptr && c->raw.len > 0; c = c->next) ++n;
    return n;
}

bool con_peer_cert(const Con *con, int i, PeerCert *out) {
    const mbedtls_x509_crt *c = mbedtls_ssl_get_peer_cert(&con->ssl);
    for (; c != nullptr && i > 0; --i) c = c->next;
    if (c == nullptr || c->raw.len == 0) return false;
    memset(out, 0, sizeof *out);
    for (const mbedtls_x509_name *n = &c->subject; n != nullptr; n = n->next) {
        if (n->oid.p != nullptr && MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &n->oid) == 0) {
            const size_t k = n->val.len < sizeof out->cn - 1 ? n->val.len : sizeof out->cn - 1;
            memcpy(out->cn, n->val.p, k);
            out->cn[k] = 0;
        }
    }
    copy_time(c->valid_from, &out->not_before);
    copy_time(c->valid_to, &out->not_after);
    out->serial_len = c->serial.len < sizeof out->serial ? c->serial.len : sizeof out->serial;
    memcpy(out->serial, c->serial.p, out->serial_len);
    return true;
}

bool con_peer_alt_name(const Con *con, int i, char *out, size_t cap) {
    const mbedtls_x509_crt *c = mbedtls_ssl_get_peer_cert(&con->ssl);
    if (c == nullptr || cap == 0) return false;
    for (const mbedtls_x509_sequence *s = &c->subject_alt_names; s != nullptr && s->buf.p != nullptr; s = s->next) {
        if (s->buf.tag != (MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_DNS_NAME)) continue;
        if (i-- > 0) continue;
        const size_t k = s->buf.len < cap - 1 ? s->buf.len : cap - 1;
        memcpy(out, s->buf.p, k);
        out[k] = 0;
        return true;
    }
    return false;
}

}  // namespace zv_tls
