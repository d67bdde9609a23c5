// HTTP form transfers: the module's form copied, written as one multipart
// POST over a TCP socket by "HTTP Form Thread", and the response read by
// "Recv Thread" while the sender waits, so the socket is closed only once
// the receiver has let go of it.
//
// Only "http://" URLs are taken (the form goes out in clear), and the
// response's values are read only within the bytes received and the body
// only as far as both what arrived and Content-Length reach.
#include "blv_http_form.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "blv_guarded_stack.h"
#include "blv_httpc.h"
#include "blv_ipc.h"
#include "blv_loop.h"
#include "blv_module_log.h"
#include "blv_print.h"
#include "blv_http_form_testing.h"
#include "efs.h"
#include "net_text.h"
#include "socket.h"
#include "zv_rtos.h"
#include "zvapi_dnsc.h"

// Posts a multipart form from one thread while a second thread reads the answer from the same
// socket. at_startFormTransfer copies the form, makes sure the form thread is free and hands the
// copy over in g.request; run_form then connects and sends. The two threads share the socket and
// context in g and keep in step through three event flags. blv_InitHttpFormReceiver has to run
// before a transfer, because a connected sender waits without limit for the receiver. The length
// sent in the header is computed beforehand, so blv_form_content_length and send_form must agree
// to the byte.
#define FORM_LOG(fmt, ...) BLV_MODULE_LOG(BLV_LOG_NETWORK, fmt, ##__VA_ARGS__)

namespace {

constexpr uint32_t kPriority = 152, kFormStackBytes = 12288, kRecvStackBytes = 8192;
// The sender sets kStarted once connected and kSent when it has finished sending, successfully or
// not; the receiver answers kSent with kStopped. Each wait clears the flag it was waiting for, so
// the next transfer starts with none left over.
constexpr uint32_t kStarted = 0x1, kSent = 0x2, kStopped = 0x4;
// The receiver selects in short slices: the sender's end (0x2) is looked at
// after each one, so a response that came before the form was all sent no
// longer leaves the receiver, and the sender waiting for it, in a select of a
// minute on a quiet socket.
constexpr int32_t kSelectSliceMs = 100;
constexpr uint32_t kPauseTicks = 50;
constexpr uint32_t kFileBlock = 4096;

// Made by at_startFormTransfer and, once the thread runs, owned and deleted by form_thread.
struct Request {
    blv_form_callback cb = nullptr;
    blv_form form{};
    uint32_t context = 0;
};


// The form thread writes socket and context before it sets kStarted, and the receiver reads them
// only after that flag; no other lock protects them.
struct State {
    TX_THREAD form_thread{}, recv_thread{};
    bool form_made = false, recv_made = false;
    blv_guarded_stack<kFormStackBytes> form_stack{};
    alignas(8) uint8_t recv_stack[kRecvStackBytes];
    TX_EVENT_FLAGS_GROUP events{};
    bool events_made = false;
    int32_t socket = 0;   // the form thread's socket, read by the receiver
    uint32_t context = 0;
    Request *request = nullptr;   // handed to the form thread (one transfer at a time)
};
State g;

// Null comes back both for a null source and when memory runs out, so callers look at the source
// to tell the two apart.
char *dup_text(const char *s) {
    if (s == nullptr) return nullptr;
    const size_t n = std::strlen(s);
    auto *p = static_cast<char *>(std::malloc(n + 1));
    if (p != nullptr) std::memcpy(p, s, n + 1);
    return p;
}

// Also takes a form that was copied only in part: null parts and null texts are skipped. The form
// is emptied at the end, so a second call does nothing.
void free_form(blv_form &f) {
    for (int16_t i = 0; f.parts != nullptr && i < f.count; ++i) {
        blv_form_part *p = f.parts[i];
        if (p == nullptr) continue;
        for (char *t : {p->name, p->content_type, p->file_name, p->value}) std::free(t);
        std::free(p);
    }
    std::free(f.parts);
    std::free(f.url);
    std::free(f.boundary);
    f = blv_form{};
}

// Only a regular file has a size here; a directory gives -1 just as a missing path does.
int64_t file_size(const char *path) {
    efs_stat_info st{};
    if (path == nullptr || efs_stat(path, &st) != 0 || (st.st_mode & 0170000) != 0100000) return -1;
    return int64_t(st.st_size);
}

// A copy owned by the transfer: 0, 1 a file part's file is missing, 4 no memory.
int copy_form(const blv_form &from, blv_form &to) {
    to.url = dup_text(from.url);
    to.boundary = dup_text(from.boundary);
    if ((from.url && !to.url) || (from.boundary && !to.boundary)) return BLV_FORM_NO_MEMORY;
    // A negative count or a missing list is treated as no parts. That is not an error at this
    // point: run_form later answers BLV_FORM_BAD_FORM for it.
    const int16_t count = from.parts != nullptr && from.count > 0 ? from.count : 0;
    FORM_LOG("[%s/%d] form size: %d\n\r", "at_startFormTransfer", __LINE__, int(count));
    if (count == 0) return 0;
    to.parts = static_cast<blv_form_part **>(std::calloc(size_t(count), sizeof(blv_form_part *)));
    if (to.parts == nullptr) return BLV_FORM_NO_MEMORY;
    // Set before the parts are filled. The list is zeroed, so free_form can walk all of it even
    // when the copy stops halfway, which leaves the cleanup to the caller.
    to.count = count;
    for (int16_t i = 0; i < count; ++i) {
        const blv_form_part *src = from.parts[i];
        // The gap stays null in the copy, and run_form or blv_form_content_length refuses the form
        // because of it.
        if (src == nullptr) continue;
        auto *p = static_cast<blv_form_part *>(std::calloc(1, sizeof(blv_form_part)));
        if (p == nullptr) return BLV_FORM_NO_MEMORY;
        to.parts[i] = p;
        p->kind = src->kind;
        p->name = dup_text(src->name);
        p->content_type = dup_text(src->content_type);
        p->file_name = dup_text(src->file_name);
        p->value = dup_text(src->value);
        if ((src->name && !p->name) || (src->content_type && !p->content_type) ||
            (src->file_name && !p->file_name) || (src->value && !p->value))
            return BLV_FORM_NO_MEMORY;
        // Checked while still in the caller's call, so a missing file is reported before any
        // thread or connection exists.
        if (p->kind == BLV_FORM_FILE && p->value != nullptr && file_size(p->value) < 0) {
            FORM_LOG("[%s/%d] file %s doesn't exist \n\r", "at_startFormTransfer", __LINE__, p->value);
            return BLV_FORM_NO_FILE;
        }
    }
    return 0;
}

// ---- sending -------------------------------------------------------------------------------

bool send_all(int32_t fd, const void *data, size_t n) {
    const auto *p = static_cast<const uint8_t *>(data);
    while (n > 0) {
        const int32_t k = zvapi_send(fd, p, int32_t(std::min<size_t>(n, 0x7FFFFFFF)), 0);
        if (k <= 0) {
            FORM_LOG("%s: Send error: socket: %d\r\n", "http_form_thread", int(fd));
            return false;
        }
        p += k;
        n -= size_t(k);
    }
    return true;
}

// Used for the header, the part headers and the closing line, whose text is logged. Field values
// and file blocks go through send_all directly and stay out of the log.
bool send_text(int32_t fd, const std::string &s) {
    if (!send_all(fd, s.data(), s.size())) return false;
    FORM_LOG("%s: Send success: msg=%s\r\n", "http_form_thread", s.c_str());
    return true;
}

int send_file(int32_t fd, const char *path) {
    const int f = efs_open(path, 0, 0);
    if (f < 0) {
        FORM_LOG("%s: Failed to open file: %s\r\n", "http_form_thread", path);
        return BLV_FORM_NO_FILE;
    }
    // Static, so that 4,096 bytes do not come off the thread's stack of 12,288; this is sound
    // because only the one form thread sends files.
    static uint8_t block[kFileBlock];
    int rc = BLV_FORM_OK;
    for (;;) {
        const int32_t n = efs_read(f, block, kFileBlock);
        if (n < 0) {
            FORM_LOG("%s: Failed to read file\r\n", "http_form_thread");
            rc = BLV_FORM_FAILED;
            break;
        }
        if (n == 0) break;
        if (!send_all(fd, block, size_t(n))) {
            rc = BLV_FORM_FAILED;
            break;
        }
        // Pauses after every block, so a large file is sent at a limited pace: 10,000 bytes go out
        // as 4,096, 4,096 and 1,808 with three pauses.
        tx_thread_sleep(kPauseTicks);
    }
    efs_close(f);
    return rc;
}

// The fixed text here is 63 bytes, plus 13 for the file name's wrapping. blv_form_content_length
// counts the same numbers, so a change to the wording must be made in both places. The name, the
// type and a file's name must not be null.
std::string part_header(const blv_form &f, const blv_form_part &p) {
    std::string h = "--" + std::string(f.boundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.kind == BLV_FORM_FILE) h += std::string("; filename=\"") + p.file_name + "\"";
    h += std::string("\r\nContent-Type: ") + p.content_type + "\r\n\r\n";
    return h;
}

// Relies on blv_form_content_length having accepted the form: parts and their texts are used
// without null checks. A failure in the middle leaves the body shorter than announced, so nothing
// more is sent and the connection is given up.
int send_form(int32_t fd, const blv_form &f, const blv_url &u, const char *host, uint16_t port, size_t length) {
    std::string head = std::string("POST /") + (u.path ? u.path : "");
    if (u.query != nullptr) head += std::string("?") + u.query;
    head += " HTTP/1.1\r\nHost: " + std::string(host) + ":" + std::to_string(port) +
            "\r\nContent-Type: multipart/form-data; boundary=" + f.boundary +
            "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    if (!send_text(fd, head)) return BLV_FORM_FAILED;
    for (int16_t i = 0; i < f.count; ++i) {
        const blv_form_part &p = *f.parts[i];
        if (!send_text(fd, part_header(f, p))) return BLV_FORM_FAILED;
        if (p.kind == BLV_FORM_TEXT) {
            if (!send_all(fd, p.value, std::strlen(p.value))) return BLV_FORM_FAILED;
        } else if (const int rc = send_file(fd, p.value); rc != BLV_FORM_OK) {
            return rc;
        }
        if (!send_all(fd, "\r\n", 2)) return BLV_FORM_FAILED;
    }
    if (!send_text(fd, "--" + std::string(f.boundary) + "--\r\n")) return BLV_FORM_FAILED;
    // Holds back kSent for a moment, during which the receiver goes on reading the answer.
    tx_thread_sleep(kPauseTicks);
    return BLV_FORM_OK;
}

int run_form(const blv_form &f, bool *connected) {
    if (f.url == nullptr || f.boundary == nullptr || f.count < 1 || f.parts == nullptr || f.parts[0] == nullptr)
        return BLV_FORM_BAD_FORM;
    blv_url *u = blv_url_parse(f.url);
    char shown[256];
    blv_url_printable(f.url, shown, sizeof shown);
    // The form travels in clear: only "http" is what it says it is.
    if (u == nullptr || std::strcmp(u->scheme, "http") != 0) {
        FORM_LOG("%s: Invliad URL: [%s]\r\n", "http_form_thread", shown);
        blv_url_free(u);
        return BLV_FORM_BAD_FORM;
    }
    const uint16_t port = u->port && *u->port ? uint16_t(std::strtoul(u->port, nullptr, 10)) : 80;
    int rc = BLV_FORM_OK;
    // Zero means an incomplete form, or a file that has vanished since it was copied. It is
    // settled before any name query or socket.
    const size_t length = blv_form_content_length(&f, file_size);
    uint32_t addr = 0;
    ip46addr a{};
    so_sockaddr_in local{}, peer{};
    int32_t fd = 0;
    if (length == 0) {
        rc = BLV_FORM_BAD_FORM;
    } else if (ipstack::inet_pton(2, u->host, &addr) != 0 &&
               (zvapi_Net_DNSc_Reshost(u->host, &a) != 0 || a.type != 2)) {
        FORM_LOG("%s: DNS query fail: domain: %s\r\n", "http_form_thread", u->host);
        rc = BLV_FORM_FAILED;
    } else if (addr = addr ? addr : a.a.addr4, (fd = zvapi_socket(SO_AF_INET, SOCK_STREAM_T, 0)) <= 0) {
        FORM_LOG("%s: Socket open error\r\n", "http_form_thread");
        rc = BLV_FORM_FAILED;
    } else {
        local.family = SO_AF_INET;
        // Ports go into the address in network byte order: 6666 is 0x1A0A and is stored as 0x0A1A.
        local.port = __builtin_bswap16(uint16_t(BLV_FORM_LOCAL_PORT));
        peer.family = SO_AF_INET;
        peer.port = __builtin_bswap16(port);
        peer.addr = addr;
        if (zvapi_bind(fd, &local, sizeof local) != 0) {
            FORM_LOG("%s: Socket bind error: errno: %d\r\n", "http_form_thread", int(zvapi_errno(fd)));
            rc = BLV_FORM_FAILED;
        } else if (zvapi_connect(fd, &peer, sizeof peer) != 0) {
            FORM_LOG("%s: Socket connect error: errno: %d\r\n", "http_form_thread", int(zvapi_errno(fd)));
            rc = BLV_FORM_FAILED;
        } else {
            // The socket must be in place before kStarted wakes the receiver. The flag is set
            // ahead of sending, so an answer that arrives early is read while the form is still
            // going out.
            g.socket = fd;
            *connected = true;
            tx_event_flags_set(&g.events, kStarted, TX_OR);
            rc = send_form(fd, f, *u, u->host, port, length);
        }
    }
    if (*connected) {
        // The receiver lets go of the socket before it is closed.
        tx_event_flags_set(&g.events, kSent, TX_OR);
        uint32_t got = 0;
        // Reached after a failed send too, since the receiver was started all the same. Closing
        // without this wait could take the socket away under its select or recv.
        tx_event_flags_get(&g.events, kStopped, TX_OR_CLEAR, &got, TX_WAIT_FOREVER);
    }
    if (fd > 0 && zvapi_socketclose(fd) != 0) {
        FORM_LOG("%s: Socket close error: socket: %d\r\n", "http_form_thread", int(fd));
        rc = BLV_FORM_FAILED;
    }
    g.socket = 0;
    blv_url_free(u);
    return rc;
}

void form_thread(uint32_t arg) {
    (void)arg;
    // The slot is emptied at once; from here on this thread alone holds the request and frees it.
    Request *r = g.request;
    g.request = nullptr;
    g.context = r->context;
    bool connected = false;
    const int rc = run_form(r->form, &connected);
    // The callback runs on this thread, after the socket has been closed and before the copied
    // form is freed.
    if (r->cb) r->cb(rc);
    free_form(r->form);
    delete r;
    if (!g.form_stack.guards_intact()) FORM_LOG("%s: over stack, stop it\n\r", "http_form_thread");
}

// ---- receiving -----------------------------------------------------------------------------

void post_piece(const blv_form_rsp *piece, void *) {
    blv_loop_msg_enqueue(OEM_HTTP_FORM_RSP, piece, sizeof *piece);
}

// Serves one connection per kStarted and then waits for the next. A select error or an empty read
// does not end a round; only kSent does, because the sender is waiting for the kStopped that
// follows.
void recv_thread(uint32_t) {
    // One byte more than a read can fill, and cleared before each read, so the data is followed by
    // a zero even when all 1,024 bytes arrive.
    static uint8_t block[BLV_FORM_RECV_BYTES + 1];
    uint32_t status = 0;
    for (;;) {
        uint32_t got = 0;
        if (tx_event_flags_get(&g.events, kStarted, TX_OR_CLEAR, &got, TX_WAIT_FOREVER) != TX_SUCCESS) return;
        const uint32_t context = g.context;
        const int32_t fd = g.socket;
        for (;;) {
            zv_fd_set rd;
            zvapi_fd_zero(&rd);
            zvapi_fd_set(fd, &rd);
            const int32_t n = zvapi_select(&rd, nullptr, nullptr, kSelectSliceMs);
            if (n < 0) {
                FORM_LOG("%s: select error\n\r", "http_recv_thread");
            } else if (n > 0 && zvapi_fd_isset(fd, &rd)) {
                std::memset(block, 0, sizeof block);
                const int32_t k = zvapi_recv(fd, block, BLV_FORM_RECV_BYTES, SO_MSG_DONTWAIT);
                if (k > 0) blv_form_response_block(block, uint32_t(k), context, &status, post_piece, nullptr);
            }
            // Looked at only after the read, so data found in this round is posted before the
            // socket is let go. The wait of up to 50 ticks also paces the loop.
            if (tx_event_flags_get(&g.events, kSent, TX_OR_CLEAR, &got, kPauseTicks) == TX_SUCCESS) {
                tx_event_flags_set(&g.events, kStopped, TX_OR);
                break;
            }
        }
    }
}

}  // namespace

extern "C" {

size_t blv_form_content_length(const blv_form *form, int64_t (*size_of)(const char *path)) {
    if (form == nullptr || form->boundary == nullptr || form->parts == nullptr || form->count < 1) return 0;
    const size_t boundary = std::strlen(form->boundary);
    size_t total = 0;
    for (int16_t i = 0; i < form->count; ++i) {
        const blv_form_part *p = form->parts[i];
        if (p == nullptr || p->name == nullptr || p->content_type == nullptr || p->value == nullptr) {
            FORM_LOG("%s: form_data information missing\r\n", "http_form_thread");
            return 0;
        }
        // With boundary "vandoru", name "a", type "text/plain" and value "hi" this is 55 + 7 + 1 +
        // 10 + 8 = 81; the value and its line end make 85, and the closing line's 13 bring the
        // total to 98.
        total += 55 + boundary + std::strlen(p->name) + std::strlen(p->content_type) + 4 * 2;
        if (p->kind == BLV_FORM_TEXT) {
            total += std::strlen(p->value) + 2;
        } else if (p->kind == BLV_FORM_FILE && p->file_name != nullptr && p->file_name[0] != '\0') {
            const int64_t size = size_of ? size_of(p->value) : -1;
            // A file without a size makes the whole length 0, as no correct Content-Length could
            // be announced.
            if (size < 0) return 0;
            total += std::strlen(p->file_name) + 13 + size_t(size) + 2;
        } else {
            FORM_LOG("%s: part of form_data information missing\r\n", "http_form_thread");
            return 0;
        }
    }
    return total + 2 + boundary + 2 + 2;
}

void at_startFormTransfer(blv_form_callback cb, const blv_form *form, uint32_t context) {
    if (form == nullptr || cb == nullptr) {
        FORM_LOG("%s: forms or callback is NULL\r\n", __func__);
        return;
    }
    FORM_LOG("%s: context: %u\r\n", __func__, unsigned(context));
    auto *r = new (std::nothrow) Request;
    if (r == nullptr) {
        FORM_LOG("[%s/%d] calloc failed\n\r", __func__, __LINE__);
        cb(BLV_FORM_NO_MEMORY);
        return;
    }
    r->cb = cb;
    r->context = context;
    // The copy lets the caller release its own form as soon as this function returns. A failed
    // copy is reported through cb on the caller's own thread.
    if (const int rc = copy_form(*form, r->form); rc != 0) {
        if (rc == BLV_FORM_NO_MEMORY) FORM_LOG("[%s/%d] calloc failed\n\r", __func__, __LINE__);
        free_form(r->form);
        delete r;
        cb(rc);
        return;
    }
    uint32_t state = 0;
    const blv_thread_reuse reuse = blv_thread_take(g.form_thread, g.form_made, &state);
    if (reuse == blv_thread_reuse::busy)
        FORM_LOG("%s: http form thread is running or something wrong! thread_state=%u\r\n", __func__,
                 unsigned(state));
    else if (reuse == blv_thread_reuse::failed)
        FORM_LOG("%s: Delete http form thread FAILED!\r\n", __func__);
    else if (state == TX_COMPLETED)
        FORM_LOG("%s: http form thread is used and completed!\r\n", __func__);
    // The thread's control block and stack may be used again only when it is free; otherwise the
    // new request is dropped and the running transfer is left untouched.
    if (reuse != blv_thread_reuse::free) {
        free_form(r->form);
        delete r;
        cb(reuse == blv_thread_reuse::busy ? BLV_FORM_BUSY : BLV_FORM_FAILED);
        return;
    }
    g.form_stack.fill_guards();
    // Set before the thread is created, since it starts by itself and reads the slot first thing.
    // The stack guards are likewise filled beforehand, because the thread checks them at its end.
    g.request = r;
    const uint32_t rc = tx_thread_create(&g.form_thread, "HTTP Form Thread", form_thread, 0,
                                         g.form_stack.body, kFormStackBytes, kPriority, kPriority, 0, 1);
    if (rc != TX_SUCCESS) {
        FORM_LOG("%s: Failed to start http form thread: 0x%02X\r\n", __func__, unsigned(rc));
        g.request = nullptr;
        free_form(r->form);
        delete r;
        return;
    }
    g.form_made = true;
    blv_thread_list_add(&g.form_thread);
}

int blv_InitHttpFormReceiver(void) {
    // The flags come first because the new thread waits on them at once. Both steps are
    // remembered, so a repeated call does nothing, and one after a failed thread creation tries
    // only the thread again.
    if (!g.events_made) {
        if (tx_event_flags_create(&g.events, "recv_event") != TX_SUCCESS) {
            FORM_LOG("%s: tx_event_flags_create error: errno: %u\n\r", __func__, 0u);
            return -1;
        }
        g.events_made = true;
        FORM_LOG("%s: tx_event_flags_create success\n\r", __func__);
    }
    if (g.recv_made) return 0;
    const uint32_t rc = tx_thread_create(&g.recv_thread, "Recv Thread", recv_thread, 0, g.recv_stack,
                                         kRecvStackBytes, kPriority, kPriority, 0, 1);
    if (rc != TX_SUCCESS) {
        FORM_LOG("%s: tx_thread_create error: errno: %u\n\r", __func__, unsigned(rc));
        return -1;
    }
    g.recv_made = true;
    blv_thread_list_add(&g.recv_thread);
    FORM_LOG("%s: tx_thread_create success\n\r", __func__);
    return 0;
}

}  // extern "C"

void blv_http_form_testing_forget() {
    // Only the control blocks are cleared, without calling the kernel. With the made marks false,
    // the next blv_InitHttpFormReceiver creates the flags and the receiver anew.
    std::memset(static_cast<void *>(&g.form_thread), 0, sizeof g.form_thread);
    std::memset(static_cast<void *>(&g.recv_thread), 0, sizeof g.recv_thread);
    std::memset(static_cast<void *>(&g.events), 0, sizeof g.events);
    g.form_made = g.recv_made = g.events_made = false;
    g.socket = 0;
    g.context = 0;
    g.request = nullptr;
}
