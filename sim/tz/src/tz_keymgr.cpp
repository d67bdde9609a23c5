// The key manager: keys that never leave the secure world. A key blob is
// the key sealed with AES-256-GCM under the device key; an operation
// encrypts or decrypts with AES-256-GCM under the blob's key and the
// caller's nonce, the 16-byte tag after the ciphertext.
//
// Key manager: operation 0 makes a blob (input: the key's parameters;
// output: the blob), operation 5 begins an operation (inputs: the mode,
// the blob, the parameters with the nonce; output: a window and the
// operation object). An operation: 0 update (inputs: a piece, the
// parameters; outputs: a window, the count of input taken), 1 finish
// (inputs: empty, the parameters; output: a window).
#include <mbedtls/gcm.h>
#include <mbedtls/platform_util.h>

#include <cstring>

#include "tz_cbor.h"
#include "tz_internal.h"
#include "tz_objects.h"
#include "tz_store.h"

namespace sim_tz {

namespace {

constexpr uint32_t kGenerate = 0, kBegin = 5;
constexpr uint32_t kUpdate = 0, kFinish = 1;
constexpr int32_t kFailed = -1;
constexpr int32_t kInvalidBlob = -33;
constexpr uint32_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;
constexpr char kBlobMagic[4] = {'Z', 'V', 'K', 'B'};
constexpr uint32_t kBlobVersion = 1;
constexpr uint32_t kBlobSize = 4 + 4 + kNonceSize + kKeySize + kTagSize;   // 68

uint32_t get32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

struct Key {
    uint8_t bytes[kKeySize] = {};
    Key() = default;
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    ~Key() { mbedtls_platform_zeroize(bytes, sizeof bytes); }
};

struct Gcm {
    mbedtls_gcm_context ctx;
    Gcm() { mbedtls_gcm_init(&ctx); }
    ~Gcm() { mbedtls_gcm_free(&ctx); }
    Gcm(const Gcm &) = delete;
    Gcm &operator=(const Gcm &) = delete;
};

// Seals a key: {magic, version, nonce, key under the device key, tag}; the
// magic and version are authenticated too.
bool seal(const Key &key, std::vector<uint8_t> &blob) {
    Key dev;
    if (!device_key(dev.bytes)) return false;
    blob.assign(kBlobSize, 0);
    std::memcpy(blob.data(), kBlobMagic, 4);
    std::memcpy(blob.data() + 4, &kBlobVersion, 4);
    uint8_t *nonce = blob.data() + 8, *ct = nonce + kNonceSize, *tag = ct + kKeySize;
    if (!random_bytes(nonce, kNonceSize)) return false;
    Gcm g;
    return mbedtls_gcm_setkey(&g.ctx, MBEDTLS_CIPHER_ID_AES, dev.bytes, 256) == 0 &&
           mbedtls_gcm_crypt_and_tag(&g.ctx, MBEDTLS_GCM_ENCRYPT, kKeySize, nonce, kNonceSize, blob.data(), 8,
                                     key.bytes, ct, kTagSize, tag) == 0;
}

bool unseal(const uint8_t *blob, size_t len, Key &key) {
    if (len != kBlobSize || std::memcmp(blob, kBlobMagic, 4) != 0 || get32(blob + 4) != kBlobVersion)
        return false;
    Key dev;
    if (!device_key(dev.bytes)) return false;
    const uint8_t *nonce = blob + 8, *ct = nonce + kNonceSize, *tag = ct + kKeySize;
    Gcm g;
    return mbedtls_gcm_setkey(&g.ctx, MBEDTLS_CIPHER_ID_AES, dev.bytes, 256) == 0 &&
           mbedtls_gcm_auth_decrypt(&g.ctx, kKeySize, nonce, kNonceSize, blob, 8, tag, kTagSize, ct,
                                    key.bytes) == 0;
}

bool is_int(const CborItem *i, int64_t v) {
    return i && i->type == CborItem::Type::integer && i->integer == v;
}

bool int_array(const CborItem *i, std::initializer_list<int64_t> vs) {
    if (!i || i->type != CborItem::Type::array || i->items.size() != vs.size()) return false;
    size_t n = 0;
    for (int64_t v : vs)
        if (!is_int(&i->items[n++], v)) return false;
    return true;
}

bool keys_in_order(const CborItem &m, std::initializer_list<int64_t> keys) {
    if (m.type != CborItem::Type::map || m.entries.size() != keys.size()) return false;
    size_t n = 0;
    for (int64_t k : keys)
        if (m.entries[n++].first != k) return false;
    return true;
}

// Key parameters: 51: 32, 53: [0, 1], 52: 256, 55: [1], 56: [32], 60: 64,
// 62: true.
bool key_params_ok(const uint8_t *p, uint32_t len) {
    const auto m = cbor_decode(p, len);
    if (!m || !keys_in_order(*m, {51, 53, 52, 55, 56, 60, 62})) return false;
    const CborItem *t = m->at(62);
    return is_int(m->at(51), 32) && int_array(m->at(53), {0, 1}) && is_int(m->at(52), 256) &&
           int_array(m->at(55), {1}) && int_array(m->at(56), {32}) && is_int(m->at(60), 64) && t &&
           t->type == CborItem::Type::boolean && t->integer == 1;
}

// Operation parameters: 56: 32, 60: 64, 55: 1, 58: the 12-byte nonce.
bool op_params(const uint8_t *p, uint32_t len, uint8_t nonce[kNonceSize]) {
    const auto m = cbor_decode(p, len);
    if (!m || !keys_in_order(*m, {56, 60, 55, 58})) return false;
    const CborItem *n = m->at(58);
    if (!is_int(m->at(56), 32) || !is_int(m->at(60), 64) || !is_int(m->at(55), 1) || !n ||
        n->type != CborItem::Type::bytes || n->bytes.size() != kNonceSize)
        return false;
    std::memcpy(nonce, n->bytes.data(), kNonceSize);
    return true;
}

}  // namespace

struct KmOperation {
    Gcm gcm;
    bool decrypt = false;
    bool failed = false;
    std::vector<uint8_t> pending;   // input not yet processed (decrypt: holds back the tag)
    std::vector<uint8_t> params;    // the parameters its begin accepted

    // Parameters of an update or finish: the begin's again, or others that
    // pass the same checks.
    bool params_ok(const uint8_t *p, uint32_t len) const {
        if (len == params.size() && std::memcmp(p, params.data(), len) == 0) return true;
        uint8_t nonce[kNonceSize];
        return op_params(p, len, nonce);
    }

    ~KmOperation() { mbedtls_platform_zeroize(pending.data(), pending.size()); }

    // Processes what may go now: whole blocks, keeping the last 16 bytes
    // back when decrypting (they may be the tag).
    bool step(std::vector<uint8_t> &out) {
        const size_t keep = decrypt ? kTagSize : 0;
        size_t n = pending.size() > keep ? pending.size() - keep : 0;
        n -= n % 16;
        out.resize(n);
        if (n == 0) return true;
        if (mbedtls_gcm_update(&gcm.ctx, n, pending.data(), out.data()) != 0) return false;
        pending.erase(pending.begin(), pending.begin() + long(n));
        return true;
    }
};

int32_t key_manager_op(Object &self, const Inv &inv, Answer &a,
                       const std::function<uint32_t(Object)> &create) {
    auto shape = [&](uint32_t bi, uint32_t bo, uint32_t oi, uint32_t oo) {
        return inv.bi == bi && inv.bo == bo && inv.oi == oi && inv.oo == oo;
    };
    if (self.kind == Kind::key_manager && inv.op == kGenerate) {
        if (!shape(1, 1, 0, 0) || !key_params_ok(inv.in[0].first, inv.in[0].second)) return kFailed;
        Key key;
        std::vector<uint8_t> blob;
        if (!random_bytes(key.bytes, kKeySize) || !seal(key, blob)) return kFailed;
        if (blob.size() > inv.out[0].second) return kFailed;
        a.bufs = {std::move(blob)};
        return 0;
    }
    if (self.kind == Kind::key_manager && inv.op == kBegin) {
        if (!shape(3, 1, 0, 1) || inv.in[0].second != 4) return kFailed;
        const uint32_t mode = get32(inv.in[0].first);
        uint8_t nonce[kNonceSize];
        if (mode > 1 || !op_params(inv.in[2].first, inv.in[2].second, nonce)) return kFailed;
        Key key;
        if (!unseal(inv.in[1].first, inv.in[1].second, key)) return kInvalidBlob;
        auto op = std::make_shared<KmOperation>();
        op->decrypt = mode == 1;
        op->params.assign(inv.in[2].first, inv.in[2].first + inv.in[2].second);
        if (mbedtls_gcm_setkey(&op->gcm.ctx, MBEDTLS_CIPHER_ID_AES, key.bytes, 256) != 0 ||
            mbedtls_gcm_starts(&op->gcm.ctx, op->decrypt ? MBEDTLS_GCM_DECRYPT : MBEDTLS_GCM_ENCRYPT, nonce,
                               kNonceSize, nullptr, 0) != 0)
            return kFailed;
        Object o{Kind::km_operation, {}, 0, std::move(op)};
        const uint32_t h = create(std::move(o));
        if (h == 0) return kFailed;
        a.bufs = {{}};
        a.objects = {h};
        return 0;
    }
    if (self.kind != Kind::km_operation || !self.km || self.km->failed) return kFailed;
    KmOperation &op = *self.km;
    if (inv.op == kUpdate) {
        if (!shape(2, 2, 0, 0) || inv.out[1].second < 4 || !op.params_ok(inv.in[1].first, inv.in[1].second))
            return kFailed;
        // Takes as much as the window can hold the output of.
        const uint32_t cap = inv.out[0].second;
        const size_t held = op.pending.size() - std::min<size_t>(op.pending.size(), op.decrypt ? kTagSize : 0);
        const uint32_t take = uint32_t(std::min<size_t>(inv.in[0].second, cap > held ? cap - held : 0));
        op.pending.insert(op.pending.end(), inv.in[0].first, inv.in[0].first + take);
        std::vector<uint8_t> out;
        if (!op.step(out)) {
            op.failed = true;
            return kFailed;
        }
        std::vector<uint8_t> count(4);
        std::memcpy(count.data(), &take, 4);
        a.bufs = {std::move(out), std::move(count)};
        return 0;
    }
    if (inv.op == kFinish) {
        if (!shape(2, 1, 0, 0) || inv.in[0].second != 0 || !op.params_ok(inv.in[1].first, inv.in[1].second))
            return kFailed;
        op.failed = true;   // an operation finishes once
        const size_t keep = op.decrypt ? kTagSize : 0;
        if (op.pending.size() < keep) return kFailed;
        const size_t n = op.pending.size() - keep;
        std::vector<uint8_t> out(n + (op.decrypt ? 0 : kTagSize));
        if (out.size() > inv.out[0].second) return kFailed;
        if (n > 0 && mbedtls_gcm_update(&op.gcm.ctx, n, op.pending.data(), out.data()) != 0) return kFailed;
        uint8_t tag[kTagSize];
        if (mbedtls_gcm_finish(&op.gcm.ctx, tag, kTagSize) != 0) return kFailed;
        if (op.decrypt) {
            uint8_t diff = 0;
            for (uint32_t i = 0; i < kTagSize; ++i) diff |= uint8_t(tag[i] ^ op.pending[n + i]);
            if (diff != 0) {
                mbedtls_platform_zeroize(out.data(), out.size());
                return kFailed;
            }
        } else {
            std::memcpy(out.data() + n, tag, kTagSize);
        }
        a.bufs = {std::move(out)};
        return 0;
    }
    return kFailed;
}

bool blob_key(const uint8_t *blob, size_t len, uint8_t key[32]) {
    Key k;
    if (!unseal(blob, len, k)) return false;
    std::memcpy(key, k.bytes, kKeySize);
    return true;
}

}  // namespace sim_tz
