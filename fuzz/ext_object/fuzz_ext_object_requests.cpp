// Server requests of any shape for the extensible objects of both
// generations, with both applications registered (against a recording
// interface) and a few instances: request types, URI flags and ids out of
// range, TLV and text payloads truncated or nested, tokens of 0 to 8
// bytes, write-attribute values of any kind, client events, and
// notification steps in between. Nothing crashes, every answer carries a
// code a handler may send, the model and the observation lists agree, and
// nothing leaks.
//
// Input: byte 0 picks the generation (bit 0), the application (bit 1), a
// notification step after the request (bit 2) and a bad handle (bit 3);
// then type, id flags, four 16-bit ids, token length, 16-bit message id,
// 16-bit content format, event, attribute set and clear bits, two periods
// and three doubles; the rest is the payload.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ext_object_test_app.h"
#include "ext_object_testing.h"
#include "fuzz_kernel_thread.h"
#include "lwm2m/ext_object_server.h"

namespace {

namespace t = ext_object_testing;
using namespace ext_object;

uint16_t g_msg_id = 1;
uint32_t g_now = 1000;

bool valid_code(uint8_t c) {
    switch (c) {
    case 0x41: case 0x42: case 0x44: case 0x45: case 0x80: case 0x84: case 0x85: case 0x86: case 0xA0: return true;
    default: return false;
    }
}
zvapi_Status_t send(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_App_Message_t *m) {
    if (!valid_code(m->status_code) || m->token_len > ZVAPI_LWM2M_TOKEN_MAX || (m->payload_len != 0 && m->payload == nullptr))
        __builtin_trap();
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < m->payload_len; ++i) sink = sink ^ m->payload[i];  // readable whole
    m->msg_id = g_msg_id++;
    return 0;
}
zvapi_Status_t encode_data(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Uri_t *u, lwm2m_data_t *v, uint16_t n,
                           zvapi_Net_LWM2M_Attributes_t *, uint16_t format, uint8_t **out, uint32_t *len) {
    if (format != 40 || (n != 0 && v == nullptr)) __builtin_trap();
    (void)u;
    *out = static_cast<uint8_t *>(lwm2m_malloc(1));
    **out = '<';
    *len = 1;
    return 0;
}
zvapi_Status_t decode(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Uri_t *uri, uint8_t *in, uint32_t len,
                      uint16_t format, lwm2m_data_t **out, uint16_t *n) {
    return zvapi_Net_LWM2M_Decode_App_Payload(uri, in, len, format, out, n);
}
zvapi_Status_t defaults(zvapi_Net_LWM2M_App_Handle_t, uint16_t id, uint32_t *pmin, uint32_t *pmax) {
    if (id & 1) return -7;
    *pmin = id % 5;
    *pmax = id % 7;
    return 0;
}
zvapi_Status_t wakeup(zvapi_Net_LWM2M_App_Handle_t, uint8_t *, uint8_t) { return 0; }
void define(timer_client *, timer_group *, timer_t1_cb_type) {}
void arm(timer_client *) {}
void stop(timer_client *) {}
uint32_t now() { return g_now; }
void enqueue(uint32_t, multi_app_command *cmd) {
    free(cmd->payload);
    free(cmd);
}
constexpr ext_request_calls kCalls = {send, encode_data, decode, defaults, wakeup, define, arm, stop, now, enqueue};

bool set_up() {
    t::reset();
    t::use_recorder();
    use_request_calls(&kCalls);
    for (uint8_t app = 0; app < 2; ++app) {
        if (ext_object_app_register(app) != 0 || ext_object_app_create_object(app) != 0) return false;
        if (ext_object_app_register_v2(app) != 0 || ext_object_app_create_object_v2(app) != 0) return false;
        ext_obj_cmd_params p{};
        p.app_id = app;
        p.target.flag = 1;
        p.target.objectId = app == 0 ? 1001 : 1002;
        ext_obj_cmd_params_v2 p2{};
        p2.app_id = app;
        p2.target.flag = 1;
        p2.target.objectId = app == 0 ? 65533 : 65534;
        for (int i = 0; i < 3; ++i)
            if (ext_object_app_create_instance(&p) != 0 || ext_object_app_create_instance_v2(&p2) != 0) return false;
    }
    return true;
}

struct Reader {
    const uint8_t *d;
    size_t n, at = 0;
    uint8_t u8() { return at < n ? d[at++] : 0; }
    uint16_t u16() { return uint16_t(u8() | u8() << 8); }
    uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
    double f64() {
        uint64_t bits = uint64_t(u32()) | uint64_t(u32()) << 32;
        double x;
        memcpy(&x, &bits, sizeof x);
        return x;
    }
};

// Ids near the objects' own so that most requests reach a handler.
uint16_t near(uint16_t raw, uint16_t base) { return (raw & 0x8000) != 0 ? raw : uint16_t(base + (raw % 12)); }

void handle(const uint8_t *data, size_t size) {
    if (size < 1) return;
    Reader r{data, size};
    const uint8_t pick = r.u8();
    const int gen = (pick & 1) + 1;
    const uint32_t app = (pick >> 1) & 1;
    const ServerView v = gen == 1 ? testing_server_gen1() : testing_server_gen2();
    const uint16_t objects[2][2] = {{1001, 1002}, {65533, 65534}};
    zvapi_Net_LWM2M_Server_Request_t q{};
    q.msg_type = uint8_t(r.u8() % 15);
    q.obj_mask = r.u8() & 0x0F;
    q.object_ID = near(r.u16(), objects[gen - 1][app]);
    q.instance_ID = near(r.u16(), gen == 1 ? 0 : 65434);
    q.resource_ID = near(r.u16(), gen == 1 || app == 0 ? 0 : 65528);
    q.resource_instance_ID = near(r.u16(), 0);
    q.token_len = uint8_t(r.u8() % 9);
    for (uint8_t i = 0; i < q.token_len; ++i) q.token[i] = r.u8();
    if (q.token_len >= 2) q.token[q.token_len - 1] = 0;
    q.msg_id = r.u16();
    const uint16_t formats[] = {0, 40, 42, 11542, 11543, 0xFFFF};
    const uint16_t f = r.u16();
    q.content_type = (f & 0x8000) != 0 ? f : formats[f % 6];
    // Dropping an application (events 7 and 13) is the unit tests'; here
    // the applications stay registered with their handles.
    q.event = uint8_t(r.u8() % 17);
    if (q.event == 7 || q.event == 13) q.event = 12;
    lwm2m_attributes_t at{};
    at.set_bits = r.u8();
    at.clear_bits = r.u8();
    at.min_period = r.u32();
    at.max_period = r.u32();
    at.greater_than = r.f64();
    at.less_than = r.f64();
    at.step = r.f64();
    if (q.msg_type == 4) q.attributes = &at;
    // The rest is the payload (its own heap block, so that a read past it shows).
    const size_t rest = size - (r.at < size ? r.at : size);
    uint8_t *payload = rest > 0 ? static_cast<uint8_t *>(malloc(rest)) : nullptr;
    if (payload != nullptr) memcpy(payload, data + r.at, rest);
    q.payload = payload;
    q.payload_len = uint32_t(rest);
    const zvapi_Net_LWM2M_App_Handle_t h = (pick & 8) != 0 ? 99 : zvapi_Net_LWM2M_App_Handle_t(1 + app * 2 + (gen - 1));
    v.deliver(h, &q);
    free(payload);
    if ((pick & 4) != 0) {
        g_now += pick >> 4;
        v.step(app, g_now);
    }
    for (int g = 1; g <= 2; ++g)
        for (uint32_t a = 0; a < 2; ++a) {
            if (!t::consistent(g, a)) __builtin_trap();
            if (t::census(g, a).find("broken") != std::string::npos) __builtin_trap();
        }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4000) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
