// The device core's state: one context per controller, kept in one array.
#pragma once

#include "byteorder.h"
#include "hsu_log.h"
#include "jslave_dcd.h"

// Core states.
enum : uint8_t {
    CORE_LIST_INITIALISED = 1,
    CORE_DCD_REGISTERED = 2,
    CORE_FD_CONFIGURED = 3,
    CORE_REGISTERED = 4,
    CORE_ENABLED = 5,
    CORE_SUSPENDED = 6,
};

namespace jslave {

// A function driver of a configuration, in registration order.
struct FdRecord {
    FdRecord *next;
    uint32_t disabled;            // 1 at registration and while disabled
    const core_fd_ops *ops;
    core_fd_desc *desc;
    void *ctx;
};

// An interface of a configuration, in number order.
struct Iface {
    core_iface_request_fn request;
    uint8_t number;
    uint8_t position;             // within its driver
    FdRecord *fd;
    core_interface *iface;
    core_alt_setting *cur_alt;
    core_iface_marks marks;
};

struct Config {
    FdRecord *fds;
    Iface *ifaces;
    uint8_t iface_count;
    uint8_t string_slot;
};

}  // namespace jslave

struct core_ctx {
    uint32_t bus_index;
    uint8_t not_configured;
    uint8_t state;
    uint8_t curr_config;
    uint8_t speed;
    uint8_t max_speed;            // the highest every function driver supports
    uint32_t has_iad;
    jdevice_t dcd;
    const core_dcd_ops *dcd_ops;
    jslave::Config *configs;
    uint8_t config_list_count;
    core_request *ep0_req;        // the core's own, 512 bytes
    uint32_t ep0_seq;
    const char *strings[CORE_STRING_SLOTS];
    uint8_t product_slot, manufacturer_slot, serial_slot;
    uint32_t remote_wakeup_enabled;
    uint32_t remote_wakeup_in_progress;
    jtask *remote_wakeup_task;
    uint8_t u1_enable, u2_enable, ltm_enable;
    uint16_t isoch_delay;
    jtask *reconfig_task;
    core_reconfig_cb reconfig_cb;
    void *reconfig_arg;
    core_device_params new_params;        // during a reconfiguration (copies owned)
    uint8_t saved_state;
    uint32_t reconfig_in_progress;
    // The device parameters, copied.
    uint32_t full_speed_only;
    core_device_info device_info;
    uint8_t config_count;
    core_config_param *config_params;
    core_device_handlers handlers;
    uint8_t fd_numbering;
    uint8_t controller_index;
    core_config_notify_fn config_notify;
    void *config_notify_arg;
    core_ep0_override_fn ep0_override;
    jtask *function_wake_task;
    uint8_t function_wake_pending;
    void *ep0_buf;
    uint32_t ep0_buf_phys;
    jdma_handle ep0_buf_dma;
    // Working state of the chapter-9 side.
    core_request *ep0_long_req;   // replaces ep0_req for a reply above 512 bytes
    uint8_t ms_os_vendor_code;    // 0: none
    uint16_t last_bcd_usb;        // of the device descriptor last sent
    uint8_t in_config_build;      // the configuration being built (1-based), 0: none
    uint16_t vendor_out_setup[4]; // bRequest, wValue, wIndex, wLength of a vendor OUT
    uint8_t vendor_out_reserved;
    uint16_t test_mode;
};

namespace jslave {

constexpr uint32_t kMaxCores = 4;
constexpr uint32_t kCoreReqSize = 512;
constexpr uint32_t kReconfigDelayMs = 100;
constexpr uint32_t kRemoteWakeupTimeoutMs = 2000;
constexpr uint32_t kFunctionWakeRetryMs = 2500;

struct Registry {
    core_ctx *cores;
    uint8_t count;
    bool initialised;
};
extern Registry g;

#define CORE_LOG(fmt, ...) HSU_ULOG(HSU_LOG_ENG, fmt __VA_OPT__(, ) __VA_ARGS__)

// core.cpp
core_ctx *core_of_controller(uint8_t controller_index);
void copy_params(core_ctx *core, const core_device_params *p);
void free_params(core_ctx *core);
int init_fds(core_ctx *core);
void uninit_fds(core_ctx *core);
Config *current_config(core_ctx *core);
Iface *find_iface(core_ctx *core, uint8_t number);
void register_device_strings(core_ctx *core);
void notify_config(core_ctx *core, int configured);

// core_io.cpp
int send_io_request(core_ctx *core, core_pipe *pipe, core_request *chain, bool read);
void pipe_queue_reset(core_pipe *pipe);
void core_remote_wakeup_task(void *arg);
void function_wake_task(void *arg);

// chp9.cpp
int chp9_handle_usb_command(core_ctx *core, const uint8_t *setup, uint32_t seq);
int chp9_handle_set_configuration(core_ctx *core, uint8_t value);
void disable_config(core_ctx *core, Config *cfg);

// chp9_desc.cpp
int get_descriptor(core_ctx *core, const uint8_t *setup, uint32_t seq);
void clear_strings(core_ctx *core);
uint16_t max_packet_for(uint8_t type, uint8_t speed);
uint16_t pipe_mps_for_speed(const core_pipe *pipe, uint8_t speed, bool alt0);

// Tests: everything back to the state of a fresh process.
void reset();

}  // namespace jslave
