// Full upgrades: verify the inactive slot and flip the selection, split and
// write boot-chain bundles, keep the boot loader's copies consistent.
#include <string.h>

#include <algorithm>

#include "blv_fota.h"
#include "blv_fota_internal.h"
#include "blv_print.h"
#include "blv_board.h"
#include "fw_env.h"
#include "memheap.h"

namespace blv_fota {

namespace {

// An incoming bundle is renamed to this path before it is read, and blv_upgrade_resume opens the
// same path after a reset. The two literals must stay equal, or an interrupted upgrade finds
// nothing to resume.
constexpr const char *kFullMulti = "/belvra_fw/full_multi";
constexpr const char *kTmpPart = "/belvra_fw/tmp.bin";
// The space one boot loader copy takes, rounded to blocks by sbl_copy_blocks. With 128 KiB blocks
// a copy is 4 blocks, so the first 8 blocks hold two copies, at 0 and 4; with 256 KiB blocks they
// hold four, at 0, 2, 4 and 6.
constexpr uint32_t kSblCopyBytes = 512u * 1024u;
constexpr uint32_t kSblCopyBlocks = 8;    // the first blocks of "sbl" hold copies

struct BootPart {
    const char *name;     // partition, and the file "/belvra_fw/<name>"
    const char *file;
    uint32_t type;
};
// An entry's index is also its index in LlosSplit::state, so the table and that array must keep
// the same length and order. The parts are flashed in this order too.
constexpr BootPart kBootParts[] = {
    {"sbl", "/belvra_fw/sbl", BLV_IMAGE_SBL},
    {"rpm", "/belvra_fw/rpm", BLV_IMAGE_RPM},
    {"tz", "/belvra_fw/tz", BLV_IMAGE_TZ},
};

// True when the selection already names the slot an upgrade would write:
// one was installed since the last start and has not run yet.
bool switched(const char *var, int active) {
    char v[8];
    fw_getenv(var, v, sizeof v);
    // Anything but "1" counts as slot 0, an unset variable included. With slot 0 active, a stored
    // "1" therefore means an installed image is waiting for a restart.
    const int selected = strcmp(v, "1") == 0 ? 1 : 0;
    if (selected == active) return false;
    blv_printf("fail: switched, skip to upgrade\r\n");
    return true;
}

// The reader handed to scan. Offsets count from the start of one copy, and the second member of
// ctx is that copy's first page: a copy at block 4 with 64 pages per block starts at page 256, so
// offset 2 * kPage reads page 258.
int64_t read_block_page(void *ctx, uint64_t offset, uint8_t *buf, uint32_t n) {
    auto *c = static_cast<std::pair<Partition *, uint32_t> *>(ctx);
    // The flash call below reads exactly one page, so a partial or unaligned request cannot be
    // served and is refused.
    if (n != kPage || offset % kPage != 0) return -1;
    const uint32_t lpa = c->second + uint32_t(offset / kPage);
    return zvapi_FTL_Read_lpa(c->first->h, lpa, 1, buf) == 0 ? n : -1;
}

// Whether the copy starting at block holds a valid boot loader.
bool sbl_copy_valid(Partition &p, uint32_t block, uint8_t *page) {
    std::pair<Partition *, uint32_t> ctx{&p, block * p.pages_per_block()};
    // Bytes from this block to the end of the partition, which keep the scan from reading past it:
    // with 6 blocks of 128 KiB, block 4 leaves 256 KiB, less than a full copy. The block must not
    // exceed the block count, or the unsigned subtraction wraps.
    const uint64_t room = uint64_t(p.info.erase_block_count - block) * p.info.erase_block_size_in_kbytes * 1024u;
    const ScanResult r =
        scan(read_block_page, &ctx, std::min<uint64_t>(kSblCopyBytes, room), page, BLV_IMAGE_SBL, nullptr);
    return r.found;
}

// Blocks per copy, at least 1 even when a block is larger than a copy: 1024 KiB blocks would
// otherwise divide to 0. The result 0 is kept for an unknown block size, which SblAccess refuses.
uint32_t sbl_copy_blocks(const Partition &p) {
    const uint32_t kb = p.info.erase_block_size_in_kbytes;
    return kb == 0 ? 0 : std::max<uint32_t>(1, kSblCopyBytes / 1024u / kb);
}

// Opens "sbl" with a page buffer, printing the failures.
struct SblAccess {
    // Members are built in this order before the constructor body judges them. Callers must test
    // ok first, since the partition or the buffer may be unusable when it is false.
    Partition p{"sbl"};
    AlignedBuf page{kPage * 2, kPage};
    bool ok = false;
    SblAccess() {
        if (!p.ok()) {
            blv_printf("Error: zvapi_FTL_Open(): %d\r\n", int(p.open_result));
        } else if (p.page_size() != kPage || sbl_copy_blocks(p) == 0) {
            // A copy size of 0 blocks has to stop here: the loops over the copies advance by that
            // number and would never end.
            blv_printf("Error: zvapi_FTL_Get_info(): %d\r\n", -1);
        } else if (!page) {
            blv_printf("Error: fail to malloc lpa buffer\r\n");
        } else {
            ok = true;
        }
    }
};

// Takes the lowest valid copy as the source and rewrites each other copy that differs from it. A
// block that fails to erase or sync gives a warning and the work goes on; -1 is returned only when
// no copy is valid, and then nothing is erased.
int sync_at_boot(SblAccess &a) {
    Partition &p = a.p;
    const uint32_t step = sbl_copy_blocks(p);
    const uint32_t limit = std::min(kSblCopyBlocks, p.info.erase_block_count);
    int64_t valid = -1;
    for (uint32_t b = 0; b + step <= limit && b < 7 && valid < 0; b += step)
        if (sbl_copy_valid(p, b, a.page.get())) valid = b;
    if (valid < 0) {
        blv_printf("error: no valid sbl\r\n");
        return -1;
    }
    for (uint32_t c = 0; c + step <= limit; c += step) {
        if (c == uint32_t(valid)) {
            if (sbl_debug()) blv_printf("skip ifself = %d\r\n", int(c));
            continue;
        }
        // Blocks are compared from the last to the first, stopping at the first difference. The
        // decrement inside the condition lets the unsigned index reach 0 without wrapping: a step
        // of 4 visits 3, 2, 1, 0.
        bool differs = false;
        for (uint32_t i = step; i-- > 0 && !differs;)
            differs = ftl_block_compare(p.h, &p.info, uint32_t(valid) + i, c + i) != 0;
        // Equal copies are left alone, which spares the flash an erase and never puts a good copy
        // at risk.
        if (!differs) continue;
        for (uint32_t i = 0; i < step; ++i) {
            blv_printf("erase block: %d\r\n", int(c + i));
            if (zvapi_FTL_Erase_block(p.h, c + i, 1) != 0) blv_printf("warning: fail to erase block: %d\r\n", int(c + i));
        }
        // The copy's first block is written last. A reset part-way leaves that block erased, so
        // the copy has no beginning instead of a plausible start with a missing tail.
        for (uint32_t i = step; i-- > 0;)
            if (ftl_block_sync(p.h, &p.info, uint32_t(valid) + i, c + i) != 0)
                blv_printf("warning: fail to sync block: %d -> %d\r\n", int(valid + i), int(c + i));
    }
    return 0;
}

// Repairs only the copy at block 0, from the second copy. Unlike sync_at_boot it gives up at the
// first flash error, because the copy it is rebuilding is then known to be incomplete.
int restore_copy0(SblAccess &a) {
    Partition &p = a.p;
    if (sbl_copy_valid(p, 0, a.page.get())) {
        blv_printf("slot 0 is good\r\n");
        return 0;
    }
    blv_printf("slot 0 is broken\r\n");
    const uint32_t step = sbl_copy_blocks(p);
    // The size test comes first so that sbl_copy_valid is never asked about a backup that lies
    // outside the partition: a step of 4 needs 8 blocks, and 6 are refused. Nothing has been
    // erased yet if either test fails.
    if (2 * step > p.info.erase_block_count || !sbl_copy_valid(p, step, a.page.get())) {
        blv_printf("error: no valid backup sbl\r\n");
        return -1;
    }
    blv_printf("backup sbl_block_idx = %d\r\n", int(step));
    for (uint32_t i = 0; i < step; ++i) {
        if (zvapi_FTL_Erase_block(p.h, i, 1) != 0) {
            blv_printf("error: fail to erase block: %d\r\n", int(i));
            return -1;
        }
    }
    // Last block first, as in sync_at_boot, so block 0 is filled only once the rest is in place.
    for (uint32_t i = step; i-- > 0;) {
        if (ftl_block_copy(p.h, &p.info, step + i, i) != 0) {
            blv_printf("error: fail to sync block: %d -> %d\r\n", int(step + i), int(i));
            return -1;
        }
    }
    return 0;
}

// Finds the header of a file's image (the scan says why there is none).
bool file_holds_image(const char *path, blv_image_header *h) { return blv_image_header_find_file(path, h) == 0; }

// The boot-chain split: each part into "/belvra_fw/tmp.bin", then renamed
// after its type and compared with the stored version.
struct LlosSplit {
    // kMissing means the bundle brought no such part, kToWrite that it waits for flashing, and
    // kUpToDate that it matched the stored version or has since been written. The upgrade succeeds
    // only with all three at kUpToDate.
    enum State { kMissing = 0, kUpToDate = 1, kToWrite = 2 };
    State state[3] = {kMissing, kMissing, kMissing};
    // Only whether this is null matters here: null, as blv_upgrade_resume passes, forces each part
    // to be written. The text itself goes to blv_bundle_split.
    const char *expect_version = nullptr;
    // Holds the temporary file from begin to end. A split that stops between the two leaves it
    // set, so blv_upgrade_llos resets it before deleting files.
    std::optional<File> part;

    // First of the three callbacks given to blv_bundle_split, with ctx pointing at the LlosSplit;
    // a non-zero result reports failure. Truncation matters because an interrupted run may have
    // left a longer temporary file, whose tail would end up behind the new part.
    static int begin(void *ctx) {
        LlosSplit &s = *static_cast<LlosSplit *>(ctx);
        s.part.emplace(kTmpPart, ZVAPI_FS_O_WRONLY | ZVAPI_FS_O_CREAT | ZVAPI_FS_O_TRUNC);
        if (s.part->ok()) return 0;
        blv_printf("Error: fail to ceate file: %s\r\n", kTmpPart);
        return -1;
    }
    static int page(void *ctx, const uint8_t *p) {
        LlosSplit &s = *static_cast<LlosSplit *>(ctx);
        if (s.part->write(p, kPage)) return 0;
        blv_printf("Error: fail to write file %s\r\n", kTmpPart);
        return -1;
    }
    static int end(void *ctx, const blv_image_header *h) {
        LlosSplit &s = *static_cast<LlosSplit *>(ctx);
        // The File object is destroyed before the rename and before the path is opened again for
        // checking.
        s.part.reset();
        // The image type in the header, not the part's position in the bundle, decides which
        // partition it is for. An unknown type leaves the pointer null and fails the split.
        const BootPart *bp = nullptr;
        for (const BootPart &b : kBootParts)
            if (b.type == h->image_type) bp = &b;
        if (bp == nullptr) {
            blv_printf("Error: invalid image_type %d\r\n", int(h->image_type));
            return -1;
        }
        if (zvapi_FS_Rename(kTmpPart, bp->file) != ZVAPI_FS_OK) {
            blv_printf("Error: fail to rename %s -> %s\r\n", kTmpPart, bp->file);
            return -1;
        }
        // The header is searched again in the stored file, so the check covers what reached the
        // file system and not just what the splitter saw in memory.
        blv_image_header check;
        if (!file_holds_image(bp->file, &check)) {
            blv_printf("fail: %s image is not valid\r\n", bp->name);
            return -1;
        }
        // Every part is checked before any is written.
        if (blv_image_signature_check_file(bp->file) != 0) return -1;
        char var[16], stored[BLV_IMAGE_TEXT + 1];
        blv_snprintf(var, sizeof var, "%s_version", bp->name);
        fw_getenv(var, stored, sizeof stored);
        const FieldText version(h->version);
        // The distance from the start of the table gives the state's index: "tz" is entry 2 and
        // sets state[2].
        State &st = s.state[bp - kBootParts];
        // Versions are compared as text for equality, with no notion of newer: stored "12" against
        // "11" in the bundle is written, as is any part without a stored version that carries a
        // version text.
        if (s.expect_version == nullptr || strcmp(stored, version.s) != 0) {
            blv_printf("upgrade %s: %s -> %s\r\n", bp->name, stored, version.s);
            st = kToWrite;
        } else {
            blv_printf("same version, skipped upgrade %s\r\n", bp->name);
            st = kUpToDate;
        }
        return 0;
    }
};

}  // namespace

// Copies a file to a partition from page 0 on and returns 0 or -1. It does not judge the content;
// blv_flash_image checks the file before and the partition after. A failure part-way leaves the
// pages written so far.
int file_to_partition(const char *path, const char *partition) {
    const std::optional<uint64_t> size = file_size(path);
    File f(path, ZVAPI_FS_O_RDONLY);
    Partition p(partition);
    if (!size || !f.ok() || !p.ok() || p.page_size() != kPage) return -1;
    if (*size > p.capacity()) {
        blv_printf("Error: %s does not fit partition %s\r\n", path, partition);
        return -1;
    }
    AlignedBuf page(kPage, kPage);
    if (!page) return -1;
    // Rounds up, so kPage + 1 bytes take two pages. An empty file takes none and leaves the
    // partition as it was.
    const uint32_t pages = uint32_t((*size + kPage - 1) / kPage);
    const uint32_t per_block = p.pages_per_block();
    for (uint32_t i = 0; i < pages; ++i) {
        // Each block is erased just before its first page is written: with 64 pages per block that
        // is at pages 0, 64 and 128. Blocks behind the image are not erased.
        if (i % per_block == 0 && zvapi_FTL_Erase_block(p.h, i / per_block, 1) != 0) return -1;
        // The last page may be only partly filled by the file; the rest stays 0xFF, the value of
        // erased flash, and not bytes of the page before.
        memset(page.get(), 0xFF, kPage);
        const uint32_t n = uint32_t(std::min<uint64_t>(kPage, *size - uint64_t(i) * kPage));
        if (f.read(page.get(), n) != int64_t(n)) return -1;
        if (zvapi_FTL_Write_lpa(p.h, i, 1, page.get()) != 0) return -1;
    }
    // An older image behind this one cannot pass for it: its header's length
    // and digest are of other pages than the ones before it now.
    return 0;
}

}  // namespace blv_fota

using namespace blv_fota;

extern "C" {

const char *blv_fota_target_partition(int kind) {
    // The slot the selection does not name, by the same rule the boot uses
    // ("1" slot 1, anything else slot 0): an unset selection runs slot 0,
    // so slot 1 is the one to write.
    char v[8];
    if (kind == 0) {
        fw_getenv("boot_select", v, sizeof v);
        return strcmp(v, "1") == 0 ? "apps0" : "apps1";
    }
    // The modem and its paging image follow one variable, so both kinds lead to the same slot
    // number.
    if (kind == 1 || kind == 4) {
        fw_getenv("modem_select", v, sizeof v);
        const bool one = strcmp(v, "1") == 0;
        if (kind == 1) return one ? "modem0" : "modem1";
        return one ? "zvdsp_paging0" : "zvdsp_paging1";
    }
    // An unknown kind gives an empty name and not a null pointer, so callers have to test for the
    // empty text.
    return "";
}

// Returns 1 when the selection was flipped and 0 otherwise, the reverse of the 0 and -1 used by
// the upgrade functions. An unset variable becomes "1". The slot's content is not examined here.
int blv_fota_toggle_select(int which) {
    const char *var = which == 0 ? "boot_select" : which == 1 ? "modem_select" : nullptr;
    if (var == nullptr) return 0;
    char v[8];
    fw_getenv(var, v, sizeof v);
    if (fw_setenv(var, v[0] == '1' ? "0" : "1") != 0) {
        blv_printf("[FOTA] %03d: Failed to update env: %s\r\n", __LINE__, var);
        return 0;
    }
    return 1;
}

// Installs nothing itself: the image must already be in the inactive slot. Each check that fails
// returns -1 before the selection changes, so the running slot stays selected. A null version
// accepts whatever version the slot holds.
int blv_upgrade_apps(const char *version) {
    const int active = blv_boot_select_get();
    if (switched("boot_select", active)) return -1;
    const int n = active == 1 ? 0 : 1;
    blv_image_header h;
    if (blv_image_header_find(n == 1 ? "apps1" : "apps0", &h) != 0) {
        blv_printf("fail: apps%d parititon is not valid\r\n", n);
        return -1;
    }
    const FieldText found(h.version);
    if (h.image_type != BLV_IMAGE_APPS) {
        blv_printf("fail: image type mismatch: %d != %d\r\n", int(h.image_type), int(BLV_IMAGE_APPS));
        return -1;
    }
    if (version != nullptr && strcmp(found.s, version) != 0) {
        blv_printf("fail: package version mismatch: %s != %s\r\n", found.s, version);
        return -1;
    }
    // The slot is selected only for an image the trusted key signed, however
    // it got there (a file, a download straight into the slot).
    if (blv_image_signature_check_partition(n == 1 ? "apps1" : "apps0") != 0) return -1;
    blv_printf("apps version: %s\r\n", found.s);
    // The one lasting change, made last. The new slot is used from the next start on, and until
    // then switched refuses another upgrade.
    return fw_setenv("boot_select", n == 1 ? "1" : "0") == 0 ? 0 : -1;
}

// Same course as blv_upgrade_apps, but two partitions must pass, since "modem_select" moves both
// at once. Flipping it with only one verified would pair a new modem with an unchecked paging
// image.
int blv_upgrade_modem(const char *version) {
    const int active = blv_modem_select_get();
    if (switched("modem_select", active)) return -1;
    const int n = active == 1 ? 0 : 1;
    const char *stat = n == 1 ? "modem1" : "modem0";
    const char *paging = n == 1 ? "zvdsp_paging1" : "zvdsp_paging0";
    if (blv_partition_image_verify(stat, version, BLV_IMAGE_MODEM) != 0) {
        blv_printf("fail to upgrade MODEM: invalid partition: %s\r\n", stat);
        return -1;
    }
    if (blv_partition_image_verify(paging, version, BLV_IMAGE_PAGING) != 0) {
        blv_printf("fail to upgrade MODEM: invalid partition: %s\r\n", paging);
        return -1;
    }
    if (blv_image_signature_check_partition(stat) != 0 || blv_image_signature_check_partition(paging) != 0)
        return -1;
    blv_printf("success to upgrade MODEM\r\n");
    return fw_setenv("modem_select", n == 1 ? "1" : "0") == 0 ? 0 : -1;
}

int blv_flash_image(const char *path, const char *partition) {
    if (path == nullptr || partition == nullptr) return -1;
    blv_printf("flashing: %s\r\n", partition);
    // Only a checked image goes to flash: a file without a valid header
    // would leave the partition without one.
    blv_image_header h;
    if (!file_holds_image(path, &h)) {
        blv_printf("fail: %s image is not valid\r\n", path);
        return -1;
    }
    if (blv_image_signature_check_file(path) != 0) return -1;
    // Either name leads to blv_sbl_upgrade, which rewrites copy 0 alone and keeps the backup;
    // file_to_partition knows nothing of copies.
    const bool sbl = strcmp(partition, "sbl") == 0 || strcmp(partition, "0:SBL") == 0;
    const int rc = sbl ? blv_sbl_upgrade(path) : file_to_partition(path, partition);
    // The header is looked up again in the partition, so a write that reported success but left no
    // readable image still counts as a failure.
    if (rc != 0 || blv_image_header_find(partition, &h) != 0) {
        blv_printf("fail: %s partition is crash\r\n", partition);
        return -1;
    }
    return 0;
}

// Replaces copy 0 and falls back to the backup if that fails. The result is -1 even when the
// fallback worked, because the new image is not installed. The other copies keep the old loader
// until blv_sbl_sync(0) runs.
int blv_sbl_upgrade(const char *path) {
    SblAccess a;
    if (!a.ok) return -1;
    Partition &p = a.p;
    File f(path, ZVAPI_FS_O_RDONLY);
    if (!f.ok()) {
        blv_printf("Error: fail to open file: %s\r\n", path);
        return -1;
    }
    const std::optional<uint64_t> size = file_size(path);
    if (!size) {
        blv_printf("Error: zvapi_FS_Stat()\r\n");
        return -1;
    }
    const uint32_t step = sbl_copy_blocks(p);
    // Copy 0 only: a larger image would run into the backup.
    if (*size == 0 || *size > uint64_t(step) * p.info.erase_block_size_in_kbytes * 1024u) {
        // Refused before the first erase, so copy 0 is still whole. With 4 blocks of 128 KiB the
        // limit is 524288 bytes.
        blv_printf("%s:%d\r\n", "blv_sbl_upgrade", __LINE__);
        return -1;
    }
    int rc = 0;
    // From here on copy 0 is gone until the writes finish. A failed erase ends this loop, skips
    // the page loop through rc and reaches the fallback below.
    for (uint32_t b = 0; b < step && rc == 0; ++b) {
        rc = zvapi_FTL_Erase_block(p.h, b, 1);
        if (rc == 0 && sbl_debug()) blv_printf("block %d erased\r\n", int(b));
    }
    const uint32_t pages = uint32_t((*size + kPage - 1) / kPage);
    blv_printf("total page: %d\r\n", int(pages));
    // Pages go from last to first, so page 0 is written only after the rest. For 2 * kPage + 100
    // bytes the reads are 100 bytes, then two full pages; going backwards is why each read needs
    // its own seek.
    for (uint32_t i = pages; i-- > 0 && rc == 0;) {
        const uint64_t at = uint64_t(i) * kPage;
        const uint32_t n = uint32_t(std::min<uint64_t>(kPage, *size - at));
        memset(a.page.get(), 0xFF, kPage);
        if (!f.seek(at) || f.read(a.page.get(), n) != int64_t(n)) rc = -1;
        if (rc == 0) rc = zvapi_FTL_Write_lpa(p.h, i, 1, a.page.get());
        if (rc == 0 && sbl_debug()) blv_printf("page %d written\r\n", int(i));
    }
    if (rc != 0) {
        blv_printf("%s:%d\r\n", "blv_sbl_upgrade", __LINE__);
        restore_copy0(a);
        return -1;
    }
    return 0;
}

// Mode 0 brings all copies in line with the first valid one; mode 1 only repairs copy 0 from its
// backup. Other modes are refused before the partition is opened.
int blv_sbl_sync(int mode) {
    if (mode != 0 && mode != 1) return -1;
    blv_printf(mode == 0 ? "sync at boot\r\n" : "sync at non boot\r\n");
    SblAccess a;
    if (!a.ok) return -1;
    return mode == 0 ? sync_at_boot(a) : restore_copy0(a);
}

void blv_sbl_dump(void) {
    SblAccess a;
    if (!a.ok) return;
    const uint32_t step = sbl_copy_blocks(a.p);
    for (uint32_t b = 0; b + step <= std::min(kSblCopyBlocks, a.p.info.erase_block_count); b += step) {
        std::pair<Partition *, uint32_t> ctx{&a.p, b * a.p.pages_per_block()};
        const ScanResult r = scan(read_block_page, &ctx, kSblCopyBytes, a.page.get(), BLV_IMAGE_SBL, nullptr);
        if (!r.found) continue;
        blv_printf("==== sbl in block: %d ====\r\n", int(b));
        blv_printf("version: %s\r\n", FieldText(r.header.version).s);
        blv_printf("size: %d\r\n", int(r.header_offset));
    }
}

// Renames the bundle, checks its signature, splits it into files, then flashes the parts that need
// it. Returns 0 only if all three parts end up to date. Success or failure, once the rename is
// done the bundle and its parts are deleted.
int blv_upgrade_llos(const char *version, const char *path) {
    if (path == nullptr) return -1;
    // A resumed upgrade passes the kept path itself, which needs no rename.
    if (strcmp(path, kFullMulti) != 0 && zvapi_FS_Rename(path, kFullMulti) != ZVAPI_FS_OK) {
        blv_printf("fail to rename %s to %s\r\n", path, kFullMulti);
        return -1;
    }
    LlosSplit split;
    split.expect_version = version;
    bool failed = false;
    blv_image_header bundle{};
    {
        SeqFile f(kFullMulti);
        const std::optional<uint64_t> size = f.file.ok() ? file_size(kFullMulti) : std::nullopt;
        if (!f.file.ok()) {
            blv_printf("Error: fail to open file: %s\r\n", kFullMulti);
            failed = true;
        } else if (!size) {
            blv_printf("Error: fail to stat file: %s\r\n", kFullMulti);
            failed = true;
        } else if (*size < kPage) {
            blv_printf("Error: fail to read from %s\r\n", kFullMulti);
            failed = true;
        } else if (blv_image_signature_check_file(kFullMulti) != 0) {
            failed = true;
        } else {
            // Splitting only creates files. Parts are flashed after the whole bundle has passed,
            // so a bad last part cannot leave a mixed boot chain.
            const blv_bundle_sink sink = {LlosSplit::begin, LlosSplit::page, LlosSplit::end, &split};
            failed = blv_bundle_split(SeqFile::read, &f, *size, BLV_IMAGE_LLOS_BUNDLE, version, &bundle, &sink) != 0;
            if (f.failed) blv_printf("Error: fail to read from %s\r\n", kFullMulti);
        }
        split.part.reset();
    }
    if (!failed) {
        // Set before the first flash write: if a reset cuts the flashing, blv_upgrade_resume reads
        // this value and starts again from the kept bundle.
        fw_setenv("image_upgrading", "llos");
        if (std::find(split.state, split.state + 3, LlosSplit::kMissing) != split.state + 3) {
            blv_printf("fail: llos image is incomplete\r\n");
            failed = true;
        }
    }
    // Parts with an unchanged version are passed over. The first failure ends the loop, and the
    // remaining parts keep kToWrite.
    for (size_t i = 0; i < 3 && !failed; ++i) {
        if (split.state[i] != LlosSplit::kToWrite) continue;
        if (blv_flash_image(kBootParts[i].file, kBootParts[i].name) != 0) {
            blv_printf("fail: flash image to %s partition failed\r\n", kBootParts[i].name);
            failed = true;
        } else {
            blv_printf("success to upgrade %s\r\n", kBootParts[i].name);
            split.state[i] = LlosSplit::kUpToDate;
        }
    }
    const bool ok = !failed && std::all_of(split.state, split.state + 3,
                                           [](LlosSplit::State s) { return s == LlosSplit::kUpToDate; });
    if (ok) {
        // Stored only when the complete set is in place, so the bundle's version never describes a
        // partly written boot chain.
        fw_setenv("llos_version", FieldText(bundle.version).s);
    }
    // Results are ignored because a split that failed early may have created none of these files.
    for (const BootPart &b : kBootParts) zvapi_FS_Unlink(b.file);
    zvapi_FS_Unlink(kTmpPart);
    if (zvapi_FS_Unlink(kFullMulti) != ZVAPI_FS_OK) blv_printf("fail to delete file \"%s\"\r\n", kFullMulti);
    // Cleared after the bundle is deleted. A reset between the two leaves the mark without a
    // bundle; blv_upgrade_resume then finds no file, clears the mark and restarts.
    fw_setenv("image_upgrading", "");
    return ok ? 0 : -1;
}

}  // extern "C"
