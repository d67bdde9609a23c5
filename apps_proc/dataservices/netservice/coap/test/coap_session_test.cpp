// CoAP sessions over the IP stack against the scripted peer, in virtual
// time: the "coap" task on its own thread, transactions with their resends
// and completions, and the dispatch of what the server sends.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "coap_session.h"
#include "coap_host_server.h"
#include "coap_link.h"
#include "coap_testing.h"
#include "diag_test_util.h"
#include "zvapi_coap.h"
#include "ipstack_pending_testing.h"
#include "ipstack_testing.h"
#include "net_peer.h"
#include "netif.h"
#include "socket.h"

namespace {

using namespace net_peer;
using ipstack_test::Link;

using coap_link::configure_link;
using coap_link::kMe;
using coap_link::kPeer;
// The local port is fixed because from_server() has to address its datagrams to it; with a port
// chosen by the stack they would not find the session's socket.
constexpr uint16_t kServerPort = 5683, kLocalPort = 56830;

// What callbacks saw, with the time of each call.
struct Seen {
    // completions and response_codes grow together in on_complete(), so the same index in both
    // belongs to one completed transaction.
    std::vector<uint32_t> completions;     // ms
    std::vector<int> response_codes;       // -1: no response
    std::vector<std::string> requests;     // type/code/payload of request callbacks
    std::vector<std::string> payloads;     // payload bytes of request callbacks
    std::vector<int32_t> events;
};
// on_complete() gets no pointer of the test's own, so the callbacks find the current record here.
// It points to a local of with_session() and is valid only while that run lasts.
Seen *g_seen;

// Completion callback of the transactions. The response is null when the exchange ended without
// one, which is recorded as -1 to keep it apart from an empty message, whose code is 0. The
// callback owns the response and frees it, so the code has to be read first.
void on_complete(zvapi_Coap_Session_Hdl_t, coap_transaction_result *r, zvapi_Coap_Packet_t *response) {
    ASSERT_NE(r, nullptr);
    g_seen->completions.push_back(coap_now_ms());
    g_seen->response_codes.push_back(response == nullptr ? -1 : response->code);
    coap_message_free(response, nullptr);
}

// Request callback of the session. The message belongs to the callback, so type, code and payload
// are copied into g_seen before it is freed. A confirmable GET is recorded as "0/1", a reset as
// "3/0".
int32_t on_request(zvapi_Coap_Session_Hdl_t, zvapi_Coap_Packet_t *m, void *) {
    g_seen->requests.push_back(std::to_string(m->type) + "/" + std::to_string(m->code));
    g_seen->payloads.emplace_back(reinterpret_cast<const char *>(m->payload), m->payload_len);
    coap_message_free(m, nullptr);
    return 0;
}

void on_event(zvapi_Coap_Session_Hdl_t, uint32_t, int32_t event, void *) { g_seen->events.push_back(event); }

// The chip, the link, the task and one session connected to the peer.
class CoapSession : public ::testing::Test {
protected:
    // Runs body with a link, the running task and one connected session, then takes everything
    // down in order. The ASSERT macros inside the lambda leave only the lambda, not the test
    // function that called with_session().
    template <typename F>
    void with_session(F body) {
        ipstack_test::run([&] {
            configure_link();
            Link link("rmnet_data0");
            // link_ and seen_ point to locals of this lambda, so a test may use them only inside
            // its body.
            link_ = &link;
            // A test may call with_session() more than once, and each run has a new Link whose
            // list of sent packets starts empty.
            taken_ = 0;
            Seen seen;
            g_seen = &seen;
            seen_ = &seen;
            coap_test::start_task();
            zvapi_Coap_Session_Info_t info{};
            // With these four settings the exchange lifetime is 2 x 15 x 1.5 + 2 x 100 + 2 = 247
            // s, the number several tests wait for. The first resend is due after 2 s and there
            // are at most four.
            info.max_retransmissions = 4;
            info.ack_timeout_s = 2;
            info.ack_random_factor = 1.5;
            info.max_latency_s = 100;
            info.request_cb = on_request;
            session_ = coap_session_create(&info);
            ASSERT_NE(session_, nullptr);
            EXPECT_EQ(session_->fd, -1) << "no descriptor before the connection";
            // The event callback is not part of the creation settings used here, so it is put into
            // the session directly, before there is a connection that could report anything.
            session_->event_cb = on_event;
            coap_connection_config cfg{};
            cfg.sec_mode = COAP_SEC_NONE;
            cfg.family = COAP_FAMILY_IPV4;
            cfg.local_host = "0.0.0.0";
            cfg.local_port = kLocalPort;
            cfg.peer_host = "10.1.2.9";
            cfg.peer_port = kServerPort;
            {
                // The task is already running and works on the same session, so the connection is
                // made with the session's mutex held.
                coap_session_lock(session_->mutex);
                ASSERT_EQ(connection_create(session_, &cfg), COAP_CONN_OK);
                coap_session_unlock(session_->mutex);
            }
            ASSERT_GE(session_->fd, 0);
            // Origin of the times that watch_sends() returns. Tests that measure from their first
            // request set it again just before sending.
            start_ms_ = coap_now_ms();
            body();
            // The session is closed before the requests are freed because transactions still open
            // refer to these messages.
            coap_close(session_);
            // The requests go back to this chip's heap.
            for (auto *m : requests_) coap_message_free(m, nullptr);
            // Without this a second with_session() in the same test would free the messages of the
            // first run again.
            requests_.clear();
            // The task is stopped before Seen and Link leave scope, since its callbacks write
            // through g_seen and its sends go out on the link.
            coap_test::stop_task(ipstack_test::wait_ms);
            // Every test run through the fixture also checks here that the stack got all its
            // buffers back.
            EXPECT_EQ(ipstack_test::buffers_out(), 0u);
        });
    }

    // The CoAP messages the session sent since the last call.
    std::vector<Bytes> take_sent() {
        std::vector<Bytes> out;
        // taken_ moves past each packet it looks at, including those that are skipped, so a packet
        // is returned by one call at most. Calling this and ignoring the result discards what was
        // sent so far.
        for (; taken_ < link_->sent.size(); ++taken_) {
            Bytes body;
            Udp u;
            // Packets that do not parse as UDP over IPv4 are passed over, so the counts in the
            // tests are of UDP datagrams alone.
            if (!parse_ip4_udp(link_->sent[taken_].bytes, &u, &body)) continue;
            EXPECT_EQ(u.dport, kServerPort);
            out.push_back(body);
        }
        return out;
    }

    // Delivers one datagram from the peer's port to the session's port and lets the task handle
    // it. Each call moves virtual time on by at least 600 ms, which counts in tests that measure
    // times.
    void from_server(const Bytes &coap) {
        // 0x0800 is the EtherType of IPv4.
        ASSERT_TRUE(link_->inject(udp4_datagram(kPeer, kMe, Udp{kServerPort, kLocalPort}, coap), 0x0800));
        ipstack_test::settle();
        ipstack_test::wait_ms(600);   // a pass of the task
    }

    // A CON GET with a 4-byte token sent as a transaction; its message.
    zvapi_Coap_Packet_t *send_get() {
        // Allocated with the CoAP allocator because coap_message_free() releases it at the end of
        // the run.
        auto *m = static_cast<zvapi_Coap_Packet_t *>(coap_mem_alloc(nullptr, sizeof(zvapi_Coap_Packet_t)));
        coap_message_init(m, COAP_TYPE_CON, 1, coap_session_next_msg_id(session_));
        // The last value is the token length. The token is in the message once the transaction has
        // been made, and token_of() reads it from there.
        coap_transaction_params p{session_, nullptr, m, 4};
        coap_transaction *t = transaction_new(&p);
        EXPECT_NE(t, nullptr);
        t->callback = on_complete;
        // The transaction goes to the connection the session has at this moment.
        t->peer = session_->conn;
        coap_session_lock(session_->mutex);
        // The result is stored and not checked here, because one test expects the send to fail.
        last_send_rc_ = transaction_send(session_, t);
        coap_session_unlock(session_->mutex);
        requests_.push_back(m);
        return m;
    }

    // Seconds since the session connected at which each message was sent,
    // watched for `seconds`.
    std::vector<double> watch_sends(uint32_t seconds) {
        std::vector<double> at;
        // Looks every 50 ms, so a recorded time can be up to 50 ms later than the send. The first
        // look comes before the first wait, which is why a request sent just before the call is
        // recorded at 0.
        for (uint32_t waited = 0; waited < seconds * 1000; waited += 50) {
            // take_sent() is called once, in the initialiser; in the loop condition it would
            // return an empty list on the second turn. Messages found in one look get the same
            // time.
            for (size_t i = 0, n = take_sent().size(); i < n; ++i)
                at.push_back((coap_now_ms() - start_ms_) / 1000.0);
            ipstack_test::wait_ms(50);
        }
        return at;
    }

    Link *link_ = nullptr;
    Seen *seen_ = nullptr;
    coap_session *session_ = nullptr;
    uint32_t start_ms_ = 0;
    size_t taken_ = 0;
    int last_send_rc_ = 0;
    std::vector<zvapi_Coap_Packet_t *> requests_;
};

// Builds a CoAP header with its token, byte for byte as it is on the wire. The first byte holds
// version 1 in the top two bits, then the type, then the token length. The id follows with its
// high byte first. A CON with a 4-byte token starts with 0x44, an ACK without token with 0x60.
Bytes header(uint8_t type, uint8_t code, uint16_t mid, const Bytes &token = {}) {
    Bytes b = {uint8_t(0x40 | type << 4 | token.size()), code, uint8_t(mid >> 8), uint8_t(mid)};
    b.insert(b.end(), token.begin(), token.end());
    return b;
}

// The token is chosen when the transaction is made, so a response that is to match must copy it
// from the request that was sent.
Bytes token_of(const zvapi_Coap_Packet_t *m) { return Bytes(m->token, m->token + m->token_len); }

// Unsigned subtraction gives the right distance even when the millisecond counter wraps between
// the two times.
uint32_t since(uint32_t start, uint32_t ms) { return ms - start; }

// The wait starts at 2 s and doubles after each send: sends at 0, 2, 2 + 4 = 6, 6 + 8 = 14 and 14
// + 16 = 30 s. The last wait of 32 s ends at 62 s, when the callback comes with a null response.
// The random factor of 1.5 does not show in these times; it enters the exchange lifetime only.
TEST_F(CoapSession, ASilentPeerSeesFiveSendsAndTheCallbackComesWithoutResponseAt62s) {
    with_session([&] {
        const uint32_t t0 = coap_now_ms();
        start_ms_ = t0;
        send_get();
        EXPECT_EQ(last_send_rc_, 0);
        // 64 s of watching covers the completion at 62 s and would also show a sixth send.
        const std::vector<double> at = watch_sends(64);
        ASSERT_EQ(at.size(), 5u);
        const double expected[] = {0, 2, 6, 14, 30};
        // The tolerance of 0.6 s leaves room for the task, which acts on a timer at its next pass
        // and not at the exact moment.
        for (int i = 0; i < 5; ++i) EXPECT_NEAR(at[i], expected[i], 0.6) << "send " << i;
        ASSERT_EQ(seen_->completions.size(), 1u);
        EXPECT_NEAR(since(t0, seen_->completions[0]) / 1000.0, 62, 0.6);
        EXPECT_EQ(seen_->response_codes[0], -1);
        EXPECT_EQ(session_->transaction_count, 0u);
    });
}

TEST_F(CoapSession, AnEmptyAckStopsTheResendsAndTheCallbackComesAfterTheExchangeLifetime) {
    with_session([&] {
        EXPECT_EQ(coap_exchange_lifetime(session_), 247u);
        // A null session is allowed and gives the same lifetime as the settings of the fixture.
        EXPECT_EQ(coap_exchange_lifetime(nullptr), 247u);
        const uint32_t t0 = coap_now_ms();
        start_ms_ = t0;
        zvapi_Coap_Packet_t *m = send_get();
        ipstack_test::wait_ms(400);
        // Takes the first transmission out of the list, so that what watch_sends() finds later can
        // only be a resend.
        ASSERT_EQ(take_sent().size(), 1u);
        from_server(header(COAP_TYPE_ACK, 0, m->msg_id));   // at ~1 s
        from_server(header(COAP_TYPE_ACK, 0, m->msg_id));   // dropped
        // The watch starts after about 1.6 s and lasts 250 s, so it runs past the completion
        // expected at 249 s.
        const std::vector<double> at = watch_sends(250);
        EXPECT_TRUE(at.empty()) << at.size() << " resends after the empty ACK";
        ASSERT_EQ(seen_->completions.size(), 1u);
        EXPECT_NEAR(since(t0, seen_->completions[0]) / 1000.0, 249, 0.6);
        EXPECT_EQ(seen_->response_codes[0], -1);
    });
}

TEST_F(CoapSession, ASeparateResponseAfterAnEmptyAckCompletesAndIsAcknowledged) {
    with_session([&] {
        zvapi_Coap_Packet_t *m = send_get();
        ipstack_test::wait_ms(300);
        // Discards the GET, so that the list checked at the end holds only the acknowledgement.
        take_sent();
        from_server(header(COAP_TYPE_ACK, 0, m->msg_id));
        // A separate response has a message id of its own, here 0x7777. Only the token ties it to
        // the request.
        Bytes response = header(COAP_TYPE_CON, 69, 0x7777, token_of(m));
        // 0xFF marks the end of the options and the start of the payload.
        response.push_back(0xFF);
        response.push_back('x');
        from_server(response);
        ASSERT_EQ(seen_->completions.size(), 1u);
        EXPECT_EQ(seen_->response_codes[0], 69);
        const std::vector<Bytes> sent = take_sent();
        ASSERT_EQ(sent.size(), 1u);
        // The acknowledgement repeats the id of the response, not that of the request, and as an
        // empty message has no token.
        EXPECT_EQ(sent[0], header(COAP_TYPE_ACK, 0, 0x7777));
    });
}

TEST_F(CoapSession, A401GetsTheRequestSentAgainUntilTheResendsAreUsedUp) {
    with_session([&] {
        zvapi_Coap_Packet_t *m = send_get();
        int answered = 0;
        // Eight rounds are more than the resends allow. The bound keeps the test finite if the
        // transaction never completes.
        for (int round = 0; round < 8 && seen_->completions.empty(); ++round) {
            // Wait for the next transmission, then answer it with 4.01.
            size_t n = 0;
            // Waits up to 200 x 50 ms = 10 s for a transmission.
            for (int i = 0; i < 200 && n == 0; ++i) {
                n = take_sent().size();
                if (n == 0) ipstack_test::wait_ms(50);
            }
            ASSERT_EQ(n, 1u) << "round " << round;
            // 129 is 4.01, as 4 x 32 + 1. The id and token are read from the message on each
            // round, so the answer matches the transmission just seen.
            from_server(header(COAP_TYPE_ACK, 129, m->msg_id, token_of(m)));
            // The answer that completes the transaction is counted too, since the loop condition
            // is tested after this line. Of three answers, the first two each bring another send
            // and the third brings the completion.
            ++answered;
        }
        ASSERT_EQ(seen_->completions.size(), 1u);
        EXPECT_EQ(seen_->response_codes[0], 129);
        // Sends at counters 2, 3 and 4 are answered again; the fourth 4.01 completes.
        EXPECT_EQ(answered, 3);
    });
}

TEST_F(CoapSession, AnRstWithTheMessageIdCompletesAtOnce) {
    with_session([&] {
        zvapi_Coap_Packet_t *m = send_get();
        ipstack_test::wait_ms(300);
        from_server(header(COAP_TYPE_RST, 0, m->msg_id));
        ASSERT_EQ(seen_->completions.size(), 1u);
        // The reset itself is handed to the callback, so the recorded code is its 0 and not the -1
        // of an exchange without response.
        EXPECT_EQ(seen_->response_codes[0], 0);
        EXPECT_EQ(session_->transaction_count, 0u);
    });
}

TEST_F(CoapSession, AFailedSendFlushesEveryTransactionOfTheSession) {
    with_session([&] {
        send_get();
        send_get();
        EXPECT_EQ(session_->transaction_count, 2u);
        coap_session_lock(session_->mutex);
        // The session keeps the number of the closed descriptor, so its next send fails. The mutex
        // is held so that the task does not use the socket while it is being closed.
        zvapi_socketclose(session_->fd);   // the socket goes away under the session
        coap_session_unlock(session_->mutex);
        send_get();
        EXPECT_EQ(last_send_rc_, COAP_STATUS_SEND_FLUSHED);
        // The flush removes the two older transactions along with the one whose send failed. The
        // messages themselves stay in requests_ and are freed by the fixture.
        EXPECT_EQ(session_->transaction_count, 0u);
        EXPECT_EQ(session_->transactions, nullptr);
        // The descriptor is already closed. With -1, the value for no descriptor, the teardown
        // does not meet the old number again.
        session_->fd = -1;
    });
}

TEST_F(CoapSession, WhatTheServerSendsIsDispatchedByTypeAndCode) {
    with_session([&] {
        // An empty CON (ping) is answered with an empty ACK of its id.
        from_server(header(COAP_TYPE_CON, 0, 0x1234));
        std::vector<Bytes> sent = take_sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], header(COAP_TYPE_ACK, 0, 0x1234));
        EXPECT_TRUE(seen_->requests.empty());
        // A CON request reaches the callback, and again when resent while
        // it is not answered (the application may have set it aside).
        from_server(header(COAP_TYPE_CON, 1, 0x2000, {1, 2}));
        from_server(header(COAP_TYPE_CON, 1, 0x2000, {1, 2}));
        EXPECT_EQ(seen_->requests, (std::vector<std::string>{"0/1", "0/1"}));
        EXPECT_TRUE(take_sent().empty());
        // A zero-length datagram is consumed; nothing is dispatched or sent.
        from_server({});
        EXPECT_EQ(seen_->requests.size(), 2u);
        EXPECT_TRUE(take_sent().empty());
        // Parse failures are answered with an ACK carrying code and text.
        struct Case {
            const char *what;
            // The first byte 0x80 of the first case says version 2. In the second, 0xD3 is an
            // option with an extended delta and length 3: 13 plus the next byte, 22, gives option
            // number 35.
            Bytes datagram;
            // The code is class x 32 + detail: 128 is 4.00 and 165 is 5.05.
            uint8_t code;
            const char *text;
        } cases[] = {
            {"version 2", {0x80, 1, 0x30, 0x01}, 128, "CoAP version must be 1"},
            {"Proxy-Uri", {0x40, 1, 0x30, 0x02, 0xD3, 35 - 13, 'a', 'b', 'c'}, 165, "This is a constrained server"},
        };
        for (const Case &c : cases) {
            from_server(c.datagram);
            sent = take_sent();
            ASSERT_EQ(sent.size(), 1u) << c.what;
            // The answer must repeat the id of the refused datagram, which is in bytes 2 and 3
            // with the high byte first.
            Bytes want = header(COAP_TYPE_ACK, c.code, uint16_t(c.datagram[2] << 8 | c.datagram[3]));
            want.push_back(0xFF);
            want.insert(want.end(), c.text, c.text + strlen(c.text));
            EXPECT_EQ(sent[0], want) << c.what;
        }
        // An ACK without transaction is dropped; an empty NON too.
        from_server(header(COAP_TYPE_ACK, 69, 0x4444));
        from_server(header(COAP_TYPE_NON, 0, 0x4445));
        EXPECT_EQ(seen_->requests.size(), 2u);
        // An RST without transaction goes to the request callback.
        from_server(header(COAP_TYPE_RST, 0, 0x4446));
        EXPECT_EQ(seen_->requests.back(), "3/0");
        EXPECT_TRUE(take_sent().empty());
    });
}

TEST_F(CoapSession, APortUnreachableReportsEvent3AndTheSessionIsSkipped) {
    with_session([&] {
        send_get();
        ipstack_test::wait_ms(300);
        ASSERT_FALSE(link_->sent.empty());
        // An ICMP error quotes the packet that caused it. 28 bytes are the 20-byte IP header and
        // the 8-byte UDP header, whose addresses and ports lead the stack to the socket.
        const Bytes quote(link_->sent[0].bytes.begin(), link_->sent[0].bytes.begin() + 28);
        Ip4 h;
        // Protocol 1 is ICMP; type 3 with code 3 below is port unreachable.
        h.protocol = 1;
        h.src = kPeer;
        h.dst = kMe;
        ASSERT_TRUE(link_->inject(ipv4(h, icmp4(3, 3, 0, quote)), 0x0800));
        ipstack_test::settle();
        ipstack_test::wait_ms(1200);
        EXPECT_EQ(seen_->events, (std::vector<int32_t>{COAP_EVENT_SOCKET_FAILED}));
        EXPECT_EQ(session_->invalid, 1);
        // Skipped: no step, so no resend while it is invalid.
        take_sent();
        // The request went out about 1.5 s earlier, so the resends due at 2 s and 6 s would both
        // fall into this wait.
        ipstack_test::wait_ms(5000);
        EXPECT_TRUE(take_sent().empty());
    });
}

// What the server sends twice within the exchange lifetime (its id and
// address again) reaches the application once: a resent confirmable
// message once answered gets again the answer the first one got, a resent
// non-confirmable one nothing. After the lifetime the id is new again.
TEST_F(CoapSession, DuplicatesReachTheApplicationOnceAndAResentConGetsItsAnswerAgain) {
    with_session([&] {
        const zvapi_Coap_Session_Hdl_t h = session_->handle;
        struct Case {
            const char *what;
            uint8_t type, code;
            // 0xFF stands for no answer here; code 0 cannot, because it is the empty ACK of the
            // first case.
            uint8_t answer_code;   // the application's answer (ACK); 0xFF: none
        } cases[] = {
            {"a notification in a CON, acknowledged empty", COAP_TYPE_CON, 69, 0},
            {"a CON request answered piggy-backed", COAP_TYPE_CON, 1, 69},
            {"a NON notification", COAP_TYPE_NON, 69, 0xFF},
        };
        // Declared outside the loop because the last id, that of the NON case, is used again after
        // the lifetime.
        uint16_t mid = 0x6100;
        for (const Case &c : cases) {
            ++mid;
            const Bytes token = {0xA1, 0xB2, 0xC3, 0xD4};
            Bytes datagram = header(c.type, c.code, mid, token);
            datagram.push_back(0xFF);
            datagram.push_back('x');
            const size_t before = seen_->requests.size();
            from_server(datagram);
            ASSERT_EQ(seen_->requests.size(), before + 1) << c.what;
            Bytes answer;
            if (c.answer_code != 0xFF) {
                // the application answers as the demo does: the token set on its ACK
                zvapi_Coap_Packet_t *ack = nullptr;
                ASSERT_EQ(zvapi_Coap_Init_Message(h, &ack, COAP_TYPE_ACK, c.answer_code), 0);
                // Init_Message does not know what is being answered. The ACK has to carry the id
                // of the received message, or it would not belong to it.
                ack->msg_id = mid;
                EXPECT_EQ(zvapi_Coap_Set_Header(h, ack, ZVAPI_COAP_TOKEN, token.data(), 4), 0);
                zvapi_Coap_Message_Params_t params{};
                EXPECT_EQ(zvapi_Coap_Send_Message(h, ack, &params), COAP_STATUS_OK) << c.what;
                // The application's message is gone before the repeats arrive, so the answers sent
                // again cannot depend on it.
                EXPECT_EQ(zvapi_Coap_Free_Message(h, ack), 0);
                const std::vector<Bytes> sent = take_sent();
                ASSERT_EQ(sent.size(), 1u) << c.what;
                answer = sent[0];
                // an empty ACK is its header alone: no token
                if (c.answer_code == 0) EXPECT_EQ(answer, header(COAP_TYPE_ACK, 0, mid)) << c.what;
                else EXPECT_EQ(answer, header(COAP_TYPE_ACK, c.answer_code, mid, token)) << c.what;
            }
            // Three repeats take about 2 s in all, well within the lifetime of 247 s.
            for (int again = 0; again < 3; ++again) from_server(datagram);
            EXPECT_EQ(seen_->requests.size(), before + 1) << c.what << ": delivered once";
            const std::vector<Bytes> resent = take_sent();
            if (c.answer_code == 0xFF) {
                EXPECT_TRUE(resent.empty()) << c.what;
            } else {
                // One answer for each repeat, equal to the first answer byte for byte.
                EXPECT_EQ(resent, std::vector<Bytes>(3, answer)) << c.what;
            }
        }
        // past the exchange lifetime (247 s here) the same id is a new message
        ipstack_test::wait_ms(248 * 1000);
        take_sent();
        const size_t before = seen_->requests.size();
        // The same id as the NON case. If the session still remembered it, the message would be
        // dropped and the count would not grow.
        from_server(header(COAP_TYPE_NON, 69, mid, {0xA1}));
        EXPECT_EQ(seen_->requests.size(), before + 1);
    });
}

// The reader paused (the session held) while the server floods requests:
// every one reaches the callback byte-exact, none dropped.
TEST_F(CoapSession, AFloodOfRequestsIntoAPausedReaderArrivesByteExact) {
    with_session([&] {
        constexpr int kRequests = 24;
        std::vector<std::string> want;
        // Holding the mutex stops the task from reading, so all datagrams have to wait in the
        // socket until it is released.
        coap_session_lock(session_->mutex);
        for (int i = 0; i < kRequests; ++i) {
            // A different seed for each body makes a lost, swapped or mixed-up datagram show in
            // the comparison.
            const Bytes body = ipstack_test::pattern(900, uint32_t(i + 1));
            // Each message has 4 header bytes, 1 token byte, the marker and 900 payload bytes, 906
            // in all. The socket must hold 24 x 906 = 21744 bytes of them. The ids differ, so none
            // is taken for a duplicate.
            Bytes d = header(COAP_TYPE_NON, 2, uint16_t(0x5000 + i), {uint8_t(i)});
            d.push_back(0xFF);
            d.insert(d.end(), body.begin(), body.end());
            want.emplace_back(body.begin(), body.end());
            ASSERT_TRUE(link_->inject(udp4_datagram(kPeer, kMe, Udp{kServerPort, kLocalPort}, d), 0x0800));
            ipstack_test::settle();
        }
        coap_session_unlock(session_->mutex);
        ipstack_test::wait_ms(3000);
        // Compares the whole list, so number, order and content must all match.
        EXPECT_EQ(seen_->payloads, want);
        udp_stats st;
        udp_stats_get(&st);
        EXPECT_EQ(st.in_errors, 0u);
    });
}

// The task's own log lines containing part, since the last call.
std::vector<std::string> task_lines(const std::string &part) {
    std::vector<std::string> out;
    // Draining empties the log, so lines without the searched part are lost as well. A test that
    // looks for two texts in one stretch of log has to drain once and search the result itself.
    for (const std::string &t : diag_test::drain_texts())
        if (t.find(part) != std::string::npos) out.push_back(t);
    return out;
}

TEST(CoapTask, WithNoSessionConnectedTheTaskSleepsOnItsSignalUntilAConnectionIsMade) {
    diag_test::capture_f3();
    ipstack_test::run([] {
        configure_link();
        Link link("rmnet_data0");
        // Throws away earlier lines, so that the counts below start with this task.
        diag_test::drain_texts();
        coap_test::start_task();
        const zvapi_Coap_Session_Info_t info = coap_host::lwm2m_settings();
        zvapi_Coap_Session_Hdl_t h = 0;
        ASSERT_EQ(zvapi_Coap_Create_Session(&h, &info), 0);
        // Ten seconds with a session but no connection: one pass, then the
        // task waits on its signal (a pass would log again).
        ipstack_test::wait_ms(10000);
        // Drained once for both counts; a first call of task_lines() would have removed the lines
        // the second one needs.
        const std::vector<std::string> drained = diag_test::drain_texts();
        int blocked = 0, unblocked = 0;
        for (const std::string &t : drained) {
            // The comparison adds 1 for a line that contains the text and 0 otherwise.
            blocked += t.find("CoAP Blocked because no connection in the list yet") != std::string::npos;
            unblocked += t.find("CoAP Unblocked") != std::string::npos;
        }
        EXPECT_EQ(blocked, 1);
        EXPECT_EQ(unblocked, 0);
        // A connection wakes it.
        coap_connection_config cfg{};
        cfg.sec_mode = COAP_SEC_NONE;
        cfg.family = COAP_FAMILY_IPV4;
        cfg.peer_host = "10.1.2.9";
        cfg.peer_port = kServerPort;
        ASSERT_EQ(zvapi_Coap_Create_Connection(h, &cfg), 0);
        ipstack_test::wait_ms(100);
        // The log was emptied before the connection was made, so this one line can only come from
        // the wake-up.
        EXPECT_EQ(task_lines("CoAP Unblocked").size(), 1u);
        EXPECT_EQ(zvapi_Coap_Destroy_Session(h), 0);
        coap_test::stop_task(ipstack_test::wait_ms);
    });
}

TEST(CoapSessions, TwoSessionsNeverShareAHandleAndAFailingRandomSourceMakesNone) {
    ipstack_test::run([] {
        coap_task_forget();
        zvapi_Coap_Session_Info_t info{};
        info.max_retransmissions = 4;
        info.ack_timeout_s = 2;
        info.ack_random_factor = 1.5;
        info.max_latency_s = 100;
        coap_session *a = coap_session_create(&info), *b = coap_session_create(&info);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_NE(a->handle, b->handle);
        EXPECT_EQ(coap_session_lookup(a->handle), a);
        EXPECT_EQ(coap_session_lookup(b->handle), b);
        // ids follow each other from a random start of each session's own:
        // four sessions do not all start alike
        const uint16_t first = coap_session_next_msg_id(a);
        // The cast makes the expected value wrap from 0xFFFF to 0 as the 16-bit id does.
        EXPECT_EQ(coap_session_next_msg_id(a), uint16_t(first + 1));
        std::vector<uint16_t> starts = {first, coap_session_next_msg_id(b)};
        for (int i = 0; i < 2; ++i) {
            coap_session *more = coap_session_create(&info);
            ASSERT_NE(more, nullptr);
            starts.push_back(coap_session_next_msg_id(more));
            coap_close(more);
        }
        // Two random starts may be equal by chance, so the test fails only if all four are the
        // same.
        EXPECT_NE(std::count(starts.begin(), starts.end(), starts[0]), 4) << starts[0];
        coap_close(a);
        // Closing one session leaves the other to be found under its handle.
        EXPECT_EQ(coap_session_lookup(a == b ? 0 : b->handle), b);
        coap_close(b);
    });
    ipstack_test::Options o;
    o.failing_random = true;
    ipstack_test::run(o, [] {
        coap_task_forget();
        zvapi_Coap_Session_Info_t info{};
        EXPECT_EQ(coap_session_create(&info), nullptr);
        // 7 is a mark: on failure the caller's handle must be left as it was.
        zvapi_Coap_Session_Hdl_t h = 7;
        EXPECT_EQ(zvapi_Coap_Create_Session(&h, &info), -1);
        EXPECT_EQ(h, 7u);
    });
}

// The lifetime is timeout x (2^retransmissions - 1) x factor + 2 x latency + timeout. Three
// retransmissions with a time-out of 5 s and factor 2 give 5 x 7 x 2 + 0 + 5 = 75.
TEST(CoapSessions, TheExchangeLifetimeFollowsTheSessionSettings) {
    struct Case {
        uint32_t retrans, timeout, latency;
        double factor;
        uint32_t want;
    } cases[] = {
        {4, 2, 100, 1.5, 247},   // 2 x 15 x 1.5 + 200 + 2
        {0, 2, 10, 1.5, 22},     // 0 + 20 + 2
        {32, 2, 100, 1.0, 200},  // power taken as 0: -2 + 200 + 2
        {3, 5, 0, 2.0, 75},      // 5 x 7 x 2 + 0 + 5
    };
    for (const Case &c : cases) {
        // The calculation is tested on a plain zeroed structure with only these four settings
        // filled in; no task, connection or handle is involved.
        coap_session s{};
        s.max_retransmissions = c.retrans;
        s.ack_timeout_s = c.timeout;
        s.max_latency_s = c.latency;
        s.ack_random_factor = c.factor;
        EXPECT_EQ(coap_exchange_lifetime(&s), c.want) << c.retrans << " " << c.timeout;
    }
}

TEST_F(CoapSession, TheInterfaceRefusesTypesThatCannotCarryTheirCodes) {
    with_session([&] {
        const zvapi_Coap_Session_Hdl_t h = session_->handle;
        struct Case {
            uint8_t type, code;
            int want;
        } cases[] = {
            {COAP_TYPE_ACK, 1, COAP_STATUS_INVALID_PARAMS},   // GET as ACK
            {COAP_TYPE_RST, 2, COAP_STATUS_INVALID_PARAMS},   // POST as RST
            {COAP_TYPE_RST, 69, COAP_STATUS_INVALID_PARAMS},  // 2.05 as RST
            {COAP_TYPE_NON, 0, COAP_STATUS_INVALID_PARAMS},   // empty NON
            {COAP_TYPE_NON, 1, COAP_STATUS_OK},
            {COAP_TYPE_ACK, 69, COAP_STATUS_OK},
        };
        // No callback is set. That is enough for the NON and the ACK, which are not waited for,
        // but not for the CON further down.
        zvapi_Coap_Message_Params_t params{};
        for (const Case &c : cases) {
            zvapi_Coap_Packet_t *m = nullptr;
            ASSERT_EQ(zvapi_Coap_Init_Message(h, &m, c.type, c.code), 0);
            EXPECT_EQ(zvapi_Coap_Send_Message(h, m, &params), c.want) << int(c.type) << " " << int(c.code);
            EXPECT_EQ(zvapi_Coap_Free_Message(h, m), 0);
        }
        // Discards the two messages that were accepted, so that the next check sees the ping
        // alone.
        take_sent();
        // An empty CON (a ping) goes, without token; a CON without its
        // callback does not.
        zvapi_Coap_Packet_t *ping = nullptr;
        ASSERT_EQ(zvapi_Coap_Init_Message(h, &ping, COAP_TYPE_CON, 0), 0);
        // A refused message stays with the caller unchanged enough to be sent again, as happens
        // below once the callback is set.
        EXPECT_EQ(zvapi_Coap_Send_Message(h, ping, &params), COAP_STATUS_NO_CALLBACK);
        params.callback = on_complete;
        uint16_t mid = 0xFFFF;
        params.msg_id_out = &mid;
        EXPECT_EQ(zvapi_Coap_Send_Message(h, ping, &params), COAP_STATUS_OK);
        EXPECT_EQ(mid, ping->msg_id);
        std::vector<Bytes> sent = take_sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], header(COAP_TYPE_CON, 0, ping->msg_id));
        // The peer answers a ping with a reset, which completes its transaction.
        from_server(header(COAP_TYPE_RST, 0, ping->msg_id));
        ASSERT_EQ(seen_->completions.size(), 1u);
        // The message remains the caller's after sending. It is freed only now because its
        // transaction may use it for resends until completion.
        EXPECT_EQ(zvapi_Coap_Free_Message(h, ping), 0);
        // A CON without token, parameters without one: a 4-byte token.
        zvapi_Coap_Packet_t *get = nullptr;
        ASSERT_EQ(zvapi_Coap_Init_Message(h, &get, COAP_TYPE_CON, 1), 0);
        EXPECT_EQ(zvapi_Coap_Send_Message(h, get, &params), COAP_STATUS_OK);
        EXPECT_EQ(get->token_len, 4);
        sent = take_sent();
        ASSERT_EQ(sent.size(), 1u);
        // The low four bits of the first byte are the token length as sent, checked in addition to
        // the field in the message.
        EXPECT_EQ(sent[0][0] & 0x0F, 4);
        from_server(header(COAP_TYPE_ACK, 69, get->msg_id, token_of(get)));
        ASSERT_EQ(seen_->completions.size(), 2u);
        EXPECT_EQ(seen_->response_codes[1], 69);
        EXPECT_EQ(zvapi_Coap_Free_Message(h, get), 0);
    });
}

TEST_F(CoapSession, HeadersAreSetAndReadThroughTheInterface) {
    with_session([&] {
        const zvapi_Coap_Session_Hdl_t h = session_->handle;
        zvapi_Coap_Packet_t *m = nullptr;
        ASSERT_EQ(zvapi_Coap_Init_Message(h, &m, COAP_TYPE_CON, 1), 0);
        const zvapi_Coap_Packet_t before = *m;
        const uint32_t word = 5;
        EXPECT_EQ(zvapi_Coap_Set_Header(h, m, 7, &word, 4), 0);
        EXPECT_EQ(zvapi_Coap_Set_Header(h, m, 17, &word, 4), 0);
        EXPECT_EQ(memcmp(&before, m, sizeof before), 0) << "types 7 and 17 change nothing";
        uint32_t len = 0;
        uint32_t age = 0;
        // Max-Age was not set, yet reading it succeeds with the default of 60. Content-Format
        // further down has no default and gives -1.
        EXPECT_EQ(zvapi_Coap_Get_Header(h, m, ZVAPI_COAP_MAX_AGE, &age, &len), 0);
        EXPECT_EQ(age, 60u);
        EXPECT_EQ(len, 4u);
        const char path[] = "/a/bc";
        EXPECT_EQ(zvapi_Coap_Set_Header(h, m, ZVAPI_COAP_URI_PATH, path, 5), 0);
        char *text = nullptr;
        // The path is read back as one string with its slashes. The string is allocated for the
        // caller, who has to free it.
        EXPECT_EQ(zvapi_Coap_Get_Header(h, m, ZVAPI_COAP_URI_PATH, &text, &len), 0);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text, len), "/a/bc");
        coap_mem_free(nullptr, text);
        const char query[] = "?x=1&y=2";
        EXPECT_EQ(zvapi_Coap_Set_Header(h, m, ZVAPI_COAP_URI_QUERY, query, 8), 0);
        EXPECT_EQ(zvapi_Coap_Get_Header(h, m, ZVAPI_COAP_URI_QUERY, &text, &len), 0);
        // The leading question mark is dropped and the query is split at the ampersand. Reading
        // joins the parts without a separator, so the result is not the text that was set.
        EXPECT_EQ(std::string(text, len), "x=1y=2");
        coap_mem_free(nullptr, text);
        // The offset is given as 0 but read back as 768: it is worked out from number x size, 3 x
        // 256.
        const zvapi_Coap_Block_t b{3, 1, 256, 0};
        EXPECT_EQ(zvapi_Coap_Set_Header(h, m, ZVAPI_COAP_BLOCK2, &b, sizeof b), 0);
        zvapi_Coap_Block_t got{};
        EXPECT_EQ(zvapi_Coap_Get_Header(h, m, ZVAPI_COAP_BLOCK2, &got, &len), 0);
        EXPECT_EQ(len, 12u);
        EXPECT_EQ(got.num, 3u);
        EXPECT_EQ(got.more, 1);
        EXPECT_EQ(got.size, 256);
        EXPECT_EQ(got.offset, 768u);
        uint16_t cf = 0;
        EXPECT_EQ(zvapi_Coap_Get_Header(h, m, ZVAPI_COAP_CONTENT_FORMAT, &cf, &len), -1) << "absent";
        const uint8_t body[] = {1, 2, 3};
        EXPECT_EQ(zvapi_Coap_Set_Payload(h, m, body, 3), 0);
        EXPECT_EQ(zvapi_Coap_Set_Payload(h, m, body, 2), 0) << "the first copy is freed";
        EXPECT_EQ(m->payload_len, 2);
        const uint8_t ext[] = {9};
        EXPECT_EQ(zvapi_Coap_Set_Header_Ext(h, m, 65000, ext, 1), 0);
        coap_unknown_option *list = nullptr;
        // An option number the parser has no field for comes back as a list, which the caller
        // frees with coap_unknown_options_free().
        EXPECT_EQ(zvapi_Coap_Get_Header_Ext(h, m, &list, 65000, 0), 0);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->len, 1);
        coap_unknown_options_free(list, nullptr);
        EXPECT_EQ(zvapi_Coap_Free_Message(h, m), 0);
    });
}

TEST_F(CoapSession, AnExtendedOptionOutOfRangeIsRefusedAndLeavesTheSessionUsable) {
    with_session([&] {
        const zvapi_Coap_Session_Hdl_t h = session_->handle;
        const uint8_t one = 1, two = 2;
        EXPECT_EQ(zvapi_Coap_Set_Extended_Config_Option(h, 1, &one, 1), 0);
        EXPECT_EQ(session_->dtls_epoch0_alert, 1);
        // A refused value must leave the earlier setting in place, as the next line checks.
        EXPECT_EQ(zvapi_Coap_Set_Extended_Config_Option(h, 1, &two, 1), COAP_STATUS_INVALID_PARAMS);
        EXPECT_EQ(session_->dtls_epoch0_alert, 1);
        EXPECT_EQ(zvapi_Coap_Set_Extended_Config_Option(h, 5, &two, 1), 0) << "other options are ignored";
        uint32_t lifetime = 0;
        // This call needs the same session mutex, so it would not return if the refusal above had
        // kept it locked.
        EXPECT_EQ(zvapi_Coap_Get_Exchange_Lifetime(h, &lifetime), 0) << "the mutex was released";
        EXPECT_EQ(lifetime, 247u);
    });
}

TEST_F(CoapSession, AReconnectCompletesThePendingRequestsFirstThenSendsToTheNewPeer) {
    with_session([&] {
        send_get();
        send_get();
        send_get();
        EXPECT_EQ(session_->transaction_count, 3u);
        coap_connection_config cfg{};
        cfg.sec_mode = COAP_SEC_NONE;
        cfg.family = COAP_FAMILY_IPV4;
        // The configuration has no peer host; zvapi_Coap_Reconnect() gets the address as an
        // argument of its own.
        cfg.peer_port = kServerPort;
        EXPECT_EQ(zvapi_Coap_Reconnect(session_->handle, "10.1.2.10", &cfg), 0);
        // There is no wait between the reconnect and this check, so the three callbacks must have
        // run inside the call.
        EXPECT_EQ(seen_->response_codes, (std::vector<int>{-1, -1, -1}));
        EXPECT_EQ(session_->transaction_count, 0u);
        ASSERT_GE(session_->fd, 0);
        const size_t before = link_->sent.size();
        send_get();
        ASSERT_EQ(link_->sent.size(), before + 1);
        Ip4 h;
        Bytes dgram;
        std::string why;
        // take_sent() drops the IP header, and the destination address is what matters here, so
        // the packet is parsed directly.
        ASSERT_TRUE(parse_ipv4(link_->sent.back().bytes, &h, &dgram, &why)) << why;
        EXPECT_EQ(h.dst, ip4(10, 1, 2, 10));
        // The old connection is given up before the new address is found to be unusable. The
        // pending request is completed, the fourth in all, and the session is left without a
        // descriptor.
        EXPECT_EQ(zvapi_Coap_Reconnect(session_->handle, "not an address", &cfg), COAP_STATUS_SOCKET_FAILURE);
        EXPECT_EQ(seen_->response_codes.size(), 4u) << "the open request completed first";
        EXPECT_EQ(session_->fd, -1);
    });
}

// Resumption time-outs: 60 s re-creates the connection before a request
// sent 61 s after the last packet, but not before its resends; 0 never.
TEST_F(CoapSession, AnIdleConnectionIsMadeAgainBeforeTheNextRequestButNotBeforeAResend) {
    // Each time-out gets a whole run of its own with a new session, so nothing carries over from
    // the first.
    for (int32_t timeout : {60, 0}) {
        with_session([&] {
            session_->resumption_timeout_s = timeout;
            zvapi_Coap_Packet_t *first = send_get();
            ipstack_test::wait_ms(300);
            // The first request has to be complete before the idle time, or its resends would be
            // counted among the messages sent.
            from_server(header(COAP_TYPE_ACK, 69, first->msg_id, token_of(first)));
            ASSERT_EQ(seen_->completions.size(), 1u);
            coap_connection *before = session_->conn;
            // One second more than the time-out of 60 s.
            ipstack_test::wait_ms(61000);
            take_sent();
            send_get();
            EXPECT_EQ(last_send_rc_, 0);
            EXPECT_EQ(take_sent().size(), 1u);
            coap_connection *made = session_->conn;
            EXPECT_EQ(made != before, timeout > 0) << "time-out " << timeout;
            // The first resend is due 2 s after the request and the second at 6 s, so exactly one
            // falls into this wait.
            ipstack_test::wait_ms(2500);   // the first resend
            EXPECT_EQ(take_sent().size(), 1u);
            EXPECT_EQ(session_->conn, made) << "a resend goes on the connection it has";
        });
    }
}

TEST(CoapInterface, AnUnknownHandleAnswers101AndMissingArguments28) {
    ipstack_test::run([] {
        coap_task_forget();
        const zvapi_Coap_Session_Hdl_t bad = 0x1234;
        zvapi_Coap_Packet_t msg{};
        zvapi_Coap_Packet_t *out = nullptr;
        zvapi_Coap_Message_Params_t params{};
        uint32_t u = 0;
        coap_connection_config cfg{};
        const uint8_t byte = 0;
        EXPECT_EQ(zvapi_Coap_Destroy_Session(bad), 101);
        EXPECT_EQ(zvapi_Coap_Close_Connection(bad), 101);
        EXPECT_EQ(zvapi_Coap_Create_Connection(bad, &cfg), 101);
        EXPECT_EQ(zvapi_Coap_Init_Message(bad, &out, 0, 1), 101);
        EXPECT_EQ(zvapi_Coap_Send_Message(bad, &msg, &params), 101);
        EXPECT_EQ(zvapi_Coap_Free_Message(bad, &msg), 101);
        EXPECT_EQ(zvapi_Coap_Set_Payload(bad, &msg, &byte, 1), 101);
        EXPECT_EQ(zvapi_Coap_Set_Header(bad, &msg, 2, &u, 2), 101);
        EXPECT_EQ(zvapi_Coap_Get_Header(bad, &msg, 2, &u, &u), 101);
        EXPECT_EQ(zvapi_Coap_Get_Exchange_Lifetime(bad, &u), 101);
        EXPECT_EQ(zvapi_Coap_Set_Extended_Config_Option(bad, 1, &byte, 1), 101);
        EXPECT_EQ(zvapi_Coap_Register_Event(bad, on_event), 101);
        // The handle is unknown here too, yet the answer is 28: missing arguments are checked
        // before the handle is looked up.
        EXPECT_EQ(zvapi_Coap_Init_Message(bad, nullptr, 0, 1), 28);
        EXPECT_EQ(zvapi_Coap_Send_Message(bad, nullptr, &params), 28);
        EXPECT_EQ(zvapi_Coap_Create_Session(nullptr, nullptr), 28);
        EXPECT_EQ(zvapi_Coap_Register_Event(bad, nullptr), 28);
    });
}

TEST(CoapInterface, ConnectionsOfKindsNotBuiltAnswerClearErrors) {
    ipstack_test::run([] {
        coap_task_forget();
        zvapi_Coap_Session_Info_t info{};
        zvapi_Coap_Session_Hdl_t h = 0;
        // A session can be made from settings that are all zero; these checks need nothing more.
        ASSERT_EQ(zvapi_Coap_Create_Session(&h, &info), 0);
        coap_connection_config cfg{};
        cfg.family = COAP_FAMILY_NONIP;
        EXPECT_EQ(zvapi_Coap_Create_Connection(h, &cfg), COAP_CONN_MISSING_ARGS) << "non-IP without call handle";
        int call = 0;
        // A pointer to a local is enough to get past the check for a missing handle and reach the
        // failure to open a socket.
        cfg.nonip_call_handle = &call;
        EXPECT_EQ(zvapi_Coap_Create_Connection(h, &cfg), COAP_STATUS_SOCKET_FAILURE) << "no non-IP sockets yet";
        // The failed attempts leave the session in place without a descriptor, and it can still be
        // destroyed normally.
        EXPECT_EQ(coap_session_lookup(h)->fd, -1);
        EXPECT_EQ(zvapi_Coap_Destroy_Session(h), 0);
    });
}

}  // namespace
