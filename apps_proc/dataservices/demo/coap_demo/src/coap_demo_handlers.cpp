// What the server sends to a demo session: replies to confirmable
// messages (continuing Block1 uploads and Block2 downloads), the server's
// block-wise PUT on "/test", and observe notifications, counted and
// cancelled after the set number. Runs on the "coap" task, under the
// application's lock.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "coap_demo_state.h"

using namespace coap_demo;

namespace {

// Looks a number up in the option bitmap, lowest bit first within each byte. For option 27 it
// reads byte 27 / 8 = 3 and bit 27 % 8 = 3. The map's length is not checked, so n must lie within
// it. The shift binds tighter than the `&`, so the byte is shifted first and then masked.
bool has_option(const zvapi_Coap_Packet_t *m, uint16_t n) { return (m->option_map[n / 8] >> (n % 8) & 1) != 0; }

bool is_request(uint8_t code) { return code >= kCodeGet && code <= kCodeDelete; }

// The payload as a terminated text (heap), or null.
char *payload_copy(const zvapi_Coap_Packet_t *m) {
    auto *text = static_cast<char *>(coap_malloc(uint32_t(m->payload_len) + 1));
    if (text == nullptr) return nullptr;
    if (m->payload_len > 0 && m->payload != nullptr) memcpy(text, m->payload, m->payload_len);
    text[m->payload != nullptr ? m->payload_len : 0] = 0;
    return text;
}

// Sends a message made to answer or continue `answered`: the id given
// written into the message, the answered message's token when it has one.
int send_continuation(zvapi_Coap_Session_Hdl_t session, zvapi_Coap_Packet_t *m, const zvapi_Coap_Packet_t *answered,
                      uint16_t msg_id, coap_transaction_cb callback) {
    m->msg_id = msg_id;
    uint16_t sent_id = 0;
    zvapi_Coap_Message_Params_t p{};
    p.msg_id_out = &sent_id;
    if (has_option(answered, ZVAPI_COAP_OPTION_TOKEN)) {
        // Points into `answered` without copying, so that message must stay alive until the send
        // returns. The token lets the peer match this message to the exchange it continues.
        p.token = answered->token;
        p.token_len = answered->token_len;
        // An ACK goes out as made: its token is set on the message.
        if (m->type == COAP_TYPE_ACK &&
            zvapi_Coap_Set_Header(session, m, ZVAPI_COAP_TOKEN, answered->token, answered->token_len) != 0)
            return COAP_STATUS_FAILURE;
    }
    p.callback = callback;
    return zvapi_Coap_Send_Message(session, m, &p);
}

// Each CoAP request names its own resource, so every follow-up GET or PUT needs the stored path
// again. Call it with the application's lock held, as it reads the shared state.
int set_path(zvapi_Coap_Session_Hdl_t session, zvapi_Coap_Packet_t *m, const AppState &a) {
    return zvapi_Coap_Set_Header(session, m, ZVAPI_COAP_URI_PATH, a.uri_path, a.uri_path_len);
}

// Frees a message the handler made and still holds.
struct MessageRelease {
    zvapi_Coap_Session_Hdl_t session;
    zvapi_Coap_Packet_t *m = nullptr;
    ~MessageRelease() {
        if (m != nullptr) zvapi_Coap_Free_Message(session, m);
    }
};

// Frees a payload_copy or coap_malloc text on every way out of the scope. Like MessageRelease it
// must not be copied, since each copy would free the same text.
struct TextRelease {
    char *text;
    ~TextRelease() { coap_free(text); }
};

// Checked before the value is used to take a lock or index g_apps. As the type is unsigned, one
// bound is enough: a -1 cast to uint32_t becomes 4294967295 and is refused.
bool valid_app(uint32_t app) { return app < COAP_DEMO_APPS; }

}  // namespace

// Only logs, and changes nothing in the message. Each table entry is tested on its own, so the
// lines come out in table order, not in the order the options had on the wire.
extern "C" void process_options(const zvapi_Coap_Packet_t *m) {
    if (m == nullptr) {
        COAP_PRINTF("Got Null coap packet in process_options\n");
        return;
    }
    COAP_PRINTF("Processing options\n");
    // The highest number, 60, reads byte 7 of the map, so the map must have at least eight bytes.
    // Check that length before adding a larger number.
    static const struct {
        uint16_t number;
        const char *line;
    } kNames[] = {{1, "ZVAPI_COAP_OPTION_IF_MATCH is Set\n"},
                  {3, "ZVAPI_COAP_OPTION_URI_HOST is Set\n"},
                  {4, "ZVAPI_COAP_OPTION_ETAG is Set\n"},
                  {5, "ZVAPI_COAP_OPTION_IF_NONE_MATCH is Set\n"},
                  {6, "ZVAPI_COAP_OPTION_OBSERVE is Set\n"},
                  {7, "ZVAPI_COAP_OPTION_URI_PORT is Set\n"},
                  {8, "ZVAPI_COAP_OPTION_LOCATION_PATH is Set\n"},
                  {11, "ZVAPI_COAP_OPTION_URI_PATH is Set\n"},
                  {14, "ZVAPI_COAP_OPTION_MAX_AGE is Set\n"},
                  {15, "ZVAPI_COAP_OPTION_URI_QUERY is Set\n"},
                  {17, "ZVAPI_COAP_OPTION_ACCEPT is Set\n"},
                  {19, "ZVAPI_COAP_OPTION_TOKEN is Set\n"},
                  {20, "ZVAPI_COAP_OPTION_LOCATION_QUERY is Set\n"},
                  {23, "ZVAPI_COAP_OPTION_BLOCK2 is Set\n"},
                  {27, "ZVAPI_COAP_OPTION_BLOCK1 is Set\n"},
                  {28, "ZVAPI_COAP_OPTION_SIZE is Set\n"},
                  {35, "ZVAPI_COAP_OPTION_PROXY_URI is Set\n"},
                  {60, "ZVAPI_COAP_OPTION_SIZE1 is Set\n"}};
    for (const auto &n : kNames)
        if (has_option(m, n.number)) COAP_PRINTF("%s", n.line);
}

namespace coap_demo {

// Runs once for each reply to a Block1 PUT: it sends one more block with
// coap_handle_transaction_cb as callback, and that callback calls it again with the next reply.
// The chain ends at 2.04 or at the first error. Returns 0 for a block sent or an upload finished,
// 1 otherwise. The reply is only borrowed; the caller frees it.
int32_t coap_block1_handler(zvapi_Coap_Session_Hdl_t session, zvapi_Coap_Packet_t *r, uint32_t app) {
    COAP_PRINTF("coap_block1_handler called\n");
    if (session == 0 || r == nullptr || !valid_app(app)) {
        COAP_PRINTF("passed parameter is NULL\n");
        return 1;
    }
    // Held until return, sends included, so that the block number, the offset and the bytes sent
    // all come from one state of the upload. It must follow the check of app, which picks the
    // lock.
    AppLock held(app);
    AppState &a = g_apps[app];
    // 2.04 ends the upload: nothing more is sent, and the counters keep their last values.
    if (r->code == kChanged) {
        COAP_PRINTF("coap_block1_handler : message->code == ZVAPI_CHANGED_2_04\n");
        COAP_PRINTF("coap_block1_handler : coap_block1_handler processes put request successfully\n");
        COAP_PRINTF("coap_block1_handler : total bytes put = %d \n", int(a.block1_put));
        return 0;
    }
    if (r->code != kContinue) {
        COAP_PRINTF("coap_block1_handler : message->code = %d\n", int(r->code));
        return 1;
    }
    // 2.31 Continue asks for more blocks, so a reply that has it with the more flag clear
    // contradicts itself and stops the upload.
    if (r->block1_more == 0) {
        COAP_PRINTF("coap_block1_handler : message->code == ZVAPI_CONTINUE_2_31 but frag more is 0\n");
        return 1;
    }
    MessageRelease next{session};
    if (zvapi_Coap_Init_Message(session, &next.m, COAP_TYPE_CON, kCodePut) != 0 || next.m == nullptr) {
        COAP_PRINTF("coap_block1_handler : CON : zvapi_Coap_Init_Message returned error");
        return 1;
    }
    COAP_PRINTF("coap_block1_handler : CON : uri_path_block[appid] %s , len %d \n", a.uri_path, int(a.uri_path_len));
    if (set_path(session, next.m, a) != 0) {
        COAP_PRINTF("coap_block1_handler : CON : zvapi_Coap_Set_Header returned error");
        return 1;
    }
    // A reply that echoes the current block number confirms that block, and the next one is due.
    // With block1_num 0, block1_put 64, a size of 64 and a total of 150, the reply to block 0
    // makes number 1, from 64, len 64 and more 1, as 128 < 150. The reply to block 1 then makes
    // number 2, from 128, len 22 and more 0, as 192 is past the total.
    const bool progress = r->block1_num == a.block1_num;
    const uint32_t number = progress ? uint32_t(a.block1_num) + 1 : a.block1_num;
    // The block: from the bytes put up to the total, at most a block.
    const uint16_t from = std::min(a.block1_put, a.block1_total);
    const uint16_t len = uint16_t(std::min<uint32_t>(a.block1_size, uint32_t(a.block1_total - from)));
    const uint8_t more = uint32_t(a.block1_put) + a.block1_size < a.block1_total ? 1 : 0;
    const zvapi_Coap_Block_t block{number, more, a.block1_size, 0};
    if (zvapi_Coap_Set_Header(session, next.m, ZVAPI_COAP_BLOCK1, &block, sizeof block) != 0) {
        COAP_PRINTF("coap_block1_handler : CON : zvapi_Coap_Set_Header returned error");
        return 1;
    }
    TextRelease piece{static_cast<char *>(coap_malloc(uint32_t(a.block1_size) + 1))};
    if (piece.text == nullptr) {
        COAP_PRINTF("coap_block1_handler : Memory allocation failure\n");
        return 1;
    }
    // Zeroing size + 1 bytes leaves a terminator after even a full block, which the %s below
    // needs. Only len bytes go into the payload, so the padding is never sent.
    memset(piece.text, 0, size_t(a.block1_size) + 1);
    memcpy(piece.text, a.block1_buf + from, len);
    COAP_PRINTF("coap_block1_handler : payload to put %s : ", piece.text);
    if (zvapi_Coap_Set_Payload(session, next.m, reinterpret_cast<const uint8_t *>(piece.text), len) != 0) {
        COAP_PRINTF("coap_block1_handler : CON : zvapi_Coap_Set_Payload returned error");
        return 1;
    }
    if (send_continuation(session, next.m, r, r->msg_id, coap_handle_transaction_cb) != 0) {
        COAP_PRINTF("coap_block1_handler : CON : zvapi_Coap_Send_Message returned error");
        return 1;
    }
    next.m = nullptr;   // the transaction's now
    // The counters move only after the send has succeeded. Moving them earlier would count a block
    // as put although an error return had kept it from going out.
    if (progress) {
        a.block1_num = uint16_t(a.block1_num + 1);
        a.block1_put = uint16_t(a.block1_put + len);
    }
    COAP_PRINTF("coap_block1_handler : CON : zvapi_Coap_Send_Message returned success\n");
    COAP_PRINTF("coap_block1_handler bytes put till now = %d \n", int(a.block1_put));
    return 0;
}

// Collects a download one block at a time. An expected block is appended to block2_buf and the
// following one requested, and the reply to that request comes back here through
// coap_handle_transaction_cb. Block 0 of 64 bytes with more set takes block2_received from 0 to 64
// and block2_next from 0 to 1, then asks for block 1. The reply stays the caller's to free.
int32_t coap_block2_handler(zvapi_Coap_Session_Hdl_t session, zvapi_Coap_Packet_t *r, uint32_t app) {
    COAP_PRINTF("coap_block2_handler called\n");
    if (session == 0 || r == nullptr || !valid_app(app)) {
        COAP_PRINTF("passed parameter is NULL\n");
        return 1;
    }
    if (r->code != kContent) {
        COAP_PRINTF("coap_block2_handler : message->code != ZVAPI_CONTENT_2_05");
        return 1;
    }
    AppLock held(app);
    AppState &a = g_apps[app];
    uint32_t request = 0;
    if (r->block2_num == a.block2_next) {
        // Block 0 starts a new text, so a length left over from an earlier download is ignored.
        const uint16_t received = r->block2_num == 0 ? 0 : a.block2_received;
        if (r->payload_len > 0 && r->payload != nullptr) {
            // The assembled text stays within the buffer and its end.
            if (uint32_t(received) + r->payload_len > COAP_DEMO_BUFFER - 1) {
                COAP_PRINTF("coap_block2_handler : payload of %d bytes would pass the %d-byte buffer\n",
                            int(uint32_t(received) + r->payload_len), int(COAP_DEMO_BUFFER - 1));
                return 1;
            }
            if (r->block2_num == 0) memset(a.block2_buf, 0, sizeof a.block2_buf);
            memcpy(a.block2_buf + received, r->payload, r->payload_len);
            a.block2_received = uint16_t(received + r->payload_len);
            a.block2_buf[a.block2_received] = 0;
            COAP_PRINTF("coap_block2_handler : Recieved payload using block2 with payload length = %d\n",
                        int(a.block2_received));
            COAP_PRINTF("coap_block2_handler: Blockwise2 payload = %s\n", a.block2_buf);
            request = r->block2_num + 1;
            a.block2_next = uint16_t(a.block2_next + 1);
        } else if (r->block2_num == 0) {
            memset(a.block2_buf, 0, sizeof a.block2_buf);
            a.block2_received = 0;
        }
    } else {
        // A block other than the awaited one is not stored; the awaited one is asked for again. If
        // block 0 comes a second time while block2_next is 1, nothing is copied and the GET names
        // block 1, so repeated data is not appended twice.
        request = a.block2_next;
    }
    if (r->block2_more != 1) {
        COAP_PRINTF("coap_block2_handler : message->block2_more == 0\n");
        a.block2_buf[a.block2_received] = 0;
        COAP_PRINTF("coap_block2_handler : Recieved full payload using block2 with payload length = %d\n",
                    int(a.block2_received));
        COAP_PRINTF("coap_block2_handler:  Blockwise2 payload = %s\n", a.block2_buf);
        return 0;
    }
    MessageRelease next{session};
    if (zvapi_Coap_Init_Message(session, &next.m, COAP_TYPE_CON, kCodeGet) != 0 || next.m == nullptr) {
        COAP_PRINTF("coap_block2_handler : CON : zvapi_Coap_Init_Message returned error");
        return 1;
    }
    COAP_PRINTF("coap_block2_handler : CON : uri_path_block[appid] %s , len %d \n", a.uri_path, int(a.uri_path_len));
    // In a GET this option names the block wanted and its size. The more flag has no meaning in a
    // request and stays 0.
    const zvapi_Coap_Block_t block{request, 0, a.block2_size, 0};
    if (set_path(session, next.m, a) != 0 ||
        zvapi_Coap_Set_Header(session, next.m, ZVAPI_COAP_BLOCK2, &block, sizeof block) != 0) {
        COAP_PRINTF("coap_block2_handler : CON : zvapi_Coap_Set_Header returned error");
        return 1;
    }
    if (send_continuation(session, next.m, r, r->msg_id, coap_handle_transaction_cb) != 0) {
        COAP_PRINTF("coap_block2_handler : CON : zvapi_Coap_Send_Message returned error");
        return 1;
    }
    next.m = nullptr;
    return 0;
}

// Takes one block of the server's PUT and answers it with an ACK that carries the result code and
// a Block1 option. The server drives the exchange: nothing is requested here, and the next block
// arrives as a new message through coap_handle_session_cb. Returns 1 for a refused block too,
// although its ACK has been sent.
int32_t coap_downlink_block1_handler(zvapi_Coap_Session_Hdl_t session, zvapi_Coap_Packet_t *r, uint32_t app) {
    COAP_PRINTF("coap_downlink_block1_handler\n");
    if (session == 0 || r == nullptr || !valid_app(app)) {
        COAP_PRINTF("passed parameter is NULL\n");
        return 1;
    }
    if (r->code != kCodePut) {
        COAP_PRINTF("coap_downlink_block1_handler : expected a put request\n");
        return 1;
    }
    AppLock held(app);
    AppState &a = g_apps[app];
    // Block 0 begins an upload whatever state the last one was left in, so a server can start over
    // after an unfinished transfer. Without this reset the new text would be appended to the old
    // one.
    if (r->block1_num == 0) {
        memset(a.downlink_buf, 0, sizeof a.downlink_buf);
        a.downlink_received = 0;
        a.downlink_next = 0;
    }
    uint32_t number = a.downlink_next;
    bool too_large = false;
    // Only the awaited block is appended, so the text is built in order and a repeated block is
    // not added twice.
    if (r->payload_len > 0 && r->payload != nullptr && r->block1_num == a.downlink_next) {
        // Leaves room for the terminator written after the last block. A refusal moves neither
        // downlink_next nor downlink_received, so the same block number is still the one awaited.
        if (uint32_t(a.downlink_received) + r->payload_len > COAP_DEMO_BUFFER - 1) {
            // Refused whole: the text assembled so far stays as it was.
            too_large = true;
            number = r->block1_num;
        } else {
            memcpy(a.downlink_buf + a.downlink_received, r->payload, r->payload_len);
            a.downlink_received = uint16_t(a.downlink_received + r->payload_len);
            COAP_PRINTF("coap_downlink_block1_handler : Recieved payload using block1 with payload length = %d\n",
                        int(a.downlink_received));
            // The precision limits the output to the bytes received, so this print doesn't depend
            // on a terminator.
            COAP_PRINTF("coap_downlink_block1_handler: Blockwise2 payload = %.*s\n", int(a.downlink_received),
                        a.downlink_buf);
            number = r->block1_num;
            a.downlink_next = uint16_t(a.downlink_next + 1);
        }
    }
    // Size is tested first, so a block that doesn't fit gets 4.13 whether or not more were to
    // follow. Otherwise a set more flag gives 2.31 to ask for the next block, and a clear one
    // gives 2.04 to end the upload.
    const uint8_t code = too_large ? kEntityTooLarge : r->block1_more != 0 ? kContinue : kChanged;
    MessageRelease reply{session};
    if (zvapi_Coap_Init_Message(session, &reply.m, COAP_TYPE_ACK, code) != 0 || reply.m == nullptr) {
        COAP_PRINTF("coap_block1_handler : CON : zvapi_Coap_Init_Message returned error");
        return 1;
    }
    const zvapi_Coap_Block_t block{number, r->block1_more, r->block1_size, 0};
    if (zvapi_Coap_Set_Header(session, reply.m, ZVAPI_COAP_BLOCK1, &block, sizeof block) != 0) {
        COAP_PRINTF("coap_block1_handler : zvapi_Coap_Set_Header returned error");
        return 1;
    }
    // The ACK must carry the request's own message id, as that is how the server pairs the two. It
    // has no callback, so `reply` keeps the message and frees it on return.
    if (send_continuation(session, reply.m, r, r->msg_id, nullptr) != 0) {
        COAP_PRINTF("coap_downlink_block1_handler : zvapi_Coap_Send_Message returned error");
        return 1;
    }
    if (r->block1_more == 0 && !too_large) {
        COAP_PRINTF("coap_downlink_block1_handler: put request successfully processed\n");
        COAP_PRINTF("coap_downlink_block1_handler: total payload length recieved = %d\n", int(a.downlink_received));
        a.downlink_buf[a.downlink_received] = 0;
        COAP_PRINTF("coap_downlink_block1_handler: total payload = %s\n", a.downlink_buf);
    }
    return too_large ? 1 : 0;
}

int32_t coap_downlink_block2_handler(zvapi_Coap_Session_Hdl_t, zvapi_Coap_Packet_t *, uint32_t) {
    COAP_PRINTF("coap_downlink_block2_handler : downlink block2 is not supported....\n");
    return 0;
}

}  // namespace coap_demo

namespace {

// The log lines in which the NON and CON paths differ, so that both can share cancel_observe.
// Callers fill it by position: reordering the fields means reordering the texts at both calls.
struct CancelTexts {
    const char *init;
    const char *path;
    const char *observe;
    const char *send;
    const char *sent;
};

// The GET that ends the observation: the stored path, observe 1, the
// first response's id + 1 and the notification's token.
int32_t cancel_observe(zvapi_Coap_Session_Hdl_t session, const zvapi_Coap_Packet_t *n, AppState &a,
                       const CancelTexts &t) {
    const bool non = a.non_confirmable != 0;
    MessageRelease get{session};
    if (zvapi_Coap_Init_Message(session, &get.m, non ? COAP_TYPE_NON : COAP_TYPE_CON, kCodeGet) != 0 ||
        get.m == nullptr) {
        COAP_PRINTF("%s", t.init);
        return 1;
    }
    if (set_path(session, get.m, a) != 0) {
        COAP_PRINTF("%s", t.path);
        return 1;
    }
    // In a GET, observe 0 registers and 1 deregisters. The token passed on from the notification
    // tells the server which observation to end.
    const uint32_t deregister = 1;
    if (zvapi_Coap_Set_Header(session, get.m, ZVAPI_COAP_OBSERVE, &deregister, 4) != 0) {
        COAP_PRINTF("%s", t.observe);
        return 1;
    }
    // The cast keeps the id within 16 bits: a first id of 65535 gives 0. A NON request is sent
    // without a callback, so no transaction takes the message over.
    if (send_continuation(session, get.m, n, uint16_t(a.observe_first_id + 1), non ? nullptr : coap_handle_transaction_cb) !=
        0) {
        COAP_PRINTF("%s", t.send);
        return 1;
    }
    if (!non) get.m = nullptr;   // the transaction's now
    // Set only once the send has succeeded. After a failure the flag stays 0 and the count stays
    // at or above the limit, so the next NON or CON notification tries the cancel again.
    a.observe_cancelled = 1;
    COAP_PRINTF("%s", t.sent);
    return 0;
}

}  // namespace

// Reached in two ways: from coap_handle_transaction_cb with the reply to a request, and from
// coap_handle_session_cb with later CON or NON notifications. Each message that passes the checks
// is counted, and the limit is tested after counting: with a limit of 5, the fifth sets off the
// cancel. Returns 0 also for messages it ignores.
int32_t coap_demo::observe_notify_handler(zvapi_Coap_Session_Hdl_t session, zvapi_Coap_Packet_t *n, uint32_t app) {
    COAP_PRINTF("observe_notify_handler called\n");
    if (session == 0 || n == nullptr || !valid_app(app)) {
        COAP_PRINTF("passed parameter is NULL\n");
        return 1;
    }
    if (n->code != kContent || n->type > COAP_TYPE_ACK) return 0;
    AppLock held(app);
    AppState &a = g_apps[app];
    TextRelease payload{payload_copy(n)};
    if (payload.text == nullptr) {
        COAP_PRINTF("Payload malloc allocation failed\n");
        return 1;
    }
    // Content in an ACK counts towards the limit but never cancels. With a limit of 1, the cancel
    // therefore waits for the next NON or CON notification.
    if (n->type == COAP_TYPE_ACK) {
        COAP_PRINTF("observe_notify_handler called : Recieved content in ACK for observe \n");
        COAP_PRINTF("observe_notify_handler : ACK : Notify payload = %s\n", payload.text);
        if (a.observe_count == 0) a.observe_first_id = n->msg_id;
        a.observe_count = uint16_t(a.observe_count + 1);
        return 0;
    }
    if (n->type == COAP_TYPE_NON) {
        COAP_PRINTF("observe_notify_handler called : Recieved content in NON CON for observe \n");
        COAP_PRINTF("observe_notify_handler : NON_CON : Notify payload = %s\n", payload.text);
        if (a.observe_count == 0) a.observe_first_id = n->msg_id;
        a.observe_count = uint16_t(a.observe_count + 1);
        // The cancelled flag keeps notifications still on their way from setting off a second
        // cancel: they are counted and logged, nothing more.
        if (a.observe_count < a.observe_limit || a.observe_cancelled != 0) return 0;
        return cancel_observe(session, n, a,
                              {"observe_notify_handler : NON_CON : zvapi_Coap_Init_Message returned error",
                               "observe_notify_handler : NON_CON : zvapi_Coap_Set_Header returned error",
                               "observe_notify_handler : NON_CON : zvapi_Coap_Set_Header returned error",
                               "observe_notify_handler : NON_CON : zvapi_Coap_Send_Message returned error",
                               "observe_notify_handler : sent cancel observe for non con .....\n"});
    }
    COAP_PRINTF("observe_notify_handler called : Recieved content in CON for observe \n");
    COAP_PRINTF("observe_notify_handler : CON : Notify payload %s\n ", payload.text);
    a.observe_count = uint16_t(a.observe_count + 1);
    {
        // An empty ACK, code 0, with the notification's own id. It goes out before any cancel,
        // because a server repeats a confirmable message until it is acknowledged. The inner scope
        // frees the ACK before the cancel message is made. If it can't be sent, the function
        // returns without trying the cancel.
        MessageRelease ack{session};
        if (zvapi_Coap_Init_Message(session, &ack.m, COAP_TYPE_ACK, 0) != 0 || ack.m == nullptr) {
            COAP_PRINTF("observe_notify_handler : CON : zvapi_Coap_Init_Message returned error");
            return 1;
        }
        if (send_continuation(session, ack.m, n, n->msg_id, nullptr) != 0) {
            COAP_PRINTF("observe_notify_handler : ACK : zvapi_Coap_Send_Message returned error");
            return 1;
        }
    }
    if (a.observe_count < a.observe_limit || a.observe_cancelled != 0) return 0;
    return cancel_observe(session, n, a,
                          {"observe_notify_handler : CON : zvapi_Coap_Init_Message returned error",
                           "observe_notify_handler : CON  : zvapi_Coap_Set_Header returned error",
                           "observe_notify_handler : ACK : zvapi_Coap_Set_Header returned error",
                           "observe_notify_handler : ACK : zvapi_Coap_Send_Message returned error",
                           "observe_notify_handler : sent cancel observe for con .....\n"});
}

// Sorts what the server sends by message type, then by code, and passes it to the handler that
// fits. The handlers only borrow m, so they must not free it or keep pointers into it: it is
// released at the end, after they have returned. No application lock is taken here; the handlers
// that use the state take it themselves.
extern "C" int32_t coap_handle_session_cb(zvapi_Coap_Session_Hdl_t session, zvapi_Coap_Packet_t *m, void *) {
    if (session == 0 || m == nullptr) {
        COAP_PRINTF("Passed Argument is NULL\n");
        return 1;
    }
    COAP_PRINTF("handle for this connection %lu\n", static_cast<unsigned long>(session));
    int32_t result = 0;
    const int32_t app = get_appid(session);
    // A session without an application skips the dispatch but still reaches the release below.
    // Returning here would leak the message.
    if (app < 0) {
        COAP_PRINTF("coap_handle_session_cb : get_appid returned -1\n");
    } else {
        COAP_PRINTF("coap_handle_session_cb : handle %lu exists on app_id %d..\n", static_cast<unsigned long>(session),
                    int(app));
        bool test_request = false;
        if (has_option(m, ZVAPI_COAP_OPTION_URI_PATH) && is_request(m->code)) {
            char *path = nullptr;
            uint32_t len = 0;
            if (zvapi_Coap_Get_Header(session, m, ZVAPI_COAP_URI_PATH, &path, &len) != 0 || path == nullptr) {
                COAP_PRINTF("coap_handle_session_cb : zvapi_Coap_Get_Header for uri returned error\n");
            } else {
                // The header value comes with a length, so it is copied into a zeroed buffer, at
                // most 63 bytes, to be sure of a terminator. The copy from the library is freed
                // straight away, which covers both outcomes of the comparison.
                char text[64] = "";
                memcpy(text, path, std::min<size_t>(len, sizeof text - 1));
                coap_mem_free(nullptr, path);
                // Compares only the beginning, with or without the leading slash, so "/test/a" and
                // "testing" match as well. The result matters only for confirmable block-wise GET
                // and PUT requests.
                if (strncmp(text, "/test", 5) == 0 || strncmp(text, "test", 4) == 0) {
                    COAP_PRINTF("Received uri contains test string .....\n");
                    test_request = true;
                } else {
                    COAP_PRINTF("coap_handle_session_cb : got other path uri .....\n");
                }
            }
        }
        const uint8_t c = m->code;
        // The type is settled before the code. ACK, RST and unknown types are dealt with in these
        // first branches, so the code branches below see only CON and NON messages.
        if (m->type == COAP_TYPE_ACK) {
            COAP_PRINTF("message type : ACK , message code : %u\n", unsigned(c));
            process_options(m);
        } else if (m->type == COAP_TYPE_RST) {
            COAP_PRINTF("message type : RST , message code : %u\n", unsigned(c));
        } else if (m->type > COAP_TYPE_RST) {
            COAP_PRINTF("Message code unknown\n");
            result = 1;
        } else if (c == kCodeGet) {
            COAP_PRINTF("Got Get request from server\n");
            process_options(m);
            if (m->type == COAP_TYPE_CON && test_request && has_option(m, ZVAPI_COAP_OPTION_BLOCK2)) {
                result = coap_downlink_block2_handler(session, m, uint32_t(app));
                COAP_PRINTF(result == 0 ? "coap_handle_session_cb : coap_block2_handler returned success with result %d\n"
                                        : "coap_handle_session_cb : coap_block2_handler returned error with result %d\n",
                            int(result));
            }
        } else if (c == kCodePost) {
            COAP_PRINTF("Got post request from server\n");
            process_options(m);
        } else if (c == kCodePut) {
            COAP_PRINTF("Got put request from server\n");
            process_options(m);
            if (m->type == COAP_TYPE_CON && test_request && has_option(m, ZVAPI_COAP_OPTION_BLOCK1)) {
                result = coap_downlink_block1_handler(session, m, uint32_t(app));
                COAP_PRINTF(result == 0 ? "coap_handle_session_cb : coap_block1_handler returned success with result %d\n"
                                        : "coap_handle_session_cb : coap_block1_handler returned error with result %d\n",
                            int(result));
            }
        } else if (c == kCodeDelete) {
            COAP_PRINTF("Got delete request from server\n");
            process_options(m);
        } else if ((c >= kCreated && c <= kContent) || c == kContinue) {
            if ((m->type == COAP_TYPE_CON || m->type == COAP_TYPE_NON) && has_option(m, ZVAPI_COAP_OPTION_OBSERVE))
                result = observe_notify_handler(session, m, uint32_t(app));
            if (m->payload_len > 0 && m->payload != nullptr) {
                TextRelease payload{payload_copy(m)};
                if (payload.text != nullptr) COAP_PRINTF("Payload in recieved response %s\n", payload.text);
            }
        } else if ((c >= 0x80 && c <= 0x86) || c == 0x8C || c == 0x8D || c == 0x8F) {
            process_options(m);
            COAP_PRINTF("Got response with client error response code \n");
        } else if ((c >= 0xA0 && c <= 0xA5) || c == 0xC0) {
            process_options(m);
            COAP_PRINTF("Got response with server error response code \n");
        } else {
            COAP_PRINTF("Got unsupported coap message code from server\n");
            result = 1;
        }
    }
    // Every message the session hands over is this callback's to release,
    // a reset too: kept, each reset from the server would be lost memory.
    if (zvapi_Coap_Free_Message(session, m) != 0) {
        COAP_PRINTF("coap_handle_session_cb : zvapi_Coap_Free_Message returned error\n");
        result = 1;
    }
    return result;
}

// Ends one request and, if the reply asks for it, starts the next: the block handlers send their
// follow-up with this same callback. Both messages are released at the end, so the handlers must
// take what they need from the reply before they return.
extern "C" void coap_handle_transaction_cb(zvapi_Coap_Session_Hdl_t session, coap_transaction_result *t,
                                           zvapi_Coap_Packet_t *reply) {
    COAP_PRINTF("coap_handle_transaction_cb called hdl %lu ", static_cast<unsigned long>(session));
    if (session == 0 || t == nullptr) {
        COAP_PRINTF("hdl == NULL) || (transaction == NULL)\n");
        return;
    }
    COAP_PRINTF("Reply recevied from Server\n");
    // The null test comes first because the other two read the reply. These replies end the
    // exchange: no handler runs, so a block transfer does not go on.
    if (reply == nullptr || reply->code == kForbidden || reply->code == kBadRequest) {
        COAP_PRINTF(reply != nullptr ? "Received 403 forbidden reponse\n" : "recevied NULL response from Server\n");
    } else if (reply->type == COAP_TYPE_RST) {
        COAP_PRINTF("ZVAPI_COAP_TYPE_RST == coapMessage->type");
    } else {
        COAP_PRINTF("Received NON null and non rst reponse from server \n");
        COAP_PRINTF("coapMessage->type %d\n", int(reply->type));
        COAP_PRINTF("coapMessage->code %d\n", int(reply->code));
        process_options(reply);
        COAP_PRINTF("\ntransact->ack_received %d\n", int(t->ack_received));
        COAP_PRINTF("transact->mID %lu\n", static_cast<unsigned long>(t->msg_id));
        COAP_PRINTF("coapMessage->payload_len %d\n", int(reply->payload_len));
        const int32_t app = get_appid(session);
        if (app < 0) COAP_PRINTF("coap_handle_transaction_cb : get_appid returned -1\n");
        else
            COAP_PRINTF("coap_handle_transaction_cb : handle %lu exists on app_id %d\n",
                        static_cast<unsigned long>(session), int(app));
        const auto report = [](const char *name, int32_t rc) {
            if (rc == 0) COAP_PRINTF("coap_handle_transaction_cb : %s returned success with result %d\n", name, int(rc));
            else COAP_PRINTF("coap_handle_transaction_cb : %s returned error with result %d\n", name, int(rc));
        };
        // The order decides when a reply has several of these options, as only one handler runs. A
        // reply with both Block2 and observe goes to the block handler and is not counted as a
        // notification.
        if (app >= 0 && t->ack_received != 0 && has_option(reply, ZVAPI_COAP_OPTION_BLOCK1)) {
            report("coap_block1_handler", coap_block1_handler(session, reply, uint32_t(app)));
        } else if (app >= 0 && t->ack_received != 0 && has_option(reply, ZVAPI_COAP_OPTION_BLOCK2)) {
            report("coap_block2_handler", coap_block2_handler(session, reply, uint32_t(app)));
        } else if (app >= 0 && t->ack_received != 0 && has_option(reply, ZVAPI_COAP_OPTION_OBSERVE)) {
            report("observe_notify_handler", observe_notify_handler(session, reply, uint32_t(app)));
        } else {
            TextRelease payload{payload_copy(reply)};
            if (payload.text == nullptr) COAP_PRINTF("Payload malloc allocation failed\n");
            else COAP_PRINTF("Inside transact cb payload %s\n ", payload.text);
        }
    }
    // The request and the reply go back; the request is forgotten.
    if (t->message != nullptr) {
        zvapi_Coap_Free_Message(session, t->message);
        t->message = nullptr;
    }
    if (reply != nullptr) zvapi_Coap_Free_Message(session, reply);
}
