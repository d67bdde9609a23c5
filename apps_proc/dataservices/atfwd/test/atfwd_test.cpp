// The AT-forwarding daemon and the AT handler's tables against the modem's
// AT-forwarding service in this process, over the real router; the modem's
// AT processor's part is played by calling the service as it does.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "at_handler.h"
#include "atfwd.h"
#include "atfwd_test_chip.h"
#include "atfwd_testing.h"
#include "atfwd_v01.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "modem_atfwd.h"
#include "rcinit_testing.h"
#include "sim_kernel.h"
#include "timer.h"
#include "timer_test_util.h"
#include "zvmi_test_chip.h"

namespace {

using zvmi_test::Env;
using Piece = modem_svc::AtfwdService::Piece;

// sim_clock_now() counts per second, used to turn a time-out in seconds into clock counts: 5 s are
// 96,000,000.
constexpr uint64_t kCountsPerS = 19200000;

// Waits in the chip's time (virtual: the bound costs nothing when met).
bool until(const std::function<bool()> &pred, uint32_t bound_ms = 5000) { return zvmi_test::wait_for(pred, bound_ms); }
// The handle a forwarded command carries unless a test gives another. The response made by hand in
// BadInputIsRefusedAndLogged uses 99, so that it cannot match a waiting line.
constexpr uint32_t kHandle = 7;

// What the handlers saw and how they answer.
struct Handlers {
    // Held while a handler writes calls, params and count. The fields that say how to answer are
    // set by the test before it forwards a command.
    std::mutex mu;
    std::vector<std::string> calls;          // "test +zvtest", "set +ZVTEST", ...
    std::vector<std::string> params;         // of the last set
    // -1 until a set handler has run, so a set with no parameters (0) can be told from no set at
    // all.
    int count = -1;
    int result = 0;                          // what the handler returns
    // When false the command stays pending after the handler returns 0, which the time-out and
    // bad-handle tests need.
    bool answer = true;                      // it answers at once
    std::string text;                        // with this text (empty: none)
    int resp_result = 1;
    // Starts at 99, so a 0 shows that record() did send a response and that it was accepted.
    int send_rc = 99;
};
Handlers h;

// The body shared by the handlers: it logs the call, answers if told to, then returns the chosen
// result. The inner block releases the lock before atfwd_send_resp, so the daemon is not called
// with the log locked.
int record(const char *what, const char *name, at_cmd_params *p) {
    {
        std::lock_guard<std::mutex> g(h.mu);
        h.calls.push_back(std::string(what) + " " + name);
        // Only the set form looks at the parameters; the other forms leave count and params as the
        // last set left them. The strings are copied so the test can compare them after the
        // handler has returned.
        if (std::string(what) == "set") {
            h.count = p->count;
            h.params.clear();
            for (uint16_t i = 0; i < p->count; ++i) h.params.push_back(p->params[i]);
        }
    }
    // The response goes out from inside the handler, under the name as it was received, so
    // "+zvtest" has to find the command registered as "+ZVTEST".
    if (h.answer) h.send_rc = atfwd_send_resp(name, h.text.empty() ? nullptr : h.text.c_str(), h.resp_result);
    return h.result;
}

int on_test(const char *n, at_cmd_params *p) { return record("test", n, p); }
int on_set(const char *n, at_cmd_params *p) { return record("set", n, p); }
int on_exec(const char *n, at_cmd_params *p) { return record("exec", n, p); }
int on_read(const char *n, at_cmd_params *p) { return record("read", n, p); }
// Logs a word of its own so a test can tell that the second "+ZVTWO" row was used.
int on_read2(const char *n, at_cmd_params *p) { return record("read2", n, p); }

// The slots are test, set, exec and read, reached by ops 7, 11, 1 and 5. "+ZVTWO" is split over
// two rows so that a read has to go past the first row's null slot to the second.
const at_cmd_entry kRows[] = {
    {"+ZVTEST", on_test, on_set, on_exec, on_read},
    {"+ZVTWO", on_test, nullptr, nullptr, nullptr},
    {"+ZVTWO", nullptr, nullptr, nullptr, on_read2},
};
// Static because cmd_list_extend links the element itself rather than a copy. with_daemon fills it
// anew on each run, which also clears the link of the run before.
at_cmd_table g_table;

using atfwd_test::Answer;

// What differs before the daemon starts: files writes its settings files, which have to be there
// when it reads them at start-up, and service_down keeps the service away until the test calls
// up().
struct Boot {
    std::function<void()> files;
    bool service_down = false;
};

// The timer services, then the daemon in start-up group 2 with the test's
// table listed.
void with_daemon(const Boot &boot, const std::function<void(Env &, modem_svc::AtfwdService &)> &body) {
    zvmi_test::run([&](Env &env) {
        efs_pending_reset();
        if (boot.files) boot.files();
        // Has to come before cmd_list_extend: it also forgets the handler's tables, so a later
        // reset would drop the test's table.
        atfwd_testing_reset();
        {
            std::lock_guard<std::mutex> g(h.mu);
            h.calls.clear();
            h.params.clear();
            h.count = -1;
        }
        h.result = 0;
        h.answer = true;
        h.text.clear();
        h.resp_result = 1;
        g_table = at_cmd_table{nullptr, uint16_t(sizeof kRows / sizeof kRows[0]), kRows};
        at_cmd_table *t = &g_table;
        // Listed before the daemon starts, so the names are there to register when the service is
        // found. The list takes the element over and shows it by setting the caller's pointer to
        // null.
        ASSERT_TRUE(cmd_list_extend(&t));
        EXPECT_EQ(t, nullptr);
        modem_svc::AtfwdService &svc = env.services.atfwd();
        if (boot.service_down) svc.down();
        atfwd_test::start_daemon();
        if (!boot.service_down) {
            // The modem holds four names: the built-in +CFUN and $ZVPWRDN, then the two from the
            // table. The daemon's own count is 2, since the built-in ones are not in it.
            ASSERT_TRUE(until([&] { return svc.names().size() == 4; }, 5000));
            EXPECT_EQ(svc.names(), (std::vector<std::string>{"+CFUN", "$ZVPWRDN", "+ZVTEST", "+ZVTWO"}));
            EXPECT_EQ(atfwd_testing_names(), 2u);   // the two rows of "+ZVTWO" share one name record
        }
        body(env, svc);
        rcinit_test::finish_in_kernel();
        timer_test::release_devices();
    });
}

// The caller owns the Answer and has to keep it until the line is answered, because the service's
// callback writes into it; the tests hold it in a unique_ptr.
Answer *forward(modem_svc::AtfwdService &svc, uint32_t op, const std::string &name, const std::string &params = "",
                uint32_t handle = kHandle) {
    return atfwd_test::forward(svc, op, name, params, handle);
}

// The default bound of 3 s is far below the default response time-out of 60 s, so an ERROR seen
// within it did not come from the time-out.
bool answered(Answer *a, int ms = 3000) { return atfwd_test::answered(a, uint32_t(ms)); }

// Takes the log and leaves it empty, so each check sees only the calls made since the one before.
std::vector<std::string> calls() {
    std::lock_guard<std::mutex> g(h.mu);
    return std::exchange(h.calls, {});
}

// Builds the parameter field as the modem sends it: each parameter ends in a NUL and an empty
// string ends the list. {"1", "3"} becomes the five bytes 1, NUL, 3, NUL, NUL. The NUL is added as
// a one-character string because the literal "\0" would append nothing.
std::string list(const std::vector<std::string> &params) {
    std::string out;
    for (const std::string &p : params) out += p + std::string(1, '\0');
    return out + std::string(1, '\0');
}

TEST(AtfwdDaemon, EachOperationReachesItsRowsHandlerAndAFailingHandlerOrUnservedNameIsError) {
    with_daemon(Boot(), [](Env &, modem_svc::AtfwdService &svc) {
        // The test form, in lower case, with a text.
        h.text = "+ZVTEST: (0-9)";
        // Names match whatever their case, and the handler gets the name as typed on the line. An
        // OK text gets a CR LF in front and none behind.
        std::unique_ptr<Answer> a(forward(svc, 7, "+zvtest"));
        ASSERT_TRUE(answered(a.get()));
        EXPECT_TRUE(a->ok);
        EXPECT_EQ(a->text, "\r\n+ZVTEST: (0-9)");
        EXPECT_EQ(calls(), std::vector<std::string>{"test +zvtest"});
        EXPECT_EQ(h.send_rc, 0);
        // The set form: the parameters as the modem split them, quotes kept.
        h.text.clear();
        // The comma inside the quotes does not split the second parameter, so the count is 3 and
        // not 4.
        a.reset(forward(svc, 11, "+ZVTEST", list({"1", "\"a,b\"", "3"})));
        ASSERT_TRUE(answered(a.get()));
        EXPECT_TRUE(a->ok);
        EXPECT_EQ(a->text, "");
        EXPECT_EQ(calls(), std::vector<std::string>{"set +ZVTEST"});
        EXPECT_EQ(h.count, 3);
        EXPECT_EQ(h.params, (std::vector<std::string>{"1", "\"a,b\"", "3"}));
        // Twelve parameters reach it; thirteen are ERROR without a call.
        std::vector<std::string> twelve;
        for (int i = 0; i < 12; ++i) twelve.push_back(std::to_string(i));
        a.reset(forward(svc, 11, "+ZVTEST", list(twelve)));
        ASSERT_TRUE(answered(a.get()));
        EXPECT_TRUE(a->ok);
        EXPECT_EQ(h.count, 12);
        EXPECT_EQ(calls().size(), 1u);
        twelve.push_back("12");
        a.reset(forward(svc, 11, "+ZVTEST", list(twelve)));
        ASSERT_TRUE(answered(a.get()));
        EXPECT_FALSE(a->ok);
        EXPECT_EQ(a->text, "");
        EXPECT_TRUE(calls().empty());
        // A handler answering -1 (without a response of its own): ERROR, no text.
        h.answer = false;
        h.result = -1;
        // The handler sends nothing, so the ERROR has to come from its return value; waiting for
        // the time-out would take 60 s and fail the 3 s bound.
        a.reset(forward(svc, 1, "+ZVTEST"));
        ASSERT_TRUE(answered(a.get()));
        EXPECT_FALSE(a->ok);
        EXPECT_EQ(a->text, "");
        EXPECT_EQ(calls(), std::vector<std::string>{"exec +ZVTEST"});
        // A null read slot, then a second row of the same name that serves it.
        h.answer = true;
        h.result = 0;
        a.reset(forward(svc, 5, "+ZvTwo"));
        ASSERT_TRUE(answered(a.get()));
        EXPECT_TRUE(a->ok);
        EXPECT_EQ(calls(), std::vector<std::string>{"read2 +ZvTwo"});
        // An op no row offers ("=" alone) and a name in no table: ERROR.
        a.reset(forward(svc, 3, "+ZVTEST"));
        ASSERT_TRUE(answered(a.get()));
        EXPECT_FALSE(a->ok);
        // Registered with the handler's callback but listed in no table: the modem forwards it and
        // the handler finds no row. The empty call log at the end covers the refused op 3 as well.
        ASSERT_EQ(atfwd_reg_cmds("+ZVNONE", at_handler_fwd_cb), 0);
        ASSERT_TRUE(until([&] { return svc.names().size() == 5; }));
        a.reset(forward(svc, 1, "+ZVNONE"));
        ASSERT_TRUE(answered(a.get()));
        EXPECT_FALSE(a->ok);
        EXPECT_EQ(a->text, "");
        EXPECT_TRUE(calls().empty());
    });
}

TEST(AtfwdDaemon, LongAnswersAndUrcsGoInPiecesAndTheLineGetsTheTextOnce) {
    with_daemon(Boot(), [](Env &, modem_svc::AtfwdService &svc) {
        // A response piece holds up to 99 characters, and the leading CR LF counts. 97 + 2 = 99
        // fits one piece (type 3); 98 + 2 = 100 gives 99 and 1, first (0) and last (1); 296 + 2 =
        // 298 gives three full pieces and 1, with type 2 for those in the middle.
        struct Case {
            size_t chars;
            std::vector<size_t> sizes;
            std::vector<uint8_t> types;
        } cases[] = {
            {97, {99}, {3}},
            {98, {99, 1}, {0, 1}},
            {296, {99, 99, 99, 1}, {0, 2, 2, 1}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.chars);
            std::string text;
            // Running through the alphabet makes a lost, repeated or swapped piece change the
            // joined text.
            for (size_t i = 0; i < c.chars; ++i) text += char('a' + i % 26);
            h.text = text;
            svc.take_pieces();
            std::unique_ptr<Answer> a(forward(svc, 5, "+ZVTEST"));
            ASSERT_TRUE(answered(a.get()));
            EXPECT_TRUE(a->ok);
            EXPECT_EQ(a->text, "\r\n" + text);
            const std::vector<Piece> pieces = svc.take_pieces();
            ASSERT_EQ(pieces.size(), c.sizes.size());
            for (size_t i = 0; i < pieces.size(); ++i) {
                EXPECT_EQ(pieces[i].text.size(), c.sizes[i]) << i;
                EXPECT_EQ(pieces[i].type, c.types[i]) << i;
                EXPECT_EQ(pieces[i].handle, kHandle);
                // The result is repeated in each piece, not only in the last.
                EXPECT_EQ(pieces[i].result, 1);
            }
        }
        // An ERROR text that does not fit one piece is cut the same way.
        h.text = std::string(120, 'e');
        h.resp_result = 0;
        std::unique_ptr<Answer> a(forward(svc, 5, "+ZVTEST"));
        ASSERT_TRUE(answered(a.get()));
        EXPECT_FALSE(a->ok);
        EXPECT_EQ(a->text, "\r\n" + h.text + "\r\n");
        std::vector<Piece> pieces = svc.take_pieces();
        ASSERT_EQ(pieces.size(), 2u);
        EXPECT_EQ(pieces[0].type, 0);
        EXPECT_EQ(pieces[1].type, 1);
        // URCs: 49 characters frame to 63, one piece; 50 to two.
        for (size_t n : {49u, 50u}) {
            ASSERT_EQ(atfwd_send_urc("+M2MEVENT", std::string(n, 'u').c_str()), 0);
            std::vector<std::string> urcs;
            ASSERT_TRUE(until([&] {
                // take_urcs() empties the service's list, so the first result that is not empty is
                // kept and not asked for again.
                if (urcs.empty()) urcs = svc.take_urcs();
                return !urcs.empty();
            }));
            EXPECT_EQ(urcs, std::vector<std::string>{"\r\n+M2MEVENT:" + std::string(n, 'u') + "\r\n"});
            pieces = svc.take_pieces();
            ASSERT_EQ(pieces.size(), n == 49 ? 1u : 2u) << n;
            EXPECT_EQ(pieces[0].text, (std::string("\r\n+M2MEVENT:") + std::string(n, 'u') + "\r\n").substr(0, 63));
            EXPECT_EQ(pieces[0].type, n == 49 ? 3 : 0);
        }
    });
}

int g_ipr_calls = 0;
void on_ipr() { ++g_ipr_calls; }
// Registered directly as the callback of +IPR, without the handler's tables. It is called for
// notices too, such as status 1 with op 0 after a registration, so it answers only when the status
// is 1 and an op is given.
void answer_ipr(int status, const char *name, const char *, int op, int) {
    if (status == 1 && op != 0) atfwd_send_resp(name, h.text.empty() ? nullptr : h.text.c_str(), 1);
}

TEST(AtfwdDaemon, AnOkToASetIprRunsItsPostProcessCallbackAfterTheResponseUnlessItTookPieces) {
    with_daemon(Boot(), [](Env &, modem_svc::AtfwdService &svc) {
        g_ipr_calls = 0;
        // The second argument is the callback that belongs to +IPR. It is set back to null at the
        // end so later tests do not run on_ipr.
        atfwd_set_post_process_cbs(nullptr, on_ipr);
        ASSERT_EQ(atfwd_reg_cmds("+IPR", answer_ipr), 0);
        ASSERT_TRUE(until([&] { return svc.names().size() == 5; }));
        h.text.clear();
        std::unique_ptr<Answer> a(forward(svc, 11, "+IPR", list({"115200"})));
        ASSERT_TRUE(answered(a.get()));
        EXPECT_TRUE(a->ok);
        // The callback runs after the response, so the answer can be seen before the counter has
        // moved; hence a wait and not a plain check.
        ASSERT_TRUE(until([] { return g_ipr_calls == 1; }));
        // The read form does not; nor an OK with more than 97 characters.
        a.reset(forward(svc, 5, "+IPR"));
        ASSERT_TRUE(answered(a.get()));
        // 98 characters and the leading CR LF make 100, one more than a piece holds, so this OK
        // goes in two pieces.
        h.text = std::string(98, 'r');
        a.reset(forward(svc, 11, "+IPR", list({"9600"})));
        ASSERT_TRUE(answered(a.get()));
        // That something does not happen cannot be waited for, so a wrong callback is given 100 ms
        // to show up before the count is checked.
        zvmi_test::sleep_ms(100);
        EXPECT_EQ(g_ipr_calls, 1);
        atfwd_set_post_process_cbs(nullptr, nullptr);
    });
}

TEST(AtfwdDaemon, AnUnansweredCommandIsErrorAfterTheTimeOutOfTheFile) {
    // Without the file the time-out is 60 s. The text is read as decimal even with a leading zero
    // ("0120" is 120, not octal 80), and reading stops at the first character that is no digit
    // ("12ab" is 12).
    struct Case {
        const char *file;   // null: none
        uint32_t seconds;
    } cases[] = {{nullptr, 60}, {"5", 5}, {"0120", 120}, {"12ab", 12}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seconds);
        Boot boot;
        if (c.file != nullptr) {
            boot.files = [&c] {
                // The length is that of the digits alone, so the file has no NUL at its end and
                // the daemon has to go by the size.
                ASSERT_EQ(efs_put("/datatx/atfwd_timeout_value", c.file, uint32_t(strlen(c.file)),
                                  EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC | EFS_O_AUTODIR, 0644),
                          0);
            };
        }
        with_daemon(boot, [&](Env &, modem_svc::AtfwdService &svc) {
            EXPECT_EQ(atfwd_testing_timeout_s(), c.seconds);
            h.answer = false;
            const uint64_t start = sim_clock_now();
            std::unique_ptr<Answer> a(forward(svc, 1, "+ZVTEST"));
            // The bound lies 5 s past the expected time-out, so an answer that comes too late is
            // reported by the range check below rather than as no answer.
            ASSERT_TRUE(answered(a.get(), int(c.seconds + 5) * 1000));
            EXPECT_FALSE(a->ok);
            EXPECT_EQ(a->text, "");
            const uint64_t took = a->at - start;
            // Never early, and less than one second late: for 5 s between 96,000,000 and
            // 115,200,000 counts. The time was taken when the answer arrived, so the polling of
            // the wait does not add to it.
            EXPECT_GE(took, uint64_t(c.seconds) * kCountsPerS);
            EXPECT_LT(took, uint64_t(c.seconds) * kCountsPerS + kCountsPerS);
            // A late answer, and one for a name never registered.
            EXPECT_EQ(atfwd_send_resp("+ZVTEST", "late", 1), ATFWD_NOT_PENDING);
            EXPECT_EQ(atfwd_send_resp("+NOPE", "x", 1), ATFWD_NOT_REGISTERED);
        });
    }
}

struct Notices {
    std::mutex mu;
    std::vector<std::string> got;
};
Notices g_notices;
// Writes the arguments as status/op/name/last, so one string comparison checks the four of them; a
// null name shows as empty.
void notice_cb(int status, const char *name, const char *, int op, int last) {
    std::lock_guard<std::mutex> g(g_notices.mu);
    g_notices.got.push_back(std::to_string(status) + "/" + std::to_string(op) + "/" + (name ? name : "") + "/" +
                            std::to_string(last));
}
// Takes the notices and leaves none, so a following wait for a notice cannot be met by an old one.
std::vector<std::string> notices() {
    std::lock_guard<std::mutex> g(g_notices.mu);
    return std::exchange(g_notices.got, {});
}

TEST(AtfwdDaemon, TwentyOneNamesFailWithNothingSentAndSysUpReachesWaitersOnceTheServiceIsUp) {
    Boot boot;
    boot.service_down = true;
    with_daemon(boot, [](Env &, modem_svc::AtfwdService &svc) {
        notices();
        // With the service down with_daemon does not wait for names, so the test has to wait here
        // for the daemon's thread before it posts anything to it.
        ASSERT_TRUE(until([] { return atfwd_get_thread_id() != nullptr; }));
        // Before the service is up: the callback waits.
        ASSERT_EQ(atfwd_reg_cmds(nullptr, notice_cb), 0);
        // Time for a premature notice to arrive, since its absence is what is checked.
        zvmi_test::sleep_ms(200);
        EXPECT_TRUE(notices().empty());
        svc.up();
        ASSERT_TRUE(until([&] { return svc.names().size() == 4; }, 5000));
        ASSERT_TRUE(until([] { return !g_notices.got.empty(); }));
        EXPECT_EQ(notices(), std::vector<std::string>{"1/0/SYS_UP/0"});
        // Once up: at once.
        ASSERT_EQ(atfwd_reg_cmds(nullptr, notice_cb), 0);
        ASSERT_TRUE(until([] { return !g_notices.got.empty(); }));
        EXPECT_EQ(notices(), std::vector<std::string>{"1/0/SYS_UP/0"});
        // Twenty-one names: the failure notice with the whole list, nothing sent.
        std::string names;
        for (int i = 0; i < 21; ++i) names += "+ZVN" + std::to_string(i) + ";";
        // Only registration requests are counted, before and after, so other messages in the
        // service's log do not disturb the comparison.
        size_t requests = 0;
        for (const modem_svc::Header &hd : svc.service().requests()) requests += hd.msg == ZVMI_ATFWD_REG_AT_CMD_REQ;
        ASSERT_EQ(atfwd_reg_cmds(names.c_str(), notice_cb), 0);
        ASSERT_TRUE(until([] { return !g_notices.got.empty(); }));
        EXPECT_EQ(notices(), std::vector<std::string>{"0/1/" + names + "/0"});
        size_t after = 0;
        for (const modem_svc::Header &hd : svc.service().requests()) after += hd.msg == ZVMI_ATFWD_REG_AT_CMD_REQ;
        EXPECT_EQ(after, requests);
        EXPECT_EQ(svc.names().size(), 4u);
        // Twenty go in one request; their notice names the last and the count.
        names.clear();
        for (int i = 0; i < 20; ++i) names += "+ZVN" + std::to_string(i) + ";";
        ASSERT_EQ(atfwd_reg_cmds(names.c_str(), notice_cb), 0);
        ASSERT_TRUE(until([] { return !g_notices.got.empty(); }));
        // The four names from before stay, so the modem then holds 24.
        EXPECT_EQ(notices(), std::vector<std::string>{"1/0/+ZVN19/20"});
        EXPECT_EQ(svc.names().size(), 24u);
        // Deregistering one tells its callback.
        ASSERT_EQ(atfwd_dereg_cmds("+ZVN3"), 0);
        ASSERT_TRUE(until([] { return !g_notices.got.empty(); }));
        EXPECT_EQ(notices(), std::vector<std::string>{"0/0/+ZVN3/0"});
        EXPECT_EQ(svc.names().size(), 23u);
    });
}

TEST(AtfwdDaemon, AfterTheServiceWentDownAndUpEverythingIsRegisteredAgain) {
    with_daemon(Boot(), [](Env &, modem_svc::AtfwdService &svc) {
        // The second round shows that registering again does not add up: a record left over from
        // the first would make the counts grow.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            svc.down();
            // The modem forgets the names when the service goes down, so the four seen after up()
            // were registered afresh.
            EXPECT_TRUE(svc.names().empty());
            // Leaves the daemon time to notice the loss before the service is back.
            zvmi_test::sleep_ms(200);
            svc.up();
            ASSERT_TRUE(until([&] { return svc.names().size() == 4; }));
            // Registered again, the names keep one record each.
            EXPECT_EQ(atfwd_testing_names(), 2u);
            h.text = "+ZVTEST: again";
            std::unique_ptr<Answer> a(forward(svc, 5, "+ZVTEST"));
            ASSERT_TRUE(answered(a.get()));
            EXPECT_TRUE(a->ok);
            EXPECT_EQ(a->text, "\r\n+ZVTEST: again");
        }
        // Deregistered once, a name registered at every service-up is gone
        // here as it is on the modem.
        ASSERT_EQ(atfwd_dereg_cmds("+ZVTWO"), 0);
        ASSERT_TRUE(until([&] { return svc.names().size() == 3; }));
        ASSERT_TRUE(until([] { return atfwd_testing_names() == 1u; }));
        EXPECT_EQ(atfwd_send_resp("+ZVTWO", "x", 1), ATFWD_NOT_REGISTERED);
    });
}

TEST(AtfwdDaemon, OnlyTheResetFormOfCfunRestartsTheOthersAreAnsweredHere) {
    with_daemon(Boot(), [](Env &, modem_svc::AtfwdService &svc) {
        // The rows run in order and build on each other: a read shows the level of the last
        // accepted set, 1 at the start, then 0, then 4. The five refused rows in between leave it
        // at 4. The reset form "1","1" comes last because it restarts, and its single piece has
        // type 0 instead of 3.
        struct Case {
            uint32_t op;
            std::vector<std::string> params;
            bool ok;
            std::string text;
            uint8_t piece;   // the first piece's type: 0 only before a restart
        } cases[] = {
            {5, {}, true, "\r\n+CFUN: 1\r\n", 3},
            {7, {}, true, "\r\n+CFUN: (0,1,4),(0,1)\r\n", 3},
            {11, {"0"}, true, "", 3},
            {5, {}, true, "\r\n+CFUN: 0\r\n", 3},
            {11, {"4", "0"}, true, "", 3},
            {5, {}, true, "\r\n+CFUN: 4\r\n", 3},
            {11, {"2"}, false, "", 3},
            {11, {"1", "2"}, false, "", 3},
            {11, {"1", "0", "0"}, false, "", 3},
            {11, {"\"1\""}, false, "", 3},
            {1, {}, false, "", 3},
            {5, {}, true, "\r\n+CFUN: 4\r\n", 3},
            {11, {"1", "1"}, true, "", 0},
        };
        // A component's name that begins with a built-in one is its own.
        h.text = "+CFUNX: mine";
        // Names have to be compared over their full length; matching only the first five
        // characters would send this one to the built-in +CFUN.
        ASSERT_EQ(atfwd_reg_cmds("+CFUNX", at_handler_fwd_cb), 0);
        ASSERT_TRUE(until([&] { return svc.names().size() == 5; }));
        static const at_cmd_entry kMine[] = {{"+CFUNX", nullptr, nullptr, nullptr, on_read}};
        // Static because the list keeps a pointer to the element; assigning it anew clears an old
        // link.
        static at_cmd_table mine;
        mine = at_cmd_table{nullptr, 1, kMine};
        at_cmd_table *t = &mine;
        ASSERT_TRUE(cmd_list_extend(&t));
        calls();
        std::unique_ptr<Answer> mine_a(forward(svc, 5, "+CFUNX"));
        ASSERT_TRUE(answered(mine_a.get()));
        EXPECT_TRUE(mine_a->ok);
        EXPECT_EQ(mine_a->text, "\r\n+CFUNX: mine");
        EXPECT_EQ(calls(), std::vector<std::string>{"read +CFUNX"});
        h.text.clear();
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(c.op) + " " + list(c.params));
            svc.take_pieces();
            // A form without parameters is sent with an empty field; list() of nothing would still
            // give one NUL.
            std::unique_ptr<Answer> a(forward(svc, c.op, "+cfun", c.params.empty() ? "" : list(c.params)));
            ASSERT_TRUE(answered(a.get()));
            EXPECT_EQ(a->ok, c.ok);
            EXPECT_EQ(a->text, c.text);
            const std::vector<Piece> pieces = svc.take_pieces();
            ASSERT_EQ(pieces.size(), 1u);
            EXPECT_EQ(pieces[0].type, c.piece);
        }
    });
}

TEST(AtfwdDaemon, BadInputIsRefusedAndLogged) {
    with_daemon(Boot(), [](Env &, modem_svc::AtfwdService &svc) {
        // Indication 0x23: only logged, with -82.
        ASSERT_EQ(svc.indicate_other(), 1u);
        ASSERT_TRUE(until([] { return atfwd_testing_last_ind_error() == -82; }));
        // A parameter field without its ending empty string (full, no NUL):
        // read within the field, one parameter. Extended parameters (1,500
        // bytes) were agreed; once the modem refuses them, 100.
        EXPECT_EQ(atfwd_testing_extended(), 1);
        std::unique_ptr<Answer> a;
        // The large size goes first, while extended parameters are still agreed; the refusal in
        // the second round takes them away for the rest of the test.
        for (size_t max : {1500u, 100u}) {
            SCOPED_TRACE(max);
            if (max == 100) {
                svc.set_refuse_extended(true);
                // The refusal is met only when the daemon sends another registration, so a further
                // name is registered to bring one about.
                ASSERT_EQ(atfwd_reg_cmds("+ZVX", at_handler_fwd_cb), 0);
                ASSERT_TRUE(until([] { return atfwd_testing_extended() == 0; }));
            }
            // Fills the field to its last byte, so a reader looking for a NUL would run past the
            // end; the handler has to get exactly these characters.
            const std::string full(max, 'p');
            a.reset(forward(svc, 11, "+ZVTEST", full));
            ASSERT_TRUE(answered(a.get()));
            EXPECT_TRUE(a->ok);
            EXPECT_EQ(h.count, 1);
            EXPECT_EQ(h.params, std::vector<std::string>{full});
            // Parameters that do not fit the field are not forwarded.
            EXPECT_FALSE(svc.forward(kHandle, 11, "+ZVTEST", full + "p", [](const std::string &, bool) {}));
        }
        // A response piece for a handle with nothing pending is refused; the
        // line that waits still waits for its own answer.
        h.answer = false;
        calls();
        a.reset(forward(svc, 1, "+ZVTEST"));
        // Once the handler has been called, the command is known to be waiting for an answer. The
        // log was emptied just before, so an earlier call cannot end this wait.
        ASSERT_TRUE(until([] {
            std::lock_guard<std::mutex> g(h.mu);
            return !h.calls.empty();
        }));
        // A client of the test's own, beside the daemon's, so that a response can be sent for a
        // handle the daemon was never given.
        zvmi_client_os_params os{};
        zvmi_cci_os_signal_init(&os);
        zvmi_client_type c = 0;
        ASSERT_EQ(zvmi_client_init_instance(ATFWD_V01_SERVICE_OBJECT(), ZVMI_ANY_INSTANCE, nullptr, nullptr, &os, 1000,
                                            &c),
                  0);
        atfwd_resp_req_v01 req{};
        req.handle = 99;
        req.result = 1;
        req.piece = ZVMI_ATFWD_PIECE_COMPLETE;
        atfwd_resp_v01 resp{};
        // The call returns 0 because the message was delivered and answered; the refusal is in the
        // result and error of the response.
        ASSERT_EQ(zvmi_client_send_msg_sync(c, ZVMI_ATFWD_RESP_AT_CMD_REQ, &req, sizeof req, &resp, sizeof resp, 1000),
                  0);
        EXPECT_EQ(resp.resp.result, 1);
        EXPECT_EQ(resp.resp.error, modem_svc::AtfwdService::kErrNothingPending);
        EXPECT_FALSE(a->done);
        EXPECT_EQ(svc.pending(), std::vector<uint32_t>{kHandle});
        zvmi_client_release(c);
        // The answer is still accepted for the first line, so the refused piece did not use up its
        // pending command.
        EXPECT_EQ(atfwd_send_resp("+ZVTEST", "now", 1), 0);
        ASSERT_TRUE(answered(a.get()));
        EXPECT_EQ(a->text, "\r\nnow");
        // Module services: a caller that is no module gets no callback
        // object (-1), null names are refused, 66331 serves nothing.
        EXPECT_EQ(atfwd_module_dispatch(66327, 0x1000, 0x2000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
        EXPECT_EQ(atfwd_module_dispatch(66328, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), ATFWD_BAD_ARGUMENT);
        EXPECT_EQ(atfwd_module_dispatch(66329, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0), ATFWD_BAD_ARGUMENT);
        EXPECT_EQ(atfwd_module_dispatch(66331, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
        // Posting calls check their arguments.
        EXPECT_EQ(atfwd_reg_cmds("+X", nullptr), ATFWD_BAD_ARGUMENT);
        EXPECT_EQ(atfwd_send_resp(nullptr, "x", 1), ATFWD_BAD_ARGUMENT);
        EXPECT_EQ(atfwd_send_urc("+X", nullptr), ATFWD_BAD_ARGUMENT);
        EXPECT_EQ(atfwd_dereg_cmds(nullptr), ATFWD_BAD_ARGUMENT);
    });
}

// ---- utilities, without a chip ---------------------------------------------------------

TEST(AtHandlerUtility, StrToIntTakesDecimalAndHexAndRefusesOverflowAndStrayCharacters) {
    // The value starts at 77 to show what is written: a refused text gives 0, but an empty or null
    // one leaves 77. Decimal stops at 2147483647, while hex takes all 32 bits, so 0xFFFFFFFF is
    // -1. A bare "-" or "0x" counts as 0, and a sign before hex is refused.
    struct Case {
        const char *in;
        int ok;
        int32_t value;
    } cases[] = {
        {"0x1F", 1, 31},      {"-12", 1, -12},       {"2147483648", 0, 0}, {"2147483647", 1, 2147483647},
        {"12a", 0, 0},        {"0x", 1, 0},          {"-", 1, 0},          {"", 0, 77},
        {"0XfF", 1, 255},     {"0xFFFFFFFF", 1, -1}, {"0x100000000", 0, 0}, {"-0x1", 0, 0},
    };
    for (const Case &c : cases) {
        int32_t v = 77;
        EXPECT_EQ(at_handler_str_to_int(c.in, &v), c.ok) << c.in;
        EXPECT_EQ(v, c.value) << c.in;
    }
    int32_t v = 77;
    EXPECT_EQ(at_handler_str_to_int(nullptr, &v), 0);
    EXPECT_EQ(v, 77);
}

TEST(AtHandlerUtility, StripQuotesCopiesTheTextBetweenThemOrGivesNull) {
    // An array and not a literal, because the function writes into its argument. The result is a
    // separate copy that the caller gives back with at_handler_free.
    char abc[] = "\"abc\"";
    char *out = at_handler_strip_quotes(abc);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "abc");
    EXPECT_STREQ(abc, "\"abc");   // the closing quote was overwritten
    at_handler_free(out, __LINE__);
    for (const char *bad : {"\"\"", "abc", "\"abc", "x"}) {
        // Copied into a string to have writable characters. Nothing between the quotes is refused
        // like a missing quote.
        std::string s = bad;
        EXPECT_EQ(at_handler_strip_quotes(s.data()), nullptr) << bad;
    }
    // Well quoted but too long: 511 characters between the quotes are refused.
    std::string big = "\"" + std::string(511, 'x') + "\"";
    EXPECT_EQ(at_handler_strip_quotes(big.data()), nullptr);
    EXPECT_EQ(at_handler_strip_quotes(nullptr), nullptr);
}

TEST(AtHandlerUtility, ListAddOfAListedIdChangesNothing) {
    // list_add links the caller's nodes and returns the head. dup has the id of c, so it has to
    // stay out and the tail has to stay as it was.
    at_list_node a{nullptr, 1, nullptr}, b{nullptr, 2, nullptr}, c{nullptr, 3, nullptr}, dup{nullptr, 3, nullptr};
    at_list_node *head = list_add(nullptr, &a);
    head = list_add(head, &b);
    head = list_add(head, &c);
    EXPECT_EQ(list_add(head, &dup), &a);
    EXPECT_EQ(c.next, nullptr);
    EXPECT_EQ(list_find(head, 2), &b);
    EXPECT_EQ(list_find(head, 9), nullptr);
}

TEST(AtHandlerTables, ATableWithoutRowsOrWithRowsListedAlreadyIsNotListed) {
    atfwd_testing_reset();
    at_cmd_table empty{nullptr, 0, nullptr};
    at_cmd_table *t = &empty;
    EXPECT_FALSE(cmd_list_extend(&t));
    EXPECT_EQ(t, &empty);
    EXPECT_FALSE(cmd_list_extend(nullptr));
    // The same rows handed over again, as at a second service-up: the caller
    // keeps its second element.
    at_cmd_table first{nullptr, 1, kRows}, again{nullptr, 1, kRows}, other{nullptr, 2, kRows + 1};
    t = &first;
    EXPECT_TRUE(cmd_list_extend(&t));
    t = &again;
    EXPECT_FALSE(cmd_list_extend(&t));
    EXPECT_EQ(t, &again);
    t = &other;
    EXPECT_TRUE(cmd_list_extend(&t));
    // other follows first directly, so the refused again was not linked in between.
    EXPECT_EQ(first.next, &other);
    // The listed elements are on this test's stack, so the list has to forget them before the
    // function returns.
    atfwd_testing_reset();
}

}  // namespace
