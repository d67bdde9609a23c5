// Form transfers against python3 servers on the host's loopback (one that
// answers with the request it got, one that answers scripted bytes),
// reached through the stack and the modem's packet network; the response
// reader's handling of any block on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "blv_http_form.h"
#include "blv_http_form_testing.h"
#include "blv_ipc.h"
#include "blv_ipc_testing.h"
#include "blv_loop.h"
#include "blv_loop_testing.h"
#include "blv_print.h"
#include "blv_uart_testing.h"
#include "http_test_net.h"

namespace {

using namespace http_test;

// Holds what handler and done have received during one chip run. The mutex guards pieces, which
// handler appends to while a test may be reading; result is atomic because transfer polls it
// without the lock.
struct Seen {
    std::mutex mu;
    std::vector<blv_form_rsp> pieces;
    // -1 means that no result has come yet, so a wait that runs out and a transfer that reported
    // -1 look the same to the caller.
    std::atomic<int32_t> result{-1};
    // Joins the pieces in order of arrival and ignores their offsets, so the text is right only if
    // they came in order. It takes mu itself, and a caller already holding that lock would
    // deadlock.
    std::string body() {
        std::lock_guard<std::mutex> l(mu);
        std::string s;
        for (const blv_form_rsp &p : pieces) s.append(reinterpret_cast<const char *>(p.data), p.length);
        return s;
    }
    size_t count() {
        std::lock_guard<std::mutex> l(mu);
        return pieces.size();
    }
};
// The callbacks carry no user pointer, so they reach the current record through this one. It
// points at a local of on_chip and is valid only while that call runs the chip.
Seen *g_seen;

// Takes a message only if both its id and its exact size fit, then copies it out, so the stored
// piece does not depend on the payload buffer after the return.
void handler(blv_msg_id id, void *payload, uint32_t length) {
    if (id != OEM_HTTP_FORM_RSP || length != sizeof(blv_form_rsp)) return;
    blv_form_rsp r;
    std::memcpy(&r, payload, sizeof r);
    std::lock_guard<std::mutex> l(g_seen->mu);
    g_seen->pieces.push_back(r);
}
void done(int32_t result) { g_seen->result = result; }

// A form of text fields and files; the texts live as long as it.
struct Form {
    // Owns the characters that form and parts point to. A short std::string may keep its
    // characters inside the object itself, so moving or copying the strings can leave those
    // pointers dangling; a Form should therefore be passed by reference.
    std::vector<std::string> texts;
    std::vector<blv_form_part> parts;
    std::vector<blv_form_part *> list;
    blv_form form{};
    Form(const std::string &url, const std::string &boundary) {
        // The reserve keeps push_back from moving the strings while pointers into them are in use.
        // The URL and boundary take two entries, a text part three and a file part four, so eight
        // file parts need 2 + 8 * 4 = 34 of the 64.
        texts.reserve(64);
        form.url = keep(url);
        form.boundary = keep(boundary);
        parts.reserve(8);
    }
    char *keep(const std::string &s) {
        texts.push_back(s);
        return texts.back().data();
    }
    Form &text(const std::string &name, const std::string &type, const std::string &value) {
        parts.push_back({keep(name), BLV_FORM_TEXT, keep(type), nullptr, keep(value)});
        return done_part();
    }
    Form &file(const std::string &name, const std::string &type, const std::string &file_name,
               const std::string &path) {
        // The last member holds the path on the chip here, where a text part has its value; the
        // kind tells the two apart.
        parts.push_back({keep(name), BLV_FORM_FILE, keep(type), keep(file_name), keep(path)});
        return done_part();
    }
    // Rebuilds the pointer list from nothing, because adding a part may move the earlier ones and
    // adding a pointer may move the list. It must run after any change to parts; a form that never
    // gets here keeps a null list and a count of 0.
    Form &done_part() {
        list.clear();
        for (blv_form_part &p : parts) list.push_back(&p);
        form.parts = list.data();
        form.count = int16_t(list.size());
        return *this;
    }
};

class FormTransfer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(n.net.up(0)); }
    // Runs body on a newly started chip with the message loop and the form receiver up. The module
    // state is forgotten on both sides of the run, so that neither an earlier chip's threads and
    // events nor this one's are taken for live ones.
    void on_chip(const ipstack_test::Options &opts, const std::function<void(Link &)> &body) {
        blv_http_form_testing_forget();
        blv_loop_testing_forget();
        blv_ipc_testing_forget();
        blv_uart_pending_clear();
        // Declared outside the lambda so that it outlives the whole chip run, during which the
        // callbacks may still write to it.
        Seen seen;
        g_seen = &seen;
        ipstack_test::run(opts, [&] {
            configure_data_call();
            Link link("rmnet_data0");
            blv_ipc_init();
            blv_debug_level_set(BLV_LOG_NETWORK, 1);
            // A failed ASSERT here returns from the lambda only: body is skipped, but the clean-up
            // after the run still takes place.
            ASSERT_EQ(blv_loop_init(), 0);
            blv_loop_msg_callback_register(handler);
            ASSERT_EQ(blv_InitHttpFormReceiver(), 0);
            body(link);
            // The condition is never true, so this pump runs to its limit and lets late traffic
            // through before the dropped packets are counted.
            n.pump(link, [] { return false; }, 50);
            EXPECT_EQ(n.link_drops, 0u);
        });
        g_seen = nullptr;
        blv_http_form_testing_forget();
        blv_loop_testing_forget();
        blv_ipc_testing_forget();
    }
    // Starts the transfer and waits for its result.
    int32_t transfer(Link &link, const Form &f, uint32_t context) {
        // The reset must come before the start. Several transfers can share one Seen, and an old
        // result would end the wait at once; resetting after the call could wipe out a result that
        // done had already delivered.
        g_seen->result = -1;
        run_call(n, link, [&] {
            at_startFormTransfer(done, &f.form, context);
            return 0;
        });
        n.pump(link, [] { return g_seen->result.load() != -1; }, 30000);
        return g_seen->result.load();
    }
    Seen &seen() { return *g_seen; }
    std::string url(uint16_t port, const std::string &path = "/up") {
        return "http://10.0.2.2:" + std::to_string(port) + path;
    }
    Network n;
    Dir dir;
};

TEST_F(FormTransfer, OneShortTextFieldGoesOutWithContentLengthEightyNine) {
    const uint16_t port = host_port(0);
    Server echo(script_server(dir, port, "echo"));
    ASSERT_TRUE(echo.running());
    on_chip({}, [&](Link &link) {
        Form f(url(port, "/up?k=1"), "abc");
        f.text("n", "text/plain", "v");
        ASSERT_EQ(transfer(link, f, 77), BLV_FORM_OK) << blv_uart_pending_text();
        // The result only tells that the transfer ended; the echoed request comes separately as
        // pieces, so the test goes on pumping until the closing boundary has arrived.
        ASSERT_TRUE(n.pump(link, [&] { return seen().body().find("--abc--\r\n") != std::string::npos; }, 10000))
            << seen().body();
        const std::string got = seen().body();
        const std::string body =
            "--abc\r\nContent-Disposition: form-data; name=\"n\"\r\nContent-Type: text/plain\r\n\r\nv\r\n--abc--\r\n";
        // The 89 bytes are 7 for the opening boundary line, 42 for the disposition line, 26 for
        // the type line, 2 for the empty line, 3 for the value with its line end and 9 for the
        // closing boundary.
        EXPECT_EQ(body.size(), 89u);
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // request begins with these lines.
        EXPECT_EQ(got.rfind("POST /up?k=1 HTTP/1.1\r\nHost: 10.0.2.2:" + std::to_string(port) + "\r\n", 0), 0u) << got;
        EXPECT_NE(got.find("Content-Type: multipart/form-data; boundary=abc\r\nContent-Length: 89\r\n\r\n" + body),
                  std::string::npos)
            << got;
        // Locked only now, since body() above takes the same mutex, which is not recursive.
        std::lock_guard<std::mutex> l(seen().mu);
        ASSERT_FALSE(seen().pieces.empty());
        EXPECT_EQ(seen().pieces[0].context, 77u);
        EXPECT_EQ(seen().pieces[0].status, 200u);
    });
}

struct Scripted {
    const char *name;
    std::string wire;
    // An empty list means that no piece may arrive, although the transfer itself still has to
    // succeed.
    std::vector<std::pair<uint16_t, uint8_t>> pieces;   // offset, length
};

TEST_F(FormTransfer, ResponsesArriveInPiecesOfTwoHundredFiftyFourOrNotAtAll) {
    const std::vector<Scripted> cases = {
        {"ThreeHundredBytes", "HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n" + std::string(300, 'r'),
         {{0, 254}, {254, 46}}},
        {"NoContentLength", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n" + std::string(300, 'r'), {}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Scripted &c = cases[i];
        SCOPED_TRACE(c.name);
        // Gives ports 1 and 2 of the host's set; the tests around this one use 0 and 3, so no two
        // servers here share a number.
        const uint16_t port = host_port(uint16_t(1 + i));
        Server srv(script_server(dir, port, "rawclose", dir.write("wire" + std::to_string(i), c.wire)));
        ASSERT_TRUE(srv.running());
        on_chip({}, [&](Link &link) {
            Form f(url(port), "b0undary");
            f.text("field", "text/plain", "value");
            ASSERT_EQ(transfer(link, f, 5), BLV_FORM_OK);
            // With pieces expected, the wait ends once enough have come. With none expected the
            // condition stays false and the wait runs its full length, giving an unwanted piece
            // time to show up.
            n.pump(link, [&] { return seen().count() >= c.pieces.size() && !c.pieces.empty(); }, 3000);
            std::lock_guard<std::mutex> l(seen().mu);
            ASSERT_EQ(seen().pieces.size(), c.pieces.size());
            for (size_t k = 0; k < c.pieces.size(); ++k) {
                EXPECT_EQ(seen().pieces[k].offset, c.pieces[k].first);
                EXPECT_EQ(seen().pieces[k].length, c.pieces[k].second);
                EXPECT_EQ(seen().pieces[k].content_length, 300u);
                EXPECT_EQ(seen().pieces[k].status, 200u);
            }
        });
    }
}

// A server that answers on the request's head, before the form is all sent,
// and keeps the connection: the receiver has the answer long before the
// sender's end, and must still see that end at once (not after a select
// of a minute on the quiet socket), so the transfer ends with its result.
TEST_F(FormTransfer, AnAnswerBeforeTheFormIsAllSentStillEndsTheTransferAtOnce) {
    const uint16_t port = host_port(3);
    const std::string wire = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nearly";
    Server srv(script_server(dir, port, "early", dir.write("early", wire)));
    ASSERT_TRUE(srv.running());
    ipstack_test::Options opts;
    // Three blocks of 4096 make 12288 bytes of file, so that much of the form can still be unsent
    // when the server answers on the head.
    opts.files["/data/three_blocks.bin"] = std::string(3 * 4096, 'q');
    on_chip(opts, [&](Link &link) {
        Form f(url(port), "bnd");
        f.file("f", "application/octet-stream", "b.bin", "/data/three_blocks.bin");
        // If the end is noticed too late, transfer's wait runs out and returns -1, which fails
        // here.
        ASSERT_EQ(transfer(link, f, 9), BLV_FORM_OK) << blv_uart_pending_text();
        std::lock_guard<std::mutex> l(seen().mu);
        // Nothing is pumped after the result, so the answer's single piece must already have
        // reached handler when done runs.
        ASSERT_EQ(seen().pieces.size(), 1u);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(seen().pieces[0].data), seen().pieces[0].length), "early");
    });
}

TEST_F(FormTransfer, BadFormsAndUrlsAreRefusedWithTheirCodes) {
    ipstack_test::Options opts;
    // This file exists so that the case without a file name is refused for the empty name and not
    // for a missing file.
    opts.files["/data/photo.bin"] = std::string(5000, 'p');
    on_chip(opts, [&](Link &link) {
        struct Case {
            const char *name;
            std::function<void(Form &)> fill;
            std::string url;
            int32_t want;
        };
        // No server is started for these cases, because the wanted codes depend on the form and
        // the URL alone.
        const std::vector<Case> cases = {
            {"MissingFile", [](Form &f) { f.file("f", "application/octet-stream", "x.bin", "/data/none.bin"); },
             "http://10.0.2.2:9/", BLV_FORM_NO_FILE},
            {"HttpsGoesNowhereInClear", [](Form &f) { f.text("a", "text/plain", "b"); }, "https://10.0.2.2/",
             BLV_FORM_BAD_FORM},
            {"NotAUrl", [](Form &f) { f.text("a", "text/plain", "b"); }, "10.0.2.2/up", BLV_FORM_BAD_FORM},
            {"NoParts", [](Form &) {}, "http://10.0.2.2:9/", BLV_FORM_BAD_FORM},
            {"FileWithoutFileName", [](Form &f) { f.file("f", "application/octet-stream", "", "/data/photo.bin"); },
             "http://10.0.2.2:9/", BLV_FORM_BAD_FORM},
            {"TextWithoutType", [](Form &f) { f.parts.push_back({f.keep("a"), 0, nullptr, nullptr, f.keep("b")});
                                              f.done_part(); },
             "http://10.0.2.2:9/", BLV_FORM_BAD_FORM},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            Form f(c.url, "bnd");
            c.fill(f);
            EXPECT_EQ(transfer(link, f, 1), c.want);
        }
    });
}

// ---- one received block ----------------------------------------------------------------

struct BlockCase {
    const char *name;
    std::string block;
    // The status is passed in and out: status_before is what the caller held from earlier,
    // status_after what must stand once the block is read.
    uint32_t status_before, status_after;
    std::vector<std::pair<uint16_t, uint8_t>> pieces;
    uint16_t content_length;
};

// Calls the block reader directly, without a chip or network. Refused lengths are followed by a
// real body, so a misread length would show as a piece: 4294967297 is 2^32 + 1 and would wrap to 1
// in 32 bits. A length of 70000 is reported as 0xFFFF, while the 600 bytes present still arrive as
// 254 + 254 + 92.
TEST(FormResponseBlock, ValuesAndBodyAreBoundedByWhatArrivedAndByContentLength) {
    const std::string head = "HTTP/1.1 201 Created\r\n";
    const std::vector<BlockCase> cases = {
        {"BodyShorterThanLength", head + "Content-Length: 500\r\n\r\n" + std::string(100, 'x'), 0, 201, {{0, 100}},
         500},
        {"BodyLongerThanLength", head + "Content-Length: 10\r\n\r\n" + std::string(100, 'x'), 0, 201, {{0, 10}}, 10},
        {"NegativeLength", head + "Content-Length: -5\r\n\r\nabc", 0, 201, {}, 0},
        {"HugeLength", head + "Content-Length: 99999999999999\r\n\r\nabc", 0, 201, {}, 0},
        {"WrappingLength", head + "Content-Length: 4294967297\r\n\r\nabc", 0, 201, {}, 0},
        {"LengthCutAtTheBlockEnd", head + "Content-Length: 3", 0, 201, {}, 0},
        {"NoHeaderEnd", head + "Content-Length: 3\r\n", 0, 201, {}, 0},
        {"LengthOnlyInTheBody", head + "X: y\r\n\r\nContent-Length: 3\r\n", 0, 201, {}, 0},
        {"NotAResponseKeepsTheStatus", "garbage\r\nContent-Length: 2\r\n\r\nok", 404, 404, {{0, 2}}, 2},
        {"StatusZeroKeepsThePrevious", "HTTP/1.1 000 X\r\nContent-Length: 2\r\n\r\nok", 302, 302, {{0, 2}}, 2},
        {"ShortStatusLine", "HTTP/1.1 20", 7, 7, {}, 0},
        {"OverlongHeaderValue", head + "X-Long: " + std::string(900, 'h') + "\r\nContent-Length: 4\r\n\r\nbody", 0,
         201, {{0, 4}}, 4},
        {"LengthAboveSixteenBits", head + "Content-Length: 70000\r\n\r\n" + std::string(600, 'z'), 0, 201,
         {{0, 254}, {254, 254}, {508, 92}}, 0xFFFF},
    };
    for (const BlockCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<blv_form_rsp> got;
        uint32_t status = c.status_before;
        // The callback captures nothing so that it can convert to a plain function pointer; the
        // vector travels through the argument pointer instead. The return value is the number of
        // pieces handed out.
        const uint32_t n = blv_form_response_block(
            reinterpret_cast<const uint8_t *>(c.block.data()), uint32_t(c.block.size()), 9, &status,
            [](const blv_form_rsp *r, void *arg) { static_cast<std::vector<blv_form_rsp> *>(arg)->push_back(*r); },
            &got);
        EXPECT_EQ(n, got.size());
        EXPECT_EQ(status, c.status_after);
        // This has to be an ASSERT, since the loop below indexes both lists by the same k.
        ASSERT_EQ(got.size(), c.pieces.size());
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].offset, c.pieces[k].first);
            EXPECT_EQ(got[k].length, c.pieces[k].second);
            // Compared only on delivered pieces, so the 0 listed for cases without pieces is never
            // checked.
            EXPECT_EQ(got[k].content_length, c.content_length);
            EXPECT_EQ(got[k].context, 9u);
        }
    }
}

}  // namespace
