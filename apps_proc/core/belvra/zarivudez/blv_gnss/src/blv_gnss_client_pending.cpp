// PENDING: the GNSS module's location client is not built yet; its calls
// fail (no client, no tracking) and the satellite report is the one a test
// set, none otherwise. The GNSS module replaces this file.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "blv_gnss.h"
#include "blv_gnss_pending_testing.h"
#include "zvrt_guard.h"

namespace {

constexpr int kUnavailable = -1;

struct ClientState {
    zvrt::LazyMutex lock;
    std::vector<blv_gnss_sv_entry> report;
};
ClientState g_gnss_client;

}  // namespace

extern "C" int client_init(void) { return kUnavailable; }
extern "C" int client_release(void) { return kUnavailable; }
extern "C" int start_gps(int, uint32_t) { return kUnavailable; }
extern "C" int stop_gps(void) { return kUnavailable; }
extern "C" int gps_delete_assist_data(void) { return kUnavailable; }

extern "C" uint32_t blv_gnss_copy_sv_report(blv_gnss_sv_entry **out) {
    if (out == nullptr) return 0;
    *out = nullptr;
    zvrt::MutexGuard held(g_gnss_client.lock.get());
    if (g_gnss_client.report.empty()) return 0;
    const size_t bytes = g_gnss_client.report.size() * sizeof(blv_gnss_sv_entry);
    auto *copy = static_cast<blv_gnss_sv_entry *>(malloc(bytes));
    if (copy == nullptr) return 0;
    memcpy(copy, g_gnss_client.report.data(), bytes);
    *out = copy;
    return uint32_t(g_gnss_client.report.size());
}

void blv_gnss_pending_sv_report_set(const std::vector<blv_gnss_sv_entry> &entries) {
    zvrt::MutexGuard held(g_gnss_client.lock.get());
    g_gnss_client.report = entries;
}

void blv_gnss_pending_forget() { blv_gnss_pending_sv_report_set({}); }
