// The AT command centre: one thread that owns the stream to the modem's AT
// processor, sends one command at a time and hands back its answer.
#include "blv_atc.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "blv_atc_state.h"
#include "blv_ipc.h"
#include "blv_print.h"
#include "memheap.h"

namespace blv_atc_internal {
// Carries a command from any calling thread to the modem and its answer back, through two
// one-message queues that hold addresses rather than text. atc_request takes the mutex, queues the
// command's address and blocks; the centre's thread copies the text, transmits it and polls the
// receive buffer, which rx_cb fills from the serial layer under rx_lock. The thread then trims the
// echo and queues the address of resp, which the caller copies before it lets the mutex go.
// atc_center_start has to succeed first, unless an exchange function is set to answer instead of
// the modem.
AtcState g_atc;
}  // namespace blv_atc_internal

namespace {

using namespace blv_atc_internal;

constexpr sio_port_id kPort = 0x0415;   // "APPS DATA11"
constexpr uint16_t kBitRate = 17;
constexpr uint32_t kWatermark = 2048;
constexpr uint32_t kPriority = 152;
constexpr uint32_t kPollTicks = 40, kSettleTicks = 10, kStartTicks = 50;
// Polls of kPollTicks each: 5 x 400 ms is the 2 s limit, 100 x 400 ms the 40 s one. A change to
// kPollTicks moves both limits.
constexpr int kPollBudget = 5, kCopsPollBudget = 100;
constexpr const char *kProfile = "at$zvprfmod=PID:1,PDPTYPE:\"IPV4V6\",OVRRIDEHOPDP:\"IPV4V6\"\r";

#define ATC_LOG(fmt, ...)                                                                               \
    do {                                                                                                \
        if (blv_debug_level_get(BLV_LOG_AT_ENGINE)) {                                                   \
            const uint32_t ms_ = get_uptime_msecs();                                                    \
            blv_printf("[%u.%03u][%s] " fmt, unsigned(ms_ / 1000), unsigned(ms_ % 1000),               \
                       blv_log_module_names[BLV_LOG_AT_ENGINE], ##__VA_ARGS__);                         \
        }                                                                                               \
    } while (0)

// Serial I/O context: each packet is added to what came before it for the
// current command, as much as the buffer holds.
void rx_cb(dsm_item **chain) {
    if (chain == nullptr || *chain == nullptr) return;
    char bytes[kRxBytes];
    const uint32_t n = dsm_extract_long(*chain, 0, bytes, kRxBytes - 1);
    dsm_free_packet(chain, DSM_FILE, __LINE__);
    zvrt::MutexGuard held(g_atc.rx_lock.get());
    // rx_len never passes 511, so the subtraction cannot wrap and the terminator below has room.
    // With 500 bytes held, a 20-byte packet adds 11 and the rest is dropped.
    const size_t take = std::min<size_t>(n, kRxBytes - 1 - g_atc.rx_len);
    memcpy(g_atc.rx + g_atc.rx_len, bytes, take);
    g_atc.rx_len += take;
    g_atc.rx[g_atc.rx_len] = '\0';
}

void rx_clear() {
    zvrt::MutexGuard held(g_atc.rx_lock.get());
    g_atc.rx_len = 0;
    g_atc.rx[0] = '\0';
}

bool rx_final() {
    zvrt::MutexGuard held(g_atc.rx_lock.get());
    // The search covers all text gathered since the last clear, so a result code split over two
    // packets is still found.
    return has_final_result(g_atc.rx);
}

// Sends at most one item's worth of text. Without a free item nothing goes out, and the caller
// learns of it only by the missing answer.
void send_text(const char *text) {
    dsm_item *item = dsm_new_buffer(&g_atc.pool, DSM_FILE, __LINE__);
    if (item != nullptr) {
        const size_t n = std::min<size_t>(strlen(text), item->size);
        memcpy(item->data_ptr, text, n);
        item->used = uint16_t(n);
        sio_transmit(g_atc.stream, item);
    }
    tx_thread_sleep(1);
}

// Called when sio_close completes; until then g_atc.stream keeps its old value.
void close_done() {
    g_atc.stream = SIO_NO_STREAM;
    blv_printf("stream_id:%d\n\r", int(g_atc.stream));
}

void open_stream() {
    dsm_queue_init(&g_atc.tx_wm, kWatermark, &g_atc.tx_q);
    dsm_set_low_wm(&g_atc.tx_wm, kWatermark);
    dsm_set_hi_wm(&g_atc.tx_wm, kWatermark);
    sio_open_record rec{};
    rec.stream_type = SIO_STREAM_RX_TX;
    rec.stream_mode = 4;
    rec.tx_queue = &g_atc.tx_wm;
    rec.rx_bitrate = kBitRate;
    rec.tx_bitrate = kBitRate;
    rec.port_id = kPort;
    rec.rx_cb = rx_cb;
    g_atc.stream = sio_open(&rec);
    if (g_atc.stream == SIO_NO_STREAM) {
        blv_printf("Error: at cmd sio_open() failed\n\r");
        blv_printf("stream_id is SIO_NO_STREAM\n\r");
    }
    // Set up even when the open failed, because atc_thread goes on to send_text in either case and
    // that takes its items from this pool.
    dsm_init_pool(&g_atc.pool, g_atc.pool_block, kPoolBytes, kItemBytes, 0, 0, DSM_FILE, __LINE__);
    if (g_atc.stream == SIO_NO_STREAM) return;
    sio_ioctl_param p{};
    p.value = 1;
    sio_ioctl(g_atc.stream, SIO_IOCTL_INBOUND_FLOW_ENABLE, &p);
    bool dte_ready = false;
    p = {};
    p.on_flag = &dte_ready;
    sio_ioctl(g_atc.stream, SIO_IOCTL_DTE_READY_ASSERTED, &p);
    // Cleared so that on_flag, the address of a local, is not carried into the next request.
    p = {};
    sio_ioctl(g_atc.stream, SIO_IOCTL_DSR_ASSERT, &p);
}

void run_command(const char *command) {
    // The cut copy is used from here on: it is what the modem receives and echoes, so strip_echo
    // has to search for it and not for the caller's longer text.
    snprintf(g_atc.cmd, kCmdBytes, "%s", command);
    // Compares the whole command in any letter case; "AT+COPS?" keeps the short budget.
    const bool cops = strcasecmp(g_atc.cmd, "at+cops=?") == 0;
    int budget = cops ? kCopsPollBudget : kPollBudget;
    // What arrived between commands (an unsolicited result, a late answer)
    // is not this command's.
    rx_clear();
    ATC_LOG("Write at command: %s\n\r", g_atc.cmd);
    // Holds 63 characters, CR, LF and the terminator: 66 bytes.
    char line[kCmdBytes + 2];
    snprintf(line, sizeof line, "%s\r\n", g_atc.cmd);
    send_text(line);
    // send_text has slept one tick, so a quick answer can already be complete and skip the
    // polling; the operator search sleeps through at least one poll.
    bool waiting = cops || !rx_final();
    while (waiting && budget > 0) {
        tx_thread_sleep(kPollTicks);
        waiting = !rx_final();
        --budget;
    }
    {
        zvrt::MutexGuard held(g_atc.rx_lock.get());
        ATC_LOG("Read from atc dev: %s\n\r", g_atc.rx);
        ATC_LOG("length: %d\n\r", int(g_atc.rx_len));
        const size_t have = strlen(g_atc.acc);
        snprintf(g_atc.acc + have, kRespBytes - have, "%s", g_atc.rx);
    }
    ATC_LOG("atc_resp: %s\n\r", g_atc.acc);
    ATC_LOG("length: %d\n\r", int(strlen(g_atc.acc)));
    strip_echo(g_atc.cmd, g_atc.acc);
    // resp can be read by the caller without a lock: the next command would overwrite it, but none
    // can be queued until the caller has copied it and released the mutex.
    snprintf(g_atc.resp, kRespBytes, "%s", g_atc.acc);
    void *msg = g_atc.resp;
    // The slot is free, since each caller takes its answer before the next one may ask.
    tx_queue_send(&g_atc.resp_queue, &msg, TX_NO_WAIT);
    g_atc.acc[0] = '\0';
    g_atc.cmd[0] = '\0';
    rx_clear();
    // Lets stragglers of this answer arrive before the next command, whose rx_clear then discards
    // them.
    tx_thread_sleep(kSettleTicks);
}

void atc_thread(uint32_t) {
    open_stream();
    tx_thread_sleep(kStartTicks);
    send_text(kProfile);
    rx_clear();
    g_atc.acc[0] = '\0';
    for (;;) {
        void *msg = nullptr;
        if (tx_queue_receive(&g_atc.req_queue, &msg, TX_WAIT_FOREVER) != TX_SUCCESS) continue;
        // An empty text sends a bare line end.
        run_command(msg != nullptr ? static_cast<const char *>(msg) : "");
    }
}

}  // namespace

namespace blv_atc_internal {

// "+CME ERROR: 10" needs its own test, because the number keeps "ERROR\r\n" from matching.
bool has_final_result(const char *text) {
    return strstr(text, "OK\r\n") != nullptr || strstr(text, "ERROR\r\n") != nullptr ||
           strstr(text, "+CME ERROR") != nullptr;
}

// "AT+CGMI\r\r\nZV\r\n\r\nOK\r\n" becomes "ZV\r\n\r\nOK\r\n"; what stood before the echo goes too.
// Without an echo the text stays as it is, leading line ends included.
void strip_echo(const char *command, char *text) {
    if (command == nullptr || command[0] == '\0') return;
    const char *at = strstr(text, command);
    if (at == nullptr) return;
    const char *rest = at + strlen(command);
    while (*rest == '\r' || *rest == '\n') ++rest;
    memmove(text, rest, strlen(rest) + 1);
}

}  // namespace blv_atc_internal

extern "C" {

int atc_center_start(void) {
    if (g_atc.started) return 0;
    // The queues and the mutex are made before the thread runs, so that a
    // request right after the start finds them.
    if (tx_queue_create(&g_atc.req_queue, "atc_req_queue", kAddressWords, g_atc.req_storage, sizeof g_atc.req_storage) !=
            TX_SUCCESS ||
        tx_queue_create(&g_atc.resp_queue, "atc_resp_queue", kAddressWords, g_atc.resp_storage, sizeof g_atc.resp_storage) !=
            TX_SUCCESS ||
        tx_mutex_create(&g_atc.mutex, "atc_mutex", TX_NO_INHERIT) != TX_SUCCESS) {
        blv_printf("Failed to create thread for command (%u).\n\r", 0u);
        return -1;
    }
    // Allocated before the thread exists, as run_command writes to it unchecked.
    g_atc.resp = static_cast<char *>(sys_malloc(kRespBytes));
    if (g_atc.resp == nullptr) {
        blv_printf("Failed to create thread for command (%u).\n\r", 0u);
        return -1;
    }
    g_atc.resp[0] = '\0';
    const uint32_t rc = tx_thread_create(&g_atc.thread, "atc_center_thread", atc_thread, 0, g_atc.stack,
                                         kStackBytes, kPriority, kPriority, 0, 1);
    if (rc != TX_SUCCESS) {
        blv_printf("Failed to create thread for command (%u).\n\r", unsigned(rc));
        return -1;
    }
    blv_thread_list_add(&g_atc.thread);
    // Set last: after a failed start atc_request still refuses at once and does not wait for a
    // thread that never ran.
    g_atc.started = true;
    return 0;
}

int atc_request(const char *command, char *answer, uint32_t size) {
    if (g_atc.exchange != nullptr) {
        g_atc.exchange(command, answer, size);
        return 0;
    }
    if (answer != nullptr && size > 0) answer[0] = '\0';
    if (command == nullptr || !g_atc.started) return -1;
    // Held over send, wait and copy, so that no other caller can take this answer from the shared
    // response queue.
    tx_mutex_get(&g_atc.mutex, TX_WAIT_FOREVER);
    const void *msg = command;
    void *resp = nullptr;
    // Only the address is queued. If the send fails, resp stays null and the answer stays empty.
    if (tx_queue_send(&g_atc.req_queue, &msg, TX_NO_WAIT) == TX_SUCCESS)
        tx_queue_receive(&g_atc.resp_queue, &resp, TX_WAIT_FOREVER);
    if (resp != nullptr && answer != nullptr && size > 0) snprintf(answer, size, "%s", static_cast<char *>(resp));
    tx_mutex_put(&g_atc.mutex);
    return 0;
}

void atc_stream_close(void) {
    if (g_atc.stream == SIO_NO_STREAM) return;
    sio_ioctl_param p{};
    sio_ioctl(g_atc.stream, SIO_IOCTL_DISABLE_DTR_EVENT_EXT, &p);
    sio_close(g_atc.stream, close_done);
}

}  // extern "C"
