// Reading: whole records copied out without stopping the writers.
#include <cstring>

#include "ulog_core.h"
#include "ulog_internal.h"

using namespace ulog;

namespace {

// Moves a reader that the writers overtook to the oldest record.
bool overtaken(Log *l) {
    // Callers load from the log first and ask afterwards: if the tail has not passed the read
    // index by then, the loaded bytes belonged to the record. Asking before the load would prove
    // nothing.
    uint32_t tail = __atomic_load_n(&l->write_indices[1], __ATOMIC_ACQUIRE);
    uint32_t &read = l->read_indices[0];
    // The indices run on without being masked, so the signed difference stays right across a wrap:
    // read 0xFFFFFFF0 and tail 0x10 differ by -32, which means behind.
    if (int32_t(read - tail) < 0) {
        read = tail;
        return true;
    }
    return false;
}

// The status word is changed by read-modify-write, hence the lock. ulog_core_read_ex() already
// holds that lock for a static log, so it must allow a second take by its holder.
void set_status(Log *l, uint32_t bits, bool on) {
    Guard g(lock_of(l));
    if (on) {
        l->status |= bits;
    } else {
        l->status &= ~bits;
    }
}

}  // namespace

extern "C" {

ULogResult ulog_core_read(ulog_handle h, uint32_t buffer_size, void *buffer, uint32_t *out_len) {
    return ulog_core_read_ex(h, buffer_size, buffer, out_len, 0);
}

// The buffer receives a status word of 4 bytes and then whole padded records; out_len counts both.
// A max_records of 0 sets no limit. From the lock below to the unlock there must be no early
// return.
ULogResult ulog_core_read_ex(ulog_handle h, uint32_t buffer_size, void *buffer,
                             uint32_t *out_len, uint32_t max_records) {
    if (h == nullptr || out_len == nullptr) {
        if (out_len != nullptr) *out_len = 0;
        return ULOG_ERR_INVALID;
    }
    *out_len = 0;
    if (is_group(h)) return ULOG_ERR_BAD_HANDLE;
    Log *l = log_of(h);
    if (!(l->status & kCreated)) return ULOG_SUCCESS;
    if (buffer == nullptr || buffer_size < 4 || !(l->flags & ULOG_FLAG_READABLE))
        return ULOG_ERR_INVALID;
    if (l->header == nullptr || l->buffer == nullptr || l->read_indices == nullptr ||
        l->write_indices == nullptr)
        return ULOG_SUCCESS;

    // Slots of a static log are rewritten in place, so its reader holds the
    // lock throughout; other logs are read while the writers go on.
    const bool is_static = (l->features & ULOG_FEATURE_STATIC) != 0;
    CoreMutex *held = is_static ? lock_of(l) : nullptr;
    if (held != nullptr) core_mutex_lock(held);

    auto *out = static_cast<uint8_t *>(buffer);
    // The first 4 bytes are kept free for the status word, which is known only after the loop.
    uint32_t len = 4;
    uint32_t records = 0;
    bool stop = false;
    uint32_t &read = l->read_indices[0];

    // On the first read, being behind the oldest record is no overrun: the position is moved
    // without reporting it.
    if (!(l->status & kReadStarted)) {
        overtaken(l);
        set_status(l, kReadStarted, true);
    }
    while (read != __atomic_load_n(&l->write_indices[0], __ATOMIC_ACQUIRE) && len < buffer_size &&
           (max_records == 0 || records < max_records)) {
        uint32_t rlen = pad4(load_word(l, read) >> 16);
        if (overtaken(l)) {
            // An overrun is reported once. If the previous call already returned it, this call
            // clears the mark and goes on from the oldest record, so a reader that is always too
            // slow still gets data.
            if (l->status & kReadStopped) {
                set_status(l, kReadStopped, false);
                continue;
            }
            stop = true;
            break;
        }
        // 4 marks the end; 0 is a record still being written (or an open
        // multipart), which the next read will find whole.
        if (rlen == 4 || rlen == 0 || rlen > l->size) break;
        // With a buffer of 64 and len 40, a record of 28 waits for the next call, as it would fit
        // in the 60 bytes of an empty buffer. One of 64 never would, and would block the log if it
        // were not skipped.
        if (rlen > buffer_size - len) {
            if (rlen > buffer_size - 4) {  // can never fit: skip it
                read += rlen;
                if (l->flags & ULOG_FLAG_RAM) {
                    Guard g(lock_of(l));
                    l->write_indices[2] |= ULOG_LOG_SKIPPED;
                }
            }
            break;
        }
        load_bytes(l, read, out + len, rlen);
        // len and read have not moved yet, so a spoiled copy is simply not counted and the next
        // record is written over it.
        if (overtaken(l)) {  // overwritten while we copied it
            if (l->status & kReadStopped) {
                set_status(l, kReadStopped, false);
                continue;
            }
            stop = true;
            break;
        }
        read += rlen;
        len += rlen;
        ++records;
        // A record delivered whole arms the overrun report again.
        if (l->status & kReadStopped) set_status(l, kReadStopped, false);
    }

    // When a static log has nothing more to give, its reader goes back to the start, so the next
    // call delivers the slots again.
    if (len == 4 && is_static) {
        read = l->write_indices[1];
        l->read_indices[1] |= ULOG_READ_FLAG_RESTARTED;
    }
    uint32_t status_word;
    {
        // Fetched and cleared under one lock, so a flag set by a writer in between is not lost. A
        // skip noted in the loop above is already included.
        Guard g(lock_of(l));
        status_word = l->write_indices[2];
        if (l->flags & ULOG_FLAG_RAM) l->write_indices[2] = 0;
    }
    std::memcpy(out, &status_word, sizeof status_word);
    *out_len = len;
    if (stop) set_status(l, kReadStopped, true);
    if (held != nullptr) core_mutex_unlock(held);
    return stop ? ULOG_ERR_OVERRUN : ULOG_SUCCESS;
}

// Makes the next read count as a first one, so an overrun before it is not reported. A static log
// also goes back to its oldest record; other logs keep their position unless it was overtaken.
ULogResult ulog_core_reset_read(ulog_handle h) {
    if (h == nullptr) return ULOG_ERR_INVALID;
    if (is_group(h)) return ULOG_ERR_BAD_HANDLE;
    Log *l = log_of(h);
    if (!(l->status & kCreated)) return ULOG_SUCCESS;
    Guard g(lock_of(l));
    l->status &= ~(kReadStarted | kReadStopped);
    if ((l->features & ULOG_FEATURE_STATIC) && l->read_indices != nullptr &&
        l->write_indices != nullptr)
        l->read_indices[0] = l->write_indices[1];
    return ULOG_SUCCESS;
}

ULogResult ulog_core_header_read(ulog_handle h, uint32_t offset, char *buffer,
                                 uint32_t buffer_size, uint32_t *out_len) {
    if (h == nullptr || buffer == nullptr || buffer_size == 0 || out_len == nullptr)
        return ULOG_ERROR;
    if (is_group(h)) return ULOG_ERR_BAD_HANDLE;
    Log *l = log_of(h);
    Guard g(lock_of(l));
    size_t n = l->header_text != nullptr ? std::strlen(l->header_text) : 0;
    size_t copy = 0;
    if (offset < n) {
        // Leaves room for the NUL: with 34 characters of text and a buffer of 8, offset 0 copies 7
        // and offset 32 copies 2. An offset at or past the end gives an empty string and succeeds.
        copy = n - offset < buffer_size - 1 ? n - offset : buffer_size - 1;
        std::memcpy(buffer, l->header_text + offset, copy);
    }
    buffer[copy] = '\0';
    *out_len = uint32_t(copy);
    return ULOG_SUCCESS;
}

}  // extern "C"
