// Answering without the modem, through the centre's own request entry.
#include "blv_atc_testing.h"

#include <stdio.h>

#include <new>

#include "blv_atc_state.h"

namespace {

constexpr const char *kNoModem = "\r\nERROR\r\n";

struct Fixed {
    zvrt::LazyMutex lock;
    std::string answer = kNoModem;
    std::string requests;   // one command a line
};
Fixed g_fixed;

void fixed_exchange(const char *command, char *answer, uint32_t size) {
    zvrt::MutexGuard held(g_fixed.lock.get());
    if (command != nullptr) g_fixed.requests.append(command).append("\n");
    if (answer != nullptr && size > 0) snprintf(answer, size, "%s", g_fixed.answer.c_str());
}

}  // namespace

void blv_atc_pending_answer_set(const char *answer) {
    zvrt::MutexGuard held(g_fixed.lock.get());
    g_fixed.answer = answer != nullptr ? answer : "";
    blv_atc_internal::g_atc.exchange = fixed_exchange;
}

const std::string &blv_atc_pending_requests() { return g_fixed.requests; }

void blv_atc_pending_reset() {
    zvrt::MutexGuard held(g_fixed.lock.get());
    g_fixed.answer = kNoModem;
    g_fixed.requests.clear();
    blv_atc_internal::g_atc.exchange = fixed_exchange;
}

void blv_atc_testing_forget() {
    // Its heap and kernel objects went with the last chip.
    blv_atc_internal::AtcState &s = blv_atc_internal::g_atc;
    s.~AtcState();
    new (&s) blv_atc_internal::AtcState();
}
