// A recording stand-in of the USB device core, for tests of the layers
// below it that do not link the core itself.
#include "hsu_os_testing.h"

#include "sim_kernel.h"

using hsu_os_test::fakes;

extern "C" {

// ---- device core -----------------------------------------------------------------------

int core_init(const jslave_controller *, uint8_t count) {
    fakes().core_calls.push_back("init " + std::to_string(count));
    return fakes().core_init_result;
}

void core_uninit(void) { fakes().core_calls.push_back("uninit"); }

int jslave_enable(uint8_t core) {
    fakes().core_calls.push_back("enable " + std::to_string(core));
    return fakes().enable_fails_for == core ? fakes().enable_result : 0;
}

void jslave_disable(uint8_t core) { fakes().core_calls.push_back("disable " + std::to_string(core)); }

void core_allow_enumeration(uint8_t) {}

void core_disallow_enumeration(uint8_t) { ++fakes().disallows; }

int jslave_wakeup_host(uint8_t) {
    fakes().wakeups.push_back(sim_clock_now());
    return fakes().wakeup_result;
}

uint8_t jslave_device_state(uint8_t) { return fakes().device_state; }

void jslave_resume(uint8_t) { ++fakes().resumes; }

}  // extern "C"
