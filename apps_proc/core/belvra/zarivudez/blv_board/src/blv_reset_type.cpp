// The reset type named in the environment, applied at start-up.
#include <string.h>

#include "blv_print.h"
#include "blv_reset.h"
#include "fw_env.h"

namespace {

// Pairs the text looked up in the environment with the reset type it selects.
struct Named {
    const char *name;
    uint32_t type;
};
constexpr Named kTypes[] = {
    {"dl", BLV_RESET_WARM}, {"warm", BLV_RESET_WARM}, {"hard", BLV_RESET_HARD}, {"xvdd", BLV_RESET_XVDD}};

}  // namespace

extern "C" void config_reset_type(void) {
    char value[64];
    fw_getenv("reset_type", value, sizeof value);
    // HARD stands unless the text equals a table name exactly: "dl" and "warm" both give WARM,
    // while "WARM" matches nothing and stays HARD.
    uint32_t type = BLV_RESET_HARD;
    for (const Named &n : kTypes)
        if (strcmp(value, n.name) == 0) type = n.type;
    if (blv_zv_reset_config_set(type) != 0) blv_printf("%s: config error with %d\n\r", "config_reset_type", int(type));
}
