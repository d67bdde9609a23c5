// PENDING: the application interface is not built yet; no application has
// stored attributes, so every lookup answers none.
// The application interface's issue replaces this file.
#include "lwm2m_app.h"

extern "C" lwm2m_attributes_t *lwm2m_findByUri_extobj_attr(const lwm2m_uri_t *) { return nullptr; }
