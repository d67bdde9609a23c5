// The page manager's log: records, pages, the ring and the reader.
#include "fs_pm_log.h"

#include <string.h>

#include "crc.h"
#include "err.h"
#include "byteorder.h"
#include "fs_malloc.h"

namespace {

// Packs change records into a page-sized buffer, seals each page with a sequence number and a CRC,
// and reads such pages back in order. Records gather until a page is full or a commit is asked
// for; the commit then hands the page to the writer callback, for which a reserved page must be
// waiting. A ring tracks the log's pages as two runs: written ones from oldest up to current, then
// reserved ones from current up to put. The reader loads pages into the same buffer the records
// gather in, so records not yet committed do not survive a read.
constexpr const char *kFile = "fs_pm_log";
constexpr uint32_t kPageEnd = 4;   // end marker, CRC, at least one zero

uint32_t record_size(uint32_t code) { return 1 + 4 * FS_PM_LOG_ARGS(code); }
uint16_t wrap(uint32_t i) { return uint16_t(i % FS_PM_LOG_RING); }

// The register after bytes 0..3 and bytes 8 .. 8 + n - 1.
uint16_t crc_register(const uint8_t *page, uint32_t n) {
    const uint16_t head = crc16_reflected_calc(page, 32);
    return uint16_t(~crc16_reflected_step(head, page + FS_PM_LOG_HEADER, n));
}

// Whether a page read back is a sealed log page.
bool page_valid(const uint8_t *p, uint32_t size) {
    // The records' own lengths lead from one code byte to the next, so the end marker is found
    // without a stored length.
    uint32_t pos = FS_PM_LOG_HEADER;
    while (pos < size) {
        const uint8_t code = p[pos];
        if (code == FS_PM_LOG_ERASED) return false;
        if (code == FS_PM_LOG_END) {
            if (pos + 4 > size) return false;              // a zero after the CRC
            for (uint32_t i = pos + 3; i < size; ++i)
                if (p[i] != 0) return false;
            // The CRC is run over its own two bytes as well, which gives a fixed residue for an
            // intact page. After a single one-argument record the marker is at 13, so n is 8: five
            // record bytes, the marker and the CRC.
            return crc_register(p, pos + 3 - FS_PM_LOG_HEADER) == FS_PM_LOG_CRC_RESIDUE;
        }
        if (code == FS_PM_LOG_END_OLD) {
            if (pos + 3 > size) return false;
            return crc_register(p, pos + 3 - FS_PM_LOG_HEADER) == FS_PM_LOG_CRC_RESIDUE;
        }
        pos += record_size(code);
    }
    return false;
}

void check_aligned(const void *p) {
    if (!fs_page_buffer_ok(p))
        ERR_FATAL_IN(kFile, err_ptr_word(p), 0, 0);
}

}  // namespace

extern "C" {

// The buffer is kept by pointer, not copied, and must outlive the log. The sequence starts at 0,
// which the first commit raises to 1.
void fs_pm_log_init(fs_pm_log *log, fs_device_t dev, uint8_t *buffer, fs_pm_log_writer writer, void *context) {
    check_aligned(buffer);
    *log = fs_pm_log{};
    log->dev = dev;
    log->page_size = fs_device_page_size(dev);
    log->buffer = buffer;
    log->write_pos = FS_PM_LOG_HEADER;
    log->read_sequence = FS_PM_LOG_NO_SEQUENCE;
    log->compare = static_cast<uint8_t *>(fs_align_malloc(log->page_size));
    log->writer = writer;
    log->context = context;
}

void fs_pm_log_append(fs_pm_log *log, uint32_t code, const uint32_t *args) {
    const uint32_t n = FS_PM_LOG_ARGS(code);
    if (code >= FS_PM_LOG_END || (n != 0 && args == nullptr)) ERR_FATAL_IN(kFile, code, 0, 0);
    // The page end must still fit behind the record. In a 2048-byte page a three-argument record
    // (13 bytes) still fits at 2031: the marker lands at 2044, the CRC at 2045 and 2046, and one
    // zero at 2047.
    if (log->page_size - log->write_pos < 4 * n + 1 + kPageEnd) fs_pm_log_commit(log);
    uint8_t *p = log->buffer + log->write_pos;
    *p++ = uint8_t(code);
    for (uint32_t i = 0; i < n; ++i, p += 4) le32_put(p, args[i]);
    log->write_pos += record_size(code);
}

void fs_pm_log_append0(fs_pm_log *log, uint32_t code) { fs_pm_log_append(log, code, nullptr); }
void fs_pm_log_append1(fs_pm_log *log, uint32_t code, uint32_t a) { fs_pm_log_append(log, code, &a); }
void fs_pm_log_append2(fs_pm_log *log, uint32_t code, uint32_t a, uint32_t b) {
    const uint32_t args[2] = {a, b};
    fs_pm_log_append(log, code, args);
}
void fs_pm_log_append3(fs_pm_log *log, uint32_t code, uint32_t a, uint32_t b, uint32_t c) {
    const uint32_t args[3] = {a, b, c};
    fs_pm_log_append(log, code, args);
}

// Commits early so that the next count records of this code share one page and reach the log
// together. They must fit into an empty page, as the room is not checked again after the commit.
void fs_pm_log_ensure_room(fs_pm_log *log, uint32_t code, uint32_t count) {
    if (log->write_pos + count * record_size(code) + kPageEnd > log->page_size) fs_pm_log_commit(log);
}

void fs_pm_log_ensure_room_2(fs_pm_log *log, uint32_t code1, uint32_t code2) {
    if (log->write_pos + record_size(code1) + record_size(code2) + kPageEnd > log->page_size) fs_pm_log_commit(log);
}

void fs_pm_log_commit(fs_pm_log *log) {
    // With no records, neither a sequence number nor a reserved page is spent.
    if (log->write_pos == FS_PM_LOG_HEADER) return;
    uint8_t *p = log->buffer;
    const uint32_t end = log->write_pos;
    p[end] = FS_PM_LOG_END;
    // Skips 0 and 0xFFFFFFFF when it wraps: the latter reads as an erased page, while 1 is the one
    // restart the reader accepts. So 0xFFFFFFFE is followed by 1.
    log->sequence = log->sequence >= 0xFFFFFFFEu ? 1 : log->sequence + 1;
    le32_put(p, log->sequence);
    // Covers the sequence and everything from byte 8 through the end marker. Bytes 4 to 7 are left
    // out, so they can be filled in afterwards.
    const uint16_t crc = crc16_reflected_step(crc16_reflected_calc(p, 32), p + FS_PM_LOG_HEADER,
                                              end + 1 - FS_PM_LOG_HEADER);
    p[end + 1] = uint8_t(crc);
    p[end + 2] = uint8_t(crc >> 8);
    memset(p + end + 3, 0, log->page_size - end - 3);
    le32_put(p + 4, 0xFFFFFFFFu);
    if (fs_pm_log_reserved_count(log) == 0) ERR_FATAL_IN(kFile, log->sequence, 0, 0);
    log->writer(log->context, p);
    // Advanced only after the writer returns, so that during the write the current page is still
    // the one being written.
    log->current = wrap(log->current + 1u);
    log->write_pos = FS_PM_LOG_HEADER;
}

void fs_pm_log_add_page(fs_pm_log *log, uint32_t page) {
    // One ring slot stays unused; otherwise a ring full of reserved pages would have put equal to
    // current and look as if it had none.
    if (log->count + 1u > FS_PM_LOG_RING - 1) ERR_FATAL_IN(kFile, page, log->count, 0);
    log->ring[log->put] = page;
    log->put = wrap(log->put + 1u);
    ++log->count;
}

// Adds a page that is already on the device. Nothing may be reserved, because moving current up to
// put would turn reserved pages into written ones.
void fs_pm_log_add_written_page(fs_pm_log *log, uint32_t page) {
    if (fs_pm_log_reserved_count(log) != 0) ERR_FATAL_IN(kFile, page, 0, 0);
    fs_pm_log_add_page(log, page);
    log->current = log->put;
}

uint32_t fs_pm_log_reserved_count(const fs_pm_log *log) {
    return (log->put + FS_PM_LOG_RING - log->current) % FS_PM_LOG_RING;
}

uint32_t fs_pm_log_written_count(const fs_pm_log *log) {
    if (log->count == 0) return 0;
    return (log->current + FS_PM_LOG_RING - log->oldest) % FS_PM_LOG_RING;
}

uint32_t fs_pm_log_current_page(const fs_pm_log *log) {
    if (fs_pm_log_reserved_count(log) == 0) ERR_FATAL_IN(kFile, 0, 0, 0);
    return log->ring[log->current];
}

uint32_t fs_pm_log_oldest_page(const fs_pm_log *log) {
    if (fs_pm_log_written_count(log) == 0) ERR_FATAL_IN(kFile, 0, 0, 0);
    return log->ring[log->oldest];
}

// Takes from the written run only and gives -1 once that is empty; reserved pages stay in the
// ring.
int32_t fs_pm_log_pop_oldest(fs_pm_log *log) {
    if (fs_pm_log_written_count(log) == 0) return -1;
    const uint32_t page = log->ring[log->oldest];
    log->oldest = wrap(log->oldest + 1u);
    --log->count;
    return int32_t(page);
}

// Takes a block's pages out of the reserved run. With 64-page blocks and 321, 322, 384, 385
// reserved, dropping block 5 counts 321 as written, removes 322 and keeps 384 and 385, so count
// falls by one.
void fs_pm_log_drop_block(fs_pm_log *log, uint32_t block_shift, uint32_t block) {
    const auto in_block = [&](uint32_t page) { return (page >> block_shift) == block; };
    uint32_t reserved = fs_pm_log_reserved_count(log);
    if (reserved != 0 && in_block(log->ring[log->current])) {
        log->current = wrap(log->current + 1u);   // failed: written, never replayed
        --reserved;
    }
    uint32_t kept = 0, dropped = 0;
    // Kept pages slide down in order; kept never exceeds i, so no entry is overwritten before it
    // is read.
    for (uint32_t i = 0; i < reserved; ++i) {
        const uint32_t page = log->ring[wrap(log->current + i)];
        if (in_block(page)) ++dropped;
        else log->ring[wrap(log->current + kept++)] = page;
    }
    if (dropped > reserved || dropped > log->count) ERR_FATAL_IN(kFile, dropped, reserved, log->count);
    log->put = wrap(log->current + kept);
    log->count = uint16_t(log->count - dropped);
}

// Index 0 is the oldest page; the reserved pages follow the written ones.
uint32_t fs_pm_log_ring_page(const fs_pm_log *log, uint32_t n) {
    if (n >= log->count) ERR_FATAL_IN(kFile, n, log->count, 0);
    return log->ring[wrap(log->oldest + n)];
}

uint32_t fs_pm_log_ring_count(const fs_pm_log *log) { return log->count; }

// On a failed read the two words of first are left untouched; otherwise they are filled even if
// the page turns out erased or invalid.
int fs_pm_log_read_page(fs_pm_log *log, uint32_t page, uint32_t first[2]) {
    uint8_t *p = log->buffer;
    if (fs_device_read_page(log->dev, page, p, 0, 8) != 0)
        return fs_device_is_erased(log->dev, page) == 1 ? FS_PM_LOG_READ_ERASED : FS_PM_LOG_READ_INVALID;
    if (first != nullptr) {
        first[0] = le32_get(p);
        first[1] = le32_get(p + 4);
    }
    const uint32_t sequence = le32_get(p);
    if (sequence == 0xFFFFFFFFu) return FS_PM_LOG_READ_ERASED;
    if (!page_valid(p, log->page_size)) return FS_PM_LOG_READ_INVALID;
    const uint32_t last = log->read_sequence;
    // After sequence 7 only 8, a restart at 1 or an identical copy of page 7 is accepted; anything
    // else is fatal. The first page read may carry any number.
    if (last != FS_PM_LOG_NO_SEQUENCE) {
        // The same page written twice in a row is read once.
        if (sequence == last && fs_device_read_page(log->dev, log->read_page, log->compare, 0, 8) == 0 &&
            memcmp(log->compare, p, log->page_size) == 0)
            return FS_PM_LOG_READ_DUPLICATE;
        // The next page, or the first of a new boot.
        if (sequence != last + 1 && sequence != 1) ERR_FATAL_IN(kFile, last, sequence, page);
    }
    log->read_sequence = sequence;
    log->read_page = page;
    log->read_pos = FS_PM_LOG_HEADER;
    return FS_PM_LOG_READ_OK;
}

// Needs a page accepted by the reader, and room for three words in args.
uint32_t fs_pm_log_next_record(fs_pm_log *log, uint32_t args[3]) {
    if (log->read_sequence == FS_PM_LOG_NO_SEQUENCE) ERR_FATAL_IN(kFile, 0, 0, 0);
    const uint8_t *p = log->buffer + log->read_pos;
    const uint32_t code = p[0];
    // Both markers are reported as one code, and the position stays put, so further calls keep
    // returning the end.
    if (code == FS_PM_LOG_END || code == FS_PM_LOG_END_OLD) return FS_PM_LOG_END_OLD;
    for (uint32_t i = 0; i < FS_PM_LOG_ARGS(code); ++i) args[i] = le32_get(p + 1 + 4 * i);
    log->read_pos += record_size(code);
    return code;
}

}  // extern "C"
