// Shared insides of the image and upgrade code: page buffers, the open
// partition and file, and the scan that finds a trailing header.
#pragma once

#include <stdint.h>
#include <string.h>

#include <optional>

#include "blv_fota.h"
#include "md5.h"
#include "zvapi_fs.h"
#include "zvapi_ftl.h"

namespace blv_fota {

constexpr uint32_t kPage = BLV_IMAGE_PAGE;

// A heap buffer of n bytes from an address aligned to align (the flash
// interface wants page-aligned buffers).
class AlignedBuf {
public:
    AlignedBuf(uint32_t n, uint32_t align);
    ~AlignedBuf();
    AlignedBuf(const AlignedBuf &) = delete;
    AlignedBuf &operator=(const AlignedBuf &) = delete;
    uint8_t *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    void *raw_ = nullptr;
    uint8_t *p_ = nullptr;
};

// An open raw partition and its geometry; closed on scope exit.
struct Partition {
    zvapi_FTL_handle h = nullptr;
    zvapi_FTL_info info{};
    int32_t open_result = -1;
    explicit Partition(const char *alias);
    ~Partition();
    Partition(const Partition &) = delete;
    Partition &operator=(const Partition &) = delete;
    bool ok() const { return open_result == 0; }
    uint32_t page_size() const { return info.lpa_size_in_kbytes * 1024u; }
    uint32_t pages_per_block() const {
        return info.lpa_size_in_kbytes ? info.erase_block_size_in_kbytes / info.lpa_size_in_kbytes : 0;
    }
    uint64_t capacity() const { return uint64_t(info.lpa_count) * page_size(); }
};

// An open file of the file system; closed on scope exit.
struct File {
    int32_t fd = -1;
    File(const char *path, uint32_t flags);
    ~File();
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    bool ok() const { return fd >= 0; }
    // Up to n bytes; the count read, -1 on failure.
    int64_t read(uint8_t *buf, uint32_t n);
    bool write(const uint8_t *buf, uint32_t n);
    bool seek(uint64_t at);
};

// A text field of a header as a C string, cut at the field's end when it
// holds no NUL.
struct FieldText {
    char s[BLV_IMAGE_TEXT + 1];
    explicit FieldText(const char *field) {
        memcpy(s, field, BLV_IMAGE_TEXT);
        s[BLV_IMAGE_TEXT] = '\0';
    }
};

// The size of a file, or nothing when it cannot be stated.
std::optional<uint64_t> file_size(const char *path);

using PageReader = blv_read_fn;

struct ScanResult {
    bool found = false;
    bool read_error = false;
    blv_image_header header{};
    uint64_t header_offset = 0;
    uint8_t image_md5[16]{};    // data pages and the header page as read
    // Without a header: the last page that began with the magic, and the
    // first check it failed (kNoCandidate: no page began with it).
    enum Miss : uint8_t { kNoCandidate, kLength, kVersionCheck, kDigest, kTypeOrVersion };
    Miss miss = kNoCandidate;
    uint64_t miss_offset = 0;
    uint32_t miss_length = 0;    // the data length that page gave
    uint64_t scanned = 0;        // bytes read
};

// blv_image_scan with a caller's kPage buffer.
ScanResult scan(PageReader read, void *ctx, uint64_t limit, uint8_t *page, uint32_t type,
                const char *version);
// Why a scan of what (a file or partition) found no header, one line.
void print_miss(const char *what, const ScanResult &r);

// Page readers of the scans: a raw partition (ctx a Partition, whole pages
// at page offsets) and a file read in order from its start (ctx a File).
int64_t read_partition_page(void *ctx, uint64_t offset, uint8_t *buf, uint32_t n);
int64_t read_file_page(void *ctx, uint64_t offset, uint8_t *buf, uint32_t n);

// The header check with an exact data length.
bool header_matches(const blv_image_header &h, const md5_context &running, uint64_t bytes_before,
                    const char *version, uint32_t type);

// A file read in order, for the split.
struct SeqFile {
    File file;
    uint64_t pos = 0;
    bool failed = false;
    explicit SeqFile(const char *path) : file(path, ZVAPI_FS_O_RDONLY) {}
    static int64_t read(void *ctx, uint64_t offset, uint8_t *buf, uint32_t n) {
        SeqFile &f = *static_cast<SeqFile *>(ctx);
        if (offset != f.pos && !f.file.seek(offset)) return f.fail();
        const int64_t got = f.file.read(buf, n);
        if (got != int64_t(n)) return f.fail();
        f.pos = offset + n;
        return got;
    }
    int64_t fail() {
        failed = true;
        return -1;
    }
};

// The parts of a modem delta bundle: each type and the file it becomes.
struct ModemPart {
    uint32_t type;
    const char *file;
};
constexpr size_t kModemPartCount = 9;
// An accepted modem bundle waits here for the next boot's delta thread.
constexpr const char *kModemMulti = "/belvra_fw/delta_modem_multi.bin";
extern const ModemPart kModemParts[kModemPartCount];
const ModemPart *modem_part(uint32_t type);

// Whether "blv_sbl_debug" asks for the detailed logs (read once).
bool sbl_debug();

// Copies a file into a raw partition (erasing the blocks it needs first);
// 0 or -1.
int file_to_partition(const char *path, const char *partition);

// Sets a version record only when it differs, so the environment is not
// rewritten at every start.
void set_if_differs(const char *name, const char *value);

}  // namespace blv_fota
