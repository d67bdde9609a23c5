// Stand-in for the AT-forwarding daemon until it is built: it keeps the
// service-up callback it is given and never calls it, as a daemon whose
// service never came up would.
#include "atfwd.h"

namespace {
atfwd_service_up_cb g_service_up = nullptr;
}

extern "C" void atfwd_set_service_up_cb(atfwd_service_up_cb cb) { g_service_up = cb; }
