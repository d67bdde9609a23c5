// PENDING: the SMS centre address is not reachable yet (the modem-information
// client of the short-message service has no centre-address requests):
// there is none, and setting it fails. Their owner replaces this file.
#include "lwm2m_client_app.h"

extern "C" {

char *iotapp_zvmi_wms_get_smsc_address(void) { return nullptr; }
int iotapp_zvmi_wms_set_smsc_address(const char *) { return -1; }

}  // extern "C"
