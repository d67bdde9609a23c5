// Firmware rows: full and delta upgrades of the apps, modem and boot-chain
// images.
#include <stdio.h>
#include <strings.h>

#include "blv_delta.h"
#include "blv_fota.h"
#include "blv_print.h"
#include "test_cmds.h"

namespace blv_test {

namespace {

// Turns the upgrade rows' words into calls of the upgrade functions for the named image type, and
// their result into a printed line and a row code. Nothing is kept between calls.
constexpr char kFirmwareDir[] = "/belvra_fw";
constexpr char kLlosDefault[] = "/belvra_fw/llos";
constexpr size_t kDeltaPathSize = 256;

int32_t report(int rc) {
    blv_printf(rc == 0 ? "success\r\n" : "fail\r\n");
    return rc == 0 ? BLV_TEST_OK : BLV_TEST_FAIL;
}

int32_t unsupported(const char *type) {
    blv_printf("Error: not support fw type: %s\r\n", type);
    return BLV_TEST_FAIL;
}

}  // namespace

// The llos path is the third word, so a version must come before it. With "upgrade_fw llos null
// /x/llos" no version is expected and the image comes from /x/llos.
int32_t cmd_upgrade_fw(uint32_t count, zvcli_parameter *params) {
    if (count == 0) return BLV_TEST_USAGE;
    // "null" in any case: no expected version.
    const char *version = count >= 2 && strcasecmp(params[1].text, "null") != 0 ? params[1].text : nullptr;
    if (word_is(params[0], "apps")) return report(blv_upgrade_apps(version));
    if (word_is(params[0], "modem")) return report(blv_upgrade_modem(version));
    if (word_is(params[0], "llos")) return report(blv_upgrade_llos(version, count >= 3 ? params[2].text : kLlosDefault));
    return unsupported(params[0].text);
}

int32_t cmd_upgrade_delta_fw(uint32_t count, zvcli_parameter *params) {
    if (count == 0) return BLV_TEST_USAGE;
    const char *type = params[0].text;
    char path[kDeltaPathSize];
    if (count >= 2) {
        // snprintf returns the length the whole text needs, so a path of 255 characters fits and
        // one of 256 is refused rather than used cut short.
        if (snprintf(path, sizeof path, "%s", params[1].text) >= int(sizeof path)) {
            blv_printf("Error: path too long: %s\r\n", params[1].text);
            return BLV_TEST_FAIL;
        }
    } else {
        // For "modem" this gives "/belvra_fw/modem". The type is checked only below, but a type
        // long enough to be cut here matches none of the known words, so the cut path is not used.
        snprintf(path, sizeof path, "%s/%s", kFirmwareDir, type);
    }
    if (word_is(params[0], "apps")) return report(blv_delta_apps_upgrade("apps", path));
    if (word_is(params[0], "modem") || word_is(params[0], "llos")) return report(blv_delta_multi_upgrade(type, path));
    return unsupported(type);
}

}  // namespace blv_test
