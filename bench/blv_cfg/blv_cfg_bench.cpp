// The device application's configuration store and message loop beside
// their baselines in the same run: cms_get_int / cms_set_int on a 20-key
// file against a plain read of that file, and a message posted and handled
// through the loop against a bare kernel queue send and receive. Compare
// the rows' times as ratios.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "blv_ipc_testing.h"
#include "blv_loop.h"
#include "blv_loop_testing.h"
#include "cms.h"
#include "cms_testing.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "sim_kernel.h"
#include "zv_rtos.h"

namespace {

constexpr const char *kFile = "/belvra_cfg/bench.conf";

// Each run is a fresh kernel: the services forget the last one's objects.
template <typename F>
void on_kernel(F f) {
    cms_testing_forget();
    blv_loop_testing_forget();
    blv_ipc_testing_forget();
    sim_kernel_run(
        SIM_CLOCK_VIRTUAL, [](void *ctx) { (*static_cast<F *>(ctx))(); }, &f, 100);
}

void make_file() {
    efs_pending_reset();
    efs_mkdir(BLV_CFG_DIR, 0666);
    std::string text = "#confver 00.00.01\n\n";
    for (int i = 0; i < 20; ++i) text += "key_" + std::to_string(i) + "=" + std::to_string(i * 1000) + "\n";
    const int fd = efs_open(kFile, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0666);
    efs_write(fd, text.data(), uint32_t(text.size()));
    efs_close(fd);
}

void BM_FsReadFile(benchmark::State &state) {
    on_kernel([&] {
        make_file();
        char buf[1024];
        for (auto _ : state) {
            efs_stat_info st{};
            efs_stat(kFile, &st);
            const int fd = efs_open(kFile, EFS_O_RDONLY, 0);
            benchmark::DoNotOptimize(efs_read(fd, buf, st.st_size));
            efs_close(fd);
        }
    });
}

void BM_CmsGetInt(benchmark::State &state) {
    on_kernel([&] {
        make_file();
        int v = 0;
        for (auto _ : state) benchmark::DoNotOptimize(cms_get_int(kFile, "key_15", &v));
    });
}

void BM_CmsSetInt(benchmark::State &state) {
    on_kernel([&] {
        make_file();
        int i = 0;
        for (auto _ : state) benchmark::DoNotOptimize(cms_set_int(kFile, "key_15", ++i));
    });
}

TX_EVENT_FLAGS_GROUP g_handled;

void handled(blv_msg_id, void *, uint32_t) { tx_event_flags_set(&g_handled, 1, TX_OR); }

void BM_LoopPostAndHandle(benchmark::State &state) {
    on_kernel([&] {
        tx_event_flags_create(&g_handled, "bench handled");
        blv_loop_init();
        blv_loop_msg_callback_register(handled);
        const uint32_t payload[4] = {1, 2, 3, 4};
        for (auto _ : state) {
            blv_loop_msg_enqueue(OEM_UART_REV_MSG, payload, sizeof payload);
            uint32_t got = 0;
            tx_event_flags_get(&g_handled, 1, TX_OR_CLEAR, &got, TX_WAIT_FOREVER);
        }
    });
}

void BM_KernelQueueSendReceive(benchmark::State &state) {
    on_kernel([&] {
        static TX_QUEUE q;
        static uint32_t storage[96 * 10];
        tx_queue_create(&q, "bench queue", 10, storage, sizeof storage);
        uint32_t msg[10] = {1}, out[10];
        for (auto _ : state) {
            tx_queue_send(&q, msg, TX_NO_WAIT);
            tx_queue_receive(&q, out, TX_NO_WAIT);
        }
        benchmark::DoNotOptimize(out[0]);
    });
}

BENCHMARK(BM_FsReadFile);
BENCHMARK(BM_CmsGetInt);
BENCHMARK(BM_CmsSetInt);
BENCHMARK(BM_KernelQueueSendReceive);
BENCHMARK(BM_LoopPostAndHandle);

}  // namespace
