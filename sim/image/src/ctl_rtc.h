// apps.ctl "rtc".
#pragma once

#include <string>

#include "sim_control.h"

void add_rtc_commands(SimControlSocket &ctl);
// "YYYY-MM-DDTHH:MM:SS" (UTC) to seconds since 1980-01-06 00:00:00, and back.
bool rtc_parse(const std::string &text, uint32_t *seconds);
std::string rtc_format(uint32_t seconds);
