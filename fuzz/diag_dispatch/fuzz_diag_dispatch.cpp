// The host's requests as the diagnostic task receives them: any payloads,
// framed with valid checks, decoded and dispatched by the running task to
// the handlers of its tables (the service's own commands, messages, logs,
// events), while the port hands out as many transmit items as the input
// says (fuzz_diag_task.h: which commands are left out).
//
// Nothing may crash or reset the chip (a fatal error ends the process), and
// after every input, with the port's items back, a version request is
// answered: a request may not leave the task deaf or its answers stuck.
//
// Input: byte 0 chooses the transmit items (0: no limit, else 1 + b % 24);
// then the requests (fuzz_diag_task::requests).
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz_diag_task.h"

namespace {

void handle(const std::vector<uint8_t> &in) {
    if (in.empty()) return;
    diag_host_set_item_budget(in[0] == 0 ? -1 : 1 + in[0] % 24);
    const diag_testing::Bytes wire = fuzz_diag_task::requests(in.data() + 1, in.size() - 1);
    diag_host_send(wire.data(), wire.size());
    diag_testing::received(100);
    diag_host_set_item_budget(-1);
    fuzz_diag_task::require_answer("fuzz_diag_dispatch");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_diag_task::start(handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    fuzz_diag_task::run(data, size);
    return 0;
}
