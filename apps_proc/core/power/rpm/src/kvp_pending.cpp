// PENDING: the power-processor client. Streams are built as the power
// processor reads them; every post is recorded and, once "rpm_requests" is
// connected, sent at once as one version-1 request with the next message id
// (sets, dirty keys, throttling and waiting for acknowledgements are the
// client's). Acknowledgements and errors are only logged. The client's real
// streams and requests replace this file.
#include <string.h>

#include "../testing/kvp_pending_testing.h"
#include "err.h"
#include "glink.h"
#include "kvp.h"
#include "memheap.h"
#include "msg.h"
#include "rpm.h"
#include "zvrt.h"
#include "zvrt_guard.h"

// Builds key-value streams in growable buffers and carries them to the power processor over one
// G-Link channel. rpm_init registers for link changes; when the link comes up, on_link opens the
// channel, and on_state raises the flag that rpm_post_request tests before it sends. Each accepted
// post is first copied into a ring of recent posts, connected or not, then framed and sent under a
// mutex that keeps message ids in sending order. Answers come back through on_rx, which counts
// them under an interrupt lock; a post does not wait for them.
struct kvp {
    uint32_t length;
    uint32_t capacity;
    uint8_t *data;
};

namespace {

MSG_SSID_REGISTER(MSG_SSID_DFLT);

constexpr uint32_t kPosts = 16;
// Covers the whole packet, so with the 16-byte header a stream may have at most 240 bytes. A
// longer one is fatal once the channel is up.
constexpr uint32_t kSendBuffer = 256;
constexpr uint32_t kHeader = 16;
constexpr uint32_t kMaxReceived = 64;
constexpr uint32_t kNoRoomRetries = 1000;
constexpr uint8_t kTypeRequest = 0, kTypeAck = 3, kTypeError = 4;
constexpr uint8_t kVersion = 1;

struct RpmState {
    // A ring: post n lies at n % kPosts, so post 16 overwrites post 0.
    rpm_pending_post posts[kPosts];
    uint32_t count;            // posts made (the latest kPosts are kept)
    uint32_t next_msg_id;      // the last id given
    bool started;
    zvrt_mutex mu;             // sending, in id order
    glink_handle channel;
    volatile bool up;
    // Kept in static storage because its address is handed to G-Link at registration.
    glink_link_id link;
    uint32_t acks, errors;
    uint32_t last_answered;
};
RpmState g_rpm;

void put_word(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
// The top byte is widened before its shift, since a value such as 0xFF moved up by 24 does not fit
// a signed int.
uint32_t get_word(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

const char *const kErrorTexts[] = {"none", "invalid message", "malformed command", "invalid header",
                                   "resource does not exist"};

void on_rx(glink_handle, const void *, const void *, void *iovec, size_t size, glink_buffer_provider_fn vprovider,
           glink_buffer_provider_fn) {
    // Eight bytes are needed to reach the message id in the second word, and the upper limit is
    // the size of the local copy.
    if (size > kMaxReceived || size < 8) {
        MSG_LOG(MSG_LVL_ERROR, "rpm: dropped a packet of %d bytes", uint32_t(size));
        return;
    }
    uint8_t m[kMaxReceived];
    // The packet may come in pieces, so it is gathered into one array: 12 bytes given as 5 and 7
    // move got to 5 and then to 12. A null or empty piece gives up, since the loop could not
    // advance.
    for (size_t got = 0; got < size;) {
        size_t piece = 0;
        const void *p = vprovider(iovec, got, &piece);
        if (p == nullptr || piece == 0) return;
        if (piece > size - got) piece = size - got;
        memcpy(m + got, p, piece);
        got += piece;
    }
    const uint32_t id = get_word(m + 4);
    // The first word has the layout rpm_post_request writes: type in bits 16 to 23 and version in
    // the top byte, which are bytes 2 and 3 in little-endian order.
    if (m[3] == kVersion && m[2] == kTypeAck) {
        MSG_LOG(MSG_LVL_LOW, "rpm: acknowledged (msg_id: 0x%08x)", id);
        zvrt::IntLock lock;
        ++g_rpm.acks;
        g_rpm.last_answered = id;
    } else if (m[3] == kVersion && m[2] == kTypeError && size >= 12) {
        const uint32_t code = get_word(m + 8);
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "rpm_wire_error (msg_id: 0x%08x) (error: %s)", id,
                        code < 5 ? kErrorTexts[code] : "unknown");
        zvrt::IntLock lock;
        ++g_rpm.errors;
        g_rpm.last_answered = id;
    } else {
        MSG_LOG(MSG_LVL_ERROR, "rpm: unknown message (word 0x%08x)", get_word(m));
    }
}

void on_tx_done(glink_handle, const void *, const void *, const void *, size_t) {}

void on_state(glink_handle, const void *, uint32_t event) {
    g_rpm.up = event == GLINK_CH_CONNECTED;
    if (g_rpm.up) MSG_LOG(MSG_LVL_HIGH, "rpm_glink_up");
}

void on_link(const glink_link_info *info, void *) {
    if (info->link_state != GLINK_LINK_UP) {
        g_rpm.up = false;
        return;
    }
    if (g_rpm.channel != nullptr) return;   // open already: it reconnects by itself
    glink_open_config c = {};
    c.transport = "RPM";
    c.remote_ss = "rpm";
    c.name = "rpm_requests";
    c.notify_rxv = on_rx;
    c.notify_tx_done = on_tx_done;
    c.notify_state = on_state;
    if (glink_open(&c, &g_rpm.channel) != GLINK_OK) ERR_FATAL(0, 0, 0);
}

}  // namespace

extern "C" {

kvp_t *kvp_create(uint32_t size) {
    auto *k = static_cast<kvp *>(sys_calloc(1, sizeof(kvp)));
    if (k == nullptr) return nullptr;
    // Size 0 is valid and gives a stream without a buffer; the first kvp_put allocates one.
    k->data = size != 0 ? static_cast<uint8_t *>(sys_calloc(1, size)) : nullptr;
    if (size != 0 && k->data == nullptr) {
        sys_free(k);
        return nullptr;
    }
    k->capacity = size;
    return k;
}

void kvp_put(kvp_t *k, uint32_t key, uint32_t length, const void *data) {
    // A null pointer is accepted with length 0, which appends a key without a value.
    if (k == nullptr || (data == nullptr && length != 0)) return;
    // The stored length stays unpadded; only the space is rounded up. A 5-byte value takes 8, so
    // its pair adds 16 bytes.
    const uint32_t padded = (length + 3u) & ~3u;
    const uint32_t need = k->length + 8 + padded;
    if (need > k->capacity) {
        auto *grown = static_cast<uint8_t *>(sys_calloc(1, need));
        // Without memory the pair is dropped and the stream stays as it was; the caller is not
        // told.
        if (grown == nullptr) return;
        if (k->length != 0) memcpy(grown, k->data, k->length);
        sys_free(k->data);
        k->data = grown;
        k->capacity = need;
    }
    uint8_t *at = k->data + k->length;
    put_word(at, key);
    put_word(at + 4, length);
    if (length != 0) memcpy(at + 8, data, length);
    // The padding is written each time because kvp_clear keeps the buffer, and old bytes may still
    // lie there.
    memset(at + 8 + length, 0, padded - length);
    k->length = need;
}

void kvp_clear(kvp_t *k) {
    if (k != nullptr) k->length = 0;
}

const uint8_t *kvp_raw_bytes(const kvp_t *k) { return k != nullptr ? k->data : nullptr; }
uint32_t kvp_raw_size(const kvp_t *k) { return k != nullptr ? k->length : 0; }

void rpm_init(void) {
    if (g_rpm.started) return;
    if (zvrt_mutex_init(&g_rpm.mu) != 0) ERR_FATAL(0, 0, 0);
    g_rpm.started = true;
    g_rpm.link = glink_link_id{GLINK_LINK_ID_VERSION, nullptr, "rpm", on_link, nullptr};
    if (glink_register_link_state_cb(&g_rpm.link, nullptr) != GLINK_OK) ERR_FATAL(0, 0, 0);
}

int rpm_is_up(void) { return g_rpm.up ? 1 : 0; }

uint32_t rpm_post_request(rpm_set_type set, uint32_t resource_type, uint32_t id, kvp_t *k) {
    if (uint32_t(set) > RPM_NEXT_ACTIVE_SET) return 0;
    const uint32_t length = k != nullptr ? k->length : 0;
    {
        zvrt::IntLock lock;
        rpm_pending_post &p = g_rpm.posts[g_rpm.count % kPosts];
        p = rpm_pending_post{};
        p.set = uint32_t(set);
        p.resource_type = resource_type;
        p.id = id;
        // Only the record is cut to its array's size; the request below is sent with its full
        // length.
        p.length = length < sizeof p.bytes ? length : uint32_t(sizeof p.bytes);
        if (p.length != 0) memcpy(p.bytes, k->data, p.length);
        ++g_rpm.count;
    }
    // The post stays in the record but is not queued, so nothing sends it when the channel comes
    // up later.
    if (!g_rpm.started || !g_rpm.up) return 0;
    if (kHeader + length > kSendBuffer) ERR_FATAL(length, kSendBuffer, 0);
    uint8_t m[kSendBuffer];
    zvrt::MutexGuard held(&g_rpm.mu);
    uint32_t msg_id = ++g_rpm.next_msg_id;
    // When the counter wraps, 0 is skipped, because callers read 0 as no message id.
    if (msg_id == 0) msg_id = ++g_rpm.next_msg_id;
    put_word(m, (12 + length) | uint32_t(kTypeRequest) << 16 | uint32_t(kVersion) << 24);
    put_word(m + 4, msg_id);
    put_word(m + 8, resource_type);
    // The low half is the stream's length; the high half has the set above a 12-bit id. Set 1, id
    // 5 and length 24 give 0x10050018.
    put_word(m + 12, length | (uint32_t(set) << 12 | (id & 0xFFFu)) << 16);
    if (length != 0) memcpy(m + kHeader, k->data, length);
    glink_err rc = GLINK_E_NO_MEMORY;
    // Only a lack of memory is tried again; any other result ends the loop. The mutex stays held,
    // so no later id can overtake this one.
    for (uint32_t i = 0; i < kNoRoomRetries && rc == GLINK_E_NO_MEMORY; ++i)
        rc = glink_tx(g_rpm.channel, nullptr, m, kHeader + length, 0);
    if (rc != GLINK_OK) {
        MSG_LOG(MSG_LVL_ERROR, "rpm: request (msg_id: 0x%08x) not sent: %d", msg_id, uint32_t(rc));
        return 0;
    }
    return set == RPM_ACTIVE_SET ? msg_id : 0;
}

uint32_t kvp_pending_capacity(const kvp_t *k) { return k != nullptr ? k->capacity : 0; }

uint32_t rpm_pending_post_count(void) { return g_rpm.count; }

int rpm_pending_post_get(uint32_t n, rpm_pending_post *out) {
    zvrt::IntLock lock;
    // Refuses posts not made yet and those overwritten. After 20 posts, 4 is the oldest kept: 20 -
    // 4 = 16 passes, 20 - 3 = 17 does not.
    if (out == nullptr || n >= g_rpm.count || g_rpm.count - n > kPosts) return -1;
    *out = g_rpm.posts[n % kPosts];
    return 0;
}

void rpm_pending_answers(uint32_t *acks, uint32_t *errors, uint32_t *last_msg_id) {
    zvrt::IntLock lock;
    if (acks != nullptr) *acks = g_rpm.acks;
    if (errors != nullptr) *errors = g_rpm.errors;
    if (last_msg_id != nullptr) *last_msg_id = g_rpm.last_answered;
}

// The chip under the next test is a new one: G-Link and the kernel's
// objects of the last are gone with it.
void rpm_pending_reset(void) {
    zvrt::IntLock lock;
    g_rpm = RpmState{};
}

}  // extern "C"
