// PENDING: the device tests' modem clients are not built yet; this file
// reads the IMEI, IMSI, ICCID and signal over the connection manager's
// command channel, and reports the operating mode, registration, profile
// and data-call operations as failed. The test clients replace this file.
#include <stdio.h>
#include <string.h>

#include "blv_test_client.h"
#include "cm_request.h"
#include "zvrt_guard.h"

namespace {

constexpr int32_t kNotGiven = -999;

struct ClientState {
    zvrt::LazyMutex lock;
    int32_t last_rssi = 0;
};
ClientState g_client;

int copy_out(char *out, const char *text) {
    if (out == nullptr) return 0;
    snprintf(out, BLV_TEST_TEXT_MAX, "%s", text);
    return 1;
}

}  // namespace

extern "C" int blv_test_zvmi_init(void) { return zvy5m_setup_command_channel() == 0 ? 1 : 0; }

extern "C" void blv_test_zvmi_release(void) { zvy5m_release_command_channel(); }

extern "C" int blv_test_set_online(int) { return 0; }

extern "C" int blv_test_is_registered(void) { return 0; }

extern "C" int blv_test_set_profile_apn(const char *) { return 0; }

extern "C" int blv_test_start_data_call(const char *) { return 0; }

extern "C" int blv_test_read_signal(void) {
    zvz7k_signal_info s{};
    if (zvz7k_request_get_signal_strength(&s) != 2 || s.valid == 0 || s.rssi == kNotGiven) return 0;
    if (s.rssi != 0 && s.rsrq != 0 && s.rsrp != 0 && s.snr / 10 == 0) return 0;
    zvrt::MutexGuard held(g_client.lock.get());
    g_client.last_rssi = s.rssi;
    return 1;
}

extern "C" int32_t blv_test_last_rssi(void) {
    zvrt::MutexGuard held(g_client.lock.get());
    return g_client.last_rssi;
}

extern "C" const char *blv_test_wan_address(void) { return ""; }

extern "C" int blv_test_read_imei(char *imei) {
    char text[ZVZ7K_IMEI_LEN] = {};
    if (zvz7k_request_get_imei_info(text) != 2) return 0;
    return copy_out(imei, text);
}

extern "C" int blv_test_read_imsi(char *imsi) {
    zvz7k_imsi_info info{};
    if (zvz7k_request_get_imsi_info(&info) != 2 || info.valid == 0) return 0;
    return copy_out(imsi, info.imsi);
}

extern "C" int blv_test_read_iccid(char *iccid) {
    char text[ZVZ7K_ICCID_LEN] = {};
    if (zvz7k_request_get_iccid(text) != 2 || strcmp(text, "0") == 0) return 0;
    return copy_out(iccid, text);
}
