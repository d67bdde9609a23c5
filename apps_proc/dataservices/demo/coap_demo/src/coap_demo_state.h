// The CoAP demo's state per application, its lock, and what the commands
// and the callbacks share.
#pragma once

#include <stdint.h>

#include "coap_demo.h"
#include "zvcli.h"
#include "zvrt.h"

#define COAP_PRINTF(...) zvcli_printf(nullptr, __VA_ARGS__)

namespace coap_demo {

constexpr uint8_t kCodeGet = 1, kCodePost = 2, kCodePut = 3, kCodeDelete = 4;
constexpr uint8_t kCreated = 0x41, kChanged = 0x44, kContent = 0x45, kContinue = 0x5F;
constexpr uint8_t kBadRequest = 0x80, kForbidden = 0x83, kEntityTooLarge = 0x8D;

struct AppState {
    zvapi_Coap_Session_Hdl_t session;
    uint8_t connection_created;
    zvapi_Coap_Packet_t *message;
    uint8_t non_confirmable;
    uint8_t method;   // the code the message was made with
    zvapi_Coap_Message_Params_t send_info;
    // The message keeps its URI host by reference: the text lives here,
    // past the command whose word it was.
    char uri_host[256];
    // From here down: the block state, reset together.
    char uri_path[COAP_DEMO_URI_PATH + 1];
    uint16_t uri_path_len;
    uint8_t block1_buf[COAP_DEMO_BUFFER];
    uint16_t block1_total, block1_put, block1_size, block1_num;
    char block2_buf[COAP_DEMO_BUFFER];
    uint16_t block2_received, block2_size, block2_next;
    char downlink_buf[COAP_DEMO_BUFFER];
    uint16_t downlink_received, downlink_next;
    uint16_t observe_limit, observe_count, observe_first_id;
    uint32_t observe_cancelled;
};

extern AppState g_apps[COAP_DEMO_APPS];
// The cell the interface writes a sent message's id into ("-m").
extern uint16_t g_msg_id_cells[COAP_DEMO_APPS];

// Holds an application's lock for a scope (recursive).
class AppLock {
public:
    explicit AppLock(uint32_t app);
    ~AppLock();
    AppLock(const AppLock &) = delete;
    AppLock &operator=(const AppLock &) = delete;

private:
    zvrt_mutex *mutex_;
};

// Clears the buffers, the URI path and every counter (the caller holds the
// application's lock).
void reset_block_state(AppState &a);

}  // namespace coap_demo

extern "C" {
void coap_reset_block_state(uint32_t app_id);
void *coap_malloc(uint32_t size);
void coap_free(void *ptr);
void process_options(const zvapi_Coap_Packet_t *message);
}

// The continuations (the CoAP messages component has a Block1 handler of
// its own under the C name).
namespace coap_demo {
int32_t coap_block1_handler(zvapi_Coap_Session_Hdl_t session, zvapi_Coap_Packet_t *message, uint32_t app);
int32_t coap_block2_handler(zvapi_Coap_Session_Hdl_t session, zvapi_Coap_Packet_t *message, uint32_t app);
int32_t observe_notify_handler(zvapi_Coap_Session_Hdl_t session, zvapi_Coap_Packet_t *message, uint32_t app);
int32_t coap_downlink_block1_handler(zvapi_Coap_Session_Hdl_t session, zvapi_Coap_Packet_t *message, uint32_t app);
int32_t coap_downlink_block2_handler(zvapi_Coap_Session_Hdl_t session, zvapi_Coap_Packet_t *message, uint32_t app);
}  // namespace coap_demo
