// The modem's diagnostic control messages, as its diagnostic service sends
// them over the control channel: records {32-bit id, 32-bit length, data}
// of any content (command tables registered and removed, mode changes,
// feature bytes, log, event and message masks and ranges), then requests
// from the host, which the tables the modem registered send its way.
// The running diagnostic task serves them (fuzz_diag_task.h).
//
// Nothing may crash or reset the chip, what goes to the modem is whole
// (every byte readable), and after every input a version request is
// answered.
//
// Input: byte 0 sets the modem's feature byte and whether it is connected
// (bit 7) and compresses (bit 6); a 16-bit length n; n bytes of control
// messages; the rest host requests (fuzz_diag_task::requests). Each input
// starts with the modem's tables of the last one removed.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "diagpkt.h"
#include "fuzz_diag_task.h"

namespace {

volatile uint8_t g_sink;

void forward(const void *request, uint16_t length) {
    if (request == nullptr || length == 0) __builtin_trap();
    // Every byte of it readable (the sanitizer checks the reads).
    const auto *p = static_cast<const uint8_t *>(request);
    for (uint16_t i = 0; i < length; ++i) g_sink = p[i];
}

void handle(const std::vector<uint8_t> &in) {
    if (in.size() < 3) return;
    diagpkt_peripheral_info info{};
    info.features[0] = uint8_t(in[0] & 0x3F);
    info.connected = (in[0] & 0x80) ? 1 : 0;
    info.compressing = (in[0] & 0x40) ? 1 : 0;
    diagpkt_set_peripheral_info(&info);
    diagpkt_set_forward(forward);
    const size_t n = size_t(in[1] | in[2] << 8) < in.size() - 3 ? size_t(in[1] | in[2] << 8) : in.size() - 3;
    diagpkt_ctrl_msg(in.data() + 3, uint32_t(n), 0);
    const diag_testing::Bytes wire = fuzz_diag_task::requests(in.data() + 3 + n, in.size() - 3 - n);
    diag_host_send(wire.data(), wire.size());
    diag_testing::received(100);
    // The modem goes away: its tables with it, so that the version request
    // is this processor's to answer.
    info.connected = 1;
    diagpkt_set_peripheral_info(&info);
    info = diagpkt_peripheral_info{};
    diagpkt_set_peripheral_info(&info);
    diagpkt_set_forward(nullptr);
    fuzz_diag_task::require_answer("fuzz_diag_ctrl");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_diag_task::start(handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return 0;
    fuzz_diag_task::run(data, size);
    return 0;
}
