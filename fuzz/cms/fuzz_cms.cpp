// Configuration files are key=value text that anyone with the file system
// can write: whatever a file holds (long lines, no '=', no final line end,
// binary bytes), gets stay within their buffers, a set leaves exactly one
// line of the key that reads back as set, and a delete leaves none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cms.h"
#include "efs.h"
#include "fuzz_kernel_thread.h"

namespace {

constexpr const char *kPath = "/belvra_cfg/f.conf";
constexpr const char *kKeys[] = {"a", "apn", "attach_Apn", "k", "dbg_cm", "\x01", "long_key_name_0123456789"};

std::string read_back() {
    efs_stat_info st{};
    if (efs_stat(kPath, &st) != 0) abort();
    std::string s(st.st_size, '\0');
    const int fd = efs_open(kPath, EFS_O_RDONLY, 0);
    if (fd < 0) abort();
    if (!s.empty() && efs_read(fd, s.data(), uint32_t(s.size())) != int32_t(s.size())) abort();
    efs_close(fd);
    return s;
}

size_t lines_of(const std::string &text, const std::string &key) {
    size_t n = 0, start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end == start) abort();   // a rewrite leaves no empty lines
        if (text.compare(start, key.size() + 1, key + "=") == 0 && end - start > key.size()) ++n;
        start = end + 1;
    }
    return n;
}

void handle(const uint8_t *data, size_t size) {
    if (size == 0) return;
    const std::string key = kKeys[data[0] % (sizeof kKeys / sizeof kKeys[0])];
    const int fd = efs_open(kPath, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0666);
    if (fd < 0) abort();
    if (size > 1 && efs_write(fd, data + 1, uint32_t(size - 1)) != int32_t(size - 1)) abort();
    efs_close(fd);

    int number = 0;
    char value[CMS_VALUE_MAX + 16];
    std::memset(value, 0x5A, sizeof value);
    if (cms_get_str(kPath, key.c_str(), value) == 0 && std::memchr(value, '\0', CMS_VALUE_MAX) == nullptr) abort();
    if (value[CMS_VALUE_MAX] != 0x5A) abort();
    cms_get_int(kPath, key.c_str(), &number);

    if (cms_set_str(kPath, key.c_str(), "set-value") != 0) abort();
    const std::string after = read_back();
    if (lines_of(after, key) != 1) abort();
    if (cms_get_str(kPath, key.c_str(), value) != 0 || std::strcmp(value, "set-value") != 0) abort();
    if (after.size() > size + key.size() + 12) abort();

    if (cms_del_value(kPath, key.c_str()) != 0) abort();
    if (lines_of(read_back(), key) != 0) abort();
    if (cms_get_int(kPath, key.c_str(), &number) != -1) abort();
}

bool set_up() { return efs_mkdir(BLV_CFG_DIR, 0666) == 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_kernel::run(data, size);
    return 0;
}
