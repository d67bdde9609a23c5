// Customer module images are whatever a file transfer left in "/customer/":
// the loader's checks (the module checksum, the version text, and with a
// signing key configured the detached signature) take any bytes as the
// image, its signature and the key, and refuse a bad one with a result.
//
// Input: one byte of options (bit 0: version check, bit 1: a signing key
// configured), u16 image length, the image, u16 key length, the key, then
// the signature.
#include <stddef.h>
#include <stdint.h>

#include "blv_dam.h"
#include "blv_modfile.h"
#include "cms.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "fuzz_input.h"
#include "fuzz_kernel_thread.h"
#include "kernel_boot.h"
#include "zvapi_fs_lock.h"
#include "zvrt.h"
#include "zvrt_mem.h"

namespace {

bool set_up() {
    zvrt_mem_init(0x81900000);
    if (zvrt_heap_region_init() != 0) return false;
    efs_pending_reset();
    zvapi_FS_lock_init();
    return true;
}

void put(const char *path, fuzz_input::Input &in, uint32_t n) {
    uint8_t buf[4096];
    uint32_t got = 0;
    while (got < n && got < sizeof buf && !in.empty()) buf[got++] = in.u8();
    efs_write_file(path, buf, got);
}

void handle(const uint8_t *data, size_t size) {
    efs_pending_reset();
    efs_mkdir("/customer", 0755);
    efs_mkdir(BLV_CFG_DIR, 0755);
    fuzz_input::Input in(data, size);
    const uint8_t options = in.u8();
    put(BLV_DAM_CUSTOM_ROM, in, in.u16());
    if (options & 2u) {
        put("/belvra_cfg/key.pem", in, in.u16());
        efs_write_file(BLV_DAM_CONF, "", 0);
        cms_set_str(BLV_DAM_CONF, BLV_DAM_SIGN_KEY_SETTING, "/belvra_cfg/key.pem");
        put(BLV_DAM_CUSTOM_ROM BLV_DAM_SIGNATURE_SUFFIX, in, 4096);
    }
    (void)at_verify(BLV_DAM_CUSTOM_ROM);
    // The module manager is not up: an image past the checks is refused by
    // its load.
    (void)blv_dam_load("fuzz", BLV_DAM_CUSTOM_ROM, int(options & 1u), EFS_O_RDONLY);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 16384) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
