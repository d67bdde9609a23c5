// The worker threads of the control socket's firmware calls: a client's
// host thread queues a job and posts the workers' semaphore, as hardware
// would post to the kernel; the jobs run one at a time in arrival order. A
// job whose caller gave up waiting (the firmware did not answer within its
// bound), or that has been in the firmware for a second, no longer holds
// the others: the next job goes to another worker while it goes on.
#include "ctl_kernel.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "rcevt.h"
#include "sim_chip.h"
#include "sim_kernel.h"

namespace {

struct Job {
    std::function<void()> fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::chrono::steady_clock::time_point began;   // under g_mu
};

using Clock = std::chrono::steady_clock;

// Calls that never return may each keep a worker; past this many the next
// jobs wait (and time out) as with one worker.
constexpr int kWorkers = 4;
// A job this long in the firmware (a receive that waits for the host, a
// handshake with a silent peer) lets the next one begin beside it.
constexpr auto kGiveWay = std::chrono::milliseconds(1000);
constexpr auto kLook = std::chrono::milliseconds(50);
constexpr size_t kStackBytes = 8192;

std::mutex g_mu;
std::deque<std::shared_ptr<Job>> g_jobs;
const Job *g_running;   // the job whose caller waits for it, null when none
bool g_started;
TX_SEMAPHORE g_pending;
TX_THREAD g_threads[kWorkers];
alignas(8) uint8_t g_stacks[kWorkers][kStackBytes];

void worker(uint32_t) {
    rcevt_wait_by_name("initgroups");
    for (;;) {
        tx_semaphore_get(&g_pending, TX_WAIT_FOREVER);
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::lock_guard<std::mutex> held(g_mu);
                if (g_jobs.empty() || g_running != nullptr) break;
                job = g_jobs.front();
                g_jobs.pop_front();
                g_running = job.get();
                job->began = Clock::now();
            }
            job->fn();
            {
                std::lock_guard<std::mutex> held(job->mu);
                job->done = true;
            }
            job->cv.notify_all();
            std::lock_guard<std::mutex> held(g_mu);
            if (g_running == job.get()) g_running = nullptr;
        }
    }
}

}  // namespace

void ctl_kernel_start() {
    tx_semaphore_create(&g_pending, "ctl_kernel", 0);
    for (int i = 0; i < kWorkers; ++i)
        tx_thread_create(&g_threads[i], "ctl_kernel", worker, 0, g_stacks[i], kStackBytes, 200, 200,
                         TX_NO_TIME_SLICE, TX_AUTO_START);
    std::lock_guard<std::mutex> held(g_mu);
    g_started = true;
}

namespace {
void post_pending() { tx_semaphore_put(&g_pending); }

bool run_job(std::function<void()> fn, int timeout_ms, bool at_wakeup) {
    auto job = std::make_shared<Job>();
    job->fn = std::move(fn);
    {
        std::lock_guard<std::mutex> held(g_mu);
        if (!g_started) return false;
        g_jobs.push_back(job);
    }
    if (at_wakeup) sim_chip_post_when_up(post_pending);
    else post_pending();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> held(job->mu);
    for (;;) {
        const auto until = std::min(deadline, Clock::now() + kLook);
        if (job->cv.wait_until(held, until, [&] { return job->done; })) return true;
        held.unlock();
        const auto now = Clock::now();
        const bool over = now >= deadline;
        bool give_way = false;
        {
            std::lock_guard<std::mutex> jobs(g_mu);
            // Given up before it began: it never runs.
            if (over && std::erase(g_jobs, job) != 0) return false;
            // Given up, or long in the firmware: the next job need not wait
            // for it (it goes on where it is).
            if (g_running == job.get() && (over || now - job->began >= kGiveWay)) {
                g_running = nullptr;
                give_way = true;
            }
        }
        if (give_way) tx_semaphore_put(&g_pending);
        if (over) return false;
        held.lock();
    }
}
}  // namespace

bool ctl_run_in_kernel(std::function<void()> fn, int timeout_ms) { return run_job(std::move(fn), timeout_ms, false); }

bool ctl_run_in_kernel_at_wakeup(std::function<void()> fn, int timeout_ms) {
    return run_job(std::move(fn), timeout_ms, true);
}

bool ctl_report_in_kernel(std::string (*report)(), int timeout_ms, std::string &out) {
    // Shared with the job: one that times out still runs later.
    auto text = std::make_shared<std::string>();
    if (!ctl_run_in_kernel([text, report] { *text = report(); }, timeout_ms)) {
        out = "the firmware did not answer\n";
        return false;
    }
    out = *text;
    return true;
}
