// The decoders of the modem's SIM and cell records: the first byte picks
// the decoder (0 ICCID, 1 IMSI, 2 MCC, 3 MNC) and the output size; the
// rest is the record, in a buffer of exactly its size. A first byte of
// 0xC0 and above instead decodes the rest as one of the messages the
// helper clients read (its low four bits pick which), and checks that
// the counts and texts decoded stay within their fields.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "dms_v01.h"
#include "iotapp_zvmi.h"
#include "nas_v01.h"
#include "uim_v01.h"
#include "wds_v01.h"

namespace {

// The size handed to the decoder is that of T, so c must point at the message struct itself; a
// unique_ptr is passed through get().
template <typename T>
bool decode(const zvmi_idl_service_object *svc, uint32_t type, uint16_t msg, const std::vector<uint8_t> &b, T *c) {
    return zvmi_idl_message_decode(svc, type, msg, b.data(), uint32_t(b.size()), c, sizeof *c) == 0;
}

// The search stops at the field's size, so a text without a terminator is reported instead of
// being read past its end.
void terminated(const char *s, size_t size) {
    if (memchr(s, '\0', size) == nullptr) abort();
}

// Messages without a checked count or text are decoded just for the sanitizers to watch, and their
// result is ignored. Picks 7 and 9 to 15 all land in the default case.
void message(uint8_t pick, const std::vector<uint8_t> &b) {
    const zvmi_idl_service_object *nas = NAS_V01_SERVICE_OBJECT(), *wds = WDS_V01_SERVICE_OBJECT(),
                                  *dms = DMS_V01_SERVICE_OBJECT();
    switch (pick & 15) {
        case 0: {
            nas_get_network_time_resp_msg_v01 r{};
            decode(nas, ZVMI_IDL_RESPONSE, ZVMI_NAS_GET_NETWORK_TIME_REQ, b, &r);
            break;
        }
        case 1: {
            nas_get_cell_loc_info_resp_msg_v01 r{};
            decode(nas, ZVMI_IDL_RESPONSE, ZVMI_NAS_GET_CELL_LOC_INFO_REQ, b, &r);
            break;
        }
        case 2: {
            nas_get_sys_sel_pref_resp_msg_v01 r{};
            // The count means something only after a successful decode with its valid flag set; a
            // count equal to the maximum is allowed.
            if (decode(nas, ZVMI_IDL_RESPONSE, ZVMI_NAS_GET_SYS_SEL_PREF_REQ, b, &r) && r.rat_order_valid != 0 &&
                r.rat_order_len > ZVMI_NAS_RAT_ORDER_MAX)
                abort();
            break;
        }
        case 3: {
            nas_get_edrx_resp_msg_v01 r{};
            decode(nas, ZVMI_IDL_RESPONSE, ZVMI_NAS_GET_EDRX_REQ, b, &r);
            break;
        }
        case 4: {
            auto r = std::make_unique<wds_list_apns_resp_v01>();
            *r = {};
            if (decode(wds, ZVMI_IDL_RESPONSE, ZVMI_WDS_LIST_APNS_REQ, b, r.get()) && r->list_valid != 0) {
                // This has to come before the loop, which uses list_len as its bound and would
                // otherwise read past the array.
                if (r->list_len > ZVMI_WDS_APN_LIST_MAX) abort();
                for (uint32_t i = 0; i < r->list_len; ++i) terminated(r->list[i].name, sizeof r->list[i].name);
            }
            break;
        }
        case 5: {
            auto r = std::make_unique<wds_apn_req_v01>();
            *r = {};
            // The texts are checked without asking whether the message carried them: the struct
            // was zeroed before, so a field the decoder leaves alone is an empty, terminated text.
            if (decode(wds, ZVMI_IDL_REQUEST, ZVMI_WDS_MODIFY_APN_REQ, b, r.get())) {
                terminated(r->name, sizeof r->name);
                terminated(r->user, sizeof r->user);
                terminated(r->password, sizeof r->password);
            }
            break;
        }
        case 6: {
            wds_query_apn_resp_v01 r{};
            decode(wds, ZVMI_IDL_RESPONSE, ZVMI_WDS_QUERY_APN_REQ, b, &r);
            break;
        }
        case 8: {
            uim_get_card_status_resp_msg_v01 r{};
            if (decode(UIM_V01_SERVICE_OBJECT(), ZVMI_IDL_RESPONSE, ZVMI_UIM_GET_CARD_STATUS_REQ, b, &r) &&
                r.apps_valid != 0 && r.apps_len > ZVMI_UIM_APPS_MAX)
                abort();
            break;
        }
        default: {
            dms_psm_cfg_change_ind_msg_v01 r{};
            decode(dms, ZVMI_IDL_INDICATION, ZVMI_DMS_PSM_CFG_CHANGE_IND, b, &r);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    // A one-byte input gives an empty record, whose data() may be null; the ICCID and IMSI
    // decoders are then called with length 0.
    const std::vector<uint8_t> record(data + 1, data + size);
    if (pick >= 0xC0) {
        message(pick, record);
        return 0;
    }
    // Bits 0 and 1 pick the decoder and the bits above give a size from 1 to 40. For 0x4D the pick
    // is 1, the IMSI, and 0x4D >> 2 is 19, so the buffer has 20 bytes.
    const uint32_t out_size = 1 + (pick >> 2) % 40;
    // Allocated at exactly out_size, so a write one byte past it is caught.
    std::vector<char> out(out_size);
    switch (pick & 3) {
        case 0: {
            const int n = iotapp_iccid_decode(record.data(), uint32_t(record.size()), out.data(), out_size);
            // This decoder may not refuse: a negative result aborts even for an empty record or a
            // one-byte buffer. The length is compared with out_size before it is used as an index,
            // so the order of the tests matters.
            if (n < 0 || n > 30 || uint32_t(n) >= out_size || out[size_t(n)] != '\0') abort();
            break;
        }
        case 1: {
            const int n = iotapp_imsi_decode(record.data(), uint32_t(record.size()), out.data(), out_size);
            // Here a negative result is a permitted refusal. Otherwise at most 15 digits may come
            // back, and they must fit together with their terminator.
            if (n > 15 || (n >= 0 && (uint32_t(n) >= out_size || out[size_t(n)] != '\0'))) abort();
            break;
        }
        default: {
            // The PLMN decoder is given no length, so a record shorter than three bytes must not
            // reach it.
            if (record.size() < 3) return 0;
            // Room for three digits and the terminator; out and out_size play no part in this
            // case.
            char text[4];
            const int n = iotapp_plmn_decode(record.data(), (pick & 3) == 3, text);
            if (n > 3 || (n >= 0 && strlen(text) != size_t(n))) abort();
        }
    }
    return 0;
}
