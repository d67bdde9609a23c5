// The message-framework client against the modem's services over the real
// router: requests and responses, time-outs, transaction ids, waiting for a
// service, server loss, release, indications and bad responses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim_control.h"
#include "sim_kernel.h"
#include "smem_log.h"
#include "zvmi_service_ids.h"
#include "zvmi_test_chip.h"
#include "zvmi_test_tables.h"
#include "zvrt_test_util.h"

namespace {

using zvmi_test::Env;
using zvmi_test::wait_for;
namespace t = zvmi_tables;

// Opens a client on whichever instance is listed first, with time-out 0, so it blocks until the
// service exists. The checks are EXPECT because gtest's ASSERT macros return without a value and
// cannot be used in a function that returns one.
zvmi_client_type open_client(const zvmi_idl_service_object *svc = &t::test_service, zvmi_client_ind_cb ind = nullptr,
                             void *ind_data = nullptr) {
    zvmi_client_type h = 0;
    EXPECT_EQ(zvmi_client_init_instance(svc, ZVMI_ANY_INSTANCE, ind, ind_data, nullptr, 0, &h), 0);
    EXPECT_NE(h, 0u);
    return h;
}

t::echo_req echo_request(const char *s, std::vector<uint16_t> array, bool with_value, uint32_t value) {
    t::echo_req r{};
    // The structure starts zeroed and the last byte is never written, so the string stays
    // terminated even when it is cut.
    std::strncpy(r.str, s, sizeof r.str - 1);
    r.array_len = uint32_t(array.size());
    // Nothing limits this loop, so callers must pass no more elements than r.array holds.
    for (size_t i = 0; i < array.size(); ++i) r.array[i] = array[i];
    r.value_valid = with_value;
    r.value = value;
    return r;
}

// What asynchronous callbacks saw, in order.
struct Seen {
    // Each callback adds one string, so a test can check the number, order and arguments of the
    // calls with a single comparison.
    std::vector<std::string> events;
    // The data pointer is the Seen object given when the request was sent; it must outlive the
    // transaction. Message 5 completing with error -1 and no payload reads "response 5 len 0 rc
    // -1".
    static void response(zvmi_client_type, uint32_t msg_id, void *, uint32_t len, void *data, zvmi_client_error rc) {
        static_cast<Seen *>(data)->events.push_back("response " + std::to_string(msg_id) + " len " +
                                                    std::to_string(len) + " rc " + std::to_string(rc));
    }
    static void error(zvmi_client_type, zvmi_client_error rc, void *data) {
        static_cast<Seen *>(data)->events.push_back("error " + std::to_string(rc));
    }
    static void released(void *data) { static_cast<Seen *>(data)->events.push_back("released"); }
};

// Two echoes succeed, then three calls are refused for their arguments. The service's request
// count at the end shows that the refused ones never reached it.
TEST(ZvmiClient, ASynchronousEchoReturnsTheDecodedResponse) {
    zvmi_test::run([](Env &env) {
        const zvmi_client_type h = open_client();
        const t::echo_req req = echo_request("hello modem", {1, 2, 0xBEEF}, true, 0xCAFE);
        t::echo_resp resp{};
        ASSERT_EQ(zvmi_client_send_msg_sync(h, ZVMI_TEST_ECHO_REQ, &req, sizeof req, &resp, sizeof resp, 1000), 0);
        EXPECT_EQ(resp.resp.result, 0);
        EXPECT_STREQ(resp.str, "hello modem");
        ASSERT_EQ(resp.array_len, 3u);
        EXPECT_EQ(resp.array[2], 0xBEEF);
        EXPECT_EQ(resp.value_valid, 1);
        EXPECT_EQ(resp.value, 0xCAFEu);
        // Without the optional value, and with the limits of the request.
        const t::echo_req bare = echo_request(std::string(32, 's').c_str(), {}, false, 0);
        ASSERT_EQ(zvmi_client_send_msg_sync(h, ZVMI_TEST_ECHO_REQ, &bare, sizeof bare, &resp, sizeof resp, 0), 0);
        EXPECT_EQ(resp.value_valid, 0);
        EXPECT_EQ(std::string(resp.str), std::string(32, 's'));
        // The size passed must be that of the C structure for the message, so one byte less is
        // refused before anything is encoded or sent.
        EXPECT_EQ(zvmi_client_send_msg_sync(h, ZVMI_TEST_ECHO_REQ, &bare, sizeof bare - 1, &resp, sizeof resp, 0),
                  ZVMI_PARAM_ERR);
        EXPECT_EQ(zvmi_client_send_msg_sync(h, ZVMI_TEST_ECHO_REQ, &bare, sizeof bare, nullptr, 0, 0), ZVMI_PARAM_ERR);
        // A number that was never handed out as a handle is looked up and not found.
        EXPECT_EQ(zvmi_client_send_msg_sync(h + 100, ZVMI_TEST_ECHO_REQ, &bare, sizeof bare, &resp, sizeof resp, 0),
                  ZVMI_INVALID_CLNT);
        // Only the two good echoes count.
        EXPECT_EQ(env.services.test().service().requests().size(), 2u);
        EXPECT_EQ(zvmi_client_release(h), 0);
        // The first release took the handle out of use, so the second finds no client.
        EXPECT_EQ(zvmi_client_release(h), ZVMI_INVALID_CLNT);
    });
}

// The service holds the request back until release_held, which lets the test put the answer after
// the time-out. The same client must then still manage a normal echo.
TEST(ZvmiClient, ATimedOutRequestGives3AndItsLateResponseLeavesTheBufferUntouched) {
    zvmi_test::run([](Env &env) {
        const zvmi_client_type h = open_client();
        t::value_resp resp;
        // A known pattern in every byte, padding included, makes a single stray write visible.
        std::memset(&resp, 0x5A, sizeof resp);
        const uint32_t t0 = tx_time_get();
        EXPECT_EQ(zvmi_client_send_msg_sync(h, ZVMI_TEST_HOLD_REQ, nullptr, 0, &resp, sizeof resp, 1000),
                  ZVMI_TIMEOUT_ERR);
        // The kernel clock counts ticks of 10 ms. The upper bound below allows two ticks over the
        // 1000 ms asked for: one for rounding and one for scheduling.
        const uint32_t waited_ms = (tx_time_get() - t0) * 10;
        EXPECT_GE(waited_ms, 1000u);
        EXPECT_LE(waited_ms, 1020u);
        // The result 1 proves that the request did reach the service and that its answer is sent
        // only now.
        ASSERT_EQ(env.services.test().release_held(), 1u);
        zvmi_test::sleep_ms(50);   // the late response arrives and is dropped
        for (size_t i = 0; i < sizeof resp; ++i) ASSERT_EQ(reinterpret_cast<uint8_t *>(&resp)[i], 0x5A) << i;
        // The client goes on.
        t::echo_resp echo{};
        const t::echo_req req = echo_request("after", {}, false, 0);
        EXPECT_EQ(zvmi_client_send_msg_sync(h, ZVMI_TEST_ECHO_REQ, &req, sizeof req, &echo, sizeof echo, 1000), 0);
        zvmi_client_release(h);
    });
}

// Uses up the 16-bit id space cheaply: an echo takes id 1, then 65534 requests that cannot be
// encoded take 2 to 65535. Their callback gets a null data pointer, which Seen::response would
// dereference, so the test also relies on a failed send not calling it.
TEST(ZvmiClient, TransactionIdsStartAt1AndSkip0AfterWrapping) {
    zvmi_test::run([](Env &env) {
        const zvmi_client_type h = open_client();
        const t::echo_req ok = echo_request("x", {}, false, 0);
        t::echo_req too_long = ok;
        std::memset(too_long.str, 'L', sizeof too_long.str);   // no terminator: it never encodes
        t::echo_resp resp{};
        ASSERT_EQ(zvmi_client_send_msg_sync(h, ZVMI_TEST_ECHO_REQ, &ok, sizeof ok, &resp, sizeof resp, 0), 0);
        // Transactions 2 to 65535 fail on this side without reaching the wire.
        for (uint32_t i = 2; i <= 0xFFFF; ++i)
            ASSERT_EQ(zvmi_client_send_msg_async(h, ZVMI_TEST_ECHO_REQ, &too_long, sizeof too_long, &resp,
                                                 sizeof resp, Seen::response, nullptr, nullptr),
                      ZVMI_IDL_LIB_ARRAY_TOO_BIG);
        // The next value after 65535 would wrap to 0, which is skipped, so this request carries 1
        // again.
        ASSERT_EQ(zvmi_client_send_msg_sync(h, ZVMI_TEST_ECHO_REQ, &ok, sizeof ok, &resp, sizeof resp, 0), 0);
        const std::vector<modem_svc::Header> seen = env.services.test().service().requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].txn, 1u);
        EXPECT_EQ(seen[1].txn, 1u);   // after 65535 comes 1
        zvmi_client_release(h);
    });
}

// Two instances of one service run side by side and answer an echo differently, so the response
// itself tells which instance the client was connected to.
TEST(ZvmiClient, InitInstanceTakesTheFirstListedOrTheOneAskedFor) {
    zvmi_test::run([](Env &env) {
        // Copies the running service's definition and changes only the instance and the handler:
        // its echo fails with error 99.
        modem_svc::ServiceDef second = env.services.test().service().def();
        second.instance = 1;
        second.messages = {{ZVMI_TEST_ECHO_REQ, [](modem_svc::Service &, const modem_svc::Request &,
                                                   modem_svc::Reply reply) { reply.fail(99); }}};
        modem_svc::Service other(env.chip.far, second);
        // The new service becomes known to the router on the client's side only after a while;
        // listing it earlier could find one instance.
        ASSERT_TRUE(wait_for([&] { return ipc_router_test::image_knows(other.router_name()); }));
        // On entry count is the room in the list, here 4; total receives the number of instances
        // found.
        uint32_t count = 4, total = 0;
        zvmi_service_info list[4];
        ASSERT_EQ(zvmi_client_get_service_list(&t::test_service, list, &count, &total), 0);
        EXPECT_EQ(total, 2u);
        EXPECT_EQ(list[0].instance, 0);
        EXPECT_EQ(list[0].version, 1);
        EXPECT_EQ(list[1].instance, 1);
        const t::echo_req req = echo_request("which", {}, false, 0);
        t::echo_resp resp{};
        zvmi_client_type any = 0, one = 0;
        ASSERT_EQ(zvmi_client_init_instance(&t::test_service, ZVMI_ANY_INSTANCE, nullptr, nullptr, nullptr, 0, &any), 0);
        ASSERT_EQ(zvmi_client_send_msg_sync(any, ZVMI_TEST_ECHO_REQ, &req, sizeof req, &resp, sizeof resp, 0), 0);
        EXPECT_EQ(resp.resp.result, 0);   // instance 0 echoes
        ASSERT_EQ(zvmi_client_init_instance(&t::test_service, 1, nullptr, nullptr, nullptr, 0, &one), 0);
        // The call returns 0 although the service refuses the request: the return value covers
        // delivery and decoding, and the service's verdict is in the response's result and error.
        ASSERT_EQ(zvmi_client_send_msg_sync(one, ZVMI_TEST_ECHO_REQ, &req, sizeof req, &resp, sizeof resp, 0), 0);
        EXPECT_EQ(resp.resp.result, 1);   // instance 1 fails it
        EXPECT_EQ(resp.resp.error, 99);
        zvmi_service_info info;
        // No instance 7 was published, so the lookup fails instead of falling back to another one.
        EXPECT_EQ(zvmi_client_get_service_instance(&t::test_service, 7, &info), ZVMI_SERVICE_ERR);
        zvmi_client_release(any);
        zvmi_client_release(one);
    });
}

// First the service is absent for the whole wait, then it is published during the wait. The
// elapsed ticks show that the call blocked in both cases.
TEST(ZvmiClient, InitInstanceWaitsForTheServiceToArriveOrForItsTimeOut) {
    zvmi_test::run([](Env &env) {
        modem_svc::Service &svc = env.services.test().service();
        svc.withdraw();
        // Withdrawing takes effect on the client's side with a delay. Without this wait the call
        // below could still find the service and succeed.
        ASSERT_TRUE(wait_for([&] { return !ipc_router_test::image_knows(svc.router_name()); }));
        zvmi_client_type h = 0;
        uint32_t t0 = tx_time_get();
        EXPECT_EQ(zvmi_client_init_instance(&t::test_service, 0, nullptr, nullptr, nullptr, 500, &h), ZVMI_TIMEOUT_ERR);
        EXPECT_GE((tx_time_get() - t0) * 10, 500u);
        // Time-out 0: for ever, until the modem announces the service.
        zvrt_test::spawn("announcer", 20, [](void *arg) {
            zvmi_test::sleep_ms(2000);
            static_cast<modem_svc::Service *>(arg)->publish();
        }, &svc);
        t0 = tx_time_get();
        // This thread blocks here while the announcer sleeps for 2000 ms and then publishes the
        // same service object again.
        ASSERT_EQ(zvmi_client_init_instance(&t::test_service, 0, nullptr, nullptr, nullptr, 0, &h), 0);
        EXPECT_GE((tx_time_get() - t0) * 10, 2000u);
        // An echo proves that the handle is connected to the service that came back, not merely
        // that the wait ended.
        const t::echo_req req = echo_request("arrived", {}, false, 0);
        t::echo_resp resp{};
        EXPECT_EQ(zvmi_client_send_msg_sync(h, ZVMI_TEST_ECHO_REQ, &req, sizeof req, &resp, sizeof resp, 0), 0);
        zvmi_client_release(h);
    });
}

// A held request is outstanding when the server goes. Its transaction must end first, without
// payload, and the client's error callback must follow; both get -2.
TEST(ZvmiClient, WhenTheModemRemovesTheServerOutstandingTransactionsAndTheErrorCallbackGet2) {
    zvmi_test::run([](Env &env) {
        Seen seen;
        const zvmi_client_type h = open_client();
        ASSERT_EQ(zvmi_client_register_error_cb(h, Seen::error, &seen), 0);
        t::value_resp resp{};
        zvmi_txn_handle txn = nullptr;
        ASSERT_EQ(zvmi_client_send_msg_async(h, ZVMI_TEST_HOLD_REQ, nullptr, 0, &resp, sizeof resp, Seen::response,
                                             &seen, &txn),
                  0);
        uint32_t id = 0;
        // The id can be asked for only while the transaction is outstanding; the same call fails
        // further down once it has ended.
        EXPECT_EQ(zvmi_client_get_async_txn_id(h, txn, &id), 0);
        EXPECT_EQ(id, 1u);
        // The request must have reached the service before the withdrawal, so that it is the loss
        // of the server that ends it and not a failed send.
        ASSERT_TRUE(wait_for([&] { return env.services.test().service().requests().size() == 1; }));
        env.services.test().service().withdraw();
        ASSERT_TRUE(wait_for([&] { return seen.events.size() == 2; }));
        EXPECT_EQ(seen.events, (std::vector<std::string>{"response 5 len 0 rc -2", "error -2"}));
        EXPECT_EQ(zvmi_client_get_async_txn_id(h, txn, &id), ZVMI_INVALID_TXN);
        // With time-out 0 this would wait for ever if the client did not remember that its server
        // is gone; it fails at once instead.
        EXPECT_EQ(zvmi_client_send_msg_sync(h, ZVMI_TEST_HOLD_REQ, nullptr, 0, &resp, sizeof resp, 0),
                  ZVMI_SERVICE_ERR);
        zvmi_client_release(h);
    });
}

// The loss happens while no callback is registered. Registering one later must both report the
// error in its return value and call the callback.
TEST(ZvmiClient, AnErrorCallbackRegisteredAfterTheServerWentIsCalledAtOnce) {
    zvmi_test::run([](Env &env) {
        Seen seen;
        const zvmi_client_type h = open_client();
        env.services.test().service().withdraw();
        ASSERT_TRUE(wait_for([&] { return !ipc_router_test::image_knows(env.services.test().service().router_name()); }));
        // The router already knows of the removal; the pause lets the client handle it as well.
        zvmi_test::sleep_ms(10);
        EXPECT_EQ(zvmi_client_register_error_cb(h, Seen::error, &seen), ZVMI_SERVICE_ERR);
        // There is no wait before this check: the callback has to run within the registration
        // call.
        EXPECT_EQ(seen.events, std::vector<std::string>{"error -2"});
        zvmi_client_release(h);
    });
}

// Two held requests are outstanding at the release. Each must end with -1, and the release
// callback must come last, so that after it no callback uses the caller's data.
TEST(ZvmiClient, ReleaseCompletesOutstandingTransactionsWith1BeforeTheReleaseCallback) {
    zvmi_test::run([](Env &env) {
        Seen seen;
        const zvmi_client_type h = open_client();
        t::value_resp a{}, b{};
        ASSERT_EQ(zvmi_client_send_msg_async(h, ZVMI_TEST_HOLD_REQ, nullptr, 0, &a, sizeof a, Seen::response, &seen,
                                             nullptr),
                  0);
        ASSERT_EQ(zvmi_client_send_msg_async(h, ZVMI_TEST_HOLD_REQ, nullptr, 0, &b, sizeof b, Seen::response, &seen,
                                             nullptr),
                  0);
        // Both requests have to be held at the service, or there would be no late answers to send
        // after the release.
        ASSERT_TRUE(wait_for([&] { return env.services.test().service().requests().size() == 2; }));
        ASSERT_EQ(zvmi_client_release_async(h, Seen::released, &seen), 0);
        ASSERT_TRUE(wait_for([&] { return seen.events.size() == 3; }));
        EXPECT_EQ(seen.events,
                  (std::vector<std::string>{"response 5 len 0 rc -1", "response 5 len 0 rc -1", "released"}));
        env.services.test().release_held();   // the answers find no client
        zvmi_test::sleep_ms(20);
        // Still three events: neither late answer led to a callback.
        EXPECT_EQ(seen.events.size(), 3u);
    });
}

// Collects indications as message id and undecoded payload.
struct Indications {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> got;
    static void cb(zvmi_client_type, uint32_t msg_id, const void *payload, uint32_t len, void *data) {
        // The bytes are copied so that a test can look at them after the callback has returned,
        // whatever becomes of the payload buffer.
        const auto *p = static_cast<const uint8_t *>(payload);
        static_cast<Indications *>(data)->got.emplace_back(msg_id, std::vector<uint8_t>(p, p + len));
    }
};

// Registers for the indication, has the control socket trigger one, and decodes it from its raw
// bytes. The rest of the test goes through the service's other messages with the same client.
TEST(ZvmiClient, TheTimeServicesIndicationReachesTheCallbackAfterRegistering) {
    zvmi_test::run([](Env &env) {
        Indications ind;
        const zvmi_client_type h = open_client(&t::time_service, Indications::cb, &ind);
        const t::u32_msg reg = {1};
        zvmi_response_type resp{};
        ASSERT_EQ(zvmi_client_send_msg_sync(h, ZVMI_TIME_REGISTER_IND_REQ, &reg, sizeof reg, &resp, sizeof resp, 1000),
                  0);
        EXPECT_EQ(resp.result, 0);
        SimControlSocket ctl;
        modem_svc::add_commands(ctl, env.services);
        // The reply counts the receivers, so "1 client" confirms that the registration took effect
        // at the service.
        EXPECT_EQ(ctl.execute("time-ind 1 5000"), "sent to 1 client\nok\n");
        ASSERT_TRUE(wait_for([&] { return ind.got.size() == 1; }));
        EXPECT_EQ(ind.got[0].first, ZVMI_TIME_OFFSET_IND);
        t::time_offset off{};
        // The callback delivers an encoded message; the decoder picks the layout by the kind of
        // message and its id.
        ASSERT_EQ(zvmi_client_message_decode(h, ZVMI_IDL_INDICATION, ind.got[0].first, ind.got[0].second.data(),
                                             uint32_t(ind.got[0].second.size()), &off, sizeof off),
                  0);
        EXPECT_EQ(off.base, 1);
        EXPECT_EQ(off.offset_ms, 5000u);
        // The other messages of the service.
        const t::time_offset set = {3, 0x123456789ull};
        ASSERT_EQ(zvmi_client_send_msg_sync(h, ZVMI_TIME_SET_OFFSET_REQ, &set, sizeof set, &resp, sizeof resp, 1000), 0);
        // The value needs more than 32 bits, so an offset cut to one word would show here.
        EXPECT_EQ(env.services.time().offset(3), 0x123456789ull);
        // Shown on the control socket, a base set back as a negative offset.
        const t::time_offset back = {7, uint64_t(-1500)};
        ASSERT_EQ(zvmi_client_send_msg_sync(h, ZVMI_TIME_SET_OFFSET_REQ, &back, sizeof back, &resp, sizeof resp, 1000),
                  0);
        // 0x123456789 is 4886718345, and the unsigned 64-bit form of -1500 is shown with its sign.
        // Base 1 is not listed: the indication sent above did not store an offset.
        EXPECT_EQ(ctl.execute("time-bases"), "base 3 offset 4886718345 ms\nbase 7 offset -1500 ms\nok\n");
        EXPECT_EQ(ctl.execute("time-bases 7"), "error: usage: time-bases\n");
        t::leap_resp leap{};
        ASSERT_EQ(zvmi_client_send_msg_sync(h, ZVMI_TIME_GET_LEAP_SECONDS_REQ, nullptr, 0, &leap, sizeof leap, 5000), 0);
        EXPECT_EQ(leap.resp.result, 0);
        EXPECT_EQ(leap.leap_valid, 1);
        EXPECT_EQ(leap.leap, 18);
        // 300 lies outside the range of a base, so the command answers with its usage.
        EXPECT_EQ(ctl.execute("time-ind 300 1"), "error: usage: time-ind <base 0-255> <ms>\n");
        zvmi_client_release(h);
        // Nothing was deregistered explicitly; the service drops the registration when the
        // client's end disappears.
        ASSERT_TRUE(wait_for([&] { return env.services.time().registered() == 0; }));   // the client went away
    });
}

// The request names the error to fail with. The response carries no value, yet the call returns 0,
// because a failed result excuses the missing mandatory field.
TEST(ZvmiClient, AFailedResponseDecodesWithoutItsMandatoryValue) {
    zvmi_test::run([](Env &) {
        const zvmi_client_type h = open_client();
        const t::fail_req req = {42};
        t::value_resp resp{};
        ASSERT_EQ(zvmi_client_send_msg_sync(h, ZVMI_TEST_FAIL_REQ, &req, sizeof req, &resp, sizeof resp, 1000), 0);
        EXPECT_EQ(resp.resp.result, 1);
        EXPECT_EQ(resp.resp.error, 42);
        zvmi_client_release(h);
    });
}

// Two clients on one service: while b has a request outstanding, a receives malformed answers.
// Only a's own call may fail, and b's transaction must still complete normally.
TEST(ZvmiClient, AShortResponseIsTakenAsReceivedAndABadTlvFailsOnlyItsCaller) {
    zvmi_test::run([](Env &env) {
        const zvmi_client_type a = open_client(), b = open_client();
        t::value_resp resp{};
        // The header claims 16 bytes more than came: what came decodes.
        ASSERT_EQ(zvmi_client_send_msg_sync(a, ZVMI_TEST_SHORT_REQ, nullptr, 0, &resp, sizeof resp, 1000), 0);
        EXPECT_EQ(resp.value, 7u);
        // b waits for an answer while a gets a TLV whose length runs past
        // the payload.
        Seen seen;
        t::value_resp held{};
        ASSERT_EQ(zvmi_client_send_msg_async(b, ZVMI_TEST_HOLD_REQ, nullptr, 0, &held, sizeof held, Seen::response,
                                             &seen, nullptr),
                  0);
        // Here decoding fails, so the error comes back as the return value of a's call.
        EXPECT_EQ(zvmi_client_send_msg_sync(a, ZVMI_TEST_BAD_TLV_REQ, nullptr, 0, &resp, sizeof resp, 1000),
                  ZVMI_IDL_LIB_LENGTH_INCONSISTENCY);
        // b's request is answered only after a's failure, which shows that the bad message left b
        // connected and its transaction alive.
        env.services.test().release_held();
        ASSERT_TRUE(wait_for([&] { return seen.events.size() == 1; }));
        EXPECT_EQ(seen.events[0], "response 5 len 12 rc 0");
        EXPECT_EQ(held.value, 7u);
        // Raw: the bytes as they came.
        uint8_t raw[64];
        uint32_t raw_len = 0;
        ASSERT_EQ(zvmi_client_send_raw_msg_sync(a, ZVMI_TEST_SHORT_REQ, nullptr, 0, raw, sizeof raw, &raw_len, 1000), 0);
        // The header claimed 16 bytes more, but the length given is what arrived: 14 bytes, two
        // TLVs of 3 header bytes and 4 value bytes each.
        EXPECT_EQ(raw_len, 14u);
        EXPECT_EQ(raw[0], ZVMI_RESULT_TLV);
        zvmi_client_release(a);
        zvmi_client_release(b);
    });
}

// Covers two cases with one client: the service sends an indication because a request asked for
// it, and a held transaction is deleted before its answer comes.
TEST(ZvmiClient, AnIndicationOnDemandAndADeletedTransaction) {
    zvmi_test::run([](Env &env) {
        Indications ind;
        const zvmi_client_type h = open_client(&t::test_service, Indications::cb, &ind);
        const t::u32_msg req = {0xABCD};
        zvmi_response_type resp{};
        ASSERT_EQ(zvmi_client_send_msg_sync(h, ZVMI_TEST_IND_REQ, &req, sizeof req, &resp, sizeof resp, 1000), 0);
        ASSERT_TRUE(wait_for([&] { return ind.got.size() == 1; }));
        EXPECT_EQ(ind.got[0].first, ZVMI_TEST_IND);
        // One TLV: type 0x01, length 0x0004 and value 0x0000ABCD, the last two with the low byte
        // first.
        EXPECT_EQ(ind.got[0].second, (std::vector<uint8_t>{0x01, 0x04, 0x00, 0xCD, 0xAB, 0x00, 0x00}));
        // A deleted transaction's late answer reaches nobody.
        Seen seen;
        t::value_resp held{};
        zvmi_txn_handle txn = nullptr;
        ASSERT_EQ(zvmi_client_send_msg_async(h, ZVMI_TEST_HOLD_REQ, nullptr, 0, &held, sizeof held, Seen::response,
                                             &seen, &txn),
                  0);
        // Deleting ends the transaction without calling its callback; the handle is invalid from
        // then on, as the second delete shows.
        EXPECT_EQ(zvmi_client_delete_async_txn(h, txn), 0);
        EXPECT_EQ(zvmi_client_delete_async_txn(h, txn), ZVMI_INVALID_TXN);
        size_t released = 0;
        // Nothing above waited for the request to reach the service, so release_held may find none
        // at first. The sum over the tries must come to exactly one.
        ASSERT_TRUE(wait_for([&] { return (released += env.services.test().release_held()) == 1; }))
            << env.services.test().service().requests().size();
        zvmi_test::sleep_ms(20);
        EXPECT_TRUE(seen.events.empty());
        zvmi_client_release(h);
    });
}

// A notifier watches a service without connecting to it. Here it uses the caller's signal, and its
// callback follows the service through presence, withdrawal and return.
TEST(ZvmiClient, ANotifierHearsOfTheServiceArrivingAndGoing) {
    zvmi_test::run([](Env &env) {
        struct Notes {
            std::vector<uint32_t> events;
            static void cb(zvmi_client_type, const zvmi_idl_service_object *, uint32_t event, void *data) {
                static_cast<Notes *>(data)->events.push_back(event);
            }
        } notes;
        zvmi_client_os_params os = {};
        zvrt_signal mine;
        zvrt_signal_init_default(&mine);
        os.signal = &mine;
        // The reply and time-out masks must each be a single bit, and two different ones, so that
        // a wake can be told apart.
        os.reply_mask = 0x10000;
        os.timeout_mask = 0x100000;
        zvmi_client_type n = 0;
        ASSERT_EQ(zvmi_client_notifier_init(&t::test_service, &os, &n), 0);
        // The service was published before the notifier existed, so its presence is signalled
        // during init, without a new announcement.
        EXPECT_EQ(zvrt_signal_get(&mine) & 0x10000u, 0x10000u);   // already there
        ASSERT_EQ(zvmi_client_register_notify_cb(n, Notes::cb, &notes), 0);
        // Registering reports the present state straight away, so the list already holds one event
        // without a wait.
        EXPECT_EQ(notes.events, std::vector<uint32_t>{ZVMI_SERVICE_ARRIVED});
        // A notifier's handle is not accepted where a connected client is needed.
        EXPECT_EQ(zvmi_client_register_error_cb(n, Seen::error, nullptr), ZVMI_INVALID_CLNT);
        env.services.test().service().withdraw();
        ASSERT_TRUE(wait_for([&] { return notes.events.size() == 2; }));
        EXPECT_EQ(notes.events[1], ZVMI_SERVICE_REMOVED);
        env.services.test().service().publish();
        ASSERT_TRUE(wait_for([&] { return notes.events.size() == 3; }));
        EXPECT_EQ(notes.events[2], ZVMI_SERVICE_ARRIVED);
        EXPECT_EQ(zvmi_client_release(n), 0);
        EXPECT_EQ(os.initialised, 0);   // the record was let go with the notifier
        zvmi_client_os_params bad = {};
        // 3 & 2 leaves 2, so zvmi_cci_os_signal_prepare returns early and the zeroed record stays
        // uninitialised.
        bad.reply_mask = 3;   // two bits
        EXPECT_EQ(zvmi_client_notifier_init(&t::test_service, &bad, &n), ZVMI_CLIENT_INVALID_SIG);
    });
}

// Runs one failed request and checks the words logged for it in each direction, then logs a
// framework error directly and checks how its file name is stored.
TEST(ZvmiClient, EveryMessageAndFrameworkErrorIsRecordedInTheSharedMemoryEventLog) {
    zvmi_test::run([](Env &env) {
        const zvmi_client_type h = open_client();
        smem_log_record rec[SMEM_LOG_RECORDS];
        uint32_t lost = 0, left = 0;
        // Reading consumes the records, so the next read returns only what was logged after this
        // point.
        smem_log_read(0, SMEM_LOG_RECORDS, rec, &lost, &left);   // what came before
        const t::fail_req req = {7};
        t::value_resp resp{};
        ASSERT_EQ(zvmi_client_send_msg_sync(h, ZVMI_TEST_FAIL_REQ, &req, sizeof req, &resp, sizeof resp, 1000), 0);
        const int32_t n = smem_log_read(0, SMEM_LOG_RECORDS, rec, &lost, &left);
        // Keeps the records of sent (0xE0004) and received (0xE0005) messages. The mask drops the
        // flag bits above the low 20, so that first and continued records both match.
        std::vector<smem_log_record> mine;
        for (int32_t i = 0; i < n; ++i)
            if ((rec[i].id & 0xFFFFFu) == 0xE0004u || (rec[i].id & 0xFFFFFu) == 0xE0005u) mine.push_back(rec[i]);
        // An event of six words fills two records of three words each, and there is one event for
        // the request and one for the response.
        ASSERT_EQ(mine.size(), 4u);   // two records each way
        const uint32_t port = env.services.test().service().port();
        EXPECT_EQ(mine[0].id, SMEM_LOG_EVENT_FLAG | 0xE0004u);
        EXPECT_EQ(mine[0].data[0], 0u << 16 | 1u);                     // request, transaction 1
        // The message id is in the upper half and the payload length in the lower: 3 bytes of TLV
        // header and 2 of value make 5.
        EXPECT_EQ(mine[0].data[1], uint32_t(ZVMI_TEST_FAIL_REQ) << 16 | 5u);   // message, 5 payload bytes
        EXPECT_EQ(mine[0].data[2], ZVMI_TEST_SERVICE_ID);
        EXPECT_EQ(mine[1].data[0], 0u);                                // the server: node 0
        EXPECT_EQ(mine[1].data[1], port);                              // its port
        EXPECT_EQ(mine[2].id, SMEM_LOG_EVENT_FLAG | 0xE0005u);
        EXPECT_EQ(mine[2].data[0], 2u << 16 | 1u);                     // response, transaction 1
        // 3 header bytes and 4 bytes for result and error make 7; a value TLV would have made it
        // longer.
        EXPECT_EQ(mine[2].data[1], uint32_t(ZVMI_TEST_FAIL_REQ) << 16 | 7u);   // the result TLV alone

        // Empties the log again so that exactly the two records of the next event remain.
        smem_log_read(0, SMEM_LOG_RECORDS, rec, &lost, &left);
        zvmi_cci_log_error("zvmi_cci_xport_ipc_long_name.cpp", 123);
        ASSERT_EQ(smem_log_read(0, SMEM_LOG_RECORDS, rec, &lost, &left), 2);
        // The first record holds words 0 to 2 of the name, the second words 3 and 4 followed by
        // the line number; its flag marks it as a continuation.
        EXPECT_EQ(rec[0].id, SMEM_LOG_EVENT_FLAG | 0xE0003u);
        EXPECT_EQ(rec[1].id, SMEM_LOG_CONTINUED_FLAG | 0xE0003u);
        // One byte more than the 20 stored characters, zeroed, because the log keeps no terminator
        // for a name this long.
        char name[21] = {};
        std::memcpy(name, rec[0].data, 12);
        std::memcpy(name + 12, rec[1].data, 8);
        EXPECT_STREQ(name, "zvmi_cci_xport_ipc_l");   // the first 20 characters
        EXPECT_EQ(rec[1].data[2], 123u);
        zvmi_client_release(h);
    });
}

}  // namespace
