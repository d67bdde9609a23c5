// Messages from the modem, as any bytes: the engine decodes them (and
// encodes what it decoded) for every message of the test service, and the
// client's receive path takes them as a response to a pending transaction
// or as an indication. Nothing reads or writes outside its buffers, and the
// pending transaction ends once, whatever came.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_kernel_thread.h"
#include "zvmi_cci_xport.h"
#include "zvmi_client.h"
#include "zvmi_service_ids.h"
#include "zvmi_test_tables.h"
#include "zvrt.h"

namespace {

// A transport that sends nowhere, with one server.
zvmi_cci_client *g_client;
const uint8_t kServer[8] = {0, 0, 0, 0, 9, 0, 0, 0};

void *open(void *, zvmi_cci_client *c, uint32_t, uint32_t, void *, uint32_t) {
    g_client = c;
    return &g_client;
}
int32_t send(void *, const void *, const uint8_t *, uint32_t) { return 0; }
void close(void *) { zvmi_cci_xport_closed(g_client); }
uint32_t lookup(void *, uint8_t id, uint32_t, uint32_t, uint32_t *count, zvmi_service_info *info) {
    if (count != nullptr && *count != 0 && info != nullptr) {
        info[0] = zvmi_service_info{id, 1, 0, 0, {}};
        memcpy(info[0].addr, kServer, sizeof kServer);
        *count = 1;
    } else if (count != nullptr) {
        *count = 0;
    }
    return 1;
}
uint32_t addr_len() { return sizeof kServer; }
const zvmi_cci_xport_ops kNowhere = {open, send, close, lookup, addr_len};

void decode_all(const uint8_t *data, size_t size) {
    static const uint16_t ids[] = {ZVMI_TEST_ECHO_REQ, ZVMI_TEST_IND_REQ,  ZVMI_TEST_IND,
                                   ZVMI_TEST_FAIL_REQ, ZVMI_TEST_HOLD_REQ, ZVMI_TEST_BAD_TLV_REQ};
    alignas(8) uint8_t c[128];
    uint8_t out[256];
    for (uint32_t type = 0; type < 3; ++type)
        for (uint16_t id : ids) {
            uint32_t c_len = 0;
            if (zvmi_idl_get_message_c_struct_len(&zvmi_tables::test_service, type, id, &c_len) != 0) continue;
            if (zvmi_idl_message_decode(&zvmi_tables::test_service, type, id, data, uint32_t(size), c, c_len) != 0)
                continue;
            uint32_t n = 0;
            zvmi_idl_message_encode(&zvmi_tables::test_service, type, id, c, c_len, out, sizeof out, &n);
        }
}


void receive(const uint8_t *data, size_t size) {
    zvmi_service_info info;
    zvmi_client_type h = 0;
    if (zvmi_client_get_service_instance(&zvmi_tables::test_service, 0, &info) != 0 ||
        zvmi_client_init(&info, &zvmi_tables::test_service, nullptr, nullptr, nullptr, &h) != 0)
        __builtin_trap();
    static int ended;
    ended = 0;
    zvmi_tables::echo_resp resp;
    const zvmi_tables::echo_req req = {};
    if (zvmi_client_send_msg_async(h, ZVMI_TEST_ECHO_REQ, &req, sizeof req, &resp, sizeof resp,
                                   [](zvmi_client_type, uint32_t, void *, uint32_t, void *, zvmi_client_error) { ++ended; },
                                   nullptr, nullptr) != 0)
        __builtin_trap();
    // The message as it came, from the server (first byte odd) or not.
    const bool from_server = size != 0 && (data[0] & 1);
    const uint8_t other[8] = {1};
    std::vector<uint8_t> msg(data + (size != 0), data + size);
    zvmi_cci_xport_recv(g_client, from_server ? kServer : other, msg.data(), uint32_t(msg.size()));
    zvmi_client_release(h);   // a transaction still pending ends here
    if (ended != 1) __builtin_trap();
}

bool set_up() {
    zvmi_client_framework_init();
    zvmi_cci_xport_register(&kNowhere, nullptr);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, receive); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    decode_all(data, size);
    fuzz_kernel::run(data, size);
    return 0;
}
