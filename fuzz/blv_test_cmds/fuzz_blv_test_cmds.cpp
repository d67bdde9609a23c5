// Any console line handed to the device tests' rows: the first word picks a
// row of "blv_utility" or "blv_test", the rest are its words (overlong,
// numbers out of range or with trailing text, missing, paths with "/" and
// ".."). Storage rows run on a file system in RAM with no partitions. Each
// row returns 0, 1 or 2, and afterwards every file that exists is one that
// existed before, one the line names, or a length record or scratch file of
// the configuration directory. Rows that reset, power off, load modules,
// sleep per packet, wait for the modem, or need the heap's, clock's or
// sensor's services this program does not start are not driven.
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "blv_test_cmds.h"
#include "efs.h"
#include "fuzz_console_words.h"
#include "fuzz_kernel_thread.h"

namespace {

const char *const kSkipped[] = {"wdt",          "at_shutdown",  "load_dam",    "test_dam",   "ping",
                                 "sms_send_msg", "reset_type",   "malloc_left", "imeisv_svn", "get_time",
                                 "set_time",     "acc3d_selftest", "ifconfig",
                                 // the buses, the UARTs, the and the message loop are not up here
                                 "gpio", "i2c", "uart_baudrate", "uart_receive_file", "blv_uart2_send", "uart_sleep",
                                 "atcmd_cb", "fs_lock", "msg_queue_dump"};

bool skipped(const char *name) {
    for (const char *s : kSkipped)
        if (strcmp(s, name) == 0) return true;
    return false;
}

void walk(const std::string &dir, std::set<std::string> &out) {
    EFSDIR *d = efs_opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> subdirs;
    while (const efs_dir_entry *e = efs_readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        const std::string path = (dir == "/" ? "" : dir) + "/" + e->d_name;
        out.insert(path);
        efs_stat_info st{};
        if (efs_stat(path.c_str(), &st) == 0 && (st.st_mode & 0xF000u) == 0x4000u) subdirs.push_back(path);
    }
    efs_closedir(d);
    for (const std::string &s : subdirs) walk(s, out);
}

std::set<std::string> tree() {
    std::set<std::string> out;
    walk("/", out);
    return out;
}

// A word as the file system resolves it: from the root, "." and empty
// components dropped, ".." one up (not above the root).
std::string normal(const std::string &word) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= word.size()) {
        size_t end = word.find('/', start);
        if (end == std::string::npos) end = word.size();
        const std::string part = word.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out;
    for (const std::string &p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

// A path the line may have made: a word itself, or a file of the
// configuration directory.
bool named(const std::string &path, const std::vector<std::string> &words) {
    for (const std::string &w : words)
        if (normal(w) == path) return true;
    if (path.rfind("/belvra_cfg/", 0) == 0) {
        const std::string leaf = path.substr(12);
        if (leaf.find('/') == std::string::npos) return true;   // records, temp.conf, testcms.conf, defaults
    }
    return false;
}

void handle(const uint8_t *data, size_t size) {
    std::vector<std::string> words = fuzz_console::words(data, size, 21);
    if (words.empty()) return;
    const zvcli_command_group *group = blv_utility_group();
    const zvcli_command_row *row = nullptr;
    if (!words[0].empty() && (uint8_t(words[0][0]) & 1u) != 0 && words[0].size() > 1)
        row = blv_test_row(blv_test_group(), words[0].substr(1).c_str());
    if (row == nullptr) {
        const size_t n = group->row_count;
        row = &group->rows[size_t(uint8_t(words[0][0])) % n];
        if (words[0].size() > 1) {
            const zvcli_command_row *byname = blv_test_row(group, words[0].c_str());
            if (byname != nullptr) row = byname;
        }
    }
    if (skipped(row->name)) return;
    words.erase(words.begin());
    const std::set<std::string> before = tree();
    std::vector<zvcli_parameter> params = fuzz_console::parameters(words);
    const int32_t rc = row->handler(uint32_t(params.size()), params.data());
    for (zvcli_parameter &p : params) free(p.text);
    if (rc < 0 || rc > 2) abort();
    for (const std::string &path : tree())
        if (before.count(path) == 0 && !named(path, words)) abort();
}

bool set_up() {
    return efs_mkdir("/belvra_cfg", 0755) == 0 && efs_mkdir("/data", 0755) == 0 &&
           efs_mkdir("/data/empty", 0755) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_kernel::run(data, size);
    return 0;
}
