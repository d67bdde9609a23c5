// The null "+M2M" layer of programs that do not link the LwM2M client (the
// AT-forwarding daemon's own tests and fuzz targets): it adds no table and
// reports nothing. The layer itself (m2m_at.cpp) is part of the client,
// whose objects the image links ahead of this library.
#include "m2m_at.h"

extern "C" {

void m2m_at_table_register(void) {}
void m2m_at_report_request(int32_t, m2m_at_event *, int32_t) {}
void m2m_at_report_event(int32_t, m2m_at_event *, int32_t) {}
void m2m_at_report_objchange(int32_t, char **) {}

}  // extern "C"
