// The version packet of the image-version table in shared memory (item
// 469): subsystem 99, command 0. The table is registered for this processor,
// so the host reaches it like any command of the service.
#include <cstring>

#include "diag.h"
#include "diagpkt.h"
#include "smem.h"

namespace {

constexpr uint8_t kSubsys = 99;
constexpr uint16_t kCmd = 0;
constexpr smem_item_id kImageVersionItem = 469;
constexpr uint16_t kTableBytes = 2048;   // what the packet carries of the item
constexpr uint16_t kRequestBytes = 5;    // the header and a 0

const uint8_t *g_table;

void *version_packet(void *request, uint16_t length) {
    const auto *req = static_cast<const uint8_t *>(request);
    if (length != kRequestBytes) return diagpkt_err_rsp(DIAG_BAD_LEN_F, request, length);
    if (req[4] != 0 || g_table == nullptr) return diagpkt_err_rsp(DIAG_BAD_PARM_F, request, length);
    auto *rsp = static_cast<uint8_t *>(diagpkt_subsys_alloc(kSubsys, kCmd, 4u + 2u + kTableBytes));
    if (rsp == nullptr) return nullptr;
    rsp[4] = uint8_t(kTableBytes & 0xFF);
    rsp[5] = uint8_t(kTableBytes >> 8);
    std::memcpy(rsp + 6, g_table, kTableBytes);
    return rsp;
}

const diagpkt_user_table_entry_type kEntries[] = {{kCmd, kCmd, version_packet, 0}};
diagpkt_user_table_type g_reg = {0, 255, kSubsys, 1, DIAGPKT_PROC_LOCAL, 0, DIAGPKT_NOT_MODULE, kEntries};

}  // namespace

extern "C" {

void version_diagpkt_table_register(const uint8_t *table) {
    if (table == nullptr) return;
    g_table = table;
    diagpkt_tbl_reg(&g_reg);
}

void version_diagpkt(void) {
    uint32_t size = 0;
    const void *item = smem_get_addr(kImageVersionItem, &size);
    if (item != nullptr && size >= kTableBytes) version_diagpkt_table_register(static_cast<const uint8_t *>(item));
}

}  // extern "C"
