/*
 * Test support for the system monitor: the external host's serial link
 * opened on a port of the test's choice, as the device mapper would open
 * it for service 9 (its only device, 61, is not available on this chip).
 */
#pragma once

#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the stream opened. */
int sys_m_testing_host_open(sio_port_id port);

#ifdef __cplusplus
}
#endif
