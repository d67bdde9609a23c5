// The worker thread of the control socket's firmware calls: the socket's
// host thread queues a job and posts the worker's semaphore, as hardware
// would post to the kernel; the worker runs jobs in arrival order.
#include "ctl_kernel.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "rcevt.h"
#include "sim_kernel.h"

namespace {

struct Job {
    std::function<void()> fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};

std::mutex g_mu;
std::deque<std::shared_ptr<Job>> g_jobs;
bool g_started;
TX_SEMAPHORE g_pending;
TX_THREAD g_thread;
alignas(8) uint8_t g_stack[8192];

void worker(uint32_t) {
    rcevt_wait_by_name("initgroups");
    for (;;) {
        tx_semaphore_get(&g_pending, TX_WAIT_FOREVER);
        std::shared_ptr<Job> job;
        {
            std::lock_guard<std::mutex> held(g_mu);
            if (g_jobs.empty()) continue;
            job = g_jobs.front();
            g_jobs.pop_front();
        }
        job->fn();
        {
            std::lock_guard<std::mutex> held(job->mu);
            job->done = true;
        }
        job->cv.notify_all();
    }
}

}  // namespace

void ctl_kernel_start() {
    tx_semaphore_create(&g_pending, "ctl_kernel", 0);
    tx_thread_create(&g_thread, "ctl_kernel", worker, 0, g_stack, sizeof g_stack, 200, 200,
                     TX_NO_TIME_SLICE, TX_AUTO_START);
    std::lock_guard<std::mutex> held(g_mu);
    g_started = true;
}

bool ctl_run_in_kernel(std::function<void()> fn, int timeout_ms) {
    auto job = std::make_shared<Job>();
    job->fn = std::move(fn);
    {
        std::lock_guard<std::mutex> held(g_mu);
        if (!g_started) return false;
        g_jobs.push_back(job);
    }
    tx_semaphore_put(&g_pending);
    std::unique_lock<std::mutex> held(job->mu);
    return job->cv.wait_for(held, std::chrono::milliseconds(timeout_ms), [&] { return job->done; });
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
