// Private state of the log service, shared by the records, the masks and
// the host's commands.
#pragma once

#include <atomic>
#include <cstdint>

#include "diag_osal.h"
#include "log.h"
#include "msg.h"

MSG_SSID_REGISTER(MSG_SSID_DIAG);

namespace log_internal {

constexpr uint32_t kEquipMasked = 14;           // equipment 0..13 have masks
constexpr uint32_t kFwdAreaBytes = LOG_FWD_ITEMS / 8;
constexpr uint8_t kFwdUnset = 0, kFwdAllOff = 1, kFwdAllOn = 2, kFwdList = 3;
constexpr uint8_t kStateOff = 0, kStateReady = 1, kStateFlushing = 2, kStateStopping = 3;

struct OnDemand {
    uint16_t code;
    log_on_demand_handler fn;
};

struct State {
    std::atomic<uint8_t> state;
    uint16_t highest[LOG_EQUIP_COUNT];
    uint16_t offset[LOG_EQUIP_COUNT];
    // Stream 1's run-time mask, and the OR over the streams that
    // log_status reads.
    std::atomic<uint8_t> mask[LOG_MASK_BYTES];
    std::atomic<uint8_t> or_mask[LOG_MASK_BYTES];
    // The masks sent to the peripherals.
    uint8_t fwd_status;
    uint8_t fwd[LOG_EQUIP_COUNT][kFwdAreaBytes];
    uint16_t fwd_items[LOG_EQUIP_COUNT];   // items kept so far (at most 4,000)
    bool fwd_changed[LOG_EQUIP_COUNT];
    std::atomic<const void *> last_committed;
    uint32_t range_updates;
    osal_crit_sect_t on_demand_cs, preset_cs;
    OnDemand on_demand[LOG_ON_DEMAND_SLOTS];   // log_on_demand_table
    uint32_t on_demand_count;
};

extern State g;

inline uint8_t equip_of(uint16_t code) { return uint8_t(code >> 12); }
inline uint16_t item_of(uint16_t code) { return uint16_t(code & 0xFFF); }
inline uint32_t equip_bytes(uint8_t e) { return g.highest[e] / 8u + 1u; }

// The valid items compiled in for an equipment: bit i of byte i/8, least
// significant bit first, equip_bytes(e) bytes.
void valid_items(uint8_t equipment, uint8_t *out);
// A run-time mask change of bytes [first, first + count): the OR copy and
// the vote follow; for the host's commands the change is announced and
// forwarded.
void mask_changed(uint32_t first, uint32_t count, bool announce);
// The run-time bit of code in stream 1's mask (with the range checks).
bool enabled_for_alloc(uint16_t code);
// Sets item i of equipment e in the run-time mask.
void set_item(uint8_t e, uint32_t item, bool on);
// Sets or clears item i of e in the forwarding mask (list status).
void set_fwd_item(uint8_t e, uint32_t item, bool on);

// The host's commands (log_cmds.cpp).
void cmds_register();
// The user modules' service numbers of this service (its _module.cpp).
void module_register();

}  // namespace log_internal
