// PENDING: the application's version record is not kept yet; it reads as
// all zeros (no firmware type, SDK version or revisions, empty version
// texts). The owner of the version records replaces this file.
#include <string.h>

#include "blv_fota.h"

static_assert(sizeof(blv_bin_version) == 72, "the version record is 72 bytes");

extern "C" void at_getBinVersionEx(blv_bin_version *version) {
    if (version != nullptr) memset(version, 0, sizeof *version);
}
