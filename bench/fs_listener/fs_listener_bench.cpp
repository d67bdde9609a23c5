// A secure application's file read through the file listener against the
// application file interface itself, in one run, on the flash file system
// with the task "fs" up as in the image:
// - BM_ListenerRead1MiB: a 1 MiB file read by the secure world's test
//   application in 8,000-byte requests of the file listener (command 519),
//   33 to an object invocation, with its open and close; each request goes
//   through the shared buffer, the listener thread and the secure calls
//   that hand the request over and the answer back.
// - BM_ZvapiRead1MiB: the same file read with zvapi_FS_Read in 8,000-byte
//   calls ("x_direct" on the listener's line is the ratio of the two).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "byteorder.h"
#include "efs.h"
#include "efs_task_testing.h"
#include "fs_device_testing.h"
#include "fs_listener.h"
#include "fs_listener_testing.h"
#include "sim_tz.h"
#include "sim_tz_image.h"
#include "zvapi_fs.h"
#include "zvseecom_testing.h"
#include "zvtee_invoke.h"
#include "smoke_iterations.h"

namespace {

constexpr uint32_t kTotal = 1u << 20;
constexpr uint32_t kPiece = 8000;
constexpr uint32_t kReadsPerCall = 33;
constexpr uint32_t kFileId = 10;
constexpr char kPath[] = "/big";
constexpr char kApp[] = "/firmware/image/bench.sec";

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double g_direct_s_per_round = 0;   // BM_ZvapiRead1MiB's, for the ratio

bool write_file(const char *path, const std::vector<uint8_t> &data) {
    const int fd = efs_open(path, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    for (uint32_t at = 0; ok && at < data.size(); at += 4096)
        ok = efs_write(fd, data.data() + at, uint32_t(std::min<size_t>(4096, data.size() - at))) > 0;
    return efs_close(fd) == 0 && ok;
}

sim_tz::TestStep step(std::vector<uint8_t> req, uint32_t offset, uint32_t length) {
    sim_tz::TestStep s;
    s.listener = kFileId;
    s.request = std::move(req);
    s.answer_offset = offset;
    s.answer_length = length;
    return s;
}

std::vector<uint8_t> words(std::initializer_list<uint32_t> w, size_t size) {
    std::vector<uint8_t> b(size, 0);
    size_t at = 0;
    for (uint32_t v : w) {
        le32_put(b.data() + at, v);
        at += 4;
    }
    return b;
}

// One invocation of the application with these steps: the answers' first
// words (or the count of a read), or empty on failure.
std::vector<int32_t> invoke(zvtee_object app, const std::vector<sim_tz::TestStep> &steps) {
    const std::vector<uint8_t> in = sim_tz::test_steps(steps);
    std::vector<uint8_t> out(4096 - 32 - ((in.size() + 7) & ~size_t(7)));
    zvtee_arg a[2] = {};
    a[0].b = {const_cast<uint8_t *>(in.data()), in.size()};
    a[1].b = {out.data(), out.size()};
    std::vector<sim_tz::TestAnswer> answers;
    if (zvtee_object_invoke(app, 0, a, ZVTEE_COUNTS(1, 1, 0, 0)) != 0 ||
        !sim_tz::parse_test_answers(out.data(), a[1].b.size, answers) || answers.size() != steps.size())
        return {};
    std::vector<int32_t> firsts;
    for (const sim_tz::TestAnswer &ans : answers)
        firsts.push_back(ans.bytes.size() >= 4 ? int32_t(le32_get(ans.bytes.data() + ans.bytes.size() - 4)) : 0);
    return firsts;
}

// 1 MiB through the listener: open, reads, close. The bytes read, or -1.
int64_t read_through_listener(zvtee_object app) {
    std::vector<uint8_t> open = words({514}, 264);
    std::memcpy(open.data() + 4, kPath, sizeof kPath);
    const std::vector<int32_t> opened = invoke(app, {step(open, 4, 4)});
    if (opened.size() != 1 || opened[0] <= 0) return -1;
    const uint32_t fd = uint32_t(opened[0]);
    int64_t total = 0;
    for (uint32_t done = 0; done < (kTotal + kPiece - 1) / kPiece; done += kReadsPerCall) {
        std::vector<sim_tz::TestStep> reads;
        for (uint32_t i = 0; i < kReadsPerCall; ++i) reads.push_back(step(words({519, fd, kPiece}, 12), 8004, 4));
        const std::vector<int32_t> counts = invoke(app, reads);
        if (counts.size() != reads.size()) return -1;
        for (int32_t n : counts) total += n;
    }
    const std::vector<int32_t> closed = invoke(app, {step(words({521, fd}, 8), 4, 4)});
    return closed.size() == 1 && closed[0] == 0 ? total : -1;
}

int64_t read_directly() {
    static std::vector<uint8_t> buf(kPiece);
    int32_t fd = -1;
    if (zvapi_FS_Open(kPath, ZVAPI_FS_O_RDONLY, &fd) != ZVAPI_FS_OK) return -1;
    int64_t total = 0;
    for (;;) {
        int32_t n = 0;
        if (zvapi_FS_Read(fd, buf.data(), kPiece, &n) != ZVAPI_FS_OK) return -1;
        if (n <= 0) break;
        total += n;
    }
    return zvapi_FS_Close(fd) == ZVAPI_FS_OK ? total : -1;
}

void run(benchmark::State &state, bool listener) {
    fs_device_testing::Options o;
    fs_device_testing::run(o, [&](fs_device_testing::Fixture &) {
        if (!efs_task_testing::start()) {
            state.SkipWithError("file system not up");
            return;
        }
        std::vector<uint8_t> data(kTotal);
        for (uint32_t i = 0; i < kTotal; ++i) data[i] = uint8_t(i * 13 + (i >> 11));
        const std::vector<uint8_t> app_image =
            zvseecom_test::signed_image("bench", sim_tz::ImageKind::test_application, sim_tz::test_steps({}));
        zvtee_object ctl{}, app{};
        if (!fs_listener_test::secure_environment_up() || !write_file(kPath, data) || !write_file(kApp, app_image) ||
            zvtee_get_app_object(kApp, &ctl, &app) != ZVTEE_OK) {
            state.SkipWithError("no listeners or no application");
            return;
        }
        double s = 0;
        uint64_t rounds = 0;
        for (auto _ : state) {
            const auto t0 = Clock::now();
            const int64_t got = listener ? read_through_listener(app) : read_directly();
            s += seconds_since(t0);
            ++rounds;
            if (got != kTotal) {
                state.SkipWithError("the file did not come whole");
                break;
            }
        }
        state.SetBytesProcessed(int64_t(rounds) * kTotal);
        if (listener && g_direct_s_per_round > 0 && rounds > 0)
            state.counters["x_direct"] = s / double(rounds) / g_direct_s_per_round;
        if (!listener && rounds > 0) g_direct_s_per_round = s / double(rounds);
        zvtee_object_release(app);
        zvtee_object_release(ctl);
        fs_listener_test::secure_environment_down();
    });
}

void BM_ZvapiRead1MiB(benchmark::State &state) { run(state, false); }
void BM_ListenerRead1MiB(benchmark::State &state) { run(state, true); }

// The direct read first: the listener's line gives the ratio.
BENCHMARK(BM_ZvapiRead1MiB)->Iterations(zv_bench::iterations(8))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListenerRead1MiB)->Iterations(zv_bench::iterations(8))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
