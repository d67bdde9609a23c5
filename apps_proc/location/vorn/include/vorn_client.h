/*
 * The assistance-data client as the rest of the location services see it:
 * one object for the system, made by initVorn. The adapter base asks it
 * whether a location request must wait for an integrity download and
 * starts that download. The client itself (vorn_client_impl.h) sits above
 * the engine interface; it installs its maker here, so that initVorn,
 * called from the engine interface and the location API, makes it.
 */
#pragma once

#include <stdint.h>

namespace vemo_vorn {

class VornClient {
public:
    virtual ~VornClient() = default;
    // Seconds until the next integrity download may run (0 now, -1 never).
    virtual int64_t getMinTimeToNextVornIntDload() = 0;
    // 1 when an integrity download was started, else 0.
    virtual int32_t handleVornIntegrityRequest(uint8_t isRetry, uint16_t source, uint8_t blocking) = 0;
};

// The client, null before initVorn made it.
VornClient *vornClient();
// Sets the status cache's enabled flag and makes the client once, through
// the installed maker (without one: logged, no client).
void initVorn();
// Clears the enabled flag; the client stays.
void deinitVorn();

typedef VornClient *(*VornClientMaker)();
void vornSetClientMaker(VornClientMaker maker);
// For tests: the client forgotten (not deleted: its owner ends it).
void vornTestingForgetClient();

}  // namespace vemo_vorn
