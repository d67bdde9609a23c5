// The power processor's replies on "rpm_requests", as the client's receive
// path takes them: acknowledgements and errors (version 1), "req" service
// streams (version 0), and whatever else arrives. Each input ends as an
// acknowledgement, a logged error or one of the client's fatal errors (a
// packet over 64 bytes, a piece that is not whole words, pieces that do not
// add up, an unknown version or type, an error code above 4, an unknown
// service, an answer to no message in flight); any memory fault is a crash.
//
// Input: byte 0 picks the piece size (0: one piece; else 4 x (b & 15), and
// with bit 7 set one byte more, which is not whole words); byte 1 bit 0
// asks for two fresh active messages in flight first; the rest is the
// packet.
#include <stddef.h>
#include <stdint.h>

#include "fuzz_fatal.h"
#include "fuzz_kernel_thread.h"
#include "kvp.h"
#include "rpm.h"
#include "rpm_testing.h"

namespace {

uint32_t g_value;

// Keeps up to two messages in flight for the answers to name (ids 1, 2, ...).
void keep_in_flight() {
    uint32_t in_flight = 0, held = 0;
    rpm_testing_queues(&in_flight, &held, nullptr);
    for (uint32_t id = 0; in_flight + held < 2 && id < 2; ++id) {
        kvp_t *k = kvp_create(12);
        ++g_value;
        kvp_put(k, RPM_RESOURCE_TYPE('K', 'H', 'z', 0), 4, &g_value);
        rpm_post_request(RPM_ACTIVE_SET, RPM_RESOURCE_TYPE('c', 'l', 'k', '0'), id, k);
        kvp_destroy(k);
        rpm_testing_queues(&in_flight, &held, nullptr);
    }
}

void receive(const uint8_t *data, size_t size) {
    if (size < 2) return;
    const size_t piece = data[0] == 0 ? 0 : size_t(data[0] & 15) * 4 + (data[0] & 0x80 ? 1 : 0);
    fuzz_fatal::run([&] {
        if (data[1] & 1) keep_in_flight();
        rpm_testing_receive(data + 2, size - 2, piece);
    });
}

bool set_up() {
    fuzz_fatal::install({"rpm.cpp"});
    rpm_testing_init_detached();
    keep_in_flight();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, receive); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 256) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
