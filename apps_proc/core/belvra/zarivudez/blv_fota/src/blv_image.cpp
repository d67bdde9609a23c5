// Image headers: the check, the scans of raw partitions and files, the
// digests, version texts, erase-block compare and copy, version records.
#include <string.h>

#include <algorithm>

#include "blv_fota.h"
#include "blv_fota_internal.h"
#include "blv_print.h"
#include "byteorder.h"
#include "blv_board.h"
#include "fw_env.h"
#include "memheap.h"

namespace blv_fota {

// Allocates align bytes more than asked, so n bytes remain after rounding up. The mask needs align
// to be a power of two: raw 0x1004 with align 0x1000 gives 0x2000.
AlignedBuf::AlignedBuf(uint32_t n, uint32_t align) {
    raw_ = sys_malloc(size_t(n) + align);
    if (raw_ != nullptr) {
        const uintptr_t a = (reinterpret_cast<uintptr_t>(raw_) + align - 1) & ~uintptr_t(align - 1);
        p_ = reinterpret_cast<uint8_t *>(a);
    }
}

AlignedBuf::~AlignedBuf() {
    // Frees the pointer the allocator gave, not the rounded one.
    if (raw_ != nullptr) sys_free(raw_);
}

Partition::Partition(const char *alias) {
    // The alias is translated first, so "apps1" opens "apps_1". Each later step runs only if the
    // one before it worked, and a page size of 0 counts as a failed open.
    open_result = zvapi_FTL_Open(&h, blv_partition_name(alias));
    if (open_result == 0) open_result = zvapi_FTL_Get_info(h, &info);
    if (open_result == 0 && page_size() == 0) open_result = -1;
}

Partition::~Partition() {
    // Tests the handle and not open_result, so a partition that opened but failed a later step is
    // still closed.
    if (h != nullptr) zvapi_FTL_Close(&h);
}

File::File(const char *path, uint32_t flags) {
    int32_t d = -1;
    if (zvapi_FS_Open(path, flags, &d) == ZVAPI_FS_OK) fd = d;
}

File::~File() {
    if (fd >= 0) zvapi_FS_Close(fd);
}

// Repeats short reads until n bytes are in. Fewer than n means the end of the file; -1 means an
// error, even if some bytes had already arrived.
int64_t File::read(uint8_t *buf, uint32_t n) {
    uint32_t done = 0;
    while (done < n) {
        int32_t got = 0;
        if (zvapi_FS_Read(fd, buf + done, n - done, &got) != ZVAPI_FS_OK || got < 0) return -1;
        if (got == 0) break;
        done += uint32_t(got);
    }
    return done;
}

bool File::write(const uint8_t *buf, uint32_t n) {
    uint32_t done = 0;
    while (done < n) {
        int32_t put = 0;
        // A write that takes nothing is a failure too; otherwise the loop would never end.
        if (zvapi_FS_Write(fd, buf + done, n - done, &put) != ZVAPI_FS_OK || put <= 0) return false;
        done += uint32_t(put);
    }
    return true;
}

bool File::seek(uint64_t at) {
    int64_t pos = -1;
    // The position reported back must be the one asked for, not just the call's success.
    return zvapi_FS_Seek(fd, int64_t(at), ZVAPI_FS_SEEK_SET, &pos) == ZVAPI_FS_OK && pos == int64_t(at);
}

// An empty file gives 0, a failed stat gives no value, so the two stay apart.
std::optional<uint64_t> file_size(const char *path) {
    efs_stat_info st{};
    if (zvapi_FS_Stat(path, &st) != ZVAPI_FS_OK) return std::nullopt;
    return uint64_t(st.st_size);
}

bool header_matches(const blv_image_header &h, const md5_context &running, uint64_t bytes_before,
                    const char *version, uint32_t type) {
    if (memcmp(h.magic, BLV_IMAGE_MAGIC, 8) != 0) return false;
    // The length is the bytes before the header's page: anything else (past
    // the end, wrapped) is no header of this image.
    if (bytes_before > UINT32_MAX) return false;
    // Compared here because blv_image_header_check takes a length of 0 as "do not check", while
    // here 0 is a real length: a header on the first page must say 0.
    if (le32_get(reinterpret_cast<const uint8_t *>(&h) + 8) != uint32_t(bytes_before)) return false;
    return blv_image_header_check(&h, &running, 0, version, type) == 1;
}

namespace {

bool check_bytes_match(const char *text, const uint8_t check[2]);

// The first check a page that begins with the magic fails, the checks in
// the header check's order.
ScanResult::Miss first_failure(const blv_image_header &h, const md5_context &running, uint64_t bytes_before) {
    // Meant for a page that has the magic but failed header_matches, so the last result is reached
    // by elimination.
    if (bytes_before > UINT32_MAX || le32_get(reinterpret_cast<const uint8_t *>(&h) + 8) != uint32_t(bytes_before))
        return ScanResult::kLength;
    if (h.check_flag == 1 && !check_bytes_match(h.version, h.version_check)) return ScanResult::kVersionCheck;
    // With no version and type 0, and the check bytes already passed, the digest is all that can
    // fail here.
    if (blv_image_header_check(&h, &running, 0, nullptr, 0) != 1) return ScanResult::kDigest;
    return ScanResult::kTypeOrVersion;
}

}  // namespace

// Reads page by page, keeping an MD5 of the pages passed so far, and stops at the first page whose
// header fits them. If the data fills three pages, the header is at 3 * kPage and must give that
// as its length. A result without found is no read error unless read_error is set.
ScanResult scan(PageReader read, void *ctx, uint64_t limit, uint8_t *page, uint32_t type,
                const char *version) {
    ScanResult r;
    md5_context running;
    md5_init(&running);
    for (uint64_t off = 0; off < limit; off += kPage) {
        const uint32_t n = uint32_t(std::min<uint64_t>(kPage, limit - off));
        // A short read counts as an error, because the digest and the length test both rest on
        // whole pages.
        if (read(ctx, off, page, n) != int64_t(n)) {
            r.read_error = true;
            return r;
        }
        r.scanned = off + n;
        // A last page too short for a header is only added to the digest.
        if (n >= BLV_IMAGE_HEADER_SIZE) {
            blv_image_header h;
            memcpy(&h, page, sizeof h);
            // Tested before the page is added to running, since the header's data digest leaves
            // out its own page.
            if (header_matches(h, running, off, version, type)) {
                r.found = true;
                r.header = h;
                r.header_offset = off;
                // Unlike the header's data digest, image_md5 also covers the header page.
                md5_update(&running, page, n);
                md5_final(r.image_md5, &running);
                return r;
            }
            // A page with the magic that does not fit may be plain data, so the scan goes on and
            // the last such page is kept for print_miss.
            if (memcmp(h.magic, BLV_IMAGE_MAGIC, 8) == 0) {
                r.miss = first_failure(h, running, off);
                r.miss_offset = off;
                r.miss_length = le32_get(page + 8);
            }
        }
        // Reached only by pages that did not end the scan; they are data for a header further on.
        md5_update(&running, page, n);
    }
    return r;
}

// For a scan that ended with neither a header nor a read error. Without a candidate it reports the
// bytes scanned, otherwise the last page that had the magic.
void print_miss(const char *what, const ScanResult &r) {
    const unsigned long long at = r.miss_offset;
    switch (r.miss) {
    case ScanResult::kNoCandidate:
        blv_printf("fail: %s: no image header in its %llu bytes (truncated, or not an image)\r\n", what,
                   static_cast<unsigned long long>(r.scanned));
        break;
    case ScanResult::kLength:
        blv_printf("fail: %s: the header at %llu gives data length 0x%08X, not the %llu bytes before it (size)\r\n",
                   what, at, unsigned(r.miss_length), at);
        break;
    case ScanResult::kVersionCheck:
        blv_printf("fail: %s: the header at %llu has version check bytes that do not match its version\r\n", what, at);
        break;
    case ScanResult::kDigest:
        blv_printf("fail: %s: the data digest in the header at %llu does not match the data\r\n", what, at);
        break;
    case ScanResult::kTypeOrVersion:
        blv_printf("fail: %s: the header at %llu is not of the type or version asked for\r\n", what, at);
        break;
    }
}

int64_t read_partition_page(void *ctx, uint64_t offset, uint8_t *buf, uint32_t n) {
    Partition &p = *static_cast<Partition *>(ctx);
    // The partition is read in whole pages, so a short last page from scan() is refused and
    // becomes a read error.
    if (n != kPage || offset % kPage != 0) return -1;
    return zvapi_FTL_Read_lpa(p.h, uint32_t(offset / kPage), 1, buf) == 0 ? n : -1;
}

// The offset is ignored and the file's own position is used. Pages must be asked for in order from
// the start, and a second pass has to seek back first.
int64_t read_file_page(void *ctx, uint64_t, uint8_t *buf, uint32_t n) {
    return static_cast<File *>(ctx)->read(buf, n);
}

namespace {

struct Cache {
    // -1 stands for not read yet; sbl_debug() replaces it with 0 or 1.
    int sbl_debug = -1;
} g_cache;

// The scan of a partition with its messages; nothing when it failed.
std::optional<ScanResult> scan_partition(const char *alias, uint32_t type, const char *version) {
    Partition p(alias);
    if (!p.ok()) {
        blv_printf("Error: fail to open partition: %s\r\n", alias);
        return std::nullopt;
    }
    // read_partition_page turns offsets into page numbers with kPage, which would reach the wrong
    // pages on a partition with another page size.
    if (p.page_size() != kPage) return std::nullopt;
    AlignedBuf page(kPage, kPage);
    if (!page) {
        blv_printf("Error: fail to malloc for page\r\n");
        return std::nullopt;
    }
    ScanResult r = scan(read_partition_page, &p, p.capacity(), page.get(), type, version);
    if (r.read_error) {
        blv_printf("Error: fail to read partition %s\r\n", alias);
        return std::nullopt;
    }
    // A scan that found no image is also returned, so callers must test found as well.
    return r;
}

std::optional<ScanResult> scan_file(const char *path) {
    File f(path, ZVAPI_FS_O_RDONLY);
    if (!f.ok()) {
        blv_printf("Error: fail to open file: %s\r\n", path);
        return std::nullopt;
    }
    const std::optional<uint64_t> size = file_size(path);
    if (!size) {
        blv_printf("Error: fail to stat file: %s\r\n", path);
        return std::nullopt;
    }
    AlignedBuf page(kPage, 8);
    if (!page) {
        blv_printf("Error: fail to malloc for page\r\n");
        return std::nullopt;
    }
    // Type 0 and no version accept an image of whatever kind.
    ScanResult r = scan(read_file_page, &f, *size, page.get(), 0, nullptr);
    if (r.read_error) {
        blv_printf("Error: fail to read file %s\r\n", path);
        return std::nullopt;
    }
    return r;
}

// A text field's characters up to its NUL; false when it has none.
bool field_text(const char *field, size_t *len) {
    *len = strnlen(field, BLV_IMAGE_TEXT);
    return *len < BLV_IMAGE_TEXT;
}

// The check is the first two bytes of the MD5 of the text without its NUL. A field with no NUL
// fails.
bool check_bytes_match(const char *text, const uint8_t check[2]) {
    size_t len = 0;
    if (!field_text(text, &len)) return false;
    md5_context c;
    uint8_t d[16];
    md5_init(&c);
    md5_update(&c, reinterpret_cast<const uint8_t *>(text), uint32_t(len));
    md5_final(d, &c);
    return d[0] == check[0] && d[1] == check[1];
}

// A decimal number at *p (at most 9 digits), moving p past it.
bool number(const char *&p, uint32_t *out) {
    uint32_t v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9' && digits < 9) {
        v = v * 10 + uint32_t(*p - '0');
        ++p;
        ++digits;
    }
    // Nine digits at most give 999999999, which fits 32 bits. A tenth digit fails the number
    // instead of leaving the rest for the caller to read as something else.
    if (digits == 0 || (*p >= '0' && *p <= '9')) return false;
    *out = v;
    return true;
}

}  // namespace

bool sbl_debug() {
    // The setting is read once, so a later change to the variable is not seen.
    if (g_cache.sbl_debug < 0) g_cache.sbl_debug = fw_getenv_int("blv_sbl_debug", 0) >= 1 ? 1 : 0;
    return g_cache.sbl_debug == 1;
}

}  // namespace blv_fota

using namespace blv_fota;

extern "C" {

// Returns 1 when all the checks asked for hold, 0 otherwise. The magic is tested in each call; a
// data_length or type of 0 and a null ctx or version leave out their checks.
int blv_image_header_check(const blv_image_header *h, const md5_context *ctx, uint32_t data_length,
                           const char *version, uint32_t type) {
    if (h == nullptr || memcmp(h->magic, BLV_IMAGE_MAGIC, 8) != 0) return 0;
    if (data_length != 0 && le32_get(reinterpret_cast<const uint8_t *>(h) + 8) != data_length) return 0;
    if (type != 0 && h->image_type != type) return 0;
    // The check bytes count only when check_flag is 1; with another value the version is taken
    // without them.
    if (h->check_flag == 1 && !check_bytes_match(h->version, h->version_check)) return 0;
    if (version != nullptr && strncmp(version, h->version, BLV_IMAGE_TEXT) != 0) {
        blv_printf("Error: package version(%s) mismatch firmware version(%s)\r\n", version,
                   FieldText(h->version).s);
        return 0;
    }
    if (ctx != nullptr) {
        // md5_final ends the context it is given, so it works on a copy and the caller can go on
        // adding pages after a mismatch.
        md5_context copy = *ctx;
        uint8_t d[16];
        md5_final(d, &copy);
        if (memcmp(d, h->data_md5, 16) != 0) return 0;
    }
    return 1;
}

// Returns the offset of the header page, where 0 is a valid result. -1 means no image matched; -2
// means there was no reader, no memory or a failed read.
int64_t blv_image_scan(blv_read_fn read, void *ctx, uint64_t size, uint32_t type, const char *version,
                       blv_image_header *out, uint8_t image_md5[16]) {
    if (read == nullptr) return -2;
    AlignedBuf page(kPage, 8);
    if (!page) return -2;
    const ScanResult r = scan(read, ctx, size, page.get(), type, version);
    if (r.read_error) return -2;
    if (!r.found) return -1;
    if (out != nullptr) *out = r.header;
    if (image_md5 != nullptr) memcpy(image_md5, r.image_md5, 16);
    return int64_t(r.header_offset);
}

// A bundle is one page with its own header, then the parts one after another, each made of data
// pages closed by its header page. The sink gets begin, the pages and end for a part, and a
// nonzero answer from it stops the split.
int blv_bundle_split(blv_read_fn read, void *ctx, uint64_t size, uint32_t bundle_type, const char *version,
                     blv_image_header *bundle, const blv_bundle_sink *sink) {
    if (read == nullptr || sink == nullptr || size < kPage) return -1;
    AlignedBuf page(kPage, 8);
    if (!page || read(ctx, 0, page.get(), kPage) != int64_t(kPage)) return -1;
    blv_image_header bh;
    memcpy(&bh, page.get(), sizeof bh);
    if (blv_image_header_check(&bh, nullptr, 0, version, bundle_type) != 1) return -1;
    if (bundle != nullptr) *bundle = bh;
    uint64_t at = kPage;
    while (at < size) {
        if (sink->begin != nullptr && sink->begin(sink->ctx) != 0) return -1;
        md5_context running;
        md5_init(&running);
        // Starts again with the digest for each part, because a part's header gives the length of
        // that part alone.
        uint64_t count = 0;
        while (at < size) {
            // A short last page is padded as the part files are.
            const uint32_t n = uint32_t(std::min<uint64_t>(kPage, size - at));
            memset(page.get(), 0xFF, kPage);
            if (read(ctx, at, page.get(), n) != int64_t(n)) return -1;
            at += n;
            // The page goes to the sink before it is tested, so the part's header page is passed
            // on too. A part is whole only once end has been called for it.
            if (sink->page != nullptr && sink->page(sink->ctx, page.get()) != 0) return -1;
            blv_image_header h;
            memcpy(&h, page.get(), sizeof h);
            if (n >= BLV_IMAGE_HEADER_SIZE && header_matches(h, running, count, nullptr, 0)) {
                if (sink->end != nullptr && sink->end(sink->ctx, &h) != 0) return -1;
                break;
            }
            // The full page is hashed with its 0xFF fill, so digest and count agree with the pages
            // the sink received.
            md5_update(&running, page.get(), kPage);
            count += kPage;
        }
    }
    return 0;
}

int blv_image_header_find(const char *partition, blv_image_header *out) {
    if (partition == nullptr || out == nullptr) return -1;
    const std::optional<ScanResult> r = scan_partition(partition, 0, nullptr);
    if (!r || !r->found) return -1;
    *out = r->header;
    return 0;
}

int blv_image_header_find_file(const char *path, blv_image_header *out) {
    if (path == nullptr || out == nullptr) return -1;
    const std::optional<ScanResult> r = scan_file(path);
    if (!r) return -1;
    if (!r->found) {
        print_miss(path, *r);
        return -1;
    }
    *out = r->header;
    return 0;
}

// Returns 0 only if the partition holds an image of this type and version. Type 0 and a null
// version leave those open; types from the limit on are refused before the partition is read.
int blv_partition_image_verify(const char *partition, const char *version, uint32_t type) {
    if (partition == nullptr || type >= BLV_IMAGE_TYPE_LIMIT) return -1;
    const std::optional<ScanResult> r = scan_partition(partition, type, version);
    return r && r->found ? 0 : -1;
}

int blv_image_digest_file(const char *path, uint8_t *out, uint32_t n) {
    if (path == nullptr || out == nullptr) return -1;
    const std::optional<ScanResult> r = scan_file(path);
    if (!r || !r->found) return -1;
    // At most 16 bytes are written; with a larger n the rest of out is left as it was.
    memcpy(out, r->image_md5, std::min<uint32_t>(n, 16));
    return 0;
}

int blv_image_digest_partition(const char *partition, uint8_t *out, uint32_t n) {
    if (partition == nullptr || out == nullptr) return -1;
    const std::optional<ScanResult> r = scan_partition(partition, 0, nullptr);
    if (!r || !r->found) return -1;
    memcpy(out, r->image_md5, std::min<uint32_t>(n, 16));
    return 0;
}

int blv_image_header_bootchain_check(const blv_image_header *h) {
    if (h == nullptr) return -1;
    return check_bytes_match(h->bootchain_version, h->bootchain_check) ? 0 : -1;
}

void blv_checksum_print(const char *label, const uint8_t *bytes, uint32_t n) {
    static const char kHex[] = "0123456789abcdef";
    char text[33];
    // Keeps the text within its 32 digits and NUL; null bytes print an empty checksum. A byte 0xA5
    // becomes "a5".
    const uint32_t m = bytes == nullptr ? 0 : std::min<uint32_t>(n, 16);
    for (uint32_t i = 0; i < m; ++i) {
        text[2 * i] = kHex[bytes[i] >> 4];
        text[2 * i + 1] = kHex[bytes[i] & 15];
    }
    text[2 * m] = '\0';
    blv_printf("%s checksum:%s\r\n", label != nullptr ? label : "", text);
}

// Compares what follows the first dash; the leading numbers only have to be there. 12-abc and
// 7-abc therefore give 0. Malformed input gives -1, which cannot be told from a lower text.
int blv_version_text_cmp(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return -1;
    uint32_t na = 0, nb = 0;
    if (!number(a, &na) || *a != '-' || !number(b, &nb) || *b != '-') return -1;
    return strcmp(a + 1, b + 1);
}

// Returns 1 only when a is newer, 0 when it is equal or older, and -1 when either is malformed.
// The numbers are compared by value, so 2-10 is newer than 2-9, and text after the second number
// is ignored.
int blv_version_num_cmp(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return -1;
    uint32_t amaj = 0, amin = 0, bmaj = 0, bmin = 0;
    if (!number(a, &amaj) || *a++ != '-' || !number(a, &amin)) return -1;
    if (!number(b, &bmaj) || *b++ != '-' || !number(b, &bmin)) return -1;
    return (bmaj < amaj || (bmaj == amaj && bmin < amin)) ? 1 : 0;
}

// A name without an entry comes back as the caller's own pointer, so it must live as long as the
// result is used.
const char *blv_partition_name(const char *alias) {
    static const struct {
        const char *alias, *name;
    } kAliases[] = {
        {"apps0", "apps"},
        {"apps1", "apps_1"},
        {"modem0", "zvdsp"},
        {"modem1", "zvdsp_1"},
        {"zvdsp_paging0", "zvdsp_paging"},
        {"zvdsp_paging1", "zvdsp_paging_1"},
        {"0:SBL", "sbl"},
    };
    if (alias == nullptr) return "";
    for (const auto &a : kAliases)
        if (strcmp(alias, a.alias) == 0) return a.name;
    return alias;
}

// Returns 0 only when every page was read and is equal. Other values mix differences and failures,
// so callers can rely on 0 alone.
int ftl_block_compare(zvapi_FTL_handle h, const zvapi_FTL_info *info, uint32_t a, uint32_t b) {
    if (info == nullptr || info->lpa_size_in_kbytes == 0) return -1;
    const uint32_t page = info->lpa_size_in_kbytes * 1024u;
    // Turns block numbers into page numbers: with 128 KB blocks and 4 KB pages there are 32 pages,
    // and block 5 starts at page 160.
    const uint32_t per_block = info->erase_block_size_in_kbytes / info->lpa_size_in_kbytes;
    AlignedBuf pa(page * 2, page), pb(page * 2, page);
    if (!pa || !pb) {
        blv_printf("%s():%d: no memory\r\n", "ftl_block_compare", __LINE__);
        return -2;
    }
    int ret = 0;
    for (uint32_t i = 0; i < per_block && ret == 0; ++i) {
        ret = zvapi_FTL_Read_lpa(h, a * per_block + i, 1, pa.get());
        if (ret == 0) ret = zvapi_FTL_Read_lpa(h, b * per_block + i, 1, pb.get());
        if (ret == 0) ret = memcmp(pa.get(), pb.get(), page);
        if (ret != 0 && sbl_debug()) blv_printf("%s:%d: ret = %d\r\n", "ftl_block_compare", __LINE__, ret);
    }
    if (sbl_debug()) blv_printf("compare block %d -> %d, ret = %d\r\n", int(a), int(b), ret);
    return ret;
}

int ftl_block_copy(zvapi_FTL_handle h, const zvapi_FTL_info *info, uint32_t src, uint32_t dst) {
    if (info == nullptr || info->lpa_size_in_kbytes == 0) return -1;
    const uint32_t page = info->lpa_size_in_kbytes * 1024u;
    const uint32_t per_block = info->erase_block_size_in_kbytes / info->lpa_size_in_kbytes;
    AlignedBuf buf(page * 2, page);
    if (!buf) {
        blv_printf("%s():%d: no memory\r\n", "ftl_block_copy", __LINE__);
        return -1;
    }
    // The destination is erased before a page is written, so its old content is gone even if the
    // copy then fails.
    int ret = zvapi_FTL_Erase_block(h, dst, 1);
    // The first page last: a copy cut short leaves the block's start erased.
    for (uint32_t i = per_block; i-- > 0 && ret == 0;) {
        ret = zvapi_FTL_Read_lpa(h, src * per_block + i, 1, buf.get());
        if (ret == 0) ret = zvapi_FTL_Write_lpa(h, dst * per_block + i, 1, buf.get());
    }
    if (ret != 0) blv_printf("%s:%d\r\n", "ftl_block_copy", __LINE__);
    if (sbl_debug()) blv_printf("copy block %d -> %d, ret = %d\r\n", int(src), int(dst), ret);
    return ret == 0 ? 0 : -1;
}

int ftl_block_sync(zvapi_FTL_handle h, const zvapi_FTL_info *info, uint32_t src, uint32_t dst) {
    // Equal blocks are left alone, which saves an erase. A compare that failed is handled like a
    // difference and leads to the copy.
    if (ftl_block_compare(h, info, src, dst) == 0) return 0;
    return ftl_block_copy(h, info, src, dst) == 0 ? 0 : -1;
}

const char *blv_apps_build_version(void) { return "1-0-host"; }

}  // extern "C"

void blv_fota::set_if_differs(const char *name, const char *value) {
    char cur[BLV_IMAGE_TEXT + 1];
    // An unchanged value is not written again, so syncing the versions repeatedly costs no writes
    // to the environment.
    if (strcmp(fw_getenv(name, cur, sizeof cur), value) == 0) return;
    fw_setenv(name, value);
}

extern "C" {

void blv_apps_version_sync(void) {
    // What runs is the running slot's image; a chip started from the build
    // with nothing installed in that slot runs the build.
    blv_image_header h;
    size_t len = 0;
    // The version is used only from an APPS image and only if its text has a NUL and is not empty,
    // since set_if_differs works on C strings.
    if (blv_image_header_find(blv_boot_select_get() == 1 ? "apps1" : "apps0", &h) == 0 &&
        h.image_type == BLV_IMAGE_APPS && field_text(h.version, &len) && len > 0) {
        set_if_differs("apps_version", h.version);
        return;
    }
    set_if_differs("apps_version", blv_apps_build_version());
}

// Stores each part's own version, then the bootchain version chosen among the parts as the LLOS
// version that blv_fota_check_packages reads.
void blv_llos_version_sync(void) {
    static const char *const kParts[] = {"rpm", "sbl", "tz"};
    char candidate[BLV_IMAGE_TEXT + 1] = "";
    bool first = true;
    for (const char *part : kParts) {
        blv_image_header h;
        // A part without an image is passed over and leaves first as it is.
        if (blv_image_header_find(part, &h) != 0) continue;
        size_t len = 0;
        char name[16];
        blv_snprintf(name, sizeof name, "%s_version", part);
        if (field_text(h.version, &len) && len > 0) set_if_differs(name, h.version);
        if (blv_image_header_bootchain_check(&h) == 0 && field_text(h.bootchain_version, &len) && len > 0) {
            // A version already held gives way only to a strictly newer one: 1-10 replaces 1-9, an
            // equal one does not. Copying len + 1 bytes takes the NUL along, and field_text has
            // shown that it fits.
            if (first || blv_version_num_cmp(h.bootchain_version, candidate) == 1)
                memcpy(candidate, h.bootchain_version, len + 1);
        }
        first = false;
    }
    // While an upgrade is under way the stored LLOS version stays untouched, and so it does when
    // no part gave a candidate.
    if (candidate[0] != '\0' && !blv_image_upgrading_get()) set_if_differs("llos_version", candidate);
}

}  // extern "C"
