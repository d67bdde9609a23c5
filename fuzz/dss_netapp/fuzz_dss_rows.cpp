// Word lists of any shape for the work of the dss_netapp rows, as a console
// line hands them over, with the stack started in process and no network
// manager (so no call handle is ever had): call indexes, family and
// technology words, numbers past 32 bits, long words, missing values.
// Whatever the words, nothing crashes or reads past a word, every word's
// text is released, no socket is left open and no handle is taken.
//
// Input: byte 0 picks the row (its low bit the application); the rest is
// the line, split at blanks into at most 20 words.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "dss_netapp.h"
#include "fuzz_console_words.h"
#include "fuzz_ipstack_sockets.h"
#include "fuzz_kernel_thread.h"
#include "zvcli.h"

namespace {

using Work = int32_t (*)(uint32_t, zvcli_parameter *, uint32_t);

const Work kRows[] = {dss_get_handle,       dss_release_handle,    dss_set_params,       dss_start_call,
                      dss_stop_call,        dss_list_handles,      dss_get_pkt_stats,    dss_reset_pkt_stats,
                      dss_call_end_reason,  dss_call_tech,         dss_bearer_tech,      dss_device_name,
                      dss_port_name,        dss_ip_address_count,  dss_get_ip_address,   dss_mtu_size,
                      dss_set_transfer_status, dss_send_nip_data,  dss_add_ex_ip_filters, dss_del_ex_ip_filters,
                      dss_nipd_tx,          dss_nipd_rx,           dss_init_test};

bool set_up() {
    if (!fuzz_ipstack_sockets_up()) return false;
    for (uint32_t app = 0; app < 2; ++app)
        if (dss_init_test(0, nullptr, app) != 0) return false;
    return true;
}

void handle(const uint8_t *data, size_t size) {
    if (size < 1) return;
    const size_t row = (data[0] >> 1) % (sizeof kRows / sizeof kRows[0]);
    std::vector<std::string> words = fuzz_console::words(data + 1, size - 1, 20);
    std::vector<zvcli_parameter> params = fuzz_console::parameters(words);
    const uint32_t app = data[0] & 1;
    const int32_t before = fuzz_ipstack_sockets_open();
    const int32_t rc = kRows[row](uint32_t(params.size()), params.empty() ? nullptr : params.data(), app);
    if (rc < 0 || rc > 2) __builtin_trap();
    if (!fuzz_console::all_released(params)) __builtin_trap();
    if (fuzz_ipstack_sockets_open() != before) __builtin_trap();
    for (uint32_t i = 0; i < DSS_NETAPP_CALLS; ++i)
        if (dss_netapp_get_handle(app, i) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4000) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
