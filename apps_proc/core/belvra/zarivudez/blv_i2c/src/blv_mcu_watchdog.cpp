// The board controller's external watchdog, kicked over the link once or
// from a periodic timer.
#include <string.h>

#include "blv_i2c.h"
#include "blv_i2c_state.h"
#include "blv_print.h"
#include "memheap.h"

namespace {

using blv_i2c_internal::g_link;

constexpr uint32_t kAttempts = 3;
constexpr uint8_t kKick[] = {0x24, 0x03, 0x4B, 0x2C, 0x01, 0x87};
constexpr uint8_t kKickAnswer[] = {0x24, 0x03, 0x6B, 0x10, 0x0E, 0x76};
constexpr uint8_t kAlternative[] = {0x24, 0x03, 0x42, 0x10, 0x0E, 0x9F};

// The result is dropped; after a failed kick the next one comes with the next period.
void autokick_cb(timer_cb_data_type) { blv_external_watchdog_kick(); }

}  // namespace

extern "C" {

int blv_external_watchdog_kick(void) {
    for (uint32_t attempt = 0; attempt < kAttempts; ++attempt) {
        // Sized to the expected answer, so a longer one makes blv_mcu_command return -1 and the
        // attempt counts as failed.
        uint8_t answer[sizeof kKickAnswer];
        const int n = blv_mcu_command(BLV_MCU_COMMAND_OWN, kKick, sizeof kKick, answer, sizeof answer);
        // The length is compared first, so bytes that a shorter answer left unset are not looked
        // at.
        if (n == int(sizeof kKickAnswer) && memcmp(answer, kKickAnswer, sizeof answer) == 0) {
            blv_printf("Success to kick external watchdog\r\n");
            return 0;
        }
        // Its answer is read but not judged.
        uint8_t ignored[sizeof kKickAnswer];
        blv_mcu_command(BLV_MCU_COMMAND_OWN, kAlternative, sizeof kAlternative, ignored, sizeof ignored);
    }
    return -1;
}

int blv_autokick_external_watchdog(uint32_t period_s) {
    // The timer is defined once and reused. The shared pointer is set only after timer_def
    // succeeds, so a failed call leaves it null and the next one starts afresh.
    if (g_link.autokick == nullptr) {
        auto *t = static_cast<timer_client *>(sys_calloc(1, sizeof(timer_client)));
        if (t == nullptr) {
            blv_printf("%s:%d: fail to malloc timer\r\n", "blv_autokick_external_watchdog", __LINE__);
            return -1;
        }
        if (timer_def(t, nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(autokick_cb), 0) != TE_SUCCESS) {
            sys_free(t);
            blv_printf("%s:%d: fail to define timer\r\n", "blv_autokick_external_watchdog", __LINE__);
            return -1;
        }
        g_link.autokick = t;
    }
    // Clearing first lets a new period replace the running one, and makes a period of 0 mean stop.
    timer_clr(g_link.autokick, T_SEC);
    // The period is passed both as the first delay and as the repeat, so the first kick comes
    // after a full period, not at once.
    if (period_s > 0 && timer_set(g_link.autokick, period_s, period_s, T_SEC) != TE_SUCCESS) {
        blv_printf("%s:%d: fail to set timer\r\n", "blv_autokick_external_watchdog", __LINE__);
        return -1;
    }
    return 0;
}

}  // extern "C"
