// The firmware-update session on "fota_thread": list, checks, downloads,
// install, and the states it reports on the device application's loop.
//
// A downloaded package whose bytes differ from the list's "MD5_SUM:" is
// not installed: the file is removed and the session fails.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "blv_delta.h"
#include "blv_ffile.h"
#include "blv_fota.h"
#include "blv_fota_app.h"
#include "blv_fota_packages.h"
#include "blv_fota_session.h"
#include "blv_httpc.h"
#include "blv_ipc.h"
#include "blv_loop.h"
#include "blv_print.h"
#include "cms.h"
#include "efs.h"
#include "md5.h"
#include "zv_rtos.h"

// Runs one firmware update from trigger to outcome. at_swmcSessionTrigger creates the thread,
// which waits and then calls blv_fota_session; that fetches the package list, downloads the
// records marked for installation, holds until blv_fota_wait_update allows it, and installs them
// in list order. The package array is allocated in read_list, passed through each step and freed
// at the end of the session. Steps return plain results, and finish alone turns the outcome into
// the result word and a reported state.
volatile int32_t blv_fota_result = 2;
// The LwM2M firmware object waits on the same word.
extern "C" volatile int32_t fota_upgrade_result __attribute__((alias("blv_fota_result")));
// Polled once a second between download and install; any value other than 1 lets the session go
// on.
volatile int32_t blv_fota_wait_update = 0;

namespace {

// The start delay is 1,500 ticks. The stack has to hold the 2,048-byte buffers of read_list and
// md5_matches on top of their callers' URL buffers, so count those before shrinking it.
constexpr uint32_t kPriority = 152, kStackBytes = 16384, kSecond = 100, kStartDelay = 15 * kSecond;

struct Session {
    TX_THREAD thread{};
    // True while thread is a created ThreadX object, running or completed, and so must be deleted
    // before it is reused.
    bool made = false;
    alignas(8) uint8_t stack[kStackBytes];
};
Session g;

enum class Outcome { failure, end, success };

// blv_fota_finish: the session's end, its outcome reported.
void finish(Outcome o) {
    // In each branch the result word is set before the state is reported, so a handler of that
    // message already reads the final value.
    if (o == Outcome::failure) {
        blv_fota_result = -1;
        blv_fota_report_state(BLV_FOTA_STATE_FAILURE);
        blv_printf("[FOTA] %03d: State: DM_STATE_NOTIFY_CIFUMO_FAIL\r\n", __LINE__);
    } else if (o == Outcome::end) {
        blv_fota_result = 2;
        blv_fota_report_state(BLV_FOTA_STATE_END);
        blv_printf("[FOTA] %03d: State: DM_STATE_NOTIFY_CIFUMO_END\r\n", __LINE__);
    } else {
        blv_fota_result = 1;
        blv_printf("[FOTA] %03d: Successfully upgrade firmware\r\n", __LINE__);
        blv_fota_report_state(BLV_FOTA_STATE_SUCCESS);
        blv_printf("[FOTA] %03d: State: DM_STATE_NOTIFY_CIFUMO_SUCCESS\r\n", __LINE__);
    }
}

void remove_quietly(const char *path) {
    // A missing file is normal here, since callers pass names that this session may never have
    // downloaded.
    efs_stat_info st{};
    if (efs_stat(path, &st) == 0) efs_unlink(path);
}

// 0 when the file's or the slot's first size bytes hash to the list's
// MD5 text; an empty text (none listed) passes.
int md5_matches(int kind, const blv_fota_package &p) {
    // Returns 1 for a match or when no sum is listed, and 0 for a different digest, a target that
    // does not open or one that ends early.
    if (p.md5[0] == '\0') return 1;
    md5_context ctx;
    md5_init(&ctx);
    uint8_t buf[2048];
    const char *t = blv_fota_download_target(kind);
    // Only the listed size is hashed, because a slot can be larger than the image in it.
    uint32_t left = p.size;
    if (blv_fota_download_is_partition(kind)) {
        FFILE *f = ffopen(t, "r");
        if (!f) return 0;
        while (left) {
            const uint32_t n = left < sizeof buf ? left : uint32_t(sizeof buf);
            if (ffread(buf, 1, n, f) != n) break;
            md5_update(&ctx, buf, n);
            left -= n;
        }
        ffclose(f);
    } else {
        const int fd = efs_open(t, EFS_O_RDONLY, 0);
        if (fd < 0) return 0;
        while (left) {
            const uint32_t n = left < sizeof buf ? left : uint32_t(sizeof buf);
            if (efs_read(fd, buf, n) != int32_t(n)) break;
            md5_update(&ctx, buf, n);
            left -= n;
        }
        efs_close(fd);
    }
    // A read that broke off above leaves a remainder, and a partial hash must not be compared.
    if (left) return 0;
    uint8_t digest[16];
    md5_final(digest, &ctx);
    char hex[33];
    // Each step writes two digits and a zero that the next step overwrites; the last zero lands in
    // hex[32], the end of the array.
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    // The list may give the sum in upper or lower case.
    return strcasecmp(hex, p.md5) == 0;
}

bool download_joint(blv_fota_package &p) {
    const int32_t size = blv_fota_content_length(p.url);
    if (size < 0) {
        blv_printf("[FOTA] %03d: Failed to get download file size\r\n", __LINE__);
        return false;
    }
    p.server_size = size;
    // The header is fetched as a fixed block of 2,048 bytes, so a shorter file cannot supply it.
    if (size < int32_t(BLV_JOINT_HEADER_MAX)) {
        blv_printf("[FOTA] %03d: joint image does not have enough header length\r\n", __LINE__);
        return false;
    }
    char shown[BLV_FOTA_URL_MAX];
    blv_url_printable(p.url, shown, sizeof shown);
    blv_printf("[FOTA] %03d: Download [%s:joint_image_header] from %s\r\n", __LINE__, p.name, shown);
    if (!blv_fota_download(BLV_FOTA_DL_JOINT_HEADER, 0, BLV_JOINT_HEADER_MAX, p.url, nullptr)) {
        blv_printf("[FOTA] %03d: Failed to download joint image header\r\n", __LINE__);
        return false;
    }
    blv_joint_header h{};
    const char *file = blv_fota_download_target(BLV_FOTA_DL_JOINT_HEADER);
    // The result is kept until the header file is removed, so that a header that fails to parse
    // does not leave its file behind.
    const int rc = blv_fota_joint_header_read(file, &h);
    if (rc != 0) blv_printf("[FOTA] %03d: Failed to parse joint image header\r\n", __LINE__);
    if (efs_unlink(file) != 0) {
        blv_printf("[FOTA] %03d: Failed to remove joint image header\r\n", __LINE__);
        return false;
    }
    if (rc != 0) return false;
    // The images follow the header block back to back, in entry order. Lengths of 1,000,000 and
    // 500,000 give the ranges 2048 to 1002047 and 1002048 to 1502047, so the file must have at
    // least 1,502,048 bytes.
    uint64_t at = BLV_JOINT_HEADER_MAX;
    for (uint32_t i = 0; i < h.count; ++i) {
        blv_printf("[FOTA] %03d: Download joint image [%d/%d]\r\n", __LINE__, int(i + 1), int(h.count));
        const uint32_t type = h.entries[i].image_type;
        if (type != BLV_IMAGE_MODEM && type != BLV_IMAGE_PAGING) {
            blv_printf("[FOTA] %03d: incorrect image types for modem joint image\r\n", __LINE__);
            return false;
        }
        const uint32_t len = h.entries[i].length;
        // The 64-bit sum cannot wrap, and a passed test also proves that the offset fits the
        // 32-bit cast. The version is passed so that an interrupted image can be continued, unlike
        // the header, which is always fetched afresh.
        if (at + len > uint64_t(size) ||
            !blv_fota_download(type == BLV_IMAGE_MODEM ? 1 : 4, uint32_t(at), len, p.url, p.version)) {
            blv_printf("[FOTA] %03d: Failed to download modem joint image [%d/%d]\r\n", __LINE__, int(i + 1),
                       int(h.count));
            return false;
        }
        at += len;
    }
    return true;
}

// blv_fota_download_packages
bool download_packages(blv_fota_package *p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        blv_fota_package &r = p[i];
        if (r.state != BLV_FOTA_PKG_INSTALL) continue;
        // A delta is labelled by the version it leads to; that text also goes into its progress
        // file below.
        const bool delta = std::strstr(r.name, "DELTA_") != nullptr;
        char shown[BLV_FOTA_URL_MAX];
        blv_url_printable(r.url, shown, sizeof shown);
        blv_printf("[FOTA] %03d: Download PKG: %s, URL: %s, VER: %s\r\n", __LINE__, r.name, shown,
                   delta ? r.target_version : r.version);
        if (r.kind == BLV_FOTA_KIND_UNKNOWN) {
            blv_printf("[FOTA] %03d: Skip download unknow package: [%s]\r\n", __LINE__, r.name);
            // Not an error: install likewise treats a kind it does not know as done.
            continue;
        }
        if (r.kind == BLV_FOTA_KIND_MODEM) {
            if (!download_joint(r)) return false;
            continue;
        }
        const int32_t size = blv_fota_content_length(r.url);
        r.server_size = size;
        // The sign is tested first, because -1 cast to unsigned would equal a listed size of
        // 4294967295.
        if (size < 0 || uint32_t(size) != r.size) {
            blv_printf("[FOTA] %03d: file size from header is not match with pkg_len from packages\r\n", __LINE__);
            return false;
        }
        blv_printf("[FOTA] %03d: Download [%s] from %s\r\n", __LINE__, r.name, shown);
        const char *version = delta ? r.target_version : r.version;
        // The package kind is used directly as the download kind. The values 0, 2, 6, 7 and 8 name
        // the same target in both numberings, so the two sets must stay in step.
        if (!blv_fota_download(r.kind, 0, r.size, r.url, version)) {
            blv_printf("[FOTA] %03d: Failed to download [%s] firmware\r\n", __LINE__, r.name);
            return false;
        }
        if (!md5_matches(r.kind, r)) {
            blv_printf("[FOTA] %03d: [%s] MD5 is not match with MD5_SUM from packages\r\n", __LINE__, r.name);
            // The finished download has already removed its progress file, so with the target
            // cleared as well the next session starts this package from byte 0.
            if (blv_fota_download_is_partition(r.kind)) fferase(blv_fota_download_target(r.kind));
            else remove_quietly(blv_fota_download_target(r.kind));
            return false;
        }
    }
    return true;
}

// blv_fota_install
bool install(const blv_fota_package *p, uint32_t n) {
    blv_printf("[FOTA] %03d: Firmware install...\r\n", __LINE__);
    for (uint32_t i = 0; i < n; ++i) {
        const blv_fota_package &r = p[i];
        if (r.state != BLV_FOTA_PKG_INSTALL) continue;
        // A forced record passes no version to the upgrade call; the delta upgrades below take
        // none in either case.
        const char *version = r.force ? nullptr : r.version;
        int rc = -1;
        switch (r.kind) {
        case BLV_FOTA_KIND_APPS: rc = blv_upgrade_apps(version); break;
        case BLV_FOTA_KIND_MODEM: rc = blv_upgrade_modem(version); break;
        case BLV_FOTA_KIND_LLOS: rc = blv_upgrade_llos(version, "/llos.bin"); break;
        case BLV_FOTA_KIND_DELTA_APPS: rc = blv_delta_apps_upgrade("apps", "/delta_apps.bin"); break;
        case BLV_FOTA_KIND_DELTA_MODEM: rc = blv_delta_multi_upgrade("modem", "/delta_modem.bin"); break;
        case BLV_FOTA_KIND_DELTA_LLOS: rc = blv_delta_multi_upgrade("llos", "/delta_llos.bin"); break;
        // Matches the download step, which skipped this record without failing.
        default: rc = 0; break;
        }
        if (rc != 0) {
            // The first failure ends the run, and later records are not tried. The downloaded
            // files are removed, while the slots and what earlier records installed are left
            // alone.
            for (const char *f : {"/llos.bin", "/delta_apps.bin", "/delta_modem.bin", "/delta_llos.bin"})
                remove_quietly(f);
            return false;
        }
    }
    return true;
}

// The list the download wrote, read through the same file calls: 0, or -1
// with its message.
int read_list(const char *path, blv_fota_package **out, uint32_t *count) {
    *out = nullptr;
    *count = 0;
    efs_stat_info st{};
    // Checked before the read, as the file goes into a fixed buffer on the stack.
    if (efs_stat(path, &st) == 0 && st.st_size > BLV_FOTA_LIST_MAX) {
        blv_printf("[FOTA] %03d: Maximum %d bytes supported as Packages file size\r\n", __LINE__,
                   int(BLV_FOTA_LIST_MAX));
        return -1;
    }
    char text[BLV_FOTA_LIST_MAX];
    // A missing file passes the size check above and is caught here.
    if (efs_stat(path, &st) != 0 || efs_read_file(path, text, uint32_t(st.st_size)) != 0) {
        blv_printf("[FOTA] %03d: Read upgrade_info %s failed!\r\n", __LINE__, path);
        return -1;
    }
    const uint32_t size = uint32_t(st.st_size);
    // The text is parsed twice: this pass has no room for records and only counts them, the second
    // fills an array of exactly that size.
    const uint32_t n = blv_fota_packages_from_text(text, size, nullptr, 0);
    // A list without records is no failure; the caller goes on with a null array and a count of 0.
    if (n == 0) return 0;
    // Zeroed memory gives each record empty texts and state 0 before it is filled. On success the
    // array belongs to the caller, and blv_fota_session frees it.
    auto *p = static_cast<blv_fota_package *>(calloc(n, sizeof(blv_fota_package)));
    if (p == nullptr) {
        blv_printf("[FOTA] %03d: Package info memory alloc failed\r\n", __LINE__);
        return -1;
    }
    blv_fota_packages_from_text(text, size, p, n);
    *out = p;
    *count = n;
    return 0;
}

// 2 something to install, 3 nothing newer, 0 failure.
// blv_fota_fetch_list
int fetch_list(blv_fota_package **p, uint32_t *n) {
    char url[CMS_VALUE_MAX] = {};
    // The URL must fit a 256-byte buffer with its terminating zero, the same limit at_SetfotaURL
    // applies when storing it.
    if (cms_get_str(BLV_FOTA_CONF, BLV_FOTA_URL_KEY, url) != 0 || url[0] == '\0' ||
        std::strlen(url) >= BLV_FOTA_URL_MAX) {
        blv_printf("[FOTA] %03d: Cannot get upgrade_info URL\r\n", __LINE__);
        return 0;
    }
    char shown[BLV_FOTA_URL_MAX];
    blv_url_printable(url, shown, sizeof shown);
    blv_printf("[FOTA] %03d: Download Packages from %s\r\n", __LINE__, shown);
    const int32_t size = blv_fota_content_length(url);
    // Covers both the -1 of a failed query and an empty file, for which no range could be
    // requested.
    if (size <= 0) return 0;
    if (uint32_t(size) > BLV_FOTA_LIST_MAX) {
        blv_printf("[FOTA] %03d: Maximum %d bytes supported as Packages file size\r\n", __LINE__,
                   int(BLV_FOTA_LIST_MAX));
        return 0;
    }
    const char *list = blv_fota_download_target(BLV_FOTA_DL_PACKAGES);
    // Without a version there is no progress file, so a changed list is never appended to an old
    // one.
    if (!blv_fota_download(BLV_FOTA_DL_PACKAGES, 0, uint32_t(size), url, nullptr)) return 0;
    const int rc = read_list(list, p, n);
    // Removed whether or not it could be read; a failed removal is logged and does not stop the
    // session.
    if (efs_unlink(list) != 0) blv_printf("[FOTA] %03d: Failed to remove %s\r\n", __LINE__, list);
    if (rc != 0) return 0;
    return blv_fota_check_packages(*p, *n);
}

void fota_thread_entry(uint32_t) {
    // The delay belongs to the triggered thread; a direct call of blv_fota_session starts at once.
    tx_thread_sleep(kStartDelay);
    blv_fota_session();
}

}  // namespace

extern "C" {

void blv_fota_report_state(uint8_t state) { blv_loop_msg_enqueue(OEM_DM_SESSION_STATE_MSG, &state, 1); }

void blv_fota_session(void) {
    blv_fota_report_state(BLV_FOTA_STATE_START);
    blv_printf("[FOTA] %03d: State: DM_STATE_NOTIFY_CIFUMO_START\r\n", __LINE__);
    if (blv_httpc_start() != 0) {
        blv_printf("[FOTA] %03d: Failed to start httpc client\r\n", __LINE__);
        finish(Outcome::failure);
        // Returns before the stop call below, as the client did not start.
        return;
    }
    blv_fota_package *p = nullptr;
    uint32_t n = 0;
    // Failure is the default, so a step that breaks off needs no handling of its own.
    Outcome o = Outcome::failure;
    const int listed = fetch_list(&p, &n);
    if (listed == 3) {
        o = Outcome::end;
    } else if (listed == 2) {
        // Set to running only once there is something to install; this session leaves the word as
        // it was while the list is fetched.
        blv_fota_result = 0;
        handle_fw_set_state_v2(1);
        if (download_packages(p, n)) {
            // Reported before the wait below, since the server's Update is what a waiting session
            // is held for and it acts on a downloaded package.
            handle_fw_set_state_v2(2);
            while (blv_fota_wait_update == 1) tx_thread_sleep(kSecond);
            if (install(p, n)) o = Outcome::success;
        }
    }
    // A client that does not stop turns the outcome into a failure, even after a finished install.
    if (blv_httpc_stop() != 0) o = Outcome::failure;
    blv_fota_packages_free(p);
    finish(o);
}

void at_SetfotaURL(const char *url) {
    char shown[BLV_FOTA_URL_MAX] = "";
    if (url) blv_url_printable(url, shown, sizeof shown);
    blv_printf("[FOTA] %03d: set fota url as %s\n\r\n", __LINE__, shown);
    // A null or overlong URL is only logged, and the stored one stays.
    if (url && std::strlen(url) < BLV_FOTA_URL_MAX) cms_set_str(BLV_FOTA_CONF, BLV_FOTA_URL_KEY, url);
}

void at_swmcSessionTrigger(void) {
    if (g.made) {
        uint32_t state = TX_COMPLETED;
        tx_thread_info_get(&g.thread, nullptr, &state, nullptr, nullptr, nullptr, nullptr, nullptr);
        // The start delay counts as running too, so a second trigger within those 15 seconds is
        // refused. The refusal reports a failure state but leaves the result word to the running
        // session.
        if (state != TX_COMPLETED && state != TX_TERMINATED) {
            blv_fota_report_state(BLV_FOTA_STATE_FAILURE);
            blv_printf("[FOTA] %03d: Firmware upgrading by other process!,thread_state=%d\r\n", __LINE__, int(state));
            return;
        }
        blv_printf("[FOTA] %03d: fota thread is used and completed!\r\n", __LINE__);
        // ThreadX keeps a completed thread registered, so its control block and stack may not be
        // reused before it is deleted.
        if (tx_thread_delete(&g.thread) != TX_SUCCESS) {
            blv_printf("[FOTA] %03d: Delete fota thread FAILED!\r\n", __LINE__);
            blv_fota_report_state(BLV_FOTA_STATE_FAILURE);
            return;
        }
        blv_printf("[FOTA] %03d: Delete fota thread SUCCESS!\r\n", __LINE__);
        // Cleared before the new thread is created, so that after a failed creation the next
        // trigger does not query a deleted thread.
        g.made = false;
    }
    std::memset(static_cast<void *>(&g.thread), 0, sizeof g.thread);
    if (tx_thread_create(&g.thread, "fota_thread", fota_thread_entry, 0, g.stack, kStackBytes, kPriority, kPriority,
                         0, 1) != TX_SUCCESS) {
        blv_printf("[FOTA] %03d: Error: fail to create thread fota_thread\r\n\r\n", __LINE__);
        return;
    }
    g.made = true;
    blv_thread_list_add(&g.thread);
}

}  // extern "C"
