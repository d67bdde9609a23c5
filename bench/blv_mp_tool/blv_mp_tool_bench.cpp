// A production line's 20-line "mp_tool" sequence (identity records
// written and read back, band lists, the ADC list, the GNSS counts and a
// refused IMEI) through the tree's walk and argument patterns, as a
// multiple of the same rows' handlers called directly with the same words
// in the same run ("x_direct"); and the argument check of a 6-word line
// against its usage text, as a multiple of splitting the same line into
// its words ("x_split").
#include <benchmark/benchmark.h>

#include <string.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "blv_gnss_testing.h"
#include "blv_mp_tool.h"
#include "blv_mp_tool_testing.h"
#include "blv_uart_testing.h"
#include "fw_env.h"
#include "fw_env_testing.h"
#include "zv_kernel_test.h"
#include "smoke_iterations.h"

namespace {

// {row path, words after it}
const std::pair<const char *, const char *> kSequence[] = {
    {"misc write mid", "M001"},        {"misc write cid", "C002"},      {"misc write pid", "P003"},
    {"misc write hid", "H004"},        {"misc write serial", "SN0000001"}, {"misc write pcbid", "PCB05"},
    {"misc write chid", "CH06"},       {"misc write allrfid", "B3B20W5"}, {"misc write rfid", "B3B20"},
    {"misc read mid", ""},             {"misc read cid", ""},           {"misc read serial", ""},
    {"misc read krfid", ""},           {"misc read rfid", ""},          {"misc read fwver", ""},
    {"misc read mp_tool_dn", ""},      {"adc list", ""},                {"gnss num", "GPS"},
    {"gnss cn", "GPS"},                {"imei write lte", "357391080123459"},
};

// Extraction skips runs of whitespace, so an empty argument text gives no words and "misc write
// mid" gives three.
std::vector<std::string> split(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Owns the words of one command line. The argv arrays built later point into these strings, so the
// lines must stay in place while a command runs.
struct Line {
    std::vector<std::string> all;    // path and arguments, as typed
    size_t path_words = 0;
    const blv_mp_tool_row *row = nullptr;
};

void BM_ProductionSequence20Lines(benchmark::State &state) {
    zv_test::run_in_kernel([&] {
        if (fw_env_testing_ram_start() != 0 || mp_tool_register_groups() != 0) {
            state.SkipWithError("no environment or tree");
            return;
        }
        blv_gnss_testing::sv_report({{3, 1, 35, 1}, {9, 1, 41, 1}, {70, 5, 28, 1}});
        std::vector<Line> lines;
        for (const auto &[path, args] : kSequence) {
            // For {"misc write mid", "M001"}, `all` holds four words and path_words is 3. The tree
            // gets all four, while the handler called directly gets only "M001".
            Line l;
            l.all = split(path);
            l.path_words = l.all.size();
            for (const std::string &w : split(args)) l.all.push_back(w);
            // The row is looked up before any timing, so the direct pass carries no search cost. A
            // path without a row ends the benchmark with that path as its message.
            l.row = blv_mp_tool_testing_row(path);
            if (l.row == nullptr) {
                state.SkipWithError(path);
                return;
            }
            lines.push_back(l);
        }
        double tree_s = 0, direct_s = 0;
        for (auto _ : state) {
            auto t0 = std::chrono::steady_clock::now();
            for (Line &l : lines) {
                // Both passes rebuild argv inside their timed span, so that cost falls on each
                // side, though the tree's array also holds the path words. data() gives writable,
                // NUL-terminated text.
                std::vector<char *> argv;
                for (std::string &w : l.all) argv.push_back(w.data());
                // Both passes drop the pending output before each command, so text from earlier
                // commands does not pile up.
                blv_uart_pending_clear();
                // The result is not looked at, so a refused command is timed like the others.
                mp_tool_dispatch(int(argv.size()), argv.data());
            }
            tree_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            state.PauseTiming();
            t0 = std::chrono::steady_clock::now();
            for (Line &l : lines) {
                std::vector<char *> argv;
                for (size_t i = l.path_words; i < l.all.size(); ++i) argv.push_back(l.all[i].data());
                blv_uart_pending_clear();
                l.row->handler(int(argv.size()), argv.data());
            }
            direct_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            state.ResumeTiming();
        }
        // Both sums cover the same twenty commands per iteration, so the quotient is the cost of
        // the walk and the argument patterns on top of the handlers: 3 ms against 2 ms gives 1.5.
        state.counters["x_direct"] = direct_s > 0 ? tree_s / direct_s : 0;
        fw_env_core_deinit();
        blv_mp_tool_testing_forget();
        blv_gnss_testing::forget();
    });
}
BENCHMARK(BM_ProductionSequence20Lines)->Iterations(zv_bench::iterations(50))->Unit(benchmark::kMillisecond);

// The words of a line, split in place at blanks: their count.
int split_in_place(char *line, char **words, int most) {
    // Blanks before a word are overwritten with NUL, which also ends the word before them. "0x19 4
    // 1 2 3 4" gives six pointers into the line, at offsets 0, 5, 7, 9, 11 and 13. Once `most`
    // words are found the loop stops without touching the blank after the last one, so that word
    // keeps the rest of the line.
    int n = 0;
    for (char *p = line; *p != '\0' && n < most;) {
        while (*p == ' ') *p++ = '\0';
        // Trailing blanks lead here with no word left to record.
        if (*p == '\0') break;
        words[n++] = p;
        while (*p != '\0' && *p != ' ') ++p;
    }
    return n;
}

void BM_ArgumentCheckOfSixWords(benchmark::State &state) {
    static const char kUsage[] = "i2c read I2CADDR READ_LEN [WRITE_BYTES...]";
    static const char kLine[] = "0x19 4 1 2 3 4";
    constexpr int kRounds = 1000;
    // A writable copy is needed because splitting changes the text. The entries of `words` point
    // into this array, so they hold only as long as it does.
    char line[sizeof kLine];
    char *words[BLV_MP_TOOL_TOKENS_MAX];
    memcpy(line, kLine, sizeof line);
    // The six words fit as one address, one length and four optional bytes; "i2c read" in the
    // usage text is the path and is not among them. Checking once up front ensures that the timed
    // calls measure an accepted line.
    if (split_in_place(line, words, BLV_MP_TOOL_TOKENS_MAX) != 6 || blv_mp_tool_args_fit(kUsage, 6, words) != 1) {
        state.SkipWithError("the line does not fit its usage");
        return;
    }
    double check_s = 0, split_s = 0;
    int fits = 0, count = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; ++i) {
            // Makes the compiler assume that `words` may have changed, so it cannot compute the
            // check once and reuse the result for every round.
            benchmark::DoNotOptimize(words);
            fits += blv_mp_tool_args_fit(kUsage, 6, words);
        }
        check_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; ++i) {
            // The previous split left NULs in the line, and without a fresh copy the next one
            // would stop after "0x19" and count 1. The copy is part of the split's measured time.
            // After the last round `words` again points at the six whole words that the next
            // iteration checks.
            memcpy(line, kLine, sizeof line);
            benchmark::DoNotOptimize(line);
            count += split_in_place(line, words, BLV_MP_TOOL_TOKENS_MAX);
        }
        split_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.ResumeTiming();
    }
    // Using both totals keeps the compiler from dropping either loop as having no effect.
    benchmark::DoNotOptimize(fits + count);
    // Each side ran kRounds times per iteration, so the quotient of the sums is also the ratio for
    // a single call.
    state.counters["x_split"] = split_s > 0 ? check_s / split_s : 0;
}
BENCHMARK(BM_ArgumentCheckOfSixWords)->Iterations(zv_bench::iterations(200))->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
