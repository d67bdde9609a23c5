// The CDC engine's instance context, shared by the engine and the ACM, OBEX
// and ECM drivers.
#pragma once

#include "cdc_fd.h"
#include "cdc_init.h"
#include "jslave_fd.h"

enum class CdcClass : uint8_t { Acm, Obex, Ecm };

// What a class driver asks the descriptor builder for.
struct cdc_desc_request {
    core_iface_request_fn handler;
    uint8_t subclass, protocol;   // 0: 0xFF / 0xFF
    bool interrupt_in, bulk_in, bulk_out;
    bool data_alt0;
    // Writes the functional descriptors into out (null: only the length),
    // given the control and data interface numbers; returns the length.
    uint32_t (*functional)(cdc_ctx *ctx, uint8_t *out, uint8_t ctrl_if, uint8_t data_if);
    bool single_iface;
    uint8_t if_num;
};

struct CdcDescriptors {
    core_fd_desc desc;
    core_interface ifaces[2];
    core_alt_setting alts[2][2];   // per interface: setting 0 and 1
    core_pipe pipes[2][2][3];      // per interface and setting
    uint8_t iad[8];
    uint8_t *functional;
    uint32_t functional_length;
    uint8_t ctrl_string, data_string;
};

struct cdc_ctx {
    core_ctx *core;
    void *app;
    core_fd_ops ops;
    CdcDescriptors *descriptors;
    core_pipe *in_pipe, *out_pipe, *intr_pipe;
    uint16_t in_if, out_if, ctrl_if;
    uint8_t app_enabled;
    uint16_t max_packet;
    uint8_t setup[8];
    uint8_t encap_state;
    uint8_t notif_pending;
    uint8_t zlp_reply;
    uint8_t *resp_buf;
    uint32_t resp_len, resp_sent;
    uint32_t resp_seq;
    cdc_app_callbacks callbacks;
    cdc_init_info init;
    // Class part.
    CdcClass cls;
    uint8_t mac_string;
    uint8_t network_instance;    // ECM: its instance number among the network functions
    bool owns_interrupt;         // ECM: its own interrupt endpoint
};

namespace cdc {

extern const core_fd_ops kCdcDefaultOps;

// Allocates a zero-filled context and lets the adaptation layer fill it.
cdc_ctx *create(core_ctx *core, CdcClass cls, cdc_app_init_fn app_init, int *rc);
void destroy(cdc_ctx *ctx);
// Fills the empty operation slots and registers with the core.
int init(cdc_ctx *ctx);
int cdc_alloc_descriptors(cdc_ctx *ctx, const cdc_desc_request &req);
void cdc_free_descriptors(cdc_ctx *ctx);
void cdc_assign_pipes(cdc_ctx *ctx);
uint16_t cdc_get_max_packet_size(uint8_t speed);
void cdc_abort_all_pipes(cdc_ctx *ctx);
void base_disable(cdc_ctx *ctx);
void cdc_uninit(cdc_ctx *ctx);

// Control endpoint.
int cdc_create_ep0_read(cdc_ctx *ctx, uint32_t length, core_request_cb done);
int cdc_create_ep0_write(cdc_ctx *ctx, const void *data, uint32_t length, uint16_t wLength);
int cdc_send_status(cdc_ctx *ctx);
void stall_ep0(cdc_ctx *ctx);

// Encapsulated command and response (requests 0 and 1).
int cdc_handle_encapsulated_command(cdc_ctx *ctx, const uint8_t *setup);
int cdc_handle_encapsulated_response(cdc_ctx *ctx, const uint8_t *setup);
// A class notification on the pipe: 0 or the submit result.
int cdc_create_notification(cdc_ctx *ctx, core_pipe *pipe, uint8_t code, uint16_t value, uint16_t index,
                            const void *data, uint16_t length, core_request_cb done);
int cdc_get_iostatus(const core_request *req, bool size_check);

// The first network instance's interrupt pipe when notifications are shared.
core_pipe *shared_interrupt_pipe();
void set_shared_interrupt_owner(cdc_ctx *ctx);

uint16_t le16(const uint8_t *p);

}  // namespace cdc
