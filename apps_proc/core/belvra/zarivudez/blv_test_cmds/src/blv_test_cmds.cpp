// The device tests' groups: constant row tables in the order the console
// numbers them, and the module loads that hand the console over.
#include "blv_dam.h"
#include "blv_print.h"
#include "blv_test_util.h"
#include "test_cmds.h"
#include "zvapi_fs.h"

namespace blv_test {

namespace {

// Holds the two row tables that the console shell registers, the accessors that hand them out, and
// the rows that load a module. A typed row name leads to a handler through these constant tables,
// and the handler's return code tells the shell whether to print the usage text stored beside it.
// Both load rows go through load_module, which may pass the console on through g_handover. That
// pointer is the one piece of state here that changes at run time, so it has to be set before a
// load row runs.
constexpr char kDamPath[] = "/datatx/zarivudez_dam.bin";
// Called by load_module after a successful load of kDamPath. While it is null the module is still
// loaded and the console simply keeps running.
void (*g_handover)(void) = nullptr;

// Shared by load_dam and test_dam, so both follow the same handover rule. The name is passed on to
// the loader, while the path alone decides whether the console is given up.
int32_t load_module(const char *name, const char *path) {
    // A negative result counts as failure, and zero or above as loaded. Returning here keeps the
    // console, because the port must not be given up when no module has been loaded to take it.
    if (blv_dam_load(name, path, 1, ZVAPI_FS_O_RDONLY) < 0) return BLV_TEST_FAIL;
    // The path is compared as text, so another spelling of the same file, such as one with a
    // doubled slash, loads the module without the handover.
    if (strcmp(path, kDamPath) == 0 && g_handover != nullptr) g_handover();
    return BLV_TEST_OK;
}

// Fills the fields of a row in their declared order, with the second fixed at 0 and the last at
// null. The macro is undefined after the tables so that its short name does not leak further.
#define ROW(fn, name, usage, description) {fn, 0, name, usage, description, nullptr}

// Each handler checks its own word count, so the table holds no limits. The usage string is what
// the shell prints when a handler returns 2, so a change to a handler's sub-commands has to be
// made here as well. Inserting a row in the middle shifts the numbers of the rows after it.
const zvcli_command_row kUtilityRows[] = {
    ROW(cmd_show_afs, "show_afs", "show_afs", "file system numbers"),
    ROW(cmd_reset_type, "reset_type",
        "reset_type get\n\rreset_type set <dl|hard|xvdd|warm>\n\rreset_type test <apcs|hang|null|fatal>",
        "reset type of the next reset, or a provoked reset"),
    ROW(blv_util_gpio, "gpio",
        "\rgpio set <pin> <value>             # write gpio value in output mode\r\ngpio get <pin>                     # "
        "read gpio value in input mode\r\ngpio get_direct <pin>              # read gpio value without changing "
        "direction\r\ngpio dump <pin>                    # show gpio status\r\ngpio set_func <pin> <func_value>   # "
        "set gpio function\r\n",
        "gpio access"),
    ROW(blv_util_dbglog, "dbglog", "dbglog [on/off/show/loadconf] [dbg_type]", "debug log switches"),
    ROW(blv_util_ping, "ping", "<host> [-c <count>] [-s <size>] [-w <timeout (in ms)>] [-B <source ip address>]",
        "ICMP echo"),
    ROW(blv_util_ifconfig, "ifconfig",
        "[<interface name>]\n ifconfig [{wlan0|wlan1} <ipv4addr> <subnetmask> <default gateway>]",
        "network interfaces"),
    ROW(cmd_reset_default, "reset_default", "reset_default", "configuration factory reset"),
    ROW(blv_util_acc3d_selftest, "acc3d_selftest", "acc3d_selftest", "accelerometer self test"),
    ROW(cmd_wdt, "wdt", ": wdt [start <Nsec>|stop|kick|reset]", "application watchdog"),
    ROW(cmd_fw_printenv, "fw_printenv", "fw_printenv [name]", "print the firmware environment"),
    ROW(cmd_fw_setenv, "fw_setenv", "fw_setenv <name> [value]", "set or delete a firmware environment variable"),
    ROW(cmd_fw_resetenv, "fw_resetenv", "fw_resetenv", "reset the firmware environment"),
    ROW(blv_util_atcmd_cb, "atcmd_cb", "atcmd_cb [start|stop]", "print the AT command lines passed on"),
    ROW(cmd_afs_to_partition, "afs_to_partition", "\n\rafs_to_partition <afs file path> <partition name> [append]",
        "copy a file onto a partition"),
    ROW(cmd_partition_to_afs, "partition_to_afs", "partition_to_afs <partition name> <afs file path>",
        "copy a partition into a new file"),
    ROW(cmd_partition_info, "partition_info", "partition_info <partition name>", "partition geometry"),
    ROW(blv_util_uart_baudrate, "uart_baudrate", "uart_baudrate <rate>", "provision UART bit rate"),
    ROW(blv_util_uart_receive_file, "uart_receive_file", "uart_receive_file [timeout_msec] [baudrate]",
        "receive an image over the provision UART"),
    ROW(cmd_file, "file",
        ": file [list <directory path> | delete <file path> | read <file path> | rename <old> <new> | md5sum <file "
        "path>]",
        "file operations"),
    ROW(cmd_partition_erase, "partition_erase", "partition_erase <partition name>", "erase a whole partition"),
    ROW(cmd_partition_record, "partition_record", "partition_record <get|set|ftell> <partition> [offset]",
        "a partition's length record"),
    ROW(cmd_malloc_left, "malloc_left", "malloc_left", "free memory"),
    ROW(cmd_ftl_read_check, "blv_ftl_read_check", "blv_ftl_read_check", "blv_ftl_read_check <partition> [length]"),
    ROW(cmd_get_time, "get_time", " < sec | date >", "read the system time"),
    ROW(cmd_set_time, "set_time", " < sec <secs> | date <Year Month day hour minute second> | addsec <secs> >",
        "set the system time"),
    ROW(cmd_flash_info, "flash_info", "flash_info", "how the NAND was identified, and its id"),
    ROW(blv_utility_load_dam, "load_dam", "load_dam </afs_path/file_name>", "load a user module"),
    ROW(cmd_upgrade_fw, "upgrade_fw",
        "upgrade_fw <apps|modem|llos> [version] [llos_file_path(default:/belvra_fw/llos)]", "full firmware upgrade"),
    ROW(blv_util_uart2_send, "blv_uart2_send", "blv_uart2_send <baudrate> <timeout> <hex byte>...",
        "exchange bytes over UART2"),
    ROW(blv_util_uart_sleep, "uart_sleep", "uart_sleep <secs>", "turn the main UART off for a while"),
    ROW(blv_util_i2c_power, "i2c_power", " <1|0>", "I2C bus power"),
    ROW(blv_util_uart2_power, "uart2_power", " <1|0>", "UART2 power"),
    ROW(blv_util_deepsleep_sync, "deepsleep_sync", "<list|<index>> [1|0]", "actions synchronised with deep sleep"),
    ROW(cmd_fs_lock, "fs_lock", "<1|0|?>", "file system lock"),
    ROW(blv_util_i2c, "i2c", "<command>", "scan | read  <slave_addr> <len> | write <slave_addr> <len> <data hex: 0xHH ...>"),
    ROW(blv_util_modem_edrx_set, "modem_edrx_set", "<edrx_enabled> <edrx_cycle_length> <edrx_ptw>",
        "eDRX settings"),
    ROW(cmd_imeisv_svn, "imeisv_svn", "<write> [00 - 98]", "IMEISV software version number"),
    ROW(blv_util_sms_send_msg, "sms_send_msg", "sms_send_msg_usage", "send a test SMS"),
    ROW(cmd_msg_queue_dump, "msg_queue_dump", "",
        "message queue history; set the environment variable blv_msg_queue_debug to 1 to see it"),
    ROW(cmd_upgrade_delta_fw, "upgrade_delta_fw",
        "upgrade_delta_fw <apps|modem|llos> [delta_file_path(default:/belvra_fw/<apps|modem|llos>)]",
        "delta firmware upgrade"),
    ROW(cmd_at_shutdown, "at_shutdown", "at_shutdown", "orderly power-off"),
};

const zvcli_command_row kTestRows[] = {
    ROW(blv_test_dam, "test_dam", "test_dam", "load the device maker's test module"),
    ROW(cmd_test_cms, "test_cms", "test_cms", "configuration store test"),
};

#undef ROW

// The counts come from the array sizes, so a new row needs no other change. This works because the
// tables are real arrays at this point, not pointers.
const zvcli_command_group kUtility = {"blv_utility", sizeof kUtilityRows / sizeof kUtilityRows[0], kUtilityRows};
const zvcli_command_group kTest = {"blv_test", sizeof kTestRows / sizeof kTestRows[0], kTestRows};

}  // namespace

// The single word serves as both module name and path. Typing "load_dam /datatx/zarivudez_dam.bin"
// therefore triggers the handover just as test_dam does, while a load from any other path leaves
// the console in place.
int32_t blv_utility_load_dam(uint32_t count, zvcli_parameter *params) {
    if (count != 1) return BLV_TEST_USAGE;
    return load_module(params[0].text, params[0].text);
}

// Words typed after the row name are ignored, so this row never asks for its usage.
int32_t blv_test_dam(uint32_t, zvcli_parameter *) { return load_module("ZARIVUDEZ module", kDamPath); }

}  // namespace blv_test

extern "C" {

// The group and its rows are constants that live as long as the program, so the shell may keep the
// pointer and nobody frees it.
const zvcli_command_group *blv_utility_group(void) { return &blv_test::kUtility; }
const zvcli_command_group *blv_test_group(void) { return &blv_test::kTest; }

// A later call replaces the earlier function, and null switches the handover off again.
void blv_test_console_handover_set(void (*handover)(void)) { blv_test::g_handover = handover; }

// Searches the rows in table order and returns the first match, so a second row with the same name
// would not be found. The result points into the group's own table and lives as long as that table
// does.
const zvcli_command_row *blv_test_row(const zvcli_command_group *group, const char *name) {
    if (group == nullptr || name == nullptr) return nullptr;
    for (uint32_t i = 0; i < group->row_count; ++i)
        if (strcmp(group->rows[i].name, name) == 0) return &group->rows[i];
    return nullptr;
}

}  // extern "C"
