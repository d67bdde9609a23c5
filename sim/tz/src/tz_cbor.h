// The secure world's CBOR reader: strict, so that a fault of the writer on
// the other side shows. Definite lengths only, integers in their shortest
// form, integer map keys without repeats, byte strings, arrays, maps, true
// and false; nothing after the one top-level item; at most 4 levels deep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim_tz {

struct CborEntry;

struct CborItem {
    enum class Type { integer, bytes, array, map, boolean } type = Type::integer;
    int64_t integer = 0;   // also the boolean (0/1)
    std::vector<uint8_t> bytes;
    std::vector<CborItem> items;                       // array
    std::vector<CborEntry> entries;                    // map, in order

    // The map entry under key, or null.
    const CborItem *at(int64_t key) const;
};

// A map entry: its key and its value. (A std::pair would need the item
// complete inside its own definition.)
struct CborEntry {
    int64_t first;
    CborItem second;
};

std::optional<CborItem> cbor_decode(const uint8_t *data, size_t len);

}  // namespace sim_tz
