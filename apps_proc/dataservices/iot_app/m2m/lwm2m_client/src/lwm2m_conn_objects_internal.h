// What the connectivity objects' clean-up calls of each of them.
#pragma once

#include "lwm2m_core.h"

extern "C" {
void lwm2m_conn_m_obj_clean(lwm2m_object_t *object);
void lwm2m_conn_s_obj_clean(lwm2m_object_t *object);
void lwm2m_cell_nw_conn_obj_clean(lwm2m_object_t *object);
}
