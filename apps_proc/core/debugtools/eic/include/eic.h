/*
 * Test hooks reachable from the host's diagnostic tool: a crash of a chosen
 * kind after a delay (also armed from the device configuration "tms_eic"),
 * an abort request to the power processor, and a controlled entry into the
 * boot loader's download mode. Each is armed once; a request while it is
 * armed is only logged.
 *
 * Requests (subsystem commands; image id x 256 + n for subsystem 37):
 *   37, n = 3   crash injection: byte 4 the type (0 fatal error, 1 watchdog
 *               bite, 2 data abort at address 0, 3 division by zero), byte
 *               5 the delay in seconds (0: at once); default type 0, 1 s
 *   37, n = 4   power-processor abort: byte 4 must be 0, byte 5 the delay
 *               in seconds (default 1)
 *   101, 1      download mode: 4 bytes in 50 ms, 5 bytes in byte 4 ms;
 *               any other length disarms
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up entries: each registers its command and defines its timer;
 * err_inject_crash_init also arms an injection the settings ask for. */
void err_inject_crash_init(void);
void eic_rpm_init(void);
void tms_edl_init(void);

#ifdef __cplusplus
}
#endif
