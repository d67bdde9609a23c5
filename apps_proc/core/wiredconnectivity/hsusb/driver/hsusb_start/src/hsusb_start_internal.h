// The USB start-up's private header.
#pragma once

#include "msg.h"

// The start-up's messages carry no subsystem id of their own.
MSG_SSID_REGISTER(MSG_SSID_DFLT);
