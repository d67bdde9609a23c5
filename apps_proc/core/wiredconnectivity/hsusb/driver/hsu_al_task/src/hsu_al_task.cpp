// The adaptation-layer task: a ring of deferred commands that the stack and
// its interrupt paths fill, served in order, under the stack's giant lock
// when asked; the adaptation layers' four data queues, delivered without
// it; the watchdog report and the remote wake-up request.
#include "hsu_al_task.h"

#include "dog.h"
#include "err.h"
#include "hsu_os_abstract.h"
#include "jslave.h"
#include "msg.h"
#include "rcinit.h"
#include "timer.h"
#include "zvrt.h"
#include "zvrt_guard.h"

namespace {

MSG_SSID_REGISTER(MSG_SSID_DFLT);

constexpr uint32_t kDogSignal = 0x1;
constexpr uint32_t kCommandSignal = 0x2;
constexpr uint32_t kDataSignal = 0x4;
constexpr uint32_t kWakeupSignal = 0x8;
constexpr uint32_t kDogTimeoutMs = 60000;

struct Command {
    hsu_al_task_command fn;
    void *arg;
    uint8_t locked;
};

struct DataQueue {
    q_head q;
    hsu_al_task_deliver_fn deliver;
    hsu_al_task_ready_fn ready;
};

struct Task {
    Command ring[HSU_AL_TASK_COMMANDS];
    DataQueue data[HSU_AL_TASK_QUEUES];
    bool data_ready;      // the queues exist
    bool throttled;       // the flow-controlled queue passed its last head on
    uint32_t read;
    uint32_t write;
    bool running;   // the signal object exists
    zvrt_signal signal;
    dog_report_type dog;
    uint32_t dog_period_ms;
    timer_client dog_timer;
};
Task g;

void signal(uint32_t bits) {
    if (g.running) zvrt_signal_set(&g.signal, bits);
}

// A slot still holding a command means all 192 wait: the ring is full.
void enqueue(hsu_al_task_command fn, void *arg, bool locked) {
    {
        zvrt::IntLock masked;
        Command &slot = g.ring[g.write];
        if (fn == nullptr || slot.fn != nullptr) ERR_FATAL(g.write, g.read, fn == nullptr);
        slot = Command{fn, arg, uint8_t(locked)};
        g.write = (g.write + 1) % HSU_AL_TASK_COMMANDS;
    }
    signal(kCommandSignal);
}

void run_commands() {
    for (;;) {
        Command c;
        {
            zvrt::IntLock masked;
            if (g.ring[g.read].fn == nullptr) return;
            c = g.ring[g.read];
            g.ring[g.read] = Command{};
            g.read = (g.read + 1) % HSU_AL_TASK_COMMANDS;
        }
        if (c.locked) {
            HsuGiantGuard lock(__FILE_NAME__, __LINE__);
            c.fn(c.arg);
        } else {
            c.fn(c.arg);
        }
    }
}

void report_dog() {
    dog_report(g.dog);
    if (g.dog_period_ms != 0) timer_set(&g.dog_timer, g.dog_period_ms, 0, T_MSEC);
}

// Made afresh at each boot, as the signal object is.
void make_data_queues() {
    for (DataQueue &d : g.data) {
        d.q = q_head{};
        q_init(&d.q);
    }
    g.data_ready = true;
}

// The queues in their order, each item delivered and the watchdog told;
// the flow-controlled queue passes its head on only while the head's
// receiver is ready, and keeps it (and all behind it) for the next round
// otherwise.
void drain_data_queues() {
    for (uint32_t n = 0; n < HSU_AL_TASK_QUEUES; ++n) {
        DataQueue &d = g.data[n];
        if (n == HSU_AL_TASK_QUEUE_SER_RX_FLOW) {
            while (void *head = q_check(&d.q)) {
                if (d.ready(head) == 0) {
                    g.throttled = false;
                    break;
                }
                q_get(&d.q);
                g.throttled = true;
                d.deliver(head);
                dog_report(g.dog);
            }
            continue;
        }
        while (void *item = q_get(&d.q)) {
            d.deliver(item);
            dog_report(g.dog);
        }
    }
}

}  // namespace

extern "C" {

void hsu_al_task_queue_command(hsu_al_task_command fn, void *arg) { enqueue(fn, arg, true); }

void hsu_al_task_queue_command_unlocked(hsu_al_task_command fn, void *arg) { enqueue(fn, arg, false); }

void hsu_al_task_request_remote_wakeup(void) { signal(kWakeupSignal); }

void hsu_al_task_set_delivery(uint32_t queue, hsu_al_task_deliver_fn deliver, hsu_al_task_ready_fn ready) {
    if (queue >= HSU_AL_TASK_QUEUES || deliver == nullptr ||
        ((queue == HSU_AL_TASK_QUEUE_SER_RX_FLOW) != (ready != nullptr)))
        ERR_FATAL(queue, deliver == nullptr, ready == nullptr);
    g.data[queue].deliver = deliver;
    g.data[queue].ready = ready;
}

void hsu_al_task_put(uint32_t queue, q_link *item) {
    if (queue >= HSU_AL_TASK_QUEUES || item == nullptr || !g.data_ready || g.data[queue].deliver == nullptr)
        ERR_FATAL(queue, item == nullptr, g.data_ready);
    q_put(&g.data[queue].q, q_link_init(item, item));
    signal(kDataSignal);
}

void hsu_al_task_take_back(uint32_t queue, q_link *item) {
    if (queue >= HSU_AL_TASK_QUEUES || item == nullptr || !g.data_ready) ERR_FATAL(queue, item == nullptr, 0);
    q_remove_item(&g.data[queue].q, item);
}

void hsu_al_task_main(uint32_t) {
    // The task starts once per boot; its signal object is created afresh.
    g.signal = zvrt_signal{};
    if (zvrt_signal_init_default(&g.signal) != 0) ERR_FATAL(0, 0, 0);
    make_data_queues();
    g.running = true;
    g.dog = dog_register_client(rcinit_name_hash("hsu_al_task"), kDogTimeoutMs);
    g.dog_period_ms = dog_get_report_period(g.dog);
    if (g.dog_period_ms != 0) {
        if (timer_def(&g.dog_timer, nullptr, TIMER_NATIVE_OS_SIGNAL_TYPE, &g.signal, kDogSignal) != 0)
            ERR_FATAL(g.dog_period_ms, 0, 0);
        timer_set(&g.dog_timer, g.dog_period_ms, 0, T_MSEC);
    }
    rcinit_task_handshake();
    // Commands queued before the task ran wait in the ring.
    signal(kCommandSignal);
    for (;;) {
        const uint32_t bits = zvrt_signal_wait(&g.signal, kDogSignal | kCommandSignal | kDataSignal | kWakeupSignal,
                                               ZVRT_SIGNAL_ATTR_WAIT_ANY);
        if (bits & kDogSignal) {
            zvrt_signal_clear(&g.signal, kDogSignal);
            report_dog();
        }
        if (bits & kWakeupSignal) {
            zvrt_signal_clear(&g.signal, kWakeupSignal);
            HsuGiantGuard lock(__FILE_NAME__, __LINE__);
            MSG_LOG(MSG_LVL_MED, "USB remote wake-up requested");
            jslave_wakeup_host(0);
        }
        if (bits & kCommandSignal) {
            zvrt_signal_clear(&g.signal, kCommandSignal);
            run_commands();
        }
        if (bits & kDataSignal) {
            zvrt_signal_clear(&g.signal, kDataSignal);
            drain_data_queues();
        }
    }
}

}  // extern "C"
