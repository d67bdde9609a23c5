// The component file table the compression layers and the delta modem
// upgrade share.
#include <string.h>

#include "blv_fenwa.h"
#include "blv_print.h"

namespace {

constexpr uint32_t kDefaultPosition[BLV_FENWA_FILES] = {0, 0x600000, 0xa00000, 0, 0x680000, 0x680000};

// Starts zeroed, and an empty name in entry 0 is the sign that the defaults have not been filled
// in yet.
blv_fenwa_file g_files[BLV_FENWA_FILES];

void set_text(char *field, const char *text) {
    strncpy(field, text, BLV_FENWA_TEXT - 1);
    // strncpy adds no terminator when the text fills the field, so longer text is cut here.
    field[BLV_FENWA_TEXT - 1] = '\0';
}

}  // namespace

extern "C" void blv_fenwa_file_init(void) {
    for (uint32_t i = 0; i < BLV_FENWA_FILES; ++i) {
        blv_fenwa_file &f = g_files[i];
        set_text(f.name, "none");
        set_text(f.location, "none");
        memset(f.md5, 0, sizeof f.md5);
        f.md5[0] = '0';
        f.position = kDefaultPosition[i];
        f.size = 0;
    }
}

// A null pointer or a zero number leaves that field as it was, so a position or size cannot be set
// back to 0 this way. The md5 is 16 raw bytes.
extern "C" int blv_fenwa_file_set(uint32_t id, const char *name, const char *location, const uint8_t *md5,
                                  uint32_t position, uint32_t size) {
    if (id >= BLV_FENWA_FILES) {
        blv_printf("fenwa file id(%d) is out of range(0~%d)\r\n", int(id), int(BLV_FENWA_FILES));
        return -1;
    }
    blv_fenwa_file &f = g_files[id];
    if (name != nullptr) set_text(f.name, name);
    if (location != nullptr) set_text(f.location, location);
    if (md5 != nullptr) memcpy(f.md5, md5, 16);
    if (position != 0) f.position = position;
    if (size != 0) f.size = size;
    return 0;
}

extern "C" const blv_fenwa_file *blv_fenwa_file_get(uint32_t id) {
    if (id >= BLV_FENWA_FILES) return nullptr;
    // Fills the defaults on first use. This resets the whole table, so run init or a get before
    // setting single entries.
    if (g_files[0].name[0] == '\0') blv_fenwa_file_init();
    return &g_files[id];
}

extern "C" int blv_fenwa_size_fits(uint32_t position, uint32_t size, uint32_t next) {
    // The end must lie strictly below next: 0x600000 + 0x400000 against 0xa00000 is refused. The
    // 64-bit sum keeps a large size from wrapping.
    return uint64_t(position) + size < next ? 0 : -1;
}
