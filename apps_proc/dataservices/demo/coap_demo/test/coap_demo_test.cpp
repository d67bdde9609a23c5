// The "coap" row's commands and callbacks against a scripted server on the
// link, in virtual time: the exact datagrams of block-wise uploads, the
// server's block-wise PUT, Block2 downloads and the cancelling GET of an
// observation; and the header fields of messages as the commands build
// them.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "coap_demo.h"
#include "coap_session.h"
#include "coap_testing.h"
#include "demo_rows_testing.h"
#include "ipstack_testing.h"
#include "memheap.h"
#include "net_peer.h"
#include "netif.h"
#include "socket.h"
#include "zvapi_coap.h"

namespace {

using namespace net_peer;
using namespace demo_rows_test;
using ipstack_test::Link;

// Kept in host byte order: the interface setup converts kMe with n32, while the datagram helper is
// given both as they are.
const uint32_t kMe = ip4(10, 1, 2, 7), kPeer = ip4(10, 1, 2, 9);
// The local port is fixed with "-sp" when connecting, so that the scripted server knows where to
// send its datagrams.
constexpr uint16_t kServerPort = 5683, kLocalPort = 56831;

uint32_t n32(uint32_t v) { return __builtin_bswap32(v); }

int32_t coap(const std::vector<std::string> &words, uint32_t app = 0) { return call(coap_command, words, app); }

// A received datagram decoded.
struct Msg {
    zvapi_Coap_Packet_t m{};
    Bytes raw;
    bool ok = false;
    // Parses the object's own copy of the bytes, because tests build a Msg from temporaries that
    // are gone after the statement.
    explicit Msg(const Bytes &b) : raw(b) { ok = coap_message_parse(&m, raw.data(), uint32_t(raw.size()), nullptr) == COAP_OK; }
    ~Msg() { coap_message_free_options(&m, nullptr); }
    std::string payload() const { return std::string(reinterpret_cast<const char *>(m.payload), m.payload_len); }
    // The library hands out the path as allocated text, which is copied and then released. A
    // leading slash is dropped, so "/up" compares as "up"; a message without a path gives an empty
    // string.
    std::string path() const {
        char *t = nullptr;
        const int n = coap_get_uri_path(&m, &t, nullptr);
        std::string s = n > 0 && t != nullptr ? std::string(t, size_t(n)) : "";
        coap_mem_free(nullptr, t);
        return s.empty() || s[0] != '/' ? s : s.substr(1);
    }
};

// A message of the server, encoded.
struct Out {
    zvapi_Coap_Packet_t m{};
    Out(uint8_t type, uint8_t code, uint16_t mid, const Bytes &token = {}) {
        // The message id is the caller's choice: an ACK has to repeat the id of the request it
        // answers, while a request of the server brings a new one.
        coap_message_init(&m, type, code, mid);
        if (!token.empty()) coap_set_token(&m, token.data(), token.size());
    }
    ~Out() { coap_message_free_options(&m, nullptr); }
    // Options go out in the order they were set.
    Out &block1(uint32_t num, uint8_t more, uint16_t size) {
        coap_set_block1(&m, num, more, size);
        return order(ZVAPI_COAP_OPTION_BLOCK1);
    }
    Out &block2(uint32_t num, uint8_t more, uint16_t size) {
        coap_set_block2(&m, num, more, size);
        return order(ZVAPI_COAP_OPTION_BLOCK2);
    }
    Out &observe(uint32_t v) {
        coap_set_observe(&m, v);
        return order(ZVAPI_COAP_OPTION_OBSERVE);
    }
    Out &path(const char *text) {
        coap_set_uri_path(&m, text, strlen(text), nullptr);
        return order(ZVAPI_COAP_OPTION_URI_PATH);
    }
    std::string body;   // the message points into it
    Out &payload(const std::string &p) {
        body = p;
        coap_set_payload(&m, reinterpret_cast<const uint8_t *>(body.data()), uint16_t(body.size()));
        return *this;
    }
    // The setters for options end here, which records the option's place in the encoding and
    // returns the object for chaining. The payload is no option and so skips this step.
    Out &order(uint16_t number) {
        coap_message_add_option_order(&m, number, nullptr);
        return *this;
    }
    Bytes bytes() {
        // The buffer is first made as large as the encoding could get and then cut to the length
        // really written. A failed encoding gives an empty datagram.
        Bytes b(coap_message_length_bound(&m));
        const int32_t n = coap_serialize_message(&m, b.data());
        b.resize(n > 0 ? size_t(n) : 0);
        return b;
    }
};

// Replies carry the request's token back, which is how CoAP matches a response to its request.
Bytes token_of(const zvapi_Coap_Packet_t &m) { return Bytes(m.token, m.token + m.token_len); }

class CoapDemo : public ::testing::Test {
protected:
    // The chip, the link, the "coap" task and application 0 connected to
    // the scripted server.
    template <typename F>
    void connected(F body) {
        // The address has to be configured before the Link is made, and the task has to run before
        // the first command. Only then is application 0 given its session and connection. The body
        // ends with the session still alive, since it is deleted here.
        ipstack_test::run([&] {
            netif_addr_info info{};
            info.family = NET_AF_INET;
            info.addr.v4 = n32(kMe);
            info.gateway.v4 = n32(ip4(10, 1, 2, 1));
            info.subnet_mask = n32(0xFFFFFF00);
            ASSERT_EQ(netif_config_addrs("rmnet_data0", &info, 1500), 0);
            Link link("rmnet_data0");
            link_ = &link;
            // A new Link starts with an empty list of sent packets, so the position kept from an
            // earlier one is void.
            taken_ = 0;
            coap_demo_forget();
            coap_test::start_task();
            watch();
            ASSERT_EQ(coap({"create_session"}), 0) << out();
            ASSERT_EQ(coap({"create_connection", "-d", "10.1.2.9", "-sp", std::to_string(kLocalPort), "-s", "0.0.0.0"}),
                      0)
                << out();
            body();
            EXPECT_EQ(coap({"delete_session"}), 0) << out();
            coap_test::stop_task(ipstack_test::wait_ms);
        });
    }

    // Walks on from the last position taken, so a datagram is reported once, and leaves the link's
    // list as it is. Packets that are not UDP to the server's port are passed over.
    std::vector<Bytes> take_sent() {
        std::vector<Bytes> got;
        for (; taken_ < link_->sent.size(); ++taken_) {
            Bytes body;
            Udp u;
            if (parse_ip4_udp(link_->sent[taken_].bytes, &u, &body) && u.dport == kServerPort) got.push_back(body);
        }
        return got;
    }

    // The one datagram the demo sent since the last look.
    Bytes one_sent() {
        ipstack_test::settle();
        std::vector<Bytes> got = take_sent();
        // Nothing sent and more than one sent both fail here, so a doubled or unwanted datagram
        // shows up too. With nothing sent the caller gets empty bytes to parse instead of a
        // missing element.
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? Bytes{} : got.back();
    }

    // Delivers a datagram and lets virtual time pass for the task to act on it. Whatever the demo
    // sends in answer is normally on the link when this returns, ready for one_sent.
    void from_server(const Bytes &coap) {
        ASSERT_TRUE(link_->inject(udp4_datagram(kPeer, kMe, Udp{kServerPort, kLocalPort}, coap), 0x0800));
        ipstack_test::settle();
        ipstack_test::wait_ms(600);
    }

    // An ACK answering `req` with a code, a Block1 record and no payload.
    void ack_block1(const Msg &req, uint8_t code, uint32_t num, uint8_t more) {
        // Repeats the request's id, token and block size, so that the reply finds the transaction
        // that is waiting for it.
        Out r(COAP_TYPE_ACK, code, req.m.msg_id, token_of(req.m));
        r.block1(num, more, req.m.block1_size);
        from_server(r.bytes());
    }

    coap_demo_view view(uint32_t app = 0) {
        coap_demo_view v{};
        coap_demo_view_of(app, &v);
        return v;
    }

    Link *link_ = nullptr;
    size_t taken_ = 0;
};

// 40 characters: ten digits, the letters a to v and A to H. The pieces of 16, 16 and 8 bytes all
// differ, so a block taken from the wrong offset is seen.
const char k40[] = "0123456789abcdefghijklmnopqrstuvABCDEFGH";

void start_upload(const std::string &payload, int size) {
    ASSERT_EQ(coap({"init_message", "-t", "0", "-m", "3"}), 0) << out();
    // The path has to come before the block size: setting a URI path clears the upload's block
    // state, and a size set earlier would be lost.
    ASSERT_EQ(coap({"set_header", "-t", "0", "-v", "up", "-l", "2"}), 0) << out();
    // A size that is no power of two is refused by the message (result 1):
    // no block-wise upload then.
    ASSERT_EQ(coap({"set_header", "-t", "8", "-v", std::to_string(size), "-l", "1"}), size % 16 == 0 ? 0 : 1) << out();
    ASSERT_EQ(coap({"send_message", "-p", payload, "-L", std::to_string(payload.size())}), 0) << out();
}

// Follows one upload from block to block: send_message stores the whole payload and sends the
// first piece, and every 2.31 makes the continuation send the next one. 40 bytes give pieces of
// 16, 16 and 8, with "more" set on the first two.
TEST_F(CoapDemo, A40ByteUploadInBlocksOf16SendsBlocks0To2AfterEach231AndEndsWith204) {
    connected([&] {
        clear_out();
        start_upload(k40, 16);
        Msg b0(one_sent());
        ASSERT_TRUE(b0.ok);
        EXPECT_EQ(b0.m.code, 3);
        EXPECT_EQ(b0.path(), "up");
        EXPECT_EQ(b0.m.block1_num, 0u);
        EXPECT_EQ(b0.m.block1_more, 1);
        EXPECT_EQ(b0.payload(), std::string(k40, 16));
        EXPECT_EQ(view().block1_total, 40);
        // Counts the bytes already sent, so it is the offset at which the next block starts.
        EXPECT_EQ(view().block1_put, 16);
        EXPECT_EQ(view().message, nullptr) << "the transaction owns the sent message";

        // 0x5F is 2.31 Continue (2 * 32 + 31), which asks for the next block; 0x44 further down is
        // 2.04 Changed and ends the upload.
        ack_block1(b0, 0x5F, 0, 1);
        Msg b1(one_sent());
        EXPECT_EQ(b1.m.msg_id, b0.m.msg_id) << "the continuation takes the reply's id";
        EXPECT_EQ(b1.m.block1_num, 1u);
        EXPECT_EQ(b1.m.block1_more, 1);
        EXPECT_EQ(b1.payload(), std::string(k40 + 16, 16));
        EXPECT_EQ(b1.path(), "up");

        ack_block1(b1, 0x5F, 1, 1);
        Msg b2(one_sent());
        EXPECT_EQ(b2.m.block1_num, 2u);
        EXPECT_EQ(b2.m.block1_more, 0);
        EXPECT_EQ(b2.payload(), std::string(k40 + 32, 8));

        ack_block1(b2, 0x44, 2, 0);
        EXPECT_TRUE(printed("coap_block1_handler : total bytes put = 40 \n")) << out();
        // The final reply must not trigger a continuation; by now the demo has had its time to
        // send one.
        EXPECT_TRUE(take_sent().empty());
    });
}

TEST_F(CoapDemo, BlockSizesAndNumbersOfUploadsFollowTheStoredPosition) {
    connected([&] {
        // 32 bytes end with block 1, more 0.
        start_upload(std::string(k40, 32), 16);
        Msg b0(one_sent());
        ack_block1(b0, 0x5F, 0, 1);
        Msg b1(one_sent());
        EXPECT_EQ(b1.m.block1_num, 1u);
        // The exact boundary: after this block 16 + 16 = 32 bytes are out, the whole payload, so
        // "more" is already 0 and no empty third block follows.
        EXPECT_EQ(b1.m.block1_more, 0);
        EXPECT_EQ(b1.payload(), std::string(k40 + 16, 16));
        ack_block1(b1, 0x44, 1, 0);

        // A size that is no multiple of 16 sends the payload whole.
        start_upload(k40, 24);
        Msg whole(one_sent());
        EXPECT_EQ(whole.payload(), k40);
        EXPECT_EQ(view().block1_put, 0);
        ack_block1(whole, 0x44, 0, 0);

        // A 2.31 naming another block resends from the stored position.
        start_upload(k40, 16);
        Msg c0(one_sent());
        // The reply names block 5 while block 0 was the one sent. The position does not advance:
        // the number stays 0 and the count stays 16, and the piece sent again starts at offset 16.
        ack_block1(c0, 0x5F, 5, 1);
        Msg again(one_sent());
        EXPECT_EQ(again.m.block1_num, 0u);
        EXPECT_EQ(again.payload(), std::string(k40 + 16, 16)) << "taken from the bytes put";
        EXPECT_EQ(view().block1_put, 16);
        EXPECT_EQ(view().block1_num, 0);
        // Ends the open transaction before the session is deleted.
        ack_block1(again, 0x44, 0, 0);
    });
}

TEST_F(CoapDemo, AServerResetIsReleasedAndABlockwiseSendWithoutPayloadPutsNothing) {
    connected([&] {
        // A reset no transaction claims reaches the session callback, which
        // releases it as every other message.
        // The first two also make what the path keeps; the heap is
        // compared across the others.
        uint32_t before = 0;
        for (uint16_t k = 0; k < 6; ++k) {
            // No request is outstanding, so ids 4321 to 4326 match no transaction and each reset
            // goes to the session's callback.
            Out rst(COAP_TYPE_RST, 0, uint16_t(4321 + k));
            clear_out();
            from_server(rst.bytes());
            EXPECT_TRUE(printed("message type : RST , message code : 0\n")) << out();
            // The baseline is taken after the second reset, so the four that follow have to leave
            // the heap at exactly the same level.
            if (k == 1) before = memheap_used_bytes(sys_memheap());
        }
        EXPECT_EQ(memheap_used_bytes(sys_memheap()), before);

        // A Block1 size with no payload: the message goes without one and
        // the bytes put stay within the upload's total (none).
        ASSERT_EQ(coap({"init_message", "-t", "0", "-m", "3"}), 0);
        ASSERT_EQ(coap({"set_header", "-t", "8", "-v", "16", "-l", "1"}), 0);
        ASSERT_EQ(coap({"send_message", "-m", "1"}), 0) << out();
        Msg b0(one_sent());
        EXPECT_EQ(b0.m.payload_len, 0);
        EXPECT_EQ(view().block1_total, 0);
        // The count must not go up by the block size of 16 when there was nothing to send; it
        // stays at the total, 0.
        EXPECT_EQ(view().block1_put, 0);
        clear_out();
        ack_block1(b0, 0x44, 0, 0);
        EXPECT_TRUE(printed("coap_block1_handler : total bytes put = 0 \n")) << out();
    });
}

TEST_F(CoapDemo, PayloadLengthsPastTheTextOrTheUploadBufferAreRefusedWithTheUsage) {
    connected([&] {
        ASSERT_EQ(coap({"init_message", "-t", "0", "-m", "3"}), 0);
        ASSERT_EQ(coap({"set_header", "-t", "8", "-v", "16", "-l", "1"}), 0);
        // The limits are tried one step beyond: 4 for a text of 3 characters, 2049 for the
        // 2048-byte upload buffer, although that text is 2100 long, and 65536 for a 16-bit id.
        run_cases(coap_command, {
            {"longer than the text", {"send_message", "-p", "abc", "-L", "4"}, 2, "Usage: send_message"},
            {"past the buffer", {"send_message", "-p", std::string(2100, 'x'), "-L", "2049"}, 2, "Usage: send_message"},
            {"no length value", {"send_message", "-p", "abc", "-L"}, 2, "Invalid payload length value"},
            {"message id past 16 bits", {"send_message", "-m", "65536"}, 2, "Invalid Message id value"},
        });
        EXPECT_TRUE(take_sent().empty());
        // A refused length must leave nothing behind in the upload state, not just send nothing.
        EXPECT_EQ(view().block1_total, 0);
    });
}

TEST_F(CoapDemo, AConfirmableSendHandsTheMessageOverSoASecondSendAsksForInitMessage) {
    connected([&] {
        ASSERT_EQ(coap({"init_message", "-t", "0", "-m", "1"}), 0);
        ASSERT_EQ(coap({"set_header", "-t", "0", "-v", "time", "-l", "4"}), 0);
        ASSERT_EQ(coap({"send_message", "-m", "1"}), 0);
        Msg get(one_sent());
        EXPECT_EQ(get.path(), "time");
        clear_out();
        // The first send passed the message to its transaction, so the application has none left
        // and the command returns 1 until init_message makes another.
        EXPECT_EQ(coap({"send_message", "-m", "1"}), 1);
        EXPECT_TRUE(printed("init_message not called")) << out();
        Out reply(COAP_TYPE_ACK, 0x45, get.m.msg_id, token_of(get.m));
        reply.payload("12:00");
        clear_out();
        from_server(reply.bytes());
        EXPECT_TRUE(printed("Inside transact cb payload 12:00\n")) << out();
        // a 4.00 reply prints its text
        ASSERT_EQ(coap({"init_message", "-t", "0", "-m", "1"}), 0);
        ASSERT_EQ(coap({"send_message", "-m", "1"}), 0);
        Msg get2(one_sent());
        Out bad(COAP_TYPE_ACK, 0x80, get2.m.msg_id, token_of(get2.m));
        clear_out();
        from_server(bad.bytes());
        EXPECT_TRUE(printed("Received 403 forbidden reponse\n")) << out();
    });
}

TEST_F(CoapDemo, ABlock2DownloadAssemblesExactlyTheResourceAndRefusesMoreThanTheBuffer) {
    connected([&] {
        const std::string resource = std::string(k40) + "IJKLMNOPQRSTUVWXYZ0123456789";   // 68 + 2
        const std::string body = resource + "!?";
        ASSERT_EQ(body.size(), 70u);
        ASSERT_EQ(coap({"init_message", "-t", "0", "-m", "1"}), 0);
        ASSERT_EQ(coap({"set_header", "-t", "0", "-v", "big", "-l", "3"}), 0);
        ASSERT_EQ(coap({"set_header", "-t", "9", "-v", "32"}), 0);
        ASSERT_EQ(coap({"send_message", "-m", "1"}), 0);
        // Plays the server until the last block. At number 2 the offset is 64, so the piece is the
        // smaller of 32 and 70 - 64 = 6 bytes and "more" is 0. The continuation has to ask for the
        // next number with the same path each time.
        for (uint32_t num = 0;; ++num) {
            Msg req(one_sent());
            ASSERT_TRUE(req.ok);
            EXPECT_EQ(req.m.block2_num, num);
            EXPECT_EQ(req.path(), "big");
            Out r(COAP_TYPE_ACK, 0x45, req.m.msg_id, token_of(req.m));
            const size_t from = num * 32, n = std::min<size_t>(32, body.size() - from);
            const uint8_t more = from + n < body.size() ? 1 : 0;
            r.block2(num, more, 32).payload(body.substr(from, n));
            clear_out();
            from_server(r.bytes());
            if (more == 0) break;
        }
        EXPECT_TRUE(printed("Recieved full payload using block2 with payload length = 70\n")) << out();
        EXPECT_TRUE(printed("Blockwise2 payload = " + body + "\n"));
        EXPECT_EQ(std::string(view().block2_text), body);
        EXPECT_TRUE(take_sent().empty());

        // Blocks that would pass 2,047 bytes stop the download, the text
        // left as it was.
        ASSERT_EQ(coap({"init_message", "-t", "0", "-m", "1"}), 0);
        ASSERT_EQ(coap({"set_header", "-t", "9", "-v", "1024"}), 0);
        ASSERT_EQ(coap({"send_message", "-m", "1"}), 0);
        const std::string kilo(1024, 'k');
        // The first block fills 1024 bytes. The second would make 2048, one more than the 2047
        // characters that fit beside the terminator, so it is dropped and no request for a third
        // goes out.
        for (uint32_t num = 0; num < 2; ++num) {
            Msg req(one_sent());
            Out r(COAP_TYPE_ACK, 0x45, req.m.msg_id, token_of(req.m));
            r.block2(num, 1, 1024).payload(kilo);
            clear_out();
            from_server(r.bytes());
        }
        EXPECT_TRUE(printed("would pass the 2047-byte buffer")) << out();
        EXPECT_EQ(view().block2_received, 1024);
        // The text is terminated behind the first block, so it can still be read after the
        // refusal.
        EXPECT_EQ(strlen(view().block2_text), 1024u);
        EXPECT_TRUE(take_sent().empty());
    });
}

// A CON PUT of the server to "/test" with Block1.
Bytes server_put(uint16_t mid, uint32_t num, uint8_t more, const std::string &piece, const char *path = "test") {
    Out p(COAP_TYPE_CON, 3, mid, {9, 9});
    // The path is set before Block1 because CoAP encodes options by rising number, Uri-Path being
    // 11 and Block1 27. The size field stays 16 even for longer pieces.
    p.path(path).block1(num, more, 16).payload(piece);
    return p.bytes();
}

TEST_F(CoapDemo, TheServersBlockwisePutOnTestIsAnswered231231Then204AndTooMuchGets413) {
    connected([&] {
        const std::string data(k40);
        const uint8_t want[] = {0x5F, 0x5F, 0x44};
        // Sends 16, 16 and 8 bytes. The ACK has to repeat the id, the token and the block number
        // of the PUT it answers, with 2.31 while more is to come and 2.04 for the last.
        for (uint32_t num = 0; num < 3; ++num) {
            const size_t from = num * 16;
            clear_out();
            from_server(server_put(uint16_t(700 + num), num, num < 2 ? 1 : 0, data.substr(from, 16)));
            Msg ack(one_sent());
            ASSERT_TRUE(ack.ok);
            EXPECT_EQ(ack.m.type, COAP_TYPE_ACK);
            EXPECT_EQ(ack.m.code, want[num]) << num;
            EXPECT_EQ(ack.m.msg_id, 700 + num);
            EXPECT_EQ(ack.m.block1_num, num);
            EXPECT_EQ(token_of(ack.m), (Bytes{9, 9}));
        }
        EXPECT_TRUE(printed("coap_downlink_block1_handler: total payload = " + data + "\n")) << out();
        EXPECT_EQ(std::string(view().downlink_text), data);

        // A PUT elsewhere is only printed.
        clear_out();
        // Only "/test" is served: another path gets no reply.
        from_server(server_put(710, 0, 1, "x", "other"));
        EXPECT_TRUE(printed("coap_handle_session_cb : got other path uri .....\n")) << out();
        EXPECT_TRUE(take_sent().empty());

        // Past 2,047 bytes: 4.13, the text as it was.
        const std::string kilo(1000, 'p');
        // Number 0 starts the text over, so the 40 bytes above do not count. Two pieces make 2000;
        // a third would make 3000, past the 2047 that fit, and is refused with the count left at
        // 2000.
        from_server(server_put(720, 0, 1, kilo));
        // Takes the acknowledgement off the list, so that one_sent below finds the refusal alone.
        take_sent();
        from_server(server_put(721, 1, 1, kilo));
        take_sent();
        from_server(server_put(722, 2, 1, kilo));
        Msg refused(one_sent());
        EXPECT_EQ(refused.m.code, 0x8D) << "4.13";
        EXPECT_EQ(view().downlink_received, 2000);
    });
}

TEST_F(CoapDemo, TheThirdNotificationSendsTheCancellingGetWithTheFirstIdPlusOneAndAFourthNothing) {
    connected([&] {
        ASSERT_EQ(coap({"init_message", "-t", "0", "-m", "1"}), 0);
        ASSERT_EQ(coap({"set_header", "-t", "0", "-v", "obs", "-l", "3"}), 0);
        // For the Observe header, "-l" gives the number of notifications after which the demo
        // cancels, here 3.
        ASSERT_EQ(coap({"set_header", "-t", "4", "-v", "0", "-l", "3"}), 0);
        EXPECT_EQ(view().observe_limit, 3);
        ASSERT_EQ(coap({"send_message", "-m", "1"}), 0);
        Msg reg(one_sent());
        // A start value the option does not carry, so that reading 0 proves it was really taken
        // from the message.
        uint32_t observe = 99;
        EXPECT_GE(coap_get_observe(&reg.m, &observe), 0);   // present, register 0
        EXPECT_EQ(observe, 0u);
        const Bytes token = token_of(reg.m);
        // The reply to the registration already counts as the first notification, and its id is
        // kept for building the cancelling GET.
        Out first(COAP_TYPE_ACK, 0x45, reg.m.msg_id, token);
        first.observe(2).payload("v1");
        from_server(first.bytes());
        EXPECT_EQ(view().observe_count, 1);
        EXPECT_EQ(view().observe_first_id, reg.m.msg_id);
        // These are the second and the third notification. The third reaches the limit; since
        // one_sent accepts a single datagram, it also shows that the second sent nothing.
        for (uint16_t k = 0; k < 2; ++k) {
            Out n(COAP_TYPE_NON, 0x45, uint16_t(900 + k), token);
            n.observe(3 + k).payload("vN");
            clear_out();
            from_server(n.bytes());
        }
        EXPECT_TRUE(printed("observe_notify_handler : sent cancel observe for non con .....\n")) << out();
        Msg cancel(one_sent());
        EXPECT_EQ(cancel.m.code, 1);
        EXPECT_EQ(cancel.m.type, COAP_TYPE_CON) << "the type the observation was made with";
        // The cast lets the expected id wrap as the 16-bit field does: 65535 is followed by 0.
        EXPECT_EQ(cancel.m.msg_id, uint16_t(reg.m.msg_id + 1));
        EXPECT_EQ(cancel.path(), "obs");
        EXPECT_GE(coap_get_observe(&cancel.m, &observe), 0);
        // Observe 1 in a GET means deregister, and the token has to be the registration's for the
        // server to know which observation ends.
        EXPECT_EQ(observe, 1u);
        EXPECT_EQ(token_of(cancel.m), token);
        // the cancel's own reply ends its transaction
        Out done(COAP_TYPE_ACK, 0x45, cancel.m.msg_id, token);
        from_server(done.bytes());
        Out fourth(COAP_TYPE_NON, 0x45, 950, token);
        fourth.observe(9);
        from_server(fourth.bytes());
        EXPECT_TRUE(take_sent().empty()) << "a fourth sends nothing";
        EXPECT_EQ(view().observe_cancelled, 1u);
    });
}

// Printable bytes that show a lost, doubled or reordered piece.
std::string text_pattern(size_t n, uint32_t seed) {
    const Bytes b = ipstack_test::pattern(n, seed);
    std::string t(n, ' ');
    // Maps any byte to '!' (33) up to '~' (126). No NUL can occur, so the stored text can be
    // compared as a C string over its full length.
    for (size_t i = 0; i < n; ++i) t[i] = char('!' + b[i] % 94);
    return t;
}

// The payload road at its limits, each way: every byte where it belongs,
// none dropped on the link or the socket.
TEST_F(CoapDemo, AFloodThroughTheBlockRoadsArrivesByteExactWithNothingDropped) {
    connected([&] {
        // The counters are compared as differences, so whatever was counted before this point does
        // not matter.
        udp_stats before{};
        udp_stats_get(&before);
        // Polls for up to 2 seconds of virtual time and returns as soon as a datagram appears,
        // which keeps hundreds of exchanges short compared with a fixed wait after each.
        const auto next_sent = [&] {
            std::vector<Bytes> got;
            for (int k = 0; k < 200 && got.empty(); ++k) {
                ipstack_test::settle();
                got = take_sent();
                if (got.empty()) ipstack_test::wait_ms(10);
            }
            EXPECT_EQ(got.size(), 1u);
            return got.empty() ? Bytes{} : got.back();
        };
        // Unlike from_server this does not wait, so whoever needs the effect has to poll for it.
        const auto reply = [&](const Bytes &coap) {
            ASSERT_TRUE(link_->inject(udp4_datagram(kPeer, kMe, Udp{kServerPort, kLocalPort}, coap), 0x0800));
        };

        // Upload: the whole 2,048-byte buffer in 128 blocks of 16.
        const std::string up = text_pattern(COAP_DEMO_BUFFER, 11);
        start_upload(up, 16);
        std::string assembled;
        for (uint32_t num = 0;; ++num) {
            Msg b(next_sent());
            ASSERT_TRUE(b.ok) << num;
            ASSERT_EQ(b.m.block1_num, num);
            assembled += b.payload();
            const bool last = b.m.block1_more == 0;
            Out r(COAP_TYPE_ACK, last ? 0x44 : 0x5F, b.m.msg_id, token_of(b.m));
            r.block1(num, b.m.block1_more, 16);
            // Cleared before the reply goes in, so the closing line printed for the last block is
            // still there for the polling below.
            clear_out();
            reply(r.bytes());
            if (last) break;
        }
        EXPECT_EQ(assembled, up);
        for (int k = 0; k < 200 && !printed("total bytes put = "); ++k) ipstack_test::wait_ms(10);
        EXPECT_TRUE(printed("coap_block1_handler : total bytes put = 2048 \n")) << out();

        // Download: 2,000 bytes in 125 blocks of 16.
        const std::string down = text_pattern(2000, 12);
        ASSERT_EQ(coap({"init_message", "-t", "0", "-m", "1"}), 0);
        ASSERT_EQ(coap({"set_header", "-t", "9", "-v", "16"}), 0);
        ASSERT_EQ(coap({"send_message", "-m", "1"}), 0);
        for (uint32_t num = 0;; ++num) {
            Msg req(next_sent());
            ASSERT_TRUE(req.ok) << num;
            ASSERT_EQ(req.m.block2_num, num);
            const size_t from = num * 16;
            // Block 124 starts at 1984, and 1984 + 16 is no longer below 2000, so it is the last
            // of the 125.
            const uint8_t more = from + 16 < down.size() ? 1 : 0;
            Out r(COAP_TYPE_ACK, 0x45, req.m.msg_id, token_of(req.m));
            r.block2(num, more, 16).payload(down.substr(from, 16));
            reply(r.bytes());
            if (more == 0) break;
        }
        for (int k = 0; k < 200 && view().block2_received < down.size(); ++k) ipstack_test::wait_ms(10);
        EXPECT_EQ(std::string(view().block2_text), down);

        // The server's PUT on "/test", 31 blocks of 64 sent at once while
        // the session's reader is held, then taken in order.
        const std::string put = text_pattern(31 * 64, 13);
        coap_session *s = coap_session_lookup(view().session);
        ASSERT_NE(s, nullptr);
        // While the lock is held the session cannot take the datagrams, so they pile up on its
        // socket. Nothing between here and the unlock may leave the body, or the lock would stay
        // held.
        coap_session_lock(s->mutex);
        for (uint32_t num = 0; num < 31; ++num) {
            Out p(COAP_TYPE_CON, 3, uint16_t(2000 + num), {7});
            p.path("test").block1(num, num < 30 ? 1 : 0, 64).payload(put.substr(num * 64, 64));
            reply(p.bytes());
            ipstack_test::settle();
        }
        coap_session_unlock(s->mutex);
        std::vector<Bytes> acks;
        for (int k = 0; k < 400 && acks.size() < 31; ++k) {
            ipstack_test::wait_ms(10);
            for (Bytes &b : take_sent()) acks.push_back(b);
        }
        ASSERT_EQ(acks.size(), 31u);
        // The acknowledgements have to come in the order of the PUTs, which shows that the queue
        // was neither reordered nor thinned out.
        for (uint32_t num = 0; num < 31; ++num) {
            Msg a(acks[num]);
            EXPECT_EQ(a.m.msg_id, 2000 + num);
            EXPECT_EQ(a.m.code, num < 30 ? 0x5F : 0x44) << num;
        }
        EXPECT_EQ(std::string(view().downlink_text), put);

        udp_stats after{};
        udp_stats_get(&after);
        EXPECT_EQ(after.in_errors, before.in_errors);
        EXPECT_EQ(after.no_port, before.no_port);
        EXPECT_EQ(after.out_errors, before.out_errors);
    });
}

// Needs neither a link nor a connection: the commands work on the application's message, which is
// read back through the library's getters. The steps build on each other, as values set early are
// read by the table of cases near the end.
TEST(CoapDemoHeaders, HeaderFieldsOfEveryKindAsTheCommandsSetThem) {
    ipstack_test::run([] {
        coap_demo_forget();
        coap_test::start_task();
        watch();
        ASSERT_EQ(coap({"create_session"}), 0);
        clear_out();
        EXPECT_EQ(coap({"create_session"}), 0);
        EXPECT_TRUE(printed("create_session : Session on app id 0 already exists with session_handle")) << out();
        ASSERT_EQ(coap({"init_message", "-t", "0", "-m", "3"}), 0);
        coap_demo_view v{};
        coap_demo_view_of(0, &v);
        zvapi_Coap_Packet_t *m = v.message;
        // The pointer stays valid for the whole test, because no command here sends the message or
        // replaces it before the session is deleted.
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(coap({"set_header", "-t", "10", "-v", "777"}), 0);
        uint32_t size1 = 0;
        EXPECT_GE(coap_get_size1(m, &size1), 0);
        EXPECT_EQ(size1, 777u) << "console 10 is Size1";
        EXPECT_EQ(coap({"set_header", "-t", "14", "-t", "12", "-v", "host.test"}), 0);
        const char *host = nullptr;
        ASSERT_EQ(coap_get_uri_host(m, &host), 9) << "12 keeps the URI host chosen before";
        EXPECT_EQ(std::string(host, 9), "host.test");
        EXPECT_EQ(coap({"set_header", "-t", "300", "-v", "300"}), 0);
        coap_unknown_option *list = nullptr;
        ASSERT_EQ(coap_message_get_unknown_options(m, &list, 300, 0, nullptr), 0);
        ASSERT_NE(list, nullptr);
        // A number is stored in as few bytes as it needs, high byte first: 300 is 0x012C, so 01
        // and 2C.
        ASSERT_EQ(list->len, 2);
        EXPECT_EQ(list->value[0], 0x01);
        EXPECT_EQ(list->value[1], 0x2C);
        coap_unknown_options_free(list, nullptr);
        // A text value then a number: the number is applied, and a length
        // raised past it stays the number's.
        EXPECT_EQ(coap({"set_header", "-t", "302", "-v", "abcdef", "-l", "20", "-v", "5"}), 0);
        ASSERT_EQ(coap_message_get_unknown_options(m, &list, 302, 0, nullptr), 0);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->len, 1);
        EXPECT_EQ(list->value[0], 0x05);
        coap_unknown_options_free(list, nullptr);
        // A Block1 size followed by a URI path leaves no upload.
        EXPECT_EQ(coap({"set_header", "-t", "8", "-v", "16", "-l", "1"}), 0);
        coap_demo_view_of(0, &v);
        EXPECT_EQ(v.block1_size, 16);
        EXPECT_EQ(coap({"set_header", "-t", "0", "-v", "a", "-l", "1"}), 0);
        coap_demo_view_of(0, &v);
        EXPECT_EQ(v.block1_size, 0);
        EXPECT_STREQ(v.uri_path, "a");
        // A length past the text reaches no further than the text.
        EXPECT_EQ(coap({"set_header", "-t", "1", "-v", "q=1", "-l", "500"}), 0);
        // Option 120 values longer than the joined text are cut at its size.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(coap({"set_header", "-t", "120", "-v", std::string(60, char('a' + k))}), 0);
        clear_out();
        EXPECT_EQ(coap({"get_header", "-t", "120"}), 0);
        // The first value (60), the separator and 38 characters of the second make 99; nothing of
        // the third fits.
        const std::string joined = std::string(60, 'a') + "&" + std::string(38, 'b');
        EXPECT_TRUE(printed("get_header : header val " + joined + "\n")) << out();
        // The cases rely on what was set above: path "a", Size1 777, a message made as a PUT,
        // which takes no Block2 size, and no connection for send_message and disconnect to find.
        run_cases(coap_command, {
            {"undefined type", {"get_header", "-t", "13"}, 1, "get_header : undefined header type = 13\n "},
            {"6 alone reads the URI path", {"get_header", "-t", "6"}, 0, "get_header : header value = /a\n "},
            {"Size1 back", {"get_header", "-t", "10"}, 0, "get_header : header value = 777\n "},
            {"block2 on a PUT", {"set_header", "-t", "9", "-v", "32"}, 2, "block2_header_val.size value"},
            {"too few words", {"set_header", "-t", "0"}, 1, "Usage: set_header"},
            {"unknown word", {"connect"}, 2, ""},
            {"usage", {}, 0, "[-app <app_id>] delete_session \n"},
            {"no connection", {"send_message", "-p", "x"}, 1, "connection not created"},
            {"-i before -p 1", {"create_connection", "-i", "1", "-p", "1"}, 2,
             "Invalid handle index value or protocol is UDP\n"},
            {"mode 3", {"create_connection", "-m", "3"}, 2, "Not a valid security mode value\n"},
            {"no destination", {"create_connection", "-m", "2"}, 1, " destination host cannot be NULL !!\n "},
            {"bad destination", {"create_connection", "-d", "x.y"}, 2, "Not a valid IPv4/IPv6 address of destination"},
            {"disconnect unconnected", {"disconnect"}, 1, "connection isn't created"},
        });
        // A path length given before holds for a later path of the same
        // type, but only as far as that text goes.
        EXPECT_EQ(coap({"set_header", "-t", "0", "-v", "abcd", "-l", "4"}), 0);
        // No "-t" is given, so the path type still applies, and so does the length 4 from before;
        // the stored path nevertheless ends after the two characters of "ab".
        EXPECT_EQ(coap({"set_header", "-v", "ab", "-q", "1"}), 0);
        coap_demo_view_of(0, &v);
        EXPECT_STREQ(v.uri_path, "ab");
        EXPECT_EQ(coap({"delete_session"}), 0);
        // Deleting a session that is already gone is no error: the command returns 0 and says so.
        EXPECT_EQ(coap({"delete_session"}), 0);
        EXPECT_TRUE(printed("session handle on app id 0 doesnot exists\n"));
        coap_test::stop_task(ipstack_test::wait_ms);
    });
}

}  // namespace
