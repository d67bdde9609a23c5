/*
 * The device's persistent 64-bit id for the location engine, made once
 * from the secure world's random generator and kept in
 * "/location/pcid.data" (8 bytes, little-endian, low word first).
 */
#pragma once

#include <stdint.h>

namespace vemo_pcid {

constexpr const char *kPcidPath = "/location/pcid.data";

// The cached id; else the file's; else a new one, stored. 0 = none.
uint64_t getPcid();
// The file's 8 bytes, 0 when shorter or missing.
uint64_t readPcid();
// Writes the 8 bytes (mode 0660): 0, or -1 when the write fell short.
int writePcid(uint64_t value);
// From the random source; the seeded fallback (logged) only when it fails.
uint64_t generatePcid();

// For tests: the cache forgotten, and the random source replaced (null:
// the secure world's).
typedef int (*RandomSource)(uint32_t length, uint8_t *out);
void testingReset(RandomSource source);

}  // namespace vemo_pcid
