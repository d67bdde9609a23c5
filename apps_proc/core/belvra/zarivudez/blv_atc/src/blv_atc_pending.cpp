// PENDING: the AT command centre. There is no channel to the modem's AT
// processor yet: its thread is not started (start-up goes on without it,
// with the line a failed start prints), every request gets one fixed answer
// (an error unless a test sets another) and is recorded, and commands for
// the message loop fail. The centre replaces this file.
#include <stdio.h>

#include <string>

#include "blv_atc.h"
#include "blv_atc_testing.h"
#include "blv_print.h"
#include "zvrt_guard.h"

namespace {

constexpr const char *kNoModem = "\r\nERROR\r\n";

struct AtcState {
    zvrt::LazyMutex lock;
    std::string answer = kNoModem;
    std::string requests;  // one command a line
};
AtcState g_atc;

}  // namespace

extern "C" int atc_center_start(void) {
    blv_printf("Failed to create thread for command (%u).\n\r", 0u);
    return -1;
}

extern "C" int atc_request(const char *command, char *answer, uint32_t size) {
    zvrt::MutexGuard held(g_atc.lock.get());
    if (command != nullptr) g_atc.requests.append(command).append("\n");
    if (answer != nullptr && size > 0) snprintf(answer, size, "%s", g_atc.answer.c_str());
    return 0;
}

extern "C" int at_VirtualATCmd(const char *command) {
    (void)command;
    return -1;
}

void blv_atc_pending_answer_set(const char *answer) {
    zvrt::MutexGuard held(g_atc.lock.get());
    g_atc.answer = answer != nullptr ? answer : "";
}

const std::string &blv_atc_pending_requests() { return g_atc.requests; }

void blv_atc_pending_reset() {
    zvrt::MutexGuard held(g_atc.lock.get());
    g_atc.answer = kNoModem;
    g_atc.requests.clear();
}
