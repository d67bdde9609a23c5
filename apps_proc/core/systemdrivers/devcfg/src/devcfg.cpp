// Property lookups over the built-in configuration database.
#include "devcfg.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "byteorder.h"
#include "hw_io.h"

namespace {

// Finds a device's section in a packed little-endian blob, then walks that section word by word to
// decode one property. A caller first installs a table with dal_sys_config_set; the first lookup
// after that reads the SoC version register and caches the matching database in g_devcfg. Numbered
// devices are found through the blob's own directory, named ones through a hashed table beside it,
// and both give a handle of database and offset. dal_sys_get_property_value takes that handle and
// returns a number by value, or a pointer into the database. Failed handle and value lookups are
// reported as text through the hook.
constexpr const char k_version_info[] = "DevCfgVersionInfo";

struct devcfg_state {
    const dal_db_select *table;
    const dal_props_db *db;     // chosen on the first lookup
    bool selected;
    uint32_t soc_version;       // the SoC hardware version register, read once
    dal_sys_log_hook hook;
};

// Zero-initialized, so until a table and a hook are set, handle lookups fail and reports are
// dropped.
devcfg_state g_devcfg;

// Log hook: reports go to the installed hook (F3 messages later).
void report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void report(const char *fmt, ...) {
    if (g_devcfg.hook == nullptr) return;
    char text[192];
    va_list ap;
    va_start(ap, fmt);
    // Longer messages are cut to 191 characters plus the NUL. The text lives on this stack frame,
    // so a hook must copy what it wants to keep.
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    g_devcfg.hook(text);
}

// Passing a null pointer to %s is undefined, so names go through here before they are formatted.
const char *show(const char *s) { return s != nullptr ? s : "(null)"; }
uint32_t low32(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

const uint8_t *blob_of(const dal_props_db *db) { return static_cast<const uint8_t *>(db->blob); }


// Picks the database on the first call and returns the cached choice afterwards. It gives null
// when no table is installed or no entry has this chip's number.
const dal_props_db *current_db() {
    if (!g_devcfg.selected) {
        if (g_devcfg.table == nullptr) return nullptr;
        g_devcfg.soc_version = in_dword(DAL_SOC_HW_VERSION_ADDR);
        // The upper half of the register is the chip number and the lower half its version:
        // 0x20130100 gives chip 0x2013 and version 0x0100. The table ends at the entry whose db is
        // null.
        const uint32_t chip = g_devcfg.soc_version >> 16;
        for (const dal_db_select *e = g_devcfg.table; e->db != nullptr; ++e) {
            if (e->chip == chip) {
                g_devcfg.db = e->db;
                break;
            }
        }
        // Set even when nothing matched, so a miss is cached too and lasts until
        // dal_sys_config_set resets the state.
        g_devcfg.selected = true;
    }
    return g_devcfg.db;
}

const dal_string_device *find_string_device(const dal_props_db *db, const char *name) {
    if (db == nullptr || name == nullptr || db->num_string_devices == 0) return nullptr;
    const uint32_t h = dal_sys_hash_name(name);
    const dal_string_device *table = db->string_devices;
    for (uint32_t i = 0; i < db->num_string_devices; ++i) {
        if (table[i].hash != h) continue;
        // The first entry with the hash lists the others that share it; the
        // name decides among them, and decides for a lone entry too, so that
        // an unknown name with a colliding hash is not taken for a device.
        if (std::strcmp(table[i].name, name) == 0) return &table[i];
        for (uint32_t c = 0; c < table[i].num_collisions; ++c) {
            const dal_string_device *other = &table[table[i].collisions[c]];
            if (std::strcmp(other->name, name) == 0) return other;
        }
        // The scan stops at the first entry with this hash, so that entry must list every other
        // one sharing it. The listed collisions are indexes into the same table.
        return nullptr;
    }
    return nullptr;
}

}  // namespace

extern "C" {

// djb2 modulo 2^32; name must not be null. Bytes are read as unsigned so that characters above 127
// hash alike whether char is signed or not. For "ab": (5381 * 33 + 97) * 33 + 98 = 5863208, or
// 0x597728.
uint32_t dal_sys_hash_name(const char *name) {
    uint32_t h = 5381;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; ++p) {
        h = h * 33u + *p;
    }
    return h;
}

// Clears the cached database and register value so that the next lookup chooses again, but carries
// the hook over. The table is kept by pointer and must outlive its use.
void dal_sys_config_set(const dal_db_select *table) {
    dal_sys_log_hook hook = g_devcfg.hook;
    g_devcfg = devcfg_state{};
    g_devcfg.table = table;
    g_devcfg.hook = hook;
}

const dal_db_select *dal_sys_config_get(void) { return g_devcfg.table; }

void dal_sys_log_hook_set(dal_sys_log_hook hook) { g_devcfg.hook = hook; }

dal_result dal_sys_get_property_handle(dal_device_id id, dal_prop_handle *out) {
    const dal_props_db *db = current_db();
    if (db != nullptr && db->blob != nullptr) {
        const uint8_t *blob = blob_of(db);
        // The directory is a count at byte 20, then pairs of device id and section offset: entry i
        // has its id at 24 + 8 * i and its offset 4 bytes later.
        const uint32_t n = le32_get(blob + 20);
        for (uint32_t i = 0; i < n; ++i) {
            if (le32_get(blob + 24 + 8 * i) == id) {
                if (out != nullptr) *out = dal_prop_handle{db, le32_get(blob + 28 + 8 * i)};
                return out != nullptr ? 0 : -1;
            }
        }
    }
    // The second database slot is always empty in this system.
    if (out != nullptr) *out = dal_prop_handle{nullptr, 0};
    report("Failed- DeviceId:0x%x", id);
    return -1;
}

dal_result dal_sys_get_property_handle_str(const char *name, dal_prop_handle *out) {
    const dal_props_db *db = current_db();
    const dal_string_device *dev = find_string_device(db, name);
    // A null out counts as a failure even for a known device, and is reported like an unknown
    // name.
    if (dev != nullptr && out != nullptr) {
        *out = dal_prop_handle{db, dev->offset};
        return 0;
    }
    if (out != nullptr) *out = dal_prop_handle{nullptr, 0};
    report("Failed- pszDevName:%s pDALPtr:0x%x", show(name), low32(db));
    report("Failed- pszDevName:%s DALPROP_PropsInfo:0x%x", show(name), low32(db));
    return -1;
}

const dal_string_device *dal_sys_find_string_device(const char *name) {
    return find_string_device(current_db(), name);
}

// Matches by name, or by number against the word's name field when name is null. Pointers returned
// in out refer to the database itself; nothing is copied.
dal_result dal_sys_get_property_value(const dal_prop_handle *handle, const char *name,
                                      uint32_t number, dal_prop_value *out) {
    if (handle == nullptr || handle->db == nullptr) {
        report("DALPROP_PropsInfo is NULL- pszName:%s", show(name));
        return -1;
    }
    const dal_props_db *db = handle->db;
    // Offset 0 is the blob's header, so it can't be a section; cleared handles carry it.
    if (db->blob == nullptr || handle->offset == 0 || out == nullptr) {
        report("pDALPropsDir or pbDevicePropsPos is NULL- pszName:%s pDALPropsDir:0x%x "
               "pbDevicePropsPos:0x%x",
               show(name), low32(db->blob), handle->offset);
        return -1;
    }
    const uint8_t *blob = blob_of(db);
    const uint8_t *names = blob + le32_get(blob + 4);
    const uint8_t *section = blob + handle->offset;
    const uint8_t *p = section;
    bool in_version_section = false;

    // A section may open with a list of chip versions, each naming a section
    // of properties that override the common ones for that version.
    const uint32_t first = le32_get(section);
    if ((first >> 24) == DAL_PROP_STORED_ARRAY &&
        std::strcmp(reinterpret_cast<const char *>(names + (first & 0x7FFFFFu)), k_version_info) ==
            0) {
        // The array holds a count, then words with the version in the upper half and an offset
        // from this section's start in the lower. With version 0x0100, the word 0x01000040 moves
        // the walk to section + 0x40.
        const uint8_t *arr = blob + le32_get(blob + 16) + le32_get(section + 4);
        const uint32_t count = le32_get(arr);
        // Filled in by current_db, so it relies on a handle lookup having run since the last
        // dal_sys_config_set, which zeroes it.
        const uint32_t chip_version = g_devcfg.soc_version & 0xFFFFu;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t v = le32_get(arr + 4 + 4 * i);
            if ((v >> 16) == chip_version) {
                p = section + (v & 0xFFFFu);
                in_version_section = true;
                break;
            }
        }
    }

    for (;;) {
        const uint32_t word = le32_get(p);
        if (word == DAL_PROP_END_OF_SECTION) {
            // The version's properties are exhausted, so the walk restarts on the common ones.
            // Clearing the flag makes the second end word a real miss.
            if (in_version_section) {
                in_version_section = false;
                p = section;
                continue;
            }
            report("Property not found- pszName:%s pDALPropsDir:0x%x pbDevicePropsPos:0x%x",
                   show(name), low32(blob), handle->offset);
            return -1;
        }
        const uint32_t kind = word >> 24;
        const uint32_t name_field = word & 0x7FFFFFu;
        const uint8_t *value = p + 4;
        const bool match = name != nullptr
                               ? std::strcmp(reinterpret_cast<const char *>(names + name_field),
                                             name) == 0
                               : name_field == number;
        if (match) {
            switch (kind) {
            case DAL_PROP_STORED_NUMBER:
                *out = dal_prop_value{DAL_PROP_TYPE_NUMBER, 4, {}};
                out->val.number = le32_get(value);
                return 0;
            // Stored as a length byte, the characters and a NUL. The reported length counts the
            // NUL, unlike the strlen used for pooled strings: "abcde" gives 6.
            case DAL_PROP_STORED_INLINE_STRING:
                *out = dal_prop_value{DAL_PROP_TYPE_BYTES_PTR, value[0] + 1u, {}};
                out->val.string = reinterpret_cast<const char *>(value + 1);
                return 0;
            case DAL_PROP_STORED_STRING: {
                const char *s = reinterpret_cast<const char *>(blob + le32_get(blob + 8) + le32_get(value));
                *out = dal_prop_value{DAL_PROP_TYPE_STRING_PTR, static_cast<uint32_t>(std::strlen(s)),
                                      {}};
                out->val.string = s;
                return 0;
            }
            case DAL_PROP_STORED_STRUCT: {
                // The stored value is an index into the database's struct table, which supplies
                // both size and pointer.
                const dal_prop_struct_entry &e = db->structs[le32_get(value)];
                *out = dal_prop_value{DAL_PROP_TYPE_STRUCT_PTR, e.size, {}};
                out->val.structure = e.ptr;
                return 0;
            }
            // The reported length is the element count plus one, so three numbers give 4, while
            // the pointer skips the count word.
            case DAL_PROP_STORED_ARRAY: {
                // Number arrays are word-aligned in a word-aligned blob.
                const uint8_t *arr = blob + le32_get(blob + 16) + le32_get(value);
                *out = dal_prop_value{DAL_PROP_TYPE_STRUCT_PTR, le32_get(arr) + 1u, {}};
                out->val.numbers = reinterpret_cast<const uint32_t *>(arr + 4);
                return 0;
            }
            case DAL_PROP_STORED_BYTES: {
                const uint8_t *seq = blob + le32_get(blob + 12) + le32_get(value);
                *out = dal_prop_value{DAL_PROP_TYPE_BYTES_PTR, seq[0] + 1u, {}};
                out->val.bytes = seq + 1;
                return 0;
            }
            default:
                report("Unknown type- pPropVar:0x%x", low32(out));
                return -1;
            }
        }
        switch (kind) {
        case DAL_PROP_STORED_NUMBER:
        case DAL_PROP_STORED_STRING:
        case DAL_PROP_STORED_STRUCT:
        case DAL_PROP_STORED_ARRAY:
        case DAL_PROP_STORED_BYTES:
            p = value + 4;
            break;
        case DAL_PROP_STORED_INLINE_STRING:
            // Length byte, characters and NUL are rounded up to a whole word: for 5 characters, (5
            // + 5) & ~3 = 8 bytes.
            p = value + ((value[0] + 2u + 3u) & ~3u);
            break;
        // Without a known kind the value's size is unknown, so the next property can't be located
        // and the walk must stop.
        default:
            report("Unknown prop value- pPropVar:0x%x", low32(out));
            report("SkipProp error- pszName:%s pDALPropsDir:0x%x pbDevicePropsPos:0x%x", show(name),
                   low32(blob), handle->offset);
            return -1;
        }
    }
}

}  // extern "C"
