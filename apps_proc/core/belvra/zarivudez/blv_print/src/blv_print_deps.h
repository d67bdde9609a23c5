// TEMPORARY stand-ins for services this engine uses that have not landed
// yet, each named after its owner's interface:
//   blv_uart_tx          debug UART 1 (keeps the text for inspection)
//   cms_get_int/set_int  configuration store (keys kept in memory)
//   time_get_uptime_ms   time service (counts of the system counter)
// Replace each with the owner's header when it lands.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace blv_tmp {

int blv_uart_tx(const char *data, uint32_t length);
int cms_get_int(const char *path, const char *key, int *value);
int cms_set_int(const char *path, const char *key, int value);
void time_get_uptime_ms(uint64_t *ms);

// For tests: the text sent so far, and a fresh start.
const char *uart_text();
void uart_clear();
void cms_clear();

}  // namespace blv_tmp
