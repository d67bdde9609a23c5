// The engine's persistent id: read from its file, or made from the secure
// world's random numbers and written there once.
#include "vemo_pcid.h"

#include <cinttypes>
#include <cstdlib>

#include "loc_os_iface.h"
#include "vorn_internal.h"
#include "ssl_tzcrypto_services.h"

namespace vemo_pcid {

namespace {
uint64_t gPcid = 0;
RandomSource gSource = nullptr;
}  // namespace

uint64_t readPcid() {
    uint8_t bytes[8] = {};
    const int32_t n = LocFSIface_readFile(bytes, 1, sizeof bytes, kPcidPath);
    if (n < static_cast<int32_t>(sizeof bytes)) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "PCID file holds %d bytes, no PCID", static_cast<int>(n));
        return 0;
    }
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
    return v;
}

int writePcid(uint64_t value) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    const int32_t n = LocFSIface_writeFile(bytes, 1, sizeof bytes, kPcidPath, false);
    if (n != static_cast<int32_t>(sizeof bytes)) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "PCID write short: %d of 8 bytes", static_cast<int>(n));
        return -1;
    }
    // Readable and writable by the owner and its group only.
    if (LocFSIface_chmod(kPcidPath, 0660) != 0) MSG_LOG_SPRINTF(MSG_LVL_ERROR, "PCID file mode not set");
    // The "system" user and group are not known here: the owner stays.
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "PCID file owner unchanged: no system user");
    return 0;
}

uint64_t generatePcid() {
    uint8_t bytes[8] = {};
    const int rc = gSource ? gSource(sizeof bytes, bytes) : ssl_tz_get_prng_data(sizeof bytes, bytes);
    uint64_t v = 0;
    if (rc == 0)
        for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
    else
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "PCID: the random source gave no bytes (%d)", rc);
    if (v == 0) {
        // Only when the generator failed: a seeded pseudo-random value.
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "PCID: seeded fallback from the clock");
        std::srand(static_cast<unsigned>(LocOSIface_getUptimeMs()));
        const uint32_t low = static_cast<uint32_t>(std::rand());
        const uint64_t timeMs = LocOSIface_getTimeMs();
        std::srand(timeMs != 0 ? static_cast<unsigned>(timeMs) : low);
        const uint32_t high = static_cast<uint32_t>(std::rand());
        v = (static_cast<uint64_t>(high) << 32) | low;
    }
    if (v == 0) MSG_LOG_SPRINTF(MSG_LVL_ERROR, "no PCID");
    return v;
}

uint64_t getPcid() {
    if (gPcid == 0) gPcid = readPcid();
    if (gPcid == 0) {
        gPcid = generatePcid();
        if (gPcid != 0) writePcid(gPcid);
    }
    MSG_LOG_SPRINTF(MSG_LVL_MED, "PCID 0x%08x%08x", static_cast<unsigned>(gPcid >> 32),
                    static_cast<unsigned>(gPcid));
    return gPcid;
}

void testingReset(RandomSource source) {
    gPcid = 0;
    gSource = source;
}

}  // namespace vemo_pcid
