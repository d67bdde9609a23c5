// "cm_worker": gives received buffers back to their pool, drops the radio
// when the network is lost and carries out SIM power requests.
#include <stdlib.h>

#include "blv_ipc.h"
#include "cm_internal.h"
#include "cm_log.h"
#include "dss_netctrl.h"
#include "lte_cm.h"
#include "zv_rtos.h"

namespace {

// A background thread does the slow work that other contexts hand over. A caller queues a buffer
// address, or just names an event, and sets a flag; the loop wakes, drops the radio, empties the
// queue back to the data-call layer, then looks for a pending SIM power request. That request
// comes through the shared modem information under cm::lock(), not through a flag. The init call
// must have succeeded before a notification is accepted.
constexpr uint32_t kPriority = 152;
constexpr uint32_t kStackBytes = 4096;
// Eight messages of one buffer address each (two words on the host).
constexpr uint32_t kMessageWords = sizeof(uint64_t) / sizeof(uint32_t);
constexpr uint32_t kQueueBytes = 8 * sizeof(uint64_t);

struct Worker {
    bool started;
    TX_QUEUE queue;
    TX_EVENT_FLAGS_GROUP events;
    TX_THREAD thread;
    void *queue_memory;
    void *stack;
};
Worker g_worker;

void worker_loop(uint32_t) {
    for (;;) {
        uint32_t got = 0;
        // Either flag wakes the thread and is cleared as it is read. The 100-tick limit matters
        // too: a SIM power request sets no flag, so it is found on the next pass.
        const uint32_t rc = tx_event_flags_get(&g_worker.events, CM_WORKER_EVENT_DSS_HANDLE_TX_BYTE_RELEASE |
                                                                     CM_WORKER_EVENT_NETWORK_LOST,
                                               TX_OR_CLEAR, &got, 100);
        // TX_NO_EVENTS is only the wait running out; the pass goes on to the SIM check.
        if (rc != TX_SUCCESS && rc != TX_NO_EVENTS) {
            CM_LOG("ERR: cm work event - stop\n\r");
            return;
        }
        if (rc == TX_SUCCESS && (got & CM_WORKER_EVENT_NETWORK_LOST) != 0) {
            CM_LOG("network lost: radio low power\n\r");
            zvz7k_request_set_radio_mode(0, nullptr);
        }
        if (rc == TX_SUCCESS && (got & CM_WORKER_EVENT_DSS_HANDLE_TX_BYTE_RELEASE) != 0) {
            // Three buffers sent before the thread runs leave one flag set, so the queue is
            // emptied here rather than read once per wake.
            for (;;) {
                uint64_t word = 0;
                const uint32_t q = tx_queue_receive(&g_worker.queue, &word, TX_NO_WAIT);
                if (q == TX_QUEUE_EMPTY) break;
                if (q != TX_SUCCESS) {
                    CM_LOG("ERR queue recv - %u\n\r", unsigned(q));
                    return;
                }
                void *buffer = reinterpret_cast<void *>(uintptr_t(word));
                // The data call's buffers go back to the data-call layer
                // that allocated them.
                CM_LOG("recv - tx_byte_release(0x%p)\n\r", buffer);
                dss_netctrl_free(buffer, __LINE__);
            }
        }
        bool carry_out = false;
        uint8_t on = 0;
        {
            zvrt::MutexGuard held(cm::lock());
            cm::cm_modem_info &info = cm::info();
            carry_out = info.sim_request_pending != 0;
            on = info.sim_request_value != 0 ? 1 : 0;
            // Taken and cleared under the lock but carried out after it is released, so the modem
            // request and the sleep do not hold up other users of the information. A request made
            // meanwhile stays pending for the next pass.
            info.sim_request_pending = 0;
        }
        if (carry_out) {
            // cm_api_set_sim_power_on_off_response is this block.
            if (zvz7k_request_set_sim_power_on_off(on) == 2) {
                tx_thread_sleep(100);
                CM_LOG("Set SIM power OK\n\r");
            }
            // The manager starts over, as after any SIM power change.
            cm_set_next_cmd(CM_CMD_RESET, "cm_worker");
        }
    }
}

}  // namespace

void cm::worker_forget() {
    free(g_worker.queue_memory);
    free(g_worker.stack);
    g_worker = {};
}

extern "C" {

// The queue and the event group must exist before the thread, which is created to start at once
// and waits on them immediately. started is set last, so cm_worker_notify refuses work until then.
int cm_worker_init(void) {
    if (g_worker.started) {
        CM_LOG("WARN: already init\n\r");
        return 0;
    }
    g_worker.queue_memory = calloc(1, kQueueBytes);
    if (g_worker.queue_memory == nullptr) {
        CM_LOG("ERR: queue malloc\n\r");
        return -1;
    }
    if (tx_queue_create(&g_worker.queue, "blv tx byte release", kMessageWords, g_worker.queue_memory, kQueueBytes) != TX_SUCCESS) {
        CM_LOG("ERR: queue create\n\r");
        return -1;
    }
    if (tx_event_flags_create(&g_worker.events, "cm_worker_event") != TX_SUCCESS) {
        CM_LOG("ERR: create flags\n\r");
        return -1;
    }
    g_worker.stack = calloc(1, kStackBytes);
    if (g_worker.stack == nullptr) {
        CM_LOG("ERR: cm woker stack malloc\n\r");
        return -1;
    }
    const uint32_t rc = tx_thread_create(&g_worker.thread, "cm_worker", worker_loop, 0, g_worker.stack, kStackBytes,
                                         kPriority, kPriority, 0, 1);
    if (rc != TX_SUCCESS) {
        CM_LOG("ERR: cm worker start(%u)\n\r", unsigned(rc));
        return -1;
    }
    blv_thread_list_add(&g_worker.thread);
    g_worker.started = true;
    CM_LOG("cm worker start\n\r");
    return 0;
}

int cm_worker_notify(uint32_t event, uintptr_t data) {
    if (!g_worker.started) {
        CM_LOG("ERR: not init\n\r");
        return -1;
    }
    if (event == CM_WORKER_EVENT_DSS_HANDLE_TX_BYTE_RELEASE) {
        if (data == 0) {
            CM_LOG("ERR: need data for event - CM_WORKER_EVENT_DSS_HANDLE_TX_BYTE_RELEASE\n\r");
            return -1;
        }
        const uint64_t word = uint64_t(data);
        // Does not wait: with eight addresses unread, the ninth is refused at once instead of
        // blocking the data-call context.
        const uint32_t rc = tx_queue_send(&g_worker.queue, &word, TX_NO_WAIT);
        if (rc == TX_QUEUE_FULL) {
            CM_LOG("ERR: queue full\n\r");
            return -1;
        }
        if (rc != TX_SUCCESS) {
            CM_LOG("ERR: queue send - %u\n\r", unsigned(rc));
            return -1;
        }
    }
    // Set after the send, so a worker woken by the flag finds the address already queued.
    if (tx_event_flags_set(&g_worker.events, event, TX_OR) != TX_SUCCESS) {
        CM_LOG("ERR: event set\n\r");
        return -1;
    }
    return 0;
}

}  // extern "C"
