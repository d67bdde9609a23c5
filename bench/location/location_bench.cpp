// A message through a location task (send, then its proc on the task's
// thread) against a kernel pipe carrying an element of the same size from
// one thread to another, measured in the same run. "x_pipe" is the time per
// message over the time per pipe element. Each side ends with the receiver
// waking the sender, so both are full round trips.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "loc_msg_task.h"
#include "sim_kernel.h"
#include "zvrt.h"

namespace {

constexpr uint32_t kPayload = 64;   // bytes, within a pipe element's limit

struct Ctx {
    benchmark::State *state;
};

struct Done {
    zvrt_signal signal;
    uint32_t sum = 0;
};

class PayloadMsg : public LocMsg {
public:
    explicit PayloadMsg(Done *d) : mDone(d) { std::memset(mBytes, 0x5A, sizeof mBytes); }
    void proc() const override {
        mDone->sum += mBytes[kPayload - 1];
        zvrt_signal_set(&mDone->signal, 1);
    }

private:
    Done *mDone;
    uint8_t mBytes[kPayload];
};

struct PipeSide {
    zvrt_pipe pipe;
    Done *done;
};

void pipe_reader(void *arg) {
    auto *p = static_cast<PipeSide *>(arg);
    uint8_t element[kPayload];
    for (;;) {
        if (zvrt_pipe_receive(p->pipe, element) != ZVRT_EOK) return;
        p->done->sum += element[kPayload - 1];
        zvrt_signal_set(&p->done->signal, 1);
    }
}

void wait_done(Done *d) { zvrt_signal_wait(&d->signal, 1, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK); }

void body(void *arg) {
    benchmark::State &state = *static_cast<Ctx *>(arg)->state;
    zvrt_thread_lists_init();
    zvrt_tls_init();
    Done done;
    zvrt_signal_init_default(&done.signal);

    // The baseline: a pipe to a thread at the location threads' priority.
    zvrt_pipe_attr attr;
    zvrt_pipe_attr_init(&attr);
    zvrt_pipe_attr_set_elements(&attr, 8);
    zvrt_pipe_attr_set_element_size(&attr, kPayload);
    PipeSide side{nullptr, &done};
    zvrt_pipe_create(&side.pipe, &attr);
    zvrt_thread_attr ta;
    zvrt_thread_attr_init(&ta);
    zvrt_thread_attr_set_name(&ta, "pipe-reader");
    zvrt_thread_attr_set_priority(&ta, loc_pthread::loc_thread_priority());
    zvrt_thread_attr_set_stack_size(&ta, 4096);
    zvrt_thread reader = nullptr;
    zvrt_thread_create(&reader, &ta, pipe_reader, &side);

    MsgTask *task = new MsgTask("LocHalWorker");
    uint8_t element[kPayload];
    std::memset(element, 0x5A, sizeof element);
    double msg_s = 0, pipe_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 64; ++i) {
            task->sendMsg(new PayloadMsg(&done));
            wait_done(&done);
        }
        auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < 64; ++i) {
            zvrt_pipe_send(side.pipe, element);
            wait_done(&done);
        }
        auto t2 = std::chrono::steady_clock::now();
        msg_s += std::chrono::duration<double>(t1 - t0).count();
        pipe_s += std::chrono::duration<double>(t2 - t1).count();
    }
    benchmark::DoNotOptimize(done.sum);
    state.SetItemsProcessed(int64_t(state.iterations()) * 64);
    state.counters["x_pipe"] = pipe_s > 0 ? msg_s / pipe_s : 0;
    task->destroy(false);
    zvrt_thread_remove(reader);
    zvrt_sleep(192000);   // let the task's thread end and free the task
    zvrt_pipe_delete(side.pipe);
    zvrt_signal_destroy(&done.signal);
}

void BM_MessageThroughTask(benchmark::State &state) {
    Ctx ctx{&state};
    sim_kernel_run(SIM_CLOCK_REAL, body, &ctx, 10);
}
BENCHMARK(BM_MessageThroughTask)->UseRealTime();

}  // namespace
