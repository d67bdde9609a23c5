/* The DNS client as the stack's tasks call it. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when the client's state exists (made when absent), -1 without memory. */
int dnsc_init(void);
/* One pass of pending queries (each second, by "dnstick"). */
void dnsc_tick(void);
/* 1 while any of the four interface slots has a pending query. */
int dnsc_active(void);

#ifdef __cplusplus
}
#endif
