// The NMEA generator's private ground: its log.
#pragma once

#include "msg.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);

#define LOC_NMEA_LOG(fmt, ...) MSG_LOG_SPRINTF(MSG_LVL_HIGH, fmt __VA_OPT__(, ) __VA_ARGS__)
