// Storage rows of "blv_utility": raw partitions, copies between files and
// partitions, the file system's numbers and the "file" sub-commands.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>

#include "blv_board.h"
#include "blv_ffile.h"
#include "blv_fota.h"
#include "blv_print.h"
#include "flash.h"
#include "md5.h"
#include "test_cmds.h"
#include "zvapi_fs.h"
#include "zvapi_ftl.h"

namespace blv_test {

namespace {

// Moves data between files and raw partitions, reports on the file system and the flash, and
// carries out the "file" sub-commands. Partition data goes through buffered FFILE streams and file
// data through zvapi_FS handles, with a loop in between that counts down the bytes still to move.
// The lengths come from the file's size or from the partition's length record, not from an
// end-of-data mark. Files are mostly held by FsFile, so early returns still close them, whereas
// partition streams must be closed by hand on each path.
constexpr uint32_t kCopyChunk = 1024;
// One less than 512, so that a chunk and its terminator fill 512 bytes in file_read.
constexpr uint32_t kReadChunk = 511;
// Includes the terminator, so a joined path may have 127 characters: a directory of 100 characters
// and the slash leave 26 for the entry's name.
constexpr size_t kListPath = 128;

// Given the selected slot, returns the name of the other one. Only the value 1 picks slot0, so 0
// and any other value, an error code included, give slot1.
const char *other_slot(int selected, const char *slot0, const char *slot1) {
    return selected == 1 ? slot0 : slot1;
}

// Closes a file handle on every way out; a failing close is printed.
struct FsFile {
    // -1 means that nothing is open. The struct owns its handle and must not be copied, since both
    // copies would close the same one.
    int32_t handle = -1;
    const char *close_error = "fail zvapi_FS_Close()\r\n";
    bool open_read(const char *path) {
        if (zvapi_FS_Open(path, ZVAPI_FS_O_RDONLY, &handle) == ZVAPI_FS_OK) return true;
        handle = -1;
        return false;
    }
    // May be called more than once: the handle is cleared before the result is reported, so the
    // destructor does nothing after an explicit call. Callers that need to know whether the close
    // worked call it themselves, because the destructor can only print.
    bool close() {
        if (handle < 0) return true;
        const bool ok = zvapi_FS_Close(handle) == ZVAPI_FS_OK;
        handle = -1;
        if (!ok) blv_printf("%s", close_error);
        return ok;
    }
    ~FsFile() { close(); }
};

}  // namespace

// The apps image follows the boot selection, while modem and paging images both follow the modem
// selection and so stay on the same side. With a modem selection of 1, "modem_auto" becomes
// "zvdsp" and "zvdsp_paging_auto" becomes "zvdsp_paging". The name must not be null.
const char *resolve_auto(const char *name) {
    if (strcmp(name, "apps_auto") == 0) return other_slot(blv_boot_select_get(), "apps", "apps_1");
    if (strcmp(name, "modem_auto") == 0) return other_slot(blv_modem_select_get(), "zvdsp", "zvdsp_1");
    if (strcmp(name, "zvdsp_paging_auto") == 0)
        return other_slot(blv_modem_select_get(), "zvdsp_paging", "zvdsp_paging_1");
    return name;
}

// The source is checked and opened before the partition, so a missing file leaves the partition
// untouched. An empty file passes through the open and close of the stream without a write.
int copy_file_to_partition(const char *path, const char *partition, const char *mode) {
    efs_stat_info st{};
    if (zvapi_FS_Stat(path, &st) != ZVAPI_FS_OK) {
        blv_printf("fail zvapi_FS_Stat()\r\n");
        return 1;
    }
    FsFile file;
    if (!file.open_read(path)) {
        blv_printf("Error: zvapi_FS_Open()\r\n");
        return 1;
    }
    FFILE *stream = ffopen(partition, mode);
    if (stream == nullptr) {
        blv_printf("Error: ffopen()\r\n");
        file.close();
        return 1;
    }
    int failed = 0;
    uint8_t buf[kCopyChunk];
    // A short read is accepted and only the bytes received are counted: if 300 of 1024 arrive,
    // left drops by 300 and the next read carries on from there. A read of 0 bytes is an error,
    // since the loop would otherwise never end on a file that shrank after the size was taken.
    for (uint32_t left = st.st_size; left > 0 && failed == 0;) {
        int32_t got = 0;
        if (zvapi_FS_Read(file.handle, buf, std::min(left, kCopyChunk), &got) != ZVAPI_FS_OK || got <= 0) {
            blv_printf("Error: zvapi_FS_Read()\r\n");
            failed = 1;
        } else if (ffwrite(buf, 1, size_t(got), stream) != size_t(got)) {
            blv_printf("Error: ffwrite()\r\n");
            failed = 1;
        } else {
            left -= uint32_t(got);
        }
    }
    // Both closes run even after a failed copy, and a failed close makes the whole copy fail
    // although all the bytes had been accepted.
    if (ffclose(stream) != 0) {
        blv_printf("Error: ffclose()\r\n");
        failed = 1;
    }
    if (!file.close()) failed = 1;
    return failed;
}

// The length record decides how much is copied, so a partition without one cannot be saved this
// way. All checks come before the file is created, and an existing file is never overwritten.
// After a failure during the copy, the partly written file stays in place.
int blv_partition_to_file(const char *partition, const char *path) {
    blv_printf("read partition [%s] from AFS and write to file [%s]\r\n", partition, path);
    const int32_t length = blv_ftl_partition_record_get(partition);
    if (length < 0) {
        blv_printf("Get partition: %s error\n\r", partition);
        return 1;
    }
    if (length == 0) {
        blv_printf("No record or nothing on partition: %s\n\r", partition);
        return 1;
    }
    efs_stat_info st{};
    if (zvapi_FS_Stat(path, &st) == ZVAPI_FS_OK) {
        blv_printf("File already exist\r\n");
        return 1;
    }
    FFILE *stream = ffopen(partition, "r");
    if (stream == nullptr) {
        blv_printf("Error: ffopen()\r\n");
        return 1;
    }
    FsFile file;
    // Exclusive create: a file that appeared since the check is not touched.
    if (zvapi_FS_Open_With_Mode(path, ZVAPI_FS_O_WRONLY | ZVAPI_FS_O_CREAT | ZVAPI_FS_O_EXCL,
                                ZVAPI_FS_IRUSR | ZVAPI_FS_IWUSR, &file.handle) != ZVAPI_FS_OK) {
        // Makes sure the destructor does not close a handle that was never opened.
        file.handle = -1;
        blv_printf("Error: zvapi_FS_Open()\r\n");
        ffclose(stream);
        return 1;
    }
    int failed = 0;
    uint8_t buf[kCopyChunk];
    for (uint32_t left = uint32_t(length); left > 0 && failed == 0;) {
        const uint32_t want = std::min(left, kCopyChunk);
        // Unlike the file reads in copy_file_to_partition, a short count is an error here, because
        // the record promises that the bytes are there.
        if (ffread(buf, 1, want, stream) != want) {
            blv_printf("Error: ffread()\r\n");
            failed = 1;
            break;
        }
        int32_t written = 0;
        if (zvapi_FS_Write(file.handle, buf, want, &written) != ZVAPI_FS_OK || written != int32_t(want)) {
            blv_printf("Error: zvapi_FS_Write()\r\n");
            failed = 1;
            break;
        }
        left -= want;
    }
    if (ffclose(stream) != 0) {
        blv_printf("Error: ffclose()\r\n");
        failed = 1;
    }
    if (!file.close()) failed = 1;
    return failed;
}

// Reads only to see whether the bytes come back; their content is not compared with anything. A
// length of 0 reads nothing and passes.
int read_partition_check(const char *partition, uint32_t length) {
    static const char kWho[] = "blv_ftl_test_read_partition";
    FFILE *stream = ffopen(partition, "r");
    if (stream == nullptr) {
        blv_printf("%s: ffopen error\n\r", kWho);
        return 1;
    }
    // The page size is known only from the open stream, so the buffer is allocated after the open.
    // A page size of 0 takes the same way out as a failed allocation, which also keeps the
    // divisions below from dividing by zero.
    const uint32_t page = stream->page_size;
    std::unique_ptr<uint8_t[]> buf(page != 0 ? new (std::nothrow) uint8_t[page] : nullptr);
    if (!buf) {
        blv_printf("%s:malloc error\n\r", kWho);
        ffclose(stream);
        return 1;
    }
    uint32_t done = 0;
    while (done < length) {
        const uint32_t want = std::min(page, length - done);
        const size_t got = ffread(buf.get(), 1, want, stream);
        // Counted before the check, so the report includes the bytes of a last, short read. With
        // 2048-byte pages, a length of 5000 is read as 2048, 2048 and 904.
        done += uint32_t(got);
        if (got != want) {
            blv_printf("%s: err: reading length not match\n\r", kWho);
            break;
        }
    }
    ffclose(stream);
    // Rounds up to whole pages: 5000 bytes at 2048 a page give (5000 + 2047) / 2048 = 3. The sum
    // is made in 64 bits so that a length near the 32-bit limit does not wrap.
    const auto pages = [page](uint32_t bytes) { return uint32_t((uint64_t(bytes) + page - 1) / page); };
    blv_printf("data read: 0x%08X => %u / %u bytes\n\r", unsigned(done), unsigned(done), unsigned(length));
    blv_printf("page read: %u / %u\n\r", unsigned(pages(done)), unsigned(pages(length)));
    blv_printf("**TEST=%s**\n\r", done == length ? "PASS" : "FAIL");
    return done == length ? 0 : 1;
}

int32_t cmd_show_afs(uint32_t, zvcli_parameter *) {
    efs_statvfs_info vfs{};
    if (zvapi_FS_Statvfs("/", &vfs) != ZVAPI_FS_OK) {
        blv_printf("Access AFS root failed\r\n");
        return BLV_TEST_OK;
    }
    blv_printf("AFS file system information:\r\n");
    blv_printf("f_blocks: %u\r\n", unsigned(vfs.f_blocks));
    blv_printf("f_bsize: %u\r\n", unsigned(vfs.f_bsize));
    blv_printf("f_bfree: %u\r\n", unsigned(vfs.f_bfree));
    blv_printf("f_bavail: %u\r\n", unsigned(vfs.f_bavail));
    // In 64 bits: a file system of 4 GB or more must not wrap.
    const uint64_t total = uint64_t(vfs.f_blocks) * vfs.f_bsize;
    const uint64_t free_bytes = uint64_t(vfs.f_bfree) * vfs.f_bsize;
    blv_printf("------------------------------------------------\r\nSummary:\r\n");
    blv_printf("Totol space (f_blocks * f_bsize): %" PRIu64 " B\r\n", total);
    blv_printf("Free space (f_bfree * f_bsize): %" PRIu64 " B\r\n", free_bytes);
    // The values are unsigned, so if the file system reports more free than total blocks, 0 is
    // printed instead of a huge wrapped number.
    blv_printf("Used space (Totol space - Free space): %" PRIu64 " B\r\n",
               total >= free_bytes ? total - free_bytes : 0);
    return BLV_TEST_OK;
}

// With two words, the boot loader names "sbl" and "0:SBL" go to blv_sbl_upgrade instead of the
// plain copy; other partitions are rewritten in mode "w". This is the row that accepts the "_auto"
// names, which are resolved before the comparison. The 0 or 1 in rc is at the same time the row's
// return code.
int32_t cmd_afs_to_partition(uint32_t count, zvcli_parameter *params) {
    int rc;
    if (count == 2) {
        const char *partition = resolve_auto(params[1].text);
        if (strcmp(partition, "sbl") == 0 || strcmp(partition, "0:SBL") == 0)
            rc = blv_sbl_upgrade(params[0].text) == 0 ? 0 : 1;
        else
            rc = copy_file_to_partition(params[0].text, partition, "w");
    } else if (count == 3 && word_is(params[2], "append")) {
        const char *partition = resolve_auto(params[1].text);
        // Appending uses the plain copy for the boot loader too, with "0:SBL" changed to the name
        // "sbl" for the stream.
        rc = copy_file_to_partition(params[0].text, strcmp(partition, "0:SBL") == 0 ? "sbl" : partition, "a");
    } else {
        return BLV_TEST_USAGE;
    }
    blv_printf("operation:%s\n\r", rc == 0 ? "OK" : "ERROR");
    return rc;
}

int32_t cmd_partition_to_afs(uint32_t count, zvcli_parameter *params) {
    if (count != 2) return BLV_TEST_USAGE;
    return blv_partition_to_file(params[0].text, params[1].text);
}

// The name is used as typed, without resolve_auto. Once the open has worked, the handle is closed
// whether or not the information could be read, and a failure of either makes the row fail.
int32_t cmd_partition_info(uint32_t count, zvcli_parameter *params) {
    if (count != 1) return BLV_TEST_USAGE;
    blv_printf("partiton: [%s]\r\n", params[0].text);
    zvapi_FTL_handle handle = nullptr;
    const int32_t rc = zvapi_FTL_Open(&handle, params[0].text);
    if (rc != 0) {
        blv_printf("Error: zvapi_FTL_Open(): %d\n\r", int(rc));
        return BLV_TEST_FAIL;
    }
    zvapi_FTL_info info{};
    int32_t result = BLV_TEST_OK;
    if (zvapi_FTL_Get_info(handle, &info) != 0) {
        blv_printf("Error: zvapi_FTL_Get_info()\n");
        result = BLV_TEST_FAIL;
    } else {
        // Forces an end onto the name, so that printing cannot run past the field if the driver
        // filled it completely.
        info.device_name[sizeof info.device_name - 1] = '\0';
        blv_printf("device_name = %s\r\n", info.device_name);
        blv_printf("maker_id = %08x\r\n", unsigned(info.maker_id));
        blv_printf("device_id = %08x\r\n", unsigned(info.device_id));
        blv_printf("lpa_count = %u\r\n", unsigned(info.lpa_count));
        blv_printf("lpa_size_in_kbytes = %u\r\n", unsigned(info.lpa_size_in_kbytes));
        blv_printf("erase_block_count = %u\r\n", unsigned(info.erase_block_count));
        blv_printf("erase_block_size_in_kbytes = %u\r\n", unsigned(info.erase_block_size_in_kbytes));
    }
    if (zvapi_FTL_Close(&handle) != 0) {
        blv_printf("Error: zvapi_FTL_Close()\n");
        result = BLV_TEST_FAIL;
    }
    return result;
}

// How the NAND was identified (by its ONFI parameter page or not), and its
// maker and device id bytes (0 when the driver does not serve it).
int32_t cmd_flash_info(uint32_t, zvcli_parameter *) {
    // Both ids stay 0 unless the attach, the partition open and the query all succeed. The row
    // still returns done, so a printed 0x00 means that no id was obtained.
    uint32_t maker = 0, device = 0;
    dal_device_handle h = nullptr;
    if (dal_device_attach(FLASH_DEVICE_ID_NAND, &h) == DAL_SUCCESS) {
        dal_device_open(h, 0);
        flash_info info{};
        if (flash_open_partition(h, "all") == FLASH_OK && flash_get_info(h, 0, &info) == FLASH_OK) {
            maker = info.maker_id;
            device = info.device_id;
        }
        dal_device_close(h);
        dal_device_detach(h);
    }
    blv_printf("Flash init by ONFI: %d\n\r", nand_onfi_detected());
    blv_printf("Flash ID: 0x%02X, 0x%02X\n\r", unsigned(maker), unsigned(device));
    return BLV_TEST_OK;
}

int32_t cmd_partition_erase(uint32_t count, zvcli_parameter *params) {
    if (count != 1) return BLV_TEST_USAGE;
    blv_printf("erasing partiton: [%s]\r\n", params[0].text);
    return fferase(params[0].text) == 0 ? BLV_TEST_OK : BLV_TEST_FAIL;
}

// Once the words are accepted, the row returns done even when the partition is unknown; the
// printed line is the only sign of an error. Usage is returned only for a wrong form.
int32_t cmd_partition_record(uint32_t count, zvcli_parameter *params) {
    if (count == 2 && word_is(params[0], "get")) {
        const int32_t length = blv_ftl_partition_record_get(params[1].text);
        if (length < 0)
            blv_printf("partition unknown or error: %d\n\r", int(length));
        else
            blv_printf("partition %s = %d\n\r", params[1].text, int(length));
        return BLV_TEST_OK;
    }
    if (count == 3 && word_is(params[0], "set")) {
        // A third word that is not a number is refused here, before the record is touched.
        if (params[2].value_valid == 0) return BLV_TEST_USAGE;
        const int rc = blv_ftl_partition_record_set(params[1].text, params[2].value);
        if (rc != 0)
            blv_printf("partition unknown or error: %d\n\r", rc);
        else
            blv_printf("partition %s: set to %d\n\r", params[1].text, int(params[2].value));
        return BLV_TEST_OK;
    }
    if (count == 2 && word_is(params[0], "ftell")) {
        // Prints the position right after opening for reading, before any byte is read.
        FFILE *stream = ffopen(params[1].text, "r");
        if (stream == nullptr) {
            blv_printf("ffopen(): partition unknown or error\n\r");
            return BLV_TEST_OK;
        }
        blv_printf("fftell() with %s handle = %d\n\r", params[1].text, int(fftell(stream)));
        ffclose(stream);
        return BLV_TEST_OK;
    }
    return BLV_TEST_USAGE;
}

// With one word the length comes from the partition's record, and an empty record is reported but
// does not count as a failure. With two words the typed length is used and the record is not
// consulted.
int32_t cmd_ftl_read_check(uint32_t count, zvcli_parameter *params) {
    static const char kWho[] = "blv_ftl_test_read_part";
    if (count == 1) {
        const int32_t length = blv_ftl_partition_record_get(params[0].text);
        if (length < 0) {
            blv_printf("%s: partition unknown or error\n\r", kWho);
            return BLV_TEST_FAIL;
        }
        if (length == 0) {
            blv_printf("%s: nothing on partition by record\n\r", kWho);
            return BLV_TEST_OK;
        }
        return read_partition_check(params[0].text, uint32_t(length));
    }
    // A length that is not a whole number of at least 0 is not guessed at.
    if (count == 2 && params[1].value_valid != 0 && params[1].value >= 0)
        return read_partition_check(params[0].text, uint32_t(params[1].value));
    return BLV_TEST_USAGE;
}

// ---- file ---------------------------------------------------------------

namespace {

// The top four bits of the mode hold the file type, as in POSIX, and 0x4000 is a directory: 0x41ED
// matches, while a regular file's 0x81A4 gives 0x8000 and does not.
bool is_dir(uint16_t mode) { return (mode & 0xF000u) == 0x4000u; }

int32_t file_list(const char *dir) {
    blv_printf("list dir: %s\n\r", dir);
    zvapi_FS_Iter_Handle it = nullptr;
    if (zvapi_FS_Iter_Open(dir, &it) != ZVAPI_FS_OK || it == nullptr) {
        blv_printf("fail to open directory \"%s\"\n\r", dir);
        return BLV_TEST_FAIL;
    }
    // Being static, the entry is shared by all calls, so two listings must not run at the same
    // time.
    static zvapi_FS_Dir_Entry entry;   // 820 bytes: off the console's stack
    // An empty name ends the listing, and so does an error from the iterator. An entry that cannot
    // be stat'ed is printed and passed over without making the row fail.
    while (zvapi_FS_Iter_Next(it, &entry) == ZVAPI_FS_OK && entry.name[0] != '\0') {
        if (strcmp(entry.name, ".") == 0 || strcmp(entry.name, "..") == 0) continue;
        char path[kListPath];
        const int n = snprintf(path, sizeof path, "%s/%s", dir, entry.name);
        efs_stat_info st{};
        // A joined path that does not fit is not stat'ed under a cut name.
        if (n < 0 || size_t(n) >= sizeof path || zvapi_FS_Stat(path, &st) != ZVAPI_FS_OK) {
            blv_printf("Error: fail to stat file: %s\r\n", n >= 0 && size_t(n) < sizeof path ? path : entry.name);
            continue;
        }
        if (is_dir(st.st_mode))
            blv_printf("%s/\r\n", entry.name);
        else
            blv_printf("%-32s %8d\r\n", entry.name, int(st.st_size));
    }
    if (zvapi_FS_Iter_Close(it) != ZVAPI_FS_OK) {
        blv_printf("fail to close directory\"%s\"\n\r", dir);
        return BLV_TEST_FAIL;
    }
    return BLV_TEST_OK;
}

int32_t file_delete(const char *path) {
    blv_printf("delete file \"%s\"\n\r", path);
    if (zvapi_FS_Unlink(path) != ZVAPI_FS_OK) {
        blv_printf("fail to delete file \"%s\"\n\r", path);
        return BLV_TEST_FAIL;
    }
    return BLV_TEST_OK;
}

// Each chunk is printed with its "\n" as "\n\r": the text buffer holds
// twice the chunk and the terminator, so a chunk of newlines fits.
int32_t file_read(const char *path) {
    efs_stat_info st{};
    if (zvapi_FS_Stat(path, &st) != ZVAPI_FS_OK) {
        blv_printf("fail to get file size \"%s\"\r\n", path);
        return BLV_TEST_FAIL;
    }
    FsFile file;
    if (!file.open_read(path)) {
        blv_printf("fail to open file \"%s\"\n\r", path);
        return BLV_TEST_FAIL;
    }
    int32_t result = BLV_TEST_OK;
    char chunk[kReadChunk + 1];
    char text[2 * kReadChunk + 1];
    // A file of 1200 bytes is printed as chunks of 511, 511 and 178. A line break follows each
    // chunk, so the output of a longer file has breaks that are not in the file.
    for (uint32_t left = st.st_size; left > 0;) {
        const uint32_t want = std::min(left, kReadChunk);
        int32_t got = 0;
        if (zvapi_FS_Read(file.handle, chunk, want, &got) != ZVAPI_FS_OK || got < 0) {
            blv_printf("fail to read file \"%s\"\n\r", path);
            result = BLV_TEST_FAIL;
            break;
        }
        chunk[got] = '\0';
        size_t n = 0;
        // Printing of a chunk stops at its first zero byte, since the text is printed as a string;
        // the next chunk is still read from its proper place.
        for (int32_t i = 0; i < got && chunk[i] != '\0'; ++i) {
            text[n++] = chunk[i];
            if (chunk[i] == '\n') text[n++] = '\r';
        }
        text[n] = '\0';
        blv_printf("%s\n\r", text);
        // Tested after printing, so the bytes that did arrive are shown before the error.
        if (uint32_t(got) != want) {
            blv_printf("read incomplete file \"%s\"\n\r", path);
            result = BLV_TEST_FAIL;
            break;
        }
        left -= want;
    }
    if (zvapi_FS_Close(file.handle) != ZVAPI_FS_OK) {
        blv_printf("fail to close file \"%s\"\n\r", path);
        result = BLV_TEST_FAIL;
    }
    // The handle was closed directly, for a message that names the file, so it is cleared here to
    // keep the destructor from closing it a second time.
    file.handle = -1;
    return result;
}

int32_t file_rename(const char *from, const char *to) {
    if (zvapi_FS_Rename(from, to) != ZVAPI_FS_OK) {
        blv_printf("fail to rename %s to %s\r\n", from, to);
        return BLV_TEST_FAIL;
    }
    return BLV_TEST_OK;
}

// A path that opens as a directory is refused first. Later error returns leave the closing of the
// file to FsFile.
int32_t file_md5sum(const char *path) {
    zvapi_FS_Iter_Handle it = nullptr;
    if (zvapi_FS_Iter_Open(path, &it) == ZVAPI_FS_OK && it != nullptr) {
        zvapi_FS_Iter_Close(it);
        blv_printf("Error: not support directory \"%s\"\n\r", path);
        return BLV_TEST_FAIL;
    }
    FsFile file;
    if (!file.open_read(path)) {
        blv_printf("Error: fail to open file \"%s\"\r\n", path);
        return BLV_TEST_FAIL;
    }
    efs_stat_info st{};
    // The size is taken through the open handle, so it belongs to the very file being read even if
    // the path is renamed meanwhile.
    if (zvapi_FS_Stat_With_Handle(file.handle, &st) != ZVAPI_FS_OK) {
        blv_printf("Error: fail to stat file \"%s\"\r\n", path);
        return BLV_TEST_FAIL;
    }
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kCopyChunk]);
    if (!buf) {
        blv_printf("Error: fail to malloc for rbuf\r\n");
        return BLV_TEST_FAIL;
    }
    md5_context ctx;
    md5_init(&ctx);
    // The digest is fed piece by piece, so memory use does not grow with the file. Short reads are
    // fine, but a read of 0 bytes before the full size is an error, and no sum is printed for part
    // of a file.
    for (uint32_t done = 0; done < st.st_size;) {
        int32_t got = 0;
        if (zvapi_FS_Read(file.handle, buf.get(), std::min(kCopyChunk, st.st_size - done), &got) != ZVAPI_FS_OK ||
            got <= 0) {
            blv_printf("Error: fail to read file \"%s\"\r\n", path);
            return BLV_TEST_FAIL;
        }
        md5_update(&ctx, buf.get(), uint32_t(got));
        done += uint32_t(got);
    }
    uint8_t digest[MD5_DIGEST_LEN];
    md5_final(digest, &ctx);
    char hex[2 * MD5_DIGEST_LEN + 1];
    // Each byte takes two digits, with a leading zero where needed (10 becomes "0a"). The size 3
    // leaves room for a terminator, which the next byte overwrites; the last one ends the string.
    for (uint32_t i = 0; i < MD5_DIGEST_LEN; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    blv_printf("MD5sum=%s\r\n", hex);
    return BLV_TEST_OK;
}

bool sub(const zvcli_parameter &p, const char *word, const char *synonym) {
    return word_is(p, word) || word_is(p, synonym);
}

}  // namespace

// The word count is part of each match, so "file rename a" without a target falls through to the
// usage. The Unix names ls, rm, cat and mv work as synonyms although the usage text does not list
// them.
int32_t cmd_file(uint32_t count, zvcli_parameter *params) {
    if (count == 2 && sub(params[0], "list", "ls")) return file_list(params[1].text);
    if (count == 2 && sub(params[0], "delete", "rm")) return file_delete(params[1].text);
    if (count == 2 && sub(params[0], "read", "cat")) return file_read(params[1].text);
    if (count == 3 && sub(params[0], "rename", "mv")) return file_rename(params[1].text, params[2].text);
    if (count == 2 && word_is(params[0], "md5sum")) return file_md5sum(params[1].text);
    return BLV_TEST_USAGE;
}

}  // namespace blv_test
