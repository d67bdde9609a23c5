// The dss_netapp group: its table, its registration, the rows' queueing,
// the call tables, the event callback and the data-call rows.
#include "dss_netapp.h"

#include <algorithm>
#include <iterator>

#include <stdio.h>
#include <string.h>

#include "blv_shell.h"
#include "dss_netapp_state.h"
#include "dss_wrap.h"
#include "multi_app.h"
#include "net_text.h"
#include "netif.h"
#include "zvapi_dss.h"

namespace dss_netapp {

// Queues console commands to the demo application tasks and carries them out there on a table of
// data calls per application. A console row only splits off the "-app" option and queues its
// command id; the work function registered for that id runs later, finds the application's table
// and the numbered entry, calls the data service and prints the outcome. Entries are shared with
// the event callback, which receives the entry's address and updates its status under the entry's
// lock. InitTest has to run first for an application, and GetHandle before any row that names a
// call.
zvcli_group_handle group = nullptr;

namespace {

// The calls can be used only once initialised is set. Within the table, a handle of 0 marks a free
// entry.
struct AppTable {
    uint8_t initialised;
    dss_call_record calls[DSS_NETAPP_CALLS];
};
// Static storage starts as zeros, so both applications begin uninitialised and with no handles.
AppTable g_apps[2];

// Declared ahead of its definition because queue_row stores its address while the table itself
// refers to handlers built on queue_row.
extern const zvcli_command_row kRows[DSS_NETAPP_ROWS];

// Runs in the console's context and does none of the row's work. Its result tells whether the
// command was split and queued, not how the work ended.
int32_t queue_row(uint32_t count, zvcli_parameter *params, uint8_t cmd_id, uint32_t row) {
    multi_app_split *split = multi_app_parse_app_option(count, params, 0);
    if (split == nullptr) {
        DSS_PRINTF("Unable to parse given command");
        return 1;
    }
    // The id selects the work function through kWork, so it must be one of the ids listed there.
    split->cmd_id = cmd_id;
    split->row_table = kRows;
    // The number stored is the table index plus 4: StartCall, at index 4, is queued as 8.
    split->row_number = row + 4;
    return multi_app_queue_split_cmd(split);
}

// A console handler receives only the words, so the command id and row index are compiled into one
// handler per row.
template <uint8_t CmdId, uint32_t Row>
int32_t row_handler(uint32_t count, zvcli_parameter *params) {
    return queue_row(count, params, CmdId, Row);
}

#define APP "[-app <app id: 0/1>]"
// The first template number must match the row's id in kWork, and the second must be the row's own
// position here. Moving or inserting a row therefore means renumbering the second number of those
// after it. Ids do not follow the row order: GetPktStats is 28 at index 7 and ResetPktStats is 27
// at index 8.
const zvcli_command_row kRows[DSS_NETAPP_ROWS] = {
    {row_handler<20, 0>, 0, "InitTest", APP, "init test library", nullptr},
    {row_handler<21, 1>, 0, "GetHandle", APP, "Get call handle", nullptr},
    {row_handler<22, 2>, 0, "ReleaseHandle", APP " <call index>", "Release call handle", nullptr},
    {row_handler<23, 3>, 0, "SetParams", APP " <call index> <tech> <family> <profile> <apn>",
     "Set parameter for the handle", nullptr},
    {row_handler<24, 4>, 0, "StartCall", APP " <call index> <optional family>", "Start the data call", nullptr},
    {row_handler<25, 5>, 0, "StopCall", APP " <call index>", "Stop the data call", nullptr},
    {row_handler<26, 6>, 0, "ListHandles", APP, "Display all the handles", nullptr},
    {row_handler<28, 7>, 0, "GetPktStats", APP " <call index>", "Display packet stats", nullptr},
    {row_handler<27, 8>, 0, "ResetPktStats", APP " <call index>", "Reset packet stats", nullptr},
    {row_handler<29, 9>, 0, "CallEndReason", APP " <call index> <family>", "Display call end reason", nullptr},
    {row_handler<30, 10>, 0, "CallTech", APP " <call index>", "Display call technology", nullptr},
    {row_handler<31, 11>, 0, "BearerTech", APP " <call index>", "Display current bearer technology", nullptr},
    {row_handler<32, 12>, 0, "DeviceName", APP " <call index>", "Display device name", nullptr},
    {row_handler<33, 13>, 0, "ZVMIPortName", APP " <call index>", "Display zvmi port name", nullptr},
    {row_handler<34, 14>, 0, "IPAddressCnt", APP " <call index>", "Display count of ip address", nullptr},
    {row_handler<35, 15>, 0, "GetIPAddress", APP " <call index>", "Display all ip address", nullptr},
    {row_handler<36, 16>, 0, "MTUSize", APP " <call index> <family>", "Display link mtu ", nullptr},
    {row_handler<37, 17>, 0, "SendNIPData", APP " <call index> <packets> <data length> <exception type>",
     "Send non-ip UL data", nullptr},
    {row_handler<38, 18>, 0, "AddEXIPFilters",
     APP " <call index> <-v4/-v6> <src address> <src mask/prefix length> <dst address> <dst mask/prefix length> "
         "<-upd/-tcp> <src port> <src range> <dst port> <dst range>\n",
     "Add MO exception IP filters", nullptr},
    {row_handler<39, 19>, 0, "DelEXIPFilters", APP " <call index> <filter index>", "Remove MO exception IP filters",
     nullptr},
    {row_handler<89, 20>, 0, "nipdtx", APP " <call index> <packets> <data length> <exception type> <sec/no_sec>",
     "Send non-ip UL data", nullptr},
    {row_handler<90, 21>, 0, "nipdrx", APP " <call index> ", "Recieve non-ip DL data", nullptr},
    {row_handler<108, 22>, 0, "Set_transfer_status", APP " <call index> <status> ", "Set data transfer status",
     nullptr},
};
#undef APP

const zvcli_command_group kGroup = {"dss_netapp", DSS_NETAPP_ROWS, kRows};

// Pairs are matched by id and not by position. A new row needs an entry here as well as in kRows,
// or its id has no work registered by this table.
const struct {
    uint8_t id;
    multi_app_work_fn fn;
} kWork[] = {
    {20, dss_init_test},         {21, dss_get_handle},        {22, dss_release_handle},
    {23, dss_set_params},        {24, dss_start_call},        {25, dss_stop_call},
    {26, dss_list_handles},      {27, dss_reset_pkt_stats},   {28, dss_get_pkt_stats},
    {29, dss_call_end_reason},   {30, dss_call_tech},         {31, dss_bearer_tech},
    {32, dss_device_name},       {33, dss_port_name},         {34, dss_ip_address_count},
    {35, dss_get_ip_address},    {36, dss_mtu_size},          {37, dss_send_nip_data},
    {38, dss_add_ex_ip_filters}, {39, dss_del_ex_ip_filters}, {89, dss_nipd_tx},
    {90, dss_nipd_rx},           {108, dss_set_transfer_status},
};

// Indexed by dss_call_status, so the order fixes the numbers that set_status is given: 1 while
// starting, 2 connected, 3 while stopping, 0 idle.
const char *const kStatusNames[] = {"idle", "connecting", "connected", "disconnecting"};
// Indexed by event number. The callback lets through 1 to 6 only, which matches the seven entries
// and leaves the first one unprinted.
const char *const kEventNames[] = {" INVALID",     "NET_IS_CONN",  "NET_NO_NET",      "NET_RECONFIGURED",
                                   "NET_NEWADDR", "NET_DELADDR", "NET_NIPD_DL_DATA"};
const char *const kCallTechNames[] = {"Invalid ", "CDMA ", "UMTS "};
// Indexed by the bearer number the service returns, so entries must keep their places; 14 gives
// "LTE", for example. The table ends at 21, and dss_bearer_tech checks that bound.
const char *const kBearerNames[] = {"Unknown", "1X",    "CDMA Rev 0", "CDMA Rev A", "CDMA Rev B", "EHPRD",
                                    "FMC",     "HRPD",  "IWLAN",      "WCDMA ",     "GPRS",       "HSDPA",
                                    "HSUPA",   "EDGE",  "LTE",        "HSDPA+",     "DC_HSDPA+",  "HSPA",
                                    "64_QAM",  "TD-SCDMA", "GSM",     "IWLAN"};

// Returns null for a type without a name, and the caller then prints nothing. The parameter is
// signed and 16 bits wide, so that both -2 and 255 can be told apart as cases.
const char *end_reason_type_name(int16_t type) {
    switch (type) {
    case -2: return "Uninit type";
    case 255: return "Invalid type";
    case 1: return "Mobile IP type";
    case 2: return "Internal type";
    case 3: return "Call manager defined type";
    case 6: return "3GPP spec defined type";
    case 7: return "PPP type";
    case 8: return "EHPRD type";
    case 9: return "IPV6 type";
    default: return nullptr;
    }
}

// Status is written by the commands and by the event callback, hence the lock. The lock must
// already have been created by dss_init_test.
void set_status(dss_call_record *call, uint8_t status) {
    zvrt_mutex_lock(&call->lock);
    call->dss_call_status = status;
    zvrt_mutex_unlock(&call->lock);
}

// Cuts the text to the buffer and always terminates it. The fixed format keeps a percent sign in a
// user's word from being read as a format.
void copy_text(char *to, size_t size, const char *from) {
    snprintf(to, size, "%s", from);
}

// A parameter is either a number with a null text, or a text with its length in the number, as for
// the APN.
int set_param(zvapi_DSS_Hndl_t h, uint8_t id, const char *buf, int32_t num) {
    const zvapi_DSS_Call_Param_Value_t value{buf, num};  // the dss_call_param_record
    return zvapi_DSS_Set_Data_Call_Param(h, id, &value);
}

// The family word's calls ("SetParams" step 3 and "StartCall"): 0 set,
// 1 failed (printed).
int32_t set_family(dss_call_record *call, const char *word) {
    // Each word maps to the parameter to set, its value and the text kept in the entry. For
    // example "ex_v4" first sends the exception parameter with 1, then the IP family 4, and is
    // kept as "IPV4" just like "v4". The two non-IP words set the extended technology instead of
    // an IP family.
    static const struct {
        const char *word;
        int32_t exception;   // 0: no exception-data call first
        uint8_t id;
        int32_t value;
        const char *text;
    } kFamilies[] = {
        {"v4", 0, NETMGR_PARAM_IP_FAMILY, 4, "IPV4"},       {"v6", 0, NETMGR_PARAM_IP_FAMILY, 6, "IPV6"},
        {"v4v6", 0, NETMGR_PARAM_IP_FAMILY, 10, "IPV4V6"},  {"nonip", 0, NETMGR_PARAM_EXT_TECH, 1, "NONIP"},
        {"ex_v4", 1, NETMGR_PARAM_IP_FAMILY, 4, "IPV4"},    {"ex_v6", 1, NETMGR_PARAM_IP_FAMILY, 6, "IPV6"},
        {"ex_v4v6", 1, NETMGR_PARAM_IP_FAMILY, 10, "IPV4V6"}, {"ex_nonip", 2, NETMGR_PARAM_EXT_TECH, 1, "EX_NONIP"},
    };
    for (const auto &f : kFamilies) {
        if (strcmp(word, f.word) != 0) continue;
        // The exception parameter goes ahead of the family, and a failure here leaves the family
        // unset.
        if (f.exception != 0 && set_param(call->handle, NETMGR_PARAM_MO_EXCEPTION, nullptr, f.exception) != 0) {
            DSS_PRINTF("Failed to set call parameters");
            return 1;
        }
        // dss_get_ip_address later compares this text with "IPV4", "IPV6" and "IPV4V6" to choose
        // what to print, so the spellings in the table must stay in step with it.
        copy_text(call->family, sizeof call->family, f.text);
        if (set_param(call->handle, f.id, nullptr, f.value) != 0) {
            DSS_PRINTF("Failed to set call parameters");
            return 1;
        }
        DSS_PRINTF("Setting family to %s!!\n", f.text);
        return 0;
    }
    DSS_PRINTF("Invalid family type requested, failed to set the family!");
    return 1;
}

// Clears only what SetParams fills. The entry must not be wiped whole, because its lock lives in
// it; handle and status are left to the caller.
void empty_entry(dss_call_record *call) {
    call->tech[0] = 0;
    call->family[0] = 0;
    call->apn[0] = 0;
    call->profile = 0;
}

// The common opening of the rows that name a call: the table checked, the
// index word checked (with the row's own failure line), or null.
dss_call_record *named_call(uint32_t app_id, uint32_t count, zvcli_parameter *params, const char *failure) {
    dss_call_record *table = initialised_table(app_id);
    if (table == nullptr) return nullptr;
    // The count is tested first, so the first word is read only when there is one. A missing word
    // ends like a bad index.
    dss_call_record *call = count >= 1 ? call_at(table, params[0]) : nullptr;
    if (call == nullptr) DSS_PRINTF("%s", failure);
    return call;
}

constexpr const char *kIndexInvalid = "Call index is invalid or call handle is invalid\n";

// Rows that take one call and may print the common index failure: the
// call, or null with the result in *rc.
dss_call_record *opening(uint32_t app_id, uint32_t count, zvcli_parameter *params, int32_t *rc) {
    *rc = 1;
    // Tested before the word count, so an uninitialised application gets result 1 and its own line
    // rather than the usage.
    if (initialised_table(app_id) == nullptr) return nullptr;
    if (count < 1) {
        *rc = 2;
        return nullptr;
    }
    // On failure the result stays at the 1 set on entry; on success the caller does not use it.
    return named_call(app_id, count, params, kIndexInvalid);
}

// The call of "SetParams" and "Set_transfer_status", whose index word
// that is no integer has a line of its own: the call, or null (printed).
dss_call_record *numbered_call(dss_call_record *table, const zvcli_parameter &word) {
    // A word that is no integer gets its own line; a number outside 1 to 20 or one naming a free
    // entry falls through to the common line.
    if (word.value_valid == 0) {
        DSS_PRINTF("Call index not valid!! \n");
        return nullptr;
    }
    dss_call_record *call = call_at(table, word);
    if (call == nullptr) DSS_PRINTF("%s", kIndexInvalid);
    return call;
}

}  // namespace

// The gate for the work functions: a non-null result means that the locks exist and the entries
// may be used. An application id out of range prints the same line as an uninitialised one, and is
// tested first so that it never indexes the array.
dss_call_record *initialised_table(uint32_t app_id) {
    if (app_id >= 2 || g_apps[app_id].initialised == 0) {
        DSS_PRINTF("dss lib not initialized!! \n");
        return nullptr;
    }
    return g_apps[app_id].calls;
}

// Commands count from 1 and the table from 0: word 1 is entry 0, word 20 is entry 19, and 0 or 21
// gives null. Prints nothing, so each caller chooses its own failure line.
dss_call_record *call_at(dss_call_record *table, const zvcli_parameter &word) {
    if (word.value_valid == 0 || word.value < 1 || word.value > int32_t(DSS_NETAPP_CALLS)) return nullptr;
    dss_call_record *call = &table[word.value - 1];
    // A free entry is refused here, so callers can pass the handle on without testing it.
    return call->handle != 0 ? call : nullptr;
}

}  // namespace dss_netapp

using namespace dss_netapp;

extern "C" zvcli_group_handle dss_netapp_register(void) {
    // Work functions are registered before the group becomes visible, so that a command typed at
    // once already has its work.
    for (const auto &w : kWork) multi_app_work_set(w.id, w.fn);
    group = blv_shell_register_group(nullptr, &kGroup);
    if (group != nullptr) DSS_PRINTF("DSS_NetApp Registered\n");
    return group;
}

// Needs no initialisation check, since an untouched table holds zeros and 0 already means free. An
// index out of range gives 0 as well.
extern "C" uint32_t dss_netapp_get_handle(uint32_t app_id, uint32_t index) {
    if (app_id >= 2 || index >= DSS_NETAPP_CALLS) return 0;
    return g_apps[app_id].calls[index].handle;
}

extern "C" int dss_netapp_lock_init(zvrt_mutex *lock) {
    zvrt_mutex_init(lock);
    return 0;
}

// The status is copied under the lock and looked up after it is released. The entry's lock has to
// exist, so dss_init_test must have run for this application.
extern "C" const char *dss_netapp_call_status(uint32_t app_id, uint32_t index) {
    if (app_id >= 2 || index >= DSS_NETAPP_CALLS) return nullptr;
    dss_call_record *call = &g_apps[app_id].calls[index];
    zvrt_mutex_lock(&call->lock);
    const uint8_t s = call->dss_call_status;
    zvrt_mutex_unlock(&call->lock);
    // A number beyond the four names gives an empty text rather than null, which callers can still
    // print with %s.
    return s < 4 ? kStatusNames[s] : "";
}

// The entry comes from the user data given in dss_get_handle, so the handle argument is not needed
// to find it.
extern "C" void dss_test_cb(uint32_t, void *user_data, int event, dss_evt_payload *payload) {
    // Also keeps the index into kEventNames within its seven entries.
    if (event < 1 || event > 6) return;
    auto *call = static_cast<dss_call_record *>(user_data);
    DSS_PRINTF("dss_test_cb %s evt!!\n", kEventNames[event]);
    // Only the connect and no-network events change the status; the others are just printed.
    if (event == ZVAPI_DSS_EVT_NET_IS_CONN_E && call != nullptr) set_status(call, 2);
    if (event == ZVAPI_DSS_EVT_NET_NO_NET_E && call != nullptr) set_status(call, 0);
    if (event == ZVAPI_DSS_EVT_NIPD_DL_DATA_E && payload != nullptr && payload->buffer != nullptr) {
        // the data are the callback's to free
        dss_netctrl_free(payload->buffer, __LINE__);
        // Cleared so that the payload keeps no pointer to freed memory. The length printed next is
        // a field of the payload itself and is still valid.
        payload->buffer = nullptr;
        DSS_PRINTF("dss_test_cb received NIPD DL DATA of length %d bytes\n", int(payload->length));
    }
}

extern "C" int32_t dss_init_test(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    // Declared first so that its scope covers every return below; the words' texts remain readable
    // until the function ends.
    WordsRelease release(count, params);
    if (app_id >= 2) return 1;
    AppTable &app = g_apps[app_id];
    // A second init is refused because clearing the table would lose the handles it holds.
    if (app.initialised != 0) {
        DSS_PRINTF("dss lib already initialized!! \n");
        return 1;
    }
    memset(app.calls, 0, sizeof app.calls);
    // Must follow the memset, which covers the locks too.
    for (dss_call_record &c : app.calls) dss_netapp_lock_init(&c.lock);
    zvapi_DSS_Init(0);
    // Set last, so that initialised_table refuses the application until the table and its locks
    // are ready.
    app.initialised = 1;
    return 0;
}

// Takes the lowest free entry, so numbers are reused: with calls 1 and 3 held, the next handle
// goes to 2.
extern "C" int32_t dss_get_handle(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    WordsRelease release(count, params);
    dss_call_record *table = initialised_table(app_id);
    if (table == nullptr) return 1;
    if (count != 0) return 2;
    for (uint32_t i = 0; i < DSS_NETAPP_CALLS; ++i) {
        dss_call_record *call = &table[i];
        if (call->handle != 0) continue;
        // The entry's address goes along as user data and comes back in dss_test_cb. The table is
        // static, so the address stays valid after this function returns.
        const uint32_t h = dss_wrap_get_data_srvc_hndl(dss_test_cb, call);
        if (h == 0) {
            DSS_PRINTF("Call handle is not created \n");
            return 1;
        }
        call->handle = h;
        // Clears parameters that an earlier handle in this entry may have left behind.
        empty_entry(call);
        set_status(call, 0);
        // Printed counting from 1, the number that the other commands expect.
        DSS_PRINTF("Call handle is created at index %d!!\n", int(i + 1));
        DSS_PRINTF("Set parameter for this handle!!\n");
        return 0;
    }
    // A full table is reported by this line only; the result is still 0.
    DSS_PRINTF("Max call handle already allocated.");
    return 0;
}

extern "C" int32_t dss_release_handle(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    WordsRelease release(count, params);
    dss_call_record *table = initialised_table(app_id);
    if (table == nullptr) return 1;
    if (count != 1) return 2;
    // A bad number and a free entry both come back as null, so releasing the same call twice ends
    // in the failure line.
    dss_call_record *call = call_at(table, params[0]);
    if (call == nullptr) {
        DSS_PRINTF("Call handle is not released!!\n");
        return 1;
    }
    // The service needs the handle value, so it is released before the entry is marked free by the
    // 0 below.
    zvapi_DSS_Rel_Data_Srvc_Hndl(call->handle);
    call->handle = 0;
    empty_entry(call);
    DSS_PRINTF("Call handle is released!!\n");
    return 0;
}

// Applies technology, family, profile and APN in that order, each sent to the service at once. A
// failing step ends the command, and the steps before it stay applied.
extern "C" int32_t dss_set_params(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    WordsRelease release(count, params);
    dss_call_record *table = initialised_table(app_id);
    if (table == nullptr) return 1;
    if (count < 5) return 2;
    dss_call_record *call = numbered_call(table, params[0]);
    if (call == nullptr) return 1;
    static const struct {
        const char *word;
        const char *text;
        int32_t value;
    } kTechs[] = {{"umts", "UMTS", 1}, {"cdma", "CDMA", 2}, {"auto", "AUTO", 0}};
    const char *tech = text_of(params[1]);
    // The match is exact and in lower case; "UMTS" is refused.
    const auto *t = std::find_if(std::begin(kTechs), std::end(kTechs),
                                 [&](const auto &k) { return strcmp(k.word, tech) == 0; });
    if (t == std::end(kTechs)) {
        DSS_PRINTF("Invalid call technology requested, failed to set the call technology!");
        return 1;
    }
    copy_text(call->tech, sizeof call->tech, t->text);
    if (set_param(call->handle, NETMGR_PARAM_TECH, nullptr, t->value) != 0) {
        DSS_PRINTF("Failed to set call parameters");
        return 1;
    }
    DSS_PRINTF("Setting tech to %s!!\n", t->text);
    if (set_family(call, text_of(params[2])) != 0) return 1;
    // The profile can be passed over: a word that is no number, or a number below 1, leaves the
    // present profile alone and goes on to the APN.
    if (params[3].value_valid != 0 && params[3].value >= 1) {
        // Numbers above 1000 select a 3GPP2 profile: 1003 sets 3GPP2 profile 3, while 5 sets 3GPP
        // profile 5 and 1000 itself is still 3GPP.
        const bool gpp2 = params[3].value > 1000;
        call->profile = uint32_t(gpp2 ? params[3].value - 1000 : params[3].value);
        if (set_param(call->handle, gpp2 ? NETMGR_PARAM_PROFILE_3GPP2 : NETMGR_PARAM_PROFILE, nullptr,
                      int32_t(call->profile)) != 0) {
            DSS_PRINTF("Failed to set call parameters");
            return 1;
        }
        DSS_PRINTF("Setting %s profile to %d!!\n", gpp2 ? "3GPP2" : "3GPP", int(call->profile));
    }
    const char *apn = text_of(params[4]);
    const size_t apn_len = strlen(apn);
    // Checked before the copy, so a refused APN does not replace the one in the entry.
    if (apn_len > kApnMax) {
        DSS_PRINTF("APN length should be less than 150 !!");
        return 1;
    }
    copy_text(call->apn, sizeof call->apn, apn);
    // Passes the entry's copy, which outlasts the command's words. The length leaves out the
    // terminator and is 0 for an empty APN.
    if (set_param(call->handle, NETMGR_PARAM_APN, call->apn, int32_t(apn_len)) != 0) {
        DSS_PRINTF("Failed to set call parameters");
        return 1;
    }
    DSS_PRINTF("Setting apn to %s!!\n", call->apn);
    return 0;
}

extern "C" int32_t dss_start_call(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    WordsRelease release(count, params);
    if (initialised_table(app_id) == nullptr) return 1;
    if (count < 1 || count > 2) return 2;
    dss_call_record *call = named_call(app_id, count, params, "Call not Created !!\n");
    if (call == nullptr) return 1;
    DSS_PRINTF("DSS_TEST_MAIN !!\n");
    // Set before the service is called, so that a connect event arriving during the start is not
    // overwritten by "connecting".
    set_status(call, 1);
    // The optional second word changes the family before the start; if that fails, the call is not
    // started.
    if (count == 2 && set_family(call, text_of(params[1])) != 0) return 1;
    if (zvapi_DSS_Start_Data_Call(call->handle) == 0) {
        DSS_PRINTF("Call Created !!\n");
        return 0;
    }
    DSS_PRINTF("Call not Created !!\n");
    return 1;
}

extern "C" int32_t dss_stop_call(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    WordsRelease release(count, params);
    if (initialised_table(app_id) == nullptr) return 1;
    if (count < 1) return 2;
    dss_call_record *call = named_call(app_id, count, params, "Call not Stopped !!\n");
    if (call == nullptr) return 1;
    // Only "disconnecting" is set here, ahead of the stop request. The return to idle comes from
    // the no-network event in dss_test_cb.
    set_status(call, 3);
    if (zvapi_DSS_Stop_Data_Call(call->handle) == 0) {
        DSS_PRINTF("Call Stopped !!\n");
        return 0;
    }
    DSS_PRINTF("Call not Stopped !!\n");
    return 1;
}

extern "C" int32_t dss_list_handles(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    WordsRelease release(count, params);
    dss_call_record *table = initialised_table(app_id);
    if (table == nullptr) return 1;
    bool any = false;
    for (uint32_t i = 0; i < DSS_NETAPP_CALLS; ++i) {
        const dss_call_record &c = table[i];
        if (c.handle == 0) continue;
        any = true;
        // The status is fetched through the function that takes the entry's lock, and the number
        // is printed counting from 1 to match the commands.
        DSS_PRINTF(" %d Tech: %s   Family: %s Profile: %d APN %s Call status [%s]\n", int(i + 1), c.tech, c.family,
                   int(c.profile), c.apn, dss_netapp_call_status(app_id, i));
    }
    if (!any) DSS_PRINTF("No handles !!\n");
    return 0;
}

extern "C" int32_t dss_get_pkt_stats(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    WordsRelease release(count, params);
    int32_t rc = 1;
    dss_call_record *call = opening(app_id, count, params, &rc);
    if (call == nullptr) return rc;
    zvapi_DSS_Data_Pkt_Stats_t s{};
    if (zvapi_DSS_Get_Pkt_Stats(call->handle, &s) != 0) {
        DSS_PRINTF("Error while getting packet stats \n");
        return 1;
    }
    // The casts make each argument's width match its format, whatever integer types the statistics
    // record uses.
    DSS_PRINTF(" Packet stats for bytes_rx = %lli bytes_tx = %lli pkts_dropped_rx = %lu pkts_dropped_tx = %lu "
               "pkts_rx = %lu pkts_tx = %lu \n",
               (long long)s.bytes_rx, (long long)s.bytes_tx, (unsigned long)s.pkts_dropped_rx,
               (unsigned long)s.pkts_dropped_tx, (unsigned long)s.pkts_rx, (unsigned long)s.pkts_tx);
    return 0;
}

extern "C" int32_t dss_reset_pkt_stats(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    WordsRelease release(count, params);
    int32_t rc = 1;
    dss_call_record *call = opening(app_id, count, params, &rc);
    if (call == nullptr) return rc;
    if (zvapi_DSS_Reset_Pkt_Stats(call->handle) == 0) {
        DSS_PRINTF(" Packet stats reset successfully\n");
        return 0;
    }
    DSS_PRINTF("Error while resetting packet stats \n");
    return 1;
}

extern "C" int32_t dss_call_end_reason(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    WordsRelease release(count, params);
    if (initialised_table(app_id) == nullptr) return 1;
    if (count < 2) return 2;
    dss_call_record *call = named_call(app_id, count, params, kIndexInvalid);
    if (call == nullptr) return 1;
    const char *word = text_of(params[1]);
    uint8_t family = 0;
    // For "v4v6" this is the family of the first query; the loop below asks for family 1 in its
    // second round.
    if (strcasecmp(word, "v4") == 0 || strcasecmp(word, "nonip") == 0 || strcasecmp(word, "v4v6") == 0) {
        family = 0;
    } else if (strcasecmp(word, "v6") == 0) {
        family = 1;
    } else {
        DSS_PRINTF("Not a valid family type \n");
        return 2;
    }
    const bool both = strcmp(word, "v4v6") == 0;
    // With "v4v6" the reason is asked twice, first for family 0 and then for 1; other words ask
    // once.
    for (int round = 0; round < (both ? 2 : 1); ++round) {
        zvapi_DSS_Call_End_Reason_t reason{};
        // A query that fails is passed over without a line, so one family can still be reported
        // when the other has no answer.
        if (zvapi_DSS_Get_Call_End_Reason(call->handle, &reason, round == 0 ? family : 1) != 0) continue;
        // The cast makes a stored 0xFFFE read as -2, which has a name of its own.
        const char *name = end_reason_type_name(int16_t(reason.reason_type));
        if (name != nullptr)
            DSS_PRINTF("Call end reason type %s and reason code %d \n", name, int(reason.reason_code));
    }
    return 0;
}

extern "C" int32_t dss_call_tech(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    WordsRelease release(count, params);
    int32_t rc = 1;
    dss_call_record *call = opening(app_id, count, params, &rc);
    if (call == nullptr) return rc;
    uint8_t tech = 0;
    if (zvapi_DSS_Get_Call_Tech(call->handle, &tech) != 0) {
        DSS_PRINTF("Error while getting call technology \n");
        return 1;
    }
    // The bound matches the three names; a higher number prints nothing and still returns 0.
    if (tech < 3) DSS_PRINTF("Call technology type is  %s\n", kCallTechNames[tech]);
    return 0;
}

extern "C" int32_t dss_bearer_tech(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    WordsRelease release(count, params);
    int32_t rc = 1;
    dss_call_record *call = opening(app_id, count, params, &rc);
    if (call == nullptr) return rc;
    // This call gives back the value itself with no error code. A number past the name table
    // prints nothing, and the result is 0 either way.
    const uint8_t bearer = dss_wrap_get_data_bearer_tech(call->handle);
    if (bearer < sizeof kBearerNames / sizeof kBearerNames[0])
        DSS_PRINTF("Current data bearer tech is  %s\n", kBearerNames[bearer]);
    return 0;
}

namespace {

// Room for 14 characters and the terminator.
constexpr uint32_t kNameBuf = 15;

// Shared by the device name and port name rows, which differ only in the service call and the
// texts.
int32_t name_row(uint32_t count, zvcli_parameter *params, uint32_t app_id, bool device) {
    WordsRelease release(count, params);
    int32_t rc = 1;
    dss_call_record *call = opening(app_id, count, params, &rc);
    if (call == nullptr) return rc;
    char *buf = static_cast<char *>(calloc(1, kNameBuf));
    if (buf == nullptr) {
        DSS_PRINTF(device ? "Failed to allocate memory for device name buffer!\n"
                          : "Failed to allocate memory for port name buffer!\n");
        return 1;
    }
    const int r = device ? zvapi_DSS_Get_Device_Name(call->handle, buf, kNameBuf)
                         : zvapi_DSS_Get_Zvmi_Port_Name(call->handle, buf, kNameBuf);
    // Ends the text even if the service filled all 15 bytes.
    buf[kNameBuf - 1] = 0;
    if (r == 0) {
        DSS_PRINTF(device ? "Device name is %s \n" : "ZVMI port name is %s \n", buf);
    } else {
        DSS_PRINTF(device ? "Error while getting device name \n" : "Error while getting zvmi port name \n");
    }
    // Both outcomes reach this one release, which has to come after the name is printed.
    free(buf);
    return r == 0 ? 0 : 1;
}

}  // namespace

extern "C" int32_t dss_device_name(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    return name_row(count, params, app_id, true);
}

extern "C" int32_t dss_port_name(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    return name_row(count, params, app_id, false);
}

extern "C" int32_t dss_ip_address_count(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    WordsRelease release(count, params);
    int32_t rc = 1;
    dss_call_record *call = opening(app_id, count, params, &rc);
    if (call == nullptr) return rc;
    DSS_PRINTF("IP address count is %u\n", unsigned(dss_wrap_get_ip_addr_count(call->handle)));
    return 0;
}

namespace {

void print_v4_block(const zvapi_DSS_Addr_Info_t &r) {
    char addr[16], mask[16], gw[16], dns1[16], dns2[16];
    ipstack::inet_ntop(NET_AF_INET, r.addr, addr, sizeof addr);
    // For IPv4 the field holds the mask as address bytes, hence its address is passed. The IPv6
    // block prints the same field as a prefix length.
    ipstack::inet_ntop(NET_AF_INET, &r.mask_or_prefix, mask, sizeof mask);
    ipstack::inet_ntop(NET_AF_INET, r.gw, gw, sizeof gw);
    ipstack::inet_ntop(NET_AF_INET, r.dns1, dns1, sizeof dns1);
    ipstack::inet_ntop(NET_AF_INET, r.dns2, dns2, sizeof dns2);
    DSS_PRINTF("V4 ip address is %s \n V4 subnet mask address %s \n V4 gateway address %s \n Primary DNS V4 %s \n "
               "Secondary DNS V4 %s \n",
               addr, mask, gw, dns1, dns2);
}

void print_v6_block(const zvapi_DSS_Addr_Info_t &r) {
    char addr[130], gw[130], dns1[130], dns2[130];
    ipstack::inet_ntop(NET_AF_INET6, r.addr, addr, sizeof addr);
    ipstack::inet_ntop(NET_AF_INET6, r.gw, gw, sizeof gw);
    ipstack::inet_ntop(NET_AF_INET6, r.dns1, dns1, sizeof dns1);
    ipstack::inet_ntop(NET_AF_INET6, r.dns2, dns2, sizeof dns2);
    DSS_PRINTF("V6 address is %s \n V6 prefix length %u \n V6 gateway address %s \n v6 gateway length %u \n Primary "
               "DNS V6 %s \n Secondary DNS V6 %s \n",
               addr, unsigned(r.mask_or_prefix), gw, unsigned(r.gw_prefix_len), dns1, dns2);
}

}  // namespace

extern "C" int32_t dss_get_ip_address(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    WordsRelease release(count, params);
    int32_t rc = 1;
    dss_call_record *call = opening(app_id, count, params, &rc);
    if (call == nullptr) return rc;
    // Fixes both the size of the array and the number of records asked for below.
    const uint32_t n = dss_wrap_get_ip_addr_count(call->handle);
    // at least one record, so that record 0 can be read when the count is 0
    auto *records = static_cast<zvapi_DSS_Addr_Info_t *>(calloc(n != 0 ? n : 1, sizeof(zvapi_DSS_Addr_Info_t)));
    if (records == nullptr) {
        DSS_PRINTF("Allocating memory for IP address information failed!!\n");
        return 1;
    }
    // The service is told the true count, which can be 0 although one zeroed record was allocated.
    if (zvapi_DSS_Get_IP_Addr(call->handle, records, int(n)) != 0) {
        free(records);
        DSS_PRINTF("Cannot obtain ip address");
        return 1;
    }
    // Decided by the family text that set_family stored, not by the records. Both flags are set
    // for "IPV4V6".
    const bool v4 = strcmp(call->family, "IPV4") == 0 || strcmp(call->family, "IPV4V6") == 0;
    const bool v6 = strcmp(call->family, "IPV6") == 0 || strcmp(call->family, "IPV4V6") == 0;
    bool printed = false;
    if (records[0].addr_valid != 0 && v4) {
        print_v4_block(records[0]);
        printed = true;
    }
    // The IPv6 record follows the IPv4 one if that was printed: for "IPV4V6" the blocks come from
    // records 0 and 1, for "IPV6" from record 0.
    const uint32_t v6_at = printed ? 1 : 0;
    // The index is compared with the count first, so with a single record and "IPV4V6" record 1 is
    // not read.
    if (v6_at < n && records[v6_at].addr_valid != 0 && v6) {
        print_v6_block(records[v6_at]);
        printed = true;
    }
    // Covers a family text that selects neither block, such as a call whose family was not set
    // here: a valid first record is then printed as IPv4.
    if (!printed && records[0].addr_valid != 0) print_v4_block(records[0]);
    free(records);
    return 0;
}

extern "C" int32_t dss_mtu_size(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    WordsRelease release(count, params);
    int32_t rc = 1;
    dss_call_record *call = opening(app_id, count, params, &rc);
    if (call == nullptr) return rc;
    uint32_t mtu = 0;
    int r = 0;
    if (count >= 2) {
        // The position in this list is the family number given to the service, so "V6" sends 1.
        // Only these upper-case spellings match, and 3 stands for no match.
        static const char *const kFamilies[] = {"V4", "V6", "NON_IP"};
        const char *word = text_of(params[1]);
        uint32_t family = 3;
        for (uint32_t i = 0; i < 3; ++i)
            if (strcmp(word, kFamilies[i]) == 0) family = i;
        if (family == 3) {
            DSS_PRINTF("Invalid IP family!");
            return 1;
        }
        r = zvapi_DSS_Get_Link_Mtu_per_family(call->handle, family, &mtu);
    } else {
        // Without a family word the service is asked for the link's MTU as a whole.
        r = zvapi_DSS_Get_Link_Mtu(call->handle, &mtu);
    }
    if (r != 0) {
        DSS_PRINTF("Failed to obtain the MTU information!!");
        return 1;
    }
    DSS_PRINTF("MTU is %u \n", unsigned(mtu));
    return 0;
}

extern "C" int32_t dss_set_transfer_status(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    WordsRelease release(count, params);
    dss_call_record *table = initialised_table(app_id);
    if (table == nullptr) return 1;
    if (count < 2) return 2;
    dss_call_record *call = numbered_call(table, params[0]);
    if (call == nullptr) return 1;
    // A word that is no integer counts as status 0.
    const int32_t status = params[1].value_valid != 0 ? params[1].value : 0;
    // Only 0, 1 and 2 go on to the service; another number is printed back and the result is 1.
    if (status < 0 || status > 2) {
        DSS_PRINTF("Invalid Status \n %d ", int(status));
        return 1;
    }
    if (zvapi_DSS_Set_Data_Transfer_Status(call->handle, status) == 0) {
        DSS_PRINTF("\n Successfully set the status \n");
        return 0;
    }
    DSS_PRINTF("\n Failed to set the status");
    return 1;
}
