// Arbitrary delta metas and bundles on one chip with the project's
// partitions for the session. The first input byte chooses:
// - even: the next 180 bytes are a compression meta record (given as both
//   the base and the target meta part) and the rest the running modem
//   slot's first bytes; both layers decompress from it and compress again;
// - odd: the rest is a delta bundle, offered as a modem and as a boot-chain
//   bundle, and a pending modem bundle run by the delta upgrade.
// Whatever the input: no fault, the running modem slot and the boot chain
// untouched, the slot selections unchanged, no page programmed twice, and a
// modem delta never reported as done. FUZZ_BLV_DELTA_META_VERBOSE=1 prints
// what each input made the module print.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "blv_board_testing.h"
#include "blv_delta.h"
#include "blv_fenwa.h"
#include "blv_ffile.h"
#include "blv_fota.h"
#include "blv_fota_test_images.h"
#include "blv_uart_testing.h"
#include "efs.h"
#include "fuzz_flash_session.h"
#include "fw_env.h"
#include "fw_env_testing.h"
#include "sim_nand_ctrl.h"

namespace {

using blv_fota_test::Bytes;

constexpr size_t kSlotBytes = 65536;
constexpr uint32_t kWork = 1u << 18;    // bounded work per input

void put_file(const char *path, const Bytes &b) {
    const int fd = efs_open(path, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    if (fd < 0) abort();
    for (size_t done = 0; done < b.size();) {
        const int32_t w = efs_write(fd, b.data() + done, uint32_t(b.size() - done));
        if (w <= 0) abort();
        done += size_t(w);
    }
    efs_close(fd);
}

Bytes read_partition(const char *name, size_t n) {
    Bytes b(n);
    FFILE *f = ffopen(name, "r");
    if (f == nullptr || ffread(b.data(), 1, n, f) != n) abort();
    ffclose(f);
    return b;
}

std::string env(const char *name) {
    char v[64];
    return fw_getenv(name, v, sizeof v);
}

// What no input may change.
struct Kept {
    Bytes modem0, sbl;
    std::string selects;
    Kept() : modem0(read_partition("modem0", kSlotBytes)), sbl(read_partition("sbl", 4096)),
             selects(env("modem_select") + "/" + env("boot_select")) {}
    void check() const {
        if (read_partition("modem0", kSlotBytes) != modem0 || read_partition("sbl", 4096) != sbl) abort();
        if (env("modem_select") + "/" + env("boot_select") != selects) abort();
    }
};

void metas(const uint8_t *data, size_t size) {
    Bytes meta(BLV_FENWA_META_SIZE, 0);
    memcpy(meta.data(), data, std::min(size, meta.size()));
    blv_fenwa_meta m;
    memcpy(&m, meta.data(), sizeof m);
    if (m.pairs_len > kWork || m.high_size > kWork || m.low_size > kWork || m.f2_size > kWork ||
        uint64_t(m.ovf1_len) + m.ovf2_len > kWork || m.high_ovf_len > kWork || m.f2_data_len > kWork ||
        m.f2_index_len > kWork || uint64_t(m.last_pos) + m.last_len - m.pairs_pos > 4 * kWork)
        return;
    const size_t skip = std::min(size, meta.size());
    Bytes slot(data + skip, data + size);
    slot.resize(kSlotBytes, 0xff);
    FFILE *w = ffopen("modem0", "w");
    if (w == nullptr || ffwrite(slot.data(), 1, slot.size(), w) != slot.size() || ffclose(w) != 0) abort();
    put_file("/belvra_fw/delta_modem_old_meta", blv_fota_test::record_part(meta, 17));
    put_file("/belvra_fw/delta_modem_new_meta", blv_fota_test::record_part(meta, 18));
    const Kept kept;
    blv_fenwa_file_init();
    fenwafota("decompress", "/belvra_fw/delta_modem_old_meta", "modem0", "modem1");
    fenwafota("compress", "/belvra_fw/delta_modem_new_meta", "modem1", "modem1");
    fenwa2fota("decompress", "/belvra_fw/delta_modem_old_meta", "modem0", "modem1");
    fenwa2fota("compress", "/belvra_fw/delta_modem_new_meta", "modem1", "modem1");
    kept.check();
}

void bundles(const uint8_t *data, size_t size) {
    const Bytes b(data, data + size);
    const Kept kept;
    fw_setenv("fota_cookie", "0");
    put_file("/belvra_fw/fuzz_bundle", b);
    blv_delta_multi_upgrade("llos", "/belvra_fw/fuzz_bundle");
    put_file("/belvra_fw/fuzz_bundle", b);
    if (blv_delta_multi_upgrade("modem", "/belvra_fw/fuzz_bundle") == 0 && env("fota_cookie") == "3") {
        // The next boot's attempt.
        fw_env_testing_forget();
        blv_board_testing_reboot();
        if (fw_env_init() != 0) abort();
        if (blv_upgrade_delta_modem() == 0) abort();    // no input makes the running modem's delta
    }
    fw_setenv("fota_cookie", "0");
    fw_setenv("image_upgrading", "");
    kept.check();
}

void handle(const uint8_t *data, size_t size, fs_device_testing::Fixture &f) {
    if (size < 1) return;
    blv_uart_pending_clear();
    if (data[0] % 2 == 0)
        metas(data + 1, size - 1);
    else
        bundles(data + 1, size - 1);
    if (f.nand->reprograms() != 0) abort();
    if (getenv("FUZZ_BLV_DELTA_META_VERBOSE") != nullptr) fprintf(stderr, "%s\n", blv_uart_pending_text());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_flash::start(handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 17)) return 0;
    fuzz_flash::run(data, size);
    return 0;
}
