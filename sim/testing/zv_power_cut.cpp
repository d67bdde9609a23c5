// Power cuts in a child chip (zv_power_cut.h).
#include "zv_power_cut.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "sim_chip.h"
#include "sim_nand.h"

namespace zv_test {

namespace {

constexpr const char *kDirVariable = "ZV_FLASH_IMAGES";

std::string g_dir;
bool g_owner = false;   // this process made the directory (a child found its parent's)
std::string g_test;     // the test the counter counts in
uint32_t g_images;

// The directory this process made goes with it, with any image still in
// it (a test's image kept for the whole process, such as a template, is
// never destroyed): 67 MB a process would pile up in /tmp.
void remove_dir() {
    if (g_dir.empty() || g_dir == "/tmp" || in_death_test_child() || !g_owner) return;
    if (DIR *d = opendir(g_dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) unlink((g_dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(g_dir.c_str());
}

// One directory per test process; a child finds its parent's through the
// environment it inherits.
const std::string &images_dir() {
    if (!g_dir.empty()) return g_dir;
    if (const char *env = getenv(kDirVariable); env != nullptr && *env != '\0') {
        g_dir = env;
        return g_dir;
    }
    char tmpl[] = "/tmp/zv_flash_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        ADD_FAILURE() << "cannot make a directory for flash images";
        g_dir = "/tmp";
        return g_dir;
    }
    g_dir = tmpl;
    g_owner = true;
    setenv(kDirVariable, tmpl, 1);
    atexit(remove_dir);
    return g_dir;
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

bool in_death_test_child() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

FlashImage::FlashImage() : FlashImage(next_name(), true) {}

FlashImage::FlashImage(const std::string &name) : FlashImage(name + ".bin", true) {}

FlashImage::FlashImage(const std::string &file, bool) {
    path_ = images_dir() + "/" + file;
    if (in_death_test_child()) return;
    const sim_nand::Geometry g;
    int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, off_t(g.bytes())) != 0) {
        ADD_FAILURE() << "cannot make " << path_;
        if (fd >= 0) close(fd);
        return;
    }
    close(fd);
    std::string error;
    std::unique_ptr<sim_nand::Array> a = sim_nand::Array::open_file(path_, g, &error);
    if (!a) {
        ADD_FAILURE() << error;
        return;
    }
    sim_nand::make_fresh(*a);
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
