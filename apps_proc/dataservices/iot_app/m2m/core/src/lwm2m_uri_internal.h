// Parts of the URI code that the codecs share.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The decimal segment at *position up to the next "/" or the end, 0..65535;
// advances *position past its digits. -1 for an empty segment ("/" at the
// position) or any other character.
int32_t prv_parseNumber(const uint8_t *text, size_t length, size_t *position);
