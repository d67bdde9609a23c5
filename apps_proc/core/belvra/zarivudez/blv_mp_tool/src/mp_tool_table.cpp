// The manufacturing-test tree: its nodes, rows and argument patterns, added
// under the root once when the console comes up.
#include <atomic>

#include "blv_mp_tool.h"
#include "mp_rows.h"

namespace {

using namespace mp_rows;

// Describes the command tree as constant tables and hands it to the tree service once. A row joins
// a handler, the word that selects it and a help text, which is both the usage line and the
// pattern its arguments are checked against. The node function wraps a row table into a record,
// kTop lists the records with their child nodes, and mp_tool_register_groups appends them in that
// order, which is also the order of the usage listing. The tree keeps pointers into these tables,
// so they must outlive it.
const blv_mp_tool_row kLte[] = {
    {lte_connect, "connect", "lte connect APN"},
    {lte_wan_ip, "wan_ip", "lte wan_ip"},
    {lte_rssi, "rssi", "lte rssi"},
    {lte_disconnect, "disconnect", "lte disconnect"},
};
// The system names in the patterns of num and cn must match the names system_code knows. One added
// just here would pass the argument check, get code 0 and not select the intended satellites.
const blv_mp_tool_row kGnss[] = {
    {gnss_start, "start", "gnss start POSITIONING_SYSTEM(AUTO)"},
    {gnss_num, "num", "gnss num POSITIONING_SYSTEM(GPS,GLONASS,Galileo,BeiDou)"},
    {gnss_cn, "cn", "gnss cn POSITIONING_SYSTEM(GPS,GLONASS,Galileo,BeiDou)"},
    {gnss_clean, "clean", "gnss clean POSITIONING_SYSTEM(AUTO)"},
    {gnss_stop, "stop", "gnss stop POSITIONING_SYSTEM(AUTO)"},
};
const blv_mp_tool_row kLed[] = {
    {led_on, "on", "led on [GROUP(0)]"},
    {led_off, "off", "led off [GROUP(0)]"},
};
const blv_mp_tool_row kSim[] = {
    {sim_imsi, "imsi", "sim imsi"},
    {sim_iccid, "iccid", "sim iccid"},
    {sim_detect, "detect", "sim detect"},
};
const blv_mp_tool_row kAccelerometer[] = {
    {accelerometer_test, "test", "accelerometer test"},
};
const blv_mp_tool_row kVoltage[] = {
    {voltage_battery, "battery", "voltage battery"},
    {voltage_external, "external", "voltage external"},
};
const blv_mp_tool_row kTemperature[] = {
    {temperature_ambient, "ambient", "temperature ambient"},
    {temperature_lte_pa, "lte_pa", "temperature lte_pa"},
};
const blv_mp_tool_row kAdc[] = {
    {adc_list, "list", "adc list"},
    {adc_read, "read", "adc read CHANNEL(0~3)"},
};
const blv_mp_tool_row kGpio[] = {
    {gpio_set, "set", "gpio set PIN VALUE(0,1)"},
    {gpio_get, "get", "gpio get PIN"},
};
// Lowercase words at the front of a help text count as path, so in the send row "cmd bytes" is
// skipped and just "..." is left: one word or more. The shell pattern starts at I2CADDR and needs
// two.
const blv_mp_tool_row kI2c[] = {
    {i2c_read, "read", "i2c read I2CADDR READ_LEN [WRITE_BYTES...]"},
    {i2c_write, "write", "i2c write I2CADDR WRITE_LEN WRITE_BYTES..."},
    {i2c_shell, "shell", "i2c shell I2CADDR command..."},
    {i2c_send, "send", "i2c send cmd bytes..."},
};
const blv_mp_tool_row kMisc[] = {
    {misc_default, "default", "misc default"},
};
// Builds handler, word and help from one name, so the three cannot drift apart: mid gives
// misc_read_mid, "mid" and "misc read mid". The comma is part of the macro, hence none between its
// uses.
#define MP_READ_ROW(name) {misc_read_##name, #name, "misc read " #name},
#define MP_WRITE_ROW(name) {misc_write_##name, #name, "misc write " #name " VALUE"},
const blv_mp_tool_row kMiscRead[] = {
    MP_READ_ROW(mid) MP_READ_ROW(cid) MP_READ_ROW(pid) MP_READ_ROW(hid) MP_READ_ROW(serial)
    {misc_read_fwver, "fwver", "misc read fwver"},
    {misc_read_mp_tool_dn, "mp_tool_dn", "misc read mp_tool_dn"},
    MP_READ_ROW(imei) MP_READ_ROW(krfid) MP_READ_ROW(rfid) MP_READ_ROW(pcbid) MP_READ_ROW(chid)
};
const blv_mp_tool_row kMiscWrite[] = {
    MP_WRITE_ROW(mid) MP_WRITE_ROW(cid) MP_WRITE_ROW(pid) MP_WRITE_ROW(hid) MP_WRITE_ROW(serial) MP_WRITE_ROW(imei)
    {misc_write_allrfid, "allrfid", "misc write allrfid VALUE"},
    {misc_write_rfid, "rfid", "misc write rfid VALUE"},
    MP_WRITE_ROW(pcbid) MP_WRITE_ROW(chid)
};
const blv_mp_tool_row kImei[] = {
    {imei_read, "read", "imei read"},
};
const blv_mp_tool_row kImeiWrite[] = {
    {imei_write_lte, "lte", "imei write lte IMEI"},
};
const blv_mp_tool_row kAtcmd[] = {
    {atcmd_lte, "lte", "atcmd lte ATCOMMAND"},
};
const blv_mp_tool_row kMtd[] = {
    {mtd_erase, "erase", "mtd erase"},
};
const blv_mp_tool_row kWatchdog[] = {
    {watchdog_enable, "enable", "watchdog enable"},
};

// N is deduced from the array, so the row count in the record follows the table when rows are
// added or removed.
template <size_t N>
constexpr blv_mp_tool_node_record node(const char *name, const blv_mp_tool_row (&rows)[N]) {
    return {name, uint32_t(N), rows};
}

const blv_mp_tool_node_record kMiscReadNode = node("read", kMiscRead);
const blv_mp_tool_node_record kMiscWriteNode = node("write", kMiscWrite);
const blv_mp_tool_node_record kImeiWriteNode = node("write", kImeiWrite);

// A top-level node and its child nodes, in the order they are added.
struct TopNode {
    blv_mp_tool_node_record record;
    // Unused slots are null and get skipped when registering. A third child needs a larger array.
    const blv_mp_tool_node_record *children[2];
};
const TopNode kTop[] = {
    {node("lte", kLte), {}},
    {node("gnss", kGnss), {}},
    {node("led", kLed), {}},
    {node("sim", kSim), {}},
    {node("accelerometer", kAccelerometer), {}},
    {node("voltage", kVoltage), {}},
    {node("temperature", kTemperature), {}},
    {node("adc", kAdc), {}},
    {node("gpio", kGpio), {}},
    {node("i2c", kI2c), {}},
    {node("misc", kMisc), {&kMiscReadNode, &kMiscWriteNode}},
    {node("imei", kImei), {&kImeiWriteNode}},
    {node("atcmd", kAtcmd), {}},
    {node("mtd", kMtd), {}},
    {node("watchdog", kWatchdog), {}},
};

std::atomic<bool> g_registered{false};

}  // namespace

// mp_tool_group_builders: the groups are built here from the row tables.
extern "C" int mp_tool_register_groups(void) {
    // The exchange reads and sets the flag in one step, so of two callers just one appends the
    // nodes; the other returns 0.
    if (g_registered.exchange(true)) return 0;
    // Iterates by reference because the tree stores the address of top.record; with a copy per
    // round the nodes would point at a dead local.
    for (const TopNode &top : kTop) {
        blv_mp_tool_node *added = blv_list_append_node(nullptr, &top.record);
        if (added == nullptr) return -1;
        for (const blv_mp_tool_node_record *child : top.children)
            if (child != nullptr && blv_list_append_node(added, child) == nullptr) return -1;
    }
    return 0;
}

namespace mp_tool_internal {

// Goes together with forget_tree. Clearing the flag alone would let the next registration append a
// second set of nodes; clearing the tree alone would leave it empty, since registration would
// return early.
void forget_registration() { g_registered = false; }

}  // namespace mp_tool_internal
