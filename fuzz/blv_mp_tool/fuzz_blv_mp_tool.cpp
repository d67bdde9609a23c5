// Any "mp_tool" line a production line's host could send (the host is
// outside the module): the first byte may pick one of the tree's 55 row
// paths or a row of a table of usage texts (the registered groups' kinds
// and odd ones), the rest are words (missing, extra, overlong, numbers out
// of range, non-digits for digit patterns, band lists with long digit
// runs, IMEIs with wrong check digits).
// The line runs through the real tree and its rows; every service a row
// reaches is this program's own (linked in place of the real one), which
// records what it is asked. Checks: no fault or overrun (the sanitizers),
// every refused line answers with a usage or an "=invalid" line and
// reaches no service at all, and nothing reaches the environment, the NV
// item or a partition but a line whose value the row accepts. A table row
// runs with exactly the words after it or prints its usage, never both;
// too many words, or a non-digit word for a range, is always refused.
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "blv_gnss.h"
#include "blv_mp_tool.h"
#include "blv_uart_testing.h"
#include "fuzz_kernel_thread.h"

namespace {

struct World {
    std::map<std::string, std::string> env;
    uint32_t calls = 0;         // every service call of the rows
    uint32_t env_writes = 0;
    uint32_t nv_writes = 0;
    uint32_t erases = 0;
    uint32_t resets = 0;
    std::string last_rfid_write, last_nv_write;
};
World g_world;

// Usage texts of the kinds the registered groups use, and odd ones.
// More tokens than the check takes (78): it takes the first 64.
constexpr char kManyTokens[] =
    "many set A B C D E F G H I J K L M N O P Q R S T U V W X Y Z a1 b1 c1 d1 e1 f1 g1 h1 i1 j1 k1 l1 m1 n1 o1 p1 q1 r1 "
    "s1 t1 u1 v1 w1 x1 y1 z1 A2 B2 C2 D2 E2 F2 G2 H2 I2 J2 K2 L2 M2 N2 O2 P2 Q2 R2 S2 T2 U2 V2 W2 X2 Y2 Z2";
const char *const kUsages[] = {
    "adc read CHANNEL(0~3)",
    "gpio set PIN VALUE(0,1)",
    "led on [GROUP(0)]",
    "gnss num POSITIONING_SYSTEM(GPS,GLONASS,Galileo,BeiDou)",
    "i2c read I2CADDR READ_LEN [WRITE_BYTES...]",
    "i2c write I2CADDR WRITE_LEN WRITE_BYTES...",
    "band set BAND(1~18446744073709551615)",
    "huge set N(99999999999999999999~1)",
    "list set T(,,ABCDEFGHIJKLMNOPQRSTUVWXYZ,,)",
    "mixed set [A(1~2)] B(3~4) [C(x,y)]",
    "odd set ( ) (( )) ~ (~) [ ] [] N(1~) M(~5) K(1~2~3)",
    kManyTokens,
    "open set ...",
};
constexpr size_t kUsageCount = sizeof kUsages / sizeof kUsages[0];
blv_mp_tool_row g_table_rows[kUsageCount];
blv_mp_tool_node_record g_table_node;
std::string g_table_names[kUsageCount];
std::vector<std::string> g_table_run;   // the words the table row got
bool g_table_ran;
int table_row(int argc, char **argv) {
    g_table_ran = true;
    g_table_run.assign(argv, argv + argc);
    return 0;
}
std::vector<std::vector<std::string>> g_paths;   // the 55 rows' path words

void fill(char *out, size_t size, const std::string &text) {
    if (out == nullptr || size == 0) return;
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(out, text.data(), n);
    out[n] = '\0';
}

std::vector<std::string> split(const std::string &text) {
    std::vector<std::string> words;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

std::string dispatch(std::vector<std::string> words) {
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    blv_uart_pending_clear();
    if (mp_tool_dispatch(int(words.size()), argv.data()) != 0) abort();
    return blv_uart_pending_text();
}

bool digits_only(const std::string &s) { return s.find_first_not_of("0123456789") == std::string::npos; }

bool set_up() {
    if (mp_tool_register_groups() != 0) return false;
    const std::string all = dispatch({});
    for (size_t at = all.find("\tmp_tool "); at != std::string::npos; at = all.find("\tmp_tool ", at + 1)) {
        const size_t start = at + 9, end = all.find("\r\n", start);
        std::string help = all.substr(start, end - start), path;
        for (char c : help) {
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '_')) break;
            path += c;
        }
        g_paths.push_back(split(path));
    }
    if (g_paths.size() != 55) return false;
    // The table's rows under their own node "table", after the listing.
    for (size_t i = 0; i < kUsageCount; ++i) {
        g_table_names[i] = "r" + std::to_string(i);
        g_table_rows[i] = {table_row, g_table_names[i].c_str(), kUsages[i]};
    }
    g_table_node = {"table", uint32_t(kUsageCount), g_table_rows};
    return blv_list_append_node(nullptr, &g_table_node) != nullptr;
}

// The pattern's tokens after the usage text's path: (tokens, "..." seen).
std::vector<std::string> pattern_tokens(const std::string &usage, bool *open) {
    size_t skip = 0;
    while (skip < usage.size() && ((usage[skip] >= 'a' && usage[skip] <= 'z') ||
                                   (usage[skip] >= '0' && usage[skip] <= '9') || usage[skip] == ' ' || usage[skip] == '_'))
        ++skip;
    const std::string rest = usage.substr(skip);
    *open = rest.find("...") != std::string::npos;
    return split(rest);
}

// A table row's line: the usage or the run, never both; too many words or a
// non-digit word for a plain range token is refused.
void check_table_line(size_t row, const std::vector<std::string> &args, const std::string &out) {
    const std::string usage = std::string("usage:\r\n\tmp_tool ") + kUsages[row] + "\r\n";
    if (g_table_ran) {
        if (!out.empty() || g_table_run != args) abort();
    } else if (out != usage) {
        abort();
    }
    bool open = false;
    const std::vector<std::string> tokens = pattern_tokens(kUsages[row], &open);
    if (g_table_ran && args.size() > (open ? size_t(BLV_MP_TOOL_TOKENS_MAX) : tokens.size())) abort();
    for (size_t i = 0; g_table_ran && i < args.size() && i < tokens.size(); ++i) {
        const std::string &t = tokens[i];
        const size_t open_at = t.find('('), tilde = t.find('~');
        const bool range = t.size() > 2 && t.back() == ')' && open_at != std::string::npos && tilde > open_at &&
                           tilde != std::string::npos && t.find(',') == std::string::npos &&
                           t.find_first_not_of("0123456789", open_at + 1) == tilde &&
                           t.find_first_not_of("0123456789", tilde + 1) == t.size() - 1 && tilde > open_at + 1 &&
                           tilde + 2 < t.size();
        if (range && !args[i].empty() && !digits_only(args[i])) abort();
    }
}

void handle(const uint8_t *data, size_t size) {
    g_world = World{};
    g_world.env["boot_select"] = "0";
    g_world.env["modem_select"] = "1";
    std::vector<std::string> words;
    size_t at = 0;
    size_t table = kUsageCount;   // a table row's index, or none
    if (size > 0 && data[0] < 0xC0) {
        words = g_paths[data[0] % g_paths.size()];
        at = 1;
    } else if (size > 0 && data[0] < 0xE0) {
        table = (data[0] - 0xC0u) % kUsageCount;
        words = {"table", g_table_names[table]};
        at = 1;
    }
    g_table_ran = false;
    g_table_run.clear();
    std::string rest(reinterpret_cast<const char *>(data) + at, size - at);
    for (char &c : rest)
        if (c == '\0' || c == '\n' || c == '\r' || c == '\t') c = ' ';
    for (std::string &w : split(rest)) words.push_back(w);
    if (words.size() > 80) words.resize(80);
    const std::string out = dispatch(words);
    if (table < kUsageCount) {
        check_table_line(table, std::vector<std::string>(words.begin() + 2, words.end()), out);
        return;
    }

    const bool refused = out.rfind("usage:\r\n", 0) == 0 || out.rfind("Usage:\r\n", 0) == 0;
    if (refused && g_world.calls != 0) abort();
    const bool invalid = out == "allrfid=invalid\r\n" || out == "rfid=invalid\r\n" || out == "rfid=notsupport\r\n" ||
                         out == "imei=invalid\n\r";
    if (invalid && (g_world.env_writes != 0 || g_world.nv_writes != 0 || g_world.erases != 0)) abort();
    // What was written, the row accepted: an IMEI of 15 digits, band lists
    // of the allowed characters with no digit run past 11.
    if (g_world.nv_writes != 0 && (g_world.last_nv_write.size() != 15 || !digits_only(g_world.last_nv_write)))
        abort();
    const std::string &bands = g_world.last_rfid_write;
    for (size_t i = 0; i < bands.size(); ++i) {
        if (strchr("0123456789BCGMPTWn", bands[i]) == nullptr) abort();
        if (strchr("BCGMTWn", bands[i]) == nullptr) continue;
        size_t digits = 0;
        while (i + 1 + digits < bands.size() && bands[i + 1 + digits] >= '0' && bands[i + 1 + digits] <= '9') ++digits;
        if (digits > 11) abort();
    }
    if (g_world.erases > 2 || g_world.resets > 1) abort();
}

}  // namespace

// The services the rows reach, in place of the real ones (--wrap).
extern "C" {

char *__wrap_fw_getenv(const char *name, char *output, size_t size) {
    ++g_world.calls;
    const auto it = g_world.env.find(name == nullptr ? "" : name);
    fill(output, size, it == g_world.env.end() ? "" : it->second);
    return output;
}
int __wrap_fw_setenv(const char *name, const char *value) {
    ++g_world.calls;
    ++g_world.env_writes;
    if (name == nullptr) return -1;
    if (strcmp(name, "rfid") == 0 || strcmp(name, "krfid") == 0) g_world.last_rfid_write = value ? value : "";
    if (value == nullptr) {
        g_world.env.erase(name);
    } else {
        g_world.env[name] = value;
    }
    return 0;
}
void __wrap_blv_cfg_reset_default(void) {
    ++g_world.calls;
    ++g_world.resets;
}
int __wrap_blv_nv_imei_write(const char *imei) {
    ++g_world.calls;
    ++g_world.nv_writes;
    g_world.last_nv_write = imei == nullptr ? "" : imei;
    return 0;
}
int __wrap_fferase(const char *) {
    ++g_world.calls;
    ++g_world.erases;
    return 0;
}
void __wrap_pmic_wdog_arm(uint32_t) { ++g_world.calls; }
int __wrap_atc_request(const char *, char *answer, uint32_t size) {
    ++g_world.calls;
    fill(answer, size, "\r\nOK\r\n");
    return 0;
}
void __wrap_at_writeGpio(uint32_t, int) { ++g_world.calls; }
int __wrap_at_readGpio(uint32_t gpio) {
    ++g_world.calls;
    return int(gpio & 1);
}
void *__wrap_at_I2cInit(void) {
    ++g_world.calls;
    return &g_world;
}
void __wrap_at_I2cLock(void) { ++g_world.calls; }
void __wrap_at_I2cUnlock(void) { ++g_world.calls; }
int __wrap_at_I2cWrite(uint8_t, uint16_t, const uint8_t *data, uint32_t length, uint32_t) {
    ++g_world.calls;
    return data != nullptr && length > 0 ? 1 : 0;
}
int __wrap_at_I2cRead(uint8_t slave, uint16_t, uint8_t *buffer, uint32_t length, uint32_t) {
    ++g_world.calls;
    if (buffer == nullptr || length == 0) return 0;
    memset(buffer, 0, length);
    if ((slave & 1) != 0 && length > 2 && g_world.calls < 40) memcpy(buffer, "ok\nline", length < 7 ? length : 7);
    return 1;
}
int __wrap_blv_mcu_command(uint16_t, const uint8_t *, uint32_t length, uint8_t *answer, uint32_t size) {
    ++g_world.calls;
    const uint32_t n = length < size ? length : size;
    if (answer != nullptr) memset(answer, 0x5A, n);
    return int(n);
}
int __wrap_blv_adc_read_locked(const char *, int32_t *value) {
    ++g_world.calls;
    *value = 3700;
    return 0;
}
// The rows' waits pass at once.
uint32_t __wrap_tx_thread_sleep(uint32_t) { return 0; }
int16_t __wrap_at_read_rf_pa_temperature(void) {
    ++g_world.calls;
    return -274;
}
int16_t __wrap_at_read_ambient_temperature(void) {
    ++g_world.calls;
    return 25;
}
int __wrap_acc3d_selftest_main(int) {
    ++g_world.calls;
    return -1;
}
int __wrap_blv_test_zvmi_init(void) {
    ++g_world.calls;
    return 1;
}
void __wrap_blv_test_zvmi_release(void) { ++g_world.calls; }
int __wrap_blv_test_set_online(int) {
    ++g_world.calls;
    return 1;
}
int __wrap_blv_test_is_registered(void) {
    ++g_world.calls;
    return 1;
}
int __wrap_blv_test_set_profile_apn(const char *) {
    ++g_world.calls;
    return 1;
}
int __wrap_blv_test_start_data_call(const char *) {
    ++g_world.calls;
    return 1;
}
int __wrap_blv_test_read_signal(void) {
    ++g_world.calls;
    return 1;
}
int32_t __wrap_blv_test_last_rssi(void) {
    ++g_world.calls;
    return -70;
}
const char *__wrap_blv_test_wan_address(void) {
    ++g_world.calls;
    return "10.0.2.15";
}
int __wrap_blv_test_read_imei(char *imei) {
    ++g_world.calls;
    fill(imei, 32, g_world.last_nv_write);
    return 1;
}
int __wrap_blv_test_read_imsi(char *imsi) {
    ++g_world.calls;
    fill(imsi, 32, "001010123456789");
    return 1;
}
int __wrap_blv_test_read_iccid(char *iccid) {
    ++g_world.calls;
    fill(iccid, 32, "89012601234567890123");
    return 1;
}
int __wrap_client_init(void) {
    ++g_world.calls;
    return 0;
}
int __wrap_client_release(void) {
    ++g_world.calls;
    return 0;
}
int __wrap_start_gps(int, uint32_t) {
    ++g_world.calls;
    return 0;
}
int __wrap_stop_gps(void) {
    ++g_world.calls;
    return 0;
}
int __wrap_gps_delete_assist_data(void) {
    ++g_world.calls;
    return 0;
}
uint32_t __wrap_blv_gnss_copy_sv_report(blv_gnss_sv_entry **out) {
    ++g_world.calls;
    auto *e = static_cast<blv_gnss_sv_entry *>(calloc(3, sizeof(blv_gnss_sv_entry)));
    if (e == nullptr) return 0;
    e[0] = {1, 1, 30, 1};
    e[1] = {2, 5, 22, 1};
    e[2] = {3, 6, 10, 0};
    *out = e;
    return 3;
}

}  // extern "C"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_kernel::run(data, size);
    return 0;
}
