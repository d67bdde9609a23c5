// A synchronous request of the location client to the modem's location
// service in process (the request, its response, then the response
// indication delivered to the waiting caller) as a ratio to the test
// service's echo round trip through the same framework and router,
// measured in the same run ("x_echo").
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "loc_client.h"
#include "loc_client_testing.h"
#include "modem_loc.h"
#include "zvmi_service_ids.h"
#include "zvmi_test_chip.h"

namespace {

// Times one call of f on the monotonic clock, so a step of the wall clock can't skew it. The
// lambdas passed here capture by reference, which is how their results outlive the call.
template <typename F>
double seconds(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The test service's echo, as this program describes it.
struct EchoReq {
    char str[ZVMI_TEST_STRING_MAX + 1];
    uint32_t array_len;
    uint16_t array[ZVMI_TEST_ARRAY_MAX];
    uint8_t value_valid;
    uint32_t value;
};
struct EchoResp {
    zvmi_response_type resp;
    char str[ZVMI_TEST_STRING_MAX + 1];
    uint32_t array_len;
    uint16_t array[ZVMI_TEST_ARRAY_MAX];
    uint8_t value_valid;
    uint32_t value;
};
// The byte tables below are fixed data, so these structures must keep the layout asserted here.
// The response begins with its result, which moves the shared fields by 8 bytes: array from 40 to
// 48, value from 76 to 84. A change to a field or to the ZVMI_TEST maxima that moves either one
// stops the build.
static_assert(offsetof(EchoReq, array) == 40 && offsetof(EchoReq, value) == 76);
static_assert(offsetof(EchoResp, array) == 48 && offsetof(EchoResp, value) == 84);

const uint8_t kEchoReq[] = {0x01, 0x56, 0x00, 0x20, 0x02, 0x51, 0x28, 0x10, 0x04, 0xC4, 0x10, 0x02, 0x4C};
const uint8_t kEchoResp[] = {0x02, 0x07, 0x00, 0x00, 0x01, 0x01, 0x56, 0x08, 0x20,
                             0x03, 0x51, 0x30, 0x10, 0x04, 0xC4, 0x10, 0x02, 0x54};
const zvmi_idl_message_table_entry kMessages[] = {{sizeof(EchoReq), kEchoReq}, {sizeof(EchoResp), kEchoResp}};
// Declared ahead of its definition because the two refer to each other: kRefs holds the address of
// kTable, and kTable points to kRefs.
extern const zvmi_idl_type_table_object kTable;
const zvmi_idl_type_table_object *const kRefs[] = {&kTable, &zvmi_idl_common_type_table};
const zvmi_idl_type_table_object kTable = {0, 2, 1, nullptr, kMessages, kRefs, nullptr};
const zvmi_idl_service_message_table_entry kReq[] = {{ZVMI_TEST_ECHO_REQ, 0, 80}};
const zvmi_idl_service_message_table_entry kResp[] = {{ZVMI_TEST_ECHO_REQ, 1, 100}};
const zvmi_idl_service_object kEcho = {6, ZVMI_TEST_IDL_MAJOR, ZVMI_TEST_SERVICE_ID, 512, {1, 1, 0},
                                       {kReq, kResp, nullptr}, &kTable, 0, nullptr};

// Hands each indication to the synchronous layer, which matches it to the caller waiting in
// loc_sync_send_req; without this the request's answer would not reach that caller.
void respond(locClientHandleType h, uint32_t id, const void *payload, void *) { loc_sync_process_ind(h, id, payload); }

void BM_SyncRequestAndIndication(benchmark::State &state) {
    zvmi_test::run([&](zvmi_test::Env &env) {
        modem_loc::LocService loc(env.chip.far);
        // The client is opened only once the router on this side knows the service's name, so the
        // service's start-up stays out of the measured time.
        if (!zvmi_test::wait_for([&] { return ipc_router_test::image_knows(loc.service().router_name()); }, 500))
            return state.SkipWithError("location service");
        loc_client_testing_reset();
        loc_sync_req_init();
        // The client's callbacks must be in place before the first request, since its answer comes
        // back through respond.
        const locClientCallbacksType cbs = {LOC_CLIENT_CALLBACKS_SIZE, nullptr, respond, nullptr};
        locClientHandleType h = nullptr;
        if (locClientOpen(0, LOC_CLIENT_ANY_INSTANCE, &cbs, &h, nullptr) != 0) return state.SkipWithError("open");
        zvmi_client_type echo = 0;
        if (zvmi_client_init_instance(&kEcho, ZVMI_ANY_INSTANCE, nullptr, nullptr, nullptr, 0, &echo) != 0)
            return state.SkipWithError("echo client");
        uint8_t record[16] = {};
        uint8_t answer[4];
        EchoReq req{};
        std::strcpy(req.str, "round trip");
        req.array_len = 2;
        EchoResp resp{};
        uint64_t trips = 0;
        double loc_s = 0;
        for (auto _ : state) {
            // Only the request is inside the timed call; the sum covers all iterations and is
            // divided once, after the loop.
            loc_s += seconds([&] {
                if (loc_sync_send_req(h, ZVMI_LOC_INJECT_TIME_REQ, record, 1000, ZVMI_LOC_INJECT_TIME_REQ, answer) != 0)
                    state.SkipWithError("location request");
            });
            ++trips;
        }
        // Runs after the benchmark's loop, so the echoes don't count in its reported time. It
        // makes exactly as many trips as the loop did, so the totals compare directly: 0.03 s of
        // requests against 0.02 s of echoes gives x_echo 1.5.
        const double echo_s = seconds([&] {
            for (uint64_t i = 0; i < trips; ++i)
                if (zvmi_client_send_msg_sync(echo, ZVMI_TEST_ECHO_REQ, &req, sizeof req, &resp, sizeof resp, 1000) != 0)
                    state.SkipWithError("echo");
        });
        const uint8_t *const seen = answer;
        benchmark::DoNotOptimize(seen);
        state.SetItemsProcessed(int64_t(trips));
        state.counters["x_echo"] = echo_s > 0 ? loc_s / echo_s : 0;
        // Both clients go while loc is still alive; it is destroyed when this lambda returns.
        zvmi_client_release(echo);
        locClientClose(&h);
        loc_client_testing_reset();
    });
}
// Wall time is reported because the caller sleeps while other threads serve its request, and its
// own CPU time would miss that work.
BENCHMARK(BM_SyncRequestAndIndication)->UseRealTime();

}  // namespace
