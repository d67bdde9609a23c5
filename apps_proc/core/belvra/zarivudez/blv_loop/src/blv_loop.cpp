// The message loop: one queue, one thread, one handler at a time.
#include "blv_loop.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "blv_ipc.h"
#include "blv_print.h"
#include "blv_loop_state.h"
#include "fw_env.h"
#include "memheap.h"
#include "zvrt_mem.h"
#include "zvrt_mem_caller.h"

namespace blv_loop_internal {
// Static storage starts as zeros, so before blv_loop_init() the loop counts as not ready and no
// handler as ever registered.
LoopState g_loop;
}  // namespace blv_loop_internal

namespace {

using blv_loop_internal::g_loop;
using blv_loop_internal::kMsgWords;

// Bits of the one event group. kMsgWaiting says that something may be queued, not how much, since
// setting a set bit changes nothing. kToken works as a lock: set means free.
constexpr uint32_t kMsgWaiting = 0x1, kDumpRequest = 0x2, kToken = 0x100, kHandlerDone = 0x200;
constexpr uint32_t kPriority = 152, kStackBytes = 16384;
constexpr uint32_t kDoneStepTicks = 1000;   // 10 s
constexpr uint32_t kTicksPerSecond = 100;

// Indexed by message id, so the order must follow the ids. The last entry also stands for ids out
// of range.
const char *const kNames[] = {
    "OEM_UART_REV_MSG", "OEM_SMS_REV_MSG", "OEM_UDP_REV_MSG", "OEM_HWD_INT_MSG", "OEM_TX_RSP_MSG",
    "OEM_PPP_UDP_STATUS_MSG", "OEM_UDP_RECEIVE_DATA", "OEM_TCP_RECEIVE_DATA", "OEM_PSW_IN_SERVICE_MSG",
    "OEM_AT_CMD_MSG", "OEM_AT_ACK_MSG", "OEM_GPS_LOC_INF_MSG", "OEM_GPS_FIX_STATUS_MSG", "OEM_UDP_DEMO",
    "OEM_ADC_READ_RSP", "OEM_SEND_DATA_LENGTH", "OEM_PSW_REGISTRATION_ACCEPT_MSG",
    "OEM_GPS_SIGNAL_STATUS_EVENT_MSG", "OEM_GPS_NMEA_EVENT_MSG", "OEM_INIT_FINISH_MSG",
    "OEM_DM_SESSION_STATE_MSG", "OEM_PSW_EVT_INCOMING_CALL_ALERT_WITH_INFO_MSG", "OEM_PSW_EVT_CALL_CONNECTED_MSG",
    "OEM_PSW_EVT_CALL_ENDED_MSG", "OEM_OTASP_EVT_MSG", "OEM_GPS_RESTART_EVT_MSG", "OEM_UART_INPUT_DATA_MSG",
    "OEM_VIRTUAL_AT_RSP_MSG", "OEM_UDP_WRITE_EVT_MSG", "OEM_HEART_BEAT_MSG", "OEM_RESET_MSG",
    "OEM_I2C_WRITE_MSG", "OEM_GNSSRX_MSG", "OEM_SIM_MSG", "OEM_CAN_INPUT_DATA_MSG", "OEM_RTC_MODEM_TIME",
    "OEM_MCU_INPUT_DATA_MSG", "OEM_PDN_STATUS_MSG", "OEM_HTTP_FORM_RSP", "OEM_WPN_LOC_INF_MSG", "OEM_NUM_MSG",
    "BLV_TFTP_MSG", "BLV_HTTP_MSG", "BLV_MSG_INVALID_MAX"};
// Checks the number of names only; a swapped pair would still compile.
static_assert(sizeof kNames / sizeof kNames[0] == BLV_MSG_INVALID_MAX + 1);

#define LOOP_LOG(fmt, ...)                                                                              \
    do {                                                                                                \
        if (blv_debug_level_get(BLV_LOG_KERNEL)) {                                                      \
            const uint32_t ms_ = get_uptime_msecs();                                                    \
            blv_printf("[%u.%03u][%s] " fmt, unsigned(ms_ / 1000), unsigned(ms_ % 1000),               \
                       blv_log_module_names[BLV_LOG_KERNEL], ##__VA_ARGS__);                            \
        }                                                                                               \
    } while (0)

// The queue's access token: every send, receive and count holds it.
class Token {
public:
    // TX_OR_CLEAR takes the bit in the same step that finds it set, so one thread at a time gets
    // past. A thread that already holds the token would wait here for itself forever, so nothing
    // called under a Token may enqueue or dump.
    Token() {
        uint32_t actual = 0;
        const uint32_t rc = tx_event_flags_get(&g_loop.events, kToken, TX_OR_CLEAR, &actual, TX_WAIT_FOREVER);
        if (rc != TX_SUCCESS) blv_printf("%s: %d ret = %u\r\n", "blv_loop.cpp", __LINE__, unsigned(rc));
    }
    // Runs on each way out of the scope, including a break out of the dump loop.
    ~Token() {
        const uint32_t rc = tx_event_flags_set(&g_loop.events, kToken, TX_OR);
        if (rc != TX_SUCCESS)
            blv_printf("Err: %s: %d - tx_event_flag_set = %u\r\n", "blv_loop.cpp", __LINE__, unsigned(rc));
    }
    // A copy would give the token back twice and let two threads in.
    Token(const Token &) = delete;
    Token &operator=(const Token &) = delete;
};

// The caller holds the token; otherwise the count could change before it is used.
uint32_t waiting_locked() {
    uint32_t enqueued = 0, available = 0;
    tx_queue_info_get(&g_loop.queue, nullptr, &enqueued, &available);
    return enqueued;
}

// What the handler is given for a message: a view for the kinds that carry
// pointers, the copy itself for the others.
void *view_of(const blv_loop_msg &m, uint32_t *length) {
    *length = m.length;
    const auto *p = static_cast<const uint8_t *>(m.payload);
    // A shorter message falls through and is handed over as plain bytes, because the sender is
    // read at offset 4096 and would lie outside the copy.
    if (m.id == OEM_SMS_REV_MSG && m.length >= BLV_SMS_PAYLOAD_BYTES) {
        // The view points into the loop's copy and sits in one shared union, so a handler may use
        // it only until the next message. The length given, 8, is that of two 4-byte pointers,
        // whatever the pointer size of the build.
        g_loop.view.sms = {reinterpret_cast<const char *>(p), reinterpret_cast<const char *>(p + BLV_SMS_TEXT_BYTES)};
        *length = 8;
        return &g_loop.view.sms;
    }
    // The copy starts with 10 bytes of header: socket index at 0, data length at 2, peer address
    // at 4, peer port at 8. Data follows at 10. With 30 bytes in all and a header that claims 100,
    // the length is cut to 20.
    if (m.id == OEM_UDP_RECEIVE_DATA && m.length >= 10) {
        blv_udp_recv_view &v = g_loop.view.udp;
        std::memcpy(&v.socket_index, p, 2);
        std::memcpy(&v.length, p + 2, 2);
        std::memcpy(&v.peer_address, p + 4, 4);
        std::memcpy(&v.peer_port, p + 8, 2);
        // Never more data than the copy holds.
        if (v.length > m.length - 10) v.length = uint16_t(m.length - 10);
        v.data = p + 10;
        *length = 16;
        return &v;
    }
    return m.payload;
}

// Takes over the payload of a message already off the queue and frees it at the end, with or
// without a handler. The token is not held here, so the handler itself may post messages.
void handle(blv_loop_msg &m) {
    LOOP_LOG("[Queue]: > dequeue msg = %s\r\n", blv_msg_name(m.id));
    if (g_loop.handler_state == 1 && g_loop.handler != nullptr) {
        uint32_t length = 0;
        void *view = view_of(m, &length);
        m.begin_ms = get_uptime_msecs();
        g_loop.handler(m.id, view, length);
        // In this mode the payload and view must outlive the handler's return, so the loop waits
        // for at_msgHandleCallBack_dispatcher_done(). It warns every 10 s but does not give up. A
        // handler may report done before it returns, as the bit stays set until this wait takes
        // it.
        if (g_loop.wait_done) {
            uint32_t actual = 0;
            while (tx_event_flags_get(&g_loop.events, kHandlerDone, TX_OR_CLEAR, &actual, kDoneStepTicks) != TX_SUCCESS)
                blv_printf("Warning: %s() timeout\r\n", "blv_loop_msg_callback_wait");
        }
        m.end_ms = get_uptime_msecs();
        // Unsigned subtraction still gives the right span if the 32-bit count wraps once in
        // between.
        const uint32_t took = m.end_ms - m.begin_ms;
        LOOP_LOG("handle msg %s took %2u.%03u secs\r\n", blv_msg_name(m.id), unsigned(took / 1000),
                 unsigned(took % 1000));
        blv_loop_msg kept = m;
        kept.payload = nullptr;   // freed below: the history keeps no pointer to it
        {
            Token t;   // the history is read by other threads' dumps
            // history_index names the next slot to write, which is the oldest one once the ring
            // has filled. After slot 95 it returns to 0.
            g_loop.history[g_loop.history_index] = kept;
            g_loop.history_index = (g_loop.history_index + 1) % BLV_LOOP_DEPTH;
        }
    } else {
        LOOP_LOG("callback is unregisterd, drop msg = %s\r\n", blv_msg_name(m.id));
    }
    // Same test as in the enqueue, which allocates only for a length other than 0.
    if (m.length != 0) sys_free(m.payload);
}

// Handles one message per wake-up, then raises the waiting bit again if more are left, so a dump
// request gets its turn between messages.
void loop_thread(uint32_t) {
    for (;;) {
        uint32_t got = 0;
        const uint32_t rc =
            tx_event_flags_get(&g_loop.events, kMsgWaiting | kDumpRequest, TX_OR_CLEAR, &got, TX_WAIT_FOREVER);
        if (rc != TX_SUCCESS) {
            blv_printf("blv_loop fail to get event: 0x%02X", unsigned(rc));
            continue;
        }
        // The setting is read on each request, so a change takes effect without a restart. The
        // dump comes before the receive and so still shows the message about to be handled.
        if ((got & kDumpRequest) && fw_getenv_int("blv_msg_queue_debug", 0) != 0) {
            blv_loop_dump_queued();
            blv_loop_dump_handled();
        }
        if (!(got & kMsgWaiting)) continue;
        // With no handler registered yet, messages stay queued; registering raises the waiting bit
        // again. After an unregister the state is 2 and they are taken off and dropped in
        // handle().
        if (g_loop.handler_state == 0) {
            LOOP_LOG("no callback to handle message\r\n");
            continue;
        }
        blv_loop_msg m{};
        uint32_t r;
        {
            // The token covers only the receive. Held during handle(), it would block every
            // producer and the history write there.
            Token t;
            r = tx_queue_receive(&g_loop.queue, &m, TX_NO_WAIT);
        }
        // The bit can be set with nothing queued, for example when a handler is registered while
        // the queue is empty.
        if (r == TX_QUEUE_EMPTY) continue;
        if (r != TX_SUCCESS) {
            blv_printf("msg queue recv failed 0x%02X", unsigned(r));
            continue;
        }
        handle(m);
        uint32_t left;
        {
            Token t;
            left = waiting_locked();
        }
        // The wait cleared the bit, and several posts share it: three messages posted during one
        // handler call leave a single bit. Without this the second and third would sit until
        // somebody posts again.
        if (left != 0) tx_event_flags_set(&g_loop.events, kMsgWaiting, TX_OR);
    }
}

// Passing a local is fine, as the enqueue copies the four bytes. A beat that finds the queue full
// is lost and the next one comes a second later.
void hb_send(uint32_t) {
    const uint32_t secs = uint32_t(get_uptime_secs());
    const int rc = blv_loop_msg_enqueue(OEM_HEART_BEAT_MSG, &secs, sizeof secs);
    if (rc != BLV_LOOP_OK) blv_printf("%s: Error send = %d\n\r", "hb_send", rc);
}

// Milliseconds as seconds: 12345 becomes "12.345". The largest value, "4294967.295", needs 12
// bytes with its terminator and fits the callers' 16.
void print_time(uint32_t ms, char *out, size_t size) { blv_snprintf(out, size, "%u.%03u", ms / 1000, ms % 1000); }

}  // namespace

extern "C" {

const char *blv_msg_name(blv_msg_id id) { return kNames[id > BLV_MSG_INVALID_MAX ? BLV_MSG_INVALID_MAX : id]; }

// The views live inside g_loop while copied payloads come from the heap, so the address alone
// settles it.
int blv_loop_view_is_record(const void *payload) {
    return payload != nullptr && (payload == &g_loop.view.sms || payload == &g_loop.view.udp) ? 1 : 0;
}

// A second call changes nothing. The ready flag is set last, so producers are refused until the
// queue, the events and the thread all exist.
int blv_loop_init(void) {
    if (g_loop.ready) return 0;
    // The invalid id marks a slot as never used; blv_loop_history_each() relies on it to tell
    // whether the ring has wrapped.
    for (blv_loop_msg &h : g_loop.history) h = blv_loop_msg{BLV_MSG_INVALID_MAX, 0, 0, 0, 0, {0, 0}, nullptr};
    g_loop.history_index = 0;
    if (tx_queue_create(&g_loop.queue, "blv_loop_mq", kMsgWords, g_loop.queue_storage, sizeof g_loop.queue_storage) !=
        TX_SUCCESS) {
        blv_printf("%s:%d: create %s failed: 0x%08x\r\n", "blv_loop_init", __LINE__, "queue", 0u);
        return -1;
    }
    if (tx_event_flags_create(&g_loop.events, "blv loop_event") != TX_SUCCESS) {
        blv_printf("%s:%d: create %s failed: 0x%08x\r\n", "blv_loop_init", __LINE__, "event", 0u);
        return -1;
    }
    // A new event group has all bits clear. The token must be put in once, before the thread
    // starts, or the first Token would wait forever.
    tx_event_flags_set(&g_loop.events, kToken, TX_OR);
    void *stack = sys_malloc(kStackBytes);
    if (stack == nullptr || tx_thread_create(&g_loop.thread, "blv_loop_thread", loop_thread, 0, stack, kStackBytes,
                                             kPriority, kPriority, 0, 1) != TX_SUCCESS) {
        sys_free(stack);
        blv_printf("%s:%d: create %s failed: 0x%08x\r\n", "blv_loop_init", __LINE__, "thread", 0u);
        return -1;
    }
    blv_thread_list_add(&g_loop.thread);
    g_loop.ready = true;
    return 0;
}

// Copies the payload, so the caller may reuse its buffer at once. The copy belongs to the loop
// when the send succeeds and is freed here when it fails. A full queue is reported rather than
// waited for, though the token itself may be waited for.
int blv_loop_msg_enqueue(blv_msg_id id, const void *payload, uint32_t length) {
    if (id >= BLV_MSG_INVALID_MAX || (payload == nullptr && length != 0)) return BLV_LOOP_BAD_ARGUMENT;
    if (!g_loop.ready) return BLV_LOOP_NOT_READY;
    blv_loop_msg m{id, length, 0, 0, 0, {0, 0}, nullptr};
    if (length != 0) {
        m.payload = sys_malloc(length);
        if (m.payload == nullptr) return BLV_LOOP_NO_MEMORY;
        std::memcpy(m.payload, payload, length);
    }
    LOOP_LOG("[Queue]: < enqueue msg = %s\r\n", blv_msg_name(id));
    // Stamped before the token is taken, so the queued time in the dumps includes any wait for it.
    m.enqueue_ms = get_uptime_msecs();
    uint32_t rc;
    {
        Token t;
        rc = tx_queue_send(&g_loop.queue, &m, TX_NO_WAIT);
    }
    if (rc == TX_SUCCESS) {
        // Raised after the send, so the woken loop thread finds the message in the queue.
        tx_event_flags_set(&g_loop.events, kMsgWaiting, TX_OR);
        return BLV_LOOP_OK;
    }
    if (length != 0) sys_free(m.payload);
    if (rc == TX_QUEUE_FULL) {
        blv_printf("[Queue]: full, msg drop - [%s]\r\n", blv_msg_name(id));
        // The dump is left to the loop thread; the producer only asks for it.
        tx_event_flags_set(&g_loop.events, kDumpRequest, TX_OR);
        return BLV_LOOP_FULL;
    }
    blv_printf("[Queue] enqueque error = %u\r\n", unsigned(rc));
    return BLV_LOOP_NOT_READY;
}

// Null moves the state to 2, not back to 0: from then on messages are dropped instead of kept for
// a later handler. May be called before blv_loop_init(), which leaves the handler alone.
int blv_loop_msg_callback_register(blv_loop_handler handler) {
    g_loop.handler = handler;
    g_loop.handler_state = handler != nullptr ? 1 : 2;
    LOOP_LOG("msg cb change state => %d\r\n", g_loop.handler_state);
    LOOP_LOG("%s() = %s\r\n", "blv_loop_msg_callback_register", handler != nullptr ? "registered" : "NULL");
    // What waited for a handler is handled now: a queue that filled up
    // before the handler came would otherwise refuse every later message
    // and never be served.
    if (g_loop.ready) tx_event_flags_set(&g_loop.events, kMsgWaiting, TX_OR);
    return 0;
}

// From now on each handled message needs its own done call, or the loop thread stays in handle()
// and the queue fills.
void blv_loop_msg_wait_done_enable(void) { g_loop.wait_done = true; }

void at_msgHandleCallBack_dispatcher_done(void) {
    if (g_loop.ready) tx_event_flags_set(&g_loop.events, kHandlerDone, TX_OR);
}

// Only raises the request; the loop thread prints nothing unless "blv_msg_queue_debug" is on.
int blv_loop_msg_dump(void) {
    const uint32_t ms = get_uptime_msecs();
    blv_printf("[%u.%03u][%s] [Queue]: Triggering event dump\r\n", unsigned(ms / 1000), unsigned(ms % 1000),
               blv_log_module_names[BLV_LOG_KERNEL]);
    if (g_loop.ready) tx_event_flags_set(&g_loop.events, kDumpRequest, TX_OR);
    return 0;
}

char *msgid2str_buff(blv_msg_id id, char *buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return buffer;
    // The buffer may be a module's: the cut name is made here and copied
    // out whole through the checked copy, never written there piecemeal.
    char name[64];
    const int len = std::snprintf(name, sizeof name, "%s", blv_msg_name(id));
    // The count includes the terminator. For id 29 and size 8 the name has 18 characters, so n is
    // min(8, 19) = 8 and "OEM_HEA" goes out with a zero at index 7. The return value is the buffer
    // even when the copy was refused.
    const uint32_t n = std::min<uint32_t>(size, uint32_t(std::clamp(len, 0, int(sizeof name) - 1)) + 1);
    name[n - 1] = '\0';
    blv_copy_to_user(buffer, size, name, n);
    return buffer;
}

int blv_copy_to_user(void *destination, uint32_t destination_size, const void *source, uint32_t source_length) {
    const uint32_t n = destination_size < source_length ? destination_size : source_length;
    // Comes before the null checks, so a copy of nothing succeeds even with null pointers.
    if (n == 0) return 0;
    if (destination == nullptr || source == nullptr) return -1;
    zvrt_user_space space{};
    if (zvrt_caller_user_space(&space) != 1) {
        // A kernel-side caller passes its own memory.
        std::memcpy(destination, source, n);
        return 0;
    }
    // A module passes an address of its own memory: anything else (kernel
    // memory, another module, a range running off its end) is refused whole.
    const uintptr_t va = reinterpret_cast<uintptr_t>(destination);
    // The width is tested first: on a 64-bit build the cast would cut a kernel address down to 32
    // bits, which might then look like one of the module's own.
    if (va > UINT32_MAX || zvrt_user_range_host(uint32_t(va), n) == nullptr) return -1;
    return zvrt_copy_to_user(uint32_t(va), n, source, n) == 0 ? 0 : -1;
}

int blv_heartbeat_start(void) {
    // The flag is set only once the timer exists, so a failed start can be tried again and a stop
    // never deletes a timer that was not created. The first beat comes after 100 ticks, one
    // second.
    if (!g_loop.heartbeat_on &&
        tx_timer_create(&g_loop.heartbeat, "blv_heartbeat", hb_send, 0, kTicksPerSecond, kTicksPerSecond, 1) ==
            TX_SUCCESS)
        g_loop.heartbeat_on = true;
    return 1;
}

void blv_heartbeat_stop(void) {
    if (!g_loop.heartbeat_on) return;
    tx_timer_deactivate(&g_loop.heartbeat);
    tx_timer_delete(&g_loop.heartbeat);
    g_loop.heartbeat_on = false;
}

// The handler goes in first, so that the first beat already has one.
void at_msgHandleCallBackStart(blv_loop_handler handler) {
    blv_loop_msg_callback_register(handler);
    blv_heartbeat_start();
}

// The reverse order of the start: beats sent after the unregister would be queued only to be
// dropped.
void at_msgHandleCallBackStop(void) {
    blv_heartbeat_stop();
    blv_loop_msg_callback_register(nullptr);
}

void blv_loop_dump_queued(void) {
    blv_printf("--- Dump Queued MSG Start ---\r\n");
    uint32_t printed = 0;
    if (g_loop.ready) {
        Token t;
        const uint32_t count = waiting_locked();
        const uint32_t now = get_uptime_msecs();
        // ThreadX has no way to look into a queue, so each message is taken from the front and
        // sent to the back. A full round restores the order: A B C, B C A, C A B, A B C. The token
        // must be held throughout, or a producer could slip a message in between or take the freed
        // slot. Payloads stay with their messages and nothing is freed.
        for (uint32_t i = 0; i < count; ++i) {
            blv_loop_msg m{};
            uint32_t rc = tx_queue_receive(&g_loop.queue, &m, TX_NO_WAIT);
            if (rc == TX_QUEUE_EMPTY) break;
            if (rc == TX_SUCCESS) rc = tx_queue_send(&g_loop.queue, &m, TX_NO_WAIT);
            if (rc != TX_SUCCESS) {
                blv_printf("Err: %s,%u - %u\r\n", "blv_loop_dump_queued", unsigned(__LINE__), unsigned(rc));
                break;
            }
            char q[16], qed[16];
            print_time(m.enqueue_ms, q, sizeof q);
            print_time(now - m.enqueue_ms, qed, sizeof qed);
            blv_printf("[%3d] %-30s: len=%-4u, Q=%s, QED=%s\r\n", int(i), blv_msg_name(m.id), unsigned(m.length), q, qed);
            ++printed;
        }
    }
    blv_printf("--- Dump (%u/%u) Queue MSG Done ---\r\n", unsigned(printed), unsigned(BLV_LOOP_DEPTH));
}

// The token is released before the entries are passed to out(), so out() may itself post messages
// or take its time.
void blv_loop_history_each(void (*out)(const char *line, void *context), void *context) {
    char line[160];
    out("--- Dump Handled MSG Start ---\r\nQ  - enqueue time\r\nB  - handle time - begin\r\n"
        "E  - handle time - end\r\ndQ - msg queued time before handled\r\ndH - msg handled time\r\n",
        context);
    // A copy taken under the token: the loop thread goes on handling.
    blv_loop_msg history[BLV_LOOP_DEPTH];
    uint32_t index = 0;
    if (g_loop.ready) {
        Token t;
        memcpy(history, g_loop.history, sizeof history);
        index = g_loop.history_index;
    } else {
        for (blv_loop_msg &h : history) h = blv_loop_msg{BLV_MSG_INVALID_MAX, 0, 0, 0, 0, {0, 0}, nullptr};
    }
    // If the next slot to write was never used, the entries are 0 to index - 1. Otherwise the ring
    // is full and the oldest is at index: after 100 messages index is 4, so the walk runs from
    // slot 4 to 95 and then 0 to 3.
    const bool wrapped = history[index].id != BLV_MSG_INVALID_MAX;
    const uint32_t count = wrapped ? BLV_LOOP_DEPTH : index;
    const uint32_t first = wrapped ? index : 0;
    blv_snprintf(line, sizeof line, "--- last %d handled msg in record,  max = %d ---\r\n", int(count),
                 int(BLV_LOOP_DEPTH));
    out(line, context);
    for (uint32_t i = 0; i < count; ++i) {
        const blv_loop_msg &m = history[(first + i) % BLV_LOOP_DEPTH];
        char q[16], b[16], e[16], dq[16], dh[16];
        print_time(m.enqueue_ms, q, sizeof q);
        print_time(m.begin_ms, b, sizeof b);
        print_time(m.end_ms, e, sizeof e);
        // Enqueued at 1000, begun at 1250 and ended at 1300 prints dQ=0.250 and dH=0.050.
        print_time(m.begin_ms - m.enqueue_ms, dq, sizeof dq);
        print_time(m.end_ms - m.begin_ms, dh, sizeof dh);
        blv_snprintf(line, sizeof line, "[%3d] %-30s: len=%-4u Q=%s B=%s E=%s dQ=%s dH=%s\r\n", int(i),
                     blv_msg_name(m.id), unsigned(m.length), q, b, e, dq, dh);
        out(line, context);
    }
    out("--- Dump Handled MSG Done ---\r\n", context);
}

void blv_loop_dump_handled(void) {
    blv_loop_history_each([](const char *line, void *) { blv_printf("%s", line); }, nullptr);
}

}  // extern "C"
