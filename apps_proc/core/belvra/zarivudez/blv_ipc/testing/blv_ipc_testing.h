// What tests see of the named-IPC registry: its entries, its lock, and a
// registry as at power-up.
#pragma once

#include <stdint.h>

#include "zv_rtos.h"

// Kind byte and name of object entry i; the in-use word of queue entry i.
uint8_t *blv_ipc_testing_kind(uint32_t i);
char *blv_ipc_testing_name(uint32_t i);
uint32_t *blv_ipc_testing_queue_used(uint32_t i);
TX_SEMAPHORE *blv_ipc_testing_lock();
// Forgets the set-up (the lock is deleted) and clears every entry.
void blv_ipc_testing_power_up();
