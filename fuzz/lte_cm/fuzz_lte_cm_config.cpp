// What the connection manager reads is text anyone with the file system or
// the environment can write, and a record the customer module fills: any
// "pdn_context.conf", "lte_cm.conf" or "rfid" text, and any 312-byte record,
// are read within their buffers, and a refused record changes no file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cms.h"
#include "efs.h"
#include "fuzz_kernel_thread.h"
#include "lte_cm.h"
#include "lte_cm_testing.h"

namespace {

// Each run rewrites the PDN file with a fixed default, then the first input byte sends the
// remaining bytes to one of four checks: PDN text, LTE text, rfid text or a binary record. The
// checks work through the same file system and share two helpers that write and read whole files.
// A broken expectation ends in abort, which the fuzzer reports as a crash.
constexpr const char *kPdnConf = "/belvra_cfg/pdn_context.conf";
constexpr const char *kLteCmConf = "/belvra_cfg/lte_cm.conf";

void write_file(const char *path, const uint8_t *data, size_t size) {
    const int fd = efs_open(path, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0666);
    if (fd < 0) abort();
    if (size > 0 && efs_write(fd, data, uint32_t(size)) != int32_t(size)) abort();
    efs_close(fd);
}

// A missing file gives a marker text instead of failing, so comparing two calls also notices a
// file that was created or removed in between.
std::string read_file(const char *path) {
    efs_stat_info st{};
    if (efs_stat(path, &st) != 0) return "<missing>";
    std::string s(st.st_size, '\0');
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) abort();
    if (!s.empty() && efs_read(fd, s.data(), uint32_t(s.size())) != int32_t(s.size())) abort();
    efs_close(fd);
    return s;
}

// N is deduced from the array itself, so the search stops at the field's real end; a plain pointer
// would not compile here.
template <size_t N>
void terminated(const char (&field)[N]) {
    if (std::memchr(field, '\0', N) == nullptr) abort();
}

void pdn_conf(const uint8_t *data, size_t size) {
    write_file(kPdnConf, data, size);
    char attach_apn[100], apn[100], user[256], password[256];
    lte_cm_testing_read_pdn_context(attach_apn, apn, user, password);
    terminated(attach_apn);
    terminated(apn);
    terminated(user);
    terminated(password);
    ModemConnInfo r;
    // The fill has no zero byte, so a field the reader leaves untouched fails the terminator
    // check.
    std::memset(&r, 0x5A, sizeof r);
    at_readModemConnInfo(&r);
    terminated(r.user_name);
    terminated(r.password);
    terminated(r.apn);
    terminated(r.attach_apn);
    uint16_t policy[9];
    // The ninth entry is a guard: the call is told of eight, so any change here is a write past
    // them.
    policy[8] = 0xA5A5;
    if (at_getPDN_RP(policy, 8) > 8 || policy[8] != 0xA5A5) abort();
}

void lte_cm_conf(const uint8_t *data, size_t size) {
    write_file(kLteCmConf, data, size);
    uint8_t e = 0xA5, c = 0xA5, p = 0xA5;
    at_getModemeDrx(&e, &c, &p);
    // A stored setting only changes through the checked setter.
    const std::string before = read_file(kLteCmConf);
    // Nonzero means refused, and only then must the file be byte for byte the same. The three
    // settings are the first bytes of the text just stored.
    if (size >= 3 && at_setModemeDrx(data[0], data[1], data[2]) != 0 && read_file(kLteCmConf) != before) abort();
}

void rfid(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    // Cuts the text at its first zero byte, where a C string ends anyway.
    text.resize(std::strlen(text.c_str()));
    zvz7k_band_selection sel;
    lte_cm_testing_parse_rfid(text.c_str(), &sel);
    if (sel.m1_count > ZVZ7K_BANDS_MAX || sel.nb1_count > ZVZ7K_BANDS_MAX) abort();
}

void record(const uint8_t *data, size_t size) {
    ModemConnInfo in;
    std::memset(&in, 0, sizeof in);
    // A short input leaves the record's tail zero, and a long one is cut to the record's size.
    std::memcpy(&in, data, size < sizeof in ? size : sizeof in);
    const std::string before = read_file(kPdnConf);
    if (at_setModemConnInfo(in) != 0) {
        if (read_file(kPdnConf) != before) abort();
        return;
    }
    ModemConnInfo out;
    std::memset(&out, 0x5A, sizeof out);
    at_readModemConnInfo(&out);
    // strcmp compares up to the terminator, so bytes behind it may differ after the round trip.
    if (std::strcmp(in.apn, out.apn) != 0 || std::strcmp(in.attach_apn, out.attach_apn) != 0 ||
        std::strcmp(in.user_name, out.user_name) != 0 || std::strcmp(in.password, out.password) != 0)
        abort();
}

void handle(const uint8_t *data, size_t size) {
    if (size == 0) return;
    static const uint8_t kDefault[] = "apn=a\nattach_Apn=a\nauthType=0\npdpType=0\nauth_name=\nauth_password=\n";
    // The size less one leaves out the literal's closing zero. Writing this each time keeps one
    // input's PDN settings from reaching the next.
    write_file(kPdnConf, kDefault, sizeof kDefault - 1);
    switch (data[0] % 4) {
    case 0: pdn_conf(data + 1, size - 1); break;
    case 1: lte_cm_conf(data + 1, size - 1); break;
    case 2: rfid(data + 1, size - 1); break;
    default: record(data + 1, size - 1); break;
    }
}

bool set_up() { return efs_mkdir(BLV_CFG_DIR, 0666) == 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_kernel::run(data, size);
    return 0;
}
