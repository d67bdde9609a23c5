// The version numbers the customer module reads: the leading numbers of the
// images' version texts in the firmware environment, 255 for a debug build.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "blv_fota.h"
#include "fw_env.h"

static_assert(sizeof(blv_bin_version) == 72, "the version record is 72 bytes");

namespace {

constexpr size_t kTextBytes = 64;
constexpr int kUnknown = -1;
constexpr int kDebug = 255;
// The development kit's version: the fourth field of its text.
constexpr const char *kSdkText = "06.05.10.100";

struct Text {
    char value[kTextBytes] = {};
};

Text env_text(const char *name) {
    Text t;
    fw_getenv(name, t.value, sizeof t.value);
    // Guarantees an end for the strstr and sscanf calls, even if the value fills the whole buffer.
    t.value[sizeof t.value - 1] = '\0';
    return t;
}

bool debug(const Text &t) { return strstr(t.value, "debug") != nullptr; }

// The text's leading decimal number, or -1.
int leading(const Text &t) {
    int n = kUnknown;
    return sscanf(t.value, "%d", &n) == 1 ? n : kUnknown;
}

// For a text starting with "MPSS" the number sits behind two dashes and then two dots:
// "MPSS.1-2-a.b.7" gives 7. Other texts give their leading number, and "debug" overrides both.
int modem_number(const Text &t) {
    int n = kUnknown;
    if (strncmp(t.value, "MPSS", 4) == 0) {
        if (sscanf(t.value, "%*[^-]-%*[^-]-%*[^.].%*[^.].%d", &n) != 1) n = kUnknown;
    } else {
        n = leading(t);
    }
    return debug(t) ? kDebug : n;
}

// Falls back to the parts when the bundle's version has no number: rpm 3, sbl 5 and an unset tz
// give 5, and a debug build among them gives 255.
int boot_chain_number(const Text &llos) {
    if (debug(llos)) return kDebug;
    const int n = leading(llos);
    if (n != kUnknown) return n;
    int largest = kUnknown;
    bool any_debug = false;
    for (const char *name : {"rpm_version", "sbl_version", "tz_version"}) {
        const Text t = env_text(name);
        any_debug = any_debug || debug(t);
        largest = std::max(largest, leading(t));
    }
    return any_debug ? kDebug : largest;
}

int sdk_number() {
    int n = 0;
    return sscanf(kSdkText, "%*[^.].%*[^.].%*[^.].%d", &n) == 1 ? n : 0;
}

}  // namespace

extern "C" {

int blv_version_numbers_get(uint8_t out[BLV_VERSION_NUMBERS_SIZE]) {
    const Text apps = env_text("apps_version");
    const int modem = modem_number(env_text("modem_version"));
    const int boot = boot_chain_number(env_text("llos_version"));
    const int application = debug(apps) ? kDebug : leading(apps);
    // Checked before the first store, so out is either filled completely or left untouched.
    if (modem == kUnknown || boot == kUnknown || application == kUnknown || out == nullptr) return -1;
    const int sdk = sdk_number();
    out[0] = uint8_t(modem);
    out[1] = uint8_t(boot);
    out[2] = uint8_t(application);
    out[3] = 0;
    // Low byte first: the text's fourth field, 100, gives 100 and then 0.
    out[4] = uint8_t(sdk & 0xFF);
    out[5] = uint8_t((sdk >> 8) & 0xFF);
    return 0;
}

// Only the leading number bytes are replaced; the rest of the record, or all of it on failure,
// keeps the caller's content.
void at_getBinVersionEx(blv_bin_version *version) {
    uint8_t numbers[BLV_VERSION_NUMBERS_SIZE];
    if (version != nullptr && blv_version_numbers_get(numbers) == 0) memcpy(version, numbers, sizeof numbers);
}

}  // extern "C"
