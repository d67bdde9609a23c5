/*
 * The G-Link transport to the power processor ("RPM" to "rpm"): two FIFOs
 * in its message RAM, found through the table of contents it writes there,
 * and one interrupt each way. Intentless: packets are written whole and
 * handed to the receiver in place.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up entry "xport_rpm": finds the two FIFOs, registers with the
 * G-Link core, takes interrupt 200 and brings the link up at once. 0 (also
 * when the table lists no FIFOs or not both of ours: the transport stays
 * unregistered); -11 when the table's magic is wrong. A table or FIFO entry
 * that does not fit the message RAM is a fatal error. */
int32_t xport_rpm_init(void);

#ifdef __cplusplus
}
#endif
