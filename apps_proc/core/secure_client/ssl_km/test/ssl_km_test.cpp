// Key-manager services against the chip's secure world with its key
// manager loaded from a signed image, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "dalsys.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "hw_io.h"
#include "icbarb_testing.h"
#include "memheap.h"
#include "scm_test_chip.h"
#include "sim_chip.h"
#include "sim_tz.h"
#include "sim_tz_image.h"
#include "ssl_km_ta.h"
#include "ssl_km_testing.h"
#include "zvtee_invoke.h"
#include "zv_temp_dir.h"

namespace {

// Decryption must use the nonce the data was encrypted with, so the tests share this one.
const uint8_t kNonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A chip whose start-up loaded the key manager.
template <typename F>
void with_key_manager(F body) {
    scm_test::on_chip([&] {
        dalsys();
        // The client keeps its object in a global that outlives the chip. Without this,
        // open_locked would find the last chip's object and hand it out instead of opening one
        // here.
        ssl_km_testing_forget();
        efs_pending_reset();
        std::string why;
        const std::string priv = sim_tz::image_private_key_path();
        // A key pair is made only when the private key cannot be read; otherwise the existing pair
        // signs the image.
        if (access(priv.c_str(), R_OK) != 0) {
            ASSERT_EQ(sim_tz::make_key_pair(priv, sim_tz::image_public_key_path(), &why), 0) << why;
        }
        std::vector<uint8_t> img;
        ASSERT_EQ(sim_tz::make_image(priv, "keymgrapp32", sim_tz::ImageKind::key_manager,
                                     std::vector<uint8_t>(64, 1), img, &why),
                  0)
            << why;
        // The results of both calls are ignored, so a directory that is already there does no
        // harm; the checked write below is what has to succeed.
        efs_mkdir("/firmware", 0755);
        efs_mkdir("/firmware/image", 0755);
        // The image has to be in place before zvtee_invoke_init, because the start-up loads the
        // key manager from it.
        ASSERT_EQ(efs_put(ZVTEE_KEYMGR_IMAGE, img.data(), uint32_t(img.size()), EFS_O_CREAT | EFS_O_TRUNC, 0644), 0);
        ASSERT_EQ(zvtee_invoke_init(), ZVTEE_OK);
        // An ASSERT that fails inside body returns from body alone, so the two shutdown calls
        // below still run. One that fails earlier in this lambda skips them.
        body();
        zvtee_invoke_deinit();
        dal_sys_deinit();
    });
}

// Frees the key blob when the test leaves its scope, also through a failed ASSERT. Hand p and len
// to one successful call only: a second success would overwrite p and lose the first buffer.
struct Blob {
    uint8_t *p = nullptr;
    uint32_t len = 0;
    ~Blob() {
        if (p) sys_free(p);
    }
};

// The same ownership for a crypt result. A failed call leaves p null, so one Out can go through
// several calls that are expected to fail before the one that succeeds.
struct Out {
    uint8_t *p = nullptr;
    uint32_t len = 0;
    ~Out() {
        if (p) sys_free(p);
    }
};

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    // Gives 3, 10, 17 and so on, modulo 256: index 36 gives 255 and index 37 gives 6. As 7 is odd,
    // no value repeats within 256 bytes, so swapped or shifted windows show up in a comparison.
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + 3);
    return v;
}

// Whether the bytes appear anywhere in the chip's memory.
bool in_simulated_memory(const uint8_t *bytes, size_t len) {
    constexpr uint32_t kPage = 0x1000;
    std::vector<uint8_t> window;
    for (uint32_t base : {SIM_DDR_BASE, SIM_IMEM_BASE}) {
        const uint32_t size = base == SIM_DDR_BASE ? SIM_DDR_SIZE : SIM_IMEM_SIZE;
        window.clear();
        for (uint32_t pa = base; pa < base + size; pa += kPage) {
            const auto *p = static_cast<const uint8_t *>(sim_phys_to_virt(pa));
            // A page is read only if it is mapped and its last byte lies where the first one
            // predicts. Otherwise the window is emptied, so that bytes on both sides of a gap are
            // not joined into a false match.
            if (p == nullptr || sim_phys_to_virt(pa + kPage - 1) != p + kPage - 1) {
                window.clear();
                continue;
            }
            // Two pages at a time: a match across a page boundary counts.
            window.insert(window.end(), p, p + kPage);
            // The third page brings the window to 0x3000 bytes and the oldest 0x1000 are dropped,
            // leaving the newest two pages. The first two pages stay below the limit.
            if (window.size() > 2 * kPage) window.erase(window.begin(), window.begin() + kPage);
            if (memmem(window.data(), window.size(), bytes, len) != nullptr) return true;
        }
    }
    return false;
}

// The update calls' input sizes of the last crypt.
std::vector<uint32_t> update_sizes() {
    // Operation 0 on the operation object is the update; finish is 1 and begin goes to the key
    // manager itself. The first entry is the input piece, so its second member is the number of
    // bytes offered. Callers clear the record first to see a single crypt.
    std::vector<uint32_t> out;
    for (const sim_tz::Invocation &i : sim_tz::invocations())
        if (i.object == "key manager operation" && i.op == 0 && !i.entries.empty()) out.push_back(i.entries[0].second);
    return out;
}

TEST(SslKm, ABlobEncryptsInWindowsAndDecryptsBackWithTheKeyNowhereInMemory) {
    with_key_manager([] {
        Blob blob;
        ASSERT_EQ(ssl_km_ta_generate_key_blob(&blob.p, &blob.len), 0);
        EXPECT_GT(blob.len, 0u);
        EXPECT_LE(blob.len, SSL_KM_BLOB_MAX);

        const std::vector<uint8_t> plain = pattern(1200);
        Out enc;
        // Key generation has already been recorded; clearing leaves the encryption alone in the
        // list checked below.
        sim_tz::clear_calls();
        ASSERT_EQ(ssl_km_ta_crypt(blob.p, blob.len, SSL_KM_ENCRYPT, kNonce, plain.data(), 1200, &enc.p, &enc.len), 0);
        // The 1200 bytes of text plus the 16-byte tag.
        EXPECT_EQ(enc.len, 1216u);
        // Each piece is the smaller of 512 and what is left: 1200 leaves 688, then 176, which goes
        // as the last piece. This also shows that each update consumed its whole piece, since a
        // partial one would change the sizes that follow.
        EXPECT_EQ(update_sizes(), (std::vector<uint32_t>{512, 512, 176}));
        EXPECT_NE(std::memcmp(enc.p, plain.data(), 1200), 0);

        Out dec;
        // The input now includes the tag, 1216 bytes. The result buffer is 1232 bytes long, but
        // the reported length counts only what was produced, 1200.
        ASSERT_EQ(ssl_km_ta_crypt(blob.p, blob.len, SSL_KM_DECRYPT, kNonce, enc.p, enc.len, &dec.p, &dec.len), 0);
        ASSERT_EQ(dec.len, 1200u);
        EXPECT_EQ(std::memcmp(dec.p, plain.data(), 1200), 0);

        uint8_t key[32];
        // The simulator recovers the key from the blob, which gives the test the exact 32 bytes to
        // search for. Without this the search below would have nothing to prove.
        ASSERT_TRUE(sim_tz::blob_key(blob.p, blob.len, key));
        EXPECT_FALSE(in_simulated_memory(key, sizeof key));
        EXPECT_EQ(sim_tz::live_objects(), 1u);   // the key manager, kept; every operation released
    });
}

// The crypto engine's clocks and bandwidth stay voted on over all the steps
// of one encryption (begin, three updates, finish), instead of being
// started and stopped around each: the bandwidth request is withdrawn once.
TEST(SslKm, AnEncryptionKeepsTheCryptoVoteOverAllItsSteps) {
    with_key_manager([] {
        icbarb_testing_start();   // "/icb/arbiter", on which the crypto vote's bandwidth goes
        Blob blob;
        ASSERT_EQ(ssl_km_ta_generate_key_blob(&blob.p, &blob.len), 0);
        // Key generation runs before this snapshot, so its own votes are kept out of the
        // difference taken at the end.
        icbarb_testing_client before{};
        ASSERT_EQ(icbarb_testing_get("/node/apss/crypto", &before), 0);
        const std::vector<uint8_t> plain = pattern(1200);
        Out enc;
        sim_tz::clear_calls();
        ASSERT_EQ(ssl_km_ta_crypt(blob.p, blob.len, SSL_KM_ENCRYPT, kNonce, plain.data(), 1200, &enc.p, &enc.len), 0);
        EXPECT_EQ(update_sizes().size(), 3u);
        icbarb_testing_client after{};
        ASSERT_EQ(icbarb_testing_get("/node/apss/crypto", &after), 0);
        // Begin, three updates and finish make five invocations. If the vote were not held across
        // them, the bandwidth could be withdrawn after each one and the difference would exceed 1.
        EXPECT_EQ(after.completes - before.completes, 1u) << "one withdrawal, at the end";
        EXPECT_EQ(after.ib, 0u) << "and none left in force";
    });
}

TEST(SslKm, DamagedBlobsAndCiphertextsAndBadModesFail) {
    with_key_manager([] {
        Blob blob;
        ASSERT_EQ(ssl_km_ta_generate_key_blob(&blob.p, &blob.len), 0);
        const std::vector<uint8_t> plain = pattern(100);
        Out enc;
        // This ciphertext, 100 + 16 = 116 bytes, is the good input for the damage cases that
        // follow.
        ASSERT_EQ(ssl_km_ta_crypt(blob.p, blob.len, SSL_KM_ENCRYPT, kNonce, plain.data(), 100, &enc.p, &enc.len), 0);
        ASSERT_EQ(enc.len, 116u);

        // One bit of the blob: not this device's blob.
        blob.p[blob.len / 2] ^= 0x10;
        Out out;
        // The secure world refuses the blob at the begin step, the one place where its answer -33
        // is passed on to the caller.
        EXPECT_EQ(ssl_km_ta_crypt(blob.p, blob.len, SSL_KM_DECRYPT, kNonce, enc.p, enc.len, &out.p, &out.len),
                  SSL_KM_EINVALID_BLOB);
        // On failure the client wipes and frees its own buffer and leaves the caller's pointer as
        // it was.
        EXPECT_EQ(out.p, nullptr);
        // Flipping the same bit again restores the blob, so the next failure can come only from
        // the ciphertext.
        blob.p[blob.len / 2] ^= 0x10;
        // One bit of the ciphertext: the tag does not match.
        enc.p[10] ^= 0x01;
        // A bad tag is reported as the general failure -1. Failures after begin never become -33,
        // so a caller can tell a bad key blob from bad data.
        EXPECT_EQ(ssl_km_ta_crypt(blob.p, blob.len, SSL_KM_DECRYPT, kNonce, enc.p, enc.len, &out.p, &out.len),
                  SSL_KM_EFAILURE);
        EXPECT_EQ(out.p, nullptr);
        enc.p[10] ^= 0x01;
        // With both bits restored the same buffers decrypt again, which ties the two failures to
        // the flipped bits.
        ASSERT_EQ(ssl_km_ta_crypt(blob.p, blob.len, SSL_KM_DECRYPT, kNonce, enc.p, enc.len, &out.p, &out.len), 0);
        EXPECT_EQ(out.len, 100u);

        // Mode 2, or anything missing: nothing is sent.
        const size_t seen = sim_tz::invocations().size();
        Out none;
        // These calls fail in the argument checks, ahead of the mutex, the object and the crypto
        // vote, so the number of invocations must not change.
        EXPECT_EQ(ssl_km_ta_crypt(blob.p, blob.len, 2, kNonce, plain.data(), 100, &none.p, &none.len), -1);
        EXPECT_EQ(ssl_km_ta_crypt(blob.p, 0, 0, kNonce, plain.data(), 100, &none.p, &none.len), -1);
        EXPECT_EQ(ssl_km_ta_crypt(blob.p, blob.len, 0, nullptr, plain.data(), 100, &none.p, &none.len), -1);
        EXPECT_EQ(ssl_km_ta_crypt(blob.p, blob.len, 0, kNonce, plain.data(), 0, &none.p, &none.len), -1);
        EXPECT_EQ(ssl_km_ta_generate_key_blob(nullptr, &none.len), -1);
        EXPECT_EQ(sim_tz::invocations().size(), seen);
        EXPECT_EQ(none.p, nullptr);
    });
}

TEST(SslKm, ABlobOfAnotherDevicesKeyIsNotValid) {
    std::vector<uint8_t> foreign;
    with_key_manager([&] {
        Blob blob;
        ASSERT_EQ(ssl_km_ta_generate_key_blob(&blob.p, &blob.len), 0);
        // The bytes are copied out because the Blob frees its buffer at the end of this body,
        // while the second chip needs them.
        foreign.assign(blob.p, blob.p + blob.len);
    });
    // Another run directory: another device key.
    const ZvTempDir dir("ssl_km_other");
    ASSERT_FALSE(dir.path().empty());
    scm_test::on_chip([&] {
        // The other directory has to be in force before anything starts on this chip, as the
        // device key comes with it.
        ASSERT_EQ(sim_tz::start(dir.path().c_str()), 0);
        dalsys();
        ssl_km_testing_forget();
        efs_pending_reset();
        std::string why;
        const std::string priv = sim_tz::image_private_key_path();
        ASSERT_EQ(sim_tz::make_key_pair(priv, sim_tz::image_public_key_path(), &why), 0) << why;
        std::vector<uint8_t> img;
        ASSERT_EQ(sim_tz::make_image(priv, "keymgrapp32", sim_tz::ImageKind::key_manager, {1}, img, &why), 0);
        efs_mkdir("/firmware", 0755);
        efs_mkdir("/firmware/image", 0755);
        ASSERT_EQ(efs_put(ZVTEE_KEYMGR_IMAGE, img.data(), uint32_t(img.size()), EFS_O_CREAT, 0644), 0);
        ASSERT_EQ(zvtee_invoke_init(), ZVTEE_OK);
        const std::vector<uint8_t> plain = pattern(40);
        Out out;
        // The blob is whole and was accepted as made on the first chip; only the device differs.
        // Encryption is used here, so the refusal does not depend on any ciphertext.
        EXPECT_EQ(ssl_km_ta_crypt(foreign.data(), uint32_t(foreign.size()), SSL_KM_ENCRYPT, kNonce, plain.data(), 40,
                                  &out.p, &out.len),
                  SSL_KM_EINVALID_BLOB);
        zvtee_invoke_deinit();
        dal_sys_deinit();
    });
    // Leaves the other run directory before dir goes out of scope, so later tests do not run on
    // it.
    ASSERT_EQ(sim_tz::start(nullptr), 0);
}

TEST(SslKm, ASecureWorldClaimingMoreThanOfferedFailsTheCallAndNothingIsWrittenPastTheResult) {
    with_key_manager([] {
        Blob blob;
        ASSERT_EQ(ssl_km_ta_generate_key_blob(&blob.p, &blob.len), 0);
        // Changed only after the blob is made, so generation works normally and the false claim
        // meets the crypt alone.
        sim_tz::Settings s = sim_tz::settings();
        s.claimed_output = 512;   // a full window, for 100 bytes of input
        sim_tz::set_settings(s);
        const std::vector<uint8_t> plain = pattern(100);
        Out out;
        const size_t before = sim_tz::invocations().size();
        // Begin offers min(512, 116) = 116 bytes, so a claim of 512 is too large.
        EXPECT_EQ(ssl_km_ta_crypt(blob.p, blob.len, SSL_KM_ENCRYPT, kNonce, plain.data(), 100, &out.p, &out.len),
                  SSL_KM_EFAILURE);
        EXPECT_EQ(out.p, nullptr);
        // The windows offered never went past the 116-byte result.
        const std::vector<sim_tz::Invocation> seen = sim_tz::invocations();
        // Without a recorded invocation the loop below would check nothing and still pass.
        ASSERT_GT(seen.size(), before);
        for (size_t n = before; n < seen.size(); ++n) {
            const sim_tz::Invocation &i = seen[n];
            if (i.object != "key manager" && i.object != "key manager operation") continue;
            // The low four bits count the input buffers and the next four the output buffers.
            // Inputs come first, so entries[bi] is the first output. For begin, with three inputs
            // and one output, that is entry 3, the result window.
            const uint32_t bi = i.counts & 0xF, bo = (i.counts >> 4) & 0xF;
            if (bo > 0) {
                EXPECT_LE(i.entries[bi].second, 116u) << "op " << i.op;
            }
        }
        s.claimed_output = 0;
        sim_tz::set_settings(s);
        // A failed call leaves the kept object usable: the same blob works once the claim is
        // honest.
        ASSERT_EQ(ssl_km_ta_crypt(blob.p, blob.len, SSL_KM_ENCRYPT, kNonce, plain.data(), 100, &out.p, &out.len), 0);
        EXPECT_EQ(out.len, 116u);
    });
}

// Below the key-manager client: an output the secure world claims larger
// than the window offered is refused with 47 and nothing is copied, neither
// into the window nor past it.
TEST(SslKm, AnOutputClaimedBeyondTheOfferedWindowGives47AndNothingIsCopied) {
    with_key_manager([] {
        zvtee_object env{}, km{};
        ASSERT_EQ(zvtee_get_client_env(&env), ZVTEE_OK);
        ASSERT_EQ(IOpener_open(env, 121, &km), ZVTEE_OK);
        zvtee_object_release(env);
        // The key parameters, CBOR written by hand: {51: 32, 53: [0, 1],
        // 52: 256, 55: [1], 56: [32], 60: 64, 62: true}.
        const uint8_t params[] = {0xa7, 0x18, 0x33, 0x18, 0x20, 0x18, 0x35, 0x82, 0x00, 0x01, 0x18, 0x34,
                                  0x19, 0x01, 0x00, 0x18, 0x37, 0x81, 0x01, 0x18, 0x38, 0x81, 0x18, 0x20,
                                  0x18, 0x3c, 0x18, 0x40, 0x18, 0x3e, 0xf5};
        // Only 100 of the 164 bytes are offered. The last 64 are a guard in which a write past the
        // window would show.
        constexpr uint32_t kOffered = 100, kGuard = 64;
        uint8_t out[kOffered + kGuard];
        auto generate = [&](uint32_t claimed) {
            sim_tz::Settings s = sim_tz::settings();
            s.claimed_output = claimed;
            sim_tz::set_settings(s);
            // Refilled before each call, so a count of 0xA5 bytes tells how many were left
            // untouched by that call.
            std::memset(out, 0xA5, sizeof out);
            zvtee_arg a[2] = {};
            a[0].b = zvtee_buf{const_cast<uint8_t *>(params), sizeof params};
            a[1].b = zvtee_buf{out, kOffered};
            const int32_t r = zvtee_object_invoke(km, 0, a, ZVTEE_COUNTS(1, 1, 0, 0));
            return std::make_pair(r, uint32_t(a[1].b.size));
        };
        EXPECT_EQ(generate(512).first, 47);
        // All 164 bytes still hold the fill, so neither the window nor the guard was written.
        EXPECT_EQ(std::count(out, out + sizeof out, 0xA5), long(sizeof out));
        // The smallest excess, 101 against 100, must be refused just like the large one.
        EXPECT_EQ(generate(kOffered + 1).first, 47);
        EXPECT_EQ(std::count(out, out + sizeof out, 0xA5), long(sizeof out));
        // Claimed as made: the blob is copied, and nothing past it.
        const auto made = generate(0);
        ASSERT_EQ(made.first, 0);
        ASSERT_GT(made.second, 0u);
        // A whole blob fits into the 100 bytes, so this call succeeds with the same window that
        // was refused above.
        ASSERT_LE(made.second, kOffered);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 4), "ZVKB");
        // For a blob of n bytes the remaining 164 - n must still hold the fill, the unused end of
        // the window included.
        EXPECT_EQ(std::count(out + made.second, out + sizeof out, 0xA5), long(sizeof out - made.second));
        sim_tz::Settings s = sim_tz::settings();
        s.claimed_output = 0;
        sim_tz::set_settings(s);
        zvtee_object_release(km);
    });
}

}  // namespace
