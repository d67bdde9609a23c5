// Pieces the JSON reader and writer share.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace lwm2m_json {

// Longest base name or entry path (with its "/" separators).
constexpr size_t kMaxPath = 26;
// Longest base name the writer builds.
constexpr size_t kMaxBase = 24;

// Value kinds of a parsed entry.
enum class ValueKind : uint8_t { kNone = 0, kFalse = 1, kTrue = 2, kNumber = 3, kString = 4, kObjLink = 5 };

constexpr uint16_t kNoId = 0xFFFF;

}  // namespace lwm2m_json
