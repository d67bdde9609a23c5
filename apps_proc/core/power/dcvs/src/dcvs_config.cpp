// CPU frequency scaling's configuration: NV item files under
// /nv/item_files/apps_dcvs/CoreCpu, one value a file (a 4-byte little-endian
// number in ".uint", a 6-byte text in ".txt"), looked up per core directory.
#include <stdio.h>
#include <string.h>

#include "dcvs_internal.h"
#include "efs.h"

namespace dcvs_fw {

namespace {

// Reads and writes single configuration values, each in its own small file. A lookup builds the
// path for one directory after another in the order given here and takes the first file that reads
// completely, so a value for one core overrides the shared ones; the caller's fallback comes last.
// config_write_defaults() fills in the files that cannot be read and leaves the others as they
// are.
constexpr const char *kCoreDirs[] = {"Core0", "CoreAll", "Default"};
// Longer texts are cut and shorter ones padded with zeros. The file holds no terminator beyond
// these bytes, hence the 7-byte buffers of the readers.
constexpr uint32_t kTextLength = 6;

bool path_of(char *out, size_t size, const char *dir, const char *section, const char *name, const char *ext) {
    const int n = snprintf(out, size, "/nv/item_files/apps_dcvs/CoreCpu/%s/%s/%s.%s", dir, section, name, ext);
    // snprintf returns the length it wanted to write, so a result equal to size already means a
    // cut path, which must not be used.
    return n > 0 && size_t(n) < size;
}

bool read_number(const char *dir, const char *section, const char *name, uint32_t *out) {
    char path[128];
    uint8_t b[4];
    // Only a read of exactly 4 bytes counts; a file of another length is treated like a missing
    // one and the next directory is tried.
    if (!path_of(path, sizeof path, dir, section, name, "uint") || efs_get(path, b, sizeof b) != int(sizeof b))
        return false;
    *out = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}

bool read_text(const char *dir, const char *section, const char *name, char out[7]) {
    char path[128];
    if (!path_of(path, sizeof path, dir, section, name, "txt") || efs_get(path, out, kTextLength) != int(kTextLength))
        return false;
    out[kTextLength] = '\0';
    return true;
}

void write_number(const char *dir, const char *section, const char *name, uint32_t value) {
    uint32_t ignored;
    // A readable value is kept whatever it is, so settings survive the writing of defaults.
    if (read_number(dir, section, name, &ignored)) return;
    char path[128];
    // Lowest byte first, whatever the CPU's order: 16384 becomes 0, 64, 0, 0.
    const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    if (path_of(path, sizeof path, dir, section, name, "uint"))
        efs_put(path, b, sizeof b, EFS_O_CREAT | EFS_O_AUTODIR, 0777);
}

void write_text(const char *dir, const char *section, const char *name, const char *value) {
    char ignored[7];
    if (read_text(dir, section, name, ignored)) return;
    char path[128], text[kTextLength] = {};
    memcpy(text, value, strnlen(value, kTextLength));
    if (path_of(path, sizeof path, dir, section, name, "txt"))
        efs_put(path, text, kTextLength, EFS_O_CREAT | EFS_O_AUTODIR, 0777);
}

struct NumberDefault {
    const char *section;
    const char *name;
    uint32_t value;
};

// Written to both "CoreAll" and "Default", unlike the table below, which goes to "Default" only.
constexpr NumberDefault kClassic[] = {{"Classic", "SamplePeriod", 50}, {"Classic", "SamplesToRaise", 1},
                                      {"Classic", "SamplesToLower", 1}};
constexpr NumberDefault kDefaultDir[] = {
    {"Fixed", "MIPS", 128},       {"Monitor", "SamplePeriod", 50}, {"Monitor", "AutoEnable", 1},
    {"Monitor", "LogSize", 16384}, {"Startup", "LogSize", 16384},   {"Startup", "AVSEnable", 0},
};

}  // namespace

// A stored 0 is a found value and is returned; the fallback is used only when no directory has a
// readable file.
uint32_t config_number(const char *section, const char *name, uint32_t fallback) {
    uint32_t v;
    for (const char *dir : kCoreDirs)
        if (read_number(dir, section, name, &v)) return v;
    return fallback;
}

void config_text(const char *section, const char *name, const char *fallback, char out[7]) {
    for (const char *dir : kCoreDirs)
        if (read_text(dir, section, name, out)) return;
    // Clears the whole buffer, so a fallback of any length ends in a zero and nothing from a
    // failed read remains.
    memset(out, 0, 7);
    memcpy(out, fallback, strnlen(fallback, kTextLength));
}

void config_write_defaults() {
    for (const NumberDefault &d : kClassic) write_number("CoreAll", d.section, d.name, d.value);
    // "CoreAll" is searched before "Default", so this text wins over the "Disabled" written below
    // unless "Core0" has its own.
    write_text("CoreAll", "Startup", "Algorithm", "classic");
    write_number("CoreAll", "Startup", "LogSize", 16384);
    for (const NumberDefault &d : kClassic) write_number("Default", d.section, d.name, d.value);
    for (const NumberDefault &d : kDefaultDir) write_number("Default", d.section, d.name, d.value);
    write_text("Default", "Startup", "Algorithm", "Disabled");
}

}  // namespace dcvs_fw
