/* The image's part of the fatal-error service: the pre-reset sequence
 * (watchdog kicks, the shared event log, the failure reason, the crash
 * callbacks, the modem, the download-mode request, the reset), the
 * service's start-up and the processor-exception loop of "kernel_root". */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Installs the pre-reset sequence behind err_fatal (err.h); the image does
 * it before the kernel starts. */
void err_reset_install(void);

/* Start-up (group 1), after the driver framework: attaches the register
 * and "SystemTimer" devices (without the register device the service stays
 * uninitialised; without the timer it is a fatal error); 1. */
int err_init(void);

/* "kernel_root" after creating "RCINIT": becomes the kernel's exception
 * thread and turns a processor exception of any kernel thread into a fatal
 * error (line = instruction address, no file, "Exception detected"). A
 * second caller only parks. */
[[noreturn]] void rcinit_exception_loop(void);

#ifdef __cplusplus
}
#endif
