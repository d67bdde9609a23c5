// Delta upgrades: the apps slot patched into the inactive one, boot-chain
// parts patched into files and written like a full upgrade, and the modem
// bundle accepted for the next boot and split into its parts there.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "blv_board.h"
#include "blv_delta.h"
#include "blv_fota.h"
#include "blv_fota_internal.h"
#include "blv_print.h"
#include "fw_env.h"

namespace blv_fota {

namespace {

constexpr const char *kFwDir = "/belvra_fw";
constexpr const char *kDeltaMulti = "/belvra_fw/delta_multi";
constexpr const char *kTmpPart = "/belvra_fw/tmp.bin";
// The type number a delta for the apps slot must carry. apps_upgrade compares it with the patch's
// header before anything is written.
constexpr uint32_t kDeltaApps = 8;
constexpr uint32_t kSingleDelta = 7;    // a boot-chain part's delta type: its image type + 7

// One boot-chain part. The name does triple duty: it is the partition's name, the prefix of the
// version variable ("sbl" gives "sbl_version") and the suffix of the split-out delta file
// ("delta_sbl").
struct BootPart {
    const char *name;
    uint32_t type;
    const char *image;    // the patched image
};
constexpr BootPart kBootParts[] = {
    {"sbl", BLV_IMAGE_SBL, "/belvra_fw/sbl"},
    {"rpm", BLV_IMAGE_RPM, "/belvra_fw/rpm"},
    {"tz", BLV_IMAGE_TZ, "/belvra_fw/tz"},
};

// Returns a pointer into kBootParts, not a copy, or nullptr for a null or unlisted name.
const BootPart *boot_part(const char *name) {
    for (const BootPart &b : kBootParts)
        if (name != nullptr && strcmp(b.name, name) == 0) return &b;
    return nullptr;
}

// The digest of what was patched against the one the delta expects; both
// printed when they differ.
bool same_digest(const uint8_t got[16], const uint8_t want[16], const char *got_label, const char *want_label) {
    if (memcmp(got, want, 16) == 0) return true;
    blv_checksum_print(got_label, got, 16);
    blv_checksum_print(want_label, want, 16);
    return false;
}

// Reports a failed delete but does not pass it on, so the upgrade's own result stands. Where the
// file may well be absent, the code calls delta_remove directly and stays quiet.
void remove_file(const char *path) {
    if (delta_remove(path) != 0) blv_printf("fail to delete file \"%s\"\r\n", path);
}

struct BaseMessages {
    const char *no_digest;    // "%s": the kind
    const char *mismatch;
};

// The stored version (the variable var) and the image digest of the
// partition against the delta's base: 1 the stored version is already the
// target (nothing to do), 0 patch, -1 refused (printed).
int base_check(const char *kind, const char *var, const char *partition, const blv_image_header &d,
               const BaseMessages &msg) {
    // The target is compared before the base, so a delta delivered twice ends as "nothing to do"
    // and not as a wrong base. With base 1.0 and target 1.1, a stored 1.1 gives 1, a stored 1.0
    // goes on to the digest, and a stored 0.9 gives -1.
    const FieldText base(d.base_version), target(d.target_version);
    char stored[BLV_IMAGE_TEXT + 1];
    fw_getenv(var, stored, sizeof stored);
    if (strcmp(stored, target.s) == 0) {
        blv_printf("same version, skipped upgrade %s\r\n", kind);
        return 1;
    }
    if (strcmp(stored, base.s) != 0) {
        blv_printf("fail: old %s img version incorrect: %s != %s\r\n", kind, stored, base.s);
        return -1;
    }
    // A matching version string does not prove matching bytes. A binary patch copies from its
    // source by offset, so a partition that differs from the base would yield a broken image; its
    // digest is therefore compared before bspatch runs.
    uint8_t md[16];
    if (blv_image_digest_partition(partition, md, 16) != 0) {
        blv_printf(msg.no_digest, kind);
        return -1;
    }
    if (memcmp(md, d.base_md5, 16) != 0) {
        blv_printf(msg.mismatch, kind);
        // Called for its printing alone: the memcmp above has already found the difference, so the
        // return value is not needed.
        same_digest(md, d.base_md5, "old image", "old delta");
        return -1;
    }
    return 0;
}

// Patches the active apps slot into the inactive one, checks the result, and changes boot_select
// as the very last step. A failure at an earlier step leaves that variable as it was, though the
// inactive slot may already be overwritten.
int apps_upgrade(const char *kind, const char *patch) {
    if (kind == nullptr || strcmp(kind, "apps") != 0) {
        blv_printf("Error: not support fw_type %s for dual partition upgrade\r\n", kind ? kind : "");
        return -1;
    }
    // The two readings of the boot selection must agree. If they differ, a switch has already been
    // made, and patching now would overwrite the slot chosen for the next boot.
    const int active = blv_boot_select_get();
    if (blv_boot_select_read() != active) {
        blv_printf("fail: switched, skip to upgrade\r\n");
        return -1;
    }
    // With active 1, next is 0, the source is apps1 and the destination apps0. Any active value
    // other than 1 is treated as slot 0, which gives apps0 to apps1.
    const int next = active == 1 ? 0 : 1;
    const char *source = active == 1 ? "apps1" : "apps0";
    const char *dest = next == 1 ? "apps1" : "apps0";
    blv_image_header d;
    if (blv_image_header_find_file(patch, &d) != 0) {
        blv_printf("fail: %s delta image is not valid\r\n", kind);
        return -1;
    }
    if (d.image_type != kDeltaApps) {
        blv_printf("Error: delta image type is not match %s\r\n", kind);
        return -1;
    }
    // The patch's signature is checked before its version fields are used and before bspatch
    // parses its contents.
    if (blv_image_signature_check_file(patch) != 0) return -1;
    const FieldText target(d.target_version);
    const int base = base_check(kind, "apps_version", source, d,
                                {"fail: get old %s img md5 failed\r\n", "fail: old %s image md5 checksum failed\r\n"});
    // A stored version equal to the target counts as success: 0 is returned with no patching and
    // no change of slot.
    if (base != 0) return base > 0 ? 0 : -1;
    uint8_t md[16];
    if (bspatch(source, 0, const_cast<char *>(dest), 0, patch, BSPATCH_TO_PARTITION) != 0) {
        blv_printf("fail: bspatch upgrade %s failed\r\n", kind);
        return -1;
    }
    // From here on the header, version, digest and type are read back from the written slot, so an
    // error in patching or in writing shows up before the slot can be selected.
    blv_image_header n;
    if (blv_image_header_find(dest, &n) != 0) {
        blv_printf("fail: %s%d parititon is not valid\r\n", kind, next);
        return -1;
    }
    const FieldText got(n.version);
    if (strcmp(got.s, target.s) != 0) {
        blv_printf("fail: new %s img version incorrect: %s != %s\r\n", kind, got.s, target.s);
        return -1;
    }
    if (blv_image_digest_partition(dest, md, 16) != 0) {
        blv_printf("fail: get new %s img md5 failed\r\n", kind);
        return -1;
    }
    if (memcmp(md, d.target_md5, 16) != 0) {
        blv_printf("fail: new %s img md5 checksum failed\r\n", kind);
        same_digest(md, d.target_md5, "new image", "new delta");
        return -1;
    }
    if (n.image_type != BLV_IMAGE_APPS) {
        blv_printf("fail: image type mismatch: %d != %d\r\n", int(n.image_type), int(BLV_IMAGE_APPS));
        return -1;
    }
    // The result must be signed as well: the patch proves its bytes, not
    // that they are firmware the trusted key released.
    if (blv_image_signature_check_partition(dest) != 0) return -1;
    blv_printf("apps version: %s\r\n", got.s);
    // Selecting the slot comes after all the checks above. If the variable cannot be stored the
    // call fails, even though the new slot holds a complete image.
    return fw_setenv("boot_select", next == 1 ? "1" : "0") == 0 ? 0 : -1;
}

// Builds the new image of one boot-chain part in a file and checks it there. The partition is read
// but not written here; llos_upgrade does the writing once the whole bundle has been processed.
int single_upgrade(const char *name, const char *patch) {
    const BootPart *bp = boot_part(name);
    if (bp == nullptr) {
        blv_printf("Error: not support fw_type %s for single partition upgrade\r\n", name ? name : "");
        return -1;
    }
    blv_image_header d;
    if (blv_image_header_find_file(patch, &d) != 0) {
        blv_printf("fail: delta image is not valid\r\n");
        return -1;
    }
    // A delta carries its image's type plus 7, so a patch for one part is refused when it arrives
    // under another part's name.
    if (d.image_type != bp->type + kSingleDelta) {
        blv_printf("Error: delta image type is not match %s\r\n", name);
        return -1;
    }
    if (blv_image_signature_check_file(patch) != 0) return -1;
    const FieldText target(d.target_version);
    // The names in kBootParts have at most three letters, so the longest result, such as
    // "sbl_version", takes 12 bytes with its terminator. A longer part name needs this size looked
    // at again.
    char var[16];
    blv_snprintf(var, sizeof var, "%s_version", name);
    const int base = base_check(name, var, name, d,
                                {"fail: get old %s partition md5 failed\r\n", "fail: old %s img md5 checksum failed\r\n"});
    // The same version returns 0 without creating bp->image. A caller that goes on to flash that
    // file must rule this case out first, as LlosParts::finished does by comparing the versions
    // itself.
    if (base != 0) return base > 0 ? 0 : -1;
    uint8_t md[16];
    if (bspatch(name, 0, const_cast<char *>(bp->image), 0, patch, BSPATCH_TO_FILE) != 0) {
        blv_printf("fail: bspatch upgrade %s failed\r\n", name);
        return -1;
    }
    blv_image_header n;
    if (blv_image_header_find_file(bp->image, &n) != 0) {
        blv_printf("fail: new %s image is not valid\r\n", name);
        return -1;
    }
    const FieldText got(n.version);
    if (strcmp(got.s, target.s) != 0) {
        blv_printf("fail: new %s img version incorrect %s != %s\r\n", name, got.s, target.s);
        return -1;
    }
    if (blv_image_digest_file(bp->image, md, 16) != 0) {
        blv_printf("fail: get new %s partition md5 failed\r\n", name);
        return -1;
    }
    if (memcmp(md, d.target_md5, 16) != 0) {
        blv_printf("fail: new %s img md5 checksum failed\r\n", name);
        same_digest(md, d.target_md5, "new image", "new delta");
        return -1;
    }
    // The patched result must have the plain image type, without the 7 that was added for its
    // delta.
    if (n.image_type != bp->type) {
        blv_printf("fail: image type mismatch: %d != %d\r\n", int(n.image_type), int(bp->type));
        return -1;
    }
    return 0;
}

// A bundle's parts, each into "/belvra_fw/tmp.bin" and then renamed by its
// type; what happens to a finished part is the kind's.
struct DeltaSplit {
    // Held in an optional because one DeltaSplit handles the parts one after another: begin()
    // creates the file afresh for each, and end() or Bundle::split() destroys it.
    std::optional<File> part;
    // Called at the end of each part, with the part complete in kTmpPart. It must move the file
    // away, because the next begin() truncates that path. A non-zero return is handed back to the
    // splitter as a failure.
    int (*finished)(DeltaSplit &s, const blv_image_header &h) = nullptr;
    void *ctx = nullptr;

    static int begin(void *c) {
        DeltaSplit &s = *static_cast<DeltaSplit *>(c);
        s.part.emplace(kTmpPart, ZVAPI_FS_O_WRONLY | ZVAPI_FS_O_CREAT | ZVAPI_FS_O_TRUNC);
        if (s.part->ok()) return 0;
        blv_printf("Error: fail to ceate file: %s\r\n", kTmpPart);
        return -1;
    }
    static int page(void *c, const uint8_t *p) {
        DeltaSplit &s = *static_cast<DeltaSplit *>(c);
        // Writes a full page each time, so a part file's length is a multiple of kPage.
        if (s.part->write(p, kPage)) return 0;
        blv_printf("Error: fail to write file %s\r\n", kTmpPart);
        return -1;
    }
    static int end(void *c, const blv_image_header *h) {
        DeltaSplit &s = *static_cast<DeltaSplit *>(c);
        // The file object is destroyed before finished() runs, since finished() renames the file
        // and reads it again under its new name.
        s.part.reset();
        return s.finished(s, *h);
    }
    // Renames the finished part and checks it is an image.
    static bool take(const char *to, const char *invalid) {
        // Renaming comes first, so the header and signature checks read the file under the name
        // that is used afterwards. The text in invalid is already formatted and is printed through
        // "%s" as it stands.
        if (zvapi_FS_Rename(kTmpPart, to) != ZVAPI_FS_OK) {
            blv_printf("Error: fail to rename %s -> %s\r\n", kTmpPart, to);
            return false;
        }
        blv_image_header check;
        if (blv_image_header_find_file(to, &check) != 0) {
            blv_printf("%s", invalid);
            return false;
        }
        return blv_image_signature_check_file(to) == 0;
    }
};

// Reads a bundle's first page and splits the rest into the sink; the
// bundle's header into *bundle. -1 with the messages of the file's open,
// stat and read.
struct Bundle {
    const char *path;
    blv_image_header header{};
    bool header_ok = false;
    // Optional so that multi_upgrade can drop the open file before it renames the bundle. open()
    // must have succeeded before split() is called, because split() uses both this and size.
    std::optional<SeqFile> file;
    uint64_t size = 0;

    explicit Bundle(const char *p) : path(p) {}
    // The first page: 0, or -1 (printed; invalid_header names the kind).
    int open(const char *invalid_header) {
        file.emplace(path);
        // The size is asked for only when the file opened, so that each failure prints its own
        // message and not the other's.
        const std::optional<uint64_t> s = file->file.ok() ? file_size(path) : std::nullopt;
        if (!file->file.ok()) {
            blv_printf("Error: fail to open file: %s\r\n", path);
            return -1;
        }
        if (!s) {
            blv_printf("Error: fail to stat file: %s\r\n", path);
            return -1;
        }
        size = *s;
        AlignedBuf page(kPage, 8);
        if (!page) {
            blv_printf("Error: fail to malloc for page\r\n");
            return -1;
        }
        // A bundle shorter than one page is refused before the read, as its header page could not
        // be complete.
        if (size < kPage || SeqFile::read(&*file, 0, page.get(), kPage) != int64_t(kPage)) {
            blv_printf("Error: fail to read from %s\r\n", path);
            return -1;
        }
        memcpy(&header, page.get(), sizeof header);
        if (blv_image_header_check(&header, nullptr, 0, nullptr, BLV_IMAGE_DELTA_BUNDLE) != 1) {
            blv_printf("%s", invalid_header);
            return -1;
        }
        return 0;
    }
    int split(DeltaSplit &s) {
        const blv_bundle_sink sink = {DeltaSplit::begin, DeltaSplit::page, DeltaSplit::end, &s};
        const int rc = blv_bundle_split(SeqFile::read, &*file, size, BLV_IMAGE_DELTA_BUNDLE, nullptr, nullptr, &sink);
        // A split that stops in the middle of a part never reaches end(), so the open part file is
        // dropped here. After a normal finish this does nothing.
        s.part.reset();
        // A failed read is reported here because it happens inside the splitter's reader. Failures
        // in the sink have already printed their own message.
        if (rc != 0 && file->failed) blv_printf("Error: fail to read from %s\r\n", path);
        return rc;
    }
};

// The stored version against a bundle's: 1 same as the target (nothing to
// do), 0 go on, -1 not the base.
int bundle_version_check(const char *var, const blv_image_header &h, const char *skip_name) {
    char stored[BLV_IMAGE_TEXT + 1];
    fw_getenv(var, stored, sizeof stored);
    // With no stored bundle version there is nothing to compare, so the bundle is let through.
    // This differs from base_check, where an empty stored version is refused unless the delta's
    // own field is empty too.
    if (stored[0] == '\0') return 0;
    const FieldText base(h.base_version), target(h.target_version);
    if (strcmp(stored, target.s) == 0) {
        blv_printf("same version, skipped upgrade %s\r\n", skip_name);
        return 1;
    }
    if (strcmp(stored, base.s) != 0) {
        blv_printf("fail: old version %s is not match %s\r\n", stored, base.s);
        return -1;
    }
    return 0;
}

// ---- the boot chain ----------------------------------------------------------

struct LlosParts {
    enum State { kMissing = 0, kUpToDate = 1, kToWrite = 2 };
    // Indexed like kBootParts. A part that never turns up in the bundle stays kMissing, which
    // llos_upgrade treats as an error.
    State state[3] = {kMissing, kMissing, kMissing};

    // Runs during the split, once for each finished part. It names the delta file, then either
    // patches it into an image file or drops it if the part is up to date. Returning -1 stops the
    // split, so one bad part fails the whole bundle before any partition is written.
    static int finished(DeltaSplit &s, const blv_image_header &h) {
        LlosParts &l = *static_cast<LlosParts *>(s.ctx);
        const BootPart *bp = nullptr;
        for (const BootPart &b : kBootParts)
            if (b.type + kSingleDelta == h.image_type) bp = &b;
        if (bp == nullptr) {
            blv_printf("Error: invalid image_type %d\r\n", int(h.image_type));
            return -1;
        }
        char file[48], invalid[64];
        blv_snprintf(file, sizeof file, "%s/delta_%s", kFwDir, bp->name);
        blv_snprintf(invalid, sizeof invalid, "fail: %s image is not valid\r\n", bp->name);
        if (!DeltaSplit::take(file, invalid)) return -1;
        char var[16], stored[BLV_IMAGE_TEXT + 1];
        blv_snprintf(var, sizeof var, "%s_version", bp->name);
        fw_getenv(var, stored, sizeof stored);
        const FieldText target(h.target_version);
        // bp points into kBootParts, so the subtraction gives the part's index: 0 for sbl, 1 for
        // rpm, 2 for tz.
        State &st = l.state[bp - kBootParts];
        if (strcmp(stored, target.s) != 0) {
            blv_printf("upgrade %s: %s -> %s\r\n", bp->name, stored, target.s);
            // This call also deletes the delta file, whatever its result. On success the new image
            // is left at bp->image for llos_upgrade to flash. The skip branch below deletes the
            // delta itself.
            if (blv_delta_single_upgrade(bp->name, file) != 0) {
                blv_printf("fail: upgrade %s failed\r\n", bp->name);
                return -1;
            }
            st = kToWrite;
        } else {
            blv_printf("same version, skipped upgrade %s\r\n", bp->name);
            st = kUpToDate;
            delta_remove(file);
        }
        return 0;
    }
};

// Works in two passes: the split patches and checks all the parts as files, and only then are
// partitions written. A bad or missing part is thus found while the boot chain is still as it was.
int llos_upgrade(Bundle &b) {
    LlosParts parts;
    DeltaSplit split;
    split.finished = LlosParts::finished;
    split.ctx = &parts;
    if (b.split(split) != 0) return -1;
    // Set before the first partition write, so the variable names the upgrade while writing is
    // under way. blv_delta_multi_upgrade sets it again when this function has returned, on success
    // and on failure.
    fw_setenv("image_upgrading", "llos");
    if (std::find(parts.state, parts.state + 3, LlosParts::kMissing) != parts.state + 3) {
        blv_printf("fail: llos image is incomplete\r\n");
        return -1;
    }
    for (size_t i = 0; i < 3; ++i) {
        // After the missing check a part is either up to date or to be written. An up-to-date part
        // has no patched image, so it must be passed over.
        if (parts.state[i] != LlosParts::kToWrite) continue;
        if (blv_flash_image(kBootParts[i].image, kBootParts[i].name) != 0) {
            blv_printf("fail: flash image to %s partition failed\r\n", kBootParts[i].name);
            return -1;
        }
        blv_printf("success to upgrade %s\r\n", kBootParts[i].name);
        parts.state[i] = LlosParts::kUpToDate;
    }
    // Stored after the last part is written. If flashing stops halfway, llos_version keeps its old
    // value and the same bundle is not skipped as already installed.
    return fw_setenv("llos_version", FieldText(b.header.target_version).s) == 0 ? 0 : -1;
}

// The caller has already limited kind to "llos" or "modem", so anything that is not modem is
// handled as the boot chain.
int multi_upgrade(const char *kind, const char *path) {
    const bool modem = strcmp(kind, "modem") == 0;
    // The bundle moves to a fixed name first, so the later steps and the caller's cleanup need not
    // know where it came from. Once this succeeds, the caller's path no longer names the file.
    if (zvapi_FS_Rename(path, kDeltaMulti) != ZVAPI_FS_OK) {
        blv_printf("fail to rename %s to %s\r\n", path, kDeltaMulti);
        return -1;
    }
    Bundle b(kDeltaMulti);
    char invalid[64];
    blv_snprintf(invalid, sizeof invalid, "Error: %s blv header is not valid\r\n", kind);
    if (b.open(invalid) != 0 || blv_image_signature_check_file(kDeltaMulti) != 0) return -1;
    const int v = bundle_version_check(modem ? "modem_version" : "llos_version", b.header, kind);
    if (v != 0) return v > 0 ? 0 : -1;
    if (!modem) return llos_upgrade(b);
    char cookie[16];
    fw_getenv("fota_cookie", cookie, sizeof cookie);
    // A positive number means a modem bundle is already waiting, and replacing it is refused.
    // Empty or non-numeric text converts to 0 and lets the upgrade go on.
    if (strtol(cookie, nullptr, 10) > 0) {
        blv_printf("fail: there is already a modem upgrade task, skipped this upgrade!!!\r\n");
        return -1;
    }
    // Drops the open bundle file before the rename below. Its header has been read and nothing is
    // split on this path.
    b.file.reset();
    if (zvapi_FS_Rename(kDeltaMulti, kModemMulti) != ZVAPI_FS_OK) {
        blv_printf("fail to rename %s to %s\r\n", kDeltaMulti, kModemMulti);
        return -1;
    }
    blv_printf("The modem will upgrade after rebooting!!!\r\n");
    // Written after the bundle is in place under kModemMulti, so a failed rename cannot leave the
    // cookie announcing a bundle that is not there. The value 3 also makes the check above refuse
    // a second modem bundle.
    return fw_setenv("fota_cookie", "3") == 0 ? 0 : -1;
}

}  // namespace

// ---- the modem bundle's parts ----------------------------------------------

const ModemPart kModemParts[kModemPartCount] = {
    {9, "/belvra_fw/delta_modem"},         {16, "/belvra_fw/delta_modem_paging"},
    {17, "/belvra_fw/delta_modem_old_meta"}, {18, "/belvra_fw/delta_modem_new_meta"},
    {19, "/belvra_fw/delta_modem_high"},   {20, "/belvra_fw/delta_modem_low"},
    {21, "/belvra_fw/delta_modem_dict"},   {22, "/belvra_fw/delta_modem_fenwa2"},
    {23, "/belvra_fw/delta_modem_offset"},
};

// Returns an entry of kModemParts, or nullptr for a type not listed, such as 10 to 15. Callers
// rely on the pointer lying inside the table to work out an index.
const ModemPart *modem_part(uint32_t type) {
    for (const ModemPart &p : kModemParts)
        if (p.type == type) return &p;
    return nullptr;
}

namespace {

struct ModemParts {
    // Both fields are needed. Nine parts with type 9 twice and 23 absent give a count of 9 but
    // leave the last flag false; all nine parts plus a repeat set every flag but give a count of
    // 10.
    bool seen[kModemPartCount] = {};
    int count = 0;

    static int finished(DeltaSplit &s, const blv_image_header &h) {
        ModemParts &m = *static_cast<ModemParts *>(s.ctx);
        const ModemPart *p = modem_part(h.image_type);
        if (p == nullptr) {
            blv_printf("Error: invalid image_type %d\r\n", int(h.image_type));
            return -1;
        }
        // Modem parts are just named and checked here. Unlike the boot-chain parts, they are not
        // patched during the split.
        if (!DeltaSplit::take(p->file, "fail: image is not valid\r\n")) return -1;
        m.seen[p - kModemParts] = true;
        ++m.count;
        return 0;
    }
};

}  // namespace

}  // namespace blv_fota

using namespace blv_fota;

// Takes over the patch file: it is deleted whether the upgrade succeeded, failed or was skipped,
// so another attempt needs the file delivered again.
extern "C" int blv_delta_apps_upgrade(const char *kind, const char *patch) {
    if (patch == nullptr) return -1;
    const int rc = apps_upgrade(kind, patch);
    remove_file(patch);
    return rc;
}

// Also used by LlosParts::finished for each part of a bundle. The patch is deleted on every
// outcome, while a patched image stays on disk for the caller.
extern "C" int blv_delta_single_upgrade(const char *name, const char *patch) {
    if (patch == nullptr) return -1;
    const int rc = single_upgrade(name, patch);
    remove_file(patch);
    return rc;
}

extern "C" int blv_delta_multi_upgrade(const char *kind, const char *path) {
    if (kind == nullptr || path == nullptr || (strcmp(kind, "llos") != 0 && strcmp(kind, "modem") != 0)) {
        blv_printf("Error: not support fw_type %s for delta upgrade\r\n", kind ? kind : "");
        return -1;
    }
    const int rc = multi_upgrade(kind, path);
    // Boot-chain cleanup runs on success and failure alike, since that upgrade is over when
    // multi_upgrade returns. An accepted modem bundle has to outlive this call, so that kind is
    // left out.
    if (strcmp(kind, "llos") == 0) {
        remove_file(kDeltaMulti);
        // Skipped parts have no image file and a finished split leaves no temporary file, so
        // failed deletes are expected here and not reported.
        for (const BootPart &b : kBootParts) delta_remove(b.image);
        delta_remove(kTmpPart);
        fw_setenv("image_upgrading", "");
    }
    return rc;
}

extern "C" int blv_delta_modem_split(const char *path) {
    if (path == nullptr) return -1;
    Bundle b(path);
    if (b.open("Error: modem blv header is not valid\r\n") != 0) return -1;
    const int v = bundle_version_check("modem_version", b.header, "modem");
    // When the modem is already at the target version, 0 is returned without splitting, so success
    // does not imply that the part files exist.
    if (v != 0) return v > 0 ? 0 : -1;
    ModemParts parts;
    DeltaSplit split;
    split.finished = ModemParts::finished;
    split.ctx = &parts;
    const int rc = b.split(split);
    // After a full split the last part has been renamed and there is nothing to delete. This
    // clears what a split that stopped early leaves behind.
    delta_remove(kTmpPart);
    if (rc != 0) return -1;
    // Each of the nine once: a repeated part stands for a missing one.
    if (parts.count != int(kModemPartCount) ||
        !std::all_of(parts.seen, parts.seen + kModemPartCount, [](bool s) { return s; })) {
        blv_printf("Error: the modem delta files missing\r\n");
        return -1;
    }
    return 0;
}
