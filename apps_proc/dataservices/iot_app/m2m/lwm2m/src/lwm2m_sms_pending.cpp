// PENDING: the client's SMS wake-up and SMS commands are not built yet; the
// SMS client's event reporting answers as tests set through
// lwm2m_client_pending_testing.h and an arrived SMS is only logged. The
// SMS code replaces this file.
#include "lwm2m_client_app.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_log.h"

extern "C" {

int lwm2m_sms_event_report_enable(void) { return lwm2m_client_pending_test::record().sms_report_result; }

void lwm2m_sms_handle(void) { LWM2M_LOG_INFO("SMS handling is not available"); }

}  // extern "C"
