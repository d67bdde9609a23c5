// fs_powerloss: power cuts at random programs and erases of the NAND model
// while a seeded workload runs through the public file calls on a small
// "0:EFS2APPS", sometimes a second cut while the next start recovers, and
// blocks going bad on the way; after each cut the chip restarts on the same
// image and the tree is checked against the workload's own model.
//
//   fs_powerloss --seed 1 --runs 200        the campaign (ctest runs a few)
//   fs_powerloss --seed 1 --run 17          one run again, as a failure prints it
//   fs_powerloss --seed 1 --runs 20 --flip  five bits flipped in a live data
//                                           page after each cut: reading that
//                                           file must fail with an I/O error,
//                                           nothing may stop the chip, and the
//                                           rest of the tree must check out
//   fs_powerloss --seed 1 --runs 5 --wear-out
//                                           more blocks go bad than the page
//                                           manager allows: its fatal error
//                                           is the expected outcome
//   FS_POWERLOSS_RUNS=N overrides --runs (long campaigns by hand).
//
// Each run is three or four processes of this program (a chip lives in a
// process, and a power cut ends it): "count" runs the workload without a
// cut on a RAM image for its number of programs and erases, "work" runs it
// on the run's image file until the cut, writing which calls started and
// returned, "recount" starts the file system on a copy of the image after
// the cut with its first transaction (where the page manager recovers) for
// the number of programs and erases they make, "recover"
// starts it on the image with a second cut among them armed (three runs in
// four), and "check" mounts it, compares the tree
// under /t with the model after the calls that returned (the one in flight
// may show its old or its new state, nothing between), removes everything,
// releases the queued frees and compares the free count with the same
// calls run on a fresh volume without a cut.
//
// The last line: "runs N, cuts N, failures N, runs with a second cut N". A
// failure prints its seed, run, cut and the command that replays it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "efs.h"
#include "efs_task.h"
#include "efs_task_testing.h"
#include "efs_workload_testing.h"
#include "fs_device_testing.h"
#include "sim_chip.h"
#include "sim_nand.h"
#include "sim_nand_ctrl.h"
#include "zvrt_test_util.h"

extern char **environ;

namespace {

using efs_workload::Workload;

constexpr uint32_t kBlocks = 64;          // of "0:EFS2APPS"
constexpr uint32_t kOps = 110;             // calls per run
constexpr int kChildSeconds = 300;         // a child that runs longer hangs

// ---- arguments ----------------------------------------------------------------------------
struct Args {
    uint32_t seed = 1;
    uint32_t runs = 10;
    int64_t only = -1;             // --run R
    bool flip = false;             // --flip
    bool wear_out = false;         // --wear-out
    bool verbose = false;
    std::string role;              // a child's: count, work, recover, check
    std::string image, acks;
    uint32_t cut_kind = 0, cut_n = 0, run = 0;
};

bool parse(int argc, char **argv, Args *a) {
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        auto value = [&](uint32_t *out) {
            if (i + 1 >= argc) return false;
            *out = uint32_t(strtoul(argv[++i], nullptr, 0));
            return true;
        };
        uint32_t v = 0;
        if (s == "--seed") {
            if (!value(&a->seed)) return false;
        } else if (s == "--runs") {
            if (!value(&a->runs)) return false;
        } else if (s == "--run") {
            if (!value(&v)) return false;
            a->only = v;
        } else if (s == "--flip") {
            a->flip = true;
        } else if (s == "--wear-out") {
            a->wear_out = true;
        } else if (s == "--verbose") {
            a->verbose = true;
        } else if (s == "--child" && i + 6 < argc) {
            a->role = argv[++i];
            a->image = argv[++i];
            a->acks = argv[++i];
            a->run = uint32_t(strtoul(argv[++i], nullptr, 0));
            a->cut_kind = uint32_t(strtoul(argv[++i], nullptr, 0));
            a->cut_n = uint32_t(strtoul(argv[++i], nullptr, 0));
        } else if (s.rfind("--gtest", 0) == 0) {
        } else {
            return false;
        }
    }
    if (const char *env = getenv("FS_POWERLOSS_RUNS"); env != nullptr && *env != '\0' && a->role.empty())
        a->runs = uint32_t(strtoul(env, nullptr, 0));
    return true;
}

// What one run does, from the seed and the run number alone.
struct Plan {
    uint32_t workload_seed;
    bool erase_cut;            // the cut falls on an erase (else a program)
    uint32_t cut_pick;         // which of them: cut_pick % count + 1
    bool recovery_cut;         // a second cut while the next start recovers
    uint32_t recovery_n;       // unused (kept so that the later draws stay)
    bool recovery_erase;       // on an erase (if the start makes any)
    uint32_t bad_blocks;       // blocks going bad during the work
    uint32_t bad_seed;
    uint32_t recovery_pick;    // which of the start's programs or erases: % count + 1
};

Plan plan_of(uint32_t seed, uint32_t run, bool wear_out) {
    efs_workload::Rng r(uint64_t(seed) << 32 | run);
    Plan p;
    p.workload_seed = r.next();
    p.erase_cut = r.chance(25);
    p.cut_pick = r.next();
    p.recovery_cut = r.chance(75);
    p.recovery_n = 1 + r.below(6);
    p.recovery_erase = r.chance(25);
    p.bad_blocks = wear_out ? 0 : (r.chance(30) ? 1 + r.below(2) : 0);
    p.bad_seed = r.next();
    p.recovery_pick = r.next();
    return p;
}

// ---- the chip --------------------------------------------------------------------------------

// body on a chip over the image (a RAM image when path is empty), with the
// file system started; false when the chip or the file system did not come up.
bool on_chip(const std::string &path, const std::function<void(SimNandController *)> &before_start,
             const std::function<void(SimNandController *)> &body) {
    bool ran = false;
    fs_device_testing::Options o;
    o.flash_path = path.empty() ? nullptr : path.c_str();
    o.blocks = kBlocks;
    fs_device_testing::run(o, [&](fs_device_testing::Fixture &f) {
        if (before_start) before_start(f.nand);
        if (!efs_task_testing::start()) return;
        ran = true;
        body(f.nand);
    });
    return ran;
}

bool make_image(const std::string &path) {
    const sim_nand::Geometry g;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool sized = ftruncate(fd, off_t(g.bytes())) == 0;
    close(fd);
    if (!sized) return false;
    std::string error;
    std::unique_ptr<sim_nand::Array> a = sim_nand::Array::open_file(path, g, &error);
    if (!a) return false;
    sim_nand::make_fresh(*a);
    return true;
}

void say(const std::string &line) {
    fprintf(stdout, "%s\n", line.c_str());
    fflush(stdout);
}

// ---- the children ----------------------------------------------------------------------------
// Appends a line to the acknowledgement file at once (it outlives the cut).
struct AckFile {
    int fd;
    explicit AckFile(const std::string &path) : fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {}
    ~AckFile() {
        if (fd >= 0) close(fd);
    }
    void line(const std::string &s) {
        const std::string l = s + "\n";
        if (fd >= 0 && write(fd, l.data(), l.size()) != ssize_t(l.size())) perror("acks");
    }
};

// Seeded bad blocks: before some calls, a block of the partition takes a
// failing program (its next one) or a failing erase (all of them).
struct BadBlocks {
    efs_workload::Rng r;
    uint32_t left;
    size_t ops;
    BadBlocks(uint32_t seed, uint32_t count, size_t ops_) : r(seed), left(count), ops(ops_) {}
    void before(SimNandController *nand, size_t i) {
        if (left == 0 || r.below(uint32_t(ops)) > left * 2) return;
        const uint32_t block = fs_device_testing::nand_block(r.below(kBlocks));
        if (r.chance(60)) nand->fail_next_program(block);
        else nand->fail_erase(block, true);
        --left;
        (void)i;
    }
};

int child_count(const Args &a, const Plan &p) {
    const Workload w = efs_workload::generate(p.workload_seed, kOps);
    int status = 1;
    on_chip("", nullptr, [&](SimNandController *nand) {
        const uint32_t p0 = nand->programs(), e0 = nand->erases();
        efs_workload::Runner run;
        for (size_t i = 0; i < w.ops.size(); ++i) {
            const int64_t r = run.apply(w.ops[i]);
            if (r != 0) {
                say("FAIL call " + std::to_string(i) + " (" + efs_workload::describe(w.ops[i]) + ") returned " +
                    std::to_string(r) + " without a cut");
                return;
            }
        }
        const std::string diff = efs_workload::difference(efs_workload::read_tree(), w.model_after(w.ops.size()));
        if (!diff.empty()) {
            say("FAIL without a cut: " + diff);
            return;
        }
        say("COUNT " + std::to_string(nand->programs() - p0) + " " + std::to_string(nand->erases() - e0));
        status = 0;
    });
    (void)a;
    return status;
}

int child_work(const Args &a, const Plan &p) {
    const Workload w = efs_workload::generate(p.workload_seed, kOps);
    AckFile acks(a.acks);
    BadBlocks bad(p.bad_seed, p.bad_blocks, w.ops.size());
    if (a.wear_out) {
        // A third of the blocks stop erasing (their marker still takes),
        // far more than the page manager may retire; the work goes round
        // until it gives up.
        on_chip(a.image, nullptr, [&](SimNandController *nand) {
            efs_workload::Rng r(p.bad_seed);
            for (uint32_t b = 0; b < kBlocks; ++b)
                if (r.chance(33)) nand->fail_erase(fs_device_testing::nand_block(b), true);
            for (uint32_t round = 0; round < 40; ++round) {
                const Workload again = efs_workload::generate(p.workload_seed + round, kOps);
                efs_workload::Runner run;
                for (const efs_workload::Op &op : again.ops) run.apply(op);
                run.close_open();
                efs_deltree(efs_workload::kRoot);
            }
        });
        return 0;
    }
    on_chip(a.image, nullptr, [&](SimNandController *nand) {
        nand->set_power_cut(SimNandController::Cut(a.cut_kind), a.cut_n, a.run * 2654435761u + a.seed);
        efs_workload::Runner run;
        for (size_t i = 0; i < w.ops.size(); ++i) {
            bad.before(nand, i);
            acks.line("S " + std::to_string(i));
            const int64_t r = run.apply(w.ops[i]);
            acks.line("A " + std::to_string(i) + " " + std::to_string(r));
        }
    });
    acks.line("F");
    return 0;
}

// The start after a cut and its first transactions, where the page manager
// recovers (the start alone writes nothing): the root's mode changed and
// set back, which leaves nothing the check looks at.
void restart_work() {
    efs_stat_info st;
    if (efs_stat("/", &st) != 0) return;
    const uint32_t mode = st.st_mode & EFS_S_PERMS;
    efs_chmod("/", mode ^ 01);
    efs_chmod("/", mode);
}

// The programs and erases of the start after the cut, on a copy of the image.
int child_recount(const Args &a) {
    const std::string copy = a.image + ".recount";
    {
        std::ifstream in(a.image, std::ios::binary);
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        if (!in || !out) return 1;
    }
    uint32_t p0 = 0, e0 = 0;
    bool counted = false;
    on_chip(
        copy,
        [&](SimNandController *nand) {
            p0 = nand->programs();
            e0 = nand->erases();
        },
        [&](SimNandController *nand) {
            restart_work();
            say("COUNT " + std::to_string(nand->programs() - p0) + " " + std::to_string(nand->erases() - e0));
            counted = true;
        });
    unlink(copy.c_str());
    return counted ? 0 : 1;
}

int child_recover(const Args &a) {
    on_chip(
        a.image,
        [&](SimNandController *nand) {
            nand->set_power_cut(SimNandController::Cut(a.cut_kind), a.cut_n, a.run * 40503u + a.seed);
        },
        [](SimNandController *) { restart_work(); });
    return 0;
}

// Five bits of one codeword of a page that holds a file's bytes, flipped
// behind the file system's back: more than the code corrects. The file's
// name, or empty when there was none.
std::string flip_live_page(SimNandController *nand, const efs_workload::Tree &t) {
    bool flipped = false;
    for (const auto &[path, n] : t) {
        if (n.dir || n.data.size() <= efs_workload::kItemMax) continue;
        // Every copy of the file's first page (the newest is among them).
        const std::string head = n.data.substr(0, 100);
        const uint32_t first = fs_device_testing::nand_page(0), last = fs_device_testing::nand_page(kBlocks * 64);
        std::vector<uint8_t> raw(head.size());
        for (uint32_t page = first; page < last; ++page) {
            nand->array()->read(page, 0, raw.data(), uint32_t(raw.size()));
            if (memcmp(raw.data(), head.data(), head.size()) != 0) continue;
            for (uint32_t b = 0; b < 5; ++b) nand->flip(page, 100 + b * 13, b);
            flipped = true;
        }
        if (flipped) return path;
    }
    return "";
}

// text without its "; "-ended notes that begin with one of the prefixes.
std::string without_notes(std::string text, const std::vector<std::string> &prefixes) {
    for (const std::string &p : prefixes)
        for (size_t at; (at = text.find(p)) != std::string::npos;) {
            const size_t end = text.find("; ", at);
            text.erase(at, end == std::string::npos ? std::string::npos : end + 2 - at);
        }
    return text;
}

int child_check(const Args &a, const Plan &p) {
    const Workload w = efs_workload::generate(p.workload_seed, kOps);
    // Which calls returned, and which one was in flight.
    size_t returned = 0;
    bool in_flight = false;
    {
        std::ifstream in(a.acks);
        std::string kind;
        size_t i = 0;
        int64_t r = 0;
        while (in >> kind) {
            if (kind == "S") {
                in >> i;
                in_flight = true;
            } else if (kind == "A") {
                in >> i >> r;
                if (r != 0) {
                    say("FAIL call " + std::to_string(i) + " (" + efs_workload::describe(w.ops[i]) + ") returned " +
                        std::to_string(r));
                    return 1;
                }
                returned = i + 1;
                in_flight = false;
            }
        }
    }
    efs_workload::Tree before = w.model_after(returned);
    efs_workload::Tree after = in_flight ? w.model_after(returned + 1) : before;
    const efs_workload::Op *flight = in_flight && returned < w.ops.size() ? &w.ops[returned] : nullptr;
    std::string failure;
    bool took_flight = false, temp_left = false;
    uint32_t free_cut = 0;
    std::string damaged;
    auto damage = [&](SimNandController *nand) {
        if (!a.flip) return;
        damaged = flip_live_page(nand, before);
        if (damaged.empty()) say("NOTE no data page to flip");
    };
    const bool up = on_chip(a.image, damage, [&](SimNandController *) {
        std::string error;
        efs_workload::Tree have = efs_workload::read_tree(&error);
        if (!damaged.empty()) {
            // The damaged file fails to read with an I/O error (unless the
            // copy damaged was not its live one); the rest must check out.
            std::string data;
            const bool read = efs_workload::read_whole(damaged, &data);
            const int32_t e = efs_errno;
            if (!read && e != EFS_EIO) {
                failure = damaged + ", with a page the flash cannot read, failed with error " + std::to_string(e) +
                          ", not an I/O error";
                return;
            }
            if (!read) {
                say("IOERROR " + damaged);
                error = without_notes(error, {"cannot read " + damaged + ";", damaged + " reads "});
                have.erase(damaged);
                before.erase(damaged);
                after.erase(damaged);
            }
        }
        // A put in flight may leave its temporary name (the name with "$").
        if (flight != nullptr && flight->kind == efs_workload::Kind::Put) temp_left = have.erase(flight->path + "$") != 0;
        const std::string d_before = efs_workload::difference(have, before);
        const std::string d_after = efs_workload::difference(have, after);
        if (!error.empty()) failure = error;
        else if (d_before.empty()) took_flight = false;
        else if (d_after.empty()) took_flight = true;
        else failure = "after " + std::to_string(returned) + " returned calls" +
                       (flight ? " and \"" + efs_workload::describe(*flight) + "\" in flight" : std::string()) + ": " +
                       d_before + (in_flight ? " (new state: " + d_after + ")" : std::string());
        if (!failure.empty()) return;
        // Everything goes (a cut before the first mkdir left nothing); the
        // queued frees are released.
        if (have.count(efs_workload::kRoot) != 0 && efs_deltree(efs_workload::kRoot) != 0) {
            failure = "cannot remove " + std::string(efs_workload::kRoot) + ": " + std::to_string(efs_errno);
            return;
        }
        for (int i = 0; i < 100000 && efs_background_step("/") > 0; ++i) {
        }
        efs_statvfs_info sv;
        if (efs_statvfs("/", &sv) != 0) failure = "statvfs failed";
        free_cut = sv.f_bfree;
    });
    if (!up) failure = "the file system did not come up";
    if (!failure.empty()) {
        say("FAIL " + failure);
        return 1;
    }
    // The same calls on a fresh volume without a cut.
    uint32_t free_ref = 0, free_fresh = 0;
    const size_t done = returned + (took_flight ? 1 : 0);
    on_chip("", nullptr, [&](SimNandController *) {
        efs_statvfs_info sv;
        efs_statvfs("/", &sv);
        free_fresh = sv.f_bfree;
        efs_workload::Runner run;
        for (size_t i = 0; i < done; ++i) run.apply(w.ops[i]);
        run.close_open();
        efs_deltree(efs_workload::kRoot);
        for (int i = 0; i < 100000 && efs_background_step("/") > 0; ++i) {
        }
        efs_statvfs("/", &sv);
        free_ref = sv.f_bfree;
    });
    // A put cut between its temporary file and the rename used one inode
    // more (an inode page is never freed).
    const uint32_t slack = temp_left ? 1 : 0;
    if (free_cut > free_ref || free_cut + slack < free_ref) {
        say("FAIL free pages after removing everything: " + std::to_string(free_cut) + ", without the cut " +
            std::to_string(free_ref) + " (fresh volume " + std::to_string(free_fresh) + "; " + std::to_string(returned) +
            " calls returned" + (in_flight ? took_flight ? ", the one in flight done" : ", the one in flight not done" : "") +
            ")");
        return 1;
    }
    say("CHECK returned " + std::to_string(returned) + (in_flight ? took_flight ? " +new" : " +old" : "") +
        " free " + std::to_string(free_cut) + " ref " + std::to_string(free_ref) + " fresh " +
        std::to_string(free_fresh));
    return 0;
}

// ---- the parent ------------------------------------------------------------------------------
struct Child {
    int status = -1;      // exit status, or 128 + signal, or -1 (hung)
    std::string out;
};

std::string g_self;

Child spawn_child(const Args &a, const std::vector<std::string> &args, const std::string &log) {
    std::vector<std::string> all{g_self, "--seed", std::to_string(a.seed)};
    if (a.flip) all.push_back("--flip");
    if (a.wear_out) all.push_back("--wear-out");
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : all) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    Child c;
    pid_t pid;
    if (posix_spawn(&pid, g_self.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return c;
    }
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    const time_t until = time(nullptr) + kChildSeconds;
    for (;;) {
        const pid_t w = waitpid(pid, &st, WNOHANG);
        if (w == pid) break;
        if (time(nullptr) > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            c.status = -1;
            std::ifstream in(log);
            c.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            return c;
        }
        usleep(2000);
    }
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::ifstream in(log);
    c.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return c;
}

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

std::string line_with(const std::string &text, const std::string &what) {
    const size_t at = text.find(what);
    if (at == std::string::npos) return "";
    const size_t end = text.find('\n', at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The last lines of a child's output (the reset's reason among them), on one line.
std::string tail(const std::string &text, size_t lines) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) all.push_back(l);
    std::string out;
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
        out += (out.empty() ? "" : " | ") + all[i];
    return out;
}

struct Totals {
    uint32_t runs = 0, cuts = 0, failures = 0, expected_fatal = 0, second_cuts = 0;
};

void run_one(const Args &a, uint32_t run, const std::string &dir, Totals *tot) {
    const Plan p = plan_of(a.seed, run, a.wear_out);
    const std::string image = dir + "/flash.bin", acks = dir + "/acks", log = dir + "/log";
    const std::string replay = g_self + " --seed " + std::to_string(a.seed) + " --run " + std::to_string(run) +
                               (a.flip ? " --flip" : "") + (a.wear_out ? " --wear-out" : "");
    ++tot->runs;
    auto fail = [&](const std::string &why, const std::string &cut) {
        ++tot->failures;
        say("FAILURE seed " + std::to_string(a.seed) + " run " + std::to_string(run) + " " + cut + ": " + why);
        say("  replay: " + replay);
    };
    // How many programs and erases the work makes.
    const Child count = spawn_child(a, {"--child", "count", "-", "-", std::to_string(run), "0", "0"}, log);
    const std::string counted = line_with(count.out, "COUNT ");
    if (count.status != 0 || counted.empty()) {
        fail("without a cut: " + (line_with(count.out, "FAIL").empty() ? tail(count.out, 6) : line_with(count.out, "FAIL")),
             "(no cut)");
        return;
    }
    uint32_t programs = 0, erases = 0;
    sscanf(counted.c_str(), "COUNT %u %u", &programs, &erases);
    const bool erase_cut = p.erase_cut && erases > 0;
    const uint32_t n = 1 + p.cut_pick % (erase_cut ? erases : programs);
    const std::string cut = std::string("cut at ") + (erase_cut ? "erase " : "program ") + std::to_string(n);
    unlink(acks.c_str());
    if (!make_image(image)) {
        fail("cannot make " + image, cut);
        return;
    }
    const Child work = spawn_child(
        a, {"--child", "work", image, acks, std::to_string(run), erase_cut ? "2" : "1", std::to_string(n)}, log);
    const bool cut_happened = work.status == SIM_EXIT_RESET && has(work.out, "chip reset: power cut");
    const bool fatal = work.status == SIM_EXIT_RESET && !cut_happened;
    if (a.wear_out) {
        if (!fatal || !has(work.out, "fatal error: fs_pm:")) {
            fail("more bad blocks than allowed and not the page manager's fatal error: status " +
                     std::to_string(work.status) + ": " + tail(work.out, 2),
                 "");
            return;
        }
        ++tot->expected_fatal;
        if (a.verbose) say("run " + std::to_string(run) + ": past the bad-block allowance: " + tail(work.out, 1));
        return;
    }
    if (!cut_happened && work.status != 0) {
        fail("the work ended with status " + std::to_string(work.status) + ": " + tail(work.out, 8), cut);
        return;
    }
    if (cut_happened) ++tot->cuts;
    std::string recovery = "", restart;
    if (p.recovery_cut) {
        // The second cut falls among the programs (or erases) the start
        // makes, counted on a copy as the work's are counted.
        const Child rc = spawn_child(a, {"--child", "recount", image, acks, std::to_string(run), "0", "0"}, log);
        const std::string rcounted = line_with(rc.out, "COUNT ");
        if (rc.status != 0 || rcounted.empty()) {
            fail("the start after the cut (counted) ended with status " + std::to_string(rc.status) + ": " +
                     tail(rc.out, 8),
                 cut);
            return;
        }
        uint32_t rprograms = 0, rerases = 0;
        sscanf(rcounted.c_str(), "COUNT %u %u", &rprograms, &rerases);
        restart =  ", the start after it " + std::to_string(rprograms) + " programs " + std::to_string(rerases) +
                  " erases";
        const bool rerase = p.recovery_erase && rerases > 0;
        const uint32_t of = rerase ? rerases : rprograms;
        const uint32_t rn = of == 0 ? 0 : 1 + p.recovery_pick % of;
        const Child rec = rn == 0 ? Child{0, ""}
                                  : spawn_child(a,
                                                {"--child", "recover", image, acks, std::to_string(run),
                                                 rerase ? "2" : "1", std::to_string(rn)},
                                                log);
        if (rn != 0 && rec.status == SIM_EXIT_RESET && has(rec.out, "chip reset: power cut")) {
            ++tot->cuts;
            ++tot->second_cuts;
            recovery = std::string(", recovery cut at ") + (rerase ? "erase " : "program ") + std::to_string(rn) +
                       " of " + std::to_string(of);
        } else if (rec.status != 0) {
            fail("the start after the cut ended with status " + std::to_string(rec.status) + ": " + tail(rec.out, 8),
                 cut);
            return;
        }
    }
    const Child check = spawn_child(a, {"--child", "check", image, acks, std::to_string(run), "0", "0"}, log);
    if (check.status != 0) {
        const std::string why = line_with(check.out, "FAIL");
        fail(why.empty() ? "the check ended with status " + std::to_string(check.status) + ": " + tail(check.out, 8)
                         : why.substr(5),
             cut + recovery);
        return;
    }
    if (a.flip && has(check.out, "NOTE no data page")) {
        say("run " + std::to_string(run) + " " + cut + recovery + ": no file with a data page to damage");
        return;
    }
    if (a.flip) {
        const std::string io = line_with(check.out, "IOERROR ");
        say("run " + std::to_string(run) + " " + cut + recovery + ": " +
            (io.empty() ? std::string("the damaged copy was not the live one") : "I/O error reading " + io.substr(8)));
    }
    if (a.wear_out) {
        fail("more bad blocks than allowed and no fatal error", cut + recovery);
        return;
    }
    if (a.verbose)
        say("run " + std::to_string(run) + " " + cut + recovery + restart + ": " + line_with(check.out, "CHECK"));
}

int parent(const Args &a) {
    char tmpl[] = "/tmp/fs_powerloss_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("fs_powerloss: temporary directory");
        return 2;
    }
    const std::string dir = tmpl;
    Totals tot;
    const uint32_t first = a.only >= 0 ? uint32_t(a.only) : 0;
    const uint32_t end = a.only >= 0 ? first + 1 : a.runs;
    say("fs_powerloss: seed " + std::to_string(a.seed) + ", runs " + std::to_string(first) + ".." +
        std::to_string(end - 1) + (a.flip ? ", five bits flipped in a live data page after each cut" : "") +
        (a.wear_out ? ", more bad blocks than allowed" : ""));
    for (uint32_t run = first; run < end; ++run) run_one(a, run, dir, &tot);
    for (const char *f : {"/flash.bin", "/acks", "/log"}) unlink((dir + f).c_str());
    rmdir(dir.c_str());
    if (a.wear_out)
        say("past the bad-block allowance: " + std::to_string(tot.expected_fatal) + " of " + std::to_string(tot.runs) +
            " runs ended in the page manager's fatal error, as expected");
    say("runs " + std::to_string(tot.runs) + ", cuts " + std::to_string(tot.cuts) + ", failures " +
        std::to_string(tot.failures) + ", runs with a second cut " + std::to_string(tot.second_cuts));
    return tot.failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    Args a;
    if (!parse(argc, argv, &a)) {
        fprintf(stderr,
                "usage: fs_powerloss [--seed S] [--runs N | --run R] [--flip] [--wear-out] [--verbose]\n"
                "       (FS_POWERLOSS_RUNS=N sets the number of runs)\n");
        return 2;
    }
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return 2;
    self[len] = '\0';
    g_self = self;
    if (a.role.empty()) return parent(a);
    ::testing::InitGoogleTest(&argc, argv);
    if (sim_chip_init(nullptr) != 0) return 2;
    const Plan p = plan_of(a.seed, a.run, a.wear_out);
    if (a.role == "count") return child_count(a, p);
    if (a.role == "work") return child_work(a, p);
    if (a.role == "recount") return child_recount(a);
    if (a.role == "recover") return child_recover(a);
    if (a.role == "check") return child_check(a, p);
    return 2;
}
