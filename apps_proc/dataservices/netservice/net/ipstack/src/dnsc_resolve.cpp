// Name to address for the stack's own users (the DNS proxy): dotted IPv4
// text at once, else the DNS client of the first data-call interface.
#include <string.h>

#include "dnsc.h"
#include "ipstack_internal.h"
#include "net_text.h"

namespace {

constexpr uint32_t kRetryLimitMs = 20000;
constexpr uint32_t kRetrySleepMs = 10;   // the shortest sleep of the port

// One query of that type on interface 0, repeated while the server answers
// "format error" when asked to: 0 with the record, or the query's error.
int query(const char *name, int type, uint32_t flags, dnsc_answer *ans) {
    const uint32_t start = stack_ticks();
    for (;;) {
        const int rc = in46_reshost(name, type, ans, 0);
        if (rc != 1 || (flags & DNSC_RESOLVE_RETRY) == 0 ||
            stack_ticks() - start >= stack_ms_to_ticks(kRetryLimitMs))
            return rc;
        osport_sleep_ms(kRetrySleepMs);
    }
}

}  // namespace

extern "C" int dnsc_resolve_any(const char *name, uint32_t *v4, uint8_t *v6, uint32_t flags) {
    if (name == nullptr || (v4 == nullptr && v6 == nullptr)) return DNSC_ERR_BAD_NAME;
    if (v4 != nullptr && ipstack::inet_pton(2, name, v4) == 0) return 0;
    if (!dnsc_exists()) return DNSC_ERR_BAD_NAME;
    auto *ans = static_cast<dnsc_answer *>(net_zalloc(sizeof(dnsc_answer)));
    if (ans == nullptr) return DNSC_ERR_NO_MEMORY;
    int rc = DNSC_ERR_NO_ANSWER;
    if (v4 != nullptr) {
        rc = query(name, DNSC_TYPE_A, flags, ans);
        if (rc == 0 && ans->n4 > 0) *v4 = ans->v4[0];
        else if (rc == 0) rc = DNSC_ERR_NO_ANSWER;
    }
    if (rc != 0 && v6 != nullptr) {
        rc = query(name, DNSC_TYPE_AAAA, flags, ans);
        if (rc == 0 && ans->n6 > 0) memcpy(v6, ans->v6[0], 16);
        else if (rc == 0) rc = DNSC_ERR_NO_ANSWER;
    }
    net_free(ans);
    return rc;
}
