// The framework's private ground: its log id.
#pragma once

#include "msg.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);
