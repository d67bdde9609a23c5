// The start-up table of this system: 135 records, one per name, sorted by
// name, and the one policy "default" that puts each of them in one group.
//
// Records of components that are not built yet point at the stand-ins of
// rcinit_pending.cpp; a component that arrives replaces the entries of its
// own records here. Tasks without an entry are started by an init function
// of their component (or created by it with the record's priority and
// stack); "rcinit" and "rcinit_worker" are the framework's own threads.
#include <array>
#include <new>
#include <string_view>
#include <string.h>

#include "atfwd.h"
#include "bam.h"
#include "bam_dmux.h"
#include "busywait.h"
#include "clock_driver.h"
#include "vcs.h"
#include "dalsys.h"
#include "debug_agent.h"
#include "diag.h"
#include "diagcomm.h"
#include "dog.h"
#include "ds_mux.h"
#include "dsm.h"
#include "dsr.h"
#include "efs_task.h"
#include "eic.h"
#include "err_reset.h"
#include "f3_trace.h"
#include "fs_listener.h"
#include "glink.h"
#include "glink_sio.h"
#include "gpioint.h"
#include "hsu_al_task.h"
#include "hsusb_start.h"
#include "icbarb.h"
#include "iotapp_dam_app_load.h"
#include "net_http.h"
#include "ipstack.h"
#include "lwm2m_client_app.h"
#include "lwm2m_pktq.h"
#include "ipc_router_glink.h"
#include "kernel_root.h"
#include "npa_resource.h"
#include "coap_session.h"
#include "pm.h"
#include "vadc.h"
#include "log.h"
#include "spmi_bus.h"
#include "psm_client.h"
#include "psm_test.h"
#include "rcinit_pending.h"
#include "rcinit_system_table.h"
#include "rcnode.h"
#include "blv_main.h"
#include "rdm.h"
#include "rspcom.h"
#include "thermal.h"
#include "zvapi_version.h"
#include "lldb.h"
#include "netmgr.h"
#include "net_port.h"
#include "netif.h"
#include "zvapi_dss.h"
#include "scm.h"
#include "rpm.h"
#include "sio.h"
#include "dcvs.h"
#include "mpmint.h"
#include "sleep.h"
#include "siors232.h"
#include "smd.h"
#include "smem.h"
#include "smem_log.h"
#include "smp2p.h"
#include "smsm.h"
#include "sys_m.h"
#include "tracer.h"
#include "txm_module_load.h"
#include "zvdss_control.h"
#include "zvdss_ctrl.h"
#include "sydb.h"
#include "time_of_day.h"
#include "time_sync.h"
#include "timer.h"
#include "ulog_diag.h"
#include "xport_rpm.h"
#include "xport_smem.h"
#include "zvapi_device_info.h"
#include "location_control_api.h"
#include "vorn_client_impl.h"
#include "wpn_client.h"
#include "zvapi_location_dispatch.h"
#include "zvapi_dispatch.h"
#include "zvapi_gpioint.h"
#include "zvapi_pwm.h"
#include "zvapi_tlmm.h"
#include "zvmi_fw.h"
#include "zvflog.h"
#include "zvmesa.h"
#include "zvseecom.h"
#include "zvtee_invoke.h"
#include "zvrt.h"
#include "zvti.h"
#include "zvti_bridge.h"

namespace rcinit_system {
namespace {

using GroupList = rcinit_group_list;
using IndexEntry = rcinit_index_entry;
using Policy = rcinit_policy;
using PolicyName = rcinit_policy_name;

// An init record takes a function without arguments or result, so start-up calls that differ in
// type go through small wrappers like this one. The result is dropped here: whether err_init found
// its devices is known only to the service itself.
void err_init_entry() { err_init(); }
void scm_entry() { scm_init(); }
void zvtee_invoke_entry() { zvtee_invoke_init(); }
void xport_rpm_entry() { (void)xport_rpm_init(); }
void bam_drv_entry() { bam_drv_init(); }
void efs_group_3_entry() { (void)efs_rcinit_group_3_func(); }
void busywait_entry() { (void)busywait(); }
void lldb_driver_entry() { (void)lldb_driver(); }

// The location module calls, and the location API's pieces that stand on
// the network: the assistance-data client its clients start, the
// terrestrial-positioning adapter it makes for them.
void location_entry() {
    // The client and the adapter maker are in place before init_location_hal_test runs, so
    // whatever it starts finds both.
    vemo_vorn::vornClientInstall();
    locationSetTerrestrialAdapterMaker([]() -> VemoAdapterBase * {
        // The allocation does not throw: when memory is short the maker returns null, and its
        // caller has to be ready for that. An adapter that was made gets its InitCommand before it
        // is handed over.
        auto *adapter = new (std::nothrow) vemo_wpnwwan::WpnWwanVemoAdapter(nullptr);
        if (adapter != nullptr) adapter->InitCommand();
        return adapter;
    });
    init_location_hal_test();
}
// The serial I/O layer starts with the port drivers above it fitted in.
void sio_start() {
    sio_driver_entry_set(SIO_DRIVER_ENTRY_UART, siors232_register_ports);
    sio_driver_entry_set(SIO_DRIVER_ENTRY_MUX, ds_mux_ext_sio_init);
    sio_init();
}
// The network manager binds its module services through the registry,
// which sits with the image. Its task ends once the manager is up: it
// leaves by ending its thread, since a task entry that returns counts as a
// task failure.
// The manager configures the stack's data interfaces and draws its
// handles from the secure world through the calls the image gives it.
int netmgr_config_addrs(const char *name, netmgr_iface_addr *info, uint32_t mtu) {
    // The manager and the stack each have an address structure of their own, so the fields are
    // copied one by one. The local starts zeroed, which leaves any field not named here at 0. The
    // result of netif_config_addrs goes back unchanged.
    netif_addr_info a{};
    a.family = info->family;
    // The size is that of the destination, so the manager's field must be at least as large and
    // laid out the same way. A change to either address type has to be made in both.
    memcpy(&a.addr, &info->addr, sizeof a.addr);
    memcpy(&a.gateway, &info->gateway, sizeof a.gateway);
    a.subnet_mask = info->subnet_mask;
    return netif_config_addrs(name, &a, mtu);
}
// Filled by position, so the order must follow the members of netmgr_iface_ops. Only the first
// call needs an adapter; the others are handed over directly.
const netmgr_iface_ops kNetmgrIface = {netmgr_config_addrs, netif_clear_addrs, netif_set_ip6_aux_addr,
                                       netif_clear_ip6_aux_addr, ssl_tz_prng_get_u32_checked};
void netmgr_dss_entry(uint32_t arg) {
    // The binder, the interface calls and the dispatcher are set before netmgr_dss, which brings
    // the manager up and may need them from its first step.
    netmgr_set_service_binder(zvapi_dispatch_register);
    netmgr_set_iface_ops(&kNetmgrIface);
    netmgr_set_dss_dispatcher(zvapi_dss_module_dispatch);
    netmgr_dss(arg);
    zvrt_thread_exit();
}
// SMSM, and then G-Link's transport to the modem follows the modem's
// state bits (it starts before SMSM).
void smsm_start() {
    smsm_init();
    xport_smem_watch_remote();
}

// Builds the record of an init function. It has no thread, so priority and stack are the "none"
// values that kinds() insists on, and the context stays null. The name's hash is worked out by the
// compiler and stored beside it; writing records through this function keeps the two from drifting
// apart.
constexpr rcinit_info initfn(const char *name, rcinit_init_fn fn) {
    return {name, rcnode_elf_hash(name), RCINIT_KIND_INITFN, rcinit_entry{.init = fn},
            RCINIT_PRIO_NONE, RCINIT_STKSZ_NONE, RCINIT_ATTR_DEFAULT, nullptr};
}

// Builds the record of a task. fn may be null for a thread that its component or the framework
// creates itself; the record still gives the priority and stack size. The context is null at first
// and is filled in by with_contexts, because a record does not know its own place in the array.
constexpr rcinit_info task(const char *name, int32_t priority, uint32_t stksz, rcinit_task_fn fn) {
    return {name, rcnode_elf_hash(name), RCINIT_KIND_TASK_ZVRT, rcinit_entry{.task = fn}, priority,
            stksz, RCINIT_ATTR_DEFAULT, nullptr};
}

// The records, sorted by name (byte order).
constexpr rcinit_info kDraft[] = {
    task("atfwd_daemon", 148, 8192, atfwd_daemon),
    initfn("bam_dmux", bam_dmux),
    initfn("bam_drv", bam_drv_entry),
    initfn("blv_rcinit_0", [] { blv_rcinit_0(); }),
    initfn("blv_rcinit_1", [] { blv_rcinit_1(); }),
    initfn("blv_rcinit_2", [] { blv_rcinit_2(); }),
    initfn("blv_rcinit_3", [] { blv_rcinit_3(); }),
    initfn("blv_rcinit_4", [] { blv_rcinit_4(); }),
    initfn("blv_rcinit_5", [] { blv_rcinit_5(); }),
    initfn("blv_rcinit_6", [] { blv_rcinit_6(); }),
    initfn("blv_rcinit_7", [] { blv_rcinit_7(); }),
    initfn("busywait", busywait_entry),
    initfn("clk_regime", clk_regime),
    task("coap", 50, 8096, coap),
    initfn("coap_init", coap_init),
    initfn("core_cpu", core_cpu),
    initfn("dalsys", dalsys),
    initfn("data_quillstackinit", data_quillstackinit),
    initfn("dcvs", dcvs),
    initfn("debugagentconfiginit", debugagentconfiginit),
    task("diag", 226, 16384, diagcomm_task),
    initfn("diag_f3_trace", diag_f3_trace),
    initfn("diag_f3_trace_devcfg", diag_f3_trace_devcfg),
    initfn("diag_f3_trace_nvcfg", diag_f3_trace_nvcfg),
    initfn("dloadwritemagic", dloadwritemagic),
    task("dog", 10, 4096, dog_task),
    initfn("dog_init", dog_init),
    initfn("dsm", dsm_init),
    initfn("dsr", dsr_init),
    task("dsr_isr_0", 4, 2048, nullptr),
    task("dsr_isr_1", 4, 2048, nullptr),
    task("dsr_isr_2", 4, 2048, nullptr),
    task("dsr_isr_3", 4, 2048, nullptr),
    task("dsr_workloop_0", 147, 2048, nullptr),
    task("dsr_workloop_1", 147, 2048, nullptr),
    initfn("efs_rcinit_group_3_func", efs_group_3_entry),
    initfn("eic_rpm_init", eic_rpm_init),
    initfn("err_init", err_init_entry),
    initfn("err_inject_crash_init", err_inject_crash_init),
    task("fs", 145, 8192, fs_task),
    initfn("glink", glink_init),
    initfn("glink_sio", glink_sio_init),
    task("glink_sio_task", 47, 8192, nullptr),
    initfn("gpioint", gpioint),
    task("hs_usb_0", 40, 8192, nullptr),
    task("hsu_al_task", 44, 4096, hsu_al_task_main),
    initfn("hsusb", hsusb),
    initfn("http_client_init", http_client_init),
    initfn("icbarb", icbarb_init),
    initfn("image_vers", rcinit_pending_init),
    task("init_device_info_services_task", 149, 4096, init_device_info_services_task),
    initfn("init_location_hal_test", location_entry),
    initfn("ipc_router", ipc_router_init),
    initfn("lldb_driver", lldb_driver_entry),
    task("location_hal_test", 121, 2048, nullptr),
    initfn("lwm2m_client_start", [] { lwm2m_client_start(); }),
    initfn("lwm2m_cmdq", lwm2m_pkt_task_init),
    task("lwm2m_cmdq_task", 51, 16384, lwm2m_cmdq_task_entry),
    initfn("mpmint", mpmint_init),
    task("netmgr_dss", 149, 8192, netmgr_dss_entry),
    initfn("npa", npa_init),
    initfn("oem_app_load", oem_app_load),
    initfn("pm",
           [] {
               // The voltage ADC's log records go to the diagnostic log.
               vadc_log_packets_give(log_alloc, log_commit);
               // The log calls are handed over first, so they are in place for whatever pm()
               // starts.
               pm();
           }),
    initfn("product_buffer_init", product_buffer_init),
    task("psm_client_cb", 148, 8192, psm_client_callback_entry),
    task("psm_data_test_task", 148, 8192, psm_data_test_task),
    task("psm_event_task", 148, 8192, psm_event_task_entry),
    task("psm_test_app", 148, 8192, psm_test_app),
    task("psmd", 148, 8192, psm_core_task_entry),
    task("rcinit", 71, 6144, nullptr),
    initfn("rcinit_startup", nullptr),
    task("rcinit_worker", 70, 6144, nullptr),
    initfn("rdm_opens", rdm_opens),
    initfn("rdm_persistence", rdm_persistence),
    initfn("register_zvapi_device_info_txm2", register_zvapi_device_info_txm2),
    initfn("register_zvapi_version_handler_txm", register_zvapi_version_handler_txm),
    initfn("rpm", rpm_init),
    initfn("rspcom", rspcom_init),
    initfn("rspcom_xport_sio", rspcom_xport_sio_init),
    initfn("scm", scm_entry),
    initfn("sio", sio_start),
    initfn("sleep_init",
           [] {
               sleep_init();
               // The sleep code gets the two interrupt calls as function pointers and so needs no
               // direct tie to their driver. In group 0 "smd" is listed ahead of "sleep_init".
               sleep_rpm_host_interrupt_set(smd_intr_enable, smd_intr_disable);
           }),
    initfn("smd", smd_init),
    task("smdtask", 47, 8192, nullptr),
    initfn("smem", smem_init),
    initfn("smem_log", smem_log),
    initfn("smp2p", smp2p_init),
    initfn("smsm", smsm_start),
    initfn("spmiclkstatus", spmiclkstatus),
    task("sys_m", 20, 4096, sys_m_task),
    initfn("sys_m_gpio_init", sys_m_gpio_init),
    initfn("sys_m_init", sys_m_init),
    task("sys_m_smp2p", 20, 4096, sys_m_smp2p_task),
    task("sys_m_zvmi", 20, 4096, sys_m_zvmi_task),
    task("thermal", 110, 8192, thermal_task),
    initfn("time", time_init),
    initfn("time_init_conf", time_init_conf),
    task("time_ipc", 140, 4096, time_ipc_task),
    task("timer", 11, 4096, nullptr),
    initfn("timer_init", timer_init),
    initfn("timer_post_init", timer_post_init),
    initfn("timer_slave1", timer_slave1),
    initfn("timer_task", timer_task),
    task("tmr_slave1", 15, 4096, nullptr),
    initfn("tms_edl_init", tms_edl_init),
    initfn("tms_utils_msg_init", tms_utils_msg_init),
    initfn("tracer_simple", tracer_simple),
    initfn("ulog_backend", ulog_backend),
    initfn("vcs", vcs),
    initfn("vcs_cpr", vcs_cpr),
    initfn("vcs_thermal", vcs_thermal),
    initfn("version_diagpkt", version_diagpkt),
    initfn("xport_rpm", xport_rpm_entry),
    initfn("xport_smem", xport_smem_init),
    initfn("zvapi_gpioint", zvapi_gpioint),
    initfn("zvapi_pwm", zvapi_pwm),
    initfn("zvapi_tlmm", zvapi_tlmm),
    initfn("zvdss", zvdss),
    initfn("zvdss_control", zvdss_control),
    initfn("zvdss_err", zvdss_err),
    initfn("zvdss_zvmi_ctrl_client", zvdss_zvmi_ctrl_client),
    initfn("zvflog_app_start", [] { zvflog_app_start(); }),
    initfn("zvmesa", [] { zvmesa(); }),
    initfn("zvmi_fw", zvmi_fw_init),
    initfn("zvmi_fw_service", zvmi_fw_service_init),
    initfn("zvmi_time_client_init", zvmi_time_client_init),
    initfn("zvrt_timer_task", zvrt_timer_task),
    initfn("zvrt_txm_module_manager", zvrt_txm_module_manager),
    initfn("zvseecom_init", zvseecom_init),
    initfn("zvtee_invoke", zvtee_invoke_entry),
    initfn("zvtee_log_driver", zvtee_log_driver),
    initfn("zvti", zvti_task_init),
    initfn("zvti_bridge", zvti_bridge),
    task("zvti_bridge_task", 49, 8192, zvti_bridge_task),
    task("zvti_task", 48, 8192, zvti_task_entry),
};
// Taken from the draft, so the contexts, the records and the index grow together when a record is
// added.
constexpr size_t kCount = sizeof kDraft / sizeof kDraft[0];

// One writable context per record (only tasks use theirs).
rcinit_task_context g_contexts[kCount];

// Copies the draft and gives record i the context with the same index. This can happen at compile
// time although the contexts are writable, because only their addresses are needed and those are
// fixed.
constexpr std::array<rcinit_info, kCount> with_contexts() {
    std::array<rcinit_info, kCount> a{};
    for (size_t i = 0; i < kCount; ++i) {
        a[i] = kDraft[i];
        // Tasks with a null entry, such as "timer", get a context too: the kind decides, not the
        // entry.
        if (a[i].kind == RCINIT_KIND_TASK_ZVRT) a[i].context = &g_contexts[i];
    }
    return a;
}
// The final records. The index and the groups point into this array and not into the draft, and
// each_in_one_group compares such addresses, so a pointer to a draft record would not count as a
// match.
constexpr std::array<rcinit_info, kCount> kRecords = with_contexts();

// Keeps the order of the records, so the index is sorted by name as well and sorted_and_unique
// vouches for both.
constexpr std::array<IndexEntry, kCount> make_index() {
    std::array<IndexEntry, kCount> a{};
    for (size_t i = 0; i < kCount; ++i) a[i] = {kRecords[i].name, &kRecords[i]};
    return a;
}
// Holds pointers to the names and records rather than copies, which works because both have static
// storage.
constexpr std::array<IndexEntry, kCount> kIndex = make_index();

// The record of a name; a name that is not in the table does not compile.
consteval const rcinit_info *rec(std::string_view name) {
    // A plain search from the front, which costs nothing at run time since the function exists
    // only at compile time. "atfwd_daemon" gives record 0 and "bam_dmux" record 1.
    size_t i = 0;
    while (std::string_view(kRecords[i].name) != name) ++i;   // past the end: not constant
    return &kRecords[i];
}

// Within a group the init functions come first and the tasks after them, and a null pointer ends
// the list. The order here is start-up order and not alphabetical: "dalsys" leads because the
// drivers build on it, and "xport_smem" stands ahead of "smsm". Moving a name can therefore break
// a component that counts on an earlier one.
constexpr const rcinit_info *kGroup0[] = {
    rec("dalsys"), rec("smem"), rec("dsr"), rec("glink"), rec("xport_smem"),
    rec("zvrt_timer_task"), rec("scm"), rec("dloadwritemagic"), rec("xport_rpm"),
    rec("zvapi_pwm"), rec("time"), rec("timer_init"), rec("timer_slave1"), rec("timer_task"),
    rec("busywait"), rec("npa"), rec("rpm"), rec("smem_log"), rec("pm"), rec("vcs"),
    rec("vcs_cpr"), rec("rcinit_startup"), rec("icbarb"), rec("core_cpu"), rec("gpioint"),
    rec("sio"), rec("ipc_router"), rec("smsm"), rec("smd"), rec("zvmi_fw"), rec("dsm"),
    rec("zvapi_gpioint"), rec("clk_regime"), rec("mpmint"), rec("sleep_init"), rec("zvapi_tlmm"),
    rec("bam_drv"), rec("bam_dmux"), rec("image_vers"), rec("tms_utils_msg_init"), rec("rspcom"),
    rec("rspcom_xport_sio"), rec("zvdss"), rec("tracer_simple"), rec("smp2p"),
    rec("blv_rcinit_0"), rec("dog_init"), rec("init_location_hal_test"), rec("lldb_driver"),
    rec("glink_sio"), rec("sys_m_gpio_init"), rec("version_diagpkt"), rec("spmiclkstatus"),
    rec("rcinit_worker"), rec("rcinit"), rec("location_hal_test"), rec("glink_sio_task"),
    rec("smdtask"), rec("dsr_isr_0"), rec("dsr_isr_1"), rec("sys_m_zvmi"), rec("fs"),
    rec("sys_m"), rec("dsr_workloop_0"), rec("dsr_workloop_1"), rec("dsr_isr_2"),
    rec("dsr_isr_3"), rec("sys_m_smp2p"), rec("tmr_slave1"), rec("dog"), rec("timer"),
    rec("time_ipc"), nullptr,
};
// "err_init" belongs after group 0 because it attaches its devices through the driver framework.
// Started too early it would find no register device and leave the fatal path at its emergency
// stop, without callbacks.
constexpr const rcinit_info *kGroup1[] = {
    rec("vcs_thermal"), rec("zvrt_txm_module_manager"), rec("zvmesa"), rec("err_init"),
    rec("zvdss_err"), rec("zvseecom_init"), rec("diag_f3_trace_devcfg"),
    rec("diag_f3_trace_nvcfg"), rec("diag_f3_trace"), rec("product_buffer_init"),
    rec("zvdss_control"), rec("zvdss_zvmi_ctrl_client"), rec("zvmi_fw_service"),
    rec("blv_rcinit_1"), rec("sys_m_init"), rec("psmd"), rec("thermal"), rec("diag"),
    rec("psm_client_cb"), rec("hsu_al_task"), rec("psm_event_task"), nullptr,
};
// "lwm2m_cmdq" is an init function and stands here, two groups ahead of the task
// "lwm2m_cmdq_task". "coap_init" and "zvti" likewise come before their tasks, though within this
// same group. "hs_usb_0" has no entry of its own; its record supplies the priority and stack.
constexpr const rcinit_info *kGroup2[] = {
    rec("zvtee_log_driver"), rec("coap_init"), rec("debugagentconfiginit"), rec("lwm2m_cmdq"),
    rec("zvmi_time_client_init"), rec("http_client_init"), rec("hsusb"), rec("zvtee_invoke"),
    rec("eic_rpm_init"), rec("tms_edl_init"), rec("data_quillstackinit"), rec("ulog_backend"),
    rec("timer_post_init"), rec("time_init_conf"), rec("err_inject_crash_init"),
    rec("blv_rcinit_2"), rec("zvti"), rec("coap"), rec("atfwd_daemon"), rec("zvti_task"),
    rec("hs_usb_0"), nullptr,
};
// "zvti_bridge" is listed before "zvti_bridge_task" so that its init function comes ahead of the
// task. "netmgr_dss" runs through netmgr_dss_entry, which ends its own thread.
constexpr const rcinit_info *kGroup3[] = {
    rec("efs_rcinit_group_3_func"), rec("zvti_bridge"), rec("blv_rcinit_3"),
    rec("zvflog_app_start"), rec("zvti_bridge_task"), rec("init_device_info_services_task"),
    rec("netmgr_dss"), nullptr,
};
// "lwm2m_client_start" shares this group with the command queue's task, whose init function ran in
// group 2.
constexpr const rcinit_info *kGroup4[] = {
    rec("lwm2m_client_start"), rec("register_zvapi_version_handler_txm"), rec("blv_rcinit_4"),
    rec("register_zvapi_device_info_txm2"), rec("lwm2m_cmdq_task"), nullptr,
};
// A group with a single record still needs the closing null, or a walk over the list would run
// past its end.
constexpr const rcinit_info *kGroup5[] = {
    rec("blv_rcinit_5"), nullptr,
};
// The blv_rcinit functions are spread one to a group, the number in the name being the number of
// the group.
constexpr const rcinit_info *kGroup6[] = {
    rec("dcvs"), rec("blv_rcinit_6"), nullptr,
};
// The last group, and the place of the two psm test tasks, which so come after the "psmd" task of
// group 1.
constexpr const rcinit_info *kGroup7[] = {
    rec("rdm_persistence"), rec("rdm_opens"), rec("oem_app_load"), rec("blv_rcinit_7"),
    rec("psm_data_test_task"), rec("psm_test_app"), nullptr,
};

// The position in the list is the group number: groups[3] of policy 0 is kGroup3. Swapping two
// lists would move all their records to another group without tripping a check, since each record
// would still be in one group.
constexpr Policy kPolicies[] = {
    {{kGroup0, kGroup1, kGroup2, kGroup3, kGroup4, kGroup5, kGroup6, kGroup7}},
};
// Ties the name to its index in kPolicies, so "default" means kPolicies[0].
constexpr PolicyName kPolicyNames[] = {{"default", 0}};
// The same names once more, as plain strings ended by a null. A new policy needs an entry here, in
// kPolicyNames and in kPolicies, and a higher count in rcinit_system_table.
constexpr const char *kPolicyNameList[] = {"default", nullptr};

// ---- checks of the table ------------------------------------------------

consteval bool sorted_and_unique() {
    // Compares each record with the one before it. The comparison is strict, so two equal names
    // fail just as a wrong order does. Byte order puts '_' ahead of the lower-case letters:
    // "time_ipc" comes before "timer" because '_' is 0x5F and 'r' is 0x72.
    for (size_t i = 1; i < kCount; ++i)
        if (!(std::string_view(kRecords[i - 1].name) < std::string_view(kRecords[i].name)))
            return false;
    return true;
}

consteval bool each_in_one_group() {
    // Counts how often each record's address turns up across the groups of the policy. A record
    // left out gives 0; one listed twice, in two groups or in the same one, gives 2. Both stop the
    // build, so a new record in kDraft must also be added to a group.
    for (size_t i = 0; i < kCount; ++i) {
        int seen = 0;
        for (GroupList g : kPolicies[0].groups)
            for (GroupList p = g; *p; ++p) seen += *p == &kRecords[i];
        if (seen != 1) return false;
    }
    return true;
}

// Only init functions and threads of the OS layer are run.
consteval bool kinds() {
    for (const rcinit_info &r : kRecords) {
        // A priority or stack size on an init function would have no thread to apply to, so it is
        // taken for a mistake in the record.
        if (r.kind == RCINIT_KIND_INITFN && (r.priority != RCINIT_PRIO_NONE || r.stksz)) return false;
        // A task needs a stack and a priority from 0 to 255; "diag" with 226 and 16384 passes. The
        // entry is not looked at, so tasks with a null one pass as well.
        if (r.kind == RCINIT_KIND_TASK_ZVRT && (r.priority < 0 || r.priority > 255 || !r.stksz))
            return false;
        // Comes last and turns away every other kind, whatever its other fields hold.
        if (r.kind != RCINIT_KIND_INITFN && r.kind != RCINIT_KIND_TASK_ZVRT) return false;
    }
    return true;
}

// The number is written out on purpose: adding or dropping a record fails here until it is changed
// too, which catches a line lost by accident.
static_assert(kCount == 135);
static_assert(sorted_and_unique());
// Also relies on the names being unique: rec() returns the first match, so a second record of the
// same name could never be listed in a group.
static_assert(each_in_one_group());
static_assert(kinds());

}  // namespace
}  // namespace rcinit_system

using namespace rcinit_system;

// The one object other code sees; the arrays behind it stay private to this source and are reached
// through its pointers. The 1 is the number of policies. The table itself is constant, while the
// task contexts its records point to are written at run time.
extern "C" const rcinit_table rcinit_system_table = {kIndex.data(), kCount,     kPolicyNames,
                                                     1,             kPolicies, kPolicyNameList};
