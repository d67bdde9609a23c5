// Texts of hashed messages from the image file. Every hashed call site adds
// to the section "zv_msg_hashdb" a 32-bit offset, relative to the entry's
// own address, of its "file:format" text; the texts lie in the image's
// read-only data.
#include <cstdio>
#include <cstring>

#include "diag_decode.h"

namespace diag_decode {
namespace {

constexpr char kSection[] = "zv_msg_hashdb";
constexpr uint32_t kShtNobits = 8;
constexpr size_t kMaxText = 4096;

uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t rd32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t rd64(const uint8_t *p) { return uint64_t(rd32(p)) | uint64_t(rd32(p + 4)) << 32; }

struct Section {
    uint32_t name;
    uint32_t type;
    uint64_t addr;
    uint64_t offset;
    uint64_t size;
};

bool read_file(const std::string &path, std::vector<uint8_t> *out, std::string *error) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *error = "cannot open " + path;
        return false;
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    if (!ok) *error = "cannot read " + path;
    return ok;
}

}  // namespace

bool HashDb::load_elf(const std::string &path, std::string *error) {
    std::vector<uint8_t> img;
    if (!read_file(path, &img, error)) return false;
    const size_t size = img.size();
    const uint8_t *e = img.data();
    if (size < 64 || std::memcmp(e, "\x7F" "ELF", 4) != 0 || e[4] != 2 || e[5] != 1) {
        *error = path + ": not a little-endian 64-bit ELF file";
        return false;
    }
    const uint64_t shoff = rd64(e + 0x28);
    const uint16_t shentsize = rd16(e + 0x3A);
    const uint16_t shnum = rd16(e + 0x3C);
    const uint16_t shstrndx = rd16(e + 0x3E);
    if (shentsize < 64 || shoff > size || uint64_t(shnum) * shentsize > size - shoff ||
        shstrndx >= shnum) {
        *error = path + ": bad section table";
        return false;
    }
    std::vector<Section> secs(shnum);
    for (uint16_t i = 0; i < shnum; ++i) {
        const uint8_t *s = e + shoff + uint64_t(i) * shentsize;
        secs[i] = {rd32(s), rd32(s + 4), rd64(s + 0x10), rd64(s + 0x18), rd64(s + 0x20)};
        if (secs[i].type != kShtNobits &&
            (secs[i].offset > size || secs[i].size > size - secs[i].offset)) {
            *error = path + ": section outside the file";
            return false;
        }
    }
    const Section &names = secs[shstrndx];
    const Section *db = nullptr;
    for (const Section &s : secs) {
        if (s.name >= names.size) continue;
        const char *n = reinterpret_cast<const char *>(e + names.offset + s.name);
        size_t room = size_t(names.size - s.name);
        if (strnlen(n, room) == sizeof kSection - 1 && std::memcmp(n, kSection, sizeof kSection - 1) == 0)
            db = &s;
    }
    if (!db) return true;   // an image without hashed messages
    for (uint64_t i = 0; i + 4 <= db->size; i += 4) {
        int32_t rel = int32_t(rd32(e + db->offset + i));
        if (rel == 0) continue;   // padding between objects
        uint64_t target = db->addr + i + uint64_t(int64_t(rel));
        for (const Section &s : secs) {
            if (s.type == kShtNobits || s.addr == 0 || target < s.addr || target >= s.addr + s.size)
                continue;
            const char *t = reinterpret_cast<const char *>(e + s.offset + (target - s.addr));
            size_t room = size_t(s.addr + s.size - target);
            size_t len = strnlen(t, room < kMaxText ? room : kMaxText);
            if (len < room) add(std::string(t, len));
            break;
        }
    }
    return true;
}

}  // namespace diag_decode
