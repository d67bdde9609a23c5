// The delta modem upgrade, run after the boot that follows the bundle's
// acceptance: the old image's compressed regions decompressed into the
// inactive slot, the components patched and compressed again, the static
// and paging images patched, the recompressed regions put in place, the
// modem selection flipped.
#include <string.h>

#include <algorithm>

#include "blv_board.h"
#include "blv_delta.h"
#include "blv_fenwa.h"
#include "blv_ffile.h"
#include "blv_fota.h"
#include "blv_fota_internal.h"
#include "blv_print.h"
#include "fw_env.h"
#include "sys_m.h"
#include "zvrt.h"

namespace blv_fota {

namespace {

// These paths double as keys: patch_kind, blv_delta_meta_read and blv_delta_modem_base_check
// choose the expected image type by comparing the whole string, so a part named by a different
// spelling of its path is refused.
constexpr const char *kStatic = "/belvra_fw/delta_modem";
constexpr const char *kPaging = "/belvra_fw/delta_modem_paging";
constexpr const char *kOldMeta = "/belvra_fw/delta_modem_old_meta";
constexpr const char *kNewMeta = "/belvra_fw/delta_modem_new_meta";
constexpr const char *kOffsets = "/belvra_fw/delta_modem_offset";
// The two image buffers also cap the result: 0xa00000 is 10 MiB and 0x500000 is 5 MiB, and a patch
// whose header declares a larger image fails in patch_one.
constexpr uint32_t kStaticBuffer = 0xa00000;
constexpr uint32_t kPagingBuffer = 0x500000;
// The offsets record is 24 bytes. overwrite_regions uses words 0 and 1 for the static image and
// words 0, 3, 4 and 5 for the paging image.
constexpr uint32_t kOffsetWords = 6;

// What a patch file of the modem delta rebuilds.
struct PatchKind {
    const char *file;
    // Must equal image_type in the patch file's own header, otherwise patch_one stops before it
    // looks at the old data.
    uint32_t type;
    // An index for blv_fenwa_file_get, whose entry supplies the position in the partition and the
    // digest of the old bytes.
    int component;            // -1: an image
    const char *new_name;     // component: its registered name
    uint32_t result_type;     // image: the type the result must have
};
// Components 3 and 5 have no row because they are not patched: the compress steps of fenwafota and
// fenwa2fota register them, and overwrite_regions copies them into the static image.
constexpr PatchKind kPatchKinds[] = {
    {"/belvra_fw/delta_modem_high", 19, 0, "new_high.bin", 0},
    {"/belvra_fw/delta_modem_low", 20, 1, "new_low.bin", 0},
    {"/belvra_fw/delta_modem_dict", 21, 2, "new_dict.bin", 0},
    {"/belvra_fw/delta_modem_fenwa2", 22, 4, "new_fenwa2uncomp.bin", 0},
    {kStatic, 9, -1, nullptr, BLV_IMAGE_MODEM},
    {kPaging, 16, -1, nullptr, BLV_IMAGE_PAGING},
};

const PatchKind *patch_kind(const char *file) {
    for (const PatchKind &k : kPatchKinds)
        if (file != nullptr && strcmp(k.file, file) == 0) return &k;
    return nullptr;
}

// On a mismatch both digests are printed here, so the callers just return their failure.
bool digest_matches(const uint8_t got[16], const uint8_t want[16], const char *failed, const char *got_label,
                    const char *want_label) {
    if (memcmp(got, want, 16) == 0) return true;
    blv_printf("%s", failed);
    blv_checksum_print(got_label, got, 16);
    blv_checksum_print(want_label, want, 16);
    return false;
}

// A block of the FOTA pool, returned on scope exit.
struct PoolBuf {
    uint8_t *p = nullptr;
    explicit PoolBuf(uint32_t n) : p(static_cast<uint8_t *>(fota_malloc(n))) {}
    ~PoolBuf() { fota_free(p); }
    // Copying is barred because two holders of the same block would each return it to the pool.
    PoolBuf(const PoolBuf &) = delete;
    PoolBuf &operator=(const PoolBuf &) = delete;
};

// The new size a component's patch must produce, from the target meta; the
// size rule against the next component's position holds before any byte is
// patched.
bool component_size(int id, const blv_fenwa_meta &m, uint32_t *size) {
    switch (id) {
    case 0: *size = m.high_size; break;
    case 1: *size = m.low_size; break;
    case 2: *size = m.dict_len; break;
    // Component 4 lands here: the table of patch kinds holds no other component above 2, and
    // images do not call this function.
    default: *size = m.f2_size; break;
    }
    const blv_fenwa_file *self = blv_fenwa_file_get(uint32_t(id));
    // Components 0 and 1 end before the next entry's position; the others
    // within the static partition's scratch area.
    const uint32_t next = id < 2 ? blv_fenwa_file_get(uint32_t(id) + 1)->position : 0xc00000;
    // Zero means the size fits. Without the check a component that grew would run over the start
    // of its neighbour, whose old bytes may still be waiting to be patched.
    if (blv_fenwa_size_fits(self->position, *size, next) != 0) {
        blv_printf("fenwa size overhead\r\n");
        return false;
    }
    return true;
}

// The recompressed regions (static) or the copy from the new static image
// (paging) put into the patched image in buf of size bytes.
bool overwrite_regions(const PatchKind &k, uint8_t *buf, uint32_t size, const char *dest) {
    uint32_t w[kOffsetWords];
    if (blv_delta_meta_read(w, sizeof w, kOffsets) != 0) {
        blv_printf("fail: read offset data failed\r\n");
        return false;
    }
    // The sum is taken in 64 bits so that it cannot wrap. With at 0xfffffff0 and n 0x20 it is
    // 0x100000010 and is refused, where a 32-bit sum would be 0x10 and pass.
    auto within = [size](uint32_t at, uint32_t n) { return uint64_t(at) + n <= size; };
    if (k.result_type == BLV_IMAGE_MODEM) {
        // Entries 3 and 5 are the recompressed first and second layers, which the compress steps
        // left in dest itself. They must be copied into buf before the finished image is written
        // over that same partition.
        const blv_fenwa_file *f1 = blv_fenwa_file_get(3), *f2 = blv_fenwa_file_get(5);
        if (!within(w[0], f1->size) || !within(w[1], f2->size)) {
            blv_printf("fail: offset data out of range\r\n");
            return false;
        }
        return blv_partition_read_into(buf, w[0], dest, f1->position, f1->size) == 0 &&
               blv_partition_read_into(buf, w[1], dest, f2->position, f2->size) == 0;
    }
    if (k.result_type == BLV_IMAGE_PAGING) {
        // The slot not in use, so with a selection of 1 the bytes come from modem0. The static
        // image must already have been patched there, which fixes the order static first, paging
        // second.
        const char *new_static = blv_modem_select_get() == 1 ? "modem0" : "modem1";
        if (!within(w[3], w[5]) || uint64_t(w[0]) + w[4] > UINT32_MAX) {
            blv_printf("fail: offset data out of range\r\n");
            return false;
        }
        // With w[0] 0x100000, w[4] 0x2000, w[5] 0x800 and w[3] 0x4000, the 0x800 bytes at 0x102000
        // of the new static image land at 0x4000 of the paging image.
        return blv_partition_read_into(buf, w[3], new_static, w[0] + w[4], w[5]) == 0;
    }
    blv_printf("fail: unsupport delta image type to overwrite fenwa data\r\n");
    return false;
}

// The new size a patch declares (its header's third number), or -1.
int64_t patch_new_size(const char *patch) {
    blv_delta_file *f = delta_fopen(patch, "rb");
    uint8_t b[32];
    const bool ok = f != nullptr && delta_fread(b, 1, sizeof b, f) == int64_t(sizeof b);
    if (f != nullptr) delta_fclose(f);
    // The top bit of byte 31 is the sign of the 64-bit number, so a negative size is refused
    // together with a missing or short file.
    if (!ok || (b[31] & 0x80) != 0) return -1;
    // Little-endian: bytes 00 00 50 00 at 24 to 27 give 0x50 << 16, which is 0x500000.
    return int64_t(uint32_t(b[24]) | uint32_t(b[25]) << 8 | uint32_t(b[26]) << 16 | uint32_t(b[27]) << 24);
}

// Builds one new component or image in memory, then writes it to dest. A component is verified
// before the write, against the digest in the patch header; an image is verified after it, by
// reading the partition back. Components need the target meta for their size, images do not.
// Returns 0 or -1.
int patch_one(const char *source, const char *dest, const char *patch, const blv_fenwa_meta *meta) {
    const PatchKind *k = patch_kind(patch);
    if (k == nullptr || (k->component >= 0 && meta == nullptr)) {
        blv_printf("fail: usupport delta file(%s)\r\n", patch ? patch : "");
        return -1;
    }
    // Components have result type 0 and so get the paging size here at first; component_size then
    // replaces it with the exact size from the meta.
    uint32_t size = k->result_type == BLV_IMAGE_MODEM ? kStaticBuffer : kPagingBuffer;
    if (k->component >= 0 && !component_size(k->component, *meta, &size)) return -1;
    // A meta that gives a component the size 0 is stopped here, before the allocation.
    if (size < 1) {
        blv_printf("fail: malloc %d failed\r\n", int(size));
        return -1;
    }
    PoolBuf buf(size);
    if (buf.p == nullptr) {
        blv_printf("fail: malloc %d failed\r\n", int(size));
        return -1;
    }
    blv_image_header d;
    if (blv_image_header_find_file(patch, &d) != 0) {
        blv_printf("fail: delta image(%s) is not valid\r\n", patch);
        return -1;
    }
    if (d.image_type != k->type) {
        blv_printf("Error: delta image type is not match %d\r\n", int(k->type));
        return -1;
    }
    uint32_t position = 0;
    uint8_t base[16];
    if (k->component >= 0) {
        // The decompress step registered this entry along with the digest of what it wrote, so the
        // old component need not be read again to check it.
        const blv_fenwa_file *f = blv_fenwa_file_get(uint32_t(k->component));
        position = f->position;
        memcpy(base, f->md5, 16);
    } else {
        char stored[BLV_IMAGE_TEXT + 1];
        // An image has to match twice: the version stored in the environment against the patch's
        // base version, then the digest of the whole source partition further down.
        fw_getenv(k->result_type == BLV_IMAGE_MODEM ? "modem_version" : "zvdsp_paging_version", stored, sizeof stored);
        const FieldText want(d.base_version);
        if (strcmp(stored, want.s) != 0) {
            blv_printf("fail: old img version incorrect: %s != %s\r\n", stored, want.s);
            return -1;
        }
        if (blv_image_digest_partition(source, base, 16) != 0) {
            blv_printf("fail: get old img md5 failed\r\n");
            return -1;
        }
    }
    if (!digest_matches(base, d.base_md5, "fail: old image md5 checksum failed\r\n", "old image", "old delta"))
        return -1;
    // The result goes to memory because for components source and dest are the same partition, and
    // the old bytes have to stay intact until the patch has been applied in full.
    if (bspatch(source, position, buf.p, size, patch, BSPATCH_TO_BUFFER) != 0) {
        blv_printf("fail: bspatch upgrade failed\r\n");
        return -1;
    }
    // Only the patched image goes to flash, never the rest of the buffer (a
    // paging partition is smaller than its buffer).
    const int64_t new_size = patch_new_size(patch);
    if (new_size < 0 || new_size > int64_t(size)) return -1;
    uint8_t md[16];
    if (k->component >= 0) {
        md5_context c;
        md5_init(&c);
        // The hash runs over the size taken from the meta, which is also the length written below,
        // not over the size the patch declares.
        md5_update(&c, buf.p, size);
        md5_final(md, &c);
        // Replaces the old entry, since the compress steps take the size of their input from this
        // table.
        blv_fenwa_file_set(uint32_t(k->component), k->new_name, dest, md, 0, size);
        if (!digest_matches(md, d.target_md5, "fail: new img md5 checksum failed\r\n", "new image", "new delta"))
            return -1;
    } else if (!overwrite_regions(*k, buf.p, size, dest)) {
        return -1;
    }
    // A paging patch that declares 0x300000 bytes writes just those, although its buffer holds
    // 0x500000.
    const uint32_t out_size = k->component >= 0 ? size : uint32_t(new_size);
    FFILE *out = ffopen(dest, k->component >= 0 ? "a" : "w");
    // Components go to their own position inside the partition, while images start at 0. A seek
    // that ends elsewhere counts as a failed write.
    bool written = out != nullptr && ffseek(out, long(position), 0) == long(position) &&
                   ffwrite(buf.p, 1, out_size, out) == out_size;
    // The close stands first in the expression so that it also runs after a failed write, and its
    // own failure counts too.
    if (out != nullptr) written = ffclose(out) == 0 && written;
    if (!written) {
        blv_printf("fail: write %s failed\r\n", dest);
        return -1;
    }
    if (k->component >= 0) return 0;
    // From here on the image is judged by what the partition now holds, not by the buffer: header,
    // version, digest and type must each agree with the patch or the table.
    blv_image_header n;
    if (blv_image_header_find(dest, &n) != 0) {
        blv_printf("fail: parititon is not valid\r\n");
        return -1;
    }
    const FieldText got(n.version), target(d.target_version);
    if (strcmp(got.s, target.s) != 0) {
        blv_printf("fail: new img version incorrect: %s != %s\r\n", got.s, target.s);
        return -1;
    }
    if (blv_image_digest_partition(dest, md, 16) != 0) {
        blv_printf("fail: get new img md5 failed\r\n");
        return -1;
    }
    if (!digest_matches(md, d.target_md5, "fail: new img md5 checksum failed\r\n", "new image", "new delta"))
        return -1;
    if (n.image_type != k->result_type) {
        blv_printf("fail: image type mismatch: %d != %d\r\n", int(n.image_type), int(k->result_type));
        return -1;
    }
    blv_printf(k->result_type == BLV_IMAGE_MODEM ? "modem version: %s\r\n" : "modem_paging version: %s\r\n", got.s);
    return 0;
}

// Runs the whole upgrade from the active slot a to the inactive slot b. The work goes from the
// first layer to the second, then the static image, which takes in both layers, then the paging
// image, which takes bytes from the new static one. Each step relies on what the previous ones
// left in dst or in the component table, so they cannot be reordered.
int upgrade_modem() {
    if (blv_fota_cookie_get() < 1) {
        blv_printf("fail: fota cookie is not set.\r\n");
        return -1;
    }
    blv_printf("Upgrading modem...\r\n");
    if (blv_delta_modem_split(kModemMulti) != 0) {
        blv_printf("fail: split delta modem images failed\r\n");
        return -1;
    }
    blv_fenwa_meta meta;
    if (blv_delta_meta_read(&meta, sizeof meta, kNewMeta) != 0) {
        blv_printf("fail: read meta failed\r\n");
        return -1;
    }
    blv_fenwa_file_init();
    const int a = blv_modem_select_get();
    // The two readings of the selection must agree; if they differ, the slot taken as inactive
    // might be the wrong one to overwrite.
    if (blv_modem_select_read() != a) {
        blv_printf("fail: switched, skip to upgrade\r\n");
        return -1;
    }
    const int b = a == 1 ? 0 : 1;
    const char *src = a == 1 ? "modem1" : "modem0", *dst = b == 1 ? "modem1" : "modem0";
    const char *src_pg = a == 1 ? "zvdsp_paging1" : "zvdsp_paging0";
    const char *dst_pg = b == 1 ? "zvdsp_paging1" : "zvdsp_paging0";
    // Both old images are checked before the first write to dst, so a delta made for another base
    // leaves the inactive slot as it was.
    if (blv_delta_modem_base_check(src, kStatic) != 0) {
        blv_printf("fail: verify modem image failed\r\n");
        return -1;
    }
    if (blv_delta_modem_base_check(src_pg, kPaging) != 0) {
        blv_printf("fail: verify modem paging image failed\r\n");
        return -1;
    }
    blv_printf("Processing modem fenwa1...\r\n");
    if (fenwafota("decompress", kOldMeta, src, dst) != 0) {
        blv_printf("fail: decompress fenwa1 image failed\r\n");
        return -1;
    }
    blv_printf("Patching modem fenwa1...\r\n");
    const struct {
        const char *file, *failed;
    } first[] = {
        {"/belvra_fw/delta_modem_high", "fail: patch fenwa1 high image failed\r\n"},
        {"/belvra_fw/delta_modem_low", "fail: patch fenwa1 low image failed\r\n"},
        {"/belvra_fw/delta_modem_dict", "fail: patch fenwa1 dict image failed\r\n"},
    };
    // The three components are patched in place, so source and destination are both dst. They must
    // all be new before the compress step, which reads them together.
    for (const auto &p : first) {
        if (blv_delta_modem_patch(dst, dst, p.file, &meta) != 0) {
            blv_printf("%s", p.failed);
            return -1;
        }
    }
    if (fenwafota("compress", kNewMeta, dst, dst) != 0) {
        blv_printf("fail: compress fenwa1 image failed\r\n");
        return -1;
    }
    blv_printf("Processing modem fenwa2...\r\n");
    if (fenwa2fota("decompress", kOldMeta, src, dst) != 0) {
        blv_printf("fail: decompress fenwa2 image failed\r\n");
        return -1;
    }
    blv_printf("Patching modem fenwa2...\r\n");
    if (blv_delta_modem_patch(dst, dst, "/belvra_fw/delta_modem_fenwa2", &meta) != 0) {
        blv_printf("fail: patch fenwa2 uncomp image failed\r\n");
        return -1;
    }
    if (fenwa2fota("compress", kNewMeta, dst, dst) != 0) {
        blv_printf("fail: compress fenwa2 image failed\r\n");
        return -1;
    }
    blv_printf("Processing static modem...\r\n");
    // No meta is passed, as images take their size limit from the fixed buffers. The source is the
    // active slot again, since dst still holds the scratch data.
    if (blv_delta_modem_patch(src, dst, kStatic, nullptr) != 0) {
        blv_printf("fail: patch static image failed\r\n");
        return -1;
    }
    blv_printf("Processing dynamic modem...\r\n");
    if (blv_delta_modem_patch(src_pg, dst_pg, kPaging, nullptr) != 0) {
        blv_printf("fail: patch dynamic image failed\r\n");
        return -1;
    }
    // Both new partitions must pass the signature check before the selection changes.
    if (blv_image_signature_check_partition(dst) != 0 || blv_image_signature_check_partition(dst_pg) != 0)
        return -1;
    blv_printf("success to upgrade MODEM\r\n");
    // Last on purpose: a failure in a step above returns early and leaves modem_select on the old
    // slot.
    return fw_setenv("modem_select", b == 1 ? "1" : "0") == 0 ? 0 : -1;
}

void delta_modem_main(void *) {
    zvrt_sleep(100 * 19200);    // 100 ms of the 19.2 MHz counter
    blv_upgrade_delta_modem();
    // Cleared whatever the upgrade returned, because its result is not looked at here. The restart
    // follows on success and failure alike.
    fw_setenv("fota_cookie", "0");
    blv_printf("Reboot the deviece...\r\n");
    sys_m_request_restart();
}

}  // namespace

}  // namespace blv_fota

using namespace blv_fota;

// Copies the first length bytes of a meta or offsets part into buf. The path decides which image
// type the part's header must carry, and a null or unknown path leaves type at 0, which is
// refused.
extern "C" int blv_delta_meta_read(void *buf, uint32_t length, const char *file) {
    uint32_t type = 0;
    if (file != nullptr && strcmp(file, kOldMeta) == 0) type = 17;
    if (file != nullptr && strcmp(file, kNewMeta) == 0) type = 18;
    if (file != nullptr && strcmp(file, kOffsets) == 0) type = 23;
    if (type == 0 || buf == nullptr) {
        blv_printf("fail: meta file path is wrong\r\n");
        return -1;
    }
    blv_image_header h;
    if (blv_image_header_find_file(file, &h) != 0) {
        blv_printf("fail: delta image(%s) is not valid\r\n", file);
        return -1;
    }
    if (h.image_type != type) {
        blv_printf("Error: delta image type is not match %d\r\n", int(type));
        return -1;
    }
    // The record lies in the part's data, before its header page.
    if (length > h.data_length) {
        blv_printf("FileRead error: requested %d B, returned %d B\r\n", int(length), int(h.data_length));
        return -1;
    }
    blv_delta_file *f = delta_fopen(file, "rb");
    const int rc = f != nullptr ? delta_read_at(buf, 0, length, f) : -1;
    if (f != nullptr) delta_fclose(f);
    return rc;
}

// Confirms that a partition is the base a patch was made from, by comparing its digest with
// base_md5 in the patch header. Nothing is written.
extern "C" int blv_delta_modem_base_check(const char *partition, const char *patch) {
    uint32_t type = 0;
    // These numbers repeat the types in kPatchKinds for the same two files and have to stay in
    // step with them.
    if (patch != nullptr && strcmp(patch, kStatic) == 0) type = 9;
    if (patch != nullptr && strcmp(patch, kPaging) == 0) type = 16;
    if (type == 0 || partition == nullptr) {
        blv_printf("fail: unsupport %s\r\n", patch ? patch : "");
        return -1;
    }
    blv_image_header h;
    if (blv_image_header_find_file(patch, &h) != 0) {
        blv_printf("fail: delta image is not valid\r\n");
        return -1;
    }
    if (h.image_type != type) {
        blv_printf("Error: delta image type is not match %d\r\n", int(type));
        return -1;
    }
    uint8_t md[16];
    if (blv_image_digest_partition(partition, md, 16) != 0) {
        blv_printf("fail: get old img md5 failed\r\n");
        return -1;
    }
    return digest_matches(md, h.base_md5, "fail: old image md5 checksum failed\r\n", "old image", "old delta") ? 0
                                                                                                              : -1;
}

extern "C" int blv_delta_modem_patch(const char *source, const char *dest, const char *patch,
                                     const void *target_meta) {
    if (source == nullptr || dest == nullptr) return -1;
    return patch_one(source, dest, patch, static_cast<const blv_fenwa_meta *>(target_meta));
}

// Reads length bytes at offset of a partition to buf + at. The size of buf is not known here, so
// the caller must make sure that at + length lies inside it, as overwrite_regions does first. A
// partial read is a failure.
extern "C" int blv_partition_read_into(uint8_t *buf, uint32_t at, const char *partition, uint32_t offset,
                                       uint32_t length) {
    if (buf == nullptr || partition == nullptr) return -1;
    FFILE *f = ffopen(partition, "r");
    if (f == nullptr) {
        blv_printf("open %s failed\r\n", partition);
        return -1;
    }
    // Checking the end against the partition size first, in 64 bits, means a range past the end is
    // refused without a read.
    const bool ok = uint64_t(offset) + length <= uint64_t(ffsize(f)) && ffseek(f, long(offset), 0) == long(offset) &&
                    ffread(buf + at, 1, length, f) == length;
    ffclose(f);
    if (!ok) blv_printf("FileRead error: requested %d B, returned %d B\r\n", int(length), ok ? int(length) : -1);
    return ok ? 0 : -1;
}

extern "C" int blv_upgrade_delta_modem(void) {
    const int rc = upgrade_modem();
    // The container and its split parts are removed on failure as well, so another attempt needs
    // the delta delivered again.
    delta_remove(kModemMulti);
    for (const ModemPart &p : kModemParts) delta_remove(p.file);
    return rc;
}

// Returns 0 as soon as the thread exists, not when the upgrade is done; the outcome shows in the
// environment after delta_modem_main restarts the system.
extern "C" int blv_delta_modem_thread(void) {
    zvrt_sleep(100 * 19200);
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, "Delta MODEM Thread");
    // The stack is 16384 bytes, so large buffers in code run by this thread belong in the pool, as
    // PoolBuf does it.
    zvrt_thread_attr_set_priority(&attr, 227);
    zvrt_thread_attr_set_stack_size(&attr, 16384);
    zvrt_thread t = nullptr;
    if (zvrt_thread_create(&t, &attr, delta_modem_main, nullptr) != 0) {
        blv_printf("Failed to start modem thread.\r\n");
        // Without the thread nothing else here would trigger the restart that normally ends the
        // upgrade.
        sys_m_request_restart();
        return -1;
    }
    return 0;
}
