// The call tables the rows of the dss_netapp group share.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include "dss_netapp.h"
#include "multi_app.h"
#include "zvapi_dss.h"
#include "zvcli.h"
#include "zvrt.h"

namespace dss_netapp {

constexpr uint32_t kFilterSlots = 255;
constexpr uint32_t kApnMax = 150;

struct dss_call_record {
    zvapi_DSS_Hndl_t handle;
    char tech[8];
    char family[10];
    uint32_t profile;
    char apn[kApnMax + 1];
    uint8_t dss_call_status;
    zvrt_mutex lock;
    uint8_t filter_flag;
    uint32_t filter_count;
    uint32_t filter_handles[kFilterSlots];
};

extern zvcli_group_handle group;

#define DSS_PRINTF(...) zvcli_printf(dss_netapp::group, __VA_ARGS__)

using multi_app::WordsRelease;

// The application's table once "InitTest" ran; null (after printing the
// not-initialised line) otherwise, or for an application id out of range.
dss_call_record *initialised_table(uint32_t app_id);

// The entry named by the word (an integer 1..20 whose entry holds a
// handle), or null.
dss_call_record *call_at(dss_call_record *table, const zvcli_parameter &word);

// The word's text, "" for none.
inline const char *text_of(const zvcli_parameter &p) { return p.text != nullptr ? p.text : ""; }

}  // namespace dss_netapp
