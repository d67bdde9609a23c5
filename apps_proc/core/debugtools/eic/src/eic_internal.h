// The test hooks: what they share, and their command handlers (tests call
// them with requests the dispatcher would not pass on).
#pragma once

#include <stdint.h>

#include "msg.h"
#include "timer.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace eic {

constexpr uint8_t kSubsysTms = 37;
constexpr uint16_t kCmdCrash = 3;       // n of the subsystem-37 codes
constexpr uint16_t kCmdRpmAbort = 4;
constexpr uint8_t kSubsysEdl = 101;
constexpr uint16_t kCmdEdl = 1;
constexpr uint16_t kHeader = 4;

// A hook's state: armed once, the request's type and delay, its timer.
struct Hook {
    bool armed;
    uint8_t type;
    uint32_t delay;
    timer_client timer;
};

// Type and delay of a subsystem-37 request: byte 4 and byte 5 when the
// request holds them, else type 0 and delay 1.
void parse(const void *request, uint16_t length, uint8_t *type, uint32_t *delay);

void *crash_command(void *request, uint16_t length);
void *rpm_abort_command(void *request, uint16_t length);
void *edl_command(void *request, uint16_t length);
// What a download-mode request of that length does to the hook.
void edl_request(const void *request, uint16_t length);

bool crash_armed();
bool rpm_abort_armed();
bool edl_armed();

}  // namespace eic
