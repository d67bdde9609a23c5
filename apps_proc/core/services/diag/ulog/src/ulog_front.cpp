// ULogFront: the writers, the RAM buffer and the writer-table dispatch.
#include <cstdarg>
#include <cstring>

#include "ulog_core.h"
#include "ulog_front.h"
#include "err.h"
#include "image_const.h"
#include "ulog_internal.h"

namespace ulog {

// The index is free-running and the mask folds it into the buffer, so size must be a power of two
// and n at most size. With size 256, index 506 and n 10, pos is 250: 6 bytes go to the end and 4
// to the start.
void store_bytes(Log *l, uint32_t index, const void *src, uint32_t n) {
    uint32_t pos = index & l->mask;
    uint32_t first = n < l->size - pos ? n : l->size - pos;
    std::memcpy(l->buffer + pos, src, first);
    std::memcpy(l->buffer, static_cast<const uint8_t *>(src) + first, n - first);
}

// Mirror of store_bytes, with the same split at the buffer end.
void load_bytes(const Log *l, uint32_t index, void *dst, uint32_t n) {
    uint32_t pos = index & l->mask;
    uint32_t first = n < l->size - pos ? n : l->size - pos;
    std::memcpy(dst, l->buffer + pos, first);
    std::memcpy(static_cast<uint8_t *>(dst) + first, l->buffer, n - first);
}

namespace {

constexpr uint32_t kMaxDrops = 128;

// Empties the log by bringing the write, tail and read indices back to 0 together. The flag and
// the count record that the indices jumped back; the count is 8 bits wide and wraps.
void reset_buffer(Log *l) {
    l->write_indices[0] = l->write_indices[1] = 0;
    l->read_indices[0] = 0;
    l->write_indices[2] |= ULOG_LOG_RESET;
    l->reset_count++;
}

bool writable(const Log *l) {
    return l->header != nullptr && (l->status & kEnabled) && (l->flags & ULOG_FLAG_RAM);
}

// Stores header bytes and data as one record at the write index, then
// publishes its length and moves the write index past it.
void put_record(Log *l, const void *head, uint32_t head_len, const void *data, uint32_t data_len) {
    // The first word holds the type in its low half and the unpadded length in its high half. A
    // 13-byte record stores 13 there but moves the write index by 16, and make_room pads the
    // length again to find the next record. head_len must be at least 4, as the type is copied
    // from head.
    uint32_t start = l->write_indices[0];
    uint32_t len = head_len + data_len;
    uint32_t padded = pad4(len);
    uint32_t type = 0;
    std::memcpy(&type, head, sizeof type);
    // Length 0 until the record is whole: a reader stops in front of it.
    store_word(l, start, type & 0xFFFFu);
    l->record_start = start;
    l->record_length = uint16_t(len);
    if (head_len > 4) store_bytes(l, start + 4, static_cast<const uint8_t *>(head) + 4, head_len - 4);
    if (data_len != 0) store_bytes(l, start + head_len, data, data_len);
    static constexpr uint8_t kZeros[3] = {};
    if (padded != len) store_bytes(l, start + len, kZeros, padded - len);
    // The length goes in only after the body and padding, and the write index moves last with
    // release order, so a reader that sees the new index also sees a whole record.
    store_word(l, start, (type & 0xFFFFu) | (len << 16));
    __atomic_store_n(&l->write_indices[0], start + padded, __ATOMIC_RELEASE);
}

}  // namespace

bool make_room(Log *l, uint32_t len) {
    uint32_t *wi = l->write_indices;
    uint32_t drops = 0;
    // The unsigned difference of the free-running indices is the number of bytes in use, and stays
    // right when they wrap. With size 4096, write index 5000, tail 1000 and len 100, the need is
    // 4100, so the oldest record goes.
    while (wi[0] + len - wi[1] > l->size) {
        // The read index still stands on the record about to go, so unread data is lost.
        if (l->read_indices[0] == wi[1]) wi[2] |= ULOG_LOG_LOST;
        uint32_t rlen = load_word(l, wi[1]) >> 16;
        if (rlen == 0) return false;  // an open multipart or a record in the making
        uint32_t padded = pad4(rlen);
        __atomic_store_n(&wi[1], wi[1] + padded, __ATOMIC_RELEASE);
        ++drops;
        // A tail beyond the write index, or a length outside 8 to ULOG_MAX_RECORD, means the
        // record chain cannot be followed. That, or more than kMaxDrops drops, empties the whole
        // log. The loop then ends at its next test, provided len is no larger than the buffer.
        if (wi[0] - wi[1] > l->size || drops > kMaxDrops || padded > ULOG_MAX_RECORD ||
            padded < 8) {
            reset_buffer(l);
            drops = 0;
        }
    }
    return true;
}

int32_t write_direct(Log *l, uint16_t type, bool stamped, const uint32_t *words, uint32_t nwords,
                     const void *bytes, uint32_t nbytes) {
    Guard g(lock_of(l));
    // Room for type, time stamp, format token and arguments, so nwords may be at most 1 +
    // ULOG_MAX_ARGS.
    uint32_t head[1 + 2 + 1 + ULOG_MAX_ARGS];
    uint32_t n = 0;
    head[n++] = type;
    if (stamped) {
        uint64_t ts = timestamp(l);
        head[n++] = uint32_t(ts);
        head[n++] = uint32_t(ts >> 32);
    }
    for (uint32_t i = 0; i < nwords; ++i) head[n++] = words[i];
    uint32_t len = n * 4 + nbytes;
    uint32_t padded = pad4(len);
    if (!writable(l) || padded > ULOG_MAX_RECORD) return -1;
    // A record larger than the whole buffer could never fit, however many old ones were dropped,
    // so it is refused before make_room and flagged in the status word.
    if (l->size < padded) {
        l->write_indices[2] |= ULOG_LOG_REFUSED;
        return -1;
    }
    if (!make_room(l, padded)) return -1;
    put_record(l, head, n * 4, bytes, nbytes);
    return 0;
}

int32_t write_static_slot(Log *l, uint32_t slot, const uint32_t *words) {
    // write_direct takes the same lock again below, so the mutex must allow nested locking by its
    // owner. Holding it here keeps other writers from using the borrowed write index.
    Guard g(lock_of(l));
    if (slot >= l->slot_count) ERR_FATAL_IN("ULogFront", slot, l->slot_count, 0);
    // Points the write index at the slot, so slot 3 starts at byte 168. The record has a fixed
    // word count and therefore overwrites exactly the slot's previous content.
    l->write_indices[0] = slot * kStaticSlot;
    int32_t rc = write_direct(l, ULOG_TYPE_PRINTF, true, words, 1 + ULOG_MAX_ARGS, nullptr, 0);
    // Put back behind the last slot whether or not the write succeeded, so the used range again
    // covers all slots.
    l->write_indices[0] = l->slot_count * kStaticSlot;
    return rc;
}

namespace {

// ---- the RAM writer table ----------------------------------------------
int32_t ram_write(ulog_handle h, uint32_t head_len, const char *head, uint32_t data_len,
                  const char *data, uint32_t) {
    Log *l = log_of(h);
    if (l == nullptr || head == nullptr || head_len < 4 || (data_len != 0 && data == nullptr))
        return -1;
    Guard g(lock_of(l));
    // head_len is tested first so that the subtraction cannot go below zero; adding the two
    // lengths instead could overflow.
    if (!writable(l) || head_len > ULOG_MAX_RECORD || data_len > ULOG_MAX_RECORD - head_len)
        return -1;
    uint32_t padded = pad4(head_len + data_len);
    if (padded >= l->size) {
        l->write_indices[2] |= ULOG_LOG_REFUSED;
        return -1;
    }
    if (!make_room(l, padded)) return -1;
    put_record(l, head, head_len, data, data_len);
    return 0;
}

// One word of type and length plus the 8-byte time stamp.
constexpr uint32_t kMultipartHead = 12;

// On success returns 1 with the log's lock held, so the caller must pair it with the end call.
// Records written in between land behind this header and become its content. While the header's
// length is 0, make_room stops at it and cannot drop the open multipart.
int32_t ram_multipart_begin(ulog_handle h) {
    Log *l = log_of(h);
    if (l == nullptr) return 0;
    CoreMutex *m = lock_of(l);
    if (m != nullptr) core_mutex_lock(m);
    // One multipart at a time: a nested begin would leave the outer header
    // without its length for ever.
    if (writable(l) && !(l->status & kMultipartOpen) && l->size > kMultipartHead &&
        make_room(l, kMultipartHead)) {
        uint32_t start = l->write_indices[0];
        uint64_t ts = timestamp(l);
        store_word(l, start, ULOG_TYPE_MULTIPART);  // length stays 0 until the end
        store_word(l, start + 4, uint32_t(ts));
        store_word(l, start + 8, uint32_t(ts >> 32));
        l->multipart_start = start;
        l->status |= kMultipartOpen;
        __atomic_store_n(&l->write_indices[0], start + kMultipartHead, __ATOMIC_RELEASE);
        return 1;  // the lock stays held until the end
    }
    if (m != nullptr) core_mutex_unlock(m);
    return 0;
}

int32_t ram_multipart_end(ulog_handle h) {
    Log *l = log_of(h);
    if (l == nullptr || !(l->status & kMultipartOpen)) return -1;
    uint32_t start = l->multipart_start;
    // The length covers the header and everything written since. If a reset put the write index at
    // 100 while start was 400, the unsigned result is huge and fails the size test below.
    uint32_t len = l->write_indices[0] - start;
    // A reset inside the multipart took its header away; nothing to close.
    if (len <= l->size && len < 0x10000u) store_word(l, start, load_word(l, start) | (len << 16));
    l->status &= ~kMultipartOpen;
    CoreMutex *m = lock_of(l);
    if (m != nullptr) core_mutex_unlock(m);
    return 0;
}

}  // namespace

const ulog_writer_table kRamTable = {ram_write, ram_multipart_begin, ram_multipart_end};

// Groups are tested first because log_of returns null for them. A custom transport without a table
// falls back to the RAM table.
const ulog_writer_table *table_of(ulog_handle h) {
    if (is_group(h)) return &kGroupTable;
    Log *l = log_of(h);
    if (l != nullptr && l->transport == kTransportCustom && l->writer_table != nullptr)
        return l->writer_table;
    if (l != nullptr && l->transport == kTransportTrace) return &kTraceTable;
    return &kRamTable;
}

namespace {

bool direct_path(Log *l) { return l != nullptr && l->transport == kTransportRam; }

// Hands a record built in a local area to the handle's writer table.
int32_t dispatch(ulog_handle h, const uint32_t *head, uint32_t head_words, const void *data,
                 uint32_t data_len, uint32_t form) {
    // For a group one enabled member is enough; group_write then skips the disabled ones. Any
    // nonzero result from a table becomes -1.
    if (!accepts_writes(h)) return -1;
    const ulog_writer_table *t = table_of(h);
    if (t->write == nullptr) return -1;
    return t->write(h, head_words * 4, reinterpret_cast<const char *>(head), data_len,
                    static_cast<const char *>(data), form) == 0
               ? 0
               : -1;
}

// Header word and time stamp of a record for the writer table.
uint32_t stamped_head(ulog_handle h, uint16_t type, uint32_t *head) {
    // For a group handle log_of gives null here, and all members receive this one time stamp.
    uint64_t ts = timestamp(log_of(h));
    head[0] = type;
    head[1] = uint32_t(ts);
    head[2] = uint32_t(ts >> 32);
    return 3;
}

int32_t write_words(ulog_handle h, uint16_t type, const uint32_t *words, uint32_t n) {
    Log *l = log_of(h);
    // RAM logs skip the table, and write_direct takes the time stamp under the log's lock. For
    // other handles it is taken before the writer's lock.
    if (direct_path(l)) return write_direct(l, type, true, words, n, nullptr, 0);
    uint32_t head[3 + 1 + ULOG_MAX_ARGS];
    uint32_t k = stamped_head(h, type, head);
    for (uint32_t i = 0; i < n; ++i) head[k++] = words[i];
    return dispatch(h, head, k, nullptr, 0, ULOG_WRITE_TIMESTAMPED);
}

int32_t write_data(ulog_handle h, uint16_t type, const void *data, uint32_t len) {
    uint32_t head[3];
    uint32_t k = stamped_head(h, type, head);
    return dispatch(h, head, k, data, len, ULOG_WRITE_TIMESTAMPED);
}

int32_t vprintf_words(ulog_handle h, uint32_t count, const char *format, va_list ap) {
    // The count check protects the fixed array below and must come before the arguments are read.
    if (h == nullptr || count > ULOG_MAX_ARGS) return -1;
    uint32_t words[1 + ULOG_MAX_ARGS];
    words[0] = const_token(format);  // kNoToken: the reader will not follow it
    // Each argument is read as one 32-bit word, so a 64-bit value has to be passed as two words
    // and counted twice.
    for (uint32_t i = 0; i < count; ++i) words[1 + i] = va_arg(ap, uint32_t);
    return write_words(h, ULOG_TYPE_PRINTF, words, 1 + count);
}

int32_t word_array(ulog_handle h, uint16_t type, uint32_t count, const uint32_t *address) {
    // At most 200 words, or 800 bytes, so the byte count cannot overflow.
    if (h == nullptr || address == nullptr || count == 0 || count > 200) return -1;
    return write_data(h, type, address, count * 4);
}

}  // namespace

}  // namespace ulog

using namespace ulog;

extern "C" {

int32_t ulog_realtime_printf(ulog_handle h, uint32_t arg_count, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int32_t rc = vprintf_words(h, arg_count, format, ap);
    va_end(ap);
    return rc;
}

int32_t ulog_realtime_vprintf(ulog_handle h, uint32_t arg_count, const char *format, va_list ap) {
    va_list copy;
    // Reading from a copy leaves the caller's list where it was, so it can be used again.
    va_copy(copy, ap);
    int32_t rc = vprintf_words(h, arg_count, format, copy);
    va_end(copy);
    return rc;
}

int32_t ulog_realtime_words(ulog_handle h, uint32_t count, ...) {
    if (h == nullptr || count == 0 || count > ULOG_MAX_ARGS) return -1;
    uint32_t words[ULOG_MAX_ARGS];
    va_list ap;
    va_start(ap, count);
    for (uint32_t i = 0; i < count; ++i) words[i] = va_arg(ap, uint32_t);
    va_end(ap);
    return write_words(h, ULOG_TYPE_WORDS, words, count);
}

// The limit leaves 12 bytes for the type word and time stamp.
int32_t ulog_realtime_bytes(ulog_handle h, uint32_t length, const void *address) {
    if (h == nullptr || address == nullptr || length == 0 || length > ULOG_MAX_RECORD - 12)
        return -1;
    return write_data(h, ULOG_TYPE_BYTES, address, length);
}

int32_t ulog_realtime_string(ulog_handle h, const char *string) {
    if (h == nullptr || string == nullptr) return -1;
    size_t n = std::strlen(string);
    // Keeps the length plus the 12-byte header within 32 bits. ram_write still refuses strings
    // that exceed ULOG_MAX_RECORD.
    if (n > UINT32_MAX - 12) return -1;
    // The terminating zero is not counted: "abc" makes a record of length 15, and an empty string
    // one of just the 12 header bytes.
    return write_data(h, ULOG_TYPE_STRING, string, uint32_t(n));
}

int32_t ulog_realtime_word_array(ulog_handle h, uint32_t count, const uint32_t *address) {
    return word_array(h, ULOG_TYPE_WORDS, count, address);
}

int32_t ulog_realtime_word_array_dec(ulog_handle h, uint32_t count, const uint32_t *address) {
    return word_array(h, ULOG_TYPE_WORDS_DEC, count, address);
}

int32_t ulog_realtime_vector(ulog_handle h, const char *format, uint32_t element_size,
                             uint32_t count, const void *address) {
    if (h == nullptr || address == nullptr || count == 0 || count > 200) return -1;
    if (element_size != 1 && element_size != 2 && element_size != 4) return -1;
    const uint32_t token = const_token(format);
    uint32_t head[5];
    stamped_head(h, ULOG_TYPE_VECTOR, head);
    head[3] = token;
    // Size and count share a word: 10 elements of 2 bytes give 0x0002000A, followed by 20 bytes of
    // data.
    head[4] = (element_size << 16) | count;
    return dispatch(h, head, 5, address, element_size * count, ULOG_WRITE_TIMESTAMPED);
}

// Raw records carry no time stamp, so only the 4-byte type word is taken off the limit.
int32_t ulog_realtime_raw(ulog_handle h, const void *address, uint32_t length) {
    if (h == nullptr || address == nullptr || length == 0 || length > ULOG_MAX_RECORD - 4)
        return -1;
    Log *l = log_of(h);
    if (direct_path(l)) return write_direct(l, ULOG_TYPE_RAW, false, nullptr, 0, address, length);
    uint32_t head[1] = {ULOG_TYPE_RAW};
    return dispatch(h, head, 1, address, length, ULOG_WRITE_RAW);
}

int32_t ulog_realtime_multipart_begin(ulog_handle h) {
    if (h == nullptr || !accepts_writes(h)) return 0;
    const ulog_writer_table *t = table_of(h);
    return t->multipart_begin != nullptr && t->multipart_begin(h) == 1 ? 1 : 0;
}

// Unlike begin, this does not ask whether the log is enabled, so a multipart can be closed and its
// lock released even if the log was disabled in between.
int32_t ulog_realtime_multipart_end(ulog_handle h) {
    if (h == nullptr) return -1;
    const ulog_writer_table *t = table_of(h);
    return t->multipart_end != nullptr && t->multipart_end(h) == 0 ? 0 : -1;
}

int32_t ulog_static_vprintf(ulog_handle h, uint32_t slot, uint32_t arg_count, const char *format,
                            va_list ap) {
    Log *l = log_of(h);
    // Groups are refused, and the argument count must be exact because every slot has the same
    // size.
    if (l == nullptr || arg_count != ULOG_MAX_ARGS) return -1;
    uint32_t words[1 + ULOG_MAX_ARGS];
    words[0] = const_token(format);
    va_list copy;
    va_copy(copy, ap);
    for (uint32_t i = 0; i < ULOG_MAX_ARGS; ++i) words[1 + i] = va_arg(copy, uint32_t);
    va_end(copy);
    return write_static_slot(l, slot, words);
}

}  // extern "C"
