// Stand-in for the secure-call client until it is built: the newer
// register-based convention answers the legacy call (-2), register-based
// calls are only recorded, the download-mode preference is only
// remembered, and the download-mode register is written directly, as the
// secure world would write it for the secure register write.
#include "blv_reset.h"
#include "dog.h"
#include "hw_io.h"
#include "scm.h"
#include "scm_pending_testing.h"
#include "zvrt.h"

namespace {

constexpr uint32_t kDloadMagic = 0x10;
constexpr uint32_t kDloadRegister = 0x0193D100;

struct ScmState {
    uint32_t dload_mode;
    uint32_t dload_magic;
    uint32_t last_call_id;
    scm_call_args last_args;
    uint32_t log[32];
    uint32_t logged;
    uint32_t refused;
};
ScmState g_scm;

}  // namespace

extern "C" {

int scm_call(uint32_t, uint32_t, const void *, uint32_t, void *, uint32_t) { return -2; }

// The secure world takes every register-based call but the one a test
// has it refuse.
int scm_call2(uint32_t call_id, scm_call_args *args) {
    if (args == nullptr) return -16;
    const uint32_t saved = zvrt_intlock_save();
    g_scm.last_call_id = call_id;
    g_scm.last_args = *args;
    g_scm.log[g_scm.logged % 32] = call_id;
    ++g_scm.logged;
    const bool refuse = g_scm.refused != 0 && g_scm.refused == call_id;
    zvrt_intlock_restore(saved);
    return refuse ? -1 : 0;
}
void scm_dload_mode_set(uint32_t mode) { g_scm.dload_mode = mode; }
uint32_t scm_dload_mode_get(void) { return g_scm.dload_mode; }
void dload_clear_magic(void) {
    g_scm.dload_magic = 0;
    out_dword(kDloadRegister, 0);
}
void dload_write_magic_atomic(void) {
    g_scm.dload_magic = kDloadMagic;
    out_dword(kDloadRegister, kDloadMagic);
}

void dload_enter_and_reset(void) {
    dload_write_magic_atomic();
    pmic_wdog_disarm();
    blv_zv_reset_config_set(BLV_RESET_WARM);
    zvrt_intlock_save();
    dog_force_bite();
}

uint32_t scm_pending_dload_magic(void) { return g_scm.dload_magic; }

uint32_t scm_pending_calls(uint32_t *ids, uint32_t max) {
    const uint32_t saved = zvrt_intlock_save();
    const uint32_t n = g_scm.logged < 32 ? g_scm.logged : 32;
    for (uint32_t i = 0; i < n && i < max && ids; ++i) ids[i] = g_scm.log[(g_scm.logged - n + i) % 32];
    zvrt_intlock_restore(saved);
    return n;
}

void scm_pending_calls_clear(void) {
    const uint32_t saved = zvrt_intlock_save();
    g_scm.logged = 0;
    zvrt_intlock_restore(saved);
}

void scm_pending_refuse(uint32_t call_id) { g_scm.refused = call_id; }

uint32_t scm_pending_last_call(scm_call_args *args) {
    if (args != nullptr) *args = g_scm.last_args;
    return g_scm.last_call_id;
}

}  // extern "C"
