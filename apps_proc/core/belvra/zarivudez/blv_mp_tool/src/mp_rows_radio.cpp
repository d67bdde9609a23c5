// The rows that talk to the modem: network attach and signal ("lte"),
// GNSS, the SIM, the IMEI and one AT command.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "blv_atc.h"
#include "blv_efs.h"
#include "blv_gnss.h"
#include "blv_print.h"
#include "blv_test_client.h"
#include "mp_rows.h"
#include "mp_tree.h"
#include "zv_rtos.h"

namespace mp_rows {

namespace {

// Runs the console commands that need the modem or the GNSS receiver and prints a short text
// result. Modem rows open the test clients through a Clients object, make their calls and waits,
// and let its destructor close them; the SIM and IMEI readers go through read_text, where an empty
// text means failure. GNSS start, clean and stop share g_gnss_started, which records that tracking
// was started under a client still open. Rows that use argv[0] do not check that it exists, so the
// argument count has to be checked before they are called.
constexpr int kSearchRounds = 15;
constexpr uint32_t kTrackingIntervalMs = 1000;
constexpr size_t kAtAnswerSize = 1024;
constexpr size_t kImeiLength = 15;

std::atomic<bool> g_gnss_started{false};

// The test clients open for one row, released at every exit.
struct Clients {
    Clients() { blv_test_zvmi_init(); }
    ~Clients() { blv_test_zvmi_release(); }
};

struct SystemName {
    const char *name;
    uint8_t code;
};
// The codes are compared with the system field of the report entries and the names with the typed
// word, case included: "GPS" gives 1, "gps" gives 0.
constexpr SystemName kSystems[] = {{"GPS", 1}, {"Galileo", 2}, {"GLONASS", 5}, {"BeiDou", 6}};

uint8_t system_code(const char *name) {
    for (const SystemName &s : kSystems)
        if (strcmp(s.name, name) == 0) return s.code;
    return 0;
}

// The latest satellite report, freed with the holder.
struct Report {
    // Must stay declared before count: members are initialised in declaration order, so with the
    // two swapped this nullptr would overwrite the array pointer the copy call stored. Copying a
    // Report would make both destructors free the same array.
    blv_gnss_sv_entry *entries = nullptr;
    uint32_t count = blv_gnss_copy_sv_report(&entries);
    ~Report() { free(entries); }
};

// Reads one SIM text with the clients open: the text, empty on failure.
void read_text(int (*reader)(char *), char (&out)[BLV_TEST_TEXT_MAX]) {
    out[0] = '\0';
    Clients clients;
    // A reader signals failure with 0; whatever it left in the buffer is then dropped, so callers
    // need to test just the first character.
    if (reader(out) == 0) out[0] = '\0';
    out[BLV_TEST_TEXT_MAX - 1] = '\0';
}

int print_sim_text(int (*reader)(char *), const char *key) {
    char text[BLV_TEST_TEXT_MAX];
    read_text(reader, text);
    if (text[0] == '\0') {
        blv_printf("%s=Error\n\r", key);
        return 1;
    }
    blv_printf("%s=%s\n\r", key, text);
    return 0;
}

}  // namespace

// Sleeps in ticks of 10 ms: 1000 becomes 100 ticks, and anything under 10 becomes 0, which is no
// wait.
void sleep_ms(uint32_t ms) { tx_thread_sleep(ms / 10); }

int lte_connect(int, char **argv) {
    // An argument made of just two quote characters stands for the empty APN; other text is passed
    // on as typed.
    const char *apn = strcmp(argv[0], "\"\"") == 0 ? "" : argv[0];
    Clients clients;
    blv_test_set_online(0);
    sleep_ms(1000);
    blv_test_set_profile_apn(apn);
    sleep_ms(1000);
    blv_test_set_online(1);
    // A round without registration waits 4 s, so the search ends after 15 * 4 = 60 s. Registration
    // is sampled halfway, which leaves 2 s between seeing it and starting the data call.
    for (int round = 0; round < kSearchRounds; ++round) {
        sleep_ms(2000);
        const bool registered = blv_test_is_registered() != 0;
        sleep_ms(2000);
        if (!registered) continue;
        const bool up = blv_test_start_data_call(apn) != 0;
        sleep_ms(3000);
        blv_printf(up ? "lte_connect=attached\n\r" : "lte_connect=attach_fail\n\r");
        return up ? 0 : 1;
    }
    blv_printf("lte_connect=search_timeout\n\r");
    return 0;
}

int lte_wan_ip(int, char **) {
    const char *wan = blv_test_wan_address();
    if (wan == nullptr || wan[0] == '\0') {
        blv_printf("wanip=setup_pdn_fail\n\r");
        return 1;
    }
    blv_printf("wanip=%s\n\r", wan);
    return 0;
}

int lte_rssi(int, char **) {
    {
        Clients clients;
        blv_test_read_signal();
    }
    blv_printf("rssi=na,na,%d\n\r", int(blv_test_last_rssi()));
    return 0;
}

int lte_disconnect(int, char **) {
    Clients clients;
    blv_test_set_online(0);
    sleep_ms(1000);
    blv_printf(blv_test_is_registered() != 0 ? "lte_disconnect=detach_fail\n\r" : "lte_disconnect=detached\n\r");
    return 0;
}

int gnss_start(int, char **) {
    if (!g_gnss_started.load()) {
        if (client_init() != 0) {
            blv_printf("FAIL\r\n");
            return 1;
        }
        if (start_gps(0, kTrackingIntervalMs) != 0) {
            // The flag is still false here, so gnss_stop would skip the release; the client just
            // opened has to be closed now.
            client_release();
            blv_printf("FAIL\r\n");
            return 1;
        }
        g_gnss_started = true;
    }
    blv_printf("OK\r\n");
    return 0;
}

int gnss_num(int, char **argv) {
    const uint8_t code = system_code(argv[0]);
    Report report;
    if (report.count == 0 || report.entries == nullptr) {
        blv_printf("%s=0", argv[0]);
        return 0;
    }
    int tracked = 0;
    for (uint32_t i = 0; i < report.count; ++i)
        if (report.entries[i].system == code && report.entries[i].tracked == 1) ++tracked;
    blv_printf("%s=%d\r\n", argv[0], tracked);
    return 0;
}

int gnss_cn(int, char **argv) {
    const uint8_t code = system_code(argv[0]);
    Report report;
    if (report.count == 0 || report.entries == nullptr) {
        blv_printf("%s=null", argv[0]);
        return 0;
    }
    blv_printf("%s=", argv[0]);
    const char *separator = "";
    for (uint32_t i = 0; i < report.count; ++i) {
        if (report.entries[i].system != code || report.entries[i].tracked != 1) continue;
        blv_printf("%s%d", separator, int(report.entries[i].snr));
        separator = ",";
    }
    blv_printf("\r\n");
    return 0;
}

int gnss_clean(int, char **) {
    bool ok = false;
    if (!g_gnss_started.load()) {
        client_init();
        // Deletion and release are separate statements so that the client is released even when
        // the deletion failed; joined by && the release would be skipped.
        const bool deleted = gps_delete_assist_data() == 0;
        const bool released = client_release() == 0;
        ok = deleted && released;
    }
    blv_printf(ok ? "OK\r\n" : "FAIL\r\n");
    return ok ? 0 : 1;
}

int gnss_stop(int, char **) {
    if (g_gnss_started.load()) {
        const bool stopped = stop_gps() == 0;
        const bool released = client_release() == 0;
        if (!stopped || !released) {
            blv_printf("FAIL\r\n");
            return 1;
        }
        // Cleared after both calls succeeded, so that after a failure the next stop tries them
        // again and gnss_start does not open a second client.
        g_gnss_started = false;
    }
    blv_printf("OK\r\n");
    return 0;
}

int sim_imsi(int, char **) { return print_sim_text(blv_test_read_imsi, "imsi"); }

int sim_iccid(int, char **) { return print_sim_text(blv_test_read_iccid, "iccid"); }

int sim_detect(int, char **) {
    char imsi[BLV_TEST_TEXT_MAX];
    read_text(blv_test_read_imsi, imsi);
    blv_printf(imsi[0] != '\0' ? "OK\n\r" : "Error\n\r");
    return imsi[0] != '\0' ? 0 : 1;
}

// Computes the check digit from the first 14 digits and compares it with the last. For
// 490154203237518 the doubled digits add 30 and the others 22; 9 * 52 = 468, so the last must be
// 8. A letter in last place fails because it cannot equal a digit.
bool imei_valid(const char *imei) {
    if (strlen(imei) != kImeiLength) return false;
    unsigned sum = 0;
    for (size_t i = 0; i < kImeiLength - 1; ++i) {
        if (imei[i] < '0' || imei[i] > '9') return false;
        unsigned d = unsigned(imei[i] - '0');
        // The 14th digit (index 13) and every other one leftwards are doubled.
        if ((kImeiLength - 2 - i) % 2 == 0) {
            d *= 2;
            d = d / 10 + d % 10;
        }
        sum += d;
    }
    return imei[kImeiLength - 1] == char('0' + (9 * sum) % 10);
}

int imei_read(int, char **) {
    char imei[BLV_TEST_TEXT_MAX];
    read_text(blv_test_read_imei, imei);
    if (imei[0] == '\0') {
        blv_printf("imei=ERROR\n\r");
        return 1;
    }
    blv_printf("imei=%s\n\r", imei);
    return 0;
}

int imei_write_lte(int, char **argv) {
    if (!imei_valid(argv[0])) {
        blv_printf("imei=invalid\n\r");
        return 1;
    }
    blv_nv_imei_write(argv[0]);
    // The IMEI is read back to decide the result: a failed read gives an empty text, which cannot
    // equal the 15 digits just checked.
    char imei[BLV_TEST_TEXT_MAX];
    read_text(blv_test_read_imei, imei);
    if (strcmp(imei, argv[0]) != 0) {
        blv_printf("imei=ERROR\n\r");
        return 1;
    }
    blv_printf("imei=%s\n\r", imei);
    return 0;
}

int atcmd_lte(int, char **argv) {
    // Zero-filled so that a request that writes nothing prints as an empty line instead of stack
    // contents.
    char answer[kAtAnswerSize] = {};
    atc_request(argv[0], answer, sizeof answer);
    answer[sizeof answer - 1] = '\0';
    blv_printf("%s\n\r", answer);
    blv_printf("pass\n\r");
    return 0;
}

}  // namespace mp_rows

namespace mp_tool_internal {

void forget_rows() { mp_rows::g_gnss_started = false; }

}  // namespace mp_tool_internal
