// The board's profile from the environment's "bid" and its hardware version
// from the flash geometry: the two board versions differ in how many erase
// blocks their "apps" partition has.
#include <string.h>

#include "blv_board.h"
#include "blv_board_state.h"
#include "blv_print.h"
#include "fw_env.h"
#include "zvapi_ftl.h"

namespace blv_board_internal {
// Answers which features the board has and which hardware version it is, and remembers the
// answers. Features come from a table row chosen by the environment, the version from the size of
// the "apps" flash partition. The cached getters and at_HwSupport all go through
// blv_board_profile_get, which itself reads the environment on each call. In the caches a negative
// value means not yet read.
int g_standalone = -1;
int g_can = -1;
int g_ble = -1;
int g_version = -1;
}  // namespace blv_board_internal

namespace {

using namespace blv_board_internal;

struct Profile {
    const char *name;
    uint8_t can, ble, standalone;
};
constexpr Profile kProfiles[] = {
    {"KORVEX-512_SA_CAN_BLE", 1, 1, 1},
    {"KORVEX-512_SA_noCAN_BLE", 0, 1, 1},
    {"KORVEX-512_MB_BLE_DS", 0, 1, 0},
    {"KORVEX-512_MB_BLE_DL", 0, 1, 0},
    {"KORVEX-512_MB_Only", 0, 0, 0},
};
constexpr size_t kBidSize = 64;

struct Version {
    uint32_t erase_blocks;
    int version;
};
constexpr Version kVersions[] = {{31, 100}, {29, 200}};

const Profile *profile() {
    char bid[kBidSize];
    fw_getenv("bid", bid, sizeof bid);
    // An unset "profile_can" reads as -1 and so picks row 0, with CAN; only an explicit 0 picks
    // row 1. These two rows must stay first in the table.
    if (bid[0] == '\0') return &kProfiles[fw_getenv_int("profile_can", -1) != 0 ? 0 : 1];
    for (const Profile &p : kProfiles)
        if (strcmp(bid, p.name) == 0) return &p;
    // An unknown name has no profile, and every feature then reads 0.
    return nullptr;
}

int cached(int &cache, int feature) {
    // The result is 0 or 1, never negative, so one read settles it, even for an unknown board.
    if (cache < 0) cache = blv_board_profile_get(feature);
    return cache;
}

}  // namespace

extern "C" {

int blv_board_profile_get(int feature) {
    const Profile *p = profile();
    if (p == nullptr) return 0;
    switch (feature) {
        case BLV_BOARD_CAN: return p->can;
        case BLV_BOARD_BLE: return p->ble;
        case BLV_BOARD_STANDALONE: return p->standalone;
        default: return 0;
    }
}

int blv_board_standalone_get(void) { return cached(g_standalone, BLV_BOARD_STANDALONE); }
int blv_board_can_get(void) { return cached(g_can, BLV_BOARD_CAN); }
int blv_board_ble_get(void) { return cached(g_ble, BLV_BOARD_BLE); }

// Has its own numbering: standalone is 1001 here, and 3 gives 0.
int at_HwSupport(int feature) {
    switch (feature) {
        case 1: return blv_board_can_get() ? 1 : 0;
        case 2: return blv_board_ble_get() ? 1 : 0;
        case 1001: return blv_board_standalone_get() ? 1 : 0;
        default: return 0;
    }
}

int at_HFANeedStart(void) { return 0; }
int at_HFARTN(int value) { return value; }
int at_DisableInterrupts(int value) { return value; }

void blv_profile_certification_get(char text[16]) { fw_getenv("profile_certification", text, 16); }

int blv_board_version_get(void) {
    // Only a recognised version is kept; after a failure the flash is asked again.
    if (g_version > 0) return g_version;
    zvapi_FTL_handle h = nullptr;
    const int32_t rc = zvapi_FTL_Open(&h, "apps");
    if (rc != ZVAPI_FTL_OK) {
        blv_printf("Error: zvapi_FTL_Open(): %d\n\r", int(rc));
        return -1;
    }
    zvapi_FTL_info info{};
    // Stays -1 for a count outside the table, such as 30.
    int version = -1;
    if (zvapi_FTL_Get_info(h, &info) != ZVAPI_FTL_OK) {
        blv_printf("Error: zvapi_FTL_Get_info()\n");
    } else {
        for (const Version &v : kVersions)
            if (info.erase_block_count == v.erase_blocks) version = v.version;
    }
    zvapi_FTL_Close(&h);
    if (version > 0) g_version = version;
    return version;
}

}  // extern "C"
