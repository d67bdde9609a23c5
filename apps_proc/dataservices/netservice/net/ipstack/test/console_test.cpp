// Console print on the port start-up opens when "/datatx/zvcli_config"
// asks for it: a port driver of the test on the console's port takes what
// the serial layer hands it, one transmission at a time.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dsm.h"
#include "ipstack.h"
#include "ipstack_testing.h"
#include "net_console.h"
#include "sio.h"
#include "zv_rtos.h"
#include "zvapi_cli.h"
#include "zvcli_testing.h"
#include "diag_test_util.h"

// The first half checks what console printing hands to a serial port, the second how console
// applications are registered, called and removed. Printed text goes through the serial layer to
// port_transmit, which stores each transmission in g_sent until a test collects it with take().
// The application tests call the registry directly or type a line at the interpreter, and
// on_command records in g_seen what reached it. Interpreter and registry keep state between tests,
// so the application tests reset both before they register anything.
extern "C" void cli_app_testing_reset(void);

namespace console_print_test {

constexpr sio_port_id kConsolePort = 0x0101;

std::mutex g_mu;
// One string per transmission, so a test can check how the output was split as well as its text.
// Guarded by g_mu.
std::vector<std::string> g_sent;

int32_t port_open(sio_open_record *) { return SIO_OPEN_OK; }
// The driver owns the chain it is given: the text is copied out first, then the chain is freed.
void port_transmit(sio_stream_id, sio_port_id, dsm_item *chain) {
    std::string text(dsm_length_packet(chain), '\0');
    dsm_extract(chain, 0, text.data(), uint16_t(text.size()));
    DSM_FREE_PACKET(&chain);
    {
        // The lock ends with this block, before the thread gives way; otherwise another printing
        // thread could block on g_mu while this one is switched out holding it.
        std::lock_guard<std::mutex> g(g_mu);
        g_sent.push_back(text);
    }
    // a driver may let other threads run while it sends
    tx_thread_relinquish();
}
const sio_driver_ops kOps = {.open = port_open, .transmit = port_transmit};

// Swapping empties g_sent under the lock, so the next call returns only what was sent since this
// one.
std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<std::string> out;
    out.swap(g_sent);
    return out;
}
std::string joined(const std::vector<std::string> &pieces) {
    std::string s;
    for (const std::string &p : pieces) s += p;
    return s;
}

// The stack started with the console asked for, on the test's port.
void run_console(const std::function<void()> &body) {
    ipstack_test::Options o;
    o.files["/datatx/zvcli_config"] = "1";
    // Start-up is held back so that the port is registered before data_quillstackinit() opens the
    // console on it.
    o.start = false;
    ipstack_test::run(o, [&] {
        const sio_port_registration reg = {0, kConsolePort, 0, 1, 0, &kOps};
        ASSERT_EQ(sio_register_port(&reg), 1u);
        data_quillstackinit();
        ipstack_test::wait_ms(1);
        // 0xFFFF means no stream was opened; without this check the body would print to nowhere.
        ASSERT_NE(net_console_stream(), 0xFFFF);
        body();
    });
}

TEST(ConsolePrint, NewlinesBecomeCarriageReturnLineFeedAndALineLeftOpenIsEndedFirst) {
    run_console([] {
        // Start-up prints this line itself; taking it here also clears it away for the checks
        // below.
        EXPECT_EQ(joined(take()), "QUILLSTACKINIT done\r\n");
        // The result counts the text as formatted, 5 + 1 + 6 = 12, without the carriage return
        // added on the way out.
        EXPECT_EQ(console_printf("first\nsecond"), 12);
        EXPECT_EQ(take(), (std::vector<std::string>{"first", "\r\n", "second"}));
        console_printf("%s", "third\n");
        // "second" left its line open, so a line end goes out before "third".
        EXPECT_EQ(take(), (std::vector<std::string>{"\r\n", "third", "\r\n"}));
        console_printf("\n\n");
        // The line was already closed, so no extra line end comes first: two newlines give two
        // line ends.
        EXPECT_EQ(take(), (std::vector<std::string>{"\r\n", "\r\n"}));
        console_send(4, "raw\n");
        // console_send passes its bytes on unchanged, with no carriage return added and no split
        // at the newline.
        EXPECT_EQ(take(), (std::vector<std::string>{"raw\n"}));
    });
}

TEST(ConsolePrint, ATextIsCutTo255Characters) {
    run_console([] {
        (void)take();
        const std::string long_text(300, 'x');
        // The result is the length after the cut, not the 300 characters asked for.
        EXPECT_EQ(console_printf("%s", long_text.c_str()), 255);
        EXPECT_EQ(joined(take()), std::string(255, 'x'));
    });
}

// Lines printed from two threads at once arrive whole, each followed by
// its own line end.
TEST(ConsolePrint, LinesFromTwoThreadsArriveWhole) {
    run_console([] {
        (void)take();
        constexpr int kLines = 200;
        struct Printer {
            TX_THREAD thread;
            uint8_t stack[8192];
            volatile bool done;
        };
        // Static, so that the thread body can use it without a capture: only a lambda that
        // captures nothing converts to the plain function pointer tx_thread_create takes.
        static Printer printers[2];
        for (int i = 0; i < 2; ++i) {
            Printer &p = printers[i];
            memset(static_cast<void *>(&p.thread), 0, sizeof p.thread);
            p.done = false;
            const auto body = [](uint32_t who) {
                for (int n = 0; n < kLines; ++n) {
                    console_printf("printer %u line %03d: %s\n", who, n, who == 0 ? "aaaaaaaaaaaaaaaa" : "bbbbbbbb");
                    // Giving way at every seventh line, besides the one-tick time slice at equal
                    // priority, makes the two printers' output mix.
                    if (n % 7 == 0) tx_thread_relinquish();
                }
                printers[who].done = true;
            };
            ASSERT_EQ(tx_thread_create(&p.thread, "printer", body, uint32_t(i), p.stack, sizeof p.stack, 100, 100,
                                       1, TX_AUTO_START),
                      0u);
        }
        // The wait is bounded, so a printer that hangs fails the test instead of stalling it.
        for (int i = 0; i < 60000 && !(printers[0].done && printers[1].done); ++i) ipstack_test::wait_ms(1);
        ASSERT_TRUE(printers[0].done && printers[1].done);
        const std::string all = joined(take());
        // For each printer, the number its next line must carry. The printers may interleave
        // freely, but a lost, repeated or reordered line of either one no longer matches.
        int count[2] = {};
        size_t at = 0;
        while (at < all.size()) {
            const size_t end = all.find("\r\n", at);
            ASSERT_NE(end, std::string::npos);
            const std::string line = all.substr(at, end - at);
            const bool first = line.rfind("printer 0 ", 0) == 0;
            ASSERT_TRUE(first || line.rfind("printer 1 ", 0) == 0) << line;
            char expect[64];
            snprintf(expect, sizeof expect, "printer %d line %03d: %s", first ? 0 : 1, count[first ? 0 : 1],
                     first ? "aaaaaaaaaaaaaaaa" : "bbbbbbbb");
            EXPECT_EQ(line, expect);
            ++count[first ? 0 : 1];
            // Steps over the two characters of the line end.
            at = end + 2;
        }
        // The loop can't notice lines missing at the end of the output; the totals do.
        EXPECT_EQ(count[0], kLines);
        EXPECT_EQ(count[1], kLines);
        for (Printer &p : printers) tx_thread_delete(&p.thread);
    });
}

// ---- console applications --------------------------------------------------------------------
struct Seen {
    uint32_t handle;
    uint32_t row, count;
    std::vector<std::string> words;
    void *user;
};
std::vector<Seen> g_seen;
// The answer combines the row with the value behind the user pointer, so row 3 and 100 give 103.
// That shows both arrived and can't be mistaken for the negative error results.
int32_t on_command(uint32_t handle, const zvcli_command_request *req, void *user) {
    Seen s{handle, req->row, req->count, {}, user};
    for (uint32_t i = 0; i < req->count; ++i) s.words.push_back(req->params[i].text);
    g_seen.push_back(s);
    return int32_t(req->row) + *static_cast<int32_t *>(user);
}

// The F3 texts logged since the last look, as one.
std::string logged() {
    // The separator keeps a search from matching across the end of one message and the start of
    // the next.
    std::string all;
    for (const std::string &t : diag_test::drain_texts()) all += t + "|";
    return all;
}

TEST(ConsoleApps, TheThreeCallsAnswerAndLogByTheirArguments) {
    diag_test::capture_f3();
    zvcli_testing_reset();
    cli_app_testing_reset();
    g_seen.clear();
    // The handler may be null because no line is typed in this test; requests go to on_command
    // through cli_app_forward.
    static const zvcli_command_row kRows[] = {{nullptr, 0, "one", "", "", nullptr}};
    const zvcli_command_group group = {"APP", 1, kRows};
    int32_t user = 100;
    uint32_t h = 0, other = 0;
    char word[] = "w1";
    zvcli_parameter param = {word, 0, 0};
    const zvcli_command_request req = {3, 1, &param};
    // Drops what was logged earlier, so the next look holds only the registration's messages.
    logged();

    ASSERT_EQ(cli_app_register(&h, &user, &group, on_command), 0);
    ASSERT_NE(h, 0u);
    EXPECT_NE(logged().find("Successfully registered the application and allocated handle[0x"), std::string::npos);
    EXPECT_EQ(zvcli_testing_group_count(), 1u);
    // The same descriptor may be registered twice; each registration gets its own handle.
    ASSERT_EQ(cli_app_register(&other, &user, &group, on_command), 0);
    EXPECT_NE(other, h);

    // The cases run in order and build on each other: h has to be forwarded to before it is
    // unregistered, and the cases after that rely on it being gone. An empty log text matches
    // anything, so those cases check no message.
    const struct {
        const char *what;
        std::function<int32_t()> call;
        int32_t result;
        const char *log;   // a piece of what is logged
    } cases[] = {
        {"register without a handle place", [&] { return cli_app_register(nullptr, &user, &group, on_command); }, -2,
         " Invalid input parameters - handle [0x0], app_cb[0x"},
        {"register without a group", [&] { return cli_app_register(&h, &user, nullptr, on_command); }, -2,
         "cmd_grp[0x0]"},
        {"register without a callback", [&] { return cli_app_register(&h, &user, &group, nullptr); }, -2,
         "app_cb[0x0]"},
        {"register refused by the interpreter",
         [&] {
             // The refusal is switched on for this one call and off again at once, so that it
             // can't affect later calls.
             zvcli_testing_refuse(1);
             const int32_t r = cli_app_register(&h, &user, &group, on_command);
             zvcli_testing_refuse(0);
             return r;
         },
         -1, "App registration with ZVCLI failed."},
        {"forward to handle 0", [&] { return cli_app_forward(0, &req); }, -2, "Invalid input parameters "},
        {"forward without a request", [&] { return cli_app_forward(h, nullptr); }, -2, "Invalid input parameters "},
        {"forward words without their array",
         [&] {
             // Two words are announced but the array is null; the call must be refused before
             // on_command would read them.
             const zvcli_command_request words_missing = {3, 2, nullptr};
             return cli_app_forward(h, &words_missing);
         },
         -2, "Invalid input parameters "},
        {"forward to a handle never given", [&] { return cli_app_forward(h ^ other ^ 0x8000u, &req); }, -7,
         "Command handle entry not found"},
        {"forward", [&] { return cli_app_forward(h, &req); }, 103, ""},
        {"unregister 0", [&] { return cli_app_unregister(0); }, -2, "Invalid input parameters - handle [0x0]"},
        {"unregister", [&] { return cli_app_unregister(h); }, 0, ""},
        {"unregister again", [&] { return cli_app_unregister(h); }, -7, "Command handle entry not found"},
        {"forward after unregistering", [&] { return cli_app_forward(h, &req); }, -7,
         "Command handle entry not found"},
        {"the other still answers", [&] { return cli_app_forward(other, &req); }, 103, ""},
    };
    // A copy to compare with, since the failing registrations are given &h and could overwrite it.
    const uint32_t kept = h;
    for (const auto &c : cases) {
        g_seen.clear();
        EXPECT_EQ(c.call(), c.result) << c.what;
        EXPECT_NE(logged().find(c.log), std::string::npos) << c.what;
        EXPECT_EQ(h, kept) << c.what << ": a failed registration leaves the handle place alone";
        // 103 can only come from on_command, so exactly one call is expected then and none for any
        // other result.
        EXPECT_EQ(g_seen.size(), c.result == 103 ? 1u : 0u) << c.what;
        if (!g_seen.empty()) {
            // The group has a single row, yet row 3 arrives as given: the registry passes the
            // number on without checking it against the group.
            EXPECT_EQ(g_seen[0].row, 3u);
            EXPECT_EQ(g_seen[0].words, std::vector<std::string>{"w1"});
            EXPECT_EQ(g_seen[0].user, &user);
        }
    }
    // Two groups were registered and one was removed; the refused registration must not have added
    // a third.
    EXPECT_EQ(zvcli_testing_group_count(), 1u) << "the refused and the unregistered group are gone";
    EXPECT_EQ(cli_app_unregister(other), 0);
    EXPECT_EQ(zvcli_testing_group_count(), 0u);
}

// An image application's rows run their own handlers when typed: only a
// module's group takes the module path.
int g_row_runs;
int32_t on_row(uint32_t, zvcli_parameter *) {
    ++g_row_runs;
    return 0;
}
TEST(ConsoleApps, AnImageApplicationsRowsRunTheirHandlers) {
    zvcli_testing_reset();
    cli_app_testing_reset();
    g_seen.clear();
    g_row_runs = 0;
    // This test types a line, so the interpreter has to be initialised, unlike in the test above.
    ASSERT_EQ(zvcli_init(), 1);
    static const zvcli_command_row kRows[] = {{on_row, 0, "go", "", "", nullptr}};
    const zvcli_command_group group = {"APP", 1, kRows};
    int32_t user = 0;
    uint32_t h = 0;
    ASSERT_EQ(cli_app_register(&h, &user, &group, on_command), 0);
    const char line[] = "APP go 1\r";
    // The length leaves out the terminating null: 9 characters, the last being the carriage return
    // that ends the line.
    EXPECT_EQ(zvcli_input(uint32_t(sizeof line - 1), line), 0);
    EXPECT_EQ(g_row_runs, 1);
    // The callback given at registration stays unused for a typed line; only the row's handler
    // ran.
    EXPECT_TRUE(g_seen.empty());
    EXPECT_EQ(cli_app_unregister(h), 0);
    zvcli_testing_reset();
}

}  // namespace console_print_test
