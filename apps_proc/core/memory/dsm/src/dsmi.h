// Private parts of the packet-buffer service shared by its sources.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsm.h"
#include "err.h"
#include "msg.h"

// The subsystem id of the component's F3 messages.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace dsmi {

// Fatal-error sources as the crash tools know them.
inline constexpr char kSrcDsm[] = "dsm";
inline constexpr char kSrcPool[] = "dsm_pool";
inline constexpr char kSrcQueue[] = "dsm_queue";

// Exhaustion and misuse that is not fatal is reported as an F3 message; the
// count lets tests see that a report was made.
void note_report();
uint32_t report_count();
#define DSMI_MSG(lvl, fmt, ...)                                            \
    do {                                                                   \
        dsmi::note_report();                                               \
        MSG_LOG(lvl, fmt __VA_OPT__(, ) __VA_ARGS__);                       \
    } while (0)

// Event reports go through here. The event service is not in the image
// yet, so they are only counted; send them when it lands.
void event(uint16_t id, uint8_t b0, uint8_t b1);

// A fatal error that names the item's last user as the failing position:
// that is the code to look at for a leak, a double free or an overrun. The
// item's header is trusted only while its guard is intact.
[[noreturn]] void fatal_item(const dsm_item *item, uint32_t v1, uint32_t v2, uint32_t v3);
// As above, naming the caller when the item itself tells nothing.
[[noreturn]] void fatal_at(const char *file, uint32_t line, uint32_t v1, uint32_t v2,
                           uint32_t v3);

// Item geometry.
inline uint8_t *data_start(const dsm_item *item) {
    return reinterpret_cast<uint8_t *>(const_cast<dsm_item *>(item) + 1);
}
inline uint8_t *data_end(const dsm_item *item) {
    return data_start(item) + item->pool->item_size;
}
// The item owns its data and nobody else refers to it: bytes may be written
// around its payload.
inline bool exclusive(const dsm_item *item) {
    return item->references == 1 && item->dup_ptr == nullptr && item->pool->item_size != 0;
}
inline dsm_item *owner_of(dsm_item *item) { return item->dup_ptr ? item->dup_ptr : item; }

inline void touch(dsm_item *item, const char *file, uint32_t line) {
    item->last_file = file;
    item->last_line = line;
}

// One more user of the item's data; false (nothing changed) when its
// count cannot grow any further.
bool add_ref(dsm_item *item, const char *file, uint32_t line);

// Guards and the pool's cookie; fatal naming the item's last user.
void check_guards(const dsm_item *item);

}  // namespace dsmi
