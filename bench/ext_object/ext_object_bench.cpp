// The extensible-object demo's server side in this process, against a
// recording interface:
//   BM_NotifyStepIdle  one notification step over 100 observed instances
//                      with nothing due, over a plain loop comparing the
//                      same 100 values with the last reported ones
//                      (x_plain_loop);
//   BM_ReadInstance    a Read of one instance end to end (copy, dispatch,
//                      value list, TLV, answer) over encoding the same
//                      prepared values with the interface's encoder
//                      (x_encode).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "ext_object_test_app.h"
#include "ext_object_testing.h"
#include "lwm2m/ext_object_server.h"
#include "sim_kernel.h"
#include "smoke_iterations.h"

namespace {

namespace t = ext_object_testing;
using namespace ext_object;

// Accepts every message without passing it on, so no transport cost enters the timing. Feeding the
// payload length to DoNotOptimize keeps that value observable to the compiler.
zvapi_Status_t send(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_App_Message_t *m) {
    benchmark::DoNotOptimize(m->payload_len);
    return 0;
}
zvapi_Status_t encode_data(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Uri_t *, lwm2m_data_t *, uint16_t,
                           zvapi_Net_LWM2M_Attributes_t *, uint16_t, uint8_t **, uint32_t *) {
    return -1;
}
zvapi_Status_t decode(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Uri_t *uri, uint8_t *in, uint32_t len,
                      uint16_t format, lwm2m_data_t **out, uint16_t *n) {
    return zvapi_Net_LWM2M_Decode_App_Payload(uri, in, len, format, out, n);
}
// The maximum of 100000 lies far beyond the single tick between now(), fixed at 1000, and the 1001
// handed to the step, so it cannot run out during the idle benchmark.
zvapi_Status_t defaults(zvapi_Net_LWM2M_App_Handle_t, uint16_t, uint32_t *pmin, uint32_t *pmax) {
    *pmin = 0;
    *pmax = 100000;
    return 0;
}
zvapi_Status_t wakeup(zvapi_Net_LWM2M_App_Handle_t, uint8_t *, uint8_t) { return 0; }
// Timers are accepted but never run, so a notification step happens only where the benchmark calls
// it itself.
void define(timer_client *, timer_group *, timer_t1_cb_type) {}
void arm(timer_client *) {}
void stop(timer_client *) {}
uint32_t now() { return 1000; }
// Takes ownership of the command and drops it unrun. The payload goes first because its pointer is
// read out of the command.
void enqueue(uint32_t, multi_app_command *cmd) {
    free(cmd->payload);
    free(cmd);
}
// Initialised by position: the order here must follow the order of the members in
// ext_request_calls.
constexpr ext_request_calls kCalls = {send, encode_data, decode, defaults, wakeup, define, arm, stop, now, enqueue};

// The callable travels as a plain pointer because the kernel entry takes a captureless function
// and one context argument. It lives in this frame, so it must have finished before sim_kernel_run
// returns.
template <typename F>
void on_kernel(F f) {
    sim_kernel_run(
        SIM_CLOCK_VIRTUAL,
        [](void *ctx) {
            t::reset();
            t::use_recorder();
            use_request_calls(&kCalls);
            (*static_cast<F *>(ctx))();
            // Undoes the set-up in reverse, so the next benchmark does not start with this one's
            // call table or state.
            use_request_calls(nullptr);
            t::reset();
        },
        &f, 100);
}

// Reads the host's steady clock, so the results are real elapsed time although the kernel runs on
// a virtual clock.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A negative resource means the whole instance: request(1, 65434, -1) gets mask 3 and resource 0,
// while request(8, 65434, 4) gets mask 7 and resource 4. Value initialisation zeroes every field
// not set here, including the other token bytes.
zvapi_Net_LWM2M_Server_Request_t request(uint8_t type, uint16_t instance, int resource) {
    zvapi_Net_LWM2M_Server_Request_t q{};
    q.msg_type = type;
    q.obj_mask = resource >= 0 ? 7 : 3;
    q.object_ID = 65533;
    q.instance_ID = instance;
    q.resource_ID = uint16_t(resource >= 0 ? resource : 0);
    q.token_len = 4;
    q.token[2] = 101;
    q.content_type = kFormatNone;
    return q;
}

// Registers and creates the object before any instance, and stops at the first failure, leaving
// what was already made. The parameters carry no instance number; callers address the results from
// 65434 upwards.
bool make_instances(uint32_t n) {
    if (ext_object_app_register_v2(0) != 0 || ext_object_app_create_object_v2(0) != 0) return false;
    ext_obj_cmd_params_v2 p{};
    p.target.flag = 1;
    p.target.objectId = 65533;
    for (uint32_t i = 0; i < n; ++i)
        if (ext_object_app_create_instance_v2(&p) != 0) return false;
    return true;
}

void BM_NotifyStepIdle(benchmark::State &state) {
    on_kernel([&] {
        const ServerView v = testing_server_gen2();
        if (!make_instances(100)) {
            state.SkipWithError("set-up failed");
            return;
        }
        // Covers instances 65434 to 65533, which still fit in 16 bits. This is done before the
        // loop, so it is not part of the measured time.
        for (uint16_t i = 0; i < 100; ++i) {
            const auto q = request(8, uint16_t(65434 + i), 4);
            v.deliver(1, &q);
        }
        std::vector<double> current(100, 0.0), last(100, 0.0);
        double step = 0, plain = 0;
        for (auto _ : state) {
            auto t0 = std::chrono::steady_clock::now();
            v.step(0, 1001);
            // Taken before the comparison loop starts, so that loop's time stays out of the
            // step's.
            const double s = seconds_since(t0);
            t0 = std::chrono::steady_clock::now();
            uint32_t changed = 0;
            for (uint32_t i = 0; i < 100; ++i) {
                // Without this the compiler could see that both vectors hold only zeros and fold
                // the whole comparison away.
                benchmark::DoNotOptimize(current[i]);
                changed += current[i] != last[i];
            }
            benchmark::DoNotOptimize(changed);
            plain += seconds_since(t0);
            step += s;
            state.SetIterationTime(s);
        }
        // A ratio of sums over all iterations: 6 ms of steps against 2 ms of plain loops gives 3.
        state.counters["x_plain_loop"] = step / plain;
    });
}
BENCHMARK(BM_NotifyStepIdle)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(zv_bench::iterations(200));

void BM_ReadInstance(benchmark::State &state) {
    on_kernel([&] {
        const ServerView v = testing_server_gen2();
        if (!make_instances(1)) {
            state.SkipWithError("set-up failed");
            return;
        }
        // The same values as the read answers, prepared once.
        lwm2m_data_t *values = lwm2m_data_new(9);
        // There is no id 6, so index and id part ways from there: values[6] carries id 7 and
        // values[7] id 8. The ninth slot, id 9, is filled separately below because it holds a
        // nested list.
        const uint16_t ids[] = {0, 1, 2, 3, 4, 5, 7, 8};
        for (int i = 0; i < 8; ++i) values[i].id = ids[i];
        lwm2m_data_encode_int(30, &values[0]);
        lwm2m_data_encode_string("Celcius", &values[1]);
        lwm2m_data_encode_float(10.0, &values[2]);
        lwm2m_data_encode_float(40.0, &values[3]);
        lwm2m_data_encode_float(0.0, &values[4]);
        lwm2m_data_encode_float(50.0, &values[5]);
        lwm2m_data_encode_bool(1, &values[6]);
        lwm2m_data_encode_int(25, &values[7]);
        lwm2m_data_t *child = lwm2m_data_new(1);
        child[0].id = 1;
        lwm2m_data_encode_int(5, &child[0]);
        values[8].id = 9;
        // The child array now hangs off values[8] and is released with it by lwm2m_data_free, so
        // it must not be freed on its own.
        lwm2m_data_encode_instances(child, 1, &values[8]);
        zvapi_Net_LWM2M_Uri_t uri{};
        uri.flag = 3;
        uri.object_ID = 65533;
        uri.instance_ID = 65434;
        const auto q = request(1, 65434, -1);
        double read = 0, encode = 0;
        for (auto _ : state) {
            auto t0 = std::chrono::steady_clock::now();
            const int32_t rc = v.deliver(1, &q);
            const double r = seconds_since(t0);
            if (rc != 0) state.SkipWithError("read failed");
            uint8_t *out = nullptr;
            uint32_t len = 0;
            t0 = std::chrono::steady_clock::now();
            zvapi_Net_LWM2M_Encode_App_Payload(&uri, values, 9, nullptr, 11542, &out, &len);
            encode += seconds_since(t0);
            // The encoder allocates a new buffer on each pass; it is released after the clock is
            // read, so the free is not counted as encoding.
            lwm2m_free(out);
            read += r;
            state.SetIterationTime(r);
        }
        // The count must match the nine entries allocated above.
        lwm2m_data_free(9, values);
        state.counters["x_encode"] = read / encode;
    });
}
// Manual time makes the reported figure the Read alone; the encoding in the same iteration shows
// only in x_encode.
BENCHMARK(BM_ReadInstance)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(zv_bench::iterations(2000));

}  // namespace

BENCHMARK_MAIN();
