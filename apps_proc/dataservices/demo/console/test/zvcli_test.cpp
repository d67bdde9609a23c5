// The console command interpreter on a two-group tree, fed typed bytes as
// a terminal sends them, its output read back from what it printed.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "blv_uart_testing.h"
#include "zvcli.h"
#include "zvcli_testing.h"
#include "zvrt.h"
#include "zvrt_test_util.h"

namespace {

// Drives the interpreter through its public calls and checks both what it prints and which
// handlers it runs. Each fixture test passes its body to run, which builds the tree Net (holding
// Deep) and Tools under the root; type then feeds bytes to zvcli_input. Handlers append to
// g_calls, and the observer appends printed text to g_out. These globals are shared by the tests,
// so run clears them before the body, and a body clears g_calls again before it counts the calls
// of one line.
struct Call {
    std::string row;
    std::vector<std::string> words;
    std::vector<int32_t> values;
};

std::vector<Call> g_calls;
std::string g_out;
// What on_alpha answers: 2 makes the interpreter print the row's usage, while 0 and 1 do not.
int32_t g_result;
zvrt_signal g_release;
int g_aborts;

// Copies the words into strings because the parameters point into storage that is reused for later
// lines. A word that is no integer is recorded as INT32_MIN, which keeps it apart from a typed 0.
void record(const char *row, uint32_t count, zvcli_parameter *params) {
    Call c{row, {}, {}};
    for (uint32_t i = 0; i < count; ++i) {
        c.words.push_back(params[i].text);
        c.values.push_back(params[i].value_valid != 0 ? params[i].value : INT32_MIN);
    }
    g_calls.push_back(c);
}

int32_t on_alpha(uint32_t n, zvcli_parameter *p) {
    record("alpha", n, p);
    return g_result;
}
int32_t on_beta(uint32_t n, zvcli_parameter *p) {
    record("beta", n, p);
    return 0;
}
// Records first and then blocks until g_release is set, so a test can see the call while its
// thread is still counted as running.
int32_t on_slow(uint32_t n, zvcli_parameter *p) {
    record("slow", n, p);
    zvrt_signal_wait(&g_release, 1, ZVRT_SIGNAL_ATTR_WAIT_ANY);
    return 0;
}
int on_abort() {
    ++g_aborts;
    return 0;
}

// The second field set to 1 gives slow a thread of its own. Net has three built-in rows before
// these, so alpha, beta and slow are numbers 4, 5 and 6.
const zvcli_command_row kNetRows[] = {
    {on_alpha, 0, "alpha", "<x>", "first row", on_abort},
    {on_beta, 0, "beta", "", "second row", nullptr},
    {on_slow, 1, "slow", "", "threaded row", nullptr},
};
const zvcli_command_row kToolRows[] = {{on_beta, 0, "gamma", "", "tool row", nullptr}};
const zvcli_command_group kNet = {"Net", 3, kNetRows};
const zvcli_command_group kTools = {"Tools", 1, kToolRows};
// Shares its rows with Tools, and gamma runs on_beta: a gamma command therefore shows up in
// g_calls as "beta".
const zvcli_command_group kDeep = {"Deep", 1, kToolRows};

// Appends by length, since the observer is handed a length along with the text.
void observe(const char *text, uint32_t length, void *) { g_out.append(text, length); }

class Cli : public ::testing::Test {
protected:
    zvcli_group_handle net = nullptr, tools = nullptr, deep = nullptr;

    // An ASSERT that fails in body returns from body alone, so the reset and the signal's
    // destruction after it still run. One that fails during the setup leaves the outer lambda, and
    // body is not run. The observer is set after the reset and zvcli_init, and before the groups
    // are added.
    template <typename F>
    void run(F &&body) {
        zvrt_test::in_os_kernel(
            [&] {
                zvcli_testing_reset();
                g_calls.clear();
                g_out.clear();
                g_result = 0;
                g_aborts = 0;
                ASSERT_EQ(zvrt_signal_init_default(&g_release), 0);
                ASSERT_EQ(zvcli_init(), 1);
                zvcli_output_observer_set(observe, nullptr);
                net = zvcli_group_add(nullptr, &kNet);
                tools = zvcli_group_add(nullptr, &kTools);
                deep = zvcli_group_add(net, &kDeep);
                ASSERT_NE(deep, nullptr);
                body();
                zvcli_testing_reset();
                zvrt_signal_destroy(&g_release);
            },
            10);
    }

    // Returns the output of these bytes alone, echo and prompt included, as g_out is cleared
    // first. The bytes go in as one zvcli_input call, which matters for escape sequences.
    static std::string type(const std::string &bytes) {
        g_out.clear();
        EXPECT_EQ(zvcli_input(uint32_t(bytes.size()), bytes.data()), 0);
        return g_out;
    }
};

// Decimal words are limited to INT32_MAX in magnitude, so even -2147483648 is refused, while hex
// takes any 32-bit pattern and 0xFFFFFFFF reads as -1. 18446744073709551617 is 2^64 + 1 and would
// pass for 1 if the sum wrapped in 64 bits.
TEST(CliIntegers, WordsAreIntegersByTheRule) {
    struct Case {
        const char *word;
        uint32_t valid;
        int32_t value;
    } cases[] = {
        {"0x1f", 1, 31},         {"0X1F", 1, 31},        {"-12", 1, -12},         {"-", 0, 0},
        {"12a", 0, 0},           {"2147483647", 1, INT32_MAX}, {"2147483648", 0, 0}, {"-2147483648", 0, 0},
        {"0x", 1, 0},            {"0xFFFFFFFF", 1, -1},  {"0x100000000", 0, 0},   {"0x1FFFFFFFF", 0, 0},
        {"-0x5", 0, 0},          {"0x-5", 0, 0},         {"18446744073709551617", 0, 0}, {"007", 1, 7},
        {"", 0, 0},
    };
    for (const Case &c : cases) {
        // 99 occurs in no case, so it shows that a refused word still has its value written, as 0.
        int32_t v = 99;
        EXPECT_EQ(zvcli_parse_integer(c.word, &v), c.valid) << c.word;
        EXPECT_EQ(v, c.value) << c.word;
    }
}

// The root has two built-in rows, Help and Exit, which makes Net 3 and Tools 4, and 5 the first
// number without an entry. In "3 4 7" the 3 picks Net, the 4 picks alpha inside Net, and the 7 is
// left as alpha's parameter. The prompt "\n> " after such a line shows that the root stayed
// current.
TEST_F(Cli, WordsNameEntriesByNameOrNumber) {
    run([&] {
        struct Case {
            const char *line;
            const char *printed;   // in the output
            const char *row;       // handler run, or null
        } cases[] = {
            {"help", "Command List:", nullptr},
            {"HELP", "     2. Exit", nullptr},
            {"1", "     3. Net\n\r     4. Tools", nullptr},
            {"net alpha 0x10 x", "\n> ", "alpha"},
            {"3 4 7", "\n> ", "alpha"},           // Net, then its first row is 4
            {"3 5", "\n> ", "beta"},
            {"Net Deep gamma", "\n> ", "beta"},
            {"nothing", "Command \"nothing\" not found.\n\r", nullptr},
            {"Net zzz 1", "Command \"Net zzz\" not found.\n\r", nullptr},
            {"5", "Command \"5\" not found.\n\r", nullptr},
            {"0", "Command \"0\" not found.\n\r", nullptr},
            {"-", "Command \"-\" not found.\n\r", nullptr},
            {"Help Net alpha", "\n\r4: alpha <x>\n\r    first row\n\r\n\r", nullptr},
            {"Help Net", "Command List (Net):\n\r", nullptr},
            {"   ", "\n> ", nullptr},
        };
        for (const Case &c : cases) {
            g_calls.clear();
            const std::string out = type(std::string(c.line) + "\r");
            EXPECT_NE(out.find(c.printed), std::string::npos) << c.line << " printed:\n" << out;
            if (c.row == nullptr) {
                EXPECT_TRUE(g_calls.empty()) << c.line;
            } else {
                ASSERT_EQ(g_calls.size(), 1u) << c.line;
                EXPECT_EQ(g_calls[0].row, c.row) << c.line;
            }
        }
        type("net alpha 0x10 x -3\r");
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].words, (std::vector<std::string>{"0x10", "x", "-3"}));
        // 0x10 arrives as 16 and x as record's INT32_MIN; the words themselves keep the typed
        // spelling.
        EXPECT_EQ(g_calls[0].values, (std::vector<int32_t>{16, INT32_MIN, -3}));
    });
}

TEST_F(Cli, GroupsAreEnteredLeftAndListed) {
    run([&] {
        EXPECT_EQ(type("Net\r"), "Net\r\n\nNet> ");  // entering is silent
        // The whole output is compared: the echoed word, the line end "\r\n", then the prompt,
        // which starts with its own "\n". Printed lines end in "\n\r" instead, because
        // zvcli_printf puts the carriage return after the format.
        EXPECT_NE(type("Help\r").find("Command List (Net):\n\r  Commands:\n\r     1. Help\n\r     2. Up\n\r     3. Root\n\r"
                                      "\n\r     4. alpha\n\r     5. beta\n\r     6. slow\n\r\n\r  Subgroups:\n\r     7. Deep\n\r"),
                  std::string::npos);
        // Deep is found by name regardless of case, but the prompt shows the registered spelling
        // and the path from the top.
        EXPECT_EQ(type("deep\r"), "deep\r\n\nNet\\Deep> ");
        // Unlike entering a group by name, Up and Root list the group they arrive in.
        EXPECT_NE(type("Up\r").find("Command List (Net):"), std::string::npos);
        EXPECT_NE(type("Root\r").find("Command List:"), std::string::npos);
        // the root has no "Up" or "Root" row; their handlers do nothing there
        EXPECT_EQ(type("Up\r"), "Up\r\nCommand \"Up\" not found.\n\r\n> ");
        EXPECT_EQ(type("Root\r"), "Root\r\nCommand \"Root\" not found.\n\r\n> ");
        EXPECT_EQ(zvcli_cmd_root(0, nullptr), 0);
        EXPECT_EQ(zvcli_cmd_up(0, nullptr), 0);
        const std::string exit = type("Exit\r");
        EXPECT_NE(exit.find("Resetting...\n\r"), std::string::npos);
        EXPECT_NE(exit.find("Not Implemented.\n\r"), std::string::npos);
    });
}

// A group's Help typed at the root after the group's name lists that group,
// as "Help Net" does, and the line leaves the root current.
TEST_F(Cli, AGroupsHelpTypedFromTheRootListsThatGroup) {
    run([&] {
        const std::string out = type("Net Help\r");
        EXPECT_NE(out.find("Command List (Net):\n\r  Commands:\n\r     1. Help\n\r"), std::string::npos) << out;
        // The root's heading has its colon directly after "List", a group's has the path between
        // them, so this search can match the root's listing alone.
        EXPECT_EQ(out.find("Command List:\n\r"), std::string::npos) << out;
        EXPECT_NE(type("Net Deep Help\r").find("Command List (Net\\Deep):"), std::string::npos);
        // A plain Help after the two group lines must list the root again: the group found for one
        // line must not carry over to the next.
        EXPECT_NE(type("Help\r").find("Command List:\n\r"), std::string::npos);
    });
}

// help_walk finds alpha, sees another word after it, reports both words and returns 2. The
// interpreter answers a 2 with the usage of the row that ran, which here is Help itself, number 1,
// and not alpha.
TEST_F(Cli, HelpOverARowAndAnotherWordIsNotFoundThenHelpsUsage) {
    run([&] {
        type("Net\r");
        const std::string out = type("Help alpha extra\r");
        EXPECT_NE(out.find("Command \"alpha extra\" not found.\n\r\n\r1: Help [Command (optional)]\n\r"
                           "    Display Command list or usage for a command\n\r"),
                  std::string::npos)
            << out;
        EXPECT_NE(type("Help nope\r").find("Command \"nope\" not found.\n\r\n\r1: Help"), std::string::npos);
    });
}

TEST_F(Cli, ARowsResultTwoPrintsItsUsageAndItsAbortIsKept) {
    run([&] {
        g_result = 2;
        EXPECT_NE(type("Net alpha\r").find("\n\r4: alpha <x>\n\r    first row\n\r\n\r"), std::string::npos);
        g_result = 1;
        // A result of 1 must not bring up the usage, unlike the 2 before it.
        EXPECT_EQ(type("Net alpha\r").find("4: alpha"), std::string::npos);
        zvcli_abort();
        // alpha has run twice by now, yet its abort is called once: there is a single slot, not a
        // list.
        EXPECT_EQ(g_aborts, 1);
        zvcli_abort();  // the slot was used up
        EXPECT_EQ(g_aborts, 1);
    });
}

// The module path sees the commands of a group's own rows with the line's
// top-level group; what it takes runs no handler and prints no usage.
struct PathCall {
    zvcli_group_handle top;
    int32_t number;
    std::string row;
    std::vector<std::string> words;
};
std::vector<PathCall> g_path;
// The one top-level group whose commands module_path claims; others are recorded and passed on.
zvcli_group_handle g_module_group;
// Returning 1 takes the command, so its handler is not run; 0 hands it back to the interpreter.
int32_t module_path(zvcli_group_handle top, int32_t number, const zvcli_command_row *row, uint32_t count,
                    zvcli_parameter *params) {
    PathCall c{top, number, row->name, {}};
    for (uint32_t i = 0; i < count; ++i) c.words.push_back(params[i].text);
    g_path.push_back(c);
    return top == g_module_group ? 1 : 0;
}

// The number passed on counts within the group that holds the row, while the group passed on is
// the top-level one. "Net Deep gamma" therefore gives 4, after Deep's three built-ins, together
// with net rather than deep.
TEST_F(Cli, CommandsOfAGroupsOwnRowsTakeTheModulePathWithTheirTopLevelGroup) {
    run([&] {
        g_path.clear();
        g_module_group = net;
        zvcli_module_path_set(module_path);
        g_result = 2;
        const struct {
            const char *line;
            zvcli_group_handle top;   // null: the path is not asked
            int32_t number;
            const char *row;
            std::vector<std::string> words;
            bool handler_runs;
        } cases[] = {
            {"Net alpha x 7\r", net, 4, "alpha", {"x", "7"}, false},
            {"3 5\r", net, 5, "beta", {}, false},
            {"Net Deep gamma\r", net, 4, "gamma", {}, false},   // a subgroup's row: its top-level group's
            {"Tools gamma q\r", tools, 4, "gamma", {"q"}, true},  // not the module's: its handler runs
            {"Net Help\r", nullptr, 0, "", {}, false},            // built-in rows stay in the interpreter
            {"Help Net\r", nullptr, 0, "", {}, false},
        };
        for (const auto &c : cases) {
            g_path.clear();
            g_calls.clear();
            const std::string out = type(c.line);
            // For built-in rows the one thing checked is that the path was not asked; the
            // remaining fields of the case are unused.
            if (c.top == nullptr) {
                EXPECT_TRUE(g_path.empty()) << c.line;
                continue;
            }
            ASSERT_EQ(g_path.size(), 1u) << c.line;
            EXPECT_EQ(g_path[0].top, c.top) << c.line;
            EXPECT_EQ(g_path[0].number, c.number) << c.line;
            EXPECT_EQ(g_path[0].row, c.row) << c.line;
            EXPECT_EQ(g_path[0].words, c.words) << c.line;
            EXPECT_EQ(g_calls.size(), c.handler_runs ? 1u : 0u) << c.line;
            // alpha's handler would answer 2: taken by the path, no usage is printed
            EXPECT_EQ(out.find("4: alpha"), std::string::npos) << c.line << out;
        }
        // inside the group, its current group is the top-level one
        type("Net\r");
        g_path.clear();
        // Typed inside Net, 4 is alpha, and the command word is not among the parameters, so y is
        // the only word.
        type("4 y\r");
        ASSERT_EQ(g_path.size(), 1u);
        EXPECT_EQ(g_path[0].top, net);
        EXPECT_EQ(g_path[0].words, std::vector<std::string>{"y"});
        EXPECT_TRUE(g_calls.empty());
    });
}

// Net, alpha and w1 to w23 make 25 words. 21 are kept, two of them name the command, and so 19
// reach the handler, the last being w19. The surplus words are dropped without an error.
TEST_F(Cli, TwentyFiveWordsKeepTwentyOne) {
    run([&] {
        std::string line = "Net alpha";
        for (int i = 1; i <= 23; ++i) line += " w" + std::to_string(i);
        type(line + "\r");
        ASSERT_EQ(g_calls.size(), 1u);
        ASSERT_EQ(g_calls[0].words.size(), 19u);
        EXPECT_EQ(g_calls[0].words.back(), "w19");
    });
}

TEST_F(Cli, TheLineEditorKeepsTwoHundredFiftySixCharactersRecallsAndDiscards) {
    run([&] {
        const std::string word(300, 'x');
        type("Net alpha " + word + "\r");
        ASSERT_EQ(g_calls.size(), 1u);
        // "Net alpha " takes 10 of the 256 characters, which leaves 246 of the 300 typed.
        EXPECT_EQ(g_calls[0].words[0].size(), 256u - 10u);
        // cursor-up recalls the last line; the rest of that input is dropped
        g_calls.clear();
        type("Net beta 1\r");
        // The recalled line replaces abc, and zzz is lost because it follows the escape in the
        // same input. The carriage return has to come in a call of its own, or it would be dropped
        // as well.
        type("abc\x1b[Azzz");
        const std::string recalled = type("\r");
        // One call from the typed line and one from its recall.
        ASSERT_EQ(g_calls.size(), 2u);
        EXPECT_EQ(g_calls[1].row, "beta");
        EXPECT_EQ(g_calls[1].words, std::vector<std::string>{"1"});
        // Ctrl-C throws the typed line away; backspace takes one character
        g_calls.clear();
        EXPECT_EQ(type("Net alpha\x03"), "Net alpha\r\n\n> ");
        // An empty line runs nothing and just prompts again, which proves that the line was
        // discarded.
        EXPECT_EQ(type("\r"), "\r\n\n> ");
        EXPECT_EQ(type("\x7f"), "");
        type("Net betaz\x08\r");
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].row, "beta");
        // control and 8-bit bytes are not part of a line
        g_calls.clear();
        // The length is given because the zero byte inside would otherwise end the string. With
        // the bytes 0x01, 0xff and 0x00 left out, the line reads "Net beta 7".
        type(std::string("Net\x01 be\xfft\0a 7\r", 14));
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].words, std::vector<std::string>{"7"});
    });
}

// Each slow command holds its thread until g_release is set, so five stay in use and the sixth has
// to be refused.
TEST_F(Cli, ASixthThreadedCommandFindsNoThread) {
    run([&] {
        for (int i = 0; i < 5; ++i)
            EXPECT_NE(type("Net slow " + std::to_string(i) + "\r").find("Seperate thread created for command (0).\n\r"),
                      std::string::npos);
        EXPECT_EQ(zvcli_testing_threads_running(), 5u);
        EXPECT_NE(type("Net slow 5\r").find("Max threads reached.\n\r"), std::string::npos);
        // the threads copied their words before the line was reused
        zvrt_thread_sleep_ticks(1);
        // Still five: the refused command must not have run its handler.
        ASSERT_EQ(g_calls.size(), 5u);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(g_calls[size_t(i)].words, std::vector<std::string>{std::to_string(i)});
        zvrt_signal_set(&g_release, 1);
        // The wait is bounded, so threads that do not end fail the next check instead of hanging
        // the test.
        for (int i = 0; i < 100 && zvcli_testing_threads_running() != 0; ++i) zvrt_thread_sleep_ticks(1);
        EXPECT_EQ(zvcli_testing_threads_running(), 0u);
        EXPECT_NE(type("Net slow 6\r").find("Seperate thread created"), std::string::npos);
        // Gives this last thread time to finish before run destroys the signal that slow waits on.
        for (int i = 0; i < 100 && zvcli_testing_threads_running() != 0; ++i) zvrt_thread_sleep_ticks(1);
    });
}

TEST_F(Cli, RemovingAGroupThatHoldsTheCurrentOneMovesToItsParent) {
    run([&] {
        type("Net Deep\r");
        // Entering Deep printed a prompt too; clearing it leaves just what the removal prints.
        g_out.clear();
        zvcli_group_remove(net);  // Net and Deep go; the root is current
        EXPECT_EQ(g_out, "\n> ");
        EXPECT_EQ(zvcli_testing_group_count(), 1u);
        // With Net gone, Tools has moved up from 4 to 3, so this line enters Tools. The Root line
        // further down is what leaves it again.
        EXPECT_NE(type("3\r"), "");
        EXPECT_EQ(type("Help\r").find("Net"), std::string::npos);
        // stale and null handles are ignored
        zvcli_group_remove(net);
        zvcli_group_remove(nullptr);
        // A parent that is no longer in the tree is refused; the new group is not put under the
        // root instead.
        EXPECT_EQ(zvcli_group_add(net, &kNet), nullptr);
        EXPECT_EQ(zvcli_group_add(nullptr, nullptr), nullptr);
        EXPECT_EQ(zvcli_testing_group_count(), 1u);
        zvcli_testing_refuse(1);
        EXPECT_EQ(zvcli_group_add(nullptr, &kNet), nullptr);
        zvcli_testing_refuse(0);
        // The same kNet record can be registered again, now below Tools, because the node and not
        // the record is the handle.
        EXPECT_NE(zvcli_group_add(tools, &kNet), nullptr);
        g_out.clear();
        type("Root\r");
        g_out.clear();
        zvcli_group_remove(tools);  // not current: no prompt
        EXPECT_EQ(g_out, "");
        // Removing Tools also took the Net node added below it.
        EXPECT_EQ(zvcli_testing_group_count(), 0u);
    });
}

TEST_F(Cli, PrintAddsACarriageReturnAndCutsALongFormatSafely) {
    run([&] {
        g_out.clear();
        zvcli_printf(nullptr, "n=%d %s\n", 5, "x");
        EXPECT_EQ(g_out, "n=5 x\n\r");
        // 509 characters and a conversion cut by the 511-character limit
        std::string format(509, 'a');
        format += "%-10s";
        g_out.clear();
        zvcli_printf(nullptr, format.c_str(), "never read");
        // The format has 514 characters and the buffer keeps 511, that is 509 letters and "%-".
        // The half conversion is removed, and the added carriage return was already lost to the
        // cut, so the letters stand alone and the argument is not used.
        EXPECT_EQ(g_out, std::string(509, 'a'));
        // an expanded text longer than any buffer is whole
        g_out.clear();
        // The limit on the format does not apply to the expanded text: 3000 characters exceed the
        // 512-byte stack buffer and go through the heap. Both outputs, observer and UART, must get
        // them whole.
        zvcli_printf(nullptr, "%s", std::string(3000, 'b').c_str());
        EXPECT_EQ(g_out, std::string(3000, 'b') + "\r");
        EXPECT_NE(std::string(blv_uart_pending_text()).find(std::string(3000, 'b') + "\r"), std::string::npos);
    });
}

// Many lines typed in chunks cut anywhere: every word reaches its handler
// byte for byte, in order, none lost.
TEST_F(Cli, AFloodOfLinesInRandomChunksReachesTheHandlersWhole) {
    run([&] {
        // The fixed seed keeps the generated stream the same from run to run.
        std::mt19937 rng(1234);
        std::string stream;
        std::vector<std::string> sent;
        for (int line = 0; line < 2000; ++line) {
            std::string word;
            const size_t len = 1 + rng() % 200;
            // Draws from '!' to '~', which leaves out the space and control bytes, so each
            // generated word stays one word. At 200 characters at most, the line also stays below
            // the editor's limit.
            for (size_t i = 0; i < len; ++i) word += char('!' + rng() % 94);
            sent.push_back(word);
            stream += "Net beta " + word + "\r";
        }
        g_calls.clear();
        for (size_t at = 0; at < stream.size();) {
            // A chunk may end inside a word or hold several whole lines, so the editor has to keep
            // its partial line between calls. The last chunk is clipped to what remains.
            const size_t n = std::min<size_t>(1 + rng() % 700, stream.size() - at);
            // an escape never starts a chunk here: cursor-up would drop the rest
            ASSERT_EQ(zvcli_input(uint32_t(n), stream.data() + at), 0);
            at += n;
        }
        ASSERT_EQ(g_calls.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            ASSERT_EQ(g_calls[i].words.size(), 1u) << i;
            // Compares text and not values, since a random word can happen to be an integer.
            EXPECT_EQ(g_calls[i].words[0], sent[i]) << i;
        }
        blv_uart_pending_clear();
    });
}

}  // namespace
