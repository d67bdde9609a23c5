// PENDING: the client's SMS wake-up and SMS commands and the SMS centre
// address (none, and setting it fails) are not built yet; the
// SMS client's event reporting answers as tests set through
// lwm2m_client_pending_testing.h and an arrived SMS is only logged. The
// SMS code replaces this file.
#include "lwm2m_client_app.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_log.h"

extern "C" {

int lwm2m_sms_event_report_enable(void) { return lwm2m_client_pending_test::record().sms_report_result; }

// The SMS centre address is not reachable yet: the modem's SMS client is
// part of the SMS code.
char *iotapp_zvmi_wms_get_smsc_address(void) { return nullptr; }
int iotapp_zvmi_wms_set_smsc_address(const char *) { return -1; }

void lwm2m_sms_handle(void) { LWM2M_LOG_INFO("SMS handling is not available"); }

}  // extern "C"
