// Helpers of the device mapper's tests: services that record the commands
// they are given and answer them at once or when the test says, a mapper
// started as the start-up groups start it, and the port-map file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "diag_test_util.h"
#include "efs.h"
#include "rdm.h"
#include "zv_kernel_test.h"

namespace rdm_test {

// ---- test services -----------------------------------------------------------

// What the services were told, as "close DIAG", "open DIAG 0x201",
// "close DUN 0x201" (the single-device close has no port).
struct Services {
    std::vector<std::string> commands;
    bool hold = false;                    // answer only when the test calls answer()
    std::vector<int> waiting;             // services with an unanswered command
    int status[RDM_SRVC_MAX] = {};        // what each service answers
    int dun_data = 0;                     // the multi-device service's data word
    void *dun_data_seen = nullptr;
    uint16_t dun_failing_port = 0;        // DUN's open of this port fails (-1)

    void given(int service, const std::string &what, bool fails = false) {
        commands.push_back(what);
        if (hold)
            waiting.push_back(service);
        else
            rdm_notify(service, fails ? -1 : status[service]);
    }
    // Answers the oldest unanswered command.
    void answer() {
        ASSERT_FALSE(waiting.empty());
        const int service = waiting.front();
        waiting.erase(waiting.begin());
        rdm_notify(service, status[service]);
    }
    std::vector<std::string> take() {
        std::vector<std::string> out;
        out.swap(commands);
        return out;
    }
};
inline Services g_services;

inline std::string port(uint16_t p) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%x", p);
    return s;
}

// DIAG as the diagnostic service registers: single-device.
inline void diag_open(uint16_t p) { g_services.given(RDM_DIAG_SRVC, "open DIAG " + port(p)); }
inline void diag_close() { g_services.given(RDM_DIAG_SRVC, "close DIAG"); }
// DUN as the tethering bridge registers: multi-device, with data, on 2, 4, 5.
inline void dun_open(uint16_t p, void *data) {
    g_services.dun_data_seen = data;
    g_services.given(RDM_DUN_SRVC, "open DUN " + port(p), p == g_services.dun_failing_port);
}
inline void dun_close(uint16_t p, void *data) {
    g_services.dun_data_seen = data;
    g_services.given(RDM_DUN_SRVC, "close DUN " + port(p));
}

inline void register_test_services() {
    rdm_register_open_func(RDM_DIAG_SRVC, diag_open);
    rdm_register_close_func(RDM_DIAG_SRVC, diag_close);
    rdm_register_func_multi_dev(RDM_DUN_SRVC, dun_open, dun_close, &g_services.dun_data);
    for (int d : {RDM_UART2_DEV, RDM_USB_RDX_DEV, RDM_USB_RDX2_DEV}) rdm_set_srv_compat(RDM_DUN_SRVC, d);
}

// ---- the mapper ---------------------------------------------------------------

// What a request's callback received.
struct Outcome {
    int calls = 0;
    rdm_assign_status status = 99;
    rdm_service_id service = 99;
    rdm_device_id device = 99;
};
inline Outcome g_outcome;
inline void record_outcome(rdm_assign_status status, rdm_service_id service, rdm_device_id device) {
    ++g_outcome.calls;
    g_outcome.status = status;
    g_outcome.service = service;
    g_outcome.device = device;
}
inline Outcome take_outcome() {
    Outcome o = g_outcome;
    g_outcome = Outcome();
    return o;
}

struct Options {
    bool services = true;        // register DIAG and DUN before the start-up opens
    bool remove_file = true;     // a first start: no port map yet
};

// Runs body on a kernel thread with the mapper started as the start-up
// groups start it; the start-up opens are answered and forgotten.
template <typename F>
void with_mapper(const Options &o, F body) {
    g_services = Services();
    g_outcome = Outcome();
    zv_test::run_in_kernel([&] {
        if (o.remove_file) efs_unlink(RDM_CONFIG_FILE);
        rdm_init();
        if (o.services) register_test_services();
        rdm_persistence();
        rdm_opens();
        g_services.take();
        body();
    });
}
template <typename F>
void with_mapper(F body) {
    with_mapper(Options(), body);
}

// A second start on the same file system, as after a reset.
inline void restart(bool services = true) {
    rdm_init();
    if (services) register_test_services();
    rdm_persistence();
    rdm_opens();
    g_services.take();
}

// ---- the port-map file -------------------------------------------------------

// The whole file, or empty when it cannot be read as 2048 bytes.
inline std::string read_map() {
    std::string buf(RDM_CONFIG_FILE_SIZE, '\0');
    if (efs_get(RDM_CONFIG_FILE, buf.data(), uint32_t(buf.size())) != RDM_CONFIG_FILE_SIZE) return "";
    return buf;
}

// The file's text, without the NUL padding.
inline std::string map_text() {
    const std::string all = read_map();
    return all.substr(0, all.find('\0'));
}

// Its row of a device ("7,RDM_USB_SER1_DEV, ,RDM_DIAG_SRVC,"), or empty.
inline std::string row_of(int device) {
    const std::string text = "\n" + map_text();
    const std::string mark = "\n" + std::to_string(device) + ",";
    const size_t at = text.find(mark);
    if (at == std::string::npos) return "";
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// The header every port map begins with, as the mapper documents it.
inline const char kHeader[] =
    "#Format Version:140.4.2\n"
    "#------HEADER: May be removed------\n"
    "# Do NOT modify Format Version above or file will be regenerated!\n"
    "# Total size for file MUST remain exactly 2048 bytes!\n"
    "# Required line format: \"ID,Device_Name,Mapped_Service,Default_Service,\"\n"
    "# \"ID,Device_Name\" pair must be valid RDM device ID coupled with correct name!\n"
    "# \"Mapped_Service\", and \"Default_Service\" if present, must be valid RDM services!\n"
    "#------HEADER: May be removed------\n";

// A file of exactly size bytes: text, then NUL bytes.
inline void put_map(const std::string &text, size_t size = RDM_CONFIG_FILE_SIZE) {
    std::string file = text;
    file.resize(size, '\0');
    ASSERT_EQ(efs_put(RDM_CONFIG_FILE, file.data(), uint32_t(file.size()), EFS_O_CREAT, 0600), 0);
}

// The mapper's F3 messages since the capture began.
inline std::vector<std::string> f3() {
    std::vector<std::string> out;
    for (const diag_decode::Message &m : diag_test::drain_messages())
        if (m.file.rfind("rdm", 0) == 0) out.push_back(m.text);
    return out;
}

inline bool any_contains(const std::vector<std::string> &lines, const std::string &what) {
    for (const std::string &l : lines)
        if (l.find(what) != std::string::npos) return true;
    return false;
}

}  // namespace rdm_test
