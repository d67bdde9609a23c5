// The network manager's start-up task, its tables and its start files.
#include <string.h>

#include <atomic>

#include "efs.h"
#include "msg.h"
#include "netmgr_core.h"
#include "netmgr_platform.h"
#include "netmgr_port_filter.h"
#include "rcinit.h"

MSG_SSID_REGISTER(MSG_SSID_DS);

namespace {

// The port filter as the socket layer reads it: enabled, start and range in
// one word, published once the filter file was read. Sockets are made while
// the manager still holds its mutex waiting for the modem's services at
// start, so the read takes no lock.
std::atomic<uint64_t> g_port_filter{0};

constexpr char kInternalIpv6File[] = "/datatx/enable_internal_ipv6";
constexpr char kPortFilterFile[] = "/datatx/apps_emb_port_filter_list";
constexpr uint32_t kPortFilterBufSize = 1024;

// The tables of a fresh start: no handle, no link in use.
void clear_tables() {
    for (netmgr_store_slot &s : netmgr_g.store) s = netmgr_store_slot{0, -1, nullptr, nullptr};
    for (netmgr_link_rec &l : netmgr_g.links) {
        l.in_use = 0;
        l.v4_ref_count = 0;
        l.v6_ref_count = 0;
        netmgr_mutex_init(&l.mutex);
    }
}

void bind_module_services() {
    if (netmgr_g.binder == nullptr || netmgr_g.dss_dispatcher == nullptr) {
        MSG_LOG(MSG_LVL_HIGH, "No service registry given: data-call services of modules not bound");
        return;
    }
    if (netmgr_g.binder(NETMGR_DSS_SERVICE_FIRST, NETMGR_DSS_SERVICE_COUNT,
                        netmgr_g.dss_dispatcher) != 0)
        MSG_LOG(MSG_LVL_ERROR, "Failed to bind the data-call services %u..%u",
                NETMGR_DSS_SERVICE_FIRST, NETMGR_DSS_SERVICE_FIRST + NETMGR_DSS_SERVICE_COUNT - 1);
}

// The modules the network manager needs before it is usable; the first
// that fails leaves it uninitialised.
bool start_modules() {
    if (netmgr_dpm_init() != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to initialize the DPM module!");
        return false;
    }
    if (netmgr_zvmi_init() != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to initialize the net manager ZVMI module!");
        return false;
    }
    MSG_LOG(MSG_LVL_MED, "Net manager ZVMI module successfully initialized!");
    if (netmgr_exec_init() != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to initialize the net manager executive control module!");
        return false;
    }
    return true;
}

}  // namespace

const char *const netmgr_dev_names[NETMGR_MAX_LINKS] = {"rmnet_data0", "rmnet_data1",
                                                        "rmnet_data2", "rmnet_data3"};
const char *const netmgr_iface_names[NETMGR_MAX_LINKS] = {"rmnet_data0", "rmnet_data1",
                                                          "rmnet_data2", "rmnet_data3"};
netmgr_global netmgr_g;

// Internal IPv6 is on only for a file holding exactly "1".
void netmgr_read_internal_ipv6_file(void) {
    const int fd = efs_open(kInternalIpv6File, EFS_O_RDONLY, 0);
    if (fd < 0) return;
    uint8_t bytes[4] = {};
    const int32_t n = efs_read(fd, bytes, sizeof bytes);
    netmgr_g.internal_ipv6 = (n == 1 && bytes[0] == '1') ? 1 : 0;
    efs_close(fd);
    MSG_LOG_SPRINTF(MSG_LVL_MED, "Internal IPv6 %s",
                    netmgr_g.internal_ipv6 ? "enabled" : "disabled");
}

void netmgr_read_port_filter_file(void) {
    const int fd = efs_open(kPortFilterFile, EFS_O_RDONLY, 0);
    if (fd < 0) return;
    // The file is closed on every path, also when the buffer cannot be had.
    char *buf = static_cast<char *>(NETMGR_MALLOC(kPortFilterBufSize));
    if (buf == nullptr) {
        efs_close(fd);
        return;
    }
    const int32_t n = efs_read(fd, buf, kPortFilterBufSize);
    uint16_t start = 0, range = 0;
    const bool ok = n > 0 && netmgr_process_apps_emb_port_filter_list(
                                 buf, static_cast<uint32_t>(n), &start, &range) == 0;
    {
        zvrt::MutexGuard lock(netmgr_g.mutex.get());
        if (ok) {
            netmgr_g.emb_start_port = start;
            netmgr_g.emb_range = range;
        }
        netmgr_g.emb_filter_enabled = ok ? 1 : 0;
        netmgr_publish_port_filter();
    }
    efs_close(fd);
    NETMGR_FREE(buf);
}

void netmgr_publish_port_filter(void) {
    g_port_filter.store(uint64_t(netmgr_g.emb_filter_enabled) << 32 | uint64_t(netmgr_g.emb_start_port) << 16 |
                        netmgr_g.emb_range);
}

extern "C" {

void netmgr_set_service_binder(netmgr_service_binder binder) { netmgr_g.binder = binder; }
void netmgr_set_dss_dispatcher(netmgr_module_handler handler) { netmgr_g.dss_dispatcher = handler; }

void netmgr_dss(uint32_t) {
    if (netmgr_g.initialized) {
        MSG_LOG(MSG_LVL_HIGH, "Net manager module is already initialized");
        return;
    }
    bind_module_services();
    zvrt_mutex *mutex = netmgr_g.mutex.get();
    netmgr_mutex_lock(mutex);
    rcinit_task_handshake();
    clear_tables();
    if (start_modules()) {
        netmgr_read_internal_ipv6_file();
        netmgr_read_port_filter_file();
        netmgr_g.initialized = 1;
    }
    netmgr_mutex_unlock(mutex);
}

int netmgr_get_apps_emb_port_filter_list(uint16_t *start_port, uint16_t *range) {
    if (start_port == nullptr || range == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "netmgr_get_apps_emb_port_filter_list : Invalid Input");
        return -1;
    }
    const uint64_t filter = g_port_filter.load();
    // No filter configured is the usual case, not a fault.
    if ((filter >> 32) == 0) {
        MSG_LOG(MSG_LVL_MED, "netmgr_get_apps_emb_port_filter_list : Apps Embedded Source Filter not Enabled");
        return -2;
    }
    const uint16_t count = uint16_t(filter);
    if (count < NETMGR_EMB_PORT_MIN_RANGE) {
        MSG_LOG(MSG_LVL_ERROR, "netmgr_get_apps_emb_port_filter_list : Port Range Very Small");
        return -1;
    }
    *start_port = uint16_t(filter >> 16);
    *range = count;
    return 0;
}

}  // extern "C"
