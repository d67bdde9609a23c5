// The file API test (four sub-tests, each reporting the first failing step
// by its code) and the stored GNSS position test.
#include <string.h>

#include "blv_gnss.h"
#include "blv_modfile.h"
#include "blv_print.h"
#include "unitests.h"

namespace blv_unitests {

namespace {

// Exercises the modem's file calls and the stored GNSS position, and turns each into a pass or
// fail result. The file sub-tests clear both test names, build a ten-character file through
// make_file, then work on it through Open, so that an early return still closes the descriptor. A
// non-zero code names the step that failed, and report prints it. Three of the sub-tests hold the
// file system lock for part of their run, and they drop it before giving their verdict. The
// position test moves the device's own stored position aside and puts it back at the end.
constexpr char kFile[] = "TEST_FILE";
constexpr char kRenamed[] = "TEST_FILE_RENAMED";
constexpr char kContent[] = "0123456789";
constexpr uint32_t kLength = 10;
// The result the sub-tests expect from a call refused because at_fs_lock is in force; other
// non-zero results do not count as a refusal.
constexpr uint32_t kLocked = 16;

// One open file of a sub-test; closed when the sub-test leaves early.
struct Open {
    int32_t fd = -1;
    ~Open() {
        if (fd >= 0) at_fclose(fd);
    }
    bool open(const char *path, uint8_t mode) { return at_fopen(&fd, path, mode) == 0; }
    // Forgets the descriptor only when the close succeeded, so after a failed close the destructor
    // tries once more, and after a good one it does nothing.
    bool close() {
        const bool ok = at_fclose(fd) == 0;
        if (ok) fd = -1;
        return ok;
    }
    // 0, 1 when the read failed, 2 when it gave other bytes than want.
    int read(uint32_t n, const char *want) {
        // Holds 16 bytes, so n must not exceed that. Asking for more than the file has is fine: 15
        // from the ten-character file gives got = 10, which is then compared with the length of
        // want.
        char buffer[16] = {};
        uint32_t got = n;
        if (at_fread(buffer, 1, &got, fd) != 0) return 1;
        return got == strlen(want) && memcmp(buffer, want, got) == 0 ? 0 : 2;
    }
    bool read_is(uint32_t n, const char *want) { return read(n, want) == 0; }
    bool at(uint32_t want) {
        // Starts at a value no test expects, so a query that succeeds without storing a position
        // cannot match.
        uint32_t position = ~0u;
        return at_ftell(fd, &position) == 0 && position == want;
    }
};

// Results are ignored because either file may be absent. Each sub-test calls this first, which
// also clears what an earlier failed run left behind.
void remove_both() {
    at_remove(kFile);
    at_remove(kRenamed);
}

// Creates kFile with the ten characters: 0, or the step code of the
// create, the write or the close.
int32_t make_file(int32_t create, int32_t write, int32_t close) {
    Open f;
    if (!f.open(kFile, AT_FILE_CREATE)) return create;
    // The count goes in as the bytes to write and comes back as the bytes written, so a short
    // write fails as well as an error result.
    uint32_t n = kLength;
    if (at_fwrite(kContent, 1, &n, f.fd) != 0 || n != kLength) return write;
    return f.close() ? 0 : close;
}

bool length_is(const char *path, uint32_t want) {
    uint32_t n = ~0u;
    return at_fgetLength(path, &n) == 0 && n == want;
}

int32_t common_file_api_test() {
    remove_both();
    if (const int32_t rc = make_file(31, 38, 42)) return rc;
    {
        Open f;
        if (!f.open(kFile, AT_FILE_READ)) return 48;
        // Asks for 15 bytes on purpose: the read has to stop at the end of the file and report
        // ten.
        if (!f.read_is(15, kContent)) return 54;
        if (!f.close()) return 59;
    }
    uint32_t n = 0;
    if (at_fgetLength(kFile, &n) != 0) return 64;
    if (n != kLength) return 67;
    {
        Open f;
        if (!f.open(kFile, AT_FILE_READ)) return 73;
        uint32_t position = ~0u;
        if (at_ftell(f.fd, &position) != 0) return 78;
        if (position != 0) return 82;
        // {seek origin (0 none), offset, position after, bytes read then
        // (none: no read); the codes of the seek, the position query, the
        // position, and the read (its bytes: the code after it)}
        struct Step {
            uint8_t origin;
            int32_t offset;
            uint32_t position;
            const char *read;
            int32_t seek_code, tell_code, at_code, read_code;
        } const steps[] = {
            {0, 0, 0, "012", 0, 0, 0, 90},
            {0, 0, 3, nullptr, 0, 100, 104, 0},
            {AT_SEEK_CURRENT, 6, 9, nullptr, 111, 116, 120, 0},
            {AT_SEEK_CURRENT, -3, 6, "6", 127, 132, 136, 142},
            {AT_SEEK_START, 4, 4, "4", 153, 158, 162, 168},
            {AT_SEEK_END, 0, 10, nullptr, 179, 184, 188, 0},
            {AT_SEEK_END, -2, 8, "8", 195, 200, 204, 210},
        };
        // The rows depend on each other, as each starts where the one before left the position.
        // The first reads "012" from 0, so the second finds 3; +6 gives 9, -3 gives 6, and reading
        // "6" moves on to 7 before the seek from the start to 4.
        for (const Step &s : steps) {
            if (s.origin != 0 && at_fseek(f.fd, s.origin, s.offset) != 0) return s.seek_code;
            if (s.tell_code != 0) {
                if (at_ftell(f.fd, &position) != 0) return s.tell_code;
                if (position != s.position) return s.at_code;
            }
            if (s.read == nullptr) continue;
            const int r = f.read(uint32_t(strlen(s.read)), s.read);
            // A failed read gives the row's own code and wrong bytes give four more: in the row
            // that reads "6", 142 or 146.
            if (r != 0) return r == 1 ? s.read_code : s.read_code + 4;
        }
        if (!f.close()) return 219;
    }
    {
        Open f;
        if (!f.open(kFile, AT_FILE_READWRITE)) return 225;
        // Cuts the ten characters to "01234"; the next block reopens the file and asks for 15
        // bytes to see that just these five remain.
        if (at_ftruncate(f.fd, 5) != 0) return 230;
        if (!f.close()) return 235;
    }
    {
        Open f;
        if (!f.open(kFile, AT_FILE_READ)) return 240;
        if (!f.read_is(15, "01234")) return 247;
        if (!f.close()) return 252;
    }
    if (at_fgetLength(kFile, &n) != 0) return 257;
    if (n != 5) return 260;
    if (at_rename(kFile, kRenamed) != 0) return 266;
    // Success is the failure here: after the rename the old name must no longer exist.
    if (at_remove(kFile) == 0) return 272;
    if (at_remove(kRenamed) != 0) return 277;
    // Both opens must fail. Should one succeed, the destructor still closes it.
    Open gone;
    if (gone.open(kFile, AT_FILE_READ)) return 283;
    if (gone.open(kRenamed, AT_FILE_READ)) return 288;
    return 0;
}

int32_t lock_file_api_lock_and_write_test() {
    remove_both();
    if (const int32_t rc = make_file(307, 312, 315)) return rc;
    Open f;
    // Opened before the lock is taken, because opening under the lock is itself refused, as the
    // update sub-test checks.
    if (!f.open(kFile, AT_FILE_READWRITE)) return 318;
    if (at_fs_lock() != 0) return 324;
    uint32_t n = kLength;
    const uint32_t written = at_fwrite(kContent, 1, &n, f.fd);
    const bool refused = written == kLocked;
    // The lock is released before the write's result is judged, so a wrong result does not leave
    // the file system locked for the next sub-test.
    if (at_fs_unlock() != 0) return 335;
    if (!refused) return 330;
    if (!f.close()) return 339;
    at_remove(kFile);
    return 0;
}

// Checks what must keep working under the lock: the length query, seek, position query and read.
// The lock is taken twice, with the open in between.
int32_t lock_file_api_lock_and_read_test() {
    remove_both();
    if (const int32_t rc = make_file(367, 372, 375)) return rc;
    if (at_fs_lock() != 0) return 380;
    const bool length_ok = length_is(kFile, kLength);
    if (at_fs_unlock() != 0) return 386;
    if (!length_ok) return 383;
    Open f;
    if (!f.open(kFile, AT_FILE_READ)) return 391;
    if (at_fs_lock() != 0) return 398;
    // The steps run in a lambda so that a failing one returns only its code, and control still
    // reaches the single unlock below.
    const int32_t code = [&]() -> int32_t {
        if (at_fseek(f.fd, AT_SEEK_CURRENT, 2) != 0) return 404;
        if (!f.at(2)) return 409;
        if (at_fseek(f.fd, AT_SEEK_START, 0) != 0) return 414;
        char buffer[16] = {};
        uint32_t got = kLength;
        if (at_fread(buffer, 1, &got, f.fd) != 0) return 419;
        if (got != kLength || memcmp(buffer, kContent, kLength) != 0) return 423;
        return 0;
    }();
    if (at_fs_unlock() != 0) return 428;
    if (code != 0) return code;
    if (!f.close()) return 432;
    at_remove(kFile);
    return 0;
}

int32_t lock_file_api_lock_and_update_test() {
    remove_both();
    if (const int32_t rc = make_file(458, 463, 466)) return rc;
    if (at_fs_lock() != 0) return 472;
    const int32_t code = [&]() -> int32_t {
        int32_t fd = -1;
        const uint32_t opened = at_fopen(&fd, kFile, AT_FILE_READ);
        if (opened != kLocked) {
            if (opened == 0) at_fclose(fd);
            return 477;
        }
        // No open filled fd, so it is still -1 unless the refused open changed it; the close must
        // answer with the lock code all the same.
        if (at_fclose(fd) != kLocked) return 481;
        if (at_remove(kFile) != kLocked) return 485;
        if (at_rename(kFile, kRenamed) != kLocked) return 489;
        return 0;
    }();
    if (at_fs_unlock() != 0) return 494;
    if (code == 0) at_remove(kFile);
    return code;
}

int32_t report(const char *name, int32_t code) {
    blv_printf("%s() = %d - %s\n\r", name, int(code), code == 0 ? "Passed" : "Failed");
    return code;
}

// Compares exactly, without a tolerance, since a saved position must come back unchanged.
bool same(const blv_gps_location &a, const blv_gps_location &b) {
    return a.latitude == b.latitude && a.longitude == b.longitude && a.hor_unc_circular == b.hor_unc_circular &&
           a.timestamp_utc_ms == b.timestamp_utc_ms;
}

}  // namespace

int32_t file_api(uint32_t, zvcli_parameter *) {
    // The sub-tests create files and so need an unlocked file system. A lock found on entry is
    // lifted for the run and taken again afterwards.
    const bool was_locked = at_fs_islock() != 0;
    if (was_locked) at_fs_unlock();
    report("common_file_api_test", common_file_api_test());
    report("lock_file_api_lock_and_write_test", lock_file_api_lock_and_write_test());
    report("lock_file_api_lock_and_read_test", lock_file_api_lock_and_read_test());
    // The handler's result follows this last code; the outcomes of the first three sub-tests show
    // in their printed lines.
    const int32_t last = report("lock_file_api_lock_and_update_test", lock_file_api_lock_and_update_test());
    if (was_locked) at_fs_lock();
    return last == 0 ? kPass : kFail;
}

int32_t gps_location_save_load_getlast(uint32_t, zvcli_parameter *) {
    static const char kStore[] = "/gps_location";
    static const char kBackup[] = "/gps_location_save_load_getlast_backup_location";
    at_remove(kBackup);
    // True only when the store existed and was really moved, so the end of the test renames back
    // only what was set aside. Removing an old backup first frees the target name.
    const bool had_store = file_exist(kStore) == 1 && at_rename(kStore, kBackup) == 0;
    bool ok = at_GpsResetAssitDataMode(1) == 0;
    const blv_gps_location want = {11.1, -123.6, 34.0f, 0, 1593475200000ull};
    // Each step runs only if those before it succeeded, while the clean-up at the end runs in
    // either case.
    ok = ok && at_GpsSaveLocationData(want) == 0;
    blv_gps_location got{};
    ok = ok && at_GpsLoadLocationData(&got) == 0 && same(got, want);
    if (ok) {
        ok = at_GpsStart(0, 1000) == 0;
        sleep_ms(5000);
        // Closes the session whether or not the start succeeded; the last position is then
        // expected to equal the saved one.
        at_closeGps();
        blv_gps_location last{};
        ok = ok && at_GpsGetLastLocationData(&last) == 0 && same(last, want);
    }
    at_remove(kStore);
    if (had_store) at_rename(kBackup, kStore);
    return ok ? kPass : kFail;
}

}  // namespace blv_unitests
