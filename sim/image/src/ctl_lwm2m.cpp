// apps.ctl "lwm2m": the client thread's phase ("client stepping"), the
// context's state ("state STATE_READY") and a line per server with its
// status, lifetime, binding and registration location.
#include "ctl_lwm2m.h"

#include <string>

#include "ctl_kernel.h"
#include "lwm2m_client_app.h"

namespace {

std::string lwm2m_report() {
    char text[2048];
    const size_t n = lwm2m_client_status_text(text, sizeof text);
    return std::string(text, n);
}

}  // namespace

void add_lwm2m_commands(SimControlSocket &ctl) {
    ctl.add("lwm2m", "the LwM2M client: phase, client state, per server status, lifetime, binding, location",
            [](std::string &out) { return ctl_report_in_kernel(lwm2m_report, 5000, out); });
}
