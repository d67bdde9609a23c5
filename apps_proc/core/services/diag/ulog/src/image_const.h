// Where the image's constant data lies, for the addresses that records keep.
//
// A record holds format addresses and argument words that the reader turns
// into text later, possibly long after the writer's strings have gone. Only
// the image's code and read-only data (the memory map's "code and read-only
// data" region) are certain to outlive every record, so the reader prints
// text only from there.
//
// On this build the image is the host executable. Its read-only segments are
// read from the image's own program headers, found through the linker's
// __executable_start; no host call is made.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace ulog {

// Formats travel as a 32-bit token: the offset into the image plus the base
// of the code and read-only data region, which host tools resolve from the
// image file. 0 stands for a null format.
constexpr uint32_t kConstRegionBase = 0x81280000u;
constexpr uint32_t kNoToken = 0xFFFFFFFFu;

// The token of a constant-data address; 0 for null, kNoToken when the
// address is not constant data.
uint32_t const_token(const void *p);
// The constant data that a token names, with the bytes left up to the end of
// its segment in *span; null when it names none.
const char *const_from_token(uint32_t token, size_t *span);
// An address kept in a 32-bit argument word (on a 64-bit host the word is
// the address's low half), when it lies in constant data.
const char *const_from_word(uint32_t word, size_t *span);
// The same for any part of the image's static memory (constant or not),
// with at least `need` bytes there.
const void *image_from_word(uint32_t word, size_t need);

}  // namespace ulog
