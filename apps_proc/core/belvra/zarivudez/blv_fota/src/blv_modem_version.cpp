// The modem's version records: its software version, asked over the
// command channel, and the version of the paging image it runs.
#include <string.h>

#include "blv_fota.h"
#include "blv_fota_internal.h"
#include "blv_print.h"
#include "cm_request.h"
#include "fw_env.h"
#include "zvrt.h"

namespace {

constexpr int kAttempts = 10;
constexpr uint64_t kTicksPerMs = 19200;   // the 19.2 MHz counter

// The modem may still be starting: each failed attempt waits longer, 10000/k
// ms with k attempts left (about 29 s in all).
bool ask_sw_version(char *out, size_t size) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int rc = 0;
        if (zvy5m_setup_command_channel() == 0) {
            rc = zvz7k_request_get_sw_version(out, size);
            zvy5m_release_command_channel();
        }
        if (rc == 2) return true;
        out[0] = '\0';
        const int left = kAttempts - 1 - attempt;
        if (left > 0) zvrt_sleep(uint64_t(10000 / left) * kTicksPerMs);
    }
    return false;
}

}  // namespace

extern "C" void blv_modem_version_sync(void) {
    char version[128] = "";
    if (ask_sw_version(version, sizeof version) && version[0] != '\0')
        blv_fota::set_if_differs("modem_version", version);
    else
        blv_printf("Error: can't get modem version\r\n");

    char select[8];
    fw_getenv("modem_select", select, sizeof select);
    const char *slot = strcmp(select, "1") == 0 ? "zvdsp_paging1" : strcmp(select, "0") == 0 ? "zvdsp_paging0" : nullptr;
    blv_image_header h;
    if (slot != nullptr && blv_image_header_find(slot, &h) == 0) {
        const blv_fota::FieldText text(h.version);
        if (text.s[0] != '\0') {
            blv_fota::set_if_differs("zvdsp_paging_version", text.s);
            return;
        }
    }
    blv_printf("Error: can't get zvdsp_paging version\r\n");
}
