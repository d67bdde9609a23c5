// PENDING OWNER -- stand-in for the device application's function-id
// dispatcher, until the device application is built: it records each
// request and serves none (-1).
#include "blv_fid.h"
#include "blv_fid_pending_testing.h"
#include "zvrt.h"

namespace {

struct FidState {
    uint32_t calls;
    blv_fid_pending_call last;
};
FidState g_fid;

}  // namespace

extern "C" {

int32_t blv_fid_handler(uint32_t id, uint32_t word0, uint32_t word1, uint32_t word2) {
    const uint32_t saved = zvrt_intlock_save();
    ++g_fid.calls;
    g_fid.last = {id, word0, word1, word2};
    zvrt_intlock_restore(saved);
    return -1;
}

uint32_t blv_fid_pending_calls(blv_fid_pending_call *last) {
    const uint32_t saved = zvrt_intlock_save();
    if (last != nullptr) *last = g_fid.last;
    const uint32_t n = g_fid.calls;
    zvrt_intlock_restore(saved);
    return n;
}

}  // extern "C"
