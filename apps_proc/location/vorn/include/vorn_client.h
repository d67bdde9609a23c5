/*
 * The assistance-data client: keeps the engine supplied with the
 * predicted-orbit file, its integrity file and the time. One object for
 * the system, made by initVorn.
 */
#pragma once

#include <stdint.h>

namespace vemo_vorn {

class VornClient {
public:
    // Seconds until the next integrity download may run (0 now, -1 never).
    int64_t getMinTimeToNextVornIntDload();
    int32_t handleVornIntegrityRequest(uint8_t isRetry, uint16_t source, uint8_t blocking);
};

// The client, null before initVorn made it.
VornClient *vornClient();
void initVorn();
void deinitVorn();

}  // namespace vemo_vorn
