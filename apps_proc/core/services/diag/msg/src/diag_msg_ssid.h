// The subsystem id of the message service's and the ring's own F3 messages.
#pragma once

#include "msg.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);
