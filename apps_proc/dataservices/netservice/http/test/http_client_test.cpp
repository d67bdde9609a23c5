// The HTTP client's sessions and requests against real servers on the
// host's loopback, reached through the stack and the modem's packet
// network: a python3 script server that echoes requests or answers
// scripted responses.
#include <gtest/gtest.h>

#include <string.h>

#include "http_test_net.h"
#include "zvapi_dnsc.h"

namespace {

using namespace http_test;

// Every server in these tests runs on the host, and the chip reaches it at this address. The
// expected Host lines spell the same address out, so the two must change together.
constexpr const char *kHost = "10.0.2.2";

// One chip, one network and a started client for each test.
class HttpClient : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps googletest from running the test body, so no test goes on
    // without its network.
    void SetUp() override { ASSERT_TRUE(n.net.up(0)); }
    // Runs body on the chip with the data call up, the client started, and
    // nothing left over afterwards.
    void on_chip(const std::function<void(Link &)> &body) {
        // Assertions inside this lambda and inside body return only from the lambda they stand in.
        // A failed start therefore skips body, while a fatal failure within body still reaches the
        // stop and the drop check below.
        ipstack_test::run([&] {
            configure_data_call();
            Link link("rmnet_data0");
            ASSERT_EQ(zvapi_Net_HTTPc_Start(), 0);
            body(link);
            EXPECT_EQ(zvapi_Net_HTTPc_Stop(), 0);
            // The condition is never true, so the pump runs for its full 50 ms and carries
            // whatever the stop still sends before the drops are counted.
            n.pump(link, [] { return false; }, 50);
            EXPECT_EQ(n.link_drops, 0u);
        });
    }
    // A request and its whole response.
    int32_t request(Link &link, zvapi_Net_HTTPc_Handle_t h, uint32_t cmd, const std::string &url, Got &got,
                    int limit_ms = 30000) {
        // The clear has to come before the call: an ended flag left from the previous response
        // would satisfy the pump below at once, and the old body would be checked as the new one.
        got.clear();
        const int32_t rc = run_call(n, link, [&] { return zvapi_Net_HTTPc_Request(h, cmd, url.c_str()); });
        if (rc != 0) return rc;
        // A refused request returns its own code without waiting. 0 means that the response ended,
        // not that it succeeded, so callers look at got.final_state for that. 2000 marks a wait
        // that ran out and cannot be mistaken for the client's negative codes.
        return n.pump(link, [&] { return got.ended.load(); }, limit_ms) ? 0 : 2000;
    }
    int32_t connect(Link &link, zvapi_Net_HTTPc_Handle_t h, uint16_t port) {
        return run_call(n, link, [&] { return zvapi_Net_HTTPc_Connect(h, kHost, port); });
    }
    // A new session connected to the host's port; 0 when either failed.
    zvapi_Net_HTTPc_Handle_t connected_session(Link &link, Got &got, uint16_t port, uint32_t body_size = 256) {
        // The arguments are the time-out, the TLS object, the callback with its context, and the
        // sizes of the body and header buffers. A time-out of 0 is accepted although 2999 is
        // refused as below the minimum.
        const zvapi_Net_HTTPc_Handle_t h = zvapi_Net_HTTPc_New_Session(0, 0, Got::cb, &got, body_size, 512);
        if (h == 0 || connect(link, h, port) != 0) {
            // The ASSERT macros need a function returning void, so the failure is recorded here
            // without ending the test. Callers have to check the handle against 0 themselves.
            ADD_FAILURE() << "no session connected to port " << port;
            return 0;
        }
        return h;
    }
    // Takes no lock, because a caller may already hold got.mu, as the scripted response test does;
    // locking the mutex a second time on the same thread would hang or worse.
    std::string text(const Got &g) const { return std::string(g.body.begin(), g.body.end()); }
    Network n;
    Dir dir;
};

// Room a loaded machine's scheduler may add to a wait of real time; the
// lower bounds carry the behaviour.
constexpr uint64_t kLoadSlackMs = 4000;

// One request and the exact bytes it must put on the wire. The commands used here are 1 for GET, 2
// for POST and 3 for PUT; the response cases also use 5 for HEAD.
struct RequestCase {
    const char *name;
    uint32_t cmd;
    std::string url;
    std::vector<std::pair<std::string, std::string>> params;   // Set_Param pairs
    std::string body;                                          // Set_Body
    std::vector<std::pair<std::string, std::string>> fields;   // Add_Header_Field
    // The host line holds a port that is known only at run time, so the text carries a placeholder
    // that the test replaces. Each case needs exactly one, since the replacement relies on finding
    // it.
    std::string want;                                          // the request, "%H" the host line
};

// The cases run in this order on one session, so each also shows that the parameters, body and
// fields of the one before are gone. CallerFieldsReplaceTheDefaults, for example, follows a case
// with parameters and still expects a length of 0.
std::vector<RequestCase> request_cases() {
    // The default lines come in two halves because Content-length stands between them when it is
    // sent. A single caller field drops both halves, while the host line and the length stay.
    const std::string defaults_after_length = "Connection: keep-alive\r\nCache-control: no-cache\r\n\r\n";
    const std::string defaults_before_length =
        "Accept: text/html, */*\r\nUser-Agent: Module HTTP Client\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n";
    // The length counts encoded bytes. In the last case "k~.-_=" gives 6, the letters a, b and c
    // give 3, and the five escapes %26, %3d, %2f, %c3 and %a9 give 15, which makes 24.
    return {
        {"GetWithoutBodyHasTheSixDefaultLines", 1, "/p", {}, "", {},
         "GET /p HTTP/1.1\r\n%H" + defaults_before_length + "Content-length: 0\r\n" + defaults_after_length},
        {"GetWithParametersSendsThemAsQueryWithoutLength", 1, "/p", {{"a", "1"}, {"b", "x y"}}, "", {},
         "GET /p?a=1&b=x+y HTTP/1.1\r\n%H" + defaults_before_length + defaults_after_length},
        {"CallerFieldsReplaceTheDefaults", 1, "/p", {}, "", {{"X-One", "1"}, {"Accept", "*/*"}},
         "GET /p HTTP/1.1\r\n%HContent-length: 0\r\nX-One: 1\r\nAccept: */*\r\n\r\n"},
        {"SpaceInUrlIsPercentEncodedAndSlashAdded", 1, "p q", {}, "", {},
         "GET /p%20q HTTP/1.1\r\n%H" + defaults_before_length + "Content-length: 0\r\n" + defaults_after_length},
        {"PostCarriesItsBody", 2, "/up", {}, "hello=world", {{"X-A", "b"}},
         "POST /up HTTP/1.1\r\n%HContent-length: 11\r\nX-A: b\r\n\r\nhello=world"},
        {"ParametersAreFormEncoded", 3, "/q", {{"k~.-_", "a&b=c/\xc3\xa9"}}, "", {{"X", "y"}},
         "PUT /q HTTP/1.1\r\n%HContent-length: 24\r\nX: y\r\n\r\nk~.-_=a%26b%3dc%2f%c3%a9"},
    };
}

TEST_F(HttpClient, RequestsArriveAtAPythonServerAsSpecifiedByTheirCalls) {
    const uint16_t port = host_port(0);
    Server echo(script_server(dir, port, "echo"));
    ASSERT_TRUE(echo.running());
    on_chip([&](Link &link) {
        Got got;
        const zvapi_Net_HTTPc_Handle_t h = connected_session(link, got, port, 512);
        ASSERT_NE(h, 0u);
        const std::string host = "Host: 10.0.2.2:" + std::to_string(port) + "\r\n";
        for (const RequestCase &c : request_cases()) {
            SCOPED_TRACE(c.name);
            for (const auto &p : c.params) ASSERT_EQ(zvapi_Net_HTTPc_Set_Param(h, p.first.c_str(), p.second.c_str()), 0);
            // An empty body means that Set_Body is not called at all, so those cases show what a
            // request without a body looks like.
            if (!c.body.empty()) {
                ASSERT_EQ(zvapi_Net_HTTPc_Set_Body(h, c.body.data(), uint32_t(c.body.size())), 0);
            }
            for (const auto &f : c.fields)
                ASSERT_EQ(zvapi_Net_HTTPc_Add_Header_Field(h, f.first.c_str(), f.second.c_str()), 0);
            ASSERT_EQ(request(link, h, c.cmd, c.url, got), 0);
            std::string want = c.want;
            want.replace(want.find("%H"), 2, host);
            EXPECT_EQ(got.final_state, 0);
            EXPECT_EQ(got.code, 200u);
            // The server returns the request as its response body, so this one comparison covers
            // the order of the lines, their spelling and the lower case of the escapes.
            EXPECT_EQ(text(got), want);
        }
        EXPECT_EQ(zvapi_Net_HTTPc_Free_Session(h), 0);
    });
}

// A response as raw bytes and what the callback must have seen by its end. A code of 0 goes with a
// header that never completed, and a final_length of -1 leaves the length unchecked.
struct ResponseCase {
    const char *name;
    uint32_t cmd;
    std::string wire;
    bool close_after;
    int32_t final_state;
    uint32_t code;
    std::string body;
    int64_t final_length;
};

TEST_F(HttpClient, ScriptedResponsesReachTheCallbackWithTheirStates) {
    // Sessions here have a header buffer of 512 bytes, which the 629 bytes of the header with 600
    // fill characters exceed. The chunk size 1a is hexadecimal for the 26 letters that follow it.
    const std::vector<ResponseCase> cases = {
        {"ContentLengthZeroIsOneCallback", 1, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 0, 200, "", 0},
        {"HeadKeepsTheLengthWithoutData", 5, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", false, 0, 200, "",
         1000},
        {"StatusNinetyNineIsInvalid", 1, "HTTP/1.1 99 Odd\r\nContent-Length: 0\r\n\r\n", false, -5, 99, "", -1},
        {"NeitherLengthNorChunkedEndsAtTheHeader", 1, "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nnot delivered", false, 0,
         200, "", 0},
        {"HeaderLargerThanItsBuffer", 1, "HTTP/1.1 200 OK\r\nX-Fill: " + std::string(600, 'f') + "\r\n\r\n", false,
         -6, 0, "", -1},
        {"SizeLineWithoutLineEnd", 1,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0123456789abcdef0123", false, -7, 200, "", -1},
        {"ServerClosingMidBody", 1, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", true, -8, 200,
         "only this", -1},
        {"ChunkedBody", 1,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", false,
         0, 200, "abcdefghijklmnopqrstuvwxyz", 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const ResponseCase &c = cases[i];
        SCOPED_TRACE(c.name);
        // The index alternates between 1 and 2, so a case's server never uses the port index of
        // the case just before it.
        const uint16_t port = host_port(uint16_t(1 + (i % 2)));
        const std::string file = dir.write("resp" + std::to_string(i), c.wire);
        Server srv(script_server(dir, port, c.close_after ? "rawclose" : "raw", file));
        ASSERT_TRUE(srv.running());
        // Each case gets a freshly started client and a new session. A fatal failure in here ends
        // only this lambda, so the remaining cases still run.
        on_chip([&](Link &link) {
            Got got;
            const zvapi_Net_HTTPc_Handle_t h = connected_session(link, got, port);
            ASSERT_NE(h, 0u);
            ASSERT_EQ(request(link, h, c.cmd, "/x", got), 0);
            // later bytes (if any) would reach the callback within this time
            n.pump(link, [] { return false; }, 200);
            // The callback fills these fields too, so they are read under its mutex.
            std::lock_guard<std::mutex> l(got.mu);
            EXPECT_EQ(got.final_state, c.final_state);
            EXPECT_EQ(got.states.back(), c.final_state);
            // Exactly one state other than 1 may occur, and the line above requires the last state
            // to be the final one. Together they rule out a data call after the end as well as a
            // second end.
            EXPECT_EQ(std::count_if(got.states.begin(), got.states.end(), [](int32_t s) { return s != 1; }), 1)
                << "one final call";
            EXPECT_EQ(got.code, c.code);
            EXPECT_EQ(text(got), c.body);
            if (c.final_length >= 0) {
                EXPECT_EQ(int64_t(got.last_length), c.final_length);
            }
            if (c.final_state == 0) {
                // The header must arrive with its blank line, hence the 4 added for the line ends
                // that close it. It is compared only for successful responses, since a failed one
                // may never have had a whole header.
                EXPECT_EQ(got.header, c.wire.substr(0, c.wire.find("\r\n\r\n") + 4));
            }
            EXPECT_EQ(zvapi_Net_HTTPc_Free_Session(h), 0);
        });
    }
}

TEST_F(HttpClient, ABodyOfFourMegabytesArrivesByteExactThroughAPausedReader) {
    const uint16_t port = host_port(0);
    const size_t size = 4u << 20;
    Server srv(script_server(dir, port, "big", std::to_string(size)));
    ASSERT_TRUE(srv.running());
    on_chip([&](Link &link) {
        Got got;
        got.pause_ms = 3000;   // the reader stops at its first data while the server keeps writing
        const zvapi_Net_HTTPc_Handle_t h = connected_session(link, got, port);
        ASSERT_NE(h, 0u);
        got.clear();
        // The pause is set after clear() so that it holds whatever clear() resets. For the same
        // reason request() is not used below: it would clear got once more.
        got.pause_ms = 3000;
        ASSERT_EQ(run_call(n, link, [&] { return zvapi_Net_HTTPc_Request(h, 1, "/big"); }), 0);
        ASSERT_TRUE(n.pump(link, [&] { return got.ended.load(); }, 120000)) << got.body.size() << " bytes";
        EXPECT_EQ(got.final_state, 0);
        const Bytes want = pattern(size);
        // The size is asserted first, so a short body fails with two numbers. The bytes are then
        // compared as a plain truth value, which keeps the contents out of the failure output.
        ASSERT_EQ(got.body.size(), want.size());
        EXPECT_TRUE(got.body == want) << "byte-exact";
        EXPECT_EQ(zvapi_Net_HTTPc_Free_Session(h), 0);
    });
}

TEST_F(HttpClient, AChunkedBodyArrivesByteExact) {
    const uint16_t port = host_port(0);
    const size_t size = 300000;
    Server srv(script_server(dir, port, "chunked", std::to_string(size)));
    ASSERT_TRUE(srv.running());
    on_chip([&](Link &link) {
        Got got;
        const zvapi_Net_HTTPc_Handle_t h = connected_session(link, got, port);
        ASSERT_NE(h, 0u);
        ASSERT_EQ(request(link, h, 1, "/c", got, 60000), 0);
        EXPECT_EQ(got.final_state, 0);
        EXPECT_TRUE(got.body == pattern(size)) << got.body.size() << " bytes";
        EXPECT_EQ(zvapi_Net_HTTPc_Free_Session(h), 0);
    });
}

TEST_F(HttpClient, SessionLimitsTimeOutsAndBusyRequests) {
    const uint16_t port = host_port(0);
    Server srv(script_server(dir, port, "silent"));
    ASSERT_TRUE(srv.running());
    on_chip([&](Link &link) {
        Got got;
        // None of the refused calls may use up a session: after these three, and another refusal
        // in between, all four sessions below must still be granted.
        EXPECT_EQ(zvapi_Net_HTTPc_New_Session(2999, 0, Got::cb, &got, 64, 64), 0u) << "below the minimum time-out";
        EXPECT_EQ(zvapi_Net_HTTPc_New_Session(0, 0, nullptr, &got, 64, 64), 0u);
        EXPECT_EQ(zvapi_Net_HTTPc_New_Session(0, 0, Got::cb, &got, 0, 64), 0u);
        zvapi_Net_HTTPc_Handle_t hs[4];
        // Only this session goes on to connect, so it gets the shortest time-out that is accepted
        // and room for a real header.
        hs[0] = zvapi_Net_HTTPc_New_Session(3000, 0, Got::cb, &got, 64, 512);
        hs[1] = zvapi_Net_HTTPc_New_Session(0, 0, Got::cb, &got, 64, 64);
        EXPECT_EQ(zvapi_Net_HTTPc_New_Session(1, 0, Got::cb, &got, 64, 64), 0u) << "below the minimum time-out";
        hs[2] = zvapi_Net_HTTPc_New_Session(0, 0, Got::cb, &got, 64, 64);
        hs[3] = zvapi_Net_HTTPc_New_Session(0, 0, Got::cb, &got, 64, 64);
        for (zvapi_Net_HTTPc_Handle_t h : hs) EXPECT_NE(h, 0u);
        EXPECT_EQ(zvapi_Net_HTTPc_New_Session(0, 0, Got::cb, &got, 64, 64), 0u) << "a fifth session";
        // The session is not connected, yet the unknown command gives -7 and the null URL below
        // gives -1. Both arguments are thus checked before the connection, whose absence gives -3.
        EXPECT_EQ(zvapi_Net_HTTPc_Request(hs[1], 7, "/"), -7);
        EXPECT_EQ(zvapi_Net_HTTPc_Request(hs[1], 1, "/"), -3) << "not connected";
        EXPECT_EQ(zvapi_Net_HTTPc_Request(0, 1, "/"), -1);
        EXPECT_EQ(zvapi_Net_HTTPc_Request(hs[1], 1, nullptr), -1);

        // a silent server: the 3,000 ms time-out ends the response (the time-outs
        // are looked at every 500 ms; the upper bound leaves a loaded machine's
        // scheduling room and still tells the time-out from the test's own bound)
        const zvapi_Net_HTTPc_Handle_t h = hs[0];
        ASSERT_EQ(connect(link, h, port), 0);
        uint64_t sent_at = 0;
        ASSERT_EQ(run_call(n, link, [&] {
                      const int32_t rc = zvapi_Net_HTTPc_Request(h, 1, "/");
                      // The time is taken on the calling side as soon as the request returns.
                      // Taken only after run_call, it could start late and make the measured wait
                      // shorter than the time-out.
                      sent_at = httpc_time_ms();
                      return rc;
                  }),
                  0);
        // Called directly, without pumping the network, because it has to be refused while the
        // first response is still outstanding.
        EXPECT_EQ(zvapi_Net_HTTPc_Request(h, 1, "/"), -6) << "a response is pending";
        ASSERT_TRUE(n.pump(link, [&] { return got.ended.load(); }, 30000));
        const uint64_t took = httpc_time_ms() - sent_at;
        EXPECT_EQ(got.final_state, -4);
        EXPECT_GE(took, 3000u);
        // The time-out plus one 500 ms look gives 3,500 ms, and the slack raises the limit to
        // 7,500 ms, well below the 30,000 ms the pump would wait.
        EXPECT_LE(took, 3500u + kLoadSlackMs);
        // After a time-out the session stays disconnected and needs a new connect. After a close
        // by the server, the next request connects by itself, as the following test shows.
        EXPECT_EQ(zvapi_Net_HTTPc_Request(h, 1, "/"), -3) << "the session was disconnected";
        for (zvapi_Net_HTTPc_Handle_t k : hs) EXPECT_EQ(zvapi_Net_HTTPc_Free_Session(k), 0);
        EXPECT_EQ(zvapi_Net_HTTPc_Free_Session(hs[0]), -7) << "freed already";
    });
}

TEST_F(HttpClient, AServerThatClosesFlagsTheSessionWhichReconnectsForTheNextRequest) {
    const uint16_t port = host_port(0);
    // The header promises 10 bytes but only 5 follow before the server closes, so each response
    // ends with -8 after delivering what did arrive.
    const std::string file = dir.write("r", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
    Server srv(script_server(dir, port, "rawclose", file));
    ASSERT_TRUE(srv.running());
    on_chip([&](Link &link) {
        Got got;
        const zvapi_Net_HTTPc_Handle_t h = zvapi_Net_HTTPc_New_Session(0, 0, Got::cb, &got, 64, 512);
        ASSERT_EQ(connect(link, h, port), 0);
        ASSERT_EQ(request(link, h, 1, "/", got), 0);
        EXPECT_EQ(got.final_state, -8);
        EXPECT_EQ(text(got), "12345");
        // the next request connects again by itself
        ASSERT_EQ(request(link, h, 1, "/", got), 0);
        EXPECT_EQ(got.final_state, -8);
        // The text is the same five bytes, not ten, because request() clears got. It can only come
        // from a second connection, as the server closed the first.
        EXPECT_EQ(text(got), "12345");
        EXPECT_EQ(zvapi_Net_HTTPc_Free_Session(h), 0);
    });
}

TEST_F(HttpClient, ConnectPollsFifteenTimesThenFailsAfterSevenAndAHalfSeconds) {
    on_chip([&](Link &link) {
        Got got;
        const zvapi_Net_HTTPc_Handle_t h = zvapi_Net_HTTPc_New_Session(0, 0, Got::cb, &got, 64, 64);
        // an address in the network that nobody answers: the connect stays in progress
        const uint64_t t0 = httpc_time_ms();
        const int32_t rc = run_call(n, link, [&] { return zvapi_Net_HTTPc_Connect(h, "10.0.2.77", 80); });
        const uint64_t took = httpc_time_ms() - t0;
        EXPECT_EQ(rc, -3);
        EXPECT_GE(took, 7490u);   // 15 polls of 500 ms (the clock reads whole milliseconds)
        // The limit comes to 11,700 ms with the slack. The lower bound is the one that proves the
        // fifteen polls.
        EXPECT_LE(took, 7700u + kLoadSlackMs);
        // A failed connect leaves the session in place, so it still has to be freed and the free
        // succeeds.
        EXPECT_EQ(zvapi_Net_HTTPc_Free_Session(h), 0);
    });
}

TEST_F(HttpClient, SetParamBeyondTheBodyIsRefusedAndLeavesTheBodyUnchanged) {
    const uint16_t port = host_port(0);
    Server echo(script_server(dir, port, "echo"));
    on_chip([&](Link &link) {
        Got got;
        // The body buffer has 16 bytes, 15 of them usable, and the header buffer 64. The sizes are
        // this small so that the calls below cross the limits by little.
        const zvapi_Net_HTTPc_Handle_t h = zvapi_Net_HTTPc_New_Session(0, 0, Got::cb, &got, 16, 64);
        ASSERT_EQ(zvapi_Net_HTTPc_Set_Param(h, "a", "1"), 0);
        EXPECT_EQ(zvapi_Net_HTTPc_Set_Param(h, "long", "value value"), -7);
        EXPECT_EQ(zvapi_Net_HTTPc_Set_Param(h, "b", "x y"), 0);   // 3 + 8 = 11 of 16 (one kept for a zero)
        // The two stored parameters take at least 9 of the 15 usable bytes, and "&c=1234" needs 7
        // more, so this is refused even by the tightest count.
        EXPECT_EQ(zvapi_Net_HTTPc_Set_Param(h, "c", "1234"), -7);
        EXPECT_EQ(zvapi_Net_HTTPc_Set_Body(h, "0123456789abcdefg", 17), -7);
        // The line would be 8 bytes of name and separator, 60 of value and 2 of line end, 70 in
        // all against a buffer of 64.
        EXPECT_EQ(zvapi_Net_HTTPc_Add_Header_Field(h, "X-Name", std::string(60, 'v').c_str()), -7);
        ASSERT_EQ(connect(link, h, port), 0);
        ASSERT_EQ(request(link, h, 1, "/p", got), 0);
        // The 26 characters are the request line up to its carriage return. Anything a refused
        // call had left in the body would show up in the query.
        EXPECT_EQ(text(got).substr(0, 26), "GET /p?a=1&b=x+y HTTP/1.1\r");
        EXPECT_EQ(zvapi_Net_HTTPc_Free_Session(h), 0);
    });
}

// Adds the kind of proxy as a test parameter to the same fixture, so one test body runs against
// both proxies.
class HttpClientProxy : public HttpClient, public ::testing::WithParamInterface<ProxyKind> {};

TEST_P(HttpClientProxy, AGetThroughAPlainProxyArrivesWhole) {
    const bool script = GetParam() == ProxyKind::script;
    // Only tinyproxy depends on an installed program; the scripted proxy's run is not skipped. The
    // check comes before any server is started.
    if (!script && access("/usr/bin/tinyproxy", X_OK) != 0)
        GTEST_SKIP() << "tinyproxy is not installed (scripts/setup installs it)";
    const uint16_t port = host_port(0), proxy_port = host_port(1);
    const size_t size = 1u << 20;
    Server srv(script_server(dir, port, "big", std::to_string(size)));
    Server proxy(script ? proxy_server(dir, proxy_port) : tinyproxy_server(dir, proxy_port), 500, proxy_port);
    ASSERT_TRUE(srv.running());
    ASSERT_TRUE(proxy.running());
    on_chip([&](Link &link) {
        Got got;
        const zvapi_Net_HTTPc_Handle_t h = zvapi_Net_HTTPc_New_Session(0, 0, Got::cb, &got, 256, 512);
        EXPECT_EQ(zvapi_Net_HTTPc_Proxy_Connect(h, kHost, proxy_port, 1), -7) << "secure without a TLS object";
        // This first call opens the connection to the proxy, so the network is pumped while it
        // runs. The second call names the target behind the proxy and returns without pumping.
        ASSERT_EQ(run_call(n, link, [&] { return zvapi_Net_HTTPc_Proxy_Connect(h, kHost, proxy_port, 0); }), 0);
        // the proxy runs on the host: its targets are the host's loopback
        ASSERT_EQ(zvapi_Net_HTTPc_Proxy_Connect(h, "127.0.0.1", port, 0), 0);
        // A plain proxy learns the target from the request line, so the URL is given in its
        // absolute form.
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big";
        ASSERT_EQ(request(link, h, 1, url, got, 60000), 0);
        EXPECT_EQ(got.final_state, 0);
        EXPECT_TRUE(got.body == pattern(size)) << got.body.size() << " bytes";
        const std::string log = slurp(dir.path + "/proxy.log"), line = "GET " + url + " HTTP/1.1";
        // The scripted proxy's log must be this one line, which also proves that there was a
        // single request. The other proxy's log may hold more, so it is only searched.
        if (script) EXPECT_EQ(log, line + "\n");
        else EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(zvapi_Net_HTTPc_Free_Session(h), 0);
    });
}

INSTANTIATE_TEST_SUITE_P(Proxies, HttpClientProxy, ::testing::Values(ProxyKind::script, ProxyKind::tinyproxy),
                         [](const auto &info) { return proxy_name(info.param); });

TEST_F(HttpClient, ALargeRequestIsSentInChunksOfTwoThousandBytesFourHundredMillisecondsApart) {
    const uint16_t port = host_port(0);
    Server echo(script_server(dir, port, "echo"));
    ASSERT_TRUE(echo.running());
    on_chip([&](Link &link) {
        Got got;
        const zvapi_Net_HTTPc_Handle_t h = connected_session(link, got, port, 8192);
        ASSERT_NE(h, 0u);
        // With a five-digit port the header takes 71 bytes, so 4,971 go out as chunks of 2,000,
        // 2,000 and 971.
        const std::string body(4900, 'b');
        ASSERT_EQ(zvapi_Net_HTTPc_Set_Body(h, body.data(), uint32_t(body.size())), 0);
        // One caller field removes the default lines, which keeps the header short and its size
        // easy to work out.
        ASSERT_EQ(zvapi_Net_HTTPc_Add_Header_Field(h, "X", "y"), 0);
        got.clear();
        uint64_t took = 0;
        ASSERT_EQ(run_call(n, link, [&] {
                      const uint64_t t0 = httpc_time_ms();
                      const int32_t rc = zvapi_Net_HTTPc_Request(h, 2, "/up");
                      // Measured inside the call, so the time is that of the request itself, which
                      // returns only after its pauses.
                      took = httpc_time_ms() - t0;
                      return rc;
                  }),
                  0);
        // header and body come to 5,000 bytes: three chunks, two pauses
        const std::string head = "POST /up HTTP/1.1\r\nHost: 10.0.2.2:" + std::to_string(port) +
                                 "\r\nContent-length: 4900\r\nX: y\r\n\r\n";
        // Two pauses of 400 ms make 800 ms; sending in two chunks would need only one pause and
        // could finish in half the time.
        EXPECT_GE(took, 800u);
        EXPECT_LT(took, 1200u + kLoadSlackMs);   // the chunk count is checked by the sizes below
        ASSERT_TRUE(n.pump(link, [&] { return got.ended.load(); }, 30000));
        EXPECT_EQ(text(got), head + body);
        EXPECT_GT(head.size() + body.size(), 4000u) << "more than two chunks";
        EXPECT_LE(head.size() + body.size(), 6000u) << "at most three chunks";
        EXPECT_EQ(zvapi_Net_HTTPc_Free_Session(h), 0);
    });
}

TEST_F(HttpClient, ANameResolvesThroughDnsmasqOnTheDefaultDnsInterfaceAndAnUnknownOneGivesMinusThree) {
    if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed (scripts/setup installs it)";
    const uint16_t port = host_port(0), dns_port = host_port(2);
    const std::string hosts = dir.write("hosts", "10.0.2.2 peer.test\n");
    // The options keep the machine's own resolver settings and hosts file out, and names under
    // test are answered from the given file alone. An unknown name therefore fails here instead of
    // being forwarded.
    Server dns({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                "--addn-hosts=" + hosts, "--listen-address=127.0.0.1", "--bind-interfaces",
                "--port=" + std::to_string(dns_port), "--local=/test/", "--user=root", "--pid-file="}, 500, dns_port);
    Server echo(script_server(dir, port, "echo"));
    ASSERT_TRUE(dns.running());
    ASSERT_TRUE(n.net.set_dns("127.0.0.1:" + std::to_string(dns_port)));
    on_chip([&](Link &link) {
        ASSERT_EQ(zvapi_Net_DNSc_Command(ZVAPI_DNSC_START), 0);
        ASSERT_EQ(zvapi_Net_DNSc_Add_Server_on_iface("10.0.2.3", ZVAPI_DNSC_ANY_SLOT, "rmnet_data0"), 0);
        Got got;
        const zvapi_Net_HTTPc_Handle_t h = zvapi_Net_HTTPc_New_Session(0, 0, Got::cb, &got, 64, 512);
        // An unresolved name gives the same -3 as a connect that fails, and the session stays
        // usable for the next connect.
        EXPECT_EQ(run_call(n, link, [&] { return zvapi_Net_HTTPc_Connect(h, "nothing.test", port); }), -3);
        ASSERT_EQ(run_call(n, link, [&] { return zvapi_Net_HTTPc_Connect(h, "peer.test", port); }), 0);
        ASSERT_EQ(zvapi_Net_HTTPc_Add_Header_Field(h, "X", "y"), 0);
        ASSERT_EQ(request(link, h, 1, "/", got), 0);
        // The host line carries the name given to the connect, not the address it resolved to.
        EXPECT_EQ(text(got), "GET / HTTP/1.1\r\nHost: peer.test:" + std::to_string(port) +
                                 "\r\nContent-length: 0\r\nX: y\r\n\r\n");
        EXPECT_EQ(zvapi_Net_HTTPc_Free_Session(h), 0);
    });
}

TEST(HttpPort, LockWithoutUseTakesNothingAndSelectRefusesWriteSets) {
    // With the use flag at 0 the null mutex is not looked at and the call succeeds; with the flag
    // at 1 the same null is an error.
    EXPECT_EQ(httpc_mutex_lock(nullptr, 0, 0), 0);
    EXPECT_EQ(httpc_mutex_unlock(nullptr, 0), 0);
    EXPECT_EQ(httpc_mutex_lock(nullptr, 1, 0), -1);
    // An empty set is enough: the select is refused because a write or except set is given at all.
    zv_fd_set w{};
    EXPECT_EQ(httpc_select(nullptr, &w, nullptr, 10), -1);
    EXPECT_EQ(httpc_select(nullptr, nullptr, &w, 10), -1);
    // A null set gives -1, not 0, so a caller that tests only for non-zero would take the
    // descriptor as set.
    EXPECT_EQ(httpc_fd_isset(1, nullptr), -1);
}

}  // namespace
