// Key-manager services: key blobs and encryption or decryption in the
// secure world through its key-manager object, opened once and kept. The
// crypto clocks stay voted on over an encryption's or decryption's steps.
//
// Output windows: every step is offered at most 512 bytes and never more
// than what is left of the result buffer (input + 16 bytes), and each
// output is taken only up to what was offered; the secure world claiming
// more fails the call.
#include <algorithm>
#include <cstring>

#include "memheap.h"
#include "msg.h"
#include "ssl_km_internal.h"
#include "ssl_km_ta.h"
#include "zvrt.h"
#include "zvrt_guard.h"
#include "zvtee_cbor.h"
#include "zvtee_invoke.h"

MSG_SSID_REGISTER(MSG_SSID_DS);

namespace ssl_km {
KeyManager g_km;
}  // namespace ssl_km

namespace {

constexpr uint32_t kClassKeyManager = 121;
constexpr uint32_t kOpGenerate = 0, kOpBegin = 5;
constexpr uint32_t kOpUpdate = 0, kOpFinish = 1;
constexpr uint32_t kWindow = 512;
// The key manager's answer to a blob it cannot open.
constexpr int32_t kSecureInvalidBlob = -33;

using ssl_km::g_km;

int open_locked() {
    if (g_km.obj.invoke != nullptr) return 0;
    zvtee_object env{};
    int r = zvtee_get_client_env(&env);
    if (r != ZVTEE_OK) {
        MSG_LOG(MSG_LVL_ERROR, "ssl_km: no client environment: %d", r);
        return r;
    }
    zvtee_object km{};
    r = IOpener_open(env, kClassKeyManager, &km);
    zvtee_object_release(env);
    if (r != ZVTEE_OK) {
        zvtee_object_release(km);
        return r;
    }
    g_km.obj = km;
    return 0;
}

bool finish_params(zvtee_cbor_writer &w) {
    size_t n = 0;
    const int e = zvtee_cbor_finish(&w, &n);
    if (e != ZVTEE_CBOR_OK) {
        MSG_LOG(MSG_LVL_ERROR, "ssl_km: parameters not encoded: %d", e);
        g_km.params_len = 0;
        return false;
    }
    g_km.params_len = n;
    return true;
}

bool key_params() {
    zvtee_cbor_writer w;
    zvtee_cbor_start(&w, g_km.params, sizeof g_km.params);
    zvtee_cbor_open_map(&w, 7);
    zvtee_cbor_int_under(&w, 51, 32);
    zvtee_cbor_open_array_under(&w, 53, 2);
    zvtee_cbor_int(&w, 0);
    zvtee_cbor_int(&w, 1);
    zvtee_cbor_close(&w);
    zvtee_cbor_int_under(&w, 52, 256);
    zvtee_cbor_open_array_under(&w, 55, 1);
    zvtee_cbor_int(&w, 1);
    zvtee_cbor_close(&w);
    zvtee_cbor_open_array_under(&w, 56, 1);
    zvtee_cbor_int(&w, 32);
    zvtee_cbor_close(&w);
    zvtee_cbor_int_under(&w, 60, 64);
    zvtee_cbor_true_under(&w, 62);
    zvtee_cbor_close(&w);
    return finish_params(w);
}

bool crypt_params(const uint8_t nonce[SSL_KM_NONCE_SIZE]) {
    zvtee_cbor_writer w;
    zvtee_cbor_start(&w, g_km.params, sizeof g_km.params);
    zvtee_cbor_open_map(&w, 4);
    zvtee_cbor_int_under(&w, 56, 32);
    zvtee_cbor_int_under(&w, 60, 64);
    zvtee_cbor_int_under(&w, 55, 1);
    zvtee_cbor_bytes_under(&w, 58, nonce, SSL_KM_NONCE_SIZE);
    zvtee_cbor_close(&w);
    return finish_params(w);
}

zvtee_buf params_buf() { return zvtee_buf{g_km.params, g_km.params_len}; }

// A crypto vote held over a whole operation: each step's invocation votes
// too, and with this one in force its vote finds the crypto clocks already
// running instead of starting and stopping them around every step.
class OperationVote {
public:
    OperationVote() : held_(zvtee_crypto_vote_on(1) == 0) {}
    ~OperationVote() {
        if (held_) zvtee_crypto_vote_off();
    }
    OperationVote(const OperationVote &) = delete;
    OperationVote &operator=(const OperationVote &) = delete;

private:
    bool held_;
};

}  // namespace

extern "C" {

int ssl_km_ta_open(void) {
    zvrt::MutexGuard g(g_km.mutex.get());
    return open_locked();
}

int ssl_km_ta_generate_key_blob(uint8_t **blob, uint32_t *blob_len) {
    if (blob == nullptr || blob_len == nullptr) return SSL_KM_EFAILURE;
    zvrt::MutexGuard g(g_km.mutex.get());
    if (open_locked() != 0 || !key_params()) return SSL_KM_EFAILURE;
    auto *buf = static_cast<uint8_t *>(sys_calloc(1, SSL_KM_BLOB_MAX));
    if (buf == nullptr) return SSL_KM_EFAILURE;
    zvtee_arg a[2] = {};
    a[0].b = params_buf();
    a[1].b = zvtee_buf{buf, SSL_KM_BLOB_MAX};
    const int32_t r = zvtee_object_invoke(g_km.obj, kOpGenerate, a, ZVTEE_COUNTS(1, 1, 0, 0));
    if (r != ZVTEE_OK || a[1].b.size == 0 || a[1].b.size > SSL_KM_BLOB_MAX) {
        MSG_LOG(MSG_LVL_ERROR, "ssl_km: key blob not made: %d", r);
        sys_free(buf);
        return SSL_KM_EFAILURE;
    }
    *blob = buf;
    *blob_len = uint32_t(a[1].b.size);
    return 0;
}

int ssl_km_ta_crypt(const uint8_t *blob, uint32_t blob_len, uint32_t mode, const uint8_t nonce[12],
                    const uint8_t *data, uint32_t length, uint8_t **out, uint32_t *out_len) {
    if (mode != SSL_KM_ENCRYPT && mode != SSL_KM_DECRYPT) {
        MSG_LOG(MSG_LVL_ERROR, "ssl_km: mode %u", mode);
        return SSL_KM_EFAILURE;
    }
    if (blob == nullptr || blob_len == 0 || nonce == nullptr || data == nullptr || length == 0 ||
        out == nullptr || out_len == nullptr || length > 0xFFFFFFFFu - SSL_KM_TAG_SIZE)
        return SSL_KM_EFAILURE;
    zvrt::MutexGuard g(g_km.mutex.get());
    if (open_locked() != 0 || !crypt_params(nonce)) return SSL_KM_EFAILURE;
    const OperationVote vote;
    const uint32_t total = length + SSL_KM_TAG_SIZE;
    auto *result = static_cast<uint8_t *>(sys_calloc(1, total));
    if (result == nullptr) return SSL_KM_EFAILURE;
    uint32_t pos = 0;
    auto window = [&] { return std::min(kWindow, total - pos); };
    auto fail = [&](int r) {
        std::memset(result, 0, total);
        sys_free(result);
        return r;
    };

    // Begin: the mode, the blob, the parameters in; a window and the
    // operation out.
    uint32_t mode_word = mode;
    zvtee_arg b[5] = {};
    b[0].b = zvtee_buf{&mode_word, sizeof mode_word};
    b[1].b = zvtee_buf{const_cast<uint8_t *>(blob), blob_len};
    b[2].b = params_buf();
    b[3].b = zvtee_buf{result, window()};
    int32_t r = zvtee_object_invoke(g_km.obj, kOpBegin, b, ZVTEE_COUNTS(3, 1, 0, 1));
    if (r != ZVTEE_OK) {
        MSG_LOG(MSG_LVL_ERROR, "ssl_km: begin failed: %d", r);
        return fail(r == kSecureInvalidBlob ? SSL_KM_EINVALID_BLOB : SSL_KM_EFAILURE);
    }
    const zvtee_object op = b[4].o;
    pos += uint32_t(b[3].b.size);

    // Updates until the input is consumed.
    uint32_t in = 0;
    while (r == ZVTEE_OK && in < length) {
        const uint32_t piece = std::min(kWindow, length - in);
        uint32_t consumed = 0;
        zvtee_arg u[4] = {};
        u[0].b = zvtee_buf{const_cast<uint8_t *>(data + in), piece};
        u[1].b = params_buf();
        u[2].b = zvtee_buf{result + pos, window()};
        u[3].b = zvtee_buf{&consumed, sizeof consumed};
        r = zvtee_object_invoke(op, kOpUpdate, u, ZVTEE_COUNTS(2, 2, 0, 0));
        if (r != ZVTEE_OK) break;
        // Neither more than offered, nor no progress at all.
        if (u[3].b.size != sizeof consumed || consumed > piece || (consumed == 0 && u[2].b.size == 0)) {
            r = SSL_KM_EFAILURE;
            break;
        }
        in += consumed;
        pos += uint32_t(u[2].b.size);
    }
    // Finish: an empty input and the parameters; the last window.
    if (r == ZVTEE_OK) {
        zvtee_arg f[3] = {};
        f[0].b = zvtee_buf{nullptr, 0};
        f[1].b = params_buf();
        f[2].b = zvtee_buf{result + pos, window()};
        r = zvtee_object_invoke(op, kOpFinish, f, ZVTEE_COUNTS(2, 1, 0, 0));
        if (r == ZVTEE_OK) pos += uint32_t(f[2].b.size);
    }
    zvtee_object_release(op);
    if (r != ZVTEE_OK) {
        MSG_LOG(MSG_LVL_ERROR, "ssl_km: crypt failed: %d", r);
        return fail(SSL_KM_EFAILURE);
    }
    *out = result;
    *out_len = pos;
    return 0;
}

}  // extern "C"
