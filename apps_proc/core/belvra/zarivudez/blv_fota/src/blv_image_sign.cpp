// Image signatures: the SHA-256 of an image's data pages and of its header
// page up to the signature, checked by the secure world against the key it
// trusts for images; and the development setting that lets unsigned images
// in. A file that reaches the file system is no firmware until this holds.
#include <string.h>

#include <algorithm>

#include "blv_fota.h"
#include "blv_fota_internal.h"
#include "blv_print.h"
#include "byteorder.h"
#include "fw_env.h"
#include "scm.h"
#include "zv_sig.h"
#include "zvrt_mem.h"

namespace blv_fota {

namespace {

constexpr uint32_t kSignatureCall = 0x02000210u;
constexpr uint32_t kMagicSize = 8;
constexpr uint32_t kBlockSize = kMagicSize + 4 + BLV_IMAGE_SIGNATURE_MAX;
static_assert(BLV_IMAGE_SIGNATURE_AT + kBlockSize == BLV_IMAGE_PAGE, "the signature ends the header page");
static_assert(BLV_IMAGE_SIGNATURE_AT >= BLV_IMAGE_HEADER_SIZE, "the signature stays clear of the header");

// The secure world's answers, and this side's for a call that did not run.
enum Verdict { kVerified = 0, kNotVerified = 1, kNoTrustedKey = 2 };

// What the signature is over, read page by page in order from the start:
// the data pages, then the header page up to the signature. The header
// page stays in the buffer afterwards.
struct SignedBytes {
    PageReader read;
    void *ctx;
    uint8_t *page;
    uint64_t end;             // header page offset + BLV_IMAGE_SIGNATURE_AT
    uint64_t pos = 0;
    uint64_t loaded = UINT64_MAX;

    static int next(void *arg, uint8_t *buf, size_t size) {
        SignedBytes &s = *static_cast<SignedBytes *>(arg);
        if (s.pos >= s.end) return 0;
        const uint64_t at = s.pos - s.pos % kPage;
        if (s.loaded != at) {
            if (s.read(s.ctx, at, s.page, kPage) != int64_t(kPage)) return -1;
            s.loaded = at;
        }
        const size_t n = size_t(std::min<uint64_t>(size, std::min<uint64_t>(at + kPage, s.end) - s.pos));
        memcpy(buf, s.page + (s.pos - at), n);
        s.pos += n;
        return int(n);
    }
};

bool allow_unsigned() { return fw_getenv_int(BLV_FOTA_ALLOW_UNSIGNED, 0) >= 1; }

// The secure world's verdict on the signature over digest, or a negative
// secure-call result.
int secure_verdict(const uint8_t digest[32], const uint8_t *sig, uint32_t len) {
    // The call is register-based only.
    if (!scm_armv8_is_available()) return SCM_EUNAVAILABLE;
    zvrt_phys_region r{};
    if (zvrt_phys_region_create(32 + BLV_IMAGE_SIGNATURE_MAX, &r) != ZVRT_EOK) return SCM_ENOMEM;
    memcpy(r.host, digest, 32);
    memcpy(r.host + 32, sig, len);
    zvrt_mem_cache_clean(r.phys, r.size, ZVRT_CACHE_OP_CLEAN, ZVRT_CACHE_DATA);
    scm_call_args args{};
    args.param_info = 3;
    args.args[0] = r.phys;
    args.args[1] = r.phys + 32;
    args.args[2] = len;
    const int rc = scm_call2(kSignatureCall, &args);
    zvrt_phys_region_delete(&r);
    if (rc != 0) return rc < 0 ? rc : SCM_EFAILURE;
    return int(args.results[0]);
}

int take_unsigned(const char *what, const char *why) {
    if (allow_unsigned()) {
        blv_printf("warning: %s %s; taken because %s is set\r\n", what, why, BLV_FOTA_ALLOW_UNSIGNED);
        return 0;
    }
    blv_printf("fail: %s %s\r\n", what, why);
    return -1;
}

// The check over an image source of size bytes; rewind (when given) takes
// the source back to its start for the second pass.
int check(const char *what, PageReader read, void *ctx, uint64_t size, void (*rewind)(void *ctx)) {
    AlignedBuf page(kPage, kPage);
    if (!page) {
        blv_printf("Error: fail to malloc for page\r\n");
        return -1;
    }
    const ScanResult r = scan(read, ctx, size, page.get(), 0, nullptr);
    if (r.read_error || !r.found) {
        if (!r.read_error) print_miss(what, r);
        blv_printf("fail: %s holds no image to check the signature of\r\n", what);
        return -1;
    }
    // A header page cut short has no room for a signature.
    if (size - r.header_offset < kPage) return take_unsigned(what, "is not signed");
    if (rewind != nullptr) rewind(ctx);
    SignedBytes bytes{read, ctx, page.get(), r.header_offset + BLV_IMAGE_SIGNATURE_AT};
    uint8_t digest[32];
    if (zv_sig::sha256(SignedBytes::next, &bytes, digest) != 0) {
        blv_printf("fail: %s could not be read for its signature\r\n", what);
        return -1;
    }
    const uint8_t *block = page.get() + BLV_IMAGE_SIGNATURE_AT;
    if (memcmp(block, BLV_IMAGE_SIGNATURE_MAGIC, kMagicSize) != 0) return take_unsigned(what, "is not signed");
    const uint32_t len = le32_get(block + kMagicSize);
    if (len == 0 || len > BLV_IMAGE_SIGNATURE_MAX) {
        blv_printf("fail: %s has a signature of %u bytes (at most %u)\r\n", what, unsigned(len),
                   unsigned(BLV_IMAGE_SIGNATURE_MAX));
        return -1;
    }
    switch (const int v = secure_verdict(digest, block + kMagicSize + 4, len)) {
    case kVerified:
        return 0;
    case kNotVerified:
        blv_printf("fail: %s signature does not verify with the trusted key\r\n", what);
        return -1;
    case kNoTrustedKey:
        return take_unsigned(what, "cannot be checked: the secure world holds no key for images");
    default:
        blv_printf("fail: %s signature was not checked: secure call %d\r\n", what, v);
        return -1;
    }
}

void rewind_file(void *ctx) { static_cast<File *>(ctx)->seek(0); }

}  // namespace

}  // namespace blv_fota

using namespace blv_fota;

extern "C" {

int blv_image_signature_check_file(const char *path) {
    if (path == nullptr) return -1;
    File f(path, ZVAPI_FS_O_RDONLY);
    const std::optional<uint64_t> size = f.ok() ? file_size(path) : std::nullopt;
    if (!f.ok() || !size) {
        blv_printf("Error: fail to open file: %s\r\n", path);
        return -1;
    }
    return check(path, read_file_page, &f, *size, rewind_file);
}

int blv_image_signature_check_partition(const char *partition) {
    if (partition == nullptr) return -1;
    Partition p(partition);
    if (!p.ok() || p.page_size() != kPage) {
        blv_printf("Error: fail to open partition: %s\r\n", partition);
        return -1;
    }
    return check(partition, read_partition_page, &p, p.capacity(), nullptr);
}

void blv_image_signing_notice(void) {
    if (allow_unsigned())
        blv_printf("Warning: %s is set: firmware images without a signature install\r\n", BLV_FOTA_ALLOW_UNSIGNED);
}

}  // extern "C"
