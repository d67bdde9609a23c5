// Console lines of any shape for the rows of "LWM2M_Stub" and
// "LWM2M_Stub_v2", with the demo tasks running what the rows queue and the
// application interface open; server requests of any shape handed to the
// cellular-connectivity and APN-profile stubs' callbacks; and the stubs'
// value parsers on raw bytes. Instance ids past 16 bits, numbers past 64
// bits, empty and binary words, requests of any type, mask and event:
// nothing crashes, every row answers 0, 1 or 2, and the APN stub's id list
// stays in ascending order.
//
// Input: byte 0 picks the generation (bit 0), what is fuzzed (bits 1-2:
// rows, parsers, requests) and the row (the rest); the rest is the line,
// split at blanks into at most 20 words, or the parsers' bytes, or the
// request's fields.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "efs.h"
#include "fuzz_console_words.h"
#include "fuzz_demo_tasks.h"
#include "fuzz_kernel_thread.h"
#include "kernel_boot.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_demo.h"
#include "lwm2m_stub.h"
#include "lwm2m_stub_internal.h"
#include "m2m_core_pending_testing.h"
#include "multi_app.h"
#include "multi_app_testing.h"
#include "std_obj_utils.h"
#include "zvcli.h"
#include "zvrt_mem.h"

namespace {

bool set_up() {
    // the memory map that the secure world's random draws (the
    // applications' handles) take their buffer from
    zvrt_mem_init(0x81900000u);
    if (zvrt_heap_region_init() != 0) return false;
    lwm2m_client_pending_test::reset();
    lwm2m_client_pending_test::set_initialised(true);
    m2m_core_pending_test::reset_engine();
    m2m_core_pending_test::open_app_interface();
    multi_app_testing_forget();
    efs_mkdir("/datatx", 0755);
    efs_mkdir("/datatx/lwm2m", 0755);
    lwm2m_stub_register_cli();
    lwm2m_stub_register_cli_v2();
    // The interface keeps its registrations in a global whose destructor
    // drops the list and not the records: they go first at the session's
    // end (after the kernel was halted), before the leak check.
    std::atexit([] { m2m_core_pending_test::reset_engine(); });
    return zvcli_demo_start_tasks() == 0;
}

void parsers(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    int64_t v = 0;
    std_obj_utils_text_to_int(text, uint32_t(size), &v);
    const uint16_t resource = size > 0 ? data[0] : 0;
    for (int apn = 0; apn < 2; ++apn) {
        int refused = -1;
        zvapi_Net_LWM2M_Resource_Info_t *r =
            apn != 0 ? lwm2m_stub::apn_info_value(resource, text, int32_t(size), &refused)
                     : lwm2m_stub::cell_con_value(resource, text, int32_t(size), &refused);
        if (refused != 0 && refused != 1) __builtin_trap();
        if (refused == 1 && r != nullptr) __builtin_trap();
        std_obj_utils_free_resources(r);
    }
}

// A request record from the bytes, as the interface hands it to a
// callback, and the job it queues run on the demo task.
void request(const uint8_t *data, size_t size) {
    zvapi_Net_LWM2M_Server_Request_t r{};
    uint8_t fields[10] = {};
    memcpy(fields, data, size < sizeof fields ? size : sizeof fields);
    r.msg_type = fields[0];
    r.obj_mask = fields[1];
    r.object_ID = uint16_t(fields[2] | fields[3] << 8);
    r.instance_ID = uint16_t(fields[4] | fields[5] << 8);
    r.event = fields[6];
    r.token_len = uint8_t(fields[7] % (ZVAPI_LWM2M_TOKEN_MAX + 1));
    std::vector<uint8_t> payload(data + (size < sizeof fields ? size : sizeof fields), data + size);
    r.payload = payload.empty() ? nullptr : payload.data();
    r.payload_len = uint32_t(payload.size());
    const zvapi_Net_LWM2M_App_Handle_t handle = fields[8] != 0 ? zvapi_Net_LWM2M_App_Handle_t(fields[8]) : 0;
    const int32_t rc = (fields[9] & 1) != 0 ? apn_info_object_callback(handle, &r, nullptr)
                                            : cell_con_object_callback(handle, &r, nullptr);
    (void)rc;
    fuzz_demo_tasks::settle();
}

void handle(const uint8_t *data, size_t size) {
    if (size < 1) return;
    const int what = (data[0] >> 1) & 3;
    if (what == 1) {
        parsers(data + 1, size - 1);
        return;
    }
    if (what == 2) {
        request(data + 1, size - 1);
        return;
    }
    const zvcli_command_group *g = lwm2m_stub_cli_group(data[0] & 1);
    const zvcli_command_row &row = g->rows[(data[0] >> 3) % g->row_count];
    std::vector<std::string> words = fuzz_console::words(data + 1, size - 1, 20);
    std::vector<zvcli_parameter> params = fuzz_demo_tasks::borrowed(words);
    const int32_t rc = row.handler(uint32_t(params.size()), params.empty() ? nullptr : params.data());
    if (rc < 0 || rc > 2) __builtin_trap();
    fuzz_demo_tasks::settle();
    uint16_t ids[128];
    const size_t n = apn_info_list_ids(ids, 128);
    for (size_t i = 1; i < n; ++i)
        if (ids[i - 1] > ids[i]) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4000) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
