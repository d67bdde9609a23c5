// A damaged flash image at mount: the input is a list of damages (pages
// erased, bits flipped, bytes overwritten, blocks partly erased) to a small
// populated "0:EFS2APPS" built once; a chip over the damaged image starts
// the file system and lists and reads every file. A clear outcome is a
// mount that works, a refused one, or the fatal-error path (a chip reset
// naming what it found); a sanitizer report, another reset (a watchdog
// bite: a hang), a signal or a run past kSeconds is a crash.
//
// The fatal path ends the chip's process, so every input runs in a child
// process (a fork; the image is built once by this program started again,
// in a role); the child's coverage counters are handed back through a file
// so that the fuzzer sees what the input reached.
//
// Input: records of 6 bytes {kind, page low, page high, column low, column
// high, value}; kind & 3: 0 page erased, 1 bit (value & 7) flipped,
// 2 byte overwritten with value, 3 block partly erased (value / 256 of it);
// kind & 4: page counted over the whole partition, else over the pages the
// populated image holds. FUZZ_EFS_IMAGE_VERBOSE=1 prints each outcome.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "efs.h"
#include "efs_task.h"
#include "efs_task_testing.h"
#include "efs_workload_testing.h"
#include "fs_device_testing.h"
#include "hw_io.h"
#include "sim_chip.h"
#include "sim_nand.h"
#include "sim_nand_ctrl.h"
#include "zvrt_test_util.h"

extern "C" {
extern uint8_t __start___sancov_cntrs[] __attribute__((weak));
extern uint8_t __stop___sancov_cntrs[] __attribute__((weak));
}

extern char **environ;

namespace {

constexpr uint32_t kBlocks = 64;            // of "0:EFS2APPS"
constexpr uint32_t kPages = kBlocks * 64;
constexpr uint32_t kRaw = 2112;
constexpr uint32_t kRecords = 32;
constexpr int kSeconds = 120;
constexpr const char *kRoleVariable = "FUZZ_EFS_IMAGE_ROLE";
constexpr const char *kDirVariable = "FUZZ_EFS_IMAGE_DIR";

// The populated partition, raw, and which of its pages hold something.
std::vector<uint8_t> g_pristine;
std::vector<uint32_t> g_programmed;
std::string g_dir, g_self;
size_t g_counters = 0;


void on_chip(const std::function<void(SimNandController *)> &before, const std::function<void()> &body) {
    fs_device_testing::Options o;
    o.blocks = kBlocks;
    fs_device_testing::run(o, [&](fs_device_testing::Fixture &f) {
        before(f.nand);
        if (efs_task_testing::start()) body();
    });
}

bool write_file(const std::string &path, const void *data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = size == 0 || write(fd, data, size) == ssize_t(size);
    close(fd);
    return ok;
}

bool read_file(const std::string &path, std::vector<uint8_t> *out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    uint8_t buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out->insert(out->end(), buf, buf + n);
    close(fd);
    return true;
}

// In a child: what it reached, for the parent's counters.
void hand_back_counters() {
    if (g_counters != 0) write_file(g_dir + "/counters", __start___sancov_cntrs, g_counters);
}

int run_role(const char *role);

// Waits for the child: its exit status (128 + signal for a signal, -1 past
// the time), its output in *out; what it reached counts as reached here.
int collect(pid_t pid, const std::string &log, std::string *out) {
    int st = 0, status = -1;
    const time_t until = time(nullptr) + kSeconds;
    for (;;) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (time(nullptr) > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        usleep(1000);
    }
    std::vector<uint8_t> text;
    read_file(log, &text);
    out->assign(text.begin(), text.end());
    std::vector<uint8_t> reached;
    if (read_file(g_dir + "/counters", &reached) && reached.size() == g_counters)
        for (size_t i = 0; i < g_counters; ++i)
            if (reached[i] > __start___sancov_cntrs[i]) __start___sancov_cntrs[i] = reached[i];
    return status;
}

// This program again, as a child in role (it does the role's work in
// LLVMFuzzerInitialize and ends), its output into log.
pid_t spawn_self(const char *role, const std::string &log) {
    std::vector<std::string> env_text{std::string(kRoleVariable) + "=" + role, std::string(kDirVariable) + "=" + g_dir};
    std::vector<char *> env;
    for (std::string &e : env_text) env.push_back(e.data());
    for (char **e = environ; *e != nullptr; ++e)
        if (strncmp(*e, "FUZZ_EFS_IMAGE_", 15) != 0) env.push_back(*e);
    env.push_back(nullptr);
    std::string self = g_self;
    char *argv[] = {self.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid;
    const int spawned = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0) __builtin_trap();
    return pid;
}

// Runs role in a child: its exit status and output (collect). The first
// child ("build") is this program started afresh; later ones are forks:
// this process never starts a chip, so a fork has no chip threads to lose,
// and it saves the start of a sanitized program per input.
int in_child(const char *role, std::string *out) {
    const std::string log = g_dir + "/log";
    unlink((g_dir + "/counters").c_str());
    if (strcmp(role, "build") == 0) return collect(spawn_self(role, log), log, out);
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) __builtin_trap();
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) _exit(97);
        dup2(fd, 1);
        dup2(fd, 2);
        _exit(run_role(role));
    }
    return collect(pid, log, out);
}

void note_programmed() {
    for (uint32_t p = 0; p < kPages; ++p) {
        const uint8_t *raw = g_pristine.data() + size_t(p) * kRaw;
        for (uint32_t i = 0; i < kRaw; ++i)
            if (raw[i] != 0xFF) {
                g_programmed.push_back(p);
                break;
            }
    }
}

// Child "build": the partition populated by a seeded workload, read back raw.
int build_image() {
    int r = 1;
    on_chip([](SimNandController *) {},
            [&] {
                const efs_workload::Workload w = efs_workload::generate(5, 80, 3);
                efs_workload::Runner run;
                for (const efs_workload::Op &op : w.ops) run.apply(op);
                run.close_open();
                SimNandController *nand = sim_chip_nand();
                std::vector<uint8_t> raw(size_t(kPages) * kRaw);
                for (uint32_t p = 0; p < kPages; ++p)
                    nand->array()->read(fs_device_testing::nand_page(p), 0, raw.data() + size_t(p) * kRaw, kRaw);
                if (write_file(g_dir + "/pristine", raw.data(), raw.size())) r = 0;
            });
    return r;
}

void damage(SimNandController *nand, const uint8_t *data, size_t size) {
    sim_nand::Array *a = nand->array();
    for (const uint32_t p : g_programmed)
        a->program(fs_device_testing::nand_page(p), 0, g_pristine.data() + size_t(p) * kRaw, kRaw);
    static const std::vector<uint8_t> ones(kRaw, 0xFF);
    for (size_t r = 0; r < kRecords && (r + 1) * 6 <= size; ++r) {
        const uint8_t *d = data + r * 6;
        const uint32_t index = uint32_t(d[1]) | uint32_t(d[2]) << 8;
        const uint32_t column = (uint32_t(d[3]) | uint32_t(d[4]) << 8) % kRaw;
        const uint32_t page = fs_device_testing::nand_page(
            (d[0] & 4) || g_programmed.empty() ? index % kPages : g_programmed[index % g_programmed.size()]);
        switch (d[0] & 3) {
        case 0: a->set_bits(page, 0, ones.data(), kRaw); break;
        case 1: nand->flip(page, column, d[5] & 7); break;
        case 2:
            a->set_bits(page, column, ones.data(), 1);
            a->program(page, column, &d[5], 1);
            break;
        case 3: a->erase_partly(page / 64, uint64_t(d[5]) * 64 * kRaw / 256); break;
        }
    }
}

// Child "mount": the damaged image mounted, listed and read.
int mount_damaged() {
    std::vector<uint8_t> input;
    if (!read_file(g_dir + "/pristine", &g_pristine) || g_pristine.size() != size_t(kPages) * kRaw ||
        !read_file(g_dir + "/input", &input))
        return 98;
    note_programmed();
    on_chip([&](SimNandController *nand) { damage(nand, input.data(), input.size()); },
            [] {
                fprintf(stderr, "fuzz_efs_image: the file system is up\n");
                fflush(stderr);
                std::string error;
                (void)efs_workload::read_tree(&error, "/");
                efs_statvfs_info sv;
                (void)efs_statvfs("/", &sv);
            });
    return 0;
}

void remove_dir() {
    for (const char *f : {"/pristine", "/input", "/log", "/counters"}) unlink((g_dir + f).c_str());
    rmdir(g_dir.c_str());
}

}  // namespace

namespace {

// A child's work: the chip up, the role's work, what it reached handed back.
int run_role(const char *role) {
    sim_chip_set_reset_hook(hand_back_counters);
    if (sim_chip_init(nullptr) != 0) return 99;
    const int r = strcmp(role, "build") == 0 ? build_image() : mount_damaged();
    hand_back_counters();
    fflush(stdout);
    fflush(stderr);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    g_counters = size_t(__stop___sancov_cntrs - __start___sancov_cntrs);
    if (const char *role = getenv(kRoleVariable)) {
        g_dir = getenv(kDirVariable) ? getenv(kDirVariable) : "/tmp";
        _exit(run_role(role));
    }
    (void)argc;
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) __builtin_trap();
    self[len] = '\0';
    g_self = self;
    (void)argv;
    char tmpl[] = "/tmp/fuzz_efs_image_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) __builtin_trap();
    g_dir = tmpl;
    atexit(remove_dir);
    std::string out;
    const int status = in_child("build", &out);
    if (status != 0 || !read_file(g_dir + "/pristine", &g_pristine)) {
        fprintf(stderr, "fuzz_efs_image: cannot build the image (%d):\n%s\n", status, out.c_str());
        __builtin_trap();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!write_file(g_dir + "/input", data, size)) __builtin_trap();
    std::string out;
    const int status = in_child("mount", &out);
    const size_t fatal = out.find("chip reset: fatal error");
    const bool clear = status == 0 || (status == SIM_EXIT_RESET && fatal != std::string::npos);
    // FUZZ_EFS_IMAGE_VERBOSE=1: the outcome of each input (to name the
    // damage that stops the boot).
    static const bool verbose = getenv("FUZZ_EFS_IMAGE_VERBOSE") != nullptr;
    if (verbose && clear)
        fprintf(stderr, "fuzz_efs_image: %s%s\n",
                status == 0 ? "mounted and listed" : out.substr(fatal, out.find('\n', fatal) - fatal).c_str(),
                status == 0 ? ""
                : out.find("the file system is up") == std::string::npos ? " (at the start: every boot stops)"
                                                                          : " (reading a file)");
    if (!clear) {
        fprintf(stderr, "fuzz_efs_image: the mount ended with status %d:\n%s\n", status, out.c_str());
        __builtin_trap();
    }
    return 0;
}
