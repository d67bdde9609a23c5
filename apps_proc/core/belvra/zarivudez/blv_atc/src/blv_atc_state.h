// The AT command centre's state, shared with its test fixture.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dsm.h"
#include "dsm_queue.h"
#include "sio.h"
#include "zv_rtos.h"
#include "zvrt_guard.h"

namespace blv_atc_internal {

constexpr size_t kRxBytes = 512, kCmdBytes = 64, kRespBytes = 512;
constexpr uint32_t kAddressWords = sizeof(void *) / sizeof(uint32_t);
constexpr uint32_t kItemBytes = 512, kPoolBytes = 2048, kStackBytes = 2048;

// One request answered without the modem (the test fixture's).
using Exchange = void (*)(const char *command, char *answer, uint32_t size);

struct AtcState {
    TX_QUEUE req_queue;              // "atc_req_queue": the caller's command text
    TX_QUEUE resp_queue;             // "atc_resp_queue": the response buffer
    // One message each: an address, in as many words as it takes.
    uint32_t req_storage[kAddressWords];
    uint32_t resp_storage[kAddressWords];
    TX_MUTEX mutex;                  // "atc_mutex": one request at a time
    TX_THREAD thread;
    uint8_t stack[kStackBytes];
    bool started;

    sio_stream_id stream = SIO_NO_STREAM;
    dsm_watermark tx_wm;
    q_head tx_q;
    dsm_pool pool;
    alignas(8) uint8_t pool_block[kPoolBytes];

    // The receive side's text: written by the serial layer's callback and
    // read by the centre's thread, so both hold rx_lock.
    zvrt::LazyMutex rx_lock;
    char rx[kRxBytes];
    size_t rx_len;

    char cmd[kCmdBytes];
    char acc[kRespBytes];
    char *resp;                      // heap, passed through the response queue

    Exchange exchange;               // null: the modem answers
};
extern AtcState g_atc;

// What the centre makes of what came back for a command: the text after
// the command's echo and the line ends that follow it, cut to the answer
// buffer. Pure, so that any bytes can be fed to it.
void strip_echo(const char *command, char *text);
// True when the text holds a final result code.
bool has_final_result(const char *text);

}  // namespace blv_atc_internal
