// A user module's command group on the console: a module of the built-in
// test image (a host program in the module runtime, started by the module
// manager on the IP stack's test chip) registers its group and the memory
// for its commands by its module calls; a line typed at the console
// interpreter reaches the module's callback on its callback thread, with
// the request and its words in the module's memory, and the low 8 bits of
// the module's answer are the command's result.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "ipstack_testing.h"
#include "modmgr_testing.h"
#include "my_module_layout.h"
#include "net_utils.h"
#include "sim_module_rt.h"
#include "zv_build_file.h"
#include "zvapi_cli.h"
#include "zvcli.h"
#include "zvcli_testing.h"
#include "zvrt_mem.h"

extern "C" void cli_app_testing_reset(void);

namespace {

using namespace my_module;

// Module addresses.
constexpr uint32_t kBlock = kScratch;              // the argument block
constexpr uint32_t kHandle = kScratch + 0x40;      // the handle's place
constexpr uint32_t kGroup = kScratch + 0x60;       // a group descriptor
constexpr uint32_t kRows = kScratch + 0x80;        // its rows
constexpr uint32_t kTexts = kScratch + 0x200;      // their texts
constexpr uint32_t kArea = kScratch + 0x800;       // the memory for commands
constexpr uint32_t kAreaSize = 0x200;
constexpr uint32_t kUser = 0x5eed;

// The records as the module lays them out: 32-bit words.
struct Group {
    uint32_t name, row_count, rows;
};
struct Row {
    uint32_t handler, run_in_thread, name, usage, description, abort_handler;
};
struct Request {
    uint8_t row;
    uint8_t pad[3];
    uint32_t count, params;
};
struct Parameter {
    uint32_t text;
    int32_t value;
    uint32_t valid;
};

// What the module's callback read from its memory.
struct Seen {
    uint32_t handle, request, user;
    uint32_t row, count;
    std::vector<std::string> words;
    std::vector<int32_t> values;   // INT32_MIN: not an integer
};
std::mutex g_mu;
std::vector<Seen> g_seen;
uint32_t g_answer;
std::atomic<bool> g_hold{false};   // the module's callback stands still while set
std::atomic<int> g_entered{0};     // calls of the module's callback begun
std::atomic<int> g_slow_every{0};  // every Nth call the module dawdles a few ticks

std::string module_text(uint32_t va) {
    std::string s;
    for (char c; (module_read(va + uint32_t(s.size()), &c, 1), c != 0);) s.push_back(c);
    return s;
}

modmgr_test::Commands g_module;
uint32_t start(const uint32_t *, uint32_t) { g_module.serve(); }
// The module's command callback: (handle, request, module value).
uint32_t on_command(const uint32_t *args, uint32_t) {
    const int n = ++g_entered;
    while (g_hold.load()) module_call(SIM_MODULE_REQ_SLEEP, 1, 0, 0);
    if (g_slow_every.load() != 0 && n % g_slow_every.load() == 0)
        for (int i = 0; i < 5; ++i) module_call(SIM_MODULE_REQ_SLEEP, 1, 0, 0);
    Seen s{args[0], args[1], args[2], 0, 0, {}, {}};
    Request r{};
    module_read(args[1], &r, sizeof r);
    s.row = r.row;
    s.count = r.count;
    for (uint32_t i = 0; i < r.count; ++i) {
        Parameter p{};
        module_read(r.params + i * uint32_t(sizeof p), &p, sizeof p);
        s.words.push_back(module_text(p.text));
        s.values.push_back(p.valid != 0 ? p.value : INT32_MIN);
    }
    std::lock_guard<std::mutex> l(g_mu);
    g_seen.push_back(s);
    return g_answer;
}
const sim_module_function kFunctions[] = {
    {kShell, sim_module_lib_shell},
    {kStart, start},
    {kCallbackLoop, sim_module_lib_callback_loop},
    {kOnCallback, on_command},
};
const sim_module_program kProgram = {"cliapp", kFunctions, 4};

int32_t as_module(uint32_t id, uint32_t w0, uint32_t w1, std::vector<uint32_t> more = {}) {
    return g_module.call(kBlock, id, w0, w1, std::move(more));
}

// Lays a group out in the module's memory at kGroup: its name and rows
// (name, usage, description each), texts from kTexts.
void lay_out_group(const std::string &name, const std::vector<std::vector<std::string>> &rows) {
    g_module.run([&] {
        uint32_t at = kTexts;
        auto text = [&](const std::string &t) {
            const uint32_t va = at;
            module_write(va, t.c_str(), uint32_t(t.size() + 1));
            at += uint32_t(t.size() + 1);
            return va;
        };
        const Group g{text(name), uint32_t(rows.size()), kRows};
        module_write(kGroup, &g, sizeof g);
        for (size_t i = 0; i < rows.size(); ++i) {
            // the handler is module code the kernel never calls
            const Row r{kOnCallback, 1, text(rows[i][0]), text(rows[i][1]), text(rows[i][2]), kOnCallback};
            module_write(kRows + uint32_t(i * sizeof r), &r, sizeof r);
        }
    });
}

// Registers the group laid out, its handle (0 when refused).
uint32_t register_group(int32_t expect = 0) {
    EXPECT_EQ(as_module(CLI_APP_MODULE_FIRST_ID, kHandle, kUser, {kGroup, kOnCallback}), expect);
    return expect == 0 ? g_module.read<uint32_t>(kHandle) : 0;
}

std::string g_out;
void observe(const char *text, uint32_t length, void *) { g_out.append(text, length); }
std::string type(const std::string &line) {
    g_out.clear();
    EXPECT_EQ(zvcli_input(uint32_t(line.size()), line.data()), 0);
    return g_out;
}
std::vector<Seen> seen() {
    std::lock_guard<std::mutex> l(g_mu);
    return g_seen;
}

void run(const std::function<void()> &body) {
    ipstack_test::run([&] {
        zvcli_testing_reset();
        cli_app_testing_reset();
        ASSERT_EQ(zvcli_init(), 1);
        zvcli_output_observer_set(observe, nullptr);
        modmgr_test::watch_exceptions();
        modmgr_test::start_manager();
        g_module.reset();
        {
            std::lock_guard<std::mutex> l(g_mu);
            g_seen.clear();
        }
        g_answer = 0;
        modmgr_test::with_module(&kProgram, "cliapp", MY_MODULE_UDOM, body);
        zvcli_testing_reset();
        cli_app_testing_reset();
    });
}

TEST(CliAppModule, ATypedCommandReachesTheModulesCallbackWithItsWordsInItsMemory) {
    run([] {
        lay_out_group("modgrp", {{"hello", "<who> <n>", "greets"}, {"bye", "", "leaves"}});
        const uint32_t h = register_group();
        ASSERT_NE(h, 0u);
        EXPECT_EQ(zvcli_testing_group_count(), 1u);
        EXPECT_NE(type("Help\r").find("3. modgrp"), std::string::npos) << g_out;
        EXPECT_NE(type("modgrp\rHelp\r").find("4. hello"), std::string::npos) << g_out;
        type("Root\r");

        // no memory recorded for the group yet: nothing reaches the module
        EXPECT_NE(type("modgrp hello a\r").find("User pool pointer not found"), std::string::npos) << g_out;
        EXPECT_TRUE(seen().empty());
        ASSERT_EQ(as_module(66332, h, CLI_APP_SHM_TYPE, {kArea, kAreaSize}), 0);

        g_answer = 0;
        const std::string out = type("modgrp hello world 0x10 -3\r");
        ASSERT_EQ(seen().size(), 1u) << out;
        const Seen s = seen()[0];
        EXPECT_EQ(s.handle, h);
        EXPECT_EQ(s.user, kUser);
        EXPECT_GE(s.request, kArea);
        EXPECT_LT(s.request, kArea + kAreaSize);
        EXPECT_EQ(s.row, 1u);
        EXPECT_EQ(s.count, 3u);
        EXPECT_EQ(s.words, (std::vector<std::string>{"world", "0x10", "-3"}));
        EXPECT_EQ(s.values, (std::vector<int32_t>{INT32_MIN, 16, -3}));
        EXPECT_EQ(out.find("hello <who>"), std::string::npos) << "result 0 prints no usage";

        // inside the group, by number; the low 8 bits of 0x102 are 2: the usage
        type("modgrp\r");
        g_answer = 0x102;
        const std::string usage = type("4\r");
        EXPECT_NE(usage.find("4: hello <who> <n>"), std::string::npos) << usage;
        EXPECT_NE(usage.find("greets"), std::string::npos) << usage;
        ASSERT_EQ(seen().size(), 2u);
        EXPECT_EQ(seen()[1].count, 0u);
        g_answer = 0;
        type("bye\r");
        ASSERT_EQ(seen().size(), 3u);
        EXPECT_EQ(seen()[2].row, 2u);
        // the built-in rows stay the interpreter's
        type("Help\r");
        EXPECT_EQ(seen().size(), 3u);

        // through the registry from the image too: the module answers
        char word[] = "x";
        zvcli_parameter p = {word, 0, 0};
        const zvcli_command_request req = {2, 1, &p};
        g_answer = 7;
        EXPECT_EQ(cli_app_forward(h, &req), 7);
        ASSERT_EQ(seen().size(), 4u);
        EXPECT_EQ(seen()[3].words, std::vector<std::string>{"x"});

        // unregistered: the group leaves the console (and the current group)
        EXPECT_EQ(as_module(CLI_APP_MODULE_FIRST_ID + 1, h, 0), 0);
        EXPECT_EQ(zvcli_testing_group_count(), 0u);
        EXPECT_NE(type("modgrp hello\r").find("Command \"modgrp\" not found."), std::string::npos) << g_out;
        EXPECT_EQ(seen().size(), 4u);
        EXPECT_EQ(as_module(CLI_APP_MODULE_FIRST_ID + 1, h, 0), -7);
        EXPECT_EQ(net_shm_region_find(h, CLI_APP_SHM_TYPE), nullptr) << "its memory record went with it";
    });
}

// A command waiting for a module that unregisters its group meanwhile ends
// (result -1, no usage) instead of holding the console.
TEST(CliAppModule, AWaitingCommandEndsWhenItsGroupIsUnregistered) {
    run([] {
        lay_out_group("modgrp", {{"hello", "<who>", "greets"}});
        const uint32_t h = register_group();
        ASSERT_EQ(as_module(66332, h, CLI_APP_SHM_TYPE, {kArea, kAreaSize}), 0);
        g_answer = 2;
        g_entered = 0;
        g_hold = true;
        struct Typist {
            TX_THREAD thread;
            uint8_t stack[16384];
            std::atomic<bool> done;
            std::string out;
        };
        static Typist t;
        memset(static_cast<void *>(&t.thread), 0, sizeof t.thread);
        t.done = false;
        t.out.clear();
        const auto body = [](uint32_t) {
            t.out = type("modgrp hello x\r");
            t.done = true;
        };
        ASSERT_EQ(tx_thread_create(&t.thread, "typist", body, 0, t.stack, sizeof t.stack, 100, 100,
                                   TX_NO_TIME_SLICE, TX_AUTO_START),
                  0u);
        for (int i = 0; i < 60000 && g_entered.load() == 0; ++i) tx_thread_sleep(1);
        ASSERT_EQ(g_entered.load(), 1) << "the command reached the module";
        EXPECT_FALSE(t.done.load()) << "the command waits for the module";
        EXPECT_EQ(as_module(CLI_APP_MODULE_FIRST_ID + 1, h, 0), 0);
        for (int i = 0; i < 60000 && !t.done.load(); ++i) tx_thread_sleep(1);
        EXPECT_TRUE(t.done.load());
        EXPECT_EQ(t.out.find("hello <who>"), std::string::npos) << t.out;
        g_hold = false;
        tx_thread_delete(&t.thread);
        EXPECT_EQ(zvcli_testing_group_count(), 0u);
    });
}

// Many commands with random words, typed in random pieces while the
// module now and then answers late: every command reaches the module once,
// in order, its words byte for byte.
TEST(CliAppModule, AFloodOfCommandsReachesTheModuleWhole) {
    run([] {
        lay_out_group("modgrp", {{"hello", "", ""}, {"bye", "", ""}});
        const uint32_t h = register_group();
        ASSERT_EQ(as_module(66332, h, CLI_APP_SHM_TYPE, {kArea, kAreaSize}), 0);
        type("modgrp\r");
        g_entered = 0;
        g_slow_every = 7;
        std::mt19937 rng(130);
        constexpr int kCommands = 300;
        std::vector<Seen> want;
        std::string typed;
        for (int c = 0; c < kCommands; ++c) {
            Seen w{h, 0, kUser, uint32_t(1 + rng() % 2), uint32_t(rng() % 21), {}, {}};
            std::string line = w.row == 1 ? "hello" : "5";
            for (uint32_t i = 0; i < w.count; ++i) {
                std::string word;
                const uint32_t len = 1 + rng() % 10;
                for (uint32_t k = 0; k < len; ++k) word.push_back(char('!' + rng() % 94));
                line += " " + word;
                w.words.push_back(word);
            }
            // 21 words at most: the row's name and 20 more
            if (line.size() > ZVCLI_LINE_MAX) continue;
            want.push_back(w);
            typed += line + "\r";
        }
        for (size_t at = 0; at < typed.size();) {
            const size_t n = std::min<size_t>(typed.size() - at, 1 + rng() % 40);
            type(typed.substr(at, n));
            at += n;
        }
        g_slow_every = 0;
        const std::vector<Seen> got = seen();
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].row, want[i].row) << i;
            EXPECT_EQ(got[i].count, want[i].count) << i;
            EXPECT_EQ(got[i].words, want[i].words) << i;
            EXPECT_EQ(got[i].handle, h);
            EXPECT_EQ(got[i].user, kUser);
        }
    });
}

TEST(CliAppModule, MemoryTooSmallForTheCommandRunsNothing) {
    run([] {
        lay_out_group("tiny", {{"go", "", ""}});
        const uint32_t h = register_group();
        ASSERT_NE(h, 0u);
        // room for the request alone, not for a word as well
        ASSERT_EQ(as_module(66332, h, CLI_APP_SHM_TYPE, {kArea, 12}), 0);
        EXPECT_NE(type("tiny go a\r").find("Error in memory allocation."), std::string::npos) << g_out;
        EXPECT_TRUE(seen().empty());
        EXPECT_EQ(type("tiny go\r").find("allocation"), std::string::npos) << g_out;
        EXPECT_EQ(seen().size(), 1u);
        EXPECT_EQ(as_module(CLI_APP_MODULE_FIRST_ID + 1, h, 0), 0);

        lay_out_group("tiny", {{"go", "", ""}});
        const uint32_t h2 = register_group();
        ASSERT_EQ(as_module(66332, h2, CLI_APP_SHM_TYPE, {kArea, 8}), 0);
        EXPECT_NE(type("tiny go\r").find("Memory allocation failure"), std::string::npos) << g_out;
        EXPECT_EQ(seen().size(), 1u);
        EXPECT_EQ(as_module(CLI_APP_MODULE_FIRST_ID + 1, h2, 0), 0);
    });
}

// A module reaches only its own registrations, and every address it passes
// is checked: a refused call registers nothing.
int32_t image_row(uint32_t, zvcli_parameter *) { return 0; }
int32_t image_callback(uint32_t, const zvcli_command_request *, void *) { return 0; }
TEST(CliAppModule, BadHandlesAndAddressesFromTheModuleAreRefused) {
    run([] {
        static const zvcli_command_row kImageRows[] = {{image_row, 0, "run", "", "", nullptr}};
        static const zvcli_command_group kImageGroup = {"image", 1, kImageRows};
        uint32_t image = 0;
        ASSERT_EQ(cli_app_register(&image, nullptr, &kImageGroup, image_callback), 0);
        lay_out_group("modgrp", {{"hello", "", ""}});
        const uint32_t mine = register_group();
        ASSERT_NE(mine, 0u);

        const struct {
            const char *what;
            uint32_t id, w0, w1;
            std::vector<uint32_t> more;
            int32_t result;
        } cases[] = {
            {"unregister 0", CLI_APP_MODULE_FIRST_ID + 1, 0, 0, {}, -2},
            {"unregister a handle never given", CLI_APP_MODULE_FIRST_ID + 1, 0x12345678, 0, {}, -7},
            {"unregister the image's group", CLI_APP_MODULE_FIRST_ID + 1, image, 0, {}, -7},
            {"unregister a neighbour of its handle", CLI_APP_MODULE_FIRST_ID + 1, mine + 1, 0, {}, -7},
            {"register without a handle place", CLI_APP_MODULE_FIRST_ID, 0, kUser, {kGroup, kOnCallback}, -2},
            {"register without a group", CLI_APP_MODULE_FIRST_ID, kHandle, kUser, {0, kOnCallback}, -2},
            {"register without a callback", CLI_APP_MODULE_FIRST_ID, kHandle, kUser, {kGroup, 0}, -2},
            {"the handle place in kernel memory", CLI_APP_MODULE_FIRST_ID, ZVRT_MEM_DATA_BASE, kUser,
             {kGroup, kOnCallback}, -1},
            {"the group in kernel memory", CLI_APP_MODULE_FIRST_ID, kHandle, kUser,
             {ZVRT_MEM_DATA_BASE, kOnCallback}, -1},
            {"a callback outside its code", CLI_APP_MODULE_FIRST_ID, kHandle, kUser, {kGroup, kData}, -1},
        };
        for (const auto &c : cases)
            EXPECT_EQ(as_module(c.id, c.w0, c.w1, c.more), c.result) << c.what;
        EXPECT_EQ(zvcli_testing_group_count(), 2u);

        // descriptors that do not hold: too many rows, a row's name outside,
        // a name without its end in reach
        g_module.run([] {
            const Group g{kTexts, 65, kRows};
            module_write(kGroup, &g, sizeof g);
        });
        register_group(-1);
        lay_out_group("modgrp", {{"hello", "", ""}});
        g_module.run([] { module_write32(kRows + 8, ZVRT_MEM_DATA_BASE); });
        register_group(-1);
        lay_out_group(std::string(80, 'n'), {});
        register_group(-1);
        EXPECT_EQ(zvcli_testing_group_count(), 2u);

        EXPECT_EQ(cli_app_unregister(image), 0);
        EXPECT_EQ(as_module(CLI_APP_MODULE_FIRST_ID + 1, mine, 0), 0);
        EXPECT_EQ(zvcli_testing_group_count(), 0u);
    });
}

}  // namespace
