// Until the assistance-data client is built: there is no client, so no
// location request is ever held for an integrity download.
#include "vorn_client.h"

#include "vorn_internal.h"

namespace vemo_vorn {

int64_t VornClient::getMinTimeToNextVornIntDload() { return -1; }
int32_t VornClient::handleVornIntegrityRequest(uint8_t, uint16_t, uint8_t) { return 1; }

VornClient *vornClient() { return nullptr; }

void initVorn() { MSG_LOG_SPRINTF(MSG_LVL_HIGH, "initVorn: no assistance-data client in this build"); }
void deinitVorn() {}

}  // namespace vemo_vorn
