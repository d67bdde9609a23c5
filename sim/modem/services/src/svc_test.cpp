// The test service: what the client's tests need of a modem service.
#include "modem_services.h"
#include "zvmi_service_ids.h"

namespace modem_svc {

namespace {

// The request's array TLV: a count byte, then that many u16 values.
bool array_ok(const Tlv *t) {
    // The empty check guards the read of value[0]. A count of 3 needs exactly 1 + 2 * 3 = 7 bytes,
    // so trailing bytes are refused as well as missing ones.
    return t != nullptr && !t->value.empty() && t->value[0] <= ZVMI_TEST_ARRAY_MAX &&
           t->value.size() == 1 + 2 * size_t(t->value[0]);
}

void echo(Service &, const Request &req, Reply reply) {
    const Tlv *s = req.tlv(ZVMI_TEST_TLV_STRING), *a = req.tlv(ZVMI_TEST_TLV_ARRAY);
    const Tlv *v = req.tlv(ZVMI_TEST_TLV_VALUE);
    uint32_t value = 0;
    if (s == nullptr || s->value.size() > ZVMI_TEST_STRING_MAX || !array_ok(a) || (v != nullptr && !get_u32(v, &value))) {
        reply.fail(kErrMalformed);
        return;
    }
    Tlvs out;
    out.add(ZVMI_TEST_TLV_STRING, s->value.data(), s->value.size());
    out.add(ZVMI_TEST_TLV_ECHO_ARRAY, a->value.data(), a->value.size());
    // The value is optional: it goes back only if it was sent, so an absent one is not turned into
    // a 0.
    if (v != nullptr) out.u32(ZVMI_TEST_TLV_VALUE, value);
    reply.ok(out);
}

void indication(Service &svc, const Request &req, Reply reply) {
    uint32_t value = 0;
    if (!get_u32(req.tlv(ZVMI_TEST_TLV_IND_VALUE), &value)) {
        reply.fail(kErrMalformed);
        return;
    }
    // The response is issued before the indication, so the request is settled by the time the
    // event is sent.
    reply.ok();
    svc.indicate(req.client, ZVMI_TEST_IND, Tlvs().u32(ZVMI_TEST_TLV_IND_VALUE, value));
}

void fail(Service &, const Request &req, Reply reply) {
    uint16_t error = 0;
    // A request without a readable error code still ends in a failure, with kErrMalformed in its
    // place.
    if (!get_u16(req.tlv(ZVMI_TEST_TLV_FAIL_ERROR), &error)) error = kErrMalformed;
    reply.fail(error);   // without the response's mandatory value
}

// A response whose header claims 16 bytes more than follow.
void short_response(Service &, const Request &req, Reply reply) {
    // Starting from the request's header keeps its other fields in the response; only the control
    // field changes.
    Header h = req.header;
    h.control = kResponse;
    std::vector<uint8_t> msg = message(h, Tlvs().result(0, 0).u32(ZVMI_TEST_TLV_HOLD_VALUE, 7));
    // The real length after the header is 14, two TLVs of 7 bytes each, so the header claims 30.
    // The claim overwrites bytes 5 and 6, low byte first.
    const uint16_t claimed = uint16_t(msg.size() - kHeaderLen + 16);
    msg[5] = uint8_t(claimed);
    msg[6] = uint8_t(claimed >> 8);
    reply.raw(msg);
}

// A response whose second TLV says 10 bytes where 4 follow.
void bad_tlv(Service &, const Request &req, Reply reply) {
    Header h = req.header;
    h.control = kResponse;
    std::vector<uint8_t> msg = message(h, Tlvs().result(0, 0).u32(ZVMI_TEST_TLV_HOLD_VALUE, 7));
    // The result TLV fills the first 7 bytes after the header and the second TLV's type is the
    // next one, so this is the low byte of its length.
    msg[kHeaderLen + 7 + 1] = 10;
    reply.raw(msg);
}

}  // namespace

TestService::TestService(modem_router::RouterFar &router) {
    ServiceDef def;
    def.name = "test";
    def.service_id = ZVMI_TEST_SERVICE_ID;
    def.idl_version = ZVMI_TEST_IDL_MAJOR;
    def.instance = ZVMI_TEST_INSTANCE;
    def.messages = {
        {ZVMI_TEST_ECHO_REQ, echo},
        {ZVMI_TEST_IND_REQ, indication},
        {ZVMI_TEST_FAIL_REQ, fail},
        {ZVMI_TEST_HOLD_REQ,
         [this](Service &, const Request &, Reply reply) {
             // Nothing is answered here: the reply is kept, and the request stays open until
             // release_held() answers it.
             std::lock_guard<std::mutex> g(mu_);
             held_.push_back(reply);
         }},
        {ZVMI_TEST_SHORT_REQ, short_response},
        {ZVMI_TEST_BAD_TLV_REQ, bad_tlv},
    };
    svc_ = std::make_unique<Service>(router, def);
}

// Answers the held requests with the value 7 and returns how many there were. The swap empties
// held_ under the lock and the replies go out after it is released, so a hold request arriving
// meanwhile is not blocked and waits for the next call.
size_t TestService::release_held() {
    std::vector<Reply> held;
    {
        std::lock_guard<std::mutex> g(mu_);
        held.swap(held_);
    }
    for (Reply &r : held) r.ok(Tlvs().u32(ZVMI_TEST_TLV_HOLD_VALUE, 7));
    return held.size();
}

}  // namespace modem_svc
