// Flash-partition streams: a page buffer between the caller's bytes and
// whole logical pages of the partition, an erase before the first page of
// every erase block, and the partition's length record beside it.
#include "blv_ffile.h"

#include <stdio.h>
#include <string.h>

#include "blv_print.h"
#include "efs.h"
#include "memheap.h"

namespace {

// Puts a one-page buffer between byte-wise callers and a flash partition that is programmed in
// whole pages and erased in whole blocks. Opening resolves the alias, checks the geometry and
// picks the direction; writing erases a block on entering it and programs a page once it is full,
// while reading loads one page at a time. An append rebuilds the block it starts in, but not
// before the first write. Position, buffered page and current block must move together, and a
// write stream must be closed, since that sends out the last partial page and the final length.
struct Alias {
    const char *alias;
    const char *partition;
};
// Doubles as the list of accepted names: anything else is refused before it reaches a path or the
// flash driver. Partition names map to themselves because a stream keeps the resolved name and
// passes it to the record functions, which look it up again.
constexpr Alias kAliases[] = {
    {"sbl", "sbl"},
    {"tz", "tz"},
    {"rpm", "rpm"},
    {"tz_devcfg", "tz_devcfg"},
    {"app0", "apps"},
    {"apps0", "apps"},
    {"app1", "apps_1"},
    {"apps1", "apps_1"},
    {"modem0", "zvdsp"},
    {"modem1", "zvdsp_1"},
    {"zvdsp0", "zvdsp"},
    {"zvdsp1", "zvdsp_1"},
    {"zvdsp_paging0", "zvdsp_paging"},
    {"zvdsp_paging1", "zvdsp_paging_1"},
    // The partition names themselves.
    {"apps", "apps"},
    {"apps_1", "apps_1"},
    {"zvdsp", "zvdsp"},
    {"zvdsp_1", "zvdsp_1"},
    {"zvdsp_paging", "zvdsp_paging"},
    {"zvdsp_paging_1", "zvdsp_paging_1"},
};

constexpr const char kRecordDir[] = "/belvra_cfg/";
constexpr size_t kPathMax = 128;
// A smaller number leaves fewer finished pages uncounted after a power cut but costs more file
// writes.
constexpr uint32_t kRecordEvery = 16;   // pages between length-record updates

bool record_path(const char *partition, char *path, const char *suffix) {
    const int n = snprintf(path, kPathMax, "%s%s%s", kRecordDir, partition, suffix);
    // snprintf returns the length it wanted, so kPathMax or more means the path was cut short and
    // would name another file.
    return n > 0 && size_t(n) < kPathMax;
}

uint32_t block_bytes(const FFILE *f) { return f->info.erase_block_size_in_kbytes * 1024u; }
// 128 KB blocks with 2 KB pages give 64. open_partition refuses a zero page size and a block
// smaller than a page, so the result is at least 1.
uint32_t pages_per_block(const FFILE *f) { return f->info.erase_block_size_in_kbytes / f->info.lpa_size_in_kbytes; }
uint32_t partition_bytes(const FFILE *f) { return f->info.erase_block_count * block_bytes(f); }

// "offset=<decimal>" and an optional line end, nothing else: the length, or
// -1 for anything a writer of the record could not have left.
int32_t parse_record(const char *text, int32_t n) {
    static constexpr char kKey[] = "offset=";
    const int32_t key = int32_t(sizeof kKey - 1);
    if (n <= key || memcmp(text, kKey, size_t(key)) != 0) return -1;
    int64_t value = 0;
    int32_t i = key;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Tested after each digit, so the 64-bit value cannot overflow; "99999999999" is refused
        // at its tenth digit.
        if (value > INT32_MAX) return -1;
    }
    if (i == key) return -1;
    if (i < n && text[i] == '\n') ++i;
    // The whole text must be used up: "offset=12x" stops at i = 9 with n = 10 and fails.
    return i == n ? int32_t(value) : -1;
}

int open_partition(const char *partition, zvapi_FTL_handle *h, zvapi_FTL_info *info) {
    const int32_t r = zvapi_FTL_Open(h, partition);
    if (r != ZVAPI_FTL_OK) {
        blv_printf("Error: zvapi_FTL_Open(): %d\n\r", int(r));
        return -1;
    }
    memset(info, 0, sizeof *info);
    // These sizes are divisors throughout the stream code, so unusable geometry stops here. The
    // partition is closed again on this path, and a caller that gets -1 must not close it a second
    // time.
    if (zvapi_FTL_Get_info(*h, info) != ZVAPI_FTL_OK || info->lpa_size_in_kbytes == 0 ||
        info->erase_block_size_in_kbytes < info->lpa_size_in_kbytes) {
        blv_printf("Error: zvapi_FTL_Get_info()\n\r");
        zvapi_FTL_Close(h);
        return -1;
    }
    return 0;
}

// Accepts a half-built stream: ffopen zeroes the struct first, so a null handle or raw marks what
// was never obtained. Buffered bytes are dropped, so flushing has to come before.
void release(FFILE *f) {
    if (f->handle != nullptr) zvapi_FTL_Close(&f->handle);
    if (f->raw != nullptr) sys_free(f->raw);
    sys_free(f);
}

int write_page(FFILE *f, uint32_t page) {
    if (page >= f->info.lpa_count) {
        blv_printf("Error: out of page: %d (page range: 0~%d)\n\r", int(page), int(f->info.lpa_count) - 1);
        return -1;
    }
    if (zvapi_FTL_Write_lpa(f->handle, page, 1, f->buf) != ZVAPI_FTL_OK) {
        blv_printf("Error: flush buf to page: %d\n\r", int(page));
        return -1;
    }
    return 0;
}

// The page holding the append position is programmed again, so its erase
// block is rebuilt: the full pages before it saved, the block erased, the
// saved pages written back. The block is rebuilt also when the position is
// on a page boundary: after a power cut the pages past the record may hold
// data the record never counted, and a page is never programmed twice.
int recover_to_append(FFILE *f) {
    static const char kName[] = "recover_to_append";
    // For a recorded length of 10340, with 2048-byte pages and 64 to a block, the page is 5, the
    // block 0 and saved 5, so pages 0 to 4 are copied. Page 5 is not among them: ffopen has read
    // it into buf, where ffwrite goes on filling it at offset 100.
    const uint32_t per_block = pages_per_block(f);
    const uint32_t block = uint32_t(f->page) / per_block;
    const uint32_t first = block * per_block;
    const uint32_t saved = uint32_t(f->page) - first;
    const int32_t start = int32_t(block * block_bytes(f));
    uint8_t *backup_raw = nullptr;
    uint8_t *backup = nullptr;
    if (saved > 0) {
        const size_t bytes = size_t(saved) * f->page_size;
        // The extra page leaves room to round the start up to a page boundary. Only backup_raw may
        // be freed, as backup can point inside it.
        backup_raw = static_cast<uint8_t *>(sys_malloc(bytes + f->page_size));
        if (backup_raw == nullptr) {
            blv_printf("%s: not enough aligned memory(%u bytes) for FTL append\n\r", kName, unsigned(bytes));
            return -1;
        }
        backup = reinterpret_cast<uint8_t *>((uintptr_t(backup_raw) + f->page_size - 1) / f->page_size *
                                             f->page_size);
        for (uint32_t i = 0; i < saved; ++i) {
            const int32_t r = zvapi_FTL_Read_lpa(f->handle, first + i, 1, backup + size_t(i) * f->page_size);
            if (r != ZVAPI_FTL_OK) {
                blv_printf("%s: falied to backup(%d)\n\r", kName, int(r));
                sys_free(backup_raw);
                return -1;
            }
        }
    }
    int result = 0;
    // Lowered before the erase, so that a power cut during the rebuild does not leave a record
    // counting erased pages. For 10340 it goes to 0 here and to 10240 once the five pages are
    // back; the last 100 bytes are counted again by a later update or the close.
    blv_ftl_partition_record_set(f->name, start);
    if (zvapi_FTL_Erase_block(f->handle, block, 1) != ZVAPI_FTL_OK) {
        blv_printf("%s: failed to erase backup data\n\r", kName);
        result = -1;
    }
    for (uint32_t i = 0; result == 0 && i < saved; ++i) {
        const int32_t r = zvapi_FTL_Write_lpa(f->handle, first + i, 1, backup + size_t(i) * f->page_size);
        if (r != ZVAPI_FTL_OK) {
            blv_printf("%s: failed to write backup data(%d)\n\r", kName, int(r));
            result = -1;
        }
    }
    if (result == 0 && saved > 0) blv_ftl_partition_record_set(f->name, start + int32_t(saved * f->page_size));
    if (backup_raw != nullptr) sys_free(backup_raw);
    // Tells ffwrite the block is already erased; otherwise its first pass would erase the pages
    // just written back.
    f->block = int32_t(block);
    return result;
}

}  // namespace

extern "C" {

const char *blv_ffile_partition(const char *alias) {
    if (alias == nullptr) return nullptr;
    for (const Alias &a : kAliases)
        if (strcmp(a.alias, alias) == 0) return a.partition;
    return nullptr;
}

int blv_ftl_partition_record_set(const char *name, int32_t length) {
    const char *partition = blv_ffile_partition(name);
    if (partition == nullptr || length < 0) return -3;
    char path[kPathMax], tmp[kPathMax];
    if (!record_path(partition, path, "") || !record_path(partition, tmp, ".tmp")) return -4;
    // The text goes to a ".tmp" file that replaces the record by rename, so a failure before the
    // rename leaves the old record in place.
    const int fd = efs_open(tmp, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    if (fd < 0) {
        blv_printf("%s:%d\r\n", __func__, __LINE__);
        return -5;
    }
    char line[32];
    // The longest line, "offset=2147483647\n", is 18 bytes, which also stays under the 32 at which
    // blv_ftl_partition_record_get rejects a file.
    const int n = snprintf(line, sizeof line, "offset=%d\n", int(length));
    const int32_t written = efs_write(fd, line, uint32_t(n));
    efs_close(fd);
    if (written != n) return -6;
    if (efs_rename(tmp, path) != 0) return -7;
    return 0;
}

int32_t blv_ftl_partition_record_get(const char *name) {
    const char *partition = blv_ffile_partition(name);
    if (partition == nullptr) return -1;
    char path[kPathMax];
    if (!record_path(partition, path, "")) return -2;
    char text[32];
    int32_t n = -1;
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd >= 0) {
        n = efs_read(fd, text, sizeof text);
        efs_close(fd);
    }
    // A record is one short line: a longer file is not one.
    const int32_t length = n > 0 && n < int32_t(sizeof text) ? parse_record(text, n) : -1;
    if (length >= 0) return length;
    // Asking for a length can therefore write a file. Success returns 0, which is also the new
    // length; failures come back negative, so callers test for length < 0.
    return blv_ftl_partition_record_set(partition, 0);
}

FFILE *ffopen(const char *name, const char *mode) {
    const char *partition = blv_ffile_partition(name);
    if (partition == nullptr) {
        blv_printf("Error: no such file: %s\n\r", name != nullptr ? name : "(null)");
        return nullptr;
    }
    if (mode == nullptr || (strchr(mode, 'w') == nullptr && strchr(mode, 'r') == nullptr &&
                            strchr(mode, 'a') == nullptr)) {
        blv_printf("Error: no support mode: %s\n\r", mode != nullptr ? mode : "(null)");
        return nullptr;
    }
    FFILE *f = static_cast<FFILE *>(sys_malloc(sizeof(FFILE)));
    if (f == nullptr) {
        blv_printf("Error: fail to allocate memory for FFILE\n\r");
        return nullptr;
    }
    memset(f, 0, sizeof *f);
    strncpy(f->name, partition, BLV_FFILE_NAME_MAX);
    if (open_partition(partition, &f->handle, &f->info) != 0) {
        // open_partition has already closed whatever it opened, and the null keeps release from
        // closing it again.
        f->handle = nullptr;
        release(f);
        return nullptr;
    }
    f->page_size = f->info.lpa_size_in_kbytes * 1024u;
    f->raw = static_cast<uint8_t *>(sys_malloc(size_t(f->page_size) * 2));
    if (f->raw == nullptr) {
        blv_printf("Error: fail to allocate memory for FFILE internal buffer\n\r");
        release(f);
        return nullptr;
    }
    // Two pages hold one aligned page wherever the allocation starts: with 2048-byte pages, raw at
    // 4112 gives buf at 6144, ending at 8192, within the 8208 where raw ends.
    f->buf = reinterpret_cast<uint8_t *>((uintptr_t(f->raw) + f->page_size - 1) / f->page_size * f->page_size);
    f->page = -1;
    f->block = -1;
    // 'w' wins over 'r' and 'r' over 'a', wherever they stand: "r+" only reads. Opening for write
    // changes neither flash nor record yet.
    if (strchr(mode, 'w') != nullptr) {
        f->mode = 1;
    } else if (strchr(mode, 'r') != nullptr) {
        f->mode = 0;
    } else {
        f->mode = 1;
        const int32_t length = blv_ftl_partition_record_get(partition);
        if (length < 0 || uint32_t(length) > partition_bytes(f)) {
            blv_printf("Error: %s: blv_ftl_partition_record_get invalid len = %d\n\r", partition, int(length));
            release(f);
            return nullptr;
        }
        f->position = length;
        // A page other than -1 makes ffwrite continue in it. On a page boundary the offset is 0
        // and there is nothing to load.
        f->page = int32_t(uint32_t(length) / f->page_size);
        f->page_offset = uint32_t(length) % f->page_size;
        f->block = int32_t(uint32_t(length) / block_bytes(f));
        if (f->page_offset != 0) {
            const int32_t r = zvapi_FTL_Read_lpa(f->handle, uint32_t(f->page), 1, f->buf);
            if (r != ZVAPI_FTL_OK) {
                blv_printf("Error: %s: read page(%d),ret=%d\n\r", partition, int(f->page), int(r));
                release(f);
                return nullptr;
            }
        }
        // At the partition's end there is nothing to rebuild: a write stops there.
        f->recover = uint32_t(length) < partition_bytes(f) ? 1 : 0;
        if (!f->recover) f->page = -1;
    }
    return f;
}

size_t ffread(void *buffer, size_t size, size_t count, FFILE *f) {
    if (f == nullptr || f->mode != 0) {
        blv_printf("Error: not in read mode\n\r");
        return 0;
    }
    if (buffer == nullptr || size == 0 || count > SIZE_MAX / size) return 0;
    const size_t total = size * count;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    size_t done = 0;
    while (done < total) {
        const uint32_t at = uint32_t(f->position) % f->page_size;
        if (f->page == -1) {
            const uint32_t page = uint32_t(f->position) / f->page_size;
            if (page >= f->info.lpa_count) break;   // the partition's end
            const int32_t r = zvapi_FTL_Read_lpa(f->handle, page, 1, f->buf);
            if (r != ZVAPI_FTL_OK) {
                blv_printf("Error: %s: read page@(%d), ret=%d\n\r", f->name, int(page), int(r));
                break;
            }
            f->page = int32_t(page);
        }
        const size_t n = total - done < f->page_size - at ? total - done : f->page_size - at;
        memcpy(out + done, f->buf + at, n);
        done += n;
        f->position += int32_t(n);
        // The buffer still holds the page just finished; without this the next pass would copy
        // that page again.
        if (uint32_t(f->position) % f->page_size == 0) f->page = -1;
    }
    return done;
}

size_t ffwrite(const void *data, size_t size, size_t count, FFILE *f) {
    if (f == nullptr || f->mode != 1) {
        blv_printf("Error: not in write mode\n\r");
        return 0;
    }
    if (data == nullptr || size == 0 || count > SIZE_MAX / size) return 0;
    // Waiting for data means that opening for append and closing again erases nothing.
    if (f->recover) {
        if (recover_to_append(f) != 0) return 0;
        f->recover = 0;
    }
    const size_t total = size * count;
    const uint8_t *in = static_cast<const uint8_t *>(data);
    size_t done = 0;
    while (done < total) {
        const int32_t block = int32_t(uint32_t(f->position) / block_bytes(f));
        if (uint32_t(block) >= f->info.erase_block_count) {
            blv_printf("Error: out of erase block: %d (block range: 0~%d)\n\r", int(block),
                       int(f->info.erase_block_count) - 1);
            break;
        }
        // True on entering a new block and after a seek, which sets f->block to -1. The erase must
        // precede the block's first page and must not be repeated while the stream moves through
        // it.
        if (block != f->block) {
            if (zvapi_FTL_Erase_block(f->handle, uint32_t(block), 1) != ZVAPI_FTL_OK) {
                blv_printf("Error: fail to erase block: %d\n\r", int(block));
                break;
            }
            f->block = block;
        }
        if (f->page == -1) {
            f->page = int32_t(uint32_t(f->position) / f->page_size);
            f->page_offset = uint32_t(f->position) % f->page_size;
        }
        const size_t room = f->page_size - f->page_offset;
        const size_t n = total - done < room ? total - done : room;
        memcpy(f->buf + f->page_offset, in + done, n);
        f->page_offset += uint32_t(n);
        f->position += int32_t(n);
        done += n;
        if (f->page_offset == f->page_size) {
            const uint32_t page = uint32_t(f->page);
            // Emptied before the write, so that after a failure neither ffclose nor ffseek
            // programs this page again.
            f->page = -1;
            f->page_offset = 0;
            if (write_page(f, page) != 0) {
                // The page's bytes never reached the flash.
                f->position -= int32_t(f->page_size);
                // The lost page may hold bytes from earlier calls. With 1000 already buffered, it
                // fills after 1048 bytes of this call and a failure gives 0; a failure one page
                // later, at 3096, gives 1048.
                done = done > f->page_size ? done - f->page_size : 0;
                break;
            }
            // Comes after the page is programmed, so the record does not run ahead of the flash.
            // Page 15 records 16 * 2048 = 32768.
            if (page % kRecordEvery == kRecordEvery - 1)
                blv_ftl_partition_record_set(f->name, int32_t((page + 1) * f->page_size));
        }
    }
    return done;
}

long ffseek(FFILE *f, long offset, int whence) {
    if (f == nullptr) return -1;
    const long size = long(partition_bytes(f));
    long target;
    switch (whence) {
    case 0: target = offset; break;
    case 1: target = long(f->position) + offset; break;
    case 2: target = size; break;
    default: blv_printf("Error: no support whence\n\r"); return -1;
    }
    if (target < 0 || target > size) {
        blv_printf("Error: offset out of range 0 ~ %d\n\r", int(size));
        return -1;
    }
    if (f->mode == 1) {
        // The next write erases its whole block, so a start inside one would wipe the pages before
        // it.
        if (target % long(block_bytes(f)) != 0) {
            blv_printf("Error: offset %ld isn't block aligned\n\r", target);
            return -1;
        }
        // Bytes already taken are kept, and the next write starts its
        // block afresh (it may be the block just written).
        if (f->recover == 0 && f->page != -1 && f->page_offset > 0 && write_page(f, uint32_t(f->page)) != 0)
            return -1;
        f->recover = 0;
        f->block = -1;
    }
    // Needed for reading too: a seek within the buffered page would otherwise be harmless, but one
    // to another page would copy stale bytes.
    f->page = -1;
    f->page_offset = 0;
    f->position = int32_t(target);
    return target;
}

long fftell(FFILE *f) {
    if (f == nullptr) return -1;
    return long(blv_ftl_partition_record_get(f->name));
}

long ffsize(FFILE *f) {
    if (f == nullptr) return 0;
    return long(f->info.lpa_count) * long(f->page_size);
}

int ffclose(FFILE *f) {
    if (f == nullptr) return -1;
    int result = 0;
    if (f->mode == 1) {
        // An append that never wrote leaves its partial page as the flash has it.
        if (f->recover == 0 && f->page != -1 && f->page_offset > 0 && write_page(f, uint32_t(f->page)) != 0)
            result = -1;
        // Records the position, not the furthest byte written: seeking back shortens the record,
        // and a "w" stream closed untouched sets it to 0.
        if (blv_ftl_partition_record_set(f->name, f->position) != 0) result = -1;
    }
    if (zvapi_FTL_Close(&f->handle) != ZVAPI_FTL_OK) {
        blv_printf("Error: zvapi_FTL_Close()\n\r");
        result = -1;
    }
    // The partition was closed above, so release is left with only the memory to free.
    f->handle = nullptr;
    if (f->raw == nullptr) {
        blv_printf("Error: fail to free internal memory of FFILE\n\r");
        result = -1;
    }
    release(f);
    return result;
}

int fferase(const char *name) {
    const char *partition = blv_ffile_partition(name);
    if (partition == nullptr) {
        blv_printf("Error: no such file: %s\n\r", name != nullptr ? name : "(null)");
        return -1;
    }
    zvapi_FTL_handle h = nullptr;
    zvapi_FTL_info info;
    if (open_partition(partition, &h, &info) != 0) return -1;
    // Set before the erase, so a power cut in between leaves length 0 and not a length over erased
    // pages. The erase goes ahead even if this fails.
    int result = blv_ftl_partition_record_set(partition, 0) == 0 ? 0 : -1;
    if (zvapi_FTL_Erase_block(h, 0, info.erase_block_count) != ZVAPI_FTL_OK) {
        blv_printf("Error: zvapi_FTL_Get_info()\n\r");
        result = -1;
    }
    zvapi_FTL_Close(&h);
    return result;
}

}  // extern "C"
