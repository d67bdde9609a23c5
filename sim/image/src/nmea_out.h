// The module's NMEA output: the sentences of the in-image location client's
// tracking session go to a pty the launcher holds (tty/nmea), where a
// program such as gpsd reads them as from a receiver's serial line.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The pty's master end (owned from here on). Without one, sentences are
// counted as dropped.
void nmea_out_start(int master_fd);

// Queues one sentence for the pty without blocking the caller. A sentence
// that does not fit the queue whole (nobody reads the line) is dropped
// whole, never cut.
void nmea_out_write(const char *text, size_t length);

struct NmeaOutCounts {
    uint64_t sentences = 0;   // written to the pty
    uint64_t bytes = 0;
    uint64_t dropped = 0;     // sentences
};
NmeaOutCounts nmea_out_counts();
