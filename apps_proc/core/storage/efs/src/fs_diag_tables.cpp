// The host's file access registered with the diagnostic service: the
// subsystem-62 table and the plain command 89, each answered by
// fs_diag_handle into a buffer and copied into a response packet.
#include <string.h>

#include "diag.h"
#include "diagpkt.h"
#include "fs_diag.h"
#include "fs_diag_internal.h"

namespace {

uint8_t g_rsp[FS_DIAG_RSP_MAX];

void *answer(void *request, uint16_t length) {
    uint8_t error = 0;
    const uint32_t n = fs_diag_handle(request, length, g_rsp, sizeof g_rsp, &error);
    if (error != 0) return diagpkt_err_rsp(error, request, length);
    if (n == 0) return nullptr;
    void *rsp = diagpkt_alloc(g_rsp[0], n);
    if (rsp == nullptr) return nullptr;
    memcpy(rsp, g_rsp, n);
    return rsp;
}

const diagpkt_user_table_entry_type kSubsysRows[] = {
    {0, 21, answer, 0},
    {26, 27, answer, 0},
    {29, 53, answer, 0},
    {57, 58, answer, 0},
};
// One handler for command 89 too (fs_diag_cmd89), the sub-operation picks.
const diagpkt_user_table_entry_type kPlainRows[] = {{FS_DIAG_PLAIN_CMD, FS_DIAG_PLAIN_CMD, answer, 0}};

diagpkt_user_table_type g_subsys = {0,  DIAGPKT_NO_SUBSYS, FS_DIAG_SUBSYS_ID, 4, DIAGPKT_PROC_UNSET,
                                    0,  DIAGPKT_NOT_MODULE, kSubsysRows};
diagpkt_user_table_type g_plain = {0,  DIAGPKT_NO_SUBSYS, DIAGPKT_NO_SUBSYS, 1, DIAGPKT_PROC_UNSET,
                                   0,  DIAGPKT_NOT_MODULE, kPlainRows};

}  // namespace

extern "C" void fs_diag_init(void) {
    fs_diag_forget();
    diagpkt_tbl_reg_local(&g_subsys);
    diagpkt_tbl_reg_local(&g_plain);
}
