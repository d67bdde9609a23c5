// Power cuts in a child chip (zv_power_cut.h).
#include "zv_power_cut.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "sim_chip.h"
#include "sim_nand.h"
#include "zv_temp_dir.h"

namespace zv_test {

namespace {

constexpr const char *kDirVariable = "ZV_FLASH_IMAGES";

std::string g_dir;
bool g_owner = false;   // this process made the directory (a child found its parent's)
std::string g_test;     // the test the counter counts in
uint32_t g_images;

// The directory this process made goes with it, with any image still in
// it (a test's image kept for the whole process, such as a template, is
// never destroyed): 67 MB a process would pile up in /tmp. One whose
// process ended before it could remove it (killed, or ended at once by a
// chip reset) goes when the next test process makes its own.
void remove_dir() {
    if (g_dir.empty() || g_dir == "/tmp" || in_death_test_child() || !g_owner) return;
    zv_remove_tree(g_dir);
}

// One directory per test process; a child finds its parent's through the
// environment it inherits.
const std::string &images_dir() {
    if (!g_dir.empty()) return g_dir;
    if (const char *env = getenv(kDirVariable); env != nullptr && *env != '\0') {
        g_dir = env;
        return g_dir;
    }
    g_dir = zv_make_temp_dir("zv_flash");
    if (g_dir.empty()) {
        ADD_FAILURE() << "cannot make a directory for flash images";
        g_dir = "/tmp";
        return g_dir;
    }
    g_owner = true;
    setenv(kDirVariable, g_dir.c_str(), 1);
    atexit(remove_dir);
    return g_dir;
}

// A whole file copied into a new one (made or truncated).
bool copy_file(const std::string &from, const std::string &to, std::string *error) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    struct stat st;
    bool ok = in >= 0 && out >= 0 && fstat(in, &st) == 0;
    if (ok) ok = copy_range(in, out, 0, 0, uint64_t(st.st_size));
    if (!ok) *error = "cannot copy " + from + " to " + to + ": " + strerror(errno);
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    return ok;
}

// Images are numbered within their test: a child runs only its test, and
// must come to the same names as its parent.
std::string next_name() {
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string test = t ? std::string(t->test_suite_name()) + "." + t->name() : "none";
    if (test != g_test) {
        g_test = test;
        g_images = 0;
    }
    std::string name = test + "-" + std::to_string(++g_images) + ".bin";
    for (char &c : name)
        if (c == '/') c = '_';   // parameterised tests' names
    return name;
}

}  // namespace

bool copy_range(int from, int to, uint64_t from_at, uint64_t to_at, uint64_t len) {
    loff_t in = loff_t(from_at), out = loff_t(to_at);
    while (len > 0) {
        const ssize_t n = copy_file_range(from, &in, to, &out, size_t(len), 0);
        if (n > 0) {
            len -= uint64_t(n);
            continue;
        }
        if (n == 0 || (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)) return false;
        // No copy in the kernel between these files: through a buffer.
        char buf[1 << 16];
        while (len > 0) {
            const ssize_t r = pread(from, buf, size_t(std::min<uint64_t>(len, sizeof buf)), in);
            if (r <= 0 || pwrite(to, buf, size_t(r), out) != r) return false;
            in += r;
            out += r;
            len -= uint64_t(r);
        }
    }
    return true;
}

bool in_death_test_child() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

FlashImage::FlashImage() : FlashImage(next_name(), true) {}

FlashImage::FlashImage(const std::string &name) : FlashImage(name + ".bin", true) {}

FlashImage::FlashImage(const std::string &file, bool) {
    path_ = images_dir() + "/" + file;
    if (in_death_test_child()) return;
    // Every fresh image is the same bytes: the first is made, the others
    // are copies of it (in the kernel, without a page of it mapped here).
    static const std::string fresh = images_dir() + "/fresh-part";
    static bool made = false;
    std::string error;
    if (!made) {
        made = sim_nand::make_fresh_file(fresh, sim_nand::Geometry(), &error);
        if (!made) {
            ADD_FAILURE() << error;
            return;
        }
    }
    if (!copy_file(fresh, path_, &error)) ADD_FAILURE() << error;
}

FlashImage::~FlashImage() {
    if (!in_death_test_child()) {
        unlink(path_.c_str());
        unlink((path_ + ".finished").c_str());
    }
}

void PowerCut::arm() const { sim_chip_nand()->set_power_cut(kind, n, seed); }

Outcome run_until_power_cut(const FlashImage &image, const PowerCut &cut,
                            const std::function<void(const std::string &path)> &body) {
    (void)cut;
    const std::string finished = image.path() + ".finished";
    if (!in_death_test_child()) unlink(finished.c_str());
    EXPECT_EXIT(
        {
            body(image.path());
            // The workload ran to its end before the n-th operation.
            const int fd = open(finished.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) close(fd);
            fprintf(stderr, "zv_power_cut: finished\n");
            fflush(stderr);
            _exit(0);
        },
        [](int status) {
            return WIFEXITED(status) && (WEXITSTATUS(status) == SIM_EXIT_RESET || WEXITSTATUS(status) == 0);
        },
        "chip reset: power cut|zv_power_cut: finished");
    if (access(finished.c_str(), F_OK) == 0) {
        unlink(finished.c_str());
        return Outcome::Finished;
    }
    return Outcome::Cut;
}

}  // namespace zv_test
