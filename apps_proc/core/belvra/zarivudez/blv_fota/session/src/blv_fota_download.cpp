// One firmware download: a byte range of a server's file into a slot or a
// file. The HTTP client's callback hands each received piece to
// "flash_thread" through one staging buffer under the "download_event"
// bits; that thread gathers pieces and writes whole 2,048-byte multiples.
// A ".chk" progress file naming the version lets a later attempt, session
// or boot continue where the last one stopped.
//
// A response whose status is not 206 (or 200 for a range from byte 0), or
// that brings more than was asked, fails the attempt: what a confused
// server sends never reaches the target.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "blv_ffile.h"
#include "blv_fota.h"
#include "blv_fota_session.h"
#include "blv_httpc.h"
#include "blv_ipc.h"
#include "blv_print.h"
#include "efs.h"
#include "http_response.h"
#include "zv_rtos.h"

namespace {

// Moves a byte range of a remote file into flash through three parties: the caller of
// blv_fota_download, the HTTP client's callback and a writer thread that lives for one call. The
// caller opens the target, starts the writer, then sends requests and polls until the callback
// reports an end; the callback passes pieces on and the writer alone writes them out. They meet in
// the single global g, so no second download or size query may start while one runs. Retries
// happen inside one call, while the target's own length and its progress file carry a transfer
// over to a later call.
constexpr uint32_t kPriority = 152, kFlashStackBytes = 4096, kAttempts = 31, kSessionTimeout = 3600;
constexpr uint32_t kPieceBytes = 8350, kWriteBytes = 3 * kPieceBytes, kWriteUnit = 2048;
constexpr uint32_t kSecond = 100;
// "download_event"
constexpr uint32_t kStagingFree = 0x01, kDataReady = 0x02, kStagingConsumed = 0x04, kFinish = 0x08,
                   kWriterDone = 0x10;

// One instance serves every call. A field that is not atomic is either set before the other side
// starts or handed over by an event bit; keep to that when adding one.
struct Download {
    TX_EVENT_FLAGS_GROUP event{};
    TX_THREAD flash{};
    alignas(8) uint8_t flash_stack[kFlashStackBytes];
    uint8_t staging[kPieceBytes];
    // Belongs to whoever has taken kStagingFree, like the staging bytes themselves.
    uint32_t staging_len = 0;
    uint8_t write_buf[kWriteBytes];
    uint32_t fill = 0;
    uint32_t expected = 0;
    std::atomic<uint32_t> received{0};     // by the writer
    std::atomic<uint32_t> attempt_bytes{0}; // by the callback, this attempt
    uint32_t attempt_limit = 0;
    int last_percent = -1;
    uint32_t start_ms = 0;
    FFILE *part = nullptr;
    int fd = -1;
    // Sticky for the whole call: the writer sets it and the caller reads it only after
    // kWriterDone.
    bool write_failed = false;
    // 1 while a request is under way, 0 when it ended well, negative on a receive error. The
    // caller sets 1 and the callback overwrites it.
    std::atomic<int32_t> cb_state{0};
    std::atomic<bool> refused{false};
    uint32_t range_start = 0;
    std::atomic<int32_t> head_length{-1};
};
Download g;

constexpr const char *kTargets[] = {"", "", "/llos.bin", "/Packages", "", "/modem_pkg_joint_header",
                                    "/delta_apps.bin", "/delta_modem.bin", "/delta_llos.bin"};

// Where a URL leads: the connect URL, the port and the request path.
struct Target {
    std::string connect, path;
    uint16_t port = 80;
};

bool target_of(const char *url, Target &t) {
    blv_url *u = url ? blv_url_parse(url) : nullptr;
    if (u == nullptr || u->host == nullptr || u->scheme == nullptr) {
        char shown[256] = "";
        if (url) blv_url_printable(url, shown, sizeof shown);
        blv_printf("[FOTA] %03d: Invliad URL: [%s]\r\n", __LINE__, shown);
        blv_url_free(u);
        return false;
    }
    t.connect = std::string(u->scheme) + "://" + u->host;
    // A port that is missing, 0 or above 65535 becomes 80, so "70000" gives 80.
    const unsigned long port = u->port && *u->port ? std::strtoul(u->port, nullptr, 10) : 80;
    t.port = uint16_t(port > 0 && port < 65536 ? port : 80);
    // The leading "/" is added here, so a URL without a path requests "/".
    t.path = std::string("/") + (u->path ? u->path : "");
    blv_url_free(u);
    if (t.connect.size() > 109) {
        blv_printf("[FOTA] %03d: Invliad URL: [%s]\r\n", __LINE__, "host too long");
        return false;
    }
    return true;
}

void write_target(uint32_t n) {
    if (n == 0) return;
    // A short write counts as a failure, and so does having neither a slot nor a file open.
    const bool ok = g.part ? ffwrite(g.write_buf, 1, n, g.part) == n
                           : g.fd >= 0 && efs_write(g.fd, g.write_buf, n) == int32_t(n);
    if (!ok) g.write_failed = true;
    // The bytes leave the buffer even after a failed write. The writer must keep taking pieces, or
    // the callback would wait forever for the staging buffer; the sticky flag fails the download
    // at the end.
    std::memmove(g.write_buf, g.write_buf + n, g.fill - n);
    g.fill -= n;
}

void progress() {
    const uint32_t got = g.received;
    // The product needs 64 bits: 50,000,000 bytes times 100 is already past the 32-bit range.
    const int percent = g.expected ? int(uint64_t(got) * 100 / g.expected) : 100;
    // Prints only when the whole percentage changes, except that the completed state is let
    // through, because that line carries the closing line break.
    if (percent == g.last_percent && !(percent == 100 && got == g.expected)) return;
    g.last_percent = percent;
    const uint32_t ms = std::max<uint32_t>(get_uptime_msecs() - g.start_ms, 1);
    blv_printf("\r[FOTA] %03d: Download progress: %d/%d (%d%%) (%d KBps) (%.3f sec) %s", __LINE__, int(got),
               int(g.expected), percent, int(got / ms), double(ms) / 1000.0, got == g.expected ? "\r\n" : "");
}

void fota_flash_thread_entry(uint32_t) {
    for (;;) {
        uint32_t got = 0;
        // Both bits can arrive in one wake-up. The data branch comes first below, so the last
        // piece is in write_buf before the finish branch flushes it.
        if (tx_event_flags_get(&g.event, kDataReady | kFinish, TX_OR_CLEAR, &got, TX_WAIT_FOREVER) != TX_SUCCESS) {
            blv_printf("[FOTA] %03d: %s(): fail to get event\r\n", __LINE__, "flash_thread_entry");
            // Set on this path too, since the caller waits for this bit without a timeout.
            tx_event_flags_set(&g.event, kWriterDone, TX_OR);
            return;
        }
        if (got & kDataReady) {
            uint32_t free_bits = 0;
            tx_event_flags_get(&g.event, kStagingFree, TX_OR_CLEAR, &free_bits, TX_WAIT_FOREVER);
            std::memcpy(g.write_buf + g.fill, g.staging, g.staging_len);
            g.fill += g.staging_len;
            g.received += g.staging_len;
            g.staging_len = 0;
            // kStagingFree returns the lock and kStagingConsumed says the piece was copied. The
            // callback needs both, so it cannot overwrite a piece that was not yet taken.
            tx_event_flags_set(&g.event, kStagingFree | kStagingConsumed, TX_OR);
            // Comes after the staging buffer is released, so the next piece can arrive during the
            // flash write. With 16,701 bytes gathered, 8 units (16,384 bytes) go out and 317 stay;
            // with 16,700 nothing is written, and one more full piece ends exactly at the buffer's
            // 25,050.
            if (g.fill > kWriteBytes - kPieceBytes) write_target(g.fill / kWriteUnit * kWriteUnit);
            progress();
        }
        if (got & kFinish) {
            // The remainder goes out whatever its length; this is the one write that need not be a
            // multiple of 2,048.
            write_target(g.fill);
            tx_event_flags_set(&g.event, kWriterDone, TX_OR);
            return;
        }
    }
}

void fota_head_callback(void *, int32_t state, void *response) {
    const auto *r = static_cast<const zvapi_Net_HTTPc_Response_t *>(response);
    if (state < 0) {
        blv_printf("[FOTA] %03d: HTTP Client Receive error: %s\r\n", __LINE__, blv_httpc_rx_error_name(state));
    } else if (state == 0 && r && r->length != 0 && r->data == nullptr && r->resp_Code / 100 == 2 &&
               r->length <= 0x7FFFFFFFu) {
        g.head_length = int32_t(r->length);
    } else {
        blv_printf("[FOTA] %03d: HTTP Client resp_Code error %d\r\n", __LINE__, r ? int(r->resp_Code) : 0);
        blv_printf("[FOTA] %03d: HTTP Client state=%d\r\n", __LINE__, int(state));
        blv_printf("[FOTA] %03d: HTTP Client length=%d\r\n", __LINE__, r ? int(r->length) : 0);
        blv_printf("[FOTA] %03d: HTTP Client data %s\r\n", __LINE__, r && r->data ? "not NULL" : "is NULL");
        g.head_length = -1;
    }
    // Must stay last: the waiting thread reads head_length as soon as this leaves 1.
    g.cb_state = state;
}

void fota_get_callback(void *slot, int32_t state, void *response) {
    if (slot == nullptr) {
        blv_printf("[FOTA] %03d: HTTP Client Demo arg error %d\r\n", __LINE__, int(state));
        return;
    }
    const auto *r = static_cast<const zvapi_Net_HTTPc_Response_t *>(response);
    if (r && r->header) {
        // A 200 carries the file from its first byte. When the range starts later, those bytes
        // would land at the wrong place in the target, so only 206 will do there.
        const bool ok = r->resp_Code == 206 || (r->resp_Code == 200 && g.range_start == 0);
        if (!ok) {
            g.refused = true;
            blv_printf("[FOTA] %03d: HTTP Client resp_Code error %d\r\n", __LINE__, int(r->resp_Code));
        }
    }
    if (r && r->data && r->length && !g.refused) {
        // The first test keeps the attempt inside the requested range, the second keeps the piece
        // inside the staging buffer. Neither cuts a piece short: the whole piece is dropped and
        // the attempt refused.
        if (g.attempt_bytes + r->length > g.attempt_limit || r->length > kPieceBytes) {
            g.refused = true;
            blv_printf("[FOTA] %03d: HTTP Client length=%d\r\n", __LINE__, int(r->length));
        } else {
            uint32_t got = 0;
            // Waits until the writer has taken the previous piece, which also slows the receiver
            // down to the speed of the flash.
            if (tx_event_flags_get(&g.event, kStagingFree | kStagingConsumed, TX_AND_CLEAR, &got, TX_WAIT_FOREVER) !=
                TX_SUCCESS) {
                blv_printf("[FOTA] %03d: fail to get buffer lock\r\n", __LINE__);
                g.refused = true;
            } else {
                std::memcpy(g.staging, r->data, r->length);
                g.staging_len = r->length;
                // Counted at hand-over, not when written, so the next attempt's range starts right
                // behind this piece.
                g.attempt_bytes += r->length;
                tx_event_flags_set(&g.event, kStagingFree | kDataReady, TX_OR);
            }
        }
    }
    if (state < 0) {
        blv_printf("[FOTA] %03d: HTTP Client Receive error: %s\r\n", __LINE__, blv_httpc_rx_error_name(state));
        static_cast<blv_httpc_slot *>(slot)->received = 0;
    }
    // Last again, so that the counters are final when the caller's poll sees the end.
    g.cb_state = state;
}

bool file_length(const char *path, int32_t *length) {
    efs_stat_info st{};
    // Only a regular file counts, and its size must fit the signed result.
    if (efs_stat(path, &st) != 0 || (st.st_mode & 0170000) != 0100000 || st.st_size > 0x7FFFFFFFu) return false;
    *length = int32_t(st.st_size);
    return true;
}

bool progress_names(const std::string &chk, const char *version) {
    char text[128] = {};
    int32_t n = 0;
    // A length below 128 leaves at least one zero of the cleared buffer behind the text, so strcmp
    // finds an end even if the file has none.
    if (!file_length(chk.c_str(), &n) || n <= 0 || n >= int32_t(sizeof text)) return false;
    if (efs_read_file(chk.c_str(), text, uint32_t(n)) != 0) return false;
    return std::strcmp(text, version) == 0;
}

// Opens the target; *have: bytes already there for a continued download.
bool open_target(int kind, const char *version, uint32_t *have) {
    const char *t = blv_fota_download_target(kind);
    const bool part = blv_fota_download_is_partition(kind);
    // Partition aliases get a "/" in front, while file targets already have one: "/llos.bin" gives
    // "/llos.bin.chk". blv_fota_download builds the same name when it removes the file.
    const std::string chk = (part ? std::string("/") : std::string()) + t + ".chk";
    *have = 0;
    bool resume = false;
    if (version) {
        if (part) {
            // For a slot the byte count comes from the partition's record, for a file from its
            // length. Either is believed only if the progress file names the same version, as the
            // bytes may otherwise belong to another package.
            const int32_t rec = blv_ftl_partition_record_get(t);
            resume = progress_names(chk, version) && rec > 0;
            if (resume) *have = uint32_t(rec);
        } else {
            int32_t len = 0;
            resume = progress_names(chk, version) && file_length(t, &len) && len > 0;
            if (resume) *have = uint32_t(len);
        }
        // Written with its terminating zero before any data arrives, so an interrupted first
        // attempt can already be continued.
        if (!resume) efs_write_file(chk.c_str(), version, uint32_t(std::strlen(version) + 1));
    }
    if (part) {
        if (!resume && fferase(t) != 0) {
            blv_printf("[FOTA] %03d: Failed to erase %s\r\n", __LINE__, t);
            return false;
        }
        g.part = ffopen(t, resume ? "a" : "w");
        if (!g.part) blv_printf("[FOTA] %03d: Failed to write data into %s partition\r\n", __LINE__, t);
        return g.part != nullptr;
    }
    efs_stat_info st{};
    if (!resume && efs_stat(t, &st) == 0 && efs_unlink(t) != 0)
        blv_printf("[FOTA] %03d: Failed to remove %s\r\n", __LINE__, t);
    // A continued file is opened for appending, which puts new pieces behind the bytes counted in
    // *have. A fresh one is also truncated, so a failed removal above is only logged.
    g.fd = efs_open(t, resume ? (EFS_O_WRONLY | EFS_O_APPEND) : (EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC), 0644);
    if (g.fd < 0) blv_printf("[FOTA] %03d: Failed to write data into %s\r\n", __LINE__, t);
    return g.fd >= 0;
}

}  // namespace

extern "C" {

const char *blv_fota_download_target(int kind) {
    if (blv_fota_download_is_partition(kind)) return blv_fota_target_partition(kind);
    // The empty table entries hold the places of the partition kinds, so that a kind can index the
    // table directly.
    return kind >= 0 && kind < int(std::size(kTargets)) ? kTargets[kind] : "";
}

int blv_fota_download_is_partition(int kind) { return kind == 0 || kind == 1 || kind == 4; }

int32_t blv_fota_content_length(const char *url) {
    Target t;
    if (!target_of(url, t)) return -1;
    uint32_t number = 0;
    g.head_length = -1;
    if (blv_httpc_new(t.connect.c_str(), t.port, kSessionTimeout, fota_head_callback, &number) != 0) {
        blv_printf("[FOTA] %03d: Failed to connect\r\n", __LINE__);
        return -1;
    }
    // Set before the request goes out; set afterwards, it could overwrite an end the callback had
    // already reported.
    g.cb_state = 1;
    int32_t length = -1;
    if (blv_httpc_request("head", number, t.path.c_str()) != 0) {
        blv_printf("[FOTA] %03d: Failed to request a GET command\r\n", __LINE__);
    } else {
        while (g.cb_state == 1) tx_thread_sleep(kSecond);
        length = g.cb_state == 0 ? g.head_length.load() : -1;
    }
    if (blv_httpc_disconnect(number) != 0) {
        blv_printf("[FOTA] %03d: Failed to disconnect client_num: %d\r\n", __LINE__, int(number));
        return -1;
    }
    return length;
}

int blv_fota_download(int kind, uint32_t offset, uint32_t length, const char *url, const char *version) {
    g.start_ms = get_uptime_msecs();
    g.expected = length;
    Target t;
    if (!target_of(url, t) || *blv_fota_download_target(kind) == '\0') return 0;
    // The sum is taken in 64 bits so that it cannot wrap, and kept within int32_t, which the log
    // lines below cast to.
    if (uint64_t(offset) + length > 0x7FFFFFFFu || length == 0) return 0;
    if (tx_event_flags_create(&g.event, "download_event") != TX_SUCCESS) {
        blv_printf("[FOTA] %03d: Failed to create download event handler\r\n", __LINE__);
        return 0;
    }
    // Both bits start set, or the callback's first wait would never return.
    tx_event_flags_set(&g.event, kStagingFree | kStagingConsumed, TX_OR);
    g.fill = g.staging_len = 0;
    g.write_failed = false;
    g.last_percent = -1;
    g.part = nullptr;
    g.fd = -1;
    // The control block is reused by each call and is cleared before the thread is created again.
    std::memset(static_cast<void *>(&g.flash), 0, sizeof g.flash);
    uint32_t have = 0;
    if (!open_target(kind, version, &have)) {
        tx_event_flags_delete(&g.event);
        return 0;
    }
    if (have > length) have = 0;   // a record longer than the range is not ours
    // Starts at the bytes already there, so that the final comparison with length holds for a
    // continued download too.
    g.received = have;
    if (tx_thread_create(&g.flash, "flash_thread", fota_flash_thread_entry, 0, g.flash_stack, kFlashStackBytes,
                         kPriority, kPriority, 0, 1) != TX_SUCCESS) {
        blv_printf("[FOTA] %03d: Failed to create flash_thread\r\n", __LINE__);
        tx_event_flags_delete(&g.event);
        if (g.part) ffclose(g.part);
        if (g.fd >= 0) efs_close(g.fd);
        return 0;
    }
    blv_thread_list_add(&g.flash);
    bool done = false;
    for (uint32_t attempt = 0; attempt < kAttempts && !done; ++attempt) {
        // The writer may still hold the last attempt's pieces: count what the
        // callback handed over instead.
        const uint32_t from = have;
        uint32_t number = 0;
        g.cb_state = 1;
        g.refused = false;
        g.attempt_bytes = 0;
        g.attempt_limit = length - from;
        // For offset 2048, length 10000 and 8350 bytes already handed over, the range starts at
        // 10398, 1650 bytes are allowed and the header reads "bytes=10398-12047".
        g.range_start = offset + from;
        if (blv_httpc_new(t.connect.c_str(), t.port, kSessionTimeout, fota_get_callback, &number) != 0) {
            blv_printf("[FOTA] %03d: Failed to connect\r\n", __LINE__);
        } else {
            blv_printf("[FOTA] %03d: FOTA: image = %d ~ %d, download %d ~ %d, size = %d\r\n", __LINE__, int(offset),
                       int(offset + length - 1), int(offset + from), int(offset + length - 1), int(length - from));
            char range[48];
            std::snprintf(range, sizeof range, "bytes=%u-%u", unsigned(offset + from), unsigned(offset + length - 1));
            if (blv_httpc_add_header_field(number, "Range", range) != 0) {
                blv_printf("[FOTA] %03d: Failed to add header field\r\n", __LINE__);
            } else if (blv_httpc_request("get", number, t.path.c_str()) != 0) {
                blv_printf("[FOTA] %03d: Failed to request a GET command\r\n", __LINE__);
            } else {
                while (g.cb_state == 1 && !g.refused) tx_thread_sleep(kSecond);
            }
            // Pieces accepted before a failure or refusal stay counted, as the writer already owns
            // them.
            have = from + g.attempt_bytes;
            // If the client cannot be disconnected there is no further attempt, and done stays
            // false.
            if (blv_httpc_disconnect(number) != 0) {
                blv_printf("[FOTA] %03d: Failed to disconnect client_num: %d\r\n", __LINE__, int(number));
                break;
            }
            // A response that ends without error but too short is not enough; the next attempt
            // asks for the rest.
            done = g.cb_state == 0 && !g.refused && have == length;
        }
        if (!done && attempt + 1 < kAttempts) {
            blv_printf("[FOTA] %03d: Download failed, retry after 1 seconds...\r\n", __LINE__);
            tx_thread_sleep(kSecond);
        }
    }
    // Sent after the last attempt, on success and failure alike, so that whatever was received is
    // written and can be continued later.
    tx_event_flags_set(&g.event, kFinish, TX_OR);
    uint32_t got = 0;
    tx_event_flags_get(&g.event, kWriterDone, TX_OR, &got, TX_WAIT_FOREVER);
    tx_event_flags_delete(&g.event);
    // ThreadX deletes only a completed or terminated thread, and the writer may not have returned
    // yet after setting its last bit.
    tx_thread_terminate(&g.flash);
    tx_thread_delete(&g.flash);
    // A failed close counts like a failed write.
    if (g.part && ffclose(g.part) != 0) g.write_failed = true;
    if (g.fd >= 0 && efs_close(g.fd) != 0) g.write_failed = true;
    g.part = nullptr;
    g.fd = -1;
    // Three views must agree: the client finished, no write failed, and the writer took every
    // byte.
    done = done && !g.write_failed && g.received == length;
    if (done && version) {
        const bool part = blv_fota_download_is_partition(kind);
        const std::string chk = (part ? std::string("/") : std::string()) + blv_fota_download_target(kind) + ".chk";
        // Removed only on success. After a failure it stays, and a later call with the same
        // version continues from it.
        efs_unlink(chk.c_str());
    }
    return done ? 1 : 0;
}

}  // extern "C"
