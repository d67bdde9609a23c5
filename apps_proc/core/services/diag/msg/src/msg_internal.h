// Private interface between the message service and its module entry.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "diag_msg_ssid.h"
#include "msg.h"

namespace msg_internal {

constexpr uint32_t kMaxText = 513;   // characters of a format or file name on the wire
constexpr uint32_t kMaxTraceArgs = 9;

// Gate of the full-descriptor families: enable flags, ready flag and mask.
bool full_gate(const msg_desc_type &d, bool check_ready);

// The header of a message packet (command, counts, time stamp) as it was
// committed: what the RAM trace reads of the packet. Once committed, the
// record belongs to the drain, which may send and reuse it at any moment.
struct PacketHead {
    uint8_t bytes[12];
};

// Puts a finished 121 message in the ring (texts cut to kMaxText); the drop
// counters of 126/121 count a failure. Returns head, filled with the
// packet's header (after any prefix), or null when nothing was put.
const uint8_t *ring_121(const msg_desc_type &d, uint32_t count, const uint32_t *args,
                        const char *text, size_t text_len, const char *file, size_t file_len,
                        const uint32_t *id, PacketHead *head);

// Hands a message to the RAM trace once the service is initialised.
void offer_trace(const void *desc, const uint32_t *args, uint32_t count, const void *packet,
                 uint32_t kind);

// The build-mask table: set up from the static ranges at start-up; the
// build mask of an id when a row of the table holds it.
void build_table_init();
bool build_mask(uint16_t id, uint32_t *mask);

// The forwarding masks (preset 1 of each row): set up from the static
// ranges at start-up; one id's mask (false outside every row), every mask,
// a row for a range a peripheral reported (false when the table is full),
// and whether that many rows still fit.
void fwd_table_init();
bool fwd_set(uint16_t id, uint32_t mask);
void fwd_set_all(uint32_t mask);
bool fwd_add_row(uint16_t first);
bool fwd_has_room(uint32_t rows);

// The standard C formatting of fmt into out (at most room - 1 characters and
// a NUL), reading only the first count arguments: conversions past them
// print 0, an empty character or "(null)". Returns the characters written.
size_t format_counted(char *out, size_t room, const char *fmt, uint32_t count, va_list ap);

}  // namespace msg_internal
