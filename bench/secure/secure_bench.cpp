// The secure world's calls against the same work done without them, in one
// run:
// - BM_RegisterRead_Scm: the download-mode register read through scm_call2
//   (the yielding call with its lock, the monitor call, the secure world's
//   decoding); BM_RegisterRead_Handler: the secure world's handler called
//   directly with the same registers.
// - BM_Random32_SslTz: 32 random bytes through ssl_tz_get_prng_data (shared
//   buffer, cache maintenance, the call); BM_Random32_Getrandom: the
//   host's getrandom.
// - BM_Crypt4K_KeyManager: 4 KB encrypted by ssl_km_ta_crypt (begin, eight
//   updates, finish, each an object invocation with its request and
//   response regions); BM_Crypt4K_MbedtlsGcm: AES-256-GCM of the same 4 KB.
#include <benchmark/benchmark.h>
#include <mbedtls/gcm.h>

#include <cstring>
#include <string>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

#include "clock_testing.h"
#include "dalsys.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "kernel_boot.h"
#include "memheap.h"
#include "npa_testing.h"
#include "scm.h"
#include "sim_chip.h"
#include "sim_kernel.h"
#include "sim_tz.h"
#include "sim_tz_image.h"
#include "ssl_km_ta.h"
#include "ssl_km_testing.h"
#include "ssl_tzcrypto_services.h"
#include "ulog_testing.h"
#include "zvrt_mem.h"
#include "zvtee_invoke.h"

namespace {

constexpr uint32_t kImageEnd = 0x81900000;
constexpr uint32_t kCryptBytes = 4096;

// Runs body on a kernel thread of a fresh chip with the secure-call client
// up (and the key manager loaded when asked).
template <typename F>
void on_chip(benchmark::State &state, bool key_manager, F body) {
    if (sim_chip_init(nullptr) != 0) {
        state.SkipWithError("no chip");
        return;
    }
    struct Ctx {
        benchmark::State *state;
        bool km;
        F *body;
    } ctx{&state, key_manager, &body};
    sim_kernel_run(
        SIM_CLOCK_VIRTUAL,
        [](void *p) {
            auto *c = static_cast<Ctx *>(p);
            zvrt_mem_init(kImageEnd);
            // The default heap region out of the physical pool and given to
            // the system heap, as start-up does.
            if (zvrt_heap_region_init() != 0) {
                c->state->SkipWithError("no heap region");
                return;
            }
            // The last chip's logs and power-resource graph went with its heap.
            ulog_testing_forget_all();
            npa_testing_forget_all();
            dalsys();
            // Its clock set-up went with its clock controller.
            clock_testing_reset();
            if (scm_init() != 0) {
                c->state->SkipWithError("no secure calls");
                return;
            }
            if (c->km) {
                ssl_km_testing_forget();   // each run is a new chip
                efs_pending_reset();
                std::string why;
                const std::string priv = sim_tz::image_private_key_path();
                std::vector<uint8_t> img;
                if ((access(priv.c_str(), R_OK) != 0 &&
                     sim_tz::make_key_pair(priv, sim_tz::image_public_key_path(), &why) != 0) ||
                    sim_tz::make_image(priv, "keymgrapp32", sim_tz::ImageKind::key_manager, {1, 2, 3}, img,
                                       &why) != 0 ||
                    (efs_mkdir("/firmware", 0755), efs_mkdir("/firmware/image", 0755), false) ||
                    efs_put(ZVTEE_KEYMGR_IMAGE, img.data(), uint32_t(img.size()), EFS_O_CREAT | EFS_O_TRUNC,
                            0644) != 0 ||
                    zvtee_invoke_init() != 0 || ssl_km_ta_open() != 0) {
                    c->state->SkipWithError("no key manager");
                    return;
                }
            }
            (*c->body)(*c->state);
            if (c->km) zvtee_invoke_deinit();
            dal_sys_deinit();
        },
        &ctx, 10);
}

void BM_RegisterRead_Scm(benchmark::State &state) {
    on_chip(state, false, [](benchmark::State &st) {
        for (auto _ : st) benchmark::DoNotOptimize(scm_io_read(sim_tz::kDloadRegister));
    });
}

void BM_RegisterRead_Handler(benchmark::State &state) {
    on_chip(state, false, [](benchmark::State &st) {
        for (auto _ : st) {
            uint32_t regs[6] = {0x02000501u, 1, sim_tz::kDloadRegister, 0, 0, 0};
            sim_tz::smc(regs);
            benchmark::DoNotOptimize(regs[1]);
        }
    });
}

void BM_Random32_SslTz(benchmark::State &state) {
    on_chip(state, false, [](benchmark::State &st) {
        uint8_t out[32];
        for (auto _ : st) {
            if (ssl_tz_get_prng_data(sizeof out, out) != 0) st.SkipWithError("random failed");
            benchmark::DoNotOptimize(out);
        }
        st.SetBytesProcessed(int64_t(st.iterations()) * 32);
    });
}

void BM_Random32_Getrandom(benchmark::State &state) {
    uint8_t out[32];
    for (auto _ : state) {
        if (getrandom(out, sizeof out, 0) != ssize_t(sizeof out)) state.SkipWithError("getrandom failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 32);
}

void BM_Crypt4K_KeyManager(benchmark::State &state) {
    on_chip(state, true, [](benchmark::State &st) {
        uint8_t *blob = nullptr;
        uint32_t blob_len = 0;
        if (ssl_km_ta_generate_key_blob(&blob, &blob_len) != 0) {
            st.SkipWithError("no blob");
            return;
        }
        const std::vector<uint8_t> data(kCryptBytes, 0x42);
        const uint8_t nonce[12] = {};
        for (auto _ : st) {
            uint8_t *out = nullptr;
            uint32_t len = 0;
            if (ssl_km_ta_crypt(blob, blob_len, SSL_KM_ENCRYPT, nonce, data.data(), kCryptBytes, &out, &len) != 0) {
                st.SkipWithError("crypt failed");
                break;
            }
            sys_free(out);
        }
        sys_free(blob);
        st.SetBytesProcessed(int64_t(st.iterations()) * kCryptBytes);
    });
}

void BM_Crypt4K_MbedtlsGcm(benchmark::State &state) {
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    const uint8_t key[32] = {7};
    mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 256);
    const std::vector<uint8_t> data(kCryptBytes, 0x42);
    std::vector<uint8_t> out(kCryptBytes);
    const uint8_t nonce[12] = {};
    uint8_t tag[16];
    for (auto _ : state) {
        mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, kCryptBytes, nonce, sizeof nonce, nullptr, 0,
                                  data.data(), out.data(), sizeof tag, tag);
        benchmark::DoNotOptimize(out.data());
    }
    mbedtls_gcm_free(&gcm);
    state.SetBytesProcessed(int64_t(state.iterations()) * kCryptBytes);
}

BENCHMARK(BM_RegisterRead_Scm);
BENCHMARK(BM_RegisterRead_Handler);
BENCHMARK(BM_Random32_SslTz);
BENCHMARK(BM_Random32_Getrandom);
BENCHMARK(BM_Crypt4K_KeyManager);
BENCHMARK(BM_Crypt4K_MbedtlsGcm);

}  // namespace

BENCHMARK_MAIN();
