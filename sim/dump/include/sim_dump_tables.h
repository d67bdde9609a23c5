/*
 * The crash-dump tables as a dump collector sees them: read from physical
 * memory, starting at the cookie in the shared IMEM block. Written from the
 * tables' layout, never from the firmware's code, so that a fault on one
 * side is not mirrored on the other.
 *
 * Layout (little-endian): a table is {version, count, count entries of 48
 * bytes {id, 32-byte name, type, 64-bit physical address}}; type 1 points at
 * a further table, type 0 at a region descriptor of 14 words whose word 10
 * is the region's physical address and word 12 its length.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim_dump {

inline constexpr uint32_t kCookieMagic = 0x42445953u;   // "SYDB"
inline constexpr uint32_t kTypeRegion = 0;
inline constexpr uint32_t kTypeTable = 1;
// More entries than any table of this chip holds: a count beyond it is
// reported and cut.
inline constexpr uint32_t kMaxEntries = 32;

struct Entry {
    uint32_t id;
    uint32_t type;
    uint64_t address;
    // Type 0: the descriptor's 14 words, when they lie in memory.
    std::vector<uint32_t> descriptor;
};

struct Table {
    uint32_t address;
    uint32_t version;
    uint32_t count;              // as stored
    std::vector<Entry> entries;  // at most kMaxEntries
};

struct Tables {
    uint32_t cookie;
    std::optional<Table> root;       // when the cookie holds an address
    std::vector<Table> tables;       // those the root's type-1 entries point at
    std::vector<std::string> problems;
};

// Copies len bytes of physical memory; false (nothing copied) when any of
// them lies outside the chip's memory.
bool read(uint32_t pa, void *out, uint32_t len);
// The 32-bit word at pa, or nullopt outside memory.
std::optional<uint32_t> read_word(uint32_t pa);

// Follows the cookie at cookie_pa to the root table and its tables.
Tables read_tables(uint32_t cookie_pa);
// The same as text lines, every number in hex.
std::string format(const Tables &t);

}  // namespace sim_dump
