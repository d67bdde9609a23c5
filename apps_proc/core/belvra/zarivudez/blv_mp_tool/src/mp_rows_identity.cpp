// The board's identity records ("misc"): environment variables read and
// written by name, the band lists, and the configuration factory reset.
#include <string.h>

#include "blv_print.h"
#include "cms.h"
#include "fw_env.h"
#include "mp_rows.h"

namespace mp_rows {

namespace {

// Reads and writes the board's identity records, kept as environment variables under the record's
// own name. Writers store the value, read it back and print that, so the host sees what the
// environment holds instead of an echo of its input. Band lists are checked before anything is
// stored: krfid is the list a later rfid write is measured against, so "allrfid" has to set it
// first.
constexpr size_t kValueSize = 128;
constexpr size_t kBandDigitsMax = 11;   // the digits of a band number that are collected
constexpr const char *kFirmwareVersion = "06.05.10.100";
constexpr const char *kToolDocument = "KORVEX-512_TX__20200813.xlsx";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Both bounds are inclusive.
struct BandBounds {
    char letter;
    unsigned low, high;
};
constexpr BandBounds kBands[] = {{'B', 1, 44}, {'C', 0, 21}, {'G', 1, 14}, {'M', 1, 28},
                                 {'T', 34, 39}, {'W', 1, 9}, {'n', 1, 71}};

// Null means that no band starts at this character, which is how both band-list checks find where
// a token begins. 'P' is allowed in a list but has no entry, so it gives null.
const BandBounds *band_of(char c) {
    for (const BandBounds &b : kBands)
        if (b.letter == c) return &b;
    return nullptr;
}

int print_record(const char *name) {
    char value[kValueSize];
    blv_printf("%s=%s\r\n", name, fw_getenv(name, value, sizeof value));
    return 0;
}

int write_record(const char *name, const char *value) {
    fw_setenv(name, value);
    return print_record(name);
}

}  // namespace

// Checks the characters first, then each letter with its number. "B3n71" passes, "n72" fails on
// its bound and "BC1" fails because B has no number. An empty text passes.
bool band_list_valid(const char *text) {
    static const char kAllowed[] = "0123456789BCGMPTWn";
    for (const char *p = text; *p != '\0'; ++p)
        if (strchr(kAllowed, *p) == nullptr) return false;
    for (const char *p = text; *p != '\0';) {
        const BandBounds *band = band_of(*p);
        // Digits and 'P' that do not belong to a band letter are stepped over without a range
        // check.
        if (band == nullptr) {
            ++p;
            continue;
        }
        const char *digits = p + 1;
        size_t n = 0;
        while (is_digit(digits[n])) ++n;
        if (n == 0) {
            if (digits[0] != '\0') return false;   // a letter followed by another non-digit
            return true;                           // a letter at the very end
        }
        // At most 11 digits keeps the value far below the limit of unsigned long long, so the sum
        // below cannot overflow.
        if (n > kBandDigitsMax) return false;
        unsigned long long value = 0;
        for (size_t i = 0; i < n; ++i) value = value * 10 + unsigned(digits[i] - '0');
        // Only 34 and 39 are accepted, not the numbers between them, so the table's range is not
        // used for T.
        if (band->letter == 'T') {
            if (value != 34 && value != 39) return false;
        } else if (value < band->low || value > band->high) {
            return false;
        }
        p = digits + n;
    }
    return true;
}

bool band_list_supported(const char *rfid, const char *krfid) {
    const size_t known = strlen(krfid);
    for (const char *p = rfid; *p != '\0';) {
        if (band_of(*p) == nullptr) {
            ++p;
            continue;
        }
        // Unlike the check above, a token here runs on over 'P' as well as digits, so "B1P3" is
        // compared as one piece.
        size_t len = 1;
        while (is_digit(p[len]) || p[len] == 'P') ++len;
        if (len > 1 && len <= known) {
            bool found = false;
            for (const char *at = krfid; *at != '\0'; ++at) {
                // The character after the match must not continue the token. With krfid "B38B3",
                // "B3" does not match inside "B38" but does at the second B.
                if (strncmp(at, p, len) == 0 && !is_digit(at[len]) && at[len] != 'P') {
                    found = true;
                    break;
                }
            }
            if (!found) return false;
        }
        p += len;
    }
    return true;
}

int misc_default(int, char **) {
    blv_cfg_reset_default();
    fw_setenv("factory", "0");
    char value[kValueSize];
    // PASS rests on reading "factory" back as "0".
    const bool pass = strcmp(fw_getenv("factory", value, sizeof value), "0") == 0;
    blv_printf(pass ? "default=PASS\r\n" : "default=FAIL\r\n");
    return pass ? 0 : 1;
}

// The record name becomes both the function's suffix and the variable's name, so adding one to the
// list in the header declares and defines its handler together.
#define MP_DEFINE_READ(name) \
    int misc_read_##name(int, char **) { return print_record(#name); }
// Uses the first word without looking at the count, so the row's help pattern must require a
// value.
#define MP_DEFINE_WRITE(name) \
    int misc_write_##name(int, char **argv) { return write_record(#name, argv[0]); }
MP_READ_RECORDS(MP_DEFINE_READ)
MP_WRITE_RECORDS(MP_DEFINE_WRITE)

int misc_read_fwver(int, char **) {
    blv_printf("fwver=%s\r\n", kFirmwareVersion);
    return 0;
}

int misc_read_mp_tool_dn(int, char **) {
    blv_printf("mp_tool_dn=%s\r\n", kToolDocument);
    return 0;
}

int misc_write_allrfid(int, char **argv) {
    if (!band_list_valid(argv[0])) {
        blv_printf("allrfid=invalid\r\n");
        return 1;
    }
    // One checked list goes into both records, so rfid starts out equal to the list that limits
    // it.
    fw_setenv("krfid", argv[0]);
    fw_setenv("rfid", argv[0]);
    print_record("krfid");
    return print_record("rfid");
}

int misc_write_rfid(int, char **argv) {
    char krfid[kValueSize];
    fw_getenv("krfid", krfid, sizeof krfid);
    // The form is checked before the comparison with krfid, so a malformed list reports "invalid"
    // and a well-formed one with an unknown band "notsupport". Neither changes the stored record.
    if (!band_list_valid(argv[0])) {
        blv_printf("rfid=invalid\r\n");
        return 1;
    }
    if (!band_list_supported(argv[0], krfid)) {
        blv_printf("rfid=notsupport\r\n");
        return 1;
    }
    return write_record("rfid", argv[0]);
}

}  // namespace mp_rows
