// The live console on a virtual-time kernel: typed as a terminal types,
// its output read back from debug UART 1, AT commands reaching the AT
// centre's stand-in and the device application's real message loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blv_atc_testing.h"
#include "blv_ipc_testing.h"
#include "blv_loop.h"
#include "blv_loop_testing.h"
#include "blv_mp_tool.h"
#include "blv_mp_tool_testing.h"
#include "blv_power_debug_testing.h"
#include "blv_reset_calls_testing.h"
#include "blv_shell.h"
#include "blv_shell_testing.h"
#include "blv_uart_testing.h"
#include "fw_env.h"
#include "memory_map_testing.h"
#include "zv_kernel_test.h"
#include "zv_rtos.h"

namespace {

constexpr const char *kBanner =
    "-------------------------------------------------------------------\r\n"
    "  AT command shell (enter \"blv\" or \"exit\" to launch Belvra shell)\r\n"
    "-------------------------------------------------------------------\r\n";

std::vector<std::string> g_calls;
int32_t g_result;
TX_SEMAPHORE g_release;
int g_aborts;

int32_t on_alpha(uint32_t n, zvcli_parameter *p) {
    std::string c = "alpha";
    for (uint32_t i = 0; i < n; ++i) c += std::string(" ") + p[i].text;
    g_calls.push_back(c);
    return g_result;
}
int32_t on_beta(uint32_t, zvcli_parameter *) {
    g_calls.push_back("beta");
    return 0;
}
int32_t on_slow(uint32_t n, zvcli_parameter *p) {
    g_calls.push_back(std::string("slow") + (n > 0 ? std::string(" ") + p[0].text : ""));
    tx_semaphore_get(&g_release, TX_WAIT_FOREVER);
    return 0;
}
// The system reset the console's Reboot asks for, held off: counted.
uint32_t g_resets;
void held_reset() { ++g_resets; }

int on_abort() {
    ++g_aborts;
    return 0;
}

const zvcli_command_row kNetRows[] = {
    {on_alpha, 0, "alpha", "<x>", "first row", on_abort},
    {on_beta, 0, "beta", "", "second row", nullptr},
    {on_slow, 1, "slow", "", "threaded row", nullptr},
};
const zvcli_command_row kCheckRows[] = {{on_alpha, 0, "check", "", "a check", nullptr}};
const zvcli_command_group kNet = {"Net", 3, kNetRows};
const zvcli_command_group kRegression = {"regression", 1, kCheckRows};
const zvcli_command_group kDeep = {"Deep", 1, kCheckRows};

// A manufacturing-test row that records the words it is given.
std::vector<std::string> g_tool_runs;
int record_tool(int argc, char **argv) {
    std::string run;
    for (int i = 0; i < argc; ++i) run += (i > 0 ? " " : "") + std::string(argv[i]);
    g_tool_runs.push_back(run);
    return 1;
}
const blv_mp_tool_row kToolRows[] = {{record_tool, "read", "probe read ADDR [MORE...]"}};
const blv_mp_tool_node_record kToolNode = {"probe", 1, kToolRows};

uint8_t g_env[2][FW_ENV_SIZE];
uint32_t env_read(int idx, void *out, uint32_t size) {
    std::memcpy(out, g_env[idx], size);
    return size;
}
uint32_t env_write(int idx, const void *in, uint32_t size) {
    std::memcpy(g_env[idx], in, size);
    return size;
}
int no_lock(void *) { return 0; }
int quiet(const char *, ...) { return 0; }
const fw_env_ops kEnv = {FW_ENV_SIZE, nullptr, 0, malloc, free, nullptr, no_lock, no_lock, no_lock,
                         env_read, env_write, fw_env_crc32, quiet};

std::vector<std::string> g_loop_texts;
void on_loop_message(blv_msg_id id, void *payload, uint32_t length) {
    if (id == OEM_AT_CMD_MSG && payload != nullptr && length > 0)
        g_loop_texts.emplace_back(static_cast<const char *>(payload), length);
}

std::string out() { return blv_uart_pending_text(); }

std::string type(const std::string &bytes) {
    blv_uart_pending_clear();
    EXPECT_EQ(blv_shell_input(uint32_t(bytes.size()), bytes.data()), 0);
    return out();
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Sleeps in virtual time until the condition holds (or a bound passes).
template <typename F>
bool settle(F &&done, int ticks = 2000) {
    for (int i = 0; i < ticks && !done(); ++i) tx_thread_sleep(1);
    return done();
}

class Shell : public ::testing::Test {
protected:
    zvcli_group_handle net = nullptr, regression = nullptr, deep = nullptr;

    template <typename F>
    void run(F &&body) {
        blv_shell_testing_forget();
        blv_uart_pending_forget();
        blv_uart_pending_clear();
        blv_atc_pending_reset();
        blv_mp_tool_testing_forget();
        g_tool_runs.clear();
        blv_reset_calls_testing_forget();
        blv_reset_calls_testing_use(held_reset, nullptr);
        blv_power_debug_testing_forget();
        g_resets = 0;
        blv_loop_testing_forget();
        blv_ipc_testing_forget();
        g_calls.clear();
        g_loop_texts.clear();
        g_result = 0;
        g_aborts = 0;
        std::memset(g_env, 0xFF, sizeof g_env);
        zv_test::run_in_kernel([&] {
            kernel_boot_test::memory_map_up(0x81900000);   // no flash: the reset goes past the boot loader's copies
            ASSERT_EQ(fw_env_core_init(&kEnv), 0);
            ASSERT_EQ(blv_loop_init(), 0);
            blv_loop_msg_callback_register(on_loop_message);
            std::memset(&g_release, 0, sizeof g_release);
            ASSERT_EQ(tx_semaphore_create(&g_release, "release", 0), TX_SUCCESS);
            body();
            fw_env_core_deinit();
        });
        blv_shell_testing_forget();
        blv_uart_pending_forget();
        blv_loop_testing_forget();
        blv_ipc_testing_forget();
    }

    // The console as its thread initialises it, three groups registered.
    void ready() {
        ASSERT_EQ(blv_shell_testing_init(), 0);
        net = blv_shell_register_group(nullptr, &kNet);
        regression = blv_shell_register_group(nullptr, &kRegression);
        deep = blv_shell_register_group(net, &kDeep);
        ASSERT_NE(deep, nullptr);
    }
};

TEST_F(Shell, AtModeSendsLinesToTheModemAndRefusesOthers) {
    run([&] {
        ready();
        blv_atc_pending_answer_set("\r\nMaker Inc.\r\n\r\nOK\r\n");
        struct Case {
            const char *typed;
            const char *printed;   // exactly, after the echo of the line and "\r\n"
            const char *requested; // what reached the AT centre, or ""
        } cases[] = {
            {"hello", "ERROR\r\n", ""},
            {"at+cgmi", "\r\nMaker Inc.\r\n\r\nOK\r\n", "at+cgmi\n"},
            {"AT+CGMI extra words", "\r\nMaker Inc.\r\n\r\nOK\r\n", "AT+CGMI\n"},
            {"at^x", "at^\r\n", ""},
            {"a", "ERROR\r\n", ""},
            {"   ", "", ""},
            {"at+xdemo=1", "", ""},
        };
        for (const Case &c : cases) {
            blv_atc_pending_reset();
            blv_atc_pending_answer_set("\r\nMaker Inc.\r\n\r\nOK\r\n");
            const std::string typed = c.typed;
            EXPECT_EQ(type(typed + "\r"), typed + "\r\n" + c.printed) << c.typed;
            EXPECT_EQ(blv_atc_pending_requests(), c.requested) << c.typed;
            EXPECT_EQ(blv_shell_testing_mode(), 0u);
        }
        // "at+x" commands go to the device application's message loop,
        // with their terminating NUL.
        ASSERT_TRUE(settle([] { return !g_loop_texts.empty(); }));
        EXPECT_EQ(g_loop_texts[0], std::string("at+xdemo=1", 11));
    });
}

TEST_F(Shell, BlvOrExitSwitchesToTheShellAndExitComesBack) {
    run([&] {
        ready();
        for (const char *word : {"blv", "BLV", "exit", "Exit"}) {
            const std::string listing = type(std::string(word) + "\r");
            EXPECT_EQ(blv_shell_testing_mode(), 1u) << word;
            EXPECT_TRUE(contains(listing, "\n\rCommand List:\n\r  Commands:\n\r     1. Help\n\r     2. Exit\n\r"
                                          "     3. mp_tool\n\r     4. Reboot\n\r\n\r  Subgroups:\n\r     5. Net\n\r"
                                          "     6. regression\n\r\n\rBLV_Shell> "))
                << listing;
            EXPECT_EQ(type("Exit\r"), std::string("Exit\r\n") + kBanner);
            EXPECT_EQ(blv_shell_testing_mode(), 0u);
        }
        EXPECT_EQ(blv_atc_pending_requests(), "");
    });
}

TEST_F(Shell, ShellLinesNameGroupsAndRowsByNameOrNumber) {
    run([&] {
        ready();
        type("blv\r");
        struct Case {
            const char *line;
            const char *printed;  // in the output
            const char *call;     // handler run, or ""
        } cases[] = {
            {"5", "Command List (Net):\n\r", ""},
            {"help", "     4. Exit\n\r     5. Reboot\n\r\n\r     6. alpha\n\r     7. beta\n\r     8. slow\n\r", ""},
            {"6 0x10", "BLV_Shell/Net> ", "alpha 0x10"},
            {"BETA", "BLV_Shell/Net> ", "beta"},
            {"Deep", "Command List (Net/Deep):\n\r", ""},
            {"", "BLV_Shell/Net/Deep> ", ""},
            {"Root", "BLV_Shell> ", ""},
            {"Net Deep check a", "BLV_Shell> ", "alpha a"},
            // a group's Help typed from the root lists that group
            {"Net Help", "Command List (Net):\n\r", ""},
            {"Net Deep Help", "Command List (Net/Deep):\n\r", ""},
            {"-", "Command \"-\" not found.\n\r", ""},
            {"0", "Command \"0\" not found.\n\r", ""},
            {"Net zzz 1", "Command \"Net zzz\" not found.\n\r", ""},
            {"Help 5 alpha extra", "Command \"5 alpha extra\" not found.\n\r\n\r1: Help [Command (optional)]\n\r", ""},
            {"Help Net alpha", "\n\r6: alpha <x>\n\r    first row\n\r\n\r", ""},
        };
        for (const Case &c : cases) {
            g_calls.clear();
            const std::string printed = type(std::string(c.line) + "\r");
            EXPECT_TRUE(contains(printed, c.printed)) << c.line << ": " << printed;
            if (*c.call != '\0') {
                ASSERT_EQ(g_calls.size(), 1u) << c.line;
                EXPECT_EQ(g_calls[0], c.call);
            } else {
                EXPECT_TRUE(g_calls.empty()) << c.line;
            }
        }
        // Result 2 prints the row's usage under its list number.
        g_result = 2;
        EXPECT_TRUE(contains(type("Net alpha\r"), "\n\r6: alpha <x>\n\r    first row\n\r\n\rBLV_Shell> "));
    });
}

TEST_F(Shell, RegressionRowsPrintTheirVerdict) {
    run([&] {
        ready();
        type("blv\r");
        type("regression\r");
        EXPECT_TRUE(contains(type("check\r"), "-----check PASS-----\n\rBLV_Shell/regression> "));
        g_result = 1;
        EXPECT_TRUE(contains(type("6\r"), "-----check FAIL-----\n\r"));
        // Outside the group (or for a built-in row) no verdict.
        type("Root\r");
        EXPECT_FALSE(contains(type("regression check\r"), "-----"));
        type("regression\r");
        EXPECT_FALSE(contains(type("Help\r"), "-----"));
    });
}

TEST_F(Shell, RebootAndManufacturingToolReachTheirOwners) {
    run([&] {
        ready();
        type("blv\r");
        // The reset does not come: the orderly reset gives up after 3 s.
        const std::string rebooted = type("Reboot\r");
        EXPECT_EQ(rebooted.rfind("Reboot\r\nResetting...\r\n", 0), 0u) << rebooted;
        EXPECT_TRUE(contains(rebooted, "AT_RESET(SW): FAILED !\n\rFail to reboot.\r\nBLV_Shell> ")) << rebooted;
        EXPECT_EQ(g_resets, 1u);
        ASSERT_NE(blv_list_append_node(nullptr, &kToolNode), nullptr);
        EXPECT_EQ(type("mp_tool probe read 0x10 -\r"), "mp_tool probe read 0x10 -\r\nBLV_Shell> ");
        EXPECT_EQ(type("3\r"), "3\r\nUsage:\r\n\tmp_tool probe read ADDR [MORE...]\r\nBLV_Shell> ");
        ASSERT_EQ(g_tool_runs.size(), 1u);
        EXPECT_EQ(g_tool_runs[0], "0x10 -");
        type("Net\r");
        type("5\r");  // Reboot is row 5 in a group
        EXPECT_EQ(g_resets, 2u);
    });
}

// Lines run from outside the console: through the same groups from the
// root, the typed line and the current group left as they were; the
// manufacturing tree's rows checked against their usage texts.
TEST_F(Shell, ALineRunFromOutsideGoesThroughTheGroupsAndTheToolTree) {
    static const blv_mp_tool_row kAdc[] = {{record_tool, "read", "adc read CHANNEL(0~3)"}};
    static const blv_mp_tool_row kLed[] = {{record_tool, "on", "led on [GROUP(0)]"}};
    static const blv_mp_tool_row kGpio[] = {{record_tool, "set", "gpio set PIN VALUE(0,1)"}};
    static const blv_mp_tool_node_record kNodes[] = {{"adc", 1, kAdc}, {"led", 1, kLed}, {"gpio", 1, kGpio}};
    run([&] {
        ready();
        for (const blv_mp_tool_node_record &n : kNodes) ASSERT_NE(blv_list_append_node(nullptr, &n), nullptr);
        type("blv\r");
        type("Net\r");
        type("be");   // a line half typed
        struct Case {
            const char *line;
            const char *printed;
            int32_t result;
            const char *run;   // the words the tool row got, or null
        } cases[] = {
            {"mp_tool",
             "Usage:\r\n\tmp_tool adc read CHANNEL(0~3)\r\n\tmp_tool led on [GROUP(0)]\r\n\tmp_tool gpio set PIN VALUE(0,1)\r\n",
             0, nullptr},
            {"mp_tool adc read 4", "usage:\r\n\tmp_tool adc read CHANNEL(0~3)\r\n", 0, nullptr},
            {"mp_tool adc read x3", "usage:\r\n\tmp_tool adc read CHANNEL(0~3)\r\n", 0, nullptr},
            {"mp_tool adc read 3", "", 0, "3"},
            {"mp_tool led on", "", 0, ""},
            {"mp_tool led on 0", "", 0, "0"},
            {"mp_tool gpio set 5", "usage:\r\n\tmp_tool gpio set PIN VALUE(0,1)\r\n", 0, nullptr},
            {"mp_tool gpio set 5 1", "", 0, "5 1"},
            {"Net alpha 7", "", 3, nullptr},
            {"Nothing", "Command \"Nothing\" not found.\n\r", -1, nullptr},
        };
        g_result = 3;
        for (const Case &c : cases) {
            g_tool_runs.clear();
            blv_uart_pending_clear();
            int32_t result = 99;
            ASSERT_EQ(blv_shell_run_line(c.line, &result), 0) << c.line;
            EXPECT_EQ(out(), c.printed) << c.line;
            EXPECT_EQ(result, c.result) << c.line;
            if (c.run != nullptr) {
                ASSERT_EQ(g_tool_runs.size(), 1u) << c.line;
                EXPECT_EQ(g_tool_runs[0], c.run) << c.line;
            } else {
                EXPECT_TRUE(g_tool_runs.empty()) << c.line;
            }
        }
        EXPECT_EQ(g_calls, (std::vector<std::string>{"alpha 7"}));
        // The "mp_tool" row answers 1 when its argument vector finds no
        // memory, and runs nothing.
        blv_shell_testing_tool_vector_fails(1);
        g_tool_runs.clear();
        blv_uart_pending_clear();
        int32_t no_memory = 99;
        ASSERT_EQ(blv_shell_run_line("mp_tool adc read 3", &no_memory), 0);
        blv_shell_testing_tool_vector_fails(0);
        EXPECT_EQ(no_memory, 1);
        EXPECT_EQ(out(), "Error: out of memory\r\n");
        EXPECT_TRUE(g_tool_runs.empty());
        // A group named lists it without moving there; the typed line stays.
        blv_uart_pending_clear();
        int32_t result = 99;
        ASSERT_EQ(blv_shell_run_line("Net Deep", &result), 0);
        EXPECT_TRUE(contains(out(), "check")) << out();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(type("ta\r"), "ta\r\nBLV_Shell/Net> ");   // "beta" in Net
        EXPECT_EQ(g_calls.back(), "beta");
        // Refused: null, overlong.
        EXPECT_EQ(blv_shell_run_line(nullptr, &result), -1);
        EXPECT_EQ(blv_shell_run_line(std::string(BLV_SHELL_LINE_MAX + 1, 'a').c_str(), &result), -1);
    });
}

TEST_F(Shell, TheEditorRecallsIgnoresAndDiscards) {
    run([&] {
        ready();
        type("blv\r");
        g_calls.clear();
        type("Net alpha 1\r");
        // Cursor-up recalls the last line, erasing what was typed.
        EXPECT_EQ(type("ab\x1b[A"), "ab\b\b  \b\bNet alpha 1");
        type("\r");
        ASSERT_EQ(g_calls.size(), 2u);
        EXPECT_EQ(g_calls[1], "alpha 1");
        // Cursor-right and -left are consumed; Ctrl-C discards the line.
        EXPECT_EQ(type("xy\x1b[C\x1b[D"), "xy");
        EXPECT_EQ(type("\x03"), "\r\nBLV_Shell> ");
        EXPECT_EQ(type("\r"), "\r\nBLV_Shell> ");
        // An escape not followed by "[" lets the byte through.
        EXPECT_EQ(type("\x1bq\x7f"), "q\b \b");
        // Backspace on an empty line, line feeds and control bytes do nothing.
        EXPECT_EQ(type(std::string("\b\n\x01\0\xff", 5)), "");
        // The 256th character is ignored.
        const std::string long_line(300, 'z');
        EXPECT_EQ(type(long_line), std::string(255, 'z'));
        type("\x03");
        // A prompt repeats the partly typed line.
        type("Ne");
        blv_uart_pending_clear();
        blv_shell_prompt();
        EXPECT_EQ(out(), "BLV_Shell> Ne");
    });
}

TEST_F(Shell, CommandThreadsAreBoundedAndTheirMemoryServesTheNext) {
    run([&] {
        ready();
        type("blv\r");
        type("Net\r");
        const uint32_t before = blv_shell_testing_pool_available();
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(contains(type("slow " + std::to_string(i) + "\r"),
                                 "Seperate thread created for command (0).\n\r"));
        EXPECT_EQ(blv_shell_testing_threads(), 5u);
        EXPECT_TRUE(contains(type("slow 5\r"), "Max threads reached.\n\r"));
        const uint32_t with_five = blv_shell_testing_pool_available();
        EXPECT_LT(with_five, before - 5 * 8192);
        for (int i = 0; i < 5; ++i) tx_semaphore_put(&g_release);
        ASSERT_TRUE(settle([] { return blv_shell_testing_threads() == 0; }));
        // Each thread had its own copy of its word.
        std::vector<std::string> sorted = g_calls;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (std::vector<std::string>{"slow 0", "slow 1", "slow 2", "slow 3", "slow 4"}));
        // Ended threads' stacks and control blocks serve the next ones.
        for (int round = 0; round < 3; ++round) {
            EXPECT_TRUE(contains(type("slow again\r"), "Seperate thread created"));
            tx_semaphore_put(&g_release);
            ASSERT_TRUE(settle([] { return blv_shell_testing_threads() == 0; }));
        }
        EXPECT_EQ(blv_shell_testing_pool_available(), with_five);
    });
}

TEST_F(Shell, AnExhaustedPoolRefusesGroupsAndThreadsCleanly) {
    run([&] {
        ready();
        std::vector<zvcli_group_handle> taken;
        for (zvcli_group_handle h; (h = blv_shell_register_group(deep, &kDeep)) != nullptr;) taken.push_back(h);
        EXPECT_GT(taken.size(), 100u);
        type("blv\r");
        EXPECT_TRUE(contains(type("Net slow\r"), "Memory Allocation failure for command Thread!! \n\r"));
        EXPECT_EQ(blv_shell_testing_threads(), 0u);
        EXPECT_TRUE(g_calls.empty());
        // Removing the groups gives their nodes back; then a thread runs.
        blv_shell_unregister_group(deep);
        EXPECT_TRUE(contains(type("Net slow\r"), "Seperate thread created"));
        tx_semaphore_put(&g_release);
        ASSERT_TRUE(settle([] { return blv_shell_testing_threads() == 0; }));
    });
}

TEST_F(Shell, RemovingTheCurrentGroupMovesToItsParent) {
    run([&] {
        ready();
        type("blv\r");
        type("Net Deep\r");
        blv_uart_pending_clear();
        blv_shell_unregister_group(net);
        EXPECT_EQ(out(), "BLV_Shell> ");
        EXPECT_TRUE(contains(type("Help\r"), "     5. regression\n\r"));
        // A stale handle is left alone.
        blv_shell_unregister_group(net);
        EXPECT_EQ(blv_shell_register_group(net, &kDeep), nullptr);
    });
}

TEST_F(Shell, TheAbortOperationAndCtrlCCallTheLastInlineRowsHandlerOnce) {
    run([&] {
        ready();
        type("blv\r");
        type("Net alpha\r");
        blv_shell_abort();
        blv_shell_abort();
        EXPECT_EQ(g_aborts, 1);
        // Ctrl-C on an empty line asks the row that ran last to stop (a
        // demo command it queued may still run); on a typed line it only
        // discards the line.
        type("Net alpha\r");
        type("xy\x03");
        EXPECT_EQ(g_aborts, 1);
        EXPECT_EQ(type("\x03"), "\r\nBLV_Shell> ");
        EXPECT_EQ(g_aborts, 2);
        type("\x03");
        EXPECT_EQ(g_aborts, 2);
    });
}

// The console's own thread on the port: the banner and no prompt, then the
// groups the start-up hook registered.
void register_net() { blv_shell_register_group(nullptr, &kNet); }

TEST_F(Shell, TheThreadShowsTheBannerAndReadsThePort) {
    run([&] {
        blv_shell_groups_hook_set(register_net);
        ASSERT_EQ(blv_shell_start(), 0);
        ASSERT_TRUE(settle([] { return out() == kBanner; }));
        tx_thread_sleep(5);
        EXPECT_EQ(out(), kBanner);
        blv_uart_pending_clear();
        blv_uart_pending_type("hello\rblv\r", 10);
        ASSERT_TRUE(settle([] { return contains(out(), "BLV_Shell> "); }));
        EXPECT_TRUE(contains(out(), "hello\r\nERROR\r\nblv\r\n"));
        EXPECT_TRUE(contains(out(), "     5. Net\n\r"));
    });
}

// A flood of AT lines while the console is held: the typist waits for room
// in the receive ring, and every line reaches the AT centre whole and in
// order, every echo byte-exact.
TEST_F(Shell, AFloodOfLinesIsDeliveredByteExact) {
    run([&] {
        ASSERT_EQ(blv_shell_start(), 0);
        ASSERT_TRUE(settle([] { return out() == kBanner; }));
        blv_atc_pending_answer_set("");
        std::string typed, requests;
        for (int i = 0; i < 2000; ++i) {
            const std::string line = "at+cmd" + std::to_string(i) + "=" + std::string(size_t(i % 40), char('a' + i % 26));
            typed += line + "\r";
            requests += line + "\n";
        }
        blv_uart_pending_clear();
        // Held: the console thread blocks on its lock after its first byte.
        ASSERT_EQ(blv_shell_testing_hold(1), 0);
        struct Typist {
            TX_THREAD thread;
            const std::string *bytes;
            bool done;
        };
        static Typist typist;
        typist = Typist{{}, &typed, false};
        static uint8_t stack[16384];
        ASSERT_EQ(tx_thread_create(&typist.thread, "typist", [](uint32_t) {
                      blv_uart_pending_type(typist.bytes->data(), uint32_t(typist.bytes->size()));
                      typist.done = true;
                  }, 0, stack, sizeof stack, 160, 160, TX_NO_TIME_SLICE, TX_AUTO_START),
                  TX_SUCCESS);
        tx_thread_sleep(50);
        EXPECT_FALSE(typist.done);                        // the ring is full: the typist waits
        EXPECT_GT(blv_uart_pending_unread(), 12000u);
        ASSERT_EQ(blv_shell_testing_hold(0), 0);
        ASSERT_TRUE(settle([&] { return typist.done && blv_uart_pending_unread() == 0 &&
                                        blv_atc_pending_requests().size() == requests.size(); },
                           200000));
        EXPECT_EQ(blv_atc_pending_requests(), requests);
        std::string echoed;
        for (size_t at = 0; at < typed.size();) {
            const size_t end = typed.find('\r', at);
            echoed += typed.substr(at, end - at) + "\r\n";
            at = end + 1;
        }
        EXPECT_EQ(out(), echoed);
    });
}

}  // namespace

namespace {

// An inline row that runs in periods until its abort handler stops it.
bool g_spin_stop;
int g_spins;
int32_t on_spin(uint32_t, zvcli_parameter *) {
    g_spin_stop = false;
    while (!g_spin_stop) {
        ++g_spins;
        blv_shell_inline_wait(120);
    }
    g_calls.push_back("spin stopped");
    return 0;
}
int on_spin_abort() {
    ++g_aborts;
    g_spin_stop = true;
    return 0;
}
const zvcli_command_row kSpinRows[] = {{on_spin, 0, "spin", "", "runs until stopped", on_spin_abort},
                                       {on_alpha, 0, "check", "", "a check", nullptr}};
const zvcli_command_group kSpin = {"Spin", 2, kSpinRows};
void register_spin() { blv_shell_register_group(nullptr, &kSpin); }

// The console's thread reads nothing else while an inline row runs: the
// row's wait watches the port, Ctrl-C stops the row through its abort
// handler, and a line typed meanwhile runs after it, whole.
TEST_F(Shell, CtrlCStopsAWaitingInlineRowAndALineTypedMeanwhileRunsAfterIt) {
    run([&] {
        g_spins = 0;
        blv_shell_groups_hook_set(register_spin);
        ASSERT_EQ(blv_shell_start(), 0);
        ASSERT_TRUE(settle([] { return out() == kBanner; }));
        const std::string start = "blv\rSpin spin\r";
        blv_uart_pending_type(start.data(), uint32_t(start.size()));
        ASSERT_TRUE(settle([] { return g_spins >= 3; }, 5000));
        EXPECT_TRUE(g_calls.empty());
        blv_uart_pending_clear();
        const std::string meanwhile = "Spin check 1 2\r\x03";
        blv_uart_pending_type(meanwhile.data(), uint32_t(meanwhile.size()));
        ASSERT_TRUE(settle([] { return g_calls.size() == 2; }, 500)) << "stopped within a period";
        EXPECT_EQ(g_calls, (std::vector<std::string>{"spin stopped", "alpha 1 2"}));
        EXPECT_EQ(g_aborts, 1);
        EXPECT_TRUE(contains(out(), "^C\r\n")) << out();
        // an ordinary sleep elsewhere: the ticks pass, nothing is read
        const uint32_t before = tx_time_get();
        EXPECT_EQ(blv_shell_inline_wait(7), 0);
        EXPECT_EQ(tx_time_get() - before, 7u);
    });
}

}  // namespace
