// Files of fixed-size instance records whose first two bytes hold the
// instance id (little-endian): software management and device capability
// management. Records are rewritten in place or appended, never removed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lwm2m_fixed_records {

// Rewrites the record with the same instance id, or appends it: 0, -1
// when the file cannot be opened, -2 when the record was not written.
int store(const char *path, const uint8_t *record, size_t size);

// Calls take for every whole record until the end: 0; -1 when the file
// cannot be opened; -2 for a short record at the end or a read error;
// -3 when take refused one (it answers false).
using Take = bool (*)(void *arg, const uint8_t *record);
int load(const char *path, size_t size, Take take, void *arg);

inline uint16_t id_of(const uint8_t *record) { return uint16_t(record[0] | record[1] << 8); }

}  // namespace lwm2m_fixed_records
