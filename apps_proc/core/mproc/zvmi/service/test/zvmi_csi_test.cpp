// The service side over a transport that records what it is given: clients,
// requests, dispatch, results and the errors it answers with.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <vector>

#include "zvmi_csi.h"
#include "zvmi_csi_internal.h"
#include "zvmi_csi_tables.h"
#include "zvmi_test_chip.h"

namespace {

using namespace csi_test;

// What the service's callbacks saw and answer.
struct Service {
    // Feeds hand-built messages into the framework and checks which callbacks ran and which bytes
    // came back. run gives each case a fresh framework, recorder and g_svc with one transport
    // registered; the case then registers a service and calls deliver in the transport's place.
    // The callbacks log what they see in g_svc and return the results preset there, while answers
    // collect in g_rec.sent. All of this happens within the deliver call, so checks can follow at
    // once without waiting.
    std::vector<uint32_t> connects;
    std::vector<void *> disconnects;
    struct Req {
        uint32_t handle;
        uint32_t msg;
        std::vector<uint8_t> raw;   // raw deliveries
        // Meaningful only when decoded is true; otherwise it stays zero.
        echo_req echo;              // decoded echo requests
        bool decoded;
    };
    std::vector<Req> reqs;
    zvmi_csi_cb_error connect_result = ZVMI_CSI_CB_NO_ERR;
    zvmi_csi_cb_error req_result = ZVMI_CSI_CB_NO_ERR;
    // Set to false, requests stay outstanding until the test answers them itself.
    bool answer = true;   // answer echo requests at once
    int cookie = 0;
};
Service g_svc;

// Logs the attempt before returning the preset result, so refused connections are counted too. The
// cookie's address is what the disconnect test expects to get back.
zvmi_csi_cb_error on_connect(zvmi_csi_client_handle client, void *, void **cookie) {
    g_svc.connects.push_back(client);
    *cookie = &g_svc.cookie;
    return g_svc.connect_result;
}

void on_disconnect(void *cookie, void *) { g_svc.disconnects.push_back(cookie); }

zvmi_csi_cb_error on_request(void *, zvmi_csi_req_handle req, uint32_t msg, void *c_struct, uint32_t len, void *) {
    Service::Req r{req, msg, {}, {}, false};
    // Copied only when the length matches the structure, so decoded also shows that the framework
    // passed the C form and not raw bytes.
    if (msg == kEcho && c_struct != nullptr && len == sizeof(echo_req)) {
        r.echo = *static_cast<echo_req *>(c_struct);
        r.decoded = true;
    }
    g_svc.reqs.push_back(r);
    // A preset error leaves before any response is sent, so what reaches the recorder then is the
    // framework's own answer.
    if (g_svc.req_result != ZVMI_CSI_CB_NO_ERR) return g_svc.req_result;
    if (g_svc.answer && msg == kEcho) {
        echo_resp resp{};
        // One more than was asked: 41 is answered with 42.
        resp.value = r.echo.value + 1;
        EXPECT_EQ(zvmi_csi_send_resp(req, msg, &resp, sizeof resp), ZVMI_CSI_NO_ERR);
    }
    return ZVMI_CSI_CB_NO_ERR;
}

// Keeps a copy of the bytes for checking after the delivery. It sends no response, so a request
// that ends here stays unanswered.
zvmi_csi_cb_error on_raw(void *, zvmi_csi_req_handle req, uint32_t msg, void *bytes, uint32_t len, void *) {
    const uint8_t *b = static_cast<const uint8_t *>(bytes);
    g_svc.reqs.push_back({req, msg, std::vector<uint8_t>(b, b + len), {}, false});
    return g_svc.req_result;
}

constexpr uint64_t kAddrA = 0x0000000500000000ull;   // node 0 port 5
constexpr uint64_t kAddrB = 0x0000000600000000ull;

// A chip with only the recording transport registered.
void run(const std::function<void()> &body, const zvmi_csi_xport_ops *ops = &recording_xport) {
    zvmi_test::run([&](zvmi_test::Env &) {
        // The framework is emptied before the transport is added, and the expected count of 1
        // shows that no row was left from an earlier case.
        zvmi_csi_testing_reset();
        g_rec = Recorder{};
        g_svc = Service{};
        ASSERT_EQ(zvmi_csi_xport_register(ops, nullptr), 1u);
        body();
    });
}

// Without options this is a plain registration. A failed expectation does not stop the test, and
// the handle returned is then 0.
zvmi_csi_service_handle register_service(const zvmi_csi_options *options = nullptr) {
    zvmi_csi_service_handle h = 0;
    EXPECT_EQ(zvmi_csi_register_with_options(&service_object, on_connect, on_disconnect, on_request, nullptr,
                                             nullptr, options, &h),
              ZVMI_CSI_NO_ERR);
    return h;
}

zvmi_csi_error deliver(uint64_t addr, const std::vector<uint8_t> &msg) {
    // Plays the transport's part: the record is the one stored at open, and the address is passed
    // as 8 bytes, the length this transport reports.
    return zvmi_csi_xport_recv(g_rec.xport, &addr, msg.data(), uint32_t(msg.size()));
}

std::vector<uint8_t> echo(uint16_t txn, uint32_t value) { return wire(0, txn, kEcho, tlv_u32(1, value)); }

TEST(ZvmiCsiTest, TheFirstRequestOfAnAddressConnectsItOnceAndItsResponseCarriesTheTransaction) {
    run([] {
        register_service();
        EXPECT_TRUE(g_rec.registered);
        ASSERT_EQ(deliver(kAddrA, echo(7, 41)), ZVMI_CSI_NO_ERR);
        // The second message from A finds its client, while B's message is a new client although
        // it reuses transaction 7. That makes two connects and three responses.
        ASSERT_EQ(deliver(kAddrA, echo(8, 1)), ZVMI_CSI_NO_ERR);
        ASSERT_EQ(deliver(kAddrB, echo(7, 2)), ZVMI_CSI_NO_ERR);
        ASSERT_EQ(g_svc.connects.size(), 2u);
        EXPECT_NE(g_svc.connects[0], g_svc.connects[1]);
        ASSERT_EQ(g_rec.sent.size(), 3u);
        const Sent &first = g_rec.sent[0];
        EXPECT_EQ(first.addr, kAddrA);
        EXPECT_EQ(first.control(), 2);
        EXPECT_EQ(first.txn(), 7);
        EXPECT_EQ(first.msg(), kEcho);
        // {result 0 0} then TLV 1 = 42.
        const std::vector<uint8_t> payload(first.bytes.begin() + 7, first.bytes.end());
        EXPECT_EQ(payload, (std::vector<uint8_t>{0x02, 4, 0, 0, 0, 0, 0, 0x01, 4, 0, 42, 0, 0, 0}));
        EXPECT_EQ(g_rec.sent[2].addr, kAddrB);
        ASSERT_TRUE(g_svc.reqs[0].decoded);
        EXPECT_EQ(g_svc.reqs[0].echo.value, 41u);
        EXPECT_EQ(g_svc.reqs[0].echo.extra_valid, 0);
    });
}

TEST(ZvmiCsiTest, MalformedHeadersAreAnsweredWithError1Or2AndShortOnesDropped) {
    run([] {
        register_service();
        std::vector<uint8_t> indication = echo(3, 1);
        indication[0] = 4;
        std::vector<uint8_t> too_long = echo(4, 1);
        too_long[5] = 9;   // claims 9 payload bytes where 7 follow
        // Six bytes, one short of a header, so there is no complete header to answer and the
        // caller gets an error instead.
        const std::vector<uint8_t> short_header = {0, 1, 0, 1, 0, 0};
        EXPECT_EQ(deliver(kAddrA, indication), ZVMI_CSI_NO_ERR);
        EXPECT_EQ(deliver(kAddrA, too_long), ZVMI_CSI_NO_ERR);
        EXPECT_EQ(deliver(kAddrA, short_header), ZVMI_CSI_INTERNAL_ERR);
        ASSERT_EQ(g_rec.sent.size(), 2u);
        EXPECT_TRUE(g_rec.sent[0].failed_with(1));
        EXPECT_EQ(g_rec.sent[0].txn(), 3);
        EXPECT_TRUE(g_rec.sent[1].failed_with(2));
        EXPECT_EQ(g_rec.sent[1].txn(), 4);
        // The header checks come before the client is looked up, so a malformed first message
        // connects nobody.
        EXPECT_TRUE(g_svc.connects.empty());
        EXPECT_TRUE(g_svc.reqs.empty());
    });
}

TEST(ZvmiCsiTest, ARefusedConnectionIsAnsweredWith5OrNoMemoryWith2AndNotKept) {
    run([] {
        register_service();
        g_svc.connect_result = ZVMI_CSI_CB_CONN_REFUSED;
        // Each delivery uses the same address, so a third connect shows that the two refused
        // attempts left no client behind.
        deliver(kAddrA, echo(1, 1));
        g_svc.connect_result = ZVMI_CSI_CB_NO_MEM;
        deliver(kAddrA, echo(2, 1));
        g_svc.connect_result = ZVMI_CSI_CB_NO_ERR;
        deliver(kAddrA, echo(3, 1));
        EXPECT_EQ(g_svc.connects.size(), 3u);   // each attempt is a new connection
        ASSERT_EQ(g_rec.sent.size(), 3u);
        EXPECT_TRUE(g_rec.sent[0].failed_with(5));
        EXPECT_TRUE(g_rec.sent[1].failed_with(2));
        EXPECT_EQ(g_rec.sent[2].control(), 2);
        EXPECT_FALSE(g_rec.sent[2].failed_with(5));
        // A refused connection was never established, so the service gets no disconnect for it.
        EXPECT_TRUE(g_svc.disconnects.empty());
    });
}

TEST(ZvmiCsiTest, ASixthOutstandingRequestComesFromTheHeapAndIsFreedWhenAnswered) {
    run([] {
        register_service();
        g_svc.answer = false;
        // Nothing is answered, so the requests pile up: the first five use up the client's own
        // records and the sixth has to be allocated.
        for (uint16_t t = 1; t <= 6; ++t) deliver(kAddrA, echo(t, t));
        ASSERT_EQ(g_svc.reqs.size(), 6u);
        zvmi_csi::client *c = zvmi_csi::g.clients.front();
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->free_requests.size(), 0u);
        EXPECT_EQ(c->outstanding.size(), 6u);
        int from_heap = 0;
        for (zvmi_csi::request *r = c->outstanding.front(); r != nullptr; r = c->outstanding.next(r))
            from_heap += r->pooled ? 0 : 1;
        EXPECT_EQ(from_heap, 1);
        // The list keeps the order of arrival, so the allocated record is the last one.
        EXPECT_FALSE(c->outstanding.back()->pooled);
        for (const Service::Req &r : g_svc.reqs) {
            echo_resp resp{};
            EXPECT_EQ(zvmi_csi_send_resp(r.handle, kEcho, &resp, sizeof resp), ZVMI_CSI_NO_ERR);
        }
        EXPECT_EQ(c->outstanding.size(), 0u);
        // Five pooled records return to the client's free list; a count of 6 would mean that the
        // heap record had been kept there as well.
        EXPECT_EQ(c->free_requests.size(), 5u);   // the heap record went back to the heap
        for (uint16_t i = 0; i < 6; ++i) EXPECT_EQ(g_rec.sent[i].txn(), i + 1);
    });
}

TEST(ZvmiCsiTest, HandlerResultsAreAnsweredWithTheirProtocolErrors) {
    struct Case {
        zvmi_csi_cb_error result;
        int error;   // -1: nothing sent, a response follows
    };
    // Results 0 and 6 send nothing and leave the request outstanding. The last case, 256 + 4, is
    // answered like 4, so bits above the low byte do not change the answer.
    const Case cases[] = {{0, -1}, {1, 5}, {2, 2}, {3, 3}, {4, 94}, {5, 3}, {6, -1}, {7, 3}, {256 + 4, 94}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.result);
        // Each case gets its own run, so the first entry in the logs belongs to it.
        run([&] {
            register_service();
            g_svc.answer = false;
            g_svc.req_result = k.result;
            deliver(kAddrA, echo(9, 1));
            if (k.error < 0) {
                EXPECT_TRUE(g_rec.sent.empty());
                // The request waits for its answer.
                uint32_t txn = 0;
                EXPECT_EQ(zvmi_csi_get_txn_id(g_svc.reqs[0].handle, &txn), ZVMI_CSI_NO_ERR);
                EXPECT_EQ(txn, 9u);
            } else {
                ASSERT_EQ(g_rec.sent.size(), 1u);
                EXPECT_TRUE(g_rec.sent[0].failed_with(uint16_t(k.error)));
                uint32_t txn = 0;
                // The error was the request's answer, so the request has been released and its
                // handle no longer resolves.
                EXPECT_EQ(zvmi_csi_get_txn_id(g_svc.reqs[0].handle, &txn), ZVMI_CSI_INVALID_HANDLE);
            }
        });
    }
}

TEST(ZvmiCsiTest, RequestsTheEngineCannotDecodeAreAnsweredWithItsErrors) {
    run([] {
        register_service();
        // Two complete entries of type 1 follow each other, 14 bytes in all; the repeated type is
        // the only fault.
        std::vector<uint8_t> twice = tlv_u32(1, 1);
        const std::vector<uint8_t> again = tlv_u32(1, 2);
        twice.insert(twice.end(), again.begin(), again.end());
        deliver(kAddrA, wire(0, 1, kEcho, {}));                    // mandatory TLV 1 missing
        deliver(kAddrA, wire(0, 2, kEcho, twice));                 // TLV 1 twice
        deliver(kAddrA, wire(0, 3, 0x0042, {}));                   // not a message of the service
        // The entry claims 9 value bytes where 2 follow.
        deliver(kAddrA, wire(0, 4, kEcho, {0x01, 9, 0, 1, 2}));    // TLV length past the payload
        ASSERT_EQ(g_rec.sent.size(), 4u);
        EXPECT_TRUE(g_rec.sent[0].failed_with(17));
        EXPECT_TRUE(g_rec.sent[1].failed_with(1));
        EXPECT_TRUE(g_rec.sent[2].failed_with(57));
        EXPECT_TRUE(g_rec.sent[3].failed_with(1));
        // Decoding fails before dispatch, so the handler sees none of the four.
        EXPECT_TRUE(g_svc.reqs.empty());
    });
}

TEST(ZvmiCsiTest, ARequestTableServesItsIdsDecodedOrRawAndAnswersOthersWith94) {
    run([] {
        // The ids stand in descending order, 2 before 1, so the case also relies on registration
        // sorting its copy. The middle number chooses the form: 0 delivers raw bytes, 1 the
        // decoded structure.
        const zvmi_csi_req_entry table[] = {{kEmpty, 0, on_raw}, {kEcho, 1, on_request}};
        zvmi_csi_options o{};
        o.mask = ZVMI_CSI_OPT_REQ_TABLE;
        o.req_table = table;
        o.req_table_count = 2;
        zvmi_csi_service_handle h = 0;
        // No general handler is given; the table alone satisfies the argument check.
        ASSERT_EQ(zvmi_csi_register_with_options(&service_object, on_connect, on_disconnect, nullptr, nullptr,
                                                 nullptr, &o, &h),
                  ZVMI_CSI_NO_ERR);
        deliver(kAddrA, echo(1, 5));
        deliver(kAddrA, wire(0, 2, kEmpty, {0x10, 1, 0, 7}));
        deliver(kAddrA, wire(0, 3, kNotice, {}));
        ASSERT_EQ(g_svc.reqs.size(), 2u);
        EXPECT_TRUE(g_svc.reqs[0].decoded);
        // Raw delivery hands over the whole payload, with the type and length bytes still in front
        // of the value.
        EXPECT_EQ(g_svc.reqs[1].raw, (std::vector<uint8_t>{0x10, 1, 0, 7}));
        // Only two messages go out, the echo's response and the error for the id missing from the
        // table, because on_raw does not answer.
        ASSERT_EQ(g_rec.sent.size(), 2u);
        EXPECT_EQ(g_rec.sent[0].txn(), 1);
        EXPECT_TRUE(g_rec.sent[1].failed_with(94));
        EXPECT_EQ(g_rec.sent[1].txn(), 3);
    });
}

zvmi_csi_cb_error g_hook_result;
std::vector<uint32_t> g_hooked;

zvmi_csi_cb_error common_hook(const zvmi_idl_service_object *, uint32_t instance, uint32_t msg,
                              zvmi_csi_req_handle req, void *, uint32_t) {
    // Packs both values into one number: message 2 for instance 16 gives 2 * 256 + 16 = 528.
    g_hooked.push_back(msg << 8 | instance);
    if (g_hook_result == ZVMI_CSI_CB_NO_ERR) {
        // A ready-made success result, sent without the encoder: type, length 4 and two zero
        // values.
        const uint8_t result[7] = {0x02, 4, 0, 0, 0, 0, 0};
        zvmi_csi_send_resp_raw(req, msg, result, sizeof result);
    }
    return g_hook_result;
}

TEST(ZvmiCsiTest, ACommonHookTakesItsIdUnlessItDeclinesThenTheServiceGetsIt) {
    run([] {
        g_hooked.clear();
        // An id beyond the hook array and a null hook are both refused without changing the table.
        EXPECT_EQ(zvmi_csi_register_common_hook(32, common_hook), ZVMI_CSI_INTERNAL_ERR);
        EXPECT_EQ(zvmi_csi_register_common_hook(kEmpty, nullptr), ZVMI_CSI_INTERNAL_ERR);
        ASSERT_EQ(zvmi_csi_register_common_hook(kEmpty, common_hook), ZVMI_CSI_NO_ERR);
        zvmi_csi_options o{};
        o.mask = ZVMI_CSI_OPT_INSTANCE_ID;
        o.instance_id = 16;
        register_service(&o);
        g_hook_result = ZVMI_CSI_CB_NO_ERR;
        deliver(kAddrA, wire(0, 1, kEmpty, {}));
        g_hook_result = ZVMI_CSI_CB_UNSUPPORTED_ERR;
        // The hook declines this one, so it goes on to the service. on_request answers only
        // echoes, which is why no message for transaction 2 appears below.
        deliver(kAddrA, wire(0, 2, kEmpty, {}));
        deliver(kAddrA, wire(0, 3, kCommon, {}));   // no hook for it: the service's, which does not know it
        EXPECT_EQ(g_hooked, (std::vector<uint32_t>{kEmpty << 8 | 16, kEmpty << 8 | 16}));
        ASSERT_EQ(g_svc.reqs.size(), 1u);   // the declined one
        EXPECT_EQ(g_svc.reqs[0].msg, kEmpty);
        ASSERT_EQ(g_rec.sent.size(), 2u);
        EXPECT_EQ(g_rec.sent[0].txn(), 1);
        EXPECT_FALSE(g_rec.sent[0].failed_with(57));
        EXPECT_EQ(g_rec.sent[1].txn(), 3);
        EXPECT_TRUE(g_rec.sent[1].failed_with(57));
    });
}

TEST(ZvmiCsiTest, APreRequestFilterConsumesOrRefusesRequests) {
    run([] {
        zvmi_csi_options o{};
        o.mask = ZVMI_CSI_OPT_PRE_REQUEST_FILTER;
        // Static, because a lambda used as a plain function pointer cannot capture a local
        // variable.
        static zvmi_csi_cb_error filter_result;
        o.pre_request_filter = [](void *, zvmi_csi_req_handle, uint32_t, void *, uint32_t, void *) {
            return filter_result;
        };
        register_service(&o);
        filter_result = ZVMI_CSI_CB_REQ_HANDLED;
        deliver(kAddrA, echo(1, 1));
        filter_result = ZVMI_CSI_CB_INTERNAL_ERR;
        deliver(kAddrA, echo(2, 1));
        filter_result = ZVMI_CSI_CB_NO_ERR;
        deliver(kAddrA, echo(3, 1));
        // The consumed request sends nothing, the refused one is answered with 94, and only the
        // third reaches the handler and gets its echo response.
        ASSERT_EQ(g_rec.sent.size(), 2u);
        EXPECT_TRUE(g_rec.sent[0].failed_with(94));
        EXPECT_EQ(g_rec.sent[0].txn(), 2);
        EXPECT_EQ(g_rec.sent[1].txn(), 3);
        EXPECT_EQ(g_svc.reqs.size(), 1u);
    });
}

TEST(ZvmiCsiTest, ResponsesAreCheckedAgainstTheirRequest) {
    run([] {
        register_service();
        g_svc.answer = false;
        deliver(kAddrA, echo(5, 1));
        const uint32_t req = g_svc.reqs[0].handle;
        echo_resp resp{};
        // These three mistakes, an unknown handle, another message's id and a zero length with a
        // structure, send nothing and leave the request outstanding, so the later call can still
        // find it.
        EXPECT_EQ(zvmi_csi_send_resp(req + 100, kEcho, &resp, sizeof resp), ZVMI_CSI_INVALID_HANDLE);
        EXPECT_EQ(zvmi_csi_send_resp(req, kEmpty, &resp, sizeof resp), ZVMI_CSI_INVALID_HANDLE);
        EXPECT_EQ(zvmi_csi_send_resp(req, kEcho, &resp, 0), ZVMI_CSI_INVALID_ARGS);
        EXPECT_TRUE(g_rec.sent.empty());
        // A C length other than the message's own is an encoding error; the
        // request is released all the same.
        EXPECT_EQ(zvmi_csi_send_resp(req, kEcho, &resp, sizeof resp - 1), ZVMI_CSI_ENCODE_ERR);
        EXPECT_EQ(zvmi_csi_send_resp(req, kEcho, &resp, sizeof resp), ZVMI_CSI_INVALID_HANDLE);
        deliver(kAddrA, echo(6, 1));
        // A send that fails in the transport passes its error to the caller, and the request is
        // released all the same: the repeated call finds no handle.
        g_rec.send_result = ZVMI_CSI_XPORT_NO_CLIENT;
        EXPECT_EQ(zvmi_csi_send_resp(g_svc.reqs[1].handle, kEcho, &resp, sizeof resp), ZVMI_CSI_XPORT_NO_CLIENT);
        EXPECT_EQ(zvmi_csi_send_resp(g_svc.reqs[1].handle, kEcho, &resp, sizeof resp), ZVMI_CSI_INVALID_HANDLE);
        uint32_t txn;
        // The missing output pointer is reported before the handle is looked at, although this
        // handle is already dead.
        EXPECT_EQ(zvmi_csi_get_txn_id(g_svc.reqs[1].handle, nullptr), ZVMI_CSI_INTERNAL_ERR);
        EXPECT_EQ(zvmi_csi_get_txn_id(g_svc.reqs[1].handle, &txn), ZVMI_CSI_INVALID_HANDLE);
    });
}

TEST(ZvmiCsiTest, IndicationsCountTheirTransactionsFrom1AndWrapPast0xFFFF) {
    run([] {
        const zvmi_csi_service_handle h = register_service();
        deliver(kAddrA, echo(1, 1));
        deliver(kAddrB, echo(1, 1));
        const zvmi_csi_client_handle a = g_svc.connects[0];
        // Removes the two echo responses, so the indexes below count indications only.
        g_rec.sent.clear();
        notice n{77};
        EXPECT_EQ(zvmi_csi_send_ind(a, kNotice, &n, sizeof n), ZVMI_CSI_NO_ERR);
        // A null structure with length 0 sends the 7-byte header alone and still uses up a
        // transaction number.
        EXPECT_EQ(zvmi_csi_send_ind(a, kNotice, nullptr, 0), ZVMI_CSI_NO_ERR);
        EXPECT_EQ(zvmi_csi_send_ind(a + 100, kNotice, &n, sizeof n), ZVMI_CSI_INVALID_HANDLE);
        ASSERT_EQ(g_rec.sent.size(), 2u);
        EXPECT_EQ(g_rec.sent[0].control(), 4);
        EXPECT_EQ(g_rec.sent[0].txn(), 1);
        EXPECT_EQ(g_rec.sent[0].length(), 7);
        EXPECT_EQ(g_rec.sent[1].txn(), 2);
        EXPECT_EQ(g_rec.sent[1].bytes.size(), 7u);   // an empty indication
        EXPECT_EQ(g_rec.sent[0].flags, ZVMI_CSI_SEND_INDICATION);
        // Set by hand to reach the wrap at once: 0xFFFF is sent, then 1, because 0 is skipped.
        zvmi_csi::find_client_id(a)->next_ind_txn = 0xFFFF;
        zvmi_csi_send_ind(a, kNotice, &n, sizeof n);
        zvmi_csi_send_ind(a, kNotice, &n, sizeof n);
        EXPECT_EQ(g_rec.sent[2].txn(), 0xFFFF);
        EXPECT_EQ(g_rec.sent[3].txn(), 1);
        // A broadcast reaches both clients, whatever the transport answers.
        g_rec.sent.clear();
        // A non-zero transport result that a single send would return; the broadcast still goes on
        // to the second client and reports success.
        g_rec.send_result = 8;
        EXPECT_EQ(zvmi_csi_send_broadcast_ind(h, kNotice, &n, sizeof n), ZVMI_CSI_NO_ERR);
        EXPECT_EQ(g_rec.sent.size(), 2u);
        EXPECT_EQ(zvmi_csi_send_broadcast_ind(h + 1, kNotice, &n, sizeof n), ZVMI_CSI_INVALID_HANDLE);
    });
}

TEST(ZvmiCsiTest, ADisconnectReleasesTheClientsRequestsAndGivesBackItsCookie) {
    run([] {
        register_service();
        g_svc.answer = false;
        deliver(kAddrA, echo(1, 1));
        deliver(kAddrA, echo(2, 1));
        const uint64_t a = kAddrA, b = kAddrB;
        EXPECT_EQ(zvmi_csi_xport_client_known(g_rec.xport, &a), 1u);
        EXPECT_EQ(zvmi_csi_xport_client_known(g_rec.xport, &b), 0u);
        // B never sent anything, so there is no client to disconnect, and the single callback
        // counted below belongs to A.
        EXPECT_EQ(zvmi_csi_xport_disconnect(g_rec.xport, &b), ZVMI_CSI_INVALID_HANDLE);
        EXPECT_EQ(zvmi_csi_xport_disconnect(g_rec.xport, &a), ZVMI_CSI_NO_ERR);
        ASSERT_EQ(g_svc.disconnects.size(), 1u);
        EXPECT_EQ(g_svc.disconnects[0], &g_svc.cookie);
        EXPECT_EQ(zvmi_csi_xport_client_known(g_rec.xport, &a), 0u);
        echo_resp resp{};
        EXPECT_EQ(zvmi_csi_send_resp(g_svc.reqs[0].handle, kEcho, &resp, sizeof resp), ZVMI_CSI_INVALID_HANDLE);
        // Both unanswered requests went with their client, so neither can be answered later.
        EXPECT_TRUE(zvmi_csi::g.requests.empty());
    });
}

TEST(ZvmiCsiTest, RegistrationChecksItsArgumentsOptionsAndTransports) {
    run([] {
        zvmi_csi_service_handle h = 0;
        // Each of the next calls lacks one thing registration needs: the service object, a way to
        // handle requests, or the place for the handle.
        EXPECT_EQ(zvmi_csi_register(nullptr, on_connect, on_disconnect, on_request, nullptr, nullptr, &h),
                  ZVMI_CSI_INVALID_ARGS);
        EXPECT_EQ(zvmi_csi_register(&service_object, on_connect, on_disconnect, nullptr, nullptr, nullptr, &h),
                  ZVMI_CSI_INVALID_ARGS);
        EXPECT_EQ(zvmi_csi_register(&service_object, on_connect, on_disconnect, on_request, nullptr, nullptr,
                                    nullptr),
                  ZVMI_CSI_INVALID_ARGS);
        zvmi_csi_options o{};
        o.mask = ZVMI_CSI_OPT_NOT_SUPPORTED;
        EXPECT_EQ(zvmi_csi_register_with_options(&service_object, on_connect, on_disconnect, on_request, nullptr,
                                                 nullptr, &o, &h),
                  ZVMI_CSI_OPTIONS_ERR);
        // A changed copy, so the shared service object stays valid for the other cases. The
        // interface queries fail on it before anything is allocated.
        zvmi_idl_service_object unknown_library = service_object;
        unknown_library.library_version = 7;
        EXPECT_EQ(zvmi_csi_register(&unknown_library, on_connect, on_disconnect, on_request, nullptr, nullptr, &h),
                  ZVMI_CSI_INTERNAL_ERR);
        EXPECT_FALSE(g_rec.registered);
        // Registered, then unregistered: the transport closes and the handle
        // is gone.
        ASSERT_EQ(zvmi_csi_register(&service_object, on_connect, on_disconnect, on_request, nullptr, nullptr, &h),
                  ZVMI_CSI_NO_ERR);
        // The failed attempts above used up no number, so the first successful registration gets
        // 1.
        EXPECT_EQ(h, 1u);
        EXPECT_EQ(zvmi_csi_unregister(h), ZVMI_CSI_NO_ERR);
        EXPECT_EQ(g_rec.closes, 1);
        EXPECT_EQ(zvmi_csi_unregister(h), ZVMI_CSI_INVALID_HANDLE);
        EXPECT_EQ(zvmi_csi_handle_event(h, nullptr), ZVMI_CSI_INVALID_HANDLE);
        // This transport reports its close within the close call, so the service is already off
        // the list when unregister returns.
        EXPECT_TRUE(zvmi_csi::g.services.empty());
    });
}

TEST(ZvmiCsiTest, DeferredConnectNeedsTheClientDecisionOnEveryTransport) {
    run(
        [] {
            zvmi_csi_options o{};
            o.mask = ZVMI_CSI_OPT_DEFERRED_CONNECT;
            zvmi_csi_service_handle h = 0;
            // Refused while the options are checked, before any transport is opened.
            EXPECT_EQ(zvmi_csi_register_with_options(&service_object, on_connect, on_disconnect, on_request,
                                                     nullptr, nullptr, &o, &h),
                      ZVMI_CSI_OPTIONS_ERR);
        },
        &recording_xport_no_decision);
}

TEST(ZvmiCsiTest, ADeferredClientWaitsForTheServicesDecision) {
    run([] {
        zvmi_csi_options o{};
        o.mask = ZVMI_CSI_OPT_DEFERRED_CONNECT;
        register_service(&o);
        // The connect callback has run but the request has not been handed on. ZVMI_CSI_DEFERRED
        // tells the transport to offer the message again after the decision.
        EXPECT_EQ(deliver(kAddrA, echo(1, 1)), ZVMI_CSI_DEFERRED);
        ASSERT_EQ(g_svc.connects.size(), 1u);
        EXPECT_TRUE(g_svc.reqs.empty());
        EXPECT_EQ(zvmi_csi_conn_complete(g_svc.connects[0], 1), ZVMI_CSI_NO_ERR);
        EXPECT_EQ(g_rec.decisions, (std::vector<uint8_t>{1}));
        // Offered again, the request now reaches the service.
        EXPECT_EQ(deliver(kAddrA, echo(1, 1)), ZVMI_CSI_NO_ERR);
        EXPECT_EQ(g_svc.reqs.size(), 1u);
        EXPECT_EQ(deliver(kAddrB, echo(1, 1)), ZVMI_CSI_DEFERRED);
        // The connect callback had accepted this client, so refusing it now brings one disconnect
        // as well as the decision 0.
        EXPECT_EQ(zvmi_csi_conn_complete(g_svc.connects[1], 0), ZVMI_CSI_NO_ERR);
        EXPECT_EQ(g_rec.decisions, (std::vector<uint8_t>{1, 0}));
        EXPECT_EQ(g_svc.disconnects.size(), 1u);
        // The refusal dropped the client, so a later acceptance finds nothing.
        EXPECT_EQ(zvmi_csi_conn_complete(g_svc.connects[1], 1), ZVMI_CSI_INVALID_HANDLE);
    });
}

}  // namespace
