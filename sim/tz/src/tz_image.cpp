// Secure application images: key pairs, signing and checking (ECDSA P-256
// over SHA-256), with the secure world's image layout.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "sim_tz_image.h"

namespace sim_tz {

namespace {

// Seed source for the generator in Drbg. getrandom() may deliver fewer bytes than asked or be
// interrupted by a signal, so the loop continues until the buffer is full; a nonzero return makes
// seeding fail.
int host_entropy(void *, unsigned char *out, size_t len) {
    while (len > 0) {
        const ssize_t n = getrandom(out, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        out += n;
        len -= size_t(n);
    }
    return 0;
}

// A constructor cannot return an error, so the seeding result is kept in ok, which callers must
// check before drawing from ctx.
struct Drbg {
    mbedtls_ctr_drbg_context ctx;
    bool ok;
    Drbg() {
        mbedtls_ctr_drbg_init(&ctx);
        ok = mbedtls_ctr_drbg_seed(&ctx, host_entropy, nullptr, nullptr, 0) == 0;
    }
    ~Drbg() { mbedtls_ctr_drbg_free(&ctx); }
};

struct Pk {
    mbedtls_pk_context ctx;
    Pk() { mbedtls_pk_init(&ctx); }
    ~Pk() { mbedtls_pk_free(&ctx); }
};

// Writes a temporary file beside the target and renames it over, so a reader of path finds either
// the old content or the complete new one, and a failed write leaves the old file alone.
bool write_file(const std::string &path, const void *data, size_t len, mode_t mode) {
    const std::string tmp = path + ".new";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, data, len) == ssize_t(len);
    // fsync() comes before the rename so that the new name does not reach the disk ahead of its
    // data. A short write still counts as a failure through ok.
    ok = fsync(fd) == 0 && ok;
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Stores in host byte order; memcpy allows p to be unaligned. get32() is its counterpart.
void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

int make_key_pair(const std::string &private_pem, const std::string &public_pem, std::string *why) {
    Drbg rng;
    Pk pk;
    auto fail = [&](const char *what) {
        if (why) *why = what;
        return -1;
    };
    if (!rng.ok) return fail("no random source");
    if (mbedtls_pk_setup(&pk.ctx, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0 ||
        mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(pk.ctx), mbedtls_ctr_drbg_random,
                            &rng.ctx) != 0)
        return fail("cannot make the key");
    unsigned char buf[2048];
    if (mbedtls_pk_write_key_pem(&pk.ctx, buf, sizeof buf) != 0) return fail("cannot write the private key");
    // The PEM writer ends its text with a null byte, so strlen() gives the file's length. Mode
    // 0600 limits the private key to its owner.
    const bool priv_ok = write_file(private_pem, buf, strlen(reinterpret_cast<char *>(buf)), 0600);
    // Wiped before the result is looked at, so the private key's text leaves the stack on both
    // paths; buf is then reused for the public key.
    mbedtls_platform_zeroize(buf, sizeof buf);
    if (!priv_ok) return fail(strerror(errno));
    if (mbedtls_pk_write_pubkey_pem(&pk.ctx, buf, sizeof buf) != 0) return fail("cannot write the public key");
    if (!write_file(public_pem, buf, strlen(reinterpret_cast<char *>(buf)), 0644)) return fail(strerror(errno));
    return 0;
}

// Builds header, body and signature in that order in out. Arguments and key are checked before out
// is touched, but a later failure leaves an unsigned image there, so use out only when 0 is
// returned.
int make_image(const std::string &private_pem, const std::string &name, ImageKind kind,
               const std::vector<uint8_t> &body, std::vector<uint8_t> &out, std::string *why) {
    auto fail = [&](const char *what) {
        if (why) *why = what;
        return -1;
    };
    // A name shorter than its field leaves at least one zero byte after it, from the zero fill of
    // the header.
    if (name.empty() || name.size() >= kImageNameSize) return fail("the name must have 1 to 31 characters");
    if (body.size() > 0x00400000u) return fail("the body is too large");
    Drbg rng;
    Pk pk;
    if (!rng.ok) return fail("no random source");
    // The type check must precede mbedtls_pk_ec(), whose result is usable only for an elliptic
    // curve key.
    if (mbedtls_pk_parse_keyfile(&pk.ctx, private_pem.c_str(), nullptr) != 0 ||
        !mbedtls_pk_can_do(&pk.ctx, MBEDTLS_PK_ECKEY) ||
        mbedtls_pk_ec(pk.ctx)->grp.id != MBEDTLS_ECP_DP_SECP256R1)
        return fail("cannot read an ECDSA P-256 private key");
    out.assign(kImageHeaderSize, 0);
    std::memcpy(out.data(), kImageMagic, 4);
    put32(out.data() + 4, uint32_t(kind));
    std::memcpy(out.data() + 8, name.data(), name.size());
    put32(out.data() + 8 + kImageNameSize, uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    unsigned char hash[32];
    // Hashed after the body is appended and before the signature is, so the signature covers the
    // header and body, including kind, name and body length.
    if (mbedtls_sha256_ret(out.data(), out.size(), hash, 0) != 0) return fail("cannot hash");
    unsigned char sig[MBEDTLS_ECDSA_MAX_LEN];
    size_t sig_len = 0;
    if (mbedtls_pk_sign(&pk.ctx, MBEDTLS_MD_SHA256, hash, sizeof hash, sig, &sig_len, mbedtls_ctr_drbg_random,
                        &rng.ctx) != 0 ||
        sig_len > kImageMaxSignature)
        return fail("cannot sign");
    // An ECDSA signature in DER form varies in length, so only the sig_len bytes produced are
    // appended, not the whole buffer.
    out.insert(out.end(), sig, sig + sig_len);
    return 0;
}

// Returns 0 for a matching signature, 1 for one that fails to verify, and -1 when the key file
// cannot be read or holds another kind of key, so callers can tell a key problem from a bad
// signature.
int verify_digest(const std::string &public_pem, const uint8_t digest[32], const uint8_t *sig, size_t sig_len) {
    Pk pk;
    if (mbedtls_pk_parse_public_keyfile(&pk.ctx, public_pem.c_str()) != 0 ||
        !mbedtls_pk_can_do(&pk.ctx, MBEDTLS_PK_ECKEY))
        return -1;
    return mbedtls_pk_verify(&pk.ctx, MBEDTLS_MD_SHA256, digest, 32, sig, sig_len) == 0 ? 0 : 1;
}

int verify_signature(const std::string &public_pem, const uint8_t *data, size_t len, const uint8_t *sig,
                     size_t sig_len) {
    unsigned char hash[32];
    // A hashing failure reports 1, the same as a signature that does not match.
    if (mbedtls_sha256_ret(data, len, hash, 0) != 0) return 1;
    return verify_digest(public_pem, hash, sig, sig_len);
}

namespace {

uint32_t get32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void add32(std::vector<uint8_t> &out, uint32_t v) {
    uint8_t b[4];
    put32(b, v);
    out.insert(out.end(), b, b + 4);
}

void add_padded(std::vector<uint8_t> &out, const std::vector<uint8_t> &bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    // Zero-fills to a multiple of 4: 5 bytes get (4 - 1) % 4 = 3 more, while 8 bytes get 4 % 4 =
    // 0. The outer remainder is what avoids four needless bytes.
    out.resize(out.size() + (4 - bytes.size() % 4) % 4, 0);
}

}  // namespace

// Produces what parse_test_steps() reads: a 12-byte header, then for each step five words and its
// padded request. The length word holds the unpadded size, so the two functions must change
// together.
std::vector<uint8_t> test_steps(const std::vector<TestStep> &steps, uint32_t flags) {
    std::vector<uint8_t> out;
    add32(out, kTestStepsMagic);
    add32(out, flags);
    add32(out, uint32_t(steps.size()));
    for (const TestStep &s : steps) {
        add32(out, s.listener);
        add32(out, s.flags);
        add32(out, uint32_t(s.request.size()));
        add32(out, s.answer_offset);
        add32(out, s.answer_length);
        add_padded(out, s.request);
    }
    return out;
}

// On false, steps may hold the records read before the error and flags may already be set, so use
// them only on true.
bool parse_test_steps(const uint8_t *p, size_t len, std::vector<TestStep> &steps, uint32_t *flags) {
    steps.clear();
    if (len < 12 || get32(p) != kTestStepsMagic) return false;
    const uint32_t count = get32(p + 8);
    if (count > kTestMaxSteps) return false;
    if (flags) *flags = get32(p + 4);
    size_t at = 12;
    for (uint32_t i = 0; i < count; ++i) {
        // at never exceeds len, so the remaining length cannot wrap below zero.
        if (len - at < 20) return false;
        TestStep s;
        s.listener = get32(p + at);
        s.flags = get32(p + at + 4);
        const uint32_t n = get32(p + at + 8);
        s.answer_offset = get32(p + at + 12);
        s.answer_length = get32(p + at + 16);
        at += 20;
        // Rounds up to a multiple of 4: n = 5 gives 8, n = 8 stays 8.
        const size_t padded = (size_t(n) + 3) & ~size_t(3);
        if (n > kTestMaxRequest || len - at < padded) return false;
        s.request.assign(p + at, p + at + n);
        at += padded;
        steps.push_back(std::move(s));
    }
    // Bytes after the last counted step make the input invalid.
    return at == len;
}

// There is no count: records of status, length and padded bytes follow one another until the data
// ends. Empty input is therefore valid and gives no answers; a cut-off record, or missing padding
// on the last one, gives false.
bool parse_test_answers(const uint8_t *p, size_t len, std::vector<TestAnswer> &answers) {
    answers.clear();
    size_t at = 0;
    while (at < len) {
        if (len - at < 8) return false;
        TestAnswer a;
        a.status = int32_t(get32(p + at));
        const uint32_t n = get32(p + at + 4);
        at += 8;
        const size_t padded = (size_t(n) + 3) & ~size_t(3);
        if (len - at < padded) return false;
        a.bytes.assign(p + at, p + at + n);
        at += padded;
        answers.push_back(std::move(a));
    }
    return true;
}

}  // namespace sim_tz
