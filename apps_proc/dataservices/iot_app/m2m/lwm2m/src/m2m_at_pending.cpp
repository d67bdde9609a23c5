// PENDING: the "+M2M" AT layer is not built yet; it adds no table and reports nothing.
// The AT handler calls the registration at every service-up of the
// AT-forwarding service, and the daemon runs the event functions for the
// command kinds 7 and 8; the layer's own issue replaces this file.
#include "m2m_at.h"

extern "C" {

void m2m_at_table_register(void) {}
void m2m_at_report_request(int32_t, m2m_at_event *, int32_t) {}
void m2m_at_report_event(int32_t, m2m_at_event *, int32_t) {}
void m2m_at_report_objchange(int32_t, char **) {}

}  // extern "C"
