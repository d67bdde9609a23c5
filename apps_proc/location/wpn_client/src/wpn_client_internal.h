// The terrestrial-positioning client's private ground.
#pragma once

#include "msg.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);
