/* The flash-log demo's module-call handler (66336..66337, 66388..66392). */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declares one C-linkage entry point taking a call id, two leading words and ten arguments, and
   returning a signed result. */
int32_t zvflog_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1,
                        uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7,
                        uint32_t a8, uint32_t a9);

#ifdef __cplusplus
}
#endif
