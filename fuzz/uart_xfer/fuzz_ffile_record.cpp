// Length records of the flash-partition streams as any bytes a file can
// hold: the record reads as the length its one "offset=<decimal>" line
// gives, or as 0 (and is then written again in its own form); an append
// opens exactly when that length lies within the partition, and no page is
// ever programmed twice without an erase.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "blv_ffile.h"
#include "efs.h"
#include "fuzz_flash_session.h"
#include "sim_nand_ctrl.h"

namespace {

// The length the text stands for, -1 for none.
int64_t expected(const uint8_t *d, size_t n) {
    static const char kKey[] = "offset=";
    const size_t key = sizeof kKey - 1;
    if (n >= 32) return -1;   // longer than a record
    if (n <= key || memcmp(d, kKey, key) != 0) return -1;
    int64_t v = 0;
    size_t i = key;
    for (; i < n && d[i] >= '0' && d[i] <= '9'; ++i) {
        v = v * 10 + (d[i] - '0');
        if (v > INT32_MAX) return -1;
    }
    if (i == key) return -1;
    if (i < n && d[i] == '\n') ++i;
    return i == n ? v : -1;
}

void handle(const uint8_t *data, size_t size, fs_device_testing::Fixture &f) {
    const int fd = efs_open("/belvra_cfg/apps_1", EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    if (fd < 0 || (size > 0 && efs_write(fd, data, uint32_t(size)) != int32_t(size))) {
        fprintf(stderr, "record not written: fd %d errno %d\n", fd, int(*efs_errno_address()));
        abort();
    }
    efs_close(fd);
    const int64_t want = expected(data, size);
    const int32_t got = blv_ftl_partition_record_get("app1");
    if (got != (want < 0 ? 0 : want)) abort();
    FFILE *s = ffopen("app1", "a");
    FFILE *r = ffopen("app1", "r");
    if (r == nullptr) abort();
    const bool fits = got >= 0 && got <= ffsize(r);
    ffclose(r);
    if ((s != nullptr) != fits) abort();
    if (s != nullptr && ffclose(s) != 0) abort();
    if (f.nand->reprograms() != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_flash::start(handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    fuzz_flash::run(data, size);
    return 0;
}
