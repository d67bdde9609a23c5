// The power-cut campaign's script: an aged partition (every block used,
// the collector moving pages, the log near the end of a block), then a
// seeded run of transactions over it with one failed page write, and the
// model of what each logical page holds after t transactions.
#pragma once

#include <stdio.h>

#include <random>
#include <string>
#include <vector>

#include "fs_pm_harness.h"

namespace fs_pm_cut {

using fs_pm_test::kPagesPerBlock;
using fs_pm_test::Pm;

constexpr uint32_t kWorking = 1400;      // logical pages of the aged partition
constexpr uint32_t kTransactions = 22;
constexpr uint32_t kFailAt = 6;          // the transaction whose first write fails once

struct Write {
    uint32_t logical;
    uint32_t group;
};

struct Script {
    std::vector<std::vector<Write>> txns;
};

inline Script make_script(uint32_t seed) {
    std::mt19937 rng(seed);
    Script s;
    for (uint32_t t = 0; t < kTransactions; ++t) {
        std::vector<Write> w;
        const uint32_t n = 2 + rng() % 9;
        for (uint32_t i = 0; i < n; ++i) {
            // Mostly a hot set, sometimes anywhere.
            const uint32_t l = rng() % 4 == 0 ? rng() % kWorking : rng() % 64;
            w.push_back({l, l % 7 == 0 ? 0u : 1u + l % 3});
        }
        s.txns.push_back(w);
    }
    return s;
}

// What each logical page holds after the first t transactions: version 0
// from the aged partition, t + 1 from transaction t.
inline std::vector<int64_t> model_after(const Script &s, uint32_t t) {
    std::vector<int64_t> v(kWorking, 0);
    for (uint32_t i = 0; i < t && i < s.txns.size(); ++i)
        for (const Write &w : s.txns[i]) v[w.logical] = i + 1;
    return v;
}

// The aged partition: written whole, rewritten until every block has been
// used, the log a few pages before the end of a block.
inline void age(Pm &p) {
    for (uint32_t l = 0; l < kWorking; l += 16)
        p.txn([&] {
            for (uint32_t i = l; i < l + 16 && i < kWorking; ++i) p.write(i, 0, i % 7 == 0 ? 0 : 1 + i % 3);
        });
    std::mt19937 rng(7);
    for (uint32_t t = 0; t < 150; ++t)
        p.txn([&] {
            for (uint32_t i = 0; i < 8; ++i) {
                const uint32_t l = rng() % kWorking;
                p.write(l, 0, l % 7 == 0 ? 0 : 1 + l % 3);
            }
        });
    const auto offset = [&] { return fs_pm_log_current_page(&p.pm->log) % kPagesPerBlock; };
    while (offset() < 58 || offset() > 60) p.txn([&] {});
}

// The script, with one failed page write: the first write of transaction
// kFailAt lands in a block whose programs fail, once. done(t) after each
// transaction has ended.
template <typename Done>
void run(Pm &p, const Script &s, SimNandController *nand, Done done) {
    for (uint32_t t = 0; t < s.txns.size(); ++t) {
        p.pm->ops->start_transaction(p.pm);
        for (size_t i = 0; i < s.txns[t].size(); ++i) {
            const Write &w = s.txns[t][i];
            int32_t failing = -1;
            if (t == kFailAt && i == 0) {
                const uint32_t st = w.group == 0 ? 0 : 1;
                if (p.pm->stream[st].ptr >= 0) failing = p.pm->stream[st].ptr / int32_t(kPagesPerBlock);
            }
            if (failing >= 0) nand->fail_program(fs_device_testing::nand_block(uint32_t(failing)), true);
            p.write(w.logical, t + 1, w.group);
            if (failing >= 0) nand->fail_program(fs_device_testing::nand_block(uint32_t(failing)), false);
        }
        p.pm->ops->end_transaction(p.pm);
        done(t);
    }
}

// The number of transactions a child ended before its cut, from the file
// it wrote them to; 0 when none.
inline uint32_t ended(const std::string &progress) {
    unsigned t = 0;
    if (FILE *f = fopen(progress.c_str(), "r")) {
        if (fscanf(f, "%u", &t) != 1) t = 0;
        fclose(f);
    }
    return t;
}

inline void note_ended(const std::string &progress, uint32_t count) {
    if (FILE *f = fopen(progress.c_str(), "w")) {
        fprintf(f, "%u\n", count);
        fclose(f);
    }
}

}  // namespace fs_pm_cut
