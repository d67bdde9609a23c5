// The GNSS listener test module: as the customer module it registers its
// message handler (function id 161), starts a GNSS session twice (103, one
// session at 1,000 ms), keeps each NMEA batch its handler finds in its own
// memory and, once GNSS_LISTENER_FIXES batches with a fix came (or after
// two minutes), stops the session (101) and the handler (162) and writes
// GNSS_LISTENER_FILE through the module file calls:
//   start R1 R2
//   batch UPTIME_MS AREA BYTES      (then the batch's text, its own lines)
//   ...
//   faults N                         (payloads or sentences found wrong)
//   end
#pragma once

#include <cstdint>

#define GNSS_LISTENER_FILE "/gnss_batches.txt"
#define GNSS_LISTENER_FIXES 8u
// The application id of its image (gnss_listener_module).
#define GNSS_LISTENER_APPLICATION_ID 0x474E5353u

// Its start function and its message handler (the module's callback).
uint32_t gnss_listener_main(const uint32_t *args, uint32_t count);
uint32_t gnss_listener_on_message(const uint32_t *args, uint32_t count);
