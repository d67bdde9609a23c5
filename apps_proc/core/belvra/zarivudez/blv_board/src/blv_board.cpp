// The selections read once per start: an upgrade flips the environment's
// value, but the slot running until the next reset is the one read here.
#include "blv_board.h"

#include <string.h>

#include "blv_board_state.h"
#include "fw_env.h"

namespace blv_board_internal {
int g_boot_select = -1;
int g_modem_select = -1;
int g_fota_cookie = -1;
}  // namespace blv_board_internal

namespace {

using namespace blv_board_internal;

int selection(const char *name) {
    char v[8];
    return strcmp(fw_getenv(name, v, sizeof v), "1") == 0 ? 1 : 0;
}

int cached(int &cache, int (*read)()) {
    if (cache < 0) cache = read();
    return cache;
}

}  // namespace

extern "C" {

int blv_boot_select_read(void) { return selection("boot_select"); }
int blv_modem_select_read(void) { return selection("modem_select"); }

int blv_fota_cookie_read(void) {
    const int v = fw_getenv_int("fota_cookie", 0);
    return v < 0 ? 0 : v;
}

int blv_boot_select_get(void) { return cached(g_boot_select, blv_boot_select_read); }
int blv_modem_select_get(void) { return cached(g_modem_select, blv_modem_select_read); }
int blv_fota_cookie_get(void) { return cached(g_fota_cookie, blv_fota_cookie_read); }

int blv_image_upgrading_get(void) {
    char v[40];
    return fw_getenv("image_upgrading", v, sizeof v)[0] != '\0' ? 1 : 0;
}

int blv_image_upgrading_pending(void) { return blv_image_upgrading_get(); }

}  // extern "C"
