// PENDING: the work of the Net rows that come with later demos (the
// throughput benchmark and its quit row). Each answers 1 and says that it
// is not built; each of those demos replaces its own.
#include "net_demo.h"
#include "net_demo_state.h"

namespace {

int32_t not_built(const char *row, uint32_t count, zvcli_parameter *params) {
    net_demo::WordsRelease release(count, params);
    NET_PRINTF("%s is not built in this firmware\n", row);
    return 1;
}

}  // namespace

extern "C" int32_t benchrx_command(uint32_t c, zvcli_parameter *p, uint32_t) { return not_built("benchrx", c, p); }
extern "C" int32_t benchtx_command(uint32_t c, zvcli_parameter *p, uint32_t) { return not_built("benchtx", c, p); }

// Inline rows: the console owns their words.
extern "C" int32_t benchquit_command(uint32_t, zvcli_parameter *) {
    NET_PRINTF("%s is not built in this firmware\n", "benchquit");
    return 1;
}
