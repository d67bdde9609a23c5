// The page manager's F3 messages.
#pragma once

#include "msg.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);
