// Start-up of the message framework.
#include "zvmi_fw.h"

#include "zvmi_client.h"
#include "zvmi_csi_xport.h"
#include "zvmi_fw_internal.h"
#include "zvmi_xport_ipc.h"

extern "C" {

// Starts the framework in a fixed order: registry and common hooks, then the client framework,
// then its client and service transports.
void zvmi_fw_init(void) {
    zvmi_fw::registry_init();
    zvmi_client_framework_init();
    zvmi_cci_xport_register(&zvmi_cci_xport_ipc, nullptr);
    zvmi_csi_xport_register(&zvmi_csi_xport_ipc, nullptr);
}

void zvmi_fw_service_init(void) {}

}  // extern "C"
