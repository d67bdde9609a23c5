// The console command interpreter typed into through the image's control
// socket: listings and lookups answer as a terminal would show them, a
// flood of lines comes back byte for byte, and binary bytes or an overlong
// line leave it answering the next command.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <random>
#include <string>
#include <vector>

#include "chip_runner.h"

namespace {

constexpr int kBoundMs = 60000;   // bounds only: a stuck run fails, never waits for ever
constexpr char kBooted[] = " HIGH ss=100: initialization ends state 255\n";

using system_test::ChipRunner;

// A word as the request must spell it: a backslash is escaped.
std::string spelled(const std::string &word) {
    std::string out;
    for (const char c : word) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
}

TEST(Console, TypedLinesAnswerAndAFloodComesBackWhole) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_console"));
    ASSERT_TRUE(chip.wait_for(kBooted, kBoundMs)) << chip.output();

    const std::string help = chip.control("zvcli Help\n");
    EXPECT_EQ(help.rfind("Help\n\nCommand List:\n  Commands:\n     1. Help\n     2. Exit\n", 0), 0u) << help;
    EXPECT_NE(help.find("\n> \nok\n"), std::string::npos) << help;
    EXPECT_EQ(chip.control("zvcli 2\n"), "2\nResetting...\nNot Implemented.\n\n> \nok\n");
    EXPECT_EQ(chip.control("zvcli help Nothing 7\n"),
              "help Nothing 7\nCommand \"Nothing\" not found.\n\n1: Help [Command (optional)]\n"
              "    Display Command list or usage for a command\n\n\n> \nok\n");
    EXPECT_EQ(chip.control("zvcli \\q\n"), "error: bad escape: use \\r \\n \\t \\e \\\\ or \\xHH\n");

    // Ctrl-C throws the typed line away; cursor-up recalls the last line.
    EXPECT_EQ(chip.control("zvcli Help gone\\x03\n"), "Help gone\n\n> \n\n> \nok\n");
    EXPECT_NE(chip.control("zvcli Help kept\n").find("Command \"kept\" not found."), std::string::npos);
    EXPECT_EQ(chip.control("zvcli \\e[A\n"), "Help kept\nok\n");
    EXPECT_NE(chip.control("zvcli\n").find("Command \"kept\" not found."), std::string::npos);

    // Binary bytes and a line past 256 characters: the line keeps its first
    // 256 printable characters and the console answers the next command.
    std::string junk = "\\x00\\xff\\x01\\x1b\\x1b[\\x7f\\x80";
    const std::string tail(400, 'z');
    const std::string junk_reply = chip.control("zvcli " + junk + "Help " + tail + "\n");
    EXPECT_NE(junk_reply.find("Command \"" + std::string(251, 'z') + "\" not found."), std::string::npos) << junk_reply;
    EXPECT_EQ(chip.control("zvcli 2\n"), "2\nResetting...\nNot Implemented.\n\n> \nok\n");

    // A flood: many lines in each request, each typed word echoed by the
    // not-found message, all in order, none lost or changed.
    std::mt19937 rng(42);
    size_t lines = 0;
    for (int request = 0; request < 40; ++request) {
        std::vector<std::string> words;
        std::string typed;
        while (typed.size() < 3600) {
            std::string w = "#";  // never a number or a name of an entry
            const size_t len = 1 + rng() % 60;
            for (size_t i = 0; i < len; ++i) w += char('!' + rng() % 94);
            words.push_back(w);
            typed += "Help " + spelled(w) + "\\r";
        }
        typed.resize(typed.size() - 2);  // the request's own carriage return ends the last line
        const std::string reply = chip.control("zvcli " + typed + "\n");
        ASSERT_GE(reply.size(), 3u);
        ASSERT_EQ(reply.substr(reply.size() - 3), "ok\n") << reply.substr(0, 200);
        size_t at = 0;
        for (const std::string &w : words) {
            const std::string expected = "Command \"" + w + "\" not found.\n";
            const size_t found = reply.find(expected, at);
            ASSERT_NE(found, std::string::npos) << "request " << request << " word " << w;
            at = found + expected.size();
            ++lines;
        }
    }
    EXPECT_GT(lines, 2000u);
    EXPECT_EQ(chip.control("zvcli 2\n"), "2\nResetting...\nNot Implemented.\n\n> \nok\n");

    EXPECT_EQ(chip.output().find("chip reset"), std::string::npos) << chip.output();
    const int code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << chip.output();
}

}  // namespace
