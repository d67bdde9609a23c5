// Firmware environment and configuration store rows.
#include "blv_print.h"
#include "cms.h"
#include "fw_env.h"
#include "test_cmds.h"
#include "zvapi_fs.h"

namespace blv_test {

namespace {
// Implements the rows that read, set and delete firmware environment variables, reset the
// configuration and exercise the configuration store. The handlers keep no state between calls:
// values pass through stack buffers, and what lasts is held by the environment and the store.
constexpr size_t kEnvValue = 128;
constexpr char kTestCms[] = "/belvra_cfg/testcms.conf";
}  // namespace

// The configuration is reset first, then "factory" is set to "0" and read back. PASS or FAIL rests
// on that read-back alone.
int32_t cmd_reset_default(uint32_t, zvcli_parameter *) {
    blv_cfg_reset_default();
    fw_setenv("factory", "0");
    char value[kEnvValue];
    const bool pass = strcmp(fw_getenv("factory", value, sizeof value), "0") == 0;
    blv_printf(pass ? "default=PASS\r\n" : "default=FAIL\r\n");
    return pass ? BLV_TEST_OK : BLV_TEST_FAIL;
}

int32_t cmd_fw_printenv(uint32_t count, zvcli_parameter *params) {
    if (count == 0) {
        fw_printenv();
        return BLV_TEST_OK;
    }
    if (count != 1) return BLV_TEST_USAGE;
    char value[kEnvValue];
    blv_printf("%s=%s\r\n", params[0].text, fw_getenv(params[0].text, value, sizeof value));
    return BLV_TEST_OK;
}

int32_t cmd_fw_setenv(uint32_t count, zvcli_parameter *params) {
    // The count is tested first so that params[1] is read only when it was typed. The match is
    // exact: "fw_setenv foo NULL" deletes foo, but "fw_setenv foo null" stores the text null.
    if (count == 1 || (count == 2 && word_is(params[1], "NULL"))) {
        if (fw_setenv(params[0].text, nullptr) != 0) {
            blv_printf("Error: fail to delete: %s\r\n", params[0].text);
            return BLV_TEST_FAIL;
        }
        return BLV_TEST_OK;
    }
    if (count != 2) return BLV_TEST_USAGE;
    if (fw_setenv(params[0].text, params[1].text) != 0) {
        blv_printf("Error: fail to add: %s=%s\r\n", params[0].text, params[1].text);
        return BLV_TEST_FAIL;
    }
    return BLV_TEST_OK;
}

int32_t cmd_fw_resetenv(uint32_t, zvcli_parameter *) {
    blv_printf("not support\r\n");
    return BLV_TEST_OK;
}

int32_t cmd_test_cms(uint32_t, zvcli_parameter *) {
    int32_t handle = -1;
    // Creates the file, or empties one left by an earlier run, so that the values read below
    // cannot be old ones.
    if (zvapi_FS_Open_With_Mode(kTestCms, ZVAPI_FS_O_WRONLY | ZVAPI_FS_O_CREAT | ZVAPI_FS_O_TRUNC,
                                ZVAPI_FS_IRUSR | ZVAPI_FS_IWUSR, &handle) == ZVAPI_FS_OK)
        zvapi_FS_Close(handle);
    char text[CMS_VALUE_MAX + 1] = {};
    cms_set_str(kTestCms, "str", "abc123");
    cms_get_str(kTestCms, "str", text);
    // Keeps the buffer a terminated string for the print, whatever the store wrote into it.
    text[sizeof text - 1] = '\0';
    blv_printf("Get cms str: %s\n\r", text);
    int number = 0;
    cms_set_int(kTestCms, "int", 999);
    cms_get_int(kTestCms, "int", &number);
    blv_printf("Get cms int: %d\n\r", number);
    zvapi_FS_Unlink(kTestCms);
    return BLV_TEST_OK;
}

}  // namespace blv_test
