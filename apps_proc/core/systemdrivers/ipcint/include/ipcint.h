/*
 * Inter-processor interrupts: this processor rings the other processors of
 * the chip by writing one bit of the IPC register.
 */
#pragma once

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Processor codes. */
#define IPCINT_PROC_APPS 4u

typedef struct dal_ipcint_interface {
    dal_interface base;
    dal_result (*trigger)(dal_device_handle h, uint32_t target, uint32_t kind);
    dal_result (*trigger_from)(dal_device_handle h, uint32_t source, uint32_t target, uint32_t kind);
    dal_result (*supported)(dal_device_handle h, uint32_t target, uint32_t kind);
    dal_result (*supported_from)(dal_device_handle h, uint32_t source, uint32_t target,
                                 uint32_t kind);
} dal_ipcint_interface;

extern const dal_driver_info dal_ipcint_driver_info;

/* -1 when the target is this processor or the pair has no line. */
dal_result ipcint_trigger(dal_device_handle h, uint32_t target, uint32_t kind);
dal_result ipcint_trigger_from(dal_device_handle h, uint32_t source, uint32_t target, uint32_t kind);
dal_result ipcint_is_supported(dal_device_handle h, uint32_t target, uint32_t kind);
dal_result ipcint_is_supported_from(dal_device_handle h, uint32_t source, uint32_t target,
                                    uint32_t kind);

#ifdef __cplusplus
}
#endif
