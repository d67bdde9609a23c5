// State of the composition selection: the platform record, the settings and
// the chosen composition with its instance map.
#pragma once

#include "hsu_conf_sel.h"
#include "msg.h"

// USB start-up messages carry no subsystem id of their own.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace hsu_conf_sel {

struct NvRow {
    uint32_t index;
    const char *path;
    uint32_t default_value;
    uint32_t value;
    uint32_t size;
};

struct State {
    hsu_platform_record platform;
    uint32_t default_selection;
    NvRow nv[HSU_NV_ROWS];
    bool lpm_enabled;
    const hsu_composition_row *current;
    uint8_t instances[HSU_FUNC_CODES];
};
State &state();
// Makes a record of the table the chosen one, as if detected (tests of
// boards that detection never chooses).
void use_platform_record(uint32_t record);

}  // namespace hsu_conf_sel
