// apps.ctl "fota": the selections and the upgrade's state in the firmware
// environment, the image header of each slot and boot partition, the
// version records; "fota install PATH" installs an image file already in
// the file system by its type (full images, delta images and bundles), "fota sbl-sync 0|1" keeps the boot loader's
// copies in line. What the upgrade printed on the debug UART comes back in
// the reply.
#include "ctl_fota.h"

#include <stdio.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>

#include "blv_board.h"
#include "blv_delta.h"
#include "blv_fota.h"
#include "blv_fota_session.h"
#include "blv_uart_testing.h"
#include "ctl_kernel.h"
#include "efs.h"
#include "fw_env.h"

namespace {

constexpr int kInstallMs = 300000;

std::string env_line(const char *name) {
    char v[64];
    fw_getenv(name, v, sizeof v);
    return std::string(name) + ": " + (v[0] != '\0' ? "\"" + std::string(v) + "\"" : "unset") + "\n";
}

std::string text(const char *field) { return std::string(field, strnlen(field, BLV_IMAGE_TEXT)); }

std::string report() {
    std::string out;
    for (const char *v : {"boot_select", "modem_select", "image_upgrading", "fota_cookie"}) out += env_line(v);
    char running[64];
    snprintf(running, sizeof running, "running: apps%d modem%d\n", blv_boot_select_get(), blv_modem_select_get());
    out += running;
    for (const char *p : {"apps0", "apps1", "modem0", "modem1", "zvdsp_paging0", "zvdsp_paging1", "sbl", "rpm", "tz"}) {
        blv_image_header h;
        uint8_t d[16];
        char line[256];
        // Found by the scan means its data digest matched.
        if (blv_image_header_find(p, &h) == 0 && blv_image_digest_partition(p, d, 16) == 0) {
            snprintf(line, sizeof line, "%s (%s): type %d version \"%s\" data length %u digest valid\n", p,
                     blv_partition_name(p), h.image_type, text(h.version).c_str(), h.data_length);
        } else {
            snprintf(line, sizeof line, "%s (%s): no image\n", p, blv_partition_name(p));
        }
        out += line;
    }
    for (const char *v : {"apps_version", "modem_version", "zvdsp_paging_version", "llos_version", "sbl_version",
                          "rpm_version", "tz_version"})
        out += env_line(v);
    char line[96];
    snprintf(line, sizeof line, "session result: %d\n", int(blv_fota_result));
    out += line;
    // Downloads that a later session of the same version continues.
    for (int kind : {0, 1, 2, 4, 6, 7, 8}) {
        const bool part = blv_fota_download_is_partition(kind);
        const std::string chk = (part ? "/" : "") + std::string(blv_fota_download_target(kind)) + ".chk";
        char version[64] = {};
        efs_stat_info st{};
        if (efs_stat(chk.c_str(), &st) != 0 || st.st_size == 0 || st.st_size >= sizeof version) continue;
        if (efs_read_file(chk.c_str(), version, st.st_size) != 0) continue;
        out += "download in progress: " + chk + " version \"" + std::string(version) + "\"\n";
    }
    return out;
}

// Writes the file into the slot the running selection does not use (never
// the running one, and not while an install awaits its restart), then flips.
int install_slot(const char *path, uint32_t type) {
    if (type == BLV_IMAGE_APPS) {
        if (blv_boot_select_read() != blv_boot_select_get()) return blv_upgrade_apps(nullptr);
        if (blv_flash_image(path, blv_boot_select_get() == 1 ? "apps0" : "apps1") != 0) return -1;
        return blv_upgrade_apps(nullptr);
    }
    if (blv_modem_select_read() != blv_modem_select_get()) return blv_upgrade_modem(nullptr);
    const bool one = blv_modem_select_get() == 1;
    const char *slot = type == BLV_IMAGE_MODEM ? (one ? "modem0" : "modem1") : (one ? "zvdsp_paging0" : "zvdsp_paging1");
    if (blv_flash_image(path, slot) != 0) return -1;
    // Both halves of a modem slot must be there before it is selected.
    return blv_upgrade_modem(nullptr);
}

// The kind of a delta bundle: "modem" when its first part is a modem part,
// else "llos" (the bundle's own checks refuse anything else).
const char *delta_bundle_kind(const char *path) {
    struct First {
        int type = 0;
        static int end(void *ctx, const blv_image_header *h) {
            static_cast<First *>(ctx)->type = h->image_type;
            return 1;    // one part is enough
        }
    } first;
    const blv_bundle_sink sink = {nullptr, nullptr, First::end, &first};
    struct Reader {
        static int64_t read(void *ctx, uint64_t offset, uint8_t *buf, uint32_t n) {
            blv_delta_file *d = static_cast<blv_delta_file *>(ctx);
            if (delta_fseek(d, int64_t(offset), 0) != int64_t(offset)) return -1;
            return delta_fread(buf, 1, n, d);
        }
    };
    blv_delta_file *d = delta_fopen(path, "rb");
    if (d == nullptr) return "llos";
    const int64_t size = delta_fsize(d);
    if (size > 0) blv_bundle_split(Reader::read, d, uint64_t(size), BLV_IMAGE_DELTA_BUNDLE, nullptr, nullptr, &sink);
    delta_fclose(d);
    return first.type >= 16 || first.type == 9 ? "modem" : "llos";
}

int install(const std::string &path) {
    blv_image_header h;
    if (blv_image_header_find_file(path.c_str(), &h) != 0) return -1;
    switch (h.image_type) {
    case BLV_IMAGE_APPS:
    case BLV_IMAGE_MODEM:
    case BLV_IMAGE_PAGING:
        return install_slot(path.c_str(), h.image_type);
    case BLV_IMAGE_SBL:
        return blv_flash_image(path.c_str(), "sbl");
    case BLV_IMAGE_RPM:
        return blv_flash_image(path.c_str(), "rpm");
    case BLV_IMAGE_TZ:
        return blv_flash_image(path.c_str(), "tz");
    case BLV_IMAGE_LLOS_BUNDLE:
        return blv_upgrade_llos(nullptr, path.c_str());
    case 8:
        return blv_delta_apps_upgrade("apps", path.c_str());
    case 11:
    case 12:
    case 13: {
        static const char *const kNames[] = {"sbl", "rpm", "tz"};
        const char *name = kNames[h.image_type - 11];
        const std::string image = std::string("/belvra_fw/") + name;
        if (blv_delta_single_upgrade(name, path.c_str()) != 0) return -1;
        // Already at the target: nothing was patched.
        if (blv_image_header_find_file(image.c_str(), &h) != 0) return 0;
        const int rc = blv_flash_image(image.c_str(), name);
        delta_remove(image.c_str());
        return rc;
    }
    case BLV_IMAGE_DELTA_BUNDLE:
        return blv_delta_multi_upgrade(delta_bundle_kind(path.c_str()), path.c_str());
    default:
        return -2;
    }
}

bool run(std::function<int()> fn, std::string &out) {
    auto result = std::make_shared<int>(-1);
    auto printed = std::make_shared<std::string>();
    if (!ctl_run_in_kernel(
            [fn, result, printed] {
                const size_t from = strlen(blv_uart_pending_text());
                *result = fn();
                *printed = blv_uart_pending_text() + from;
            },
            kInstallMs)) {
        out = "the firmware did not answer\n";
        return false;
    }
    for (char c : *printed)
        if (c != '\r') out += c;
    if (*result == -2) {
        out += "image type not installable here\n";
        return false;
    }
    if (*result != 0) {
        out += "failed\n";
        return false;
    }
    return true;
}

}  // namespace

void add_fota_commands(SimControlSocket &ctl) {
    ctl.add("fota",
            "[install PATH | sbl-sync 0|1 | trigger]: the slot selections, each slot's and boot partition's image header, "
            "the version records; install the image file PATH of the file system by its type; sync the boot "
            "loader's copies; start a firmware-update session from fota.conf's fota_upgrade_url",
            [](const std::string &args, std::string &out) {
                if (args.empty() || args.find_first_not_of(" \t") == std::string::npos) {
                    auto text = std::make_shared<std::string>();
                    if (!ctl_run_in_kernel([text] { *text = report(); }, 60000)) {
                        out = "the firmware did not answer\n";
                        return false;
                    }
                    out = *text;
                    return true;
                }
                char verb[16] = "", arg[256] = "", extra[2] = "";
                const int n = sscanf(args.c_str(), " %15s %255s %1s", verb, arg, extra);
                if (n == 2 && strcmp(verb, "install") == 0 && arg[0] == '/') {
                    const std::string path = arg;
                    return run([path] { return install(path); }, out);
                }
                if (n == 1 && strcmp(verb, "trigger") == 0) {
                    // As the module call: the session starts on its own thread 15 s later.
                    return run([] {
                        at_swmcSessionTrigger();
                        return 0;
                    }, out);
                }
                if (n == 2 && strcmp(verb, "sbl-sync") == 0 && (strcmp(arg, "0") == 0 || strcmp(arg, "1") == 0)) {
                    const int mode = arg[0] - '0';
                    return run([mode] { return blv_sbl_sync(mode); }, out);
                }
                out = "usage: fota [install /PATH | sbl-sync 0|1 | trigger]\n";
                return false;
            });
}
