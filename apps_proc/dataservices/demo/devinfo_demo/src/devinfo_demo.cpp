// The "devinfo" work of the Net group: both generations of the
// device-information interface, one item per command, and the indication
// callbacks. Runs on the demo application task the command was queued to.
#include "devinfo_demo.h"

#include <stdlib.h>
#include <string.h>

#include "multi_app.h"

namespace {

using multi_app::WordsRelease;

// Sizes the handle slots and both callback tables. Raising it needs a further callback of each
// generation, since a table entry left out would be a null pointer.
constexpr uint32_t kApps = 2;
constexpr uint8_t kNetworkIndication = ZVAPI_DEVICE_INFO_NETWORK_IND_E;
// Upper bound for a SetItem's values: cmd_set_item keeps this many, and value_option accepts the
// digits 1 to 5 to match.
constexpr uint32_t kSetValues = 5;

// State shared by the commands and the callbacks. A slot is 0 until init2 stores a handle in it
// and 0 again once release2 succeeds; the other second-generation commands read it to decide
// whether they may call the service.
struct DevinfoState {
    zvcli_group_handle group = nullptr;
    zvapi_Device_Info_Hndl_t devinfo_handles[kApps] = {};
};
DevinfoState g_devinfo;

// Every print of the group goes through here: formats come from the tables
// below, never from typed words.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
template <typename... Args>
void say(const char *format, Args... args) {
    // A format taken from a table cannot be checked against its arguments at compile time, so
    // callers must match them by hand: int for %d, long long for %lld, a C string for %s.
    zvcli_printf(g_devinfo.group, format, args...);
}
#pragma GCC diagnostic pop

// The text is an argument and not the format, so a percent sign in it prints as it stands. Use
// this for finished text and say() where something has to be filled in.
void line(const char *text) { zvcli_printf(g_devinfo.group, "%s", text); }

// Compares whole words with case, so "get" does not also catch "get1". A word without text matches
// nothing.
bool word_is(const zvcli_parameter &p, const char *w) { return p.text != nullptr && strcmp(p.text, w) == 0; }

// Null for an application number beyond the slots, so callers test the pointer before use.
// handle_of answers 0 for the same numbers, which the commands treat as not initialized.
zvapi_Device_Info_Hndl_t *slot(uint32_t app) { return app < kApps ? &g_devinfo.devinfo_handles[app] : nullptr; }
zvapi_Device_Info_Hndl_t handle_of(uint32_t app) { return app < kApps ? g_devinfo.devinfo_handles[app] : 0; }

// Joins the two halves of the service's integer. The high half is widened to 64 bits first, as a
// shift by 32 needs the wider type. High 1 and low 2 give 4294967298.
int64_t integer_of(const zvapi_Device_Info_t &r) {
    return static_cast<int64_t>(static_cast<uint64_t>(r.u.valueint.high) << 32 | r.u.valueint.low);
}

// A zeroed record from the heap, freed with the holder.
struct Record {
    // Null when memory runs out, so a command tests r before it calls the service or text().
    // Because the record starts zeroed, a field the service leaves alone reads as 0 and not as old
    // heap content.
    zvapi_Device_Info_t *r = static_cast<zvapi_Device_Info_t *>(calloc(1, sizeof(zvapi_Device_Info_t)));
    ~Record() { free(r); }
    Record() = default;
    // Copying is ruled out because two holders would free the same record.
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;
    // The text the service left, always ended within the record.
    const char *text() const {
        // The const of the method covers the pointer, not the record behind it, so this write is
        // allowed. A text that fills the whole buffer loses its last character to the terminator;
        // a shorter, ended one reads the same as before.
        r->u.valuebuf.buf[ZVAPI_DEVICE_INFO_TEXT_MAX - 1] = '\0';
        return r->u.valuebuf.buf;
    }
};

// ---- commands without an item ----------------------------------------------------

void (*const kCb1[kApps])(const zvapi_Device_Info_t *) = {zvcli_device_info_cb_app1, zvcli_device_info_cb_app2};
// Indexed by application number like kCb1, so the order matters: entry 0 is the app1 callback.
// Neither callback type is passed the application number, which is why each application needs a
// function of its own.
void (*const kCb2[kApps])(zvapi_Device_Info_Hndl_t, const zvapi_Device_Info_t *) = {zvcli_device_info_cb2_app1,
                                                                                   zvcli_device_info_cb2_app2};

// The first generation hands back no handle, so nothing is stored in g_devinfo. Extra words are
// answered with the usage before the service is touched.
int32_t cmd_init(uint32_t more, uint32_t app) {
    if (more != 0) {
        line("init_device_info : Usage: [-app <app_id>] init , Device Info CLI INIT command\n");
        return 2;
    }
    int32_t r = zvapi_Device_Info_Init();
    if (r != 0) {
        say("init_device_info : zvapi_Device_Info_Init returned error %d\n", r);
        return 1;
    }
    // The range test comes first because it guards the kCb1 index. An application number outside
    // the table skips the registration and still ends in success.
    if (app < kApps && (r = zvapi_Device_Info_Set_Callback(kNetworkIndication, kCb1[app])) != 0) {
        say("init_device_info : zvapi_Device_Info_Set_Callback returned error %d\n", r);
        return 1;
    }
    line("init_device_info : INIT successfull\n");
    return 0;
}

// Unlike cmd_init, this leaves a handle in the application's slot, which the commands "get",
// "get2", "set", "release2" and "reset2" then work with.
int32_t cmd_init2(uint32_t more, uint32_t app) {
    if (more != 0) {
        line("init_device_info : Usage: [-app <app_id>] init2 , Device Info CLI INIT2 command\n");
        return 2;
    }
    zvapi_Device_Info_Hndl_t h = 0;
    int32_t r = zvapi_Device_Info_Init2(&h);
    if (r != 0) {
        say("init_device_info2 : zvapi_Device_Info_Init2 returned error %d\n", r);
        return 1;
    }
    // A handle already there is overwritten: the service keeps it open.
    if (zvapi_Device_Info_Hndl_t *s = slot(app)) *s = h;
    // The handle is already in its slot at this point. If the registration fails, the command
    // returns 1, but release2 still finds the handle and can close it.
    if (app < kApps && (r = zvapi_Device_Info_Set_Callback2(h, kNetworkIndication, kCb2[app])) != 0) {
        say("init_device_info2 : zvapi_Device_Info_Set_Callback2 returned error %d\n", r);
        return 1;
    }
    line("init_device_info2 : INIT successfull\n");
    return 0;
}

// Reads item 0 for both "get1" and "get2"; second selects the interface and the texts. Only Get2
// takes a handle, so the first generation goes ahead without looking at h.
int32_t cmd_get_build(uint32_t more, uint32_t app, bool second) {
    const char *who = second ? "get_device_info2" : "get_device_info";
    const zvapi_Device_Info_Hndl_t h = handle_of(app);
    // Tested before the word count: "get2 x" with no handle reports the missing init and not the
    // usage. The result is 0, so the reminder does not count as a failure.
    if (second && h == 0) {
        line("get_device_info2 : Device info not initialized, Please do init first \n");
        return 0;
    }
    if (more != 0) {
        say("%s : Usage: [-app <app_id>] get , Device Info CLI %s command\n", who, second ? "GET2" : "GET");
        return 2;
    }
    Record rec;
    if (rec.r == nullptr) {
        say("%s : malloc failed while allocating zvapi_Device_Info_t\n", who);
        return 1;
    }
    // The Record keeps ownership of the memory and frees it on both returns below, so no path here
    // needs its own free.
    const int32_t r = second ? zvapi_Device_Info_Get2(h, 0, rec.r) : zvapi_Device_Info_Get(0, rec.r);
    if (r != 0) {
        say("%s : %s returned error %d\n", who, second ? "zvapi_Device_Info_Get2" : "zvapi_Device_Info_Get", r);
        return 1;
    }
    say("%s: %s \n", who, rec.text());
    return 0;
}

// "release", "release2", "reset", "reset2".
int32_t cmd_end(uint32_t more, uint32_t app, bool reset, bool second) {
    const char *who = reset ? (second ? "reset_device_info2" : "reset_device_info")
                            : (second ? "release_device_info2" : "release_device_info");
    zvapi_Device_Info_Hndl_t *s = slot(app);
    // The null test must come first, because slot() has no pointer for an unknown application.
    // Past this check s points to a nonzero handle whenever second is true, and the calls below
    // rely on that when they read *s.
    if (second && (s == nullptr || *s == 0)) {
        // The reset's text has two blanks before its line end.
        say("%s : Device info not initialized, Please do init first %s\n", who, reset ? " " : "");
        return 0;
    }
    if (more != 0) {
        say("%s : Usage: [-app <app_id>] get , Device Info CLI %s command\n", who,
            reset ? (second ? "RESET2" : "RESET") : (second ? "RELEASE2" : "RELEASE"));
        return 2;
    }
    // Holds just the name for the error line. It has to be chosen by the same conditions as the
    // call that follows, or the report would name the wrong function.
    const char *call = reset ? (second ? "zvapi_Device_Info_Reset2" : "zvapi_Device_Info_Reset")
                             : (second ? "zvapi_Device_Info_Release2" : "zvapi_Device_Info_Release");
    const int32_t r = reset ? (second ? zvapi_Device_Info_Reset2(*s) : zvapi_Device_Info_Reset())
                            : (second ? zvapi_Device_Info_Release2(*s) : zvapi_Device_Info_Release());
    if (r != 0) {
        say("%s : %s returned error %d\n", who, call, r);
        return 1;
    }
    // Cleared only once the service has accepted the release, so later commands print the init
    // reminder and do not use a closed handle. After a failed release the handle stays and
    // release2 can be tried again; a reset keeps it too.
    if (second && !reset) *s = 0;
    say("%s : %s Successfully\n", who, reset ? "RESET" : "RELEASED");
    return 0;
}

// ---- "get" with an item ---------------------------------------------------------

enum class Form { list, text, integer, small, bat_stat, rccs, bearer, app_priority, loaded_tech };

// One row for each word accepted after "get". The form tells print_value which part of the
// record's union to read, and so which arguments the out format must take: list two %d, text one
// %s, integer one %lld, small one %d. A mismatch compiles without complaint and prints garbage or
// worse.
struct GetItem {
    const char *word;
    uint8_t id;
    Form form;
    // Null for bat_stat, rccs, bearer, app_priority and loaded_tech, whose lines print_value picks
    // by the value itself.
    const char *out;       // the value's line (list: per entry)
    // A format with one %d, printed through say(). The three texts after it go through line() and
    // are printed literally, so they cannot hold placeholders.
    const char *error;     // with the service's result
    const char *alloc;     // null: the common text
    const char *usage;     // null: the common text with the word
    const char *not_init;  // null: the common text
};

// Shared by the rows whose error line names the service call and not the item.
constexpr const char *kErr2 = "get_device_info2 : zvapi_Device_Info_Get2 returned error %d\n";
constexpr const char *kAppPriorityNotInit =
    "get_device_info_app_priority : Device info not initialized, Please do init first \n";
constexpr const char *kLoadedTechNotInit =
    "get_device_info_loaded_tech : Device info not initialized, Please do init first \n";

// Searched from the top for an exact word, so the row order has no effect while the words stay
// distinct. A new item of an existing form needs only a row. For example "get roam" finds id 30
// with form integer, and a record with high 0 and low 1 prints "get_device_info_roaming: 1".
const GetItem kGetItems[] = {
    {"mode", 43, Form::list, "get_device_info_mode[%d]: %d \n",
     "get_device_info_mode : zvapi_Device_Info_Get2 returned error %d\n", nullptr, nullptr, nullptr},
    {"ciot", 40, Form::list, "get_device_info_ciot_mode[%d]: %d \n",
     "get_device_info_ciot_mode : zvapi_Device_Info_Get2 returned error %d\n", nullptr, nullptr, nullptr},
    {"m1", 41, Form::list, "get_device_info_m1band[%d]: %d \n",
     "get_device_info_m1band : zvapi_Device_Info_Get2 returned error %d\n", nullptr, nullptr, nullptr},
    {"nb1", 42, Form::list, "get_device_info_nb1band[%d]: %d \n",
     "get_device_info_nb1band : zvapi_Device_Info_Get2 returned error %d\n", nullptr, nullptr, nullptr},
    {"acq", 44, Form::list, "get_device_info_acq_order[%d]: %d \n",
     "get_device_info_acq_order : zvapi_Device_Info_Get2 returned error %d\n", nullptr, nullptr, nullptr},
    {"model", 5, Form::text, "get_device_info_model_id: %s \n", "zvapi_Device_Info_model_id returned error %d\n",
     nullptr, "get_device_info2 : Usage: [-app <app_id>] get model, Device Info CLI GET2 command\n", nullptr},
    {"roam", 30, Form::integer, "get_device_info_roaming: %lld \n", kErr2, nullptr, nullptr, nullptr},
    {"imei", 1, Form::text, "get_device_info_imei: %s \n", kErr2, nullptr, nullptr, nullptr},
    {"imsi", 2, Form::text, "get_device_info_imsi:%s \n", kErr2, nullptr, nullptr, nullptr},
    {"os", 3, Form::text, "get_device_info_os:%s \n", kErr2, nullptr, nullptr, nullptr},
    {"manu", 4, Form::text, "get_device_info_manufacturer:%s \n", kErr2, nullptr,
     "get_device_info2 : Usage: [-app <app_id>] get manu, Device Info CLI GET2 command\n", nullptr},
    {"bat_stat", 6, Form::bat_stat, nullptr, kErr2, nullptr, nullptr, nullptr},
    {"percent", 7, Form::small, "get_device_info_battery_percentage:%d \n",
     "get_device_info_battery_percentage : zvapi_Device_Info_Get2 returned error %d\n", nullptr, nullptr, nullptr},
    {"iccid", 9, Form::text, "get_device_info_iccid:%s \n",
     "get_device_info_iccid : zvapi_Device_Info_Get2 returned error %d\n", nullptr, nullptr, nullptr},
    {"time", 8, Form::integer, "get_device_info_time_zone: %lld \n",
     "get_device_info_time_zone : zvapi_Device_Info_Get2 returned error %d\n",
     "get_device_info_time_zone : malloc failed while allocating zvapi_Device_Info_t\n", nullptr, nullptr},
    {"4g", 10, Form::integer, "get_device_info_4g_sig: %lld \n",
     "get_device_info_4g_sig : zvapi_Device_Info_Get2 returned error %d\n",
     "get_device_info_4g_sig : malloc failed while allocating zvapi_Device_Info_t\n", nullptr, nullptr},
    {"base", 11, Form::integer, "get_device_info_base_id: %lld \n",
     "get_device_info_base_id : zvapi_Device_Info_Get2 returned error %d\n",
     "get_device_info_base_id : malloc failed while allocating zvapi_Device_Info_t\n", nullptr, nullptr},
    {"mnc", 13, Form::text, "get_device_info_mnc:%s \n",
     "get_device_info_mnc : zvapi_Device_Info_Get2 returned error %d\n", nullptr, nullptr, nullptr},
    {"mcc", 12, Form::text, "get_device_info_mcc:%s \n",
     "get_device_info_mcc : zvapi_Device_Info_Get2 returned error %d\n", nullptr, nullptr, nullptr},
    {"mdn", 15, Form::text, "get_device_info_mdn:%s \n",
     "get_device_info_mdn : zvapi_Device_Info_Get2 returned error %d\n", nullptr, nullptr, nullptr},
    {"srv", 14, Form::integer, "get_device_info_service_state: %lld \n",
     "get_device_info_service_state : returned error %d\n",
     "get_device_info_service_state : malloc failed while allocating zvapi_Device_Info_t\n",
     "get_device_info2 : Usage: [-app <app_id>] get srv, Device Info CLI GET2 command\n", nullptr},
    {"tac", 16, Form::integer, "get_device_info_tac: %lld \n", "get_device_info_tac : returned error %d\n",
     "get_device_info_tac : malloc failed while allocating zvapi_Device_Info_t\n", nullptr, nullptr},
    {"cell", 17, Form::integer, "get_device_info_cell_id: %lld \n", "get_device_info_cell_id : returned error %d\n",
     "get_device_info_cell_id : malloc failed while allocating zvapi_Device_Info_t\n",
     "get_device_info2 : Usage: [-app <app_id>] get cell, Device Info CLI GET2 command\n", nullptr},
    {"rccs", 18, Form::rccs, nullptr, "get_device_info_rccs : returned error %d\n",
     "get_device_info_rccs : malloc failed while allocating zvapi_Device_Info_t\n", nullptr, nullptr},
    {"emms", 19, Form::integer, "get_device_info_emms: %lld \n", "get_device_info_emms : returned error %d\n",
     "get_device_info_emms : malloc failed while allocating zvapi_Device_Info_t\n", nullptr, nullptr},
    {"rsrq", 22, Form::integer, "get_device_info_rsrq: %lld \n", "get_device_info_rsrq : returned error %d\n",
     "get_device_info_rsrq : malloc failed while allocating zvapi_Device_Info_t\n", nullptr, nullptr},
    {"pci", 21, Form::integer, "get_device_info_pci: %lld \n", "get_device_info_pci : returned error %d\n",
     "get_device_info_pci : malloc failed while allocating zvapi_Device_Info_t\n", nullptr, nullptr},
    {"earfcn", 23, Form::integer, "get_device_info_earfcn: %lld \n", "get_device_info_earfcn : returned error %d\n",
     "get_device_info_earfcn : malloc failed while allocating zvapi_Device_Info_t\n", nullptr, nullptr},
    {"sim", 34, Form::integer, "get_device_info_sim_state: %lld \n", "get_device_info_sim_state : returned error %d\n",
     "get_device_info_sim_state : malloc failed while allocating zvapi_Device_Info_t\n", nullptr, nullptr},
    {"chip", 32, Form::text, "get_device_info_chip_id:%s \n", kErr2, nullptr, nullptr, nullptr},
    {"power", 31, Form::text, "get_device_info_last_power_on:%s \n", kErr2, nullptr, nullptr, nullptr},
    {"net", 29, Form::integer, "get_device_info_net_ind: %lld \n", "get_device_info_net_ind : returned error %d\n",
     "get_device_info_net_ind : malloc failed while allocating zvapi_Device_Info_t\n", nullptr, nullptr},
    {"bearer", 35, Form::bearer, nullptr, "get_device_info_net_bearer : returned error %d\n",
     "get_device_info_net_bearer : malloc failed while allocating zvapi_Device_Info_t\n", nullptr, nullptr},
    {"build", 0, Form::text, "get_device_info_build_id: %s \n", "zvapi_Device_Info_build_id returned error %d\n",
     "malloc failed while allocating zvapi_Device_Info_t\n",
     "Usage: [-app <app_id>] get build , Device Info CLI GET2 command\n",
     "Device info not initialized, Please do init first \n"},
    {"psm", 47, Form::integer, "get_device_info_psm_timer: %lld \n", "get_device_info_psm_timer: returned error %d\n",
     "get_device_info_psm_timer : malloc failed while allocating zvapi_Device_Info_t\n", nullptr, nullptr},
    {"active", 48, Form::integer, "get_device_info_active_timer: %lld \n",
     "get_device_info_active_timer: returned error %d\n",
     "get_device_info_active_timer : malloc failed while allocating zvapi_Device_Info_t\n", nullptr, nullptr},
    {"lte", 49, Form::integer, "get_device_info_lte_op_mode: %lld \n",
     "get_device_info_lte_op_mode : returned error %d\n",
     "get_device_info_lte_op_mode : malloc failed while allocating zvapi_Device_Info_t\n", nullptr, nullptr},
    {"lac", 50, Form::integer, "get_device_info_lac: %lld \n", "get_device_info_lac : returned error %d\n",
     "get_device_info_lac : malloc failed while allocating zvapi_Device_Info_t\n", nullptr, nullptr},
    {"app_priority", 52, Form::app_priority, nullptr, "get_device_info_app_priority: returned error %d\n",
     "get_device_info_app_priority: memory allocation failed while allocating zvapi_Device_Info_t\n",
     "get_device_info_app_priority : Usage: [-app <app_id>] get app_priority , Device Info CLI GET2 command\n",
     kAppPriorityNotInit},
    {"loaded_tech", 53, Form::loaded_tech, nullptr, "get_device_info_loaded_tech: returned error %d\n",
     "get_device_info_loaded_tech: memory allocation failed while allocating zvapi_Device_Info_t\n",
     "get_device_info_loaded_tech : Usage: [-app <app_id>] get loaded_tech, Device Info CLI GET2 command\n",
     kLoadedTechNotInit},
};

// Runs only after Get2 has returned 0. The record's own type is tested just for app_priority and
// loaded_tech; the other forms rely on the row to say which union member was filled.
void print_value(const GetItem &item, const Record &rec) {
    const zvapi_Device_Info_t &r = *rec.r;
    // Worked out for every form, although for list and text the union holds other data and v is
    // not used.
    const long long v = integer_of(r);
    switch (item.form) {
        case Form::list: {
            // The record holds five entries; a larger count prints those.
            const uint32_t n = r.u.valuelist.len < ZVAPI_DEVICE_INFO_LIST_MAX ? r.u.valuelist.len
                                                                               : ZVAPI_DEVICE_INFO_LIST_MAX;
            // With a count of 2 and the entries 4 and 6, "get mode" prints "[0]: 4" and then "[1]:
            // 6". A count of 0 prints nothing.
            for (uint32_t i = 0; i < n; ++i)
                say(item.out, static_cast<int>(i), static_cast<int>(r.u.valuelist.buf[i]));
            break;
        }
        case Form::text: say(item.out, rec.text()); break;
        case Form::integer: say(item.out, v); break;
        // Only the low half is shown, as an int to suit the %d in the row.
        case Form::small: say(item.out, static_cast<int>(r.u.valueint.low)); break;
        case Form::bat_stat: {
            static const char *const kLines[] = {
                "get_device_info_battery_stat:%d - Battery over_voltage\n",
                "get_device_info_battery_stat:%d - low battery voltage\n",
                "get_device_info_battery_stat:%d - battery is missing \n",
                "get_device_info_battery_stat:%d - battery voltage is good\n",
            };
            // v is signed, so both ends are tested before it indexes the table. A value outside 0
            // to 3 prints no line, and the command still returns 0.
            if (v >= 0 && v < 4) say(kLines[v], static_cast<int>(v));
            break;
        }
        case Form::rccs:
            // Values other than 0 and 1 print no line at all.
            if (v == 0) say("get_device_info_rccs: %lld - NAS_RRC_IDLE\n", v);
            if (v == 1) say("get_device_info_rccs: %lld - NAS_RRC_CONNECTED\n", v);
            break;
        case Form::bearer:
            // Unlike rccs and bat_stat, a value without a name here is still shown, as a bare
            // number.
            switch (v) {
                case 2: say("get_device_info_net_bearer:GSM - %lld \n", v); break;
                case 3: say("get_device_info_net_bearer:WCDMA - %lld \n", v); break;
                case 5: say("get_device_info_net_bearer: IOTAPP_LTE_TDD - %lld \n", v); break;
                case 6: say("get_device_info_net_bearer: IOTAPP_LTE_FDD - %lld \n", v); break;
                default: say("get_device_info_net_bearer: %lld \n", v); break;
            }
            break;
        case Form::app_priority:
            // v has a meaning only if the service marked the record as an integer, so the type is
            // tested before the value is looked at. A mismatch prints its own line, yet
            // cmd_get_item still returns 0.
            if (r.type != ZVAPI_DEVICE_INFO_TYPE_INTEGER) {
                line("get_device_info_app_priority: Invalid info type\n");
                break;
            }
            line("get_device_info_app_priority: success \n");
            line(v == 0   ? "get_device_info_app_priority: GNSS clients application prioritized on the modem\n"
                 : v == 1 ? "get_device_info_app_priority: WWAN clients application prioritized on the modem\n"
                          : "get_device_info_app_priority: Invalid client group\n");
            break;
        case Form::loaded_tech: {
            if (r.type != ZVAPI_DEVICE_INFO_TYPE_INTEGER) {
                line("get_device_info_loaded_tech: Invalid info type\n");
                break;
            }
            static const char *const kStates[] = {
                "get_device_info_loaded_tech: No technology in loaded/pending state\n",
                "get_device_info_loaded_tech: WWAN technology in pending state\n\n",
                "get_device_info_loaded_tech: GPS technology in pending state\n",
                "get_device_info_loaded_tech: WWAN technology in loaded state\n",
                "get_device_info_loaded_tech: GPS technology in loaded/pending state\n",
            };
            // The range test keeps a value such as -1 or 5 from indexing outside the five texts;
            // it gets the invalid-state line.
            line(v >= 0 && v < 5 ? kStates[v] : "get_device_info_loaded_tech: Invalid state \n");
            break;
        }
    }
}

// The common path of the "get" items. more counts the words after the item: "get imei" arrives
// with 0, while "get imei x" arrives with 1 and is answered with the usage.
int32_t cmd_get_item(const GetItem &item, uint32_t more, uint32_t app) {
    const zvapi_Device_Info_Hndl_t h = handle_of(app);
    // An application number beyond the slots ends here as well, since handle_of gives 0 for it.
    if (h == 0) {
        line(item.not_init ? item.not_init : "get_device_info2 : Device info not initialized, Please do init first \n");
        return 0;
    }
    if (more != 0) {
        // A row's own usage is finished text and goes through line(). The common one has a %s for
        // the item word and therefore needs say().
        if (item.usage) line(item.usage);
        else say("get_device_info2 : Usage: [-app <app_id>] get %s , Device Info CLI GET2 command\n", item.word);
        return 2;
    }
    Record rec;
    if (rec.r == nullptr) {
        line(item.alloc ? item.alloc : "get_device_info2 : malloc failed while allocating zvapi_Device_Info_t\n");
        return 1;
    }
    const int32_t r = zvapi_Device_Info_Get2(h, item.id, rec.r);
    // On an error the record is not printed, as its content is only relied on after a result of 0.
    if (r != 0) {
        say(item.error, r);
        return 1;
    }
    print_value(item, rec);
    return 0;
}

// ---- "set" with an item ---------------------------------------------------------

struct SetItem {
    const char *word;
    uint8_t id;
    // Must not exceed kSetValues: it limits which -vN options are stored and how much of the value
    // array is sent.
    uint32_t values;   // how many "-vN" options it takes
    const char *usage;
    const char *success;
};

// Words that also stand in the get table carry the same id there, such as mode with 43 and psm
// with 47. app_priority has no row because cmd_set takes it before searching here.
const SetItem kSetItems[] = {
    {"mode", 43, 1,
     "set_device_info : Usage: [-app <app_id>] set mode [-l <len>] [-v1 <val[0]>] , Device Info CLI SET command\n",
     "set_device_info_mode: SET successfull\n"},
    {"ciot", 40, 1,
     "set_device_info : Usage: [-app <app_id>] set ciot [-l <len>] [-v1 <val[0]>] , Device Info CLI SET command\n",
     "set_device_info_ciot_mode : SET successfull\n"},
    {"m1", 41, 1,
     "set_device_info : Usage: [-app <app_id>] set m1 [-l <len>] [-v1 <val[0]>] , Device Info CLI SET command\n",
     "set_device_info_m1band : SET successfull\n"},
    {"nb1", 42, 1,
     "set_device_info : Usage: [-app <app_id>] set nb1 [-l <len>] [-v1 <val[0]>] , Device Info CLI SET command\n",
     "set_device_info_nb1band : SET successfull\n"},
    {"acq", 44, 5,
     "set_device_info : Usage: [-app <app_id>] set acq [-l <len>] [-v1 <val[0]>] [-v2 < val[1]>] [-v3 <val[2]>] "
     "[-v4 <val[3]>] [-v5 <val[4]>], Device Info CLI SET command\n",
     "set_device_info_acq_order: SET successfull\n"},
    {"ps_attach", 46, 1,
     "set_device_info : Usage: [-app <app_id>] set ps_attach [-l <len>] [-v1 <val[0]>] , Device Info CLI SET "
     "command\n",
     "set_device_info_ps_attach: SET successfull\n"},
    {"ps_detach", 45, 1,
     "set_device_info : Usage: [-app <app_id>] set ps_detach [-l <len>] [-v1 <val[0]>] , Device Info CLI SET "
     "command\n",
     "set_device_info_ps_detach: SET successfull\n"},
    {"psm", 47, 1,
     "set_device_info : Usage: [-app <app_id>] set psm [-l <len>] [-v1 <val[0]>] , Device Info CLI SET command\n",
     "set_device_info_psm_timer: SET successfull\n"},
    {"active", 48, 1,
     "set_device_info : Usage: [-app <app_id>] set active [-l <len>] [-v1 <val[0]>] , Device Info CLI SET command\n",
     "set_device_info_active_timer: SET successfull\n"},
};

// 1..5 for "-v1".."-v5", else 0.
uint32_t value_option(const char *w) {
    // Each test guards the next: the chain stops at the terminator of a short word, so "-" or "-v"
    // is not read past its end. The last test turns down longer words. "-v3" gives 3, while "-v6"
    // and "-v12" give 0.
    if (w == nullptr || w[0] != '-' || w[1] != 'v' || w[2] < '1' || w[2] > '5' || w[3] != '\0') return 0;
    return static_cast<uint32_t>(w[2] - '0');
}

// words[0] is the item word.
int32_t cmd_set_item(const SetItem &item, const zvcli_parameter *words, uint32_t n, zvapi_Device_Info_Hndl_t h) {
    // The count includes the item word. A one-value item needs both options, as in "mode -l 1 -v1
    // 2", which is five words. acq gets by with four, so "acq -l 2 -v1" passes here and is stopped
    // in the loop for its missing value.
    if (n < (item.values == 1 ? 5u : 4u)) {
        line(item.usage);
        return 2;
    }
    int32_t typed_length = 0;
    // Starts at 0 throughout, so a position inside the typed length that was not given is sent as
    // 0.
    uint32_t values[kSetValues] = {};
    uint32_t highest_given = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const bool length = word_is(words[i], "-l");
        const uint32_t v = value_option(words[i].text);
        // Words that are no option of this item are passed over without a message, the item word
        // itself among them. For a one-value item that includes -v2, and the number after it is
        // then passed over as a plain word.
        if (!length && (v == 0 || v > item.values)) continue;
        // Checked before the next word is read, because an option at the very end has no word
        // behind it.
        if (i + 1 >= n) {
            line(length ? "size is required\n" : v == 1 ? "value1 is required\n" : "value is required\n");
            return 2;
        }
        // Taking the value moves i past it, so it is not looked at again as an option. In "-l -v1
        // 3" the -v1 is used up as a length that is no number, and the 3 is then passed over. Such
        // a value leaves the earlier setting unchanged.
        const zvcli_parameter &next = words[++i];
        if (next.value_valid == 0) continue;
        if (length) {
            typed_length = next.value;
        } else {
            values[v - 1] = static_cast<uint32_t>(next.value);
            // Keeps the highest position, not the latest or the number of options: -v3 followed by
            // -v1 leaves 3, so a cut length still reaches value 3.
            if (v > highest_given) highest_given = v;
        }
    }
    // The length counts values and never reaches past the values kept: one
    // that fits them is taken as typed (the rest are 0), a longer one is cut
    // to the values given. The service takes it in bytes.
    uint32_t count = typed_length < 0 ? 0u : static_cast<uint32_t>(typed_length);
    // For acq, "-l 2 -v1 3 -v2 4" keeps the count 2 and sends 8 bytes. With "-l 9 -v1 3 -v3 1" the
    // 9 exceeds 5 and becomes 3, so 12 bytes carry 3, 0 and 1. The cut count cannot exceed
    // item.values either, because highest_given comes only from accepted options.
    if (count > item.values) count = highest_given;
    const int32_t r = zvapi_Device_Info_Set(h, item.id, count * static_cast<uint32_t>(sizeof(uint32_t)), values);
    if (r != 0) {
        say("Set_device_info : zvapi_Device_Info_Set returned error %d\n", r);
        return 1;
    }
    line(item.success);
    return 0;
}

// Kept apart from the table because it takes -g in place of -l and -vN and has its own messages.
// words[0] is the item word, so "app_priority -g 1" is exactly the three words required.
int32_t cmd_set_app_priority(const zvcli_parameter *words, uint32_t n, zvapi_Device_Info_Hndl_t h) {
    if (h == 0) {
        line("set_device_info_app_priority : Device info not initialized, Please do init first \n");
        return 0;
    }
    if (n < 3) {
        line("set_device_info_app_priority : Usage: [-app <app_id>] set app_priority -g <0/1> , Device Info CLI "
             "GET2 command\n");
        return 2;
    }
    uint32_t group = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (!word_is(words[i], "-g")) continue;
        if (i + 1 >= n) {
            line("set_device_info_app_priority: Client group is required\n");
            return 2;
        }
        // Steps over the word just taken. If -g is given twice, the later one counts.
        group = static_cast<uint32_t>(words[++i].value);
    }
    // Sends one value with its length in bytes, as cmd_set_item does. The id is 51 here, whereas
    // the get row for the same word has 52.
    const int32_t r = zvapi_Device_Info_Set(h, 51, sizeof group, &group);
    if (r != 0) {
        say("set_device_info_app_priority: returned error %d\n", r);
        return 1;
    }
    line("set_device_info_app_priority: success \n");
    return 0;
}

// n must be at least 1, as words[0] is read without a test; devinfo_command has ruled out a bare
// "set" before it calls this.
int32_t cmd_set(const zvcli_parameter *words, uint32_t n, uint32_t app) {
    const zvapi_Device_Info_Hndl_t h = handle_of(app);
    // h is passed on even when it is 0, because that function prints a reminder of its own.
    if (word_is(words[0], "app_priority")) return cmd_set_app_priority(words, n, h);
    for (const SetItem &item : kSetItems) {
        if (!word_is(words[0], item.word)) continue;
        // Tested only after the word has matched, so an unknown item returns 2 whether or not a
        // handle is open.
        if (h == 0) {
            line("set_device_info : Device info not initialized, Please do init first \n");
            return 0;
        }
        return cmd_set_item(item, words, n, h);
    }
    return 2;
}

// ---- indications ------------------------------------------------------------------

const char *indication_name(uint8_t id) {
    // The result is a format with one %d for the id, not a plain name. Null means the id has no
    // line of its own, and the caller goes straight on to the value.
    switch (id) {
        case 29: return "device_info->id:%d -ZVAPI_DEVICE_INFO_NETWORK_IND_E \n";
        case 35: return "device_info->id:%d - ZVAPI_DEVICE_INFO_NETWORK_BEARER_E \n";
        case 12: return "device_info->id:%d - ZVAPI_DEVICE_INFO_MCC_E \n";
        case 13: return "device_info->id:%d - ZVAPI_DEVICE_INFO_MNC_E \n";
        case 17: return "device_info->id:%d - ZVAPI_DEVICE_INFO_CELL_ID_E \n";
        case 10: return "device_info->id:%d - ZVAPI_DEVICE_INFO_4G_SIG_STRENGTH_E \n";
        case 36: return "device_info->id:%d - ZVAPI_DEVICE_INFO_LINK_QUALITY_E \n";
        case 37: return "device_info->id:%d - ZVAPI_DEVICE_INFO_TX_BYTES_E \n";
        case 38: return "device_info->id:%d - ZVAPI_DEVICE_INFO_RX_BYTES_E \n";
        case 30: return "device_info->id:%d - ZVAPI_DEVICE_INFO_ROAMING_E \n";
        case 49: return "device_info->id:%d - ZVAPI_DEVICE_INFO_LTE_OP_MODE_E \n";
        default: return nullptr;
    }
}

// Shared by both generations; info must not be null, which indication1 and indication2 test
// beforehand. The id line comes first, if there is one, then a value line chosen by type. Id 17
// with type 1 and a low half of 300 prints the CELL_ID line with 17 and then "Val: 300" after who.
void indication(const char *who, const zvapi_Device_Info_t *info) {
    if (const char *name = indication_name(info->id)) say(name, static_cast<int>(info->id));
    switch (info->type) {
        case 2: {
            char text[ZVAPI_DEVICE_INFO_TEXT_MAX];
            // info is const, so the terminator is set in a copy. Without it, a text that fills the
            // buffer would be read past its end by %s.
            memcpy(text, info->u.valuebuf.buf, sizeof text);
            text[sizeof text - 1] = '\0';
            say("%s: ZVAPI_DEVICE_INFO_TYPE_BUFFER_E buf: %s\n\n", who, text);
            break;
        }
        case 0: {
            uint8_t b;
            // Takes the first byte of the union as a number, so the byte itself is shown: 2 prints
            // as 2 and not as 1.
            memcpy(&b, &info->u, 1);
            say("%s: ZVAPI_DEVICE_INFO_TYPE_BOOLEAN_E Val: %d\n\n", who, static_cast<int>(b));
            break;
        }
        case 1:
            // Prints the low half only, while the integer items of "get" join both halves.
            say("%s: ZVAPI_DEVICE_INFO_TYPE_INTEGER_E Val: %d\n\n", who, static_cast<int>(info->u.valueint.low));
            break;
        // Another type prints no value, which leaves just the id line if the id has one.
        default: break;
    }
}

void indication1(const char *who, const zvapi_Device_Info_t *info) {
    if (info == nullptr) {
        say("%s: NULL == device_info\n", who);
        return;
    }
    indication(who, info);
}

void indication2(const char *who, zvapi_Device_Info_Hndl_t h, const zvapi_Device_Info_t *info) {
    // The handle is only compared with 0; it is neither matched against the stored slot nor passed
    // on to indication().
    if (info == nullptr || h == 0) {
        say("%s: NULL == device_info || hndl == NULL\n", who);
        return;
    }
    indication(who, info);
}

}  // namespace

extern "C" {

// Until this is called, the prints go out with a null group handle.
void devinfo_demo_print_group_set(zvcli_group_handle handle) { g_devinfo.group = handle; }

zvapi_Device_Info_Hndl_t devinfo_demo_handle(uint32_t app_id) { return handle_of(app_id); }

int32_t devinfo_command(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    // Declared before the first return so that its destructor runs on that path too. The texts
    // stay usable while a command runs, and the command functions keep no pointer to them
    // afterwards.
    WordsRelease release(count, params);
    if (count == 0 || params == nullptr) return 2;
    const zvcli_parameter &first = params[0];
    const uint32_t more = count - 1;
    // The eight words tested from here down take no item. Their functions get the number of words
    // that follow and check it themselves.
    if (word_is(first, "init")) return cmd_init(more, app_id);
    if (word_is(first, "init2")) return cmd_init2(more, app_id);
    if (word_is(first, "get1")) return cmd_get_build(more, app_id, false);
    if (word_is(first, "get2")) return cmd_get_build(more, app_id, true);
    if (word_is(first, "release")) return cmd_end(more, app_id, false, false);
    if (word_is(first, "release2")) return cmd_end(more, app_id, false, true);
    if (word_is(first, "reset")) return cmd_end(more, app_id, true, false);
    if (word_is(first, "reset2")) return cmd_end(more, app_id, true, true);
    // From here on an item word is required. Turning away a bare "get" or "set" also makes sure
    // that params[1] exists for the lookups below.
    if (more == 0) return 2;
    if (word_is(first, "get")) {
        // The count passed on leaves out "get" and the item word. It cannot wrap below 0, because
        // count is at least 2 by now.
        for (const GetItem &item : kGetItems)
            if (word_is(params[1], item.word)) return cmd_get_item(item, count - 2, app_id);
        return 2;
    }
    // Moves the start by one so that the item word becomes words[0], with more as the matching
    // length.
    if (word_is(first, "set")) return cmd_set(params + 1, more, app_id);
    return 2;
}

// The callbacks of the two applications differ only in the name they print, which shows on the
// console which application was notified.
void zvcli_device_info_cb_app1(const zvapi_Device_Info_t *info) { indication1("zvcli_device_info_cb_app1", info); }
void zvcli_device_info_cb_app2(const zvapi_Device_Info_t *info) { indication1("zvcli_device_info_cb_app2", info); }
// The second generation also receives a handle, which goes along only for the zero test in
// indication2.
void zvcli_device_info_cb2_app1(zvapi_Device_Info_Hndl_t h, const zvapi_Device_Info_t *info) {
    indication2("zvcli_device_info_cb2_app1", h, info);
}
void zvcli_device_info_cb2_app2(zvapi_Device_Info_Hndl_t h, const zvapi_Device_Info_t *info) {
    indication2("zvcli_device_info_cb2_app2", h, info);
}

}  // extern "C"
