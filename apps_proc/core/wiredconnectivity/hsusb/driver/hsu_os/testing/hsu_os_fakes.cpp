// Recording stand-ins of the services above the USB foundation, for tests.
#include "hsu_os_testing.h"

#include <cstring>
#include <deque>
#include <utility>
#include <string>

#include "err.h"
#include "event.h"
#include "hsu_al_task.h"
#include "hsu_bus_mode.h"
#include "hsu_lpm.h"
#include "hsu_platform.h"
#include "hsu_vregmgr.h"
#include "hsu_os_internal.h"
#include "sim_kernel.h"
#include "zv_rtos.h"
#include "zvrt.h"
#include "zvrt_guard.h"

namespace hsu_os_test {

namespace {
Fakes g_fakes;

// Commands queued to run without the giant lock wait for a task of their
// own, as on the adaptation task: they run once the caller lets go of the
// lock, never inside its critical section.
struct UnlockedTask {
    bool up = false;
    TX_SEMAPHORE pending;
    TX_THREAD thread;
    alignas(8) uint8_t stack[16384];
    std::deque<std::pair<hsu_al_task_command, void *>> commands;
};
UnlockedTask g_unlocked;

void unlocked_task(uint32_t) {
    for (;;) {
        tx_semaphore_get(&g_unlocked.pending, TX_WAIT_FOREVER);
        std::pair<hsu_al_task_command, void *> c;
        {
            zvrt::IntLock masked;
            if (g_unlocked.commands.empty()) continue;
            c = g_unlocked.commands.front();
            g_unlocked.commands.pop_front();
        }
        c.first(c.second);
    }
}
}  // namespace

Fakes &fakes() { return g_fakes; }
void reset_fakes() {
    g_fakes = Fakes{};
    // A new kernel each run: the task is made again when first needed.
    g_unlocked.up = false;
    g_unlocked.commands.clear();
}
void reset_os() { hsu_os::reset(); }

std::vector<std::string> log_lines(uint32_t kind) { return hsu_log_test::log_lines(kind); }

bool logged(uint32_t kind, const std::string &needle) {
    for (const std::string &l : log_lines(kind))
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace hsu_os_test

using hsu_os_test::g_fakes;
using hsu_os_test::g_unlocked;

extern "C" {

// ---- adaptation task: locked commands run at once, unlocked ones on a task ------

void hsu_al_task_queue_command(hsu_al_task_command fn, void *arg) {
    if (fn == nullptr || zvrt_in_interrupt_context()) ERR_FATAL(0, 0, 0);
    ++g_fakes.commands;
    ++g_fakes.locked_commands;
    HSU_GIANT_LOCK();
    fn(arg);
    HSU_GIANT_UNLOCK();
}

void hsu_al_task_queue_command_unlocked(hsu_al_task_command fn, void *arg) {
    if (fn == nullptr || zvrt_in_interrupt_context()) ERR_FATAL(0, 0, 0);
    ++g_fakes.commands;
    if (!g_unlocked.up) {
        // The adaptation task's place: above the tests' host, below the
        // stack's own threads.
        constexpr uint32_t kPriority = 60;
        // The last kernel's objects are gone with it.
        g_unlocked.pending = TX_SEMAPHORE{};
        g_unlocked.thread = TX_THREAD{};
        tx_semaphore_create(&g_unlocked.pending, const_cast<char *>("hsu_al_task"), 0);
        tx_thread_create(&g_unlocked.thread, const_cast<char *>("hsu_al_task"), hsu_os_test::unlocked_task, 0,
                         g_unlocked.stack, sizeof g_unlocked.stack, kPriority, kPriority, TX_NO_TIME_SLICE,
                         TX_AUTO_START);
        g_unlocked.up = true;
    }
    {
        zvrt::IntLock masked;
        g_unlocked.commands.emplace_back(fn, arg);
    }
    tx_semaphore_put(&g_unlocked.pending);
}

// The data queues: items are delivered at once, in the order put (the
// flow-controlled queue's wait until the next put when its receiver is not
// ready).
namespace {
hsu_al_task_deliver_fn g_deliver[HSU_AL_TASK_QUEUES];
hsu_al_task_ready_fn g_ready;
std::vector<void *> g_held;
}  // namespace

void hsu_al_task_set_delivery(uint32_t queue, hsu_al_task_deliver_fn deliver, hsu_al_task_ready_fn ready) {
    if (queue >= HSU_AL_TASK_QUEUES || deliver == nullptr) ERR_FATAL(queue, 0, 0);
    g_deliver[queue] = deliver;
    if (queue == HSU_AL_TASK_QUEUE_SER_RX_FLOW) g_ready = ready;
}

void hsu_al_task_put(uint32_t queue, q_link *item) {
    if (queue >= HSU_AL_TASK_QUEUES || item == nullptr || g_deliver[queue] == nullptr ||
        zvrt_in_interrupt_context())
        ERR_FATAL(queue, 0, 0);
    ++g_fakes.data_items;
    if (queue == HSU_AL_TASK_QUEUE_SER_RX_FLOW) g_held.push_back(item);
    else g_deliver[queue](item);
    while (!g_held.empty() && g_ready != nullptr && g_ready(g_held.front()) != 0) {
        void *head = g_held.front();
        g_held.erase(g_held.begin());
        g_deliver[HSU_AL_TASK_QUEUE_SER_RX_FLOW](head);
    }
}

void hsu_al_task_take_back(uint32_t, q_link *item) {
    for (auto it = g_held.begin(); it != g_held.end(); ++it) {
        if (*it != item) continue;
        g_held.erase(it);
        return;
    }
}

// ---- platform --------------------------------------------------------------------

void hsu_bus_mode_notify(uint32_t core, uint32_t mode) {
    g_fakes.modes.push_back({core, mode, sim_clock_now()});
}

int hsu_bus_mode_register(hsu_bus_mode_cb cb, void *data) {
    if (cb == nullptr || g_fakes.bus_listeners.size() >= HSU_BUS_MODE_LISTENERS) return 0;
    g_fakes.bus_listeners.push_back({cb, data});
    return 1;
}

void hsu_bus_mode_unregister(hsu_bus_mode_cb cb, void *data) {
    auto &l = g_fakes.bus_listeners;
    for (auto it = l.begin(); it != l.end(); ++it) {
        if (it->cb != cb || it->data != data) continue;
        l.erase(it);
        return;
    }
}

void hsu_lpm_clear_sw_vote(uint32_t) { ++g_fakes.sw_vote_clears; }

void hsu_lpm_udc_set_ss_phy_mode(uint32_t, int super_speed) { g_fakes.ss_phy_mode = super_speed; }

int hsu_lpm_udc_is_ss_phy_mode(uint32_t) { return g_fakes.ss_phy_mode; }

void hsu_lpm_udc_handle_l2(uint32_t, uint32_t path) { g_fakes.l2_events.push_back(path); }

void hsu_lpm_gpio_remote_wakeup_gpio_low(void) { ++g_fakes.wakeup_gpio_lows; }

// The BAM state machine's low-power hooks and the controller's BAM hold.
void hsu_lpm_udc_enter(uint32_t, uint32_t kind) { g_fakes.lpm_calls.push_back("enter " + std::to_string(kind)); }
void hsu_lpm_udc_exit(uint32_t, uint32_t kind) { g_fakes.lpm_calls.push_back("exit " + std::to_string(kind)); }
void hsu_phy_utils_disable_BAM(uint32_t) { ++g_fakes.bam_holds; }
void hsu_phy_utils_enable_BAM(uint32_t) {}

void hsu_lpm_gpio_log_clear_feature_for_remote_wakeup(void) { ++g_fakes.wakeup_clear_features; }

uint8_t hsu_platform_kind(void) { return g_fakes.platform_kind; }

int hsu_platform_is_hs_only(void) { return g_fakes.hs_only; }

int hsu_vregmgr_is_vbus_high(void) { return g_fakes.vbus_high; }

// ---- diagnostic events ---------------------------------------------------------------
// Weak: a test that links the diagnostic event service (the trace
// component's tests through the USB BAM do) reports through it instead.

__attribute__((weak)) int event_report(uint32_t id) {
    g_fakes.events.push_back({id, {}});
    return 1;
}

__attribute__((weak)) int event_report_payload(uint32_t id, uint8_t length, const void *payload) {
    const auto *p = static_cast<const uint8_t *>(payload);
    g_fakes.events.push_back({id, std::vector<uint8_t>(p, p + (p ? length : 0))});
    return 1;
}

}  // extern "C"
