// HTTP file transfers. A download's body arrives in the HTTP client's
// callback, which hands each chunk to "flash_thread" through one receive
// buffer under the "download_event" handshake; that thread stages chunks
// and writes the file in 2,048-byte multiples.
//
// A response whose status is not 2xx (206 when a range was asked) fails
// the transfer and leaves no file; an upload body beyond the client's
// body limit is refused, never cut.
#include "blv_http_file.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "blv_http_file_testing.h"
#include "blv_guarded_stack.h"
#include "blv_httpc.h"
#include "blv_ipc.h"
#include "blv_module_log.h"
#include "blv_print.h"
#include "efs.h"
#include "http_response.h"
#include "zv_rtos.h"

// Moves one file at a time over HTTP on a thread of its own. at_startFileTransfer copies its
// arguments into a Request and starts transfer_thread, which runs the download or the upload and
// reports the result through the callback. A download asks for the size first, then lets http_cb
// pass body chunks to flash_thread, while download_data waits for the end on "http_event". An
// upload builds its whole body in memory and polls for the answer. Progress and hand-over data
// live in the single State g, so two transfers must not overlap.
#define FILE_LOG(fmt, ...) BLV_MODULE_LOG(BLV_LOG_NETWORK, fmt, ##__VA_ARGS__)

namespace {

constexpr uint32_t kPriority = 152, kFileStackBytes = 12288, kFlashStackBytes = 4096;
constexpr uint32_t kPollTicks = 100, kStopWaitTicks = 100;
constexpr uint32_t kSessionTimeout = 3600;
// kDownloadChunk has to stay within BLV_FILE_CHUNK_BYTES (2048 against 8350), because http_cb cuts
// a longer chunk and fails the transfer.
constexpr uint32_t kUploadBodyLimit = 10000, kHeaderLimit = 350, kDownloadChunk = 2048;
constexpr const char *kBoundary = "vandoru";
// "download_event"
constexpr uint32_t kBufferFree = 0x1, kChunkReady = 0x2, kChunkTaken = 0x4, kBodyDone = 0x8, kFlashDone = 0x10;

// Holds copies, so the caller's strings may go once at_startFileTransfer returns. Each path keeps
// at most 191 characters. The object passes through g.request to transfer_thread, which deletes
// it; if the thread is not started, the starter does.
struct Request {
    blv_file_callback cb = nullptr;
    char local[BLV_FILE_PATH_MAX] = {};
    char remote[BLV_FILE_PATH_MAX] = {};
    uint8_t mode = 0;
};


// The atomics are shared by the client's callbacks, the transfer's threads and at_queryTransfer.
// chunk and chunk_len have no lock of their own: the "download_event" bits decide who may touch
// them. staging and fill belong to flash_thread while it runs.
struct State {
    // -1 while a size query has found nothing yet; at_queryTransfer shows that, like 0, as no
    // progress.
    std::atomic<int32_t> total{0};
    std::atomic<uint32_t> transferred{0};
    // Set to 1 before a request and overwritten by the callbacks: 0 is a finished response, a
    // negative value a receive error.
    std::atomic<int32_t> cb_state{0};
    std::atomic<uint32_t> status{0};
    std::atomic<bool> bad_status{false};
    bool range = false;
    uint32_t body_count = 0;

    TX_THREAD file_thread{}, flash{};
    bool file_made = false;
    blv_guarded_stack<kFileStackBytes> file_stack{};
    alignas(8) uint8_t flash_stack[kFlashStackBytes];
    Request *request = nullptr;

    TX_EVENT_FLAGS_GROUP http_event{}, download_event{};
    bool http_event_made = false;

    uint8_t chunk[BLV_FILE_CHUNK_BYTES];
    uint32_t chunk_len = 0;
    uint8_t staging[BLV_FILE_STAGING_BYTES];
    uint32_t fill = 0;
    int fd = -1;
    bool write_failed = false;
};
State g;

blv_file_testing_writes g_writes;

// A range request needs exactly 206: a 200 would bring the whole file, which would then be
// appended to the part already there.
bool status_ok(uint32_t code, bool range) { return range ? code == 206 : code >= 200 && code < 300; }

// Accepts regular files only (type bits 0100000 under the mask 0170000) and refuses sizes that do
// not fit the int32_t length.
bool file_length(const char *path, int32_t *length) {
    efs_stat_info st{};
    if (efs_stat(path, &st) != 0 || (st.st_mode & 0170000) != 0100000 || st.st_size > 0x7FFFFFFFu) return false;
    *length = int32_t(st.st_size);
    return true;
}

// Looks first, so that a missing file is not logged as a failed removal.
void remove_if_present(const char *path) {
    efs_stat_info st{};
    if (efs_stat(path, &st) == 0 && efs_unlink(path) != 0) FILE_LOG("%s: Failed to remove %s\r\n", "http_file", path);
}

std::string session_path(const char *local) { return std::string(local) + ".chk"; }

// Writes the first n staged bytes to the file. One file-system call may take
// fewer bytes than it is given (the flash file system moves at most 16 pages
// a call), so the rest follows until all are written or a call takes none.
void write_staged(uint32_t n) {
    if (n == 0) return;
    uint32_t done = 0;
    while (g.fd >= 0 && done < n) {
        const int32_t w = efs_write(g.fd, g.staging + done, n - done);
        if (w <= 0) break;
        done += uint32_t(w);
    }
    // A short write is only noted here; download_data turns it into a failed transfer once
    // flash_thread has finished.
    if (done != n) g.write_failed = true;
    g_writes.sizes.push_back(n);
    // Moves the unwritten rest to the front, where the next chunk is added. The regions can
    // overlap, hence memmove.
    std::memmove(g.staging, g.staging + n, g.fill - n);
    g.fill -= n;
}

void flash_thread(uint32_t) {
    for (;;) {
        uint32_t got = 0;
        if (tx_event_flags_get(&g.download_event, kChunkReady | kBodyDone, TX_OR_CLEAR, &got, TX_WAIT_FOREVER) !=
            TX_SUCCESS) {
            // kFlashDone is set on this path too, because download_data waits for it without a
            // time limit.
            FILE_LOG("%s: fail to get event\r\n", "flash_thread");
            tx_event_flags_set(&g.download_event, kFlashDone, TX_OR);
            return;
        }
        if (got & kChunkReady) {
            tx_event_flags_get(&g.download_event, kBufferFree, TX_OR_CLEAR, &got, TX_WAIT_FOREVER);
            const uint32_t n = std::min<uint32_t>(g.chunk_len, BLV_FILE_STAGING_BYTES - g.fill);
            std::memcpy(g.staging + g.fill, g.chunk, n);
            g.fill += n;
            // Counts bytes when they are staged, so progress can run ahead of what is in the file.
            g.transferred += n;
            if (n < g.chunk_len) g.write_failed = true;   // never happens within the chunk limit
            // Must come before the flags below: once they are set, http_cb may store the next
            // chunk and its length.
            g.chunk_len = 0;
            tx_event_flags_set(&g.download_event, kBufferFree | kChunkTaken, TX_OR);
            // Writes as soon as a full chunk might no longer fit, that is above 25050 - 8350 =
            // 16700 bytes. With 17000 staged, 8 units or 16384 bytes go out and 616 stay. At 16700
            // or less, another 8350 still fit.
            if (g.fill > BLV_FILE_STAGING_BYTES - BLV_FILE_CHUNK_BYTES)
                write_staged(g.fill / BLV_FILE_WRITE_UNIT * BLV_FILE_WRITE_UNIT);
        }
        if (got & kBodyDone) {
            // A chunk handed over together with the end is staged above first.
            write_staged(g.fill);
            // Set after the last write, since download_data then closes the file and reads
            // write_failed.
            tx_event_flags_set(&g.download_event, kFlashDone, TX_OR);
            return;
        }
    }
}

// Responses without a header leave the status alone. Once bad_status is set it stays set for the
// rest of the download, so later chunks are dropped too; download_data clears it before the next
// request.
void note_status(const zvapi_Net_HTTPc_Response_t *r) {
    if (r == nullptr || r->header == nullptr) return;
    g.status = r->resp_Code;
    if (!status_ok(r->resp_Code, g.range)) {
        g.bad_status = true;
        FILE_LOG("%s: Receive error: status %d\r\n", "http_cb", int(r->resp_Code));
    }
}

// The upload's callback: its status and state.
void upload_cb(void *, int32_t state, void *response) {
    const auto *r = static_cast<const zvapi_Net_HTTPc_Response_t *>(response);
    if (r != nullptr && r->header != nullptr) g.status = r->resp_Code;
    // Stored last: the upload's wait ends when this leaves 1, and the status is read right after.
    g.cb_state = state;
}

// Sends a HEAD request and waits for http_cb_header to fill in g.total. Returns 0 only if a length
// was found; a reported length of 0 leaves -1 in place and counts as failure.
int size_query(const blv_url &u, const std::string &connect, uint16_t port, const std::string &path) {
    g.total = -1;
    uint32_t number = 0;
    if (blv_httpc_new(connect.c_str(), port, kSessionTimeout, http_cb_header, &number) != 0) return 1;
    // Set before the request goes out, so that an early callback's result is not overwritten. Any
    // other value ends the wait below.
    g.cb_state = 1;
    if (blv_httpc_request("head", number, path.c_str()) != 0) {
        blv_httpc_disconnect(number);
        return 1;
    }
    while (g.cb_state == 1) tx_thread_sleep(kPollTicks);
    blv_httpc_disconnect(number);
    (void)u;
    return g.total != -1 ? 0 : 1;
}

// Starts flash_thread before the file is opened, so every later path, even a failed open, goes
// through the shutdown at the end. Returns 0 only if the response completed with an accepted
// status and all staged bytes were written.
int download_data(const std::string &connect, uint16_t port, const std::string &path, const char *local) {
    if (tx_event_flags_create(&g.download_event, "download_event") != TX_SUCCESS) {
        FILE_LOG("%s: Failed to create download event handler\r\n", "http_download");
        return 1;
    }
    // Both bits together mean an empty buffer whose last chunk was taken. http_cb waits for the
    // pair, so without them the first chunk would block.
    tx_event_flags_set(&g.download_event, kBufferFree | kChunkTaken, TX_OR);
    g.fill = 0;
    g.chunk_len = 0;
    g.write_failed = false;
    std::memset(static_cast<void *>(&g.flash), 0, sizeof g.flash);
    if (tx_thread_create(&g.flash, "flash_thread", flash_thread, 0, g.flash_stack, kFlashStackBytes, kPriority,
                         kPriority, 0, 1) != TX_SUCCESS) {
        FILE_LOG("%s: Failed to create flash_thread\r\n", "http_download");
        tx_event_flags_delete(&g.download_event);
        return 1;
    }
    blv_thread_list_add(&g.flash);
    // Resume decision: only a matching session file and a non-empty file.
    const std::string session = session_path(local);
    uint8_t check[32] = {}, want[32] = {};
    int32_t have = 0;
    const bool resume = efs_read_file(session.c_str(), check, sizeof check) == 0 &&
                        std::memcmp(check, want, sizeof check) == 0 && file_length(local, &have) && have > 0;
    g.transferred = resume ? uint32_t(have) : 0;
    if (!resume) {
        efs_write_file(session.c_str(), want, sizeof want);
        remove_if_present(local);
    }
    g.fd = efs_open(local, resume ? (EFS_O_WRONLY | EFS_O_APPEND) : (EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC), 0644);
    int rc = 1;
    uint32_t number = 0;
    if (g.fd < 0) {
        FILE_LOG("%s: Failed to write data into %s\r\n", "http_download", local);
    } else {
        g.cb_state = 1;
        // These are cleared before the request because note_status judges the first response
        // against range and keeps bad_status once set.
        g.range = resume;
        g.bad_status = false;
        g.status = 0;
        g.body_count = 0;
        if (blv_httpc_new(connect.c_str(), port, kSessionTimeout, http_cb, &number) != 0) {
            FILE_LOG("%s: Failed to connect\r\n", "http_download");
        } else {
            // With 4096 bytes in the file the header asks for "bytes=4096-", and the append mode
            // of the open above puts the answer right behind them.
            if (resume) {
                char range[32];
                std::snprintf(range, sizeof range, "bytes=%d-", int(have));
                blv_httpc_add_header_field(number, "Range", range);
                FILE_LOG("%s: Resuming transfer partial content from %d\r\n", "http_download", int(have));
            } else {
                blv_httpc_clear_header(number);
            }
            if (blv_httpc_request("get", number, path.c_str()) == 0) {
                uint32_t got = 0;
                // A stop requested earlier, for example during the size query, is still set in the
                // group and ends this wait at once.
                tx_event_flags_get(&g.http_event, EVENT_HTTP_ERROR | EVENT_HTTP_INTERRUPT | EVENT_HTTP_DONE,
                                   TX_OR_CLEAR, &got, TX_WAIT_FOREVER);
                if (got & EVENT_HTTP_INTERRUPT) {
                    FILE_LOG("%s: Receive EVENT_HTTP_INTERRUPT, interrupt http\r\n", "http_download");
                } else if (got & EVENT_HTTP_ERROR) {
                    FILE_LOG("%s: Receive EVENT_HTTP_ERROR\r\n", "http_download");
                    tx_event_flags_set(&g.http_event, EVENT_HTTP_LOCK, TX_OR);
                } else {
                    FILE_LOG("%s: Receive EVENT_HTTP_DONE\r\n", "http_download");
                }
                // Several bits can arrive together, so a stop or an error outweighs a completed
                // response.
                if ((got & (EVENT_HTTP_INTERRUPT | EVENT_HTTP_ERROR)) == 0 && g.cb_state == 0 && !g.bad_status)
                    rc = 0;
            }
            if (blv_httpc_disconnect(number) != 0)
                FILE_LOG("%s: Failed to disconnect client_num: %d\r\n", "http_download", int(number));
        }
    }
    // Reached on failures as well: flash_thread is waiting on "download_event" and has to finish
    // before that group is deleted.
    tx_event_flags_set(&g.download_event, kBodyDone, TX_OR);
    uint32_t got = 0;
    tx_event_flags_get(&g.download_event, kFlashDone, TX_OR, &got, TX_WAIT_FOREVER);
    tx_event_flags_delete(&g.download_event);
    // After setting kFlashDone the thread may not have returned yet; ThreadX deletes only a
    // terminated or completed thread.
    tx_thread_terminate(&g.flash);
    tx_thread_delete(&g.flash);
    if (g.fd >= 0) efs_close(g.fd);
    g.fd = -1;
    // Checked this late because the last staged bytes are written only after kBodyDone.
    if (rc == 0 && g.write_failed) rc = 1;
    if (rc == 0) efs_unlink(session.c_str());
    return rc;
}

// Owns the parsed URL and frees it on every return path. Pass it by reference: a copy would free
// the same pointer twice.
struct Target {
    blv_url *url = nullptr;
    std::string connect, path;
    uint16_t port = 80;
    ~Target() { blv_url_free(url); }
};

bool target_of(const char *remote, Target &t, bool with_query) {
    t.url = blv_url_parse(remote);
    if (t.url == nullptr) {
        char shown[256];
        blv_url_printable(remote, shown, sizeof shown);
        FILE_LOG("%s: Invliad URL: [%s]\r\n", "http_file", shown);
        return false;
    }
    t.connect = std::string(t.url->scheme) + "://" + t.url->host;
    t.port = t.url->port && *t.url->port ? uint16_t(std::strtoul(t.url->port, nullptr, 10)) : 80;
    t.path = std::string("/") + (t.url->path ? t.url->path : "");
    if (with_query && t.url->query) t.path += std::string("?") + t.url->query;
    return true;
}

// Takes over the Request, keeps "http_event" alive for the length of the transfer and reports one
// result. If the event group cannot be made, the result stays BLV_FILE_FAILED.
void transfer_thread(uint32_t) {
    Request *r = g.request;
    g.request = nullptr;
    int32_t rc = BLV_FILE_FAILED;
    if (tx_event_flags_create(&g.http_event, "http_event") != TX_SUCCESS) {
        FILE_LOG("%s: Failed to create http event handler\r\n", "http_file_thread");
    } else {
        g.http_event_made = true;
        tx_event_flags_set(&g.http_event, EVENT_HTTP_LOCK, TX_OR);
        int32_t length = 0;
        if (r->mode == 0) {
            remove_if_present(r->local);
            rc = http_download(r->remote, r->local);
            // A failed or stopped download leaves neither a partial file nor its ".chk" session
            // file.
            if (rc != 0) {
                remove_if_present(r->local);
                remove_if_present(session_path(r->local).c_str());
            }
        } else if (r->mode == 1) {
            rc = file_length(r->local, &length) ? http_upload_zvapi(r->remote, r->local, length) : BLV_FILE_SIZE_FAILED;
        } else {
            rc = BLV_FILE_BAD_MODE;
        }
        // Cleared before the delete, because at_stopFileTransfer tests it before it uses the
        // group.
        g.http_event_made = false;
        tx_event_flags_delete(&g.http_event);
    }
    // Runs on this thread, after the event group is gone, so a stop call made from the callback
    // just logs and returns.
    if (r->cb) r->cb(rc);
    delete r;
    // Compares against the guards written before the thread started; an overrun is logged only
    // after the transfer has ended.
    if (!g.file_stack.guards_intact()) FILE_LOG("%s: over stack, stop it\n\r", "http_file_thread");
}

}  // namespace

extern "C" {

// Runs once for each piece of the response: it judges the status, hands over the data and then
// reports the state. Data is passed on before the end is signalled, so a last chunk that comes
// with state 0 is not lost.
void http_cb(void *ctx, int32_t state, void *response) {
    if (ctx == nullptr) {
        FILE_LOG("%s: arg error %d\r\n", __func__, int(state));
        return;
    }
    const auto *r = static_cast<const zvapi_Net_HTTPc_Response_t *>(response);
    note_status(r);
    if (r != nullptr && r->length != 0 && r->data != nullptr && !g.bad_status) {
        uint32_t got = 0;
        // Blocks the client until flash_thread has copied the previous chunk. kBufferFree alone is
        // not enough: it is set again below as soon as the buffer is filled, while kChunkTaken
        // comes back only after the copy.
        if (tx_event_flags_get(&g.download_event, kBufferFree | kChunkTaken, TX_AND_CLEAR, &got, TX_WAIT_FOREVER) !=
            TX_SUCCESS) {
            FILE_LOG("%s: fail to get buffer lock\r\n", __func__);
        } else {
            const uint32_t n = std::min<uint32_t>(r->length, BLV_FILE_CHUNK_BYTES);
            std::memcpy(g.chunk, r->data, n);
            g.chunk_len = n;
            // The cut bytes would leave a gap in the file, so the transfer is marked as failed.
            if (n < r->length) g.write_failed = true;
            tx_event_flags_set(&g.download_event, kBufferFree | kChunkReady, TX_OR);
            g.body_count += n;
        }
    }
    // Stored before the flags below, since download_data checks it as soon as it wakes.
    g.cb_state = state;
    if (state < 0) {
        FILE_LOG("\r\n");
        FILE_LOG("%s: Receive error: %s\r\n", __func__, blv_httpc_rx_error_name(state));
        g.body_count = 0;
        tx_event_flags_set(&g.http_event, EVENT_HTTP_ERROR, TX_OR);
    } else if (state == 0) {
        g.body_count = 0;
        // A refused response ends the transfer as a failure; a complete
        // one (also an empty file) as done.
        tx_event_flags_set(&g.http_event, g.bad_status ? EVENT_HTTP_ERROR : EVENT_HTTP_DONE, TX_OR);
    }
}

// The size counts only from a finished response that has a length but no data, and only up to
// 0x7FFFFFFF, the most that g.total can hold.
void http_cb_header(void *, int32_t state, void *response) {
    const auto *r = static_cast<const zvapi_Net_HTTPc_Response_t *>(response);
    if (state < 0) {
        FILE_LOG("%s: Receive error: %s\r\n", __func__, blv_httpc_rx_error_name(state));
        g.body_count = 0;
    } else if (state == 0 && r != nullptr && r->length != 0 && r->data == nullptr && r->length <= 0x7FFFFFFFu) {
        g.total = int32_t(r->length);
    }
    // Stored after g.total, because size_query reads the total once this leaves 1.
    g.cb_state = state;
}

// Runs the size query and the transfer between one start and one stop of the client. Once the
// start has succeeded, every path reaches the stop.
int http_download(const char *remote, const char *local) {
    if (blv_httpc_start() != 0) {
        FILE_LOG("%s: Failed to start httpc\r\n", __func__);
        return BLV_FILE_FAILED;
    }
    // Chunks are kept within what the staging buffer takes.
    blv_httpc_set_limits(kDownloadChunk, kHeaderLimit);
    int rc = BLV_FILE_OK;
    Target t;
    if (!target_of(remote, t, true) || size_query(*t.url, t.connect, t.port, t.path) != 0) {
        FILE_LOG("%s: Failed to get data length\r\n", __func__);
        rc = BLV_FILE_SIZE_FAILED;
    } else if (download_data(t.connect, t.port, t.path, local) != 0) {
        FILE_LOG("%s: Failed to download data: %s\r\n", __func__, local);
        rc = BLV_FILE_FAILED;
    }
    // A failed stop turns even a complete download into a failure, and transfer_thread then
    // removes the file.
    if (blv_httpc_stop() != 0) rc = BLV_FILE_FAILED;
    return rc;
}

// Sends the file as one multipart form field from a single buffer. The chain of conditions stops
// at the first step that fails, and the shared end frees the buffer and stops the client.
int http_upload_zvapi(const char *remote, const char *local, int32_t length) {
    g.total = length;
    if (blv_httpc_start() != 0) return BLV_FILE_FAILED;
    int rc = BLV_FILE_FAILED;
    Target t;
    uint32_t number = 0;
    std::string name = local;
    // Keeps what follows the last slash, so "/data/log.txt" is sent as "log.txt"; a name without a
    // slash is kept whole.
    name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    const std::string head = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                             name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    const std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
    // The limit covers the framing too. For "log.txt" the head takes 118 bytes and the tail 15, so
    // the largest file that passes is 10000 - 133 = 9867 bytes.
    const size_t body_size = head.size() + size_t(length) + tail.size();
    // Starts as null so that the shared free at the end also suits the paths that never allocate.
    char *body = nullptr;
    if (!target_of(remote, t, false)) {
    } else if (blv_httpc_set_limits(kUploadBodyLimit, kHeaderLimit) != 0) {
        FILE_LOG("%s: Failed to set config\r\n", __func__);
    } else if (body_size > kUploadBodyLimit) {
        // The client would send only the first part of the body.
        FILE_LOG("%s: Failed to setbody: %d bytes above the limit\r\n", __func__, int(body_size));
    } else if ((body = static_cast<char *>(std::malloc(body_size))) == nullptr) {
        FILE_LOG("%s: malloc error\r\n", __func__);
    } else if (blv_httpc_new(t.connect.c_str(), t.port, kSessionTimeout, upload_cb, &number) != 0) {
    } else {
        std::memcpy(body, head.data(), head.size());
        const int fd = efs_open(local, EFS_O_RDONLY, 0);
        // Fewer bytes than the length measured earlier, as when the file has shrunk meanwhile,
        // count as a failed read, and nothing is sent.
        const bool read_ok = fd >= 0 && efs_read(fd, body + head.size(), uint32_t(length)) == length;
        if (fd < 0) FILE_LOG("%s: Failed to open file: %s\r\n", __func__, local);
        else if (!read_ok) FILE_LOG("%s: Failed to read file: %s\r\n", __func__, local);
        if (fd >= 0 && efs_close(fd) != 0) FILE_LOG("%s: Failed to close file\r\n", __func__);
        std::memcpy(body + head.size() + length, tail.data(), tail.size());
        const std::string type = std::string("multipart/form-data; boundary=") + kBoundary;
        g.status = 0;
        if (!read_ok) {
        } else if (blv_httpc_add_header_field(number, "Content-Type", type.c_str()) != 0) {
            FILE_LOG("%s: Failed to add Content-Type\r\n", __func__);
        } else if (blv_httpc_set_body(number, body, uint32_t(body_size)) != 0) {
            FILE_LOG("%s: Failed to setbody\r\n", __func__);
        } else {
            g.cb_state = 1;
            if (blv_httpc_request("post", number, t.path.c_str()) != 0) {
                FILE_LOG("%s: Failed to request a POST command\r\n", __func__);
            } else {
                while (g.cb_state == 1) tx_thread_sleep(kPollTicks);
                // Set only when the wait is over, so an upload's progress jumps from 0 to 100 for
                // a file that is not empty.
                g.transferred = uint32_t(length);
                if (g.cb_state == 0 && status_ok(g.status, false)) rc = BLV_FILE_OK;
            }
        }
        blv_httpc_disconnect(number);
    }
    // Freed after the wait and the disconnect, so the buffer outlives the request even if the
    // client keeps the pointer.
    std::free(body);
    if (blv_httpc_stop() != 0) rc = BLV_FILE_FAILED;
    return rc;
}

// Returns once the thread is created; the result comes later through cb. If the previous transfer
// still occupies the thread, cb is called from here with BLV_FILE_BUSY.
void at_startFileTransfer(blv_file_callback cb, const char *local, const char *remote, uint8_t mode) {
    if (local == nullptr || remote == nullptr || cb == nullptr) {
        FILE_LOG("%s: local or remote or callback is NULL\r\n", __func__);
        return;
    }
    auto *r = new (std::nothrow) Request;
    if (r == nullptr) return;
    char shown[256];
    blv_url_printable(remote, shown, sizeof shown);
    FILE_LOG("%s: local: %s, remote: %s, mode: %d\r\n", __func__, local, shown, int(mode));
    g.total = 0;
    g.transferred = 0;
    std::snprintf(r->local, sizeof r->local, "%s", local);
    std::snprintf(r->remote, sizeof r->remote, "%s", remote);
    r->mode = mode;
    r->cb = cb;
    uint32_t state = 0;
    const blv_thread_reuse reuse = blv_thread_take(g.file_thread, g.file_made, &state);
    if (reuse == blv_thread_reuse::busy)
        FILE_LOG("%s: http file thread is running or something wrong! thread_state=%u\r\n", __func__,
                 unsigned(state));
    else if (reuse == blv_thread_reuse::failed)
        FILE_LOG("%s: Delete http file thread FAILED!\r\n", __func__);
    else if (state == TX_COMPLETED)
        FILE_LOG("%s: http file thread is used and completed!\r\n", __func__);
    // No thread has taken the request on this path, so it is deleted here, and cb runs on the
    // caller's thread.
    if (reuse != blv_thread_reuse::free) {
        delete r;
        cb(reuse == blv_thread_reuse::busy ? BLV_FILE_BUSY : BLV_FILE_FAILED);
        return;
    }
    // Filled before the thread exists, since transfer_thread checks these guards at its end.
    g.file_stack.fill_guards();
    // Set before the create call: the thread starts by itself and reads the pointer first.
    g.request = r;
    const uint32_t rc = tx_thread_create(&g.file_thread, "HTTP File Thread", transfer_thread, 0, g.file_stack.body,
                                         kFileStackBytes, kPriority, kPriority, 0, 1);
    if (rc != TX_SUCCESS) {
        FILE_LOG("%s: Failed to start http file thread: 0x%02X\r\n", __func__, unsigned(rc));
        g.request = nullptr;
        delete r;
        return;
    }
    g.file_made = true;
    blv_thread_list_add(&g.file_thread);
}

// Asks a running download to end; download_data is the reader of the interrupt bit. The call does
// not wait for the transfer to finish, so the callback still comes later.
void at_stopFileTransfer(void) {
    uint32_t got = 0;
    // Taking EVENT_HTTP_LOCK makes a repeated stop wait up to 100 ticks and then give up if the
    // bit has not been set again.
    if (!g.http_event_made ||
        tx_event_flags_get(&g.http_event, EVENT_HTTP_LOCK, TX_OR_CLEAR, &got, kStopWaitTicks) != TX_SUCCESS) {
        FILE_LOG("%s: fail to get event\r\n", __func__);
        return;
    }
    tx_event_flags_set(&g.http_event, EVENT_HTTP_INTERRUPT, TX_OR);
    FILE_LOG("%s: Set EVENT_HTTP_INTERRUPT\r\n", __func__);
}

void at_queryTransfer(uint8_t *progress) {
    if (progress == nullptr) {
        FILE_LOG("%s: progress is NULL\r\n", __func__);
        return;
    }
    // Read once, so that the zero test and the division see the same value. 1000 of 3000 bytes
    // give 33. The product is 64 bits wide, as 32 bits would overflow above 42,949,672 bytes, and
    // the result is capped at 100.
    const int32_t total = g.total;
    *progress = total <= 0 ? 0 : uint8_t(std::min<uint64_t>(100, uint64_t(g.transferred) * 100 / uint32_t(total)));
}

}  // extern "C"

const blv_file_testing_writes &blv_http_file_testing_writes() { return g_writes; }

// Only wipes the records and ends no thread, so no transfer may be running in the current kernel
// when it is called. The event groups need no reset, because each transfer creates its own.
void blv_http_file_testing_forget() {
    std::memset(static_cast<void *>(&g.file_thread), 0, sizeof g.file_thread);
    std::memset(static_cast<void *>(&g.flash), 0, sizeof g.flash);
    g.file_made = false;
    g.http_event_made = false;
    g.request = nullptr;
    g.total = 0;
    g.transferred = 0;
    g_writes.sizes.clear();
}
