// Stand-in for the secure-call client until it is built: the newer
// register-based convention answers the legacy call (-2), register-based
// calls are only recorded, the download-mode
// preference is only remembered, and the download-mode register is a word
// of this file (there is no secure world to write it).
#include "dog.h"
#include "scm.h"
#include "scm_pending_testing.h"
#include "zvrt.h"

namespace {

constexpr uint32_t kDloadMagic = 0x10;

struct ScmState {
    uint32_t dload_mode;
    uint32_t dload_magic;
    uint32_t last_call_id;
    scm_call_args last_args;
};
ScmState g_scm;

}  // namespace

extern "C" {

int scm_call(uint32_t, uint32_t, const void *, uint32_t, void *, uint32_t) { return -2; }

// The secure world takes every register-based call.
int scm_call2(uint32_t call_id, scm_call_args *args) {
    if (args == nullptr) return -16;
    g_scm.last_call_id = call_id;
    g_scm.last_args = *args;
    return 0;
}
void scm_dload_mode_set(uint32_t mode) { g_scm.dload_mode = mode; }
uint32_t scm_dload_mode_get(void) { return g_scm.dload_mode; }
void dload_clear_magic(void) { g_scm.dload_magic = 0; }
void dload_write_magic_atomic(void) { g_scm.dload_magic = kDloadMagic; }

void dload_enter_and_reset(void) {
    g_scm.dload_magic = kDloadMagic;
    zvrt_intlock_save();
    dog_force_bite();
}

uint32_t scm_pending_dload_magic(void) { return g_scm.dload_magic; }

uint32_t scm_pending_last_call(scm_call_args *args) {
    if (args != nullptr) *args = g_scm.last_args;
    return g_scm.last_call_id;
}

}  // extern "C"
