// The location configuration files: "NAME = VALUE" lines applied to a table
// of rows, each value stored in its row's field width.
#include "loc_cfg.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "efs.h"
#include "loc_misc_utils.h"
#include "loc_os_iface.h"
#include "loc_utils_internal.h"

// Configuration text is cut into lines, each line into a name and a number, and the number is
// stored through every table row with that name. Files and memory text have separate line readers,
// but both hand their lines to loc_set_config_line, which calls loc_set_config_entry for each row.
// loc_read_conf passes over an open file twice, first for the caller's table and then for the
// logging settings. loc_core_conf_read sets its defaults before reading, so names absent from the
// file keep them.
uint32_t loc_debug_level = 255;
uint32_t loc_timestamp = 0;
// Holds zeros until loc_core_conf_read has run, so that call must come before any use of the
// built-in values.
loc_core_conf gLocCoreConf;

namespace {

// Numeric values in the width of their field; the standard decimal
// conversion, truncated as a C assignment would.
void store(const loc_cfg_row *row, int32_t value) {
    // Only the low bytes are kept: 300 in a one-byte field becomes 44. Any width other than 1 or 2
    // writes four bytes, so param_ptr must point to a field that large.
    switch (row->param_width) {
        case 1: *static_cast<uint8_t *>(row->param_ptr) = static_cast<uint8_t>(value); break;
        case 2: *static_cast<uint16_t *>(row->param_ptr) = static_cast<uint16_t>(value); break;
        default: *static_cast<uint32_t *>(row->param_ptr) = static_cast<uint32_t>(value); break;
    }
}

// Conversion stops at the first character that is not a digit: "12 ms" gives 12, and text without
// a number gives 0, which is stored like any other value.
int32_t to_decimal(const char *text) { return static_cast<int32_t>(std::strtol(text, nullptr, 10)); }

// The table needs fixed addresses, so values land here first and loc_read_conf copies them to the
// public variables after the file is closed.
uint32_t logging_values[2];
const loc_cfg_row kLoggingTable[] = {
    {"DEBUG_LEVEL", &logging_values[0], nullptr, 'n', 4},
    {"TIMESTAMP", &logging_values[1], nullptr, 'n', 4},
};

}  // namespace

int loc_set_config_entry(const loc_cfg_row *row, const char *name, int32_t value) {
    if (row == nullptr || name == nullptr) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "%s: INVALID config entry or parameter", __func__);
        return -1;
    }
    // A different name is the normal case, since each line is offered to every row, so nothing is
    // logged. The comparison is case-sensitive.
    if (row->param_name == nullptr || std::strcmp(row->param_name, name) != 0 || row->param_ptr == nullptr)
        return -1;
    if (row->param_type != 'n') {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "%s: PARAM %s parameter type must be n", __func__, name);
        return -1;
    }
    store(row, value);
    if (row->param_set) *row->param_set = 1;
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "%s: PARAM %s = %d", __func__, name, static_cast<int>(value));
    return 0;
}

int loc_set_config_line(char *line, const loc_cfg_row *table, uint32_t count) {
    if (line == nullptr || table == nullptr) return 0;
    // Only the first character is tested, so "#" marks a comment only in the first column.
    if (line[0] == '#' || line[0] == '\r' || line[0] == '\n' || line[0] == '\0') return 0;
    // The first "=" splits the line, and both halves are trimmed in place, so the caller must pass
    // writable text. "A = 1 = 2" gives the name "A" and the number 1.
    char *eq = std::strchr(line, '=');
    if (eq == nullptr) return 0;
    *eq = '\0';
    char *name = line;
    char *value = eq + 1;
    loc_util_trim_space(name);
    loc_util_trim_space(value);
    if (name[0] == '\0') return 0;
    const int32_t number = to_decimal(value);
    int set = 0;
    // The loop does not stop at a match, so rows sharing a name all receive the value and the
    // result can exceed 1.
    for (uint32_t i = 0; i < count; ++i)
        if (loc_set_config_entry(&table[i], name, number) == 0) ++set;
    return set;
}

int loc_read_conf_r(int fd, const loc_cfg_row *table, uint32_t count) {
    if (fd < 0) return -1;
    // Only the flags are cleared. The values stay, so a row missing from the file keeps what it
    // held before.
    for (uint32_t i = 0; i < count; ++i)
        if (table[i].param_set) *table[i].param_set = 0;
    char line[LOC_MAX_PARAM_LINE];
    uint32_t set = 0;
    while (set < count && loc_efs_gets(line, sizeof line, fd) != nullptr) {
        // A line longer than the buffer goes on in the next read: that part
        // is not a line of its own.
        const size_t n = std::strlen(line);
        const bool whole = n > 0 && line[n - 1] == '\n';
        set += static_cast<uint32_t>(loc_set_config_line(line, table, count));
        // A full buffer holds 159 characters. In a 300-character line those have just been
        // applied, and the rest is read and thrown away up to its LF. A short last line without LF
        // does not come here.
        if (!whole && n == sizeof line - 1) {
            char rest[LOC_MAX_PARAM_LINE];
            while (loc_efs_gets(rest, sizeof rest, fd) != nullptr) {
                const size_t r = std::strlen(rest);
                if (r > 0 && rest[r - 1] == '\n') break;
            }
        }
    }
    return 0;
}

int loc_update_conf(const char *text, int32_t length, const loc_cfg_row *table, uint32_t count) {
    if (text == nullptr || length <= 0 || table == nullptr || count == 0) return -1;
    // Parsing writes NULs into the lines, so it works on a copy; the extra byte ends a last line
    // that has no LF. The caller's text needs no terminator.
    char *copy = new (std::nothrow) char[static_cast<size_t>(length) + 1];
    if (copy == nullptr) return -1;
    std::memcpy(copy, text, static_cast<size_t>(length));
    copy[length] = '\0';
    for (uint32_t i = 0; i < count; ++i)
        if (table[i].param_set) *table[i].param_set = 0;
    int lines = 0;
    uint32_t set = 0;
    char *p = copy;
    char *const end = copy + length;
    // Until every row was set: stopping one short would drop the last.
    while (p < end && set < count) {
        char *nl = static_cast<char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (nl) *nl = '\0';
        set += static_cast<uint32_t>(loc_set_config_line(p, table, count));
        // Comments and blank lines count too, so this is not the number of settings applied.
        ++lines;
        p = nl ? nl + 1 : end;
    }
    delete[] copy;
    return lines;
}

void loc_read_conf(const char *path, const loc_cfg_row *table, uint32_t count) {
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "%s: cannot open %s, errno %d", __func__, path ? path : "",
                        static_cast<int>(efs_errno));
        return;
    }
    if (table != nullptr && count > 0) {
        loc_read_conf_r(fd, table, count);
        // The first pass has moved the file position, and the logging names may stand anywhere, so
        // the second pass starts again from the top.
        efs_lseek(fd, 0, EFS_SEEK_SET);
    }
    // Loading the current values first means a name missing from the file leaves its setting
    // unchanged.
    logging_values[0] = loc_debug_level;
    logging_values[1] = loc_timestamp;
    loc_read_conf_r(fd, kLoggingTable, 2);
    efs_close(fd);
    loc_debug_level = logging_values[0];
    loc_timestamp = logging_values[1];
}

void loc_core_conf_read(const char *path) {
    loc_core_conf &c = gLocCoreConf;
    // The values follow the field order of loc_core_conf, so moving or inserting a field there
    // means changing this list as well. Assigning the whole struct also drops what an earlier read
    // had set.
    c = loc_core_conf{1, 40, 0, 3, 0, 0, 60000, 1000, 0, 1, 5, 5, 0, 0, 1, 0};
    // The width must match the field: nmea_provider and batch_all_pos are single bytes, and a
    // width of 4 would overwrite their neighbours. With null flags, nothing records which names
    // the file gave.
    const loc_cfg_row table[] = {
        {"LOCATION_ENABLED", &c.location_enabled, nullptr, 'n', 4},
        {"BATCH_SIZE", &c.batch_size, nullptr, 'n', 4},
        {"BATCH_SESSION_TIMEOUT", &c.batch_session_timeout, nullptr, 'n', 4},
        {"ACCURACY", &c.accuracy, nullptr, 'n', 4},
        {"MODE", &c.mode, nullptr, 'n', 4},
        {"INTERMEDIATE_POS", &c.intermediate_pos, nullptr, 'n', 4},
        {"SINGLESHOT_TIMEOUT", &c.singleshot_timeout, nullptr, 'n', 4},
        {"WWAN_ACCURACY_THRESHOLD", &c.wwan_accuracy_threshold, nullptr, 'n', 4},
        {"NMEA_PROVIDER", &c.nmea_provider, nullptr, 'n', 1},
        {"BATCH_ALL_POS", &c.batch_all_pos, nullptr, 'n', 1},
        {"VORN_INT_DL_WAIT_TIME", &c.vorn_int_dl_wait_time, nullptr, 'n', 4},
        {"VORN_INT_DL_RETRY_LIMIT", &c.vorn_int_dl_retry_limit, nullptr, 'n', 4},
        {"NO_ZPP_BEFORE_WWAN", &c.no_zpp_before_wwan, nullptr, 'n', 4},
        {"DISABLE_NMEA_TIME_CHECK", &c.disable_nmea_time_check, nullptr, 'n', 4},
        {"NMEA_FOR_INTERMEDIATE_POS", &c.nmea_for_intermediate_pos, nullptr, 'n', 4},
        {"MAX_EFS_LOG_COUNT", &c.max_efs_log_count, nullptr, 'n', 4},
    };
    loc_read_conf(path ? path : LOC_PATH_CONF, table, sizeof table / sizeof table[0]);
}
