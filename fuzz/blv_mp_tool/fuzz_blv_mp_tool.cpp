// Any "mp_tool" line a production line's host could send (the host is
// outside the module): the first byte may pick one of the tree's 55 row
// paths, the rest are words (missing, extra, overlong, numbers out of
// range, band lists with long digit runs, IMEIs with wrong check digits).
// The line runs through the real tree and its rows; every service a row
// reaches is this program's own (linked in place of the real one), which
// records what it is asked. Checks: no fault or overrun (the sanitizers),
// every refused line answers with a usage or an "=invalid" line and
// reaches no service at all, and nothing reaches the environment, the NV
// item or a partition but a line whose value the row accepts.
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
    return g_paths.size() == 55;
}

bool digits_only(const std::string &s) { return s.find_first_not_of("0123456789") == std::string::npos; }

void handle(const uint8_t *data, size_t size) {
    g_world = World{};
    g_world.env["boot_select"] = "0";
    g_world.env["modem_select"] = "1";
    std::vector<std::string> words;
    size_t at = 0;
    if (size > 0 && data[0] < 0xC0) {
        words = g_paths[data[0] % g_paths.size()];
        at = 1;
    }
    std::string rest(reinterpret_cast<const char *>(data) + at, size - at);
    for (char &c : rest)
        if (c == '\0' || c == '\n' || c == '\r' || c == '\t') c = ' ';
    for (std::string &w : split(rest)) words.push_back(w);
    if (words.size() > 80) words.resize(80);
    const std::string out = dispatch(words);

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
    e[0] = {1, 1, 1, 30};
    e[1] = {2, 5, 1, 22};
    e[2] = {3, 6, 0, 10};
    *out = e;
    return 3;
}

}  // extern "C"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_kernel::run(data, size);
    return 0;
}
