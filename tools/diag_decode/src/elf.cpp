// The module image as the host tools read it: the texts of hashed messages
// and the constant message descriptors that 32-bit tokens name.
//
// Every hashed call site adds to the section "zv_msg_hashdb" a 32-bit
// offset, relative to the entry's own address, of its "file:format" text;
// the texts lie in the image's read-only data. A token is MSG_TOKEN_BASE
// plus the descriptor's distance from the image's start (the symbol
// "__executable_start"). Pointers inside a descriptor are read as the
// loader would set them: from the image's relative relocations when there
// are any, else as stored.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "diag_decode.h"
#include "fields.h"

namespace diag_decode {
namespace {

constexpr char kHashSection[] = "zv_msg_hashdb";
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShtRela = 4;
constexpr uint32_t kShtNobits = 8;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kRelRelative = 8;   // x86-64 R_X86_64_RELATIVE
constexpr size_t kMaxText = 4096;
constexpr uint32_t kTokenBase = 0x818C5000u;

// Larger than any module image; a device or a runaway file is refused
// before it is read whole.
constexpr uint64_t kMaxImageBytes = uint64_t{1} << 30;

bool map_file(const std::string &path, std::shared_ptr<const uint8_t> *out, size_t *size,
              std::string *error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + path;
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *error = path + ": not a regular file";
        return false;
    }
    if (uint64_t(st.st_size) > kMaxImageBytes) {
        close(fd);
        *error = path + ": larger than an image can be (1 GiB)";
        return false;
    }
    if (st.st_size == 0) {
        close(fd);
        *size = 0;
        return true;
    }
    const size_t n = size_t(st.st_size);
    void *p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
        *error = "cannot read " + path;
        return false;
    }
    out->reset(static_cast<const uint8_t *>(p), [n](const uint8_t *q) { munmap(const_cast<uint8_t *>(q), n); });
    *size = n;
    return true;
}

// Sections whose contents are read must hold them in the file.
bool in_file(const ElfImage::Section &s, const std::string &path, const char *what,
             std::string *error) {
    if (s.type != kShtNobits) return true;
    *error = path + ": the " + what + " has no contents in the file";
    return false;
}

}  // namespace

bool ElfImage::load(const std::string &path, std::string *error, bool relocations) {
    file_.reset();
    size_ = 0;
    sections_.clear();
    relocs_.clear();
    base_ = 0;
    std::shared_ptr<const uint8_t> file;
    size_t size = 0;
    if (!map_file(path, &file, &size, error)) return false;
    const uint8_t *e = file.get();
    if (size < 64 || e == nullptr || std::memcmp(e, "\x7F" "ELF", 4) != 0 || e[4] != 2 || e[5] != 1) {
        *error = path + ": not a little-endian 64-bit ELF file";
        return false;
    }
    const uint64_t phoff = rd64(e + 0x20);
    const uint64_t shoff = rd64(e + 0x28);
    const uint16_t phentsize = rd16(e + 0x36);
    const uint16_t phnum = rd16(e + 0x38);
    const uint16_t shentsize = rd16(e + 0x3A);
    const uint16_t shnum = rd16(e + 0x3C);
    const uint16_t shstrndx = rd16(e + 0x3E);
    if (shentsize < 64 || shoff > size || uint64_t(shnum) * shentsize > size - shoff ||
        shstrndx >= shnum) {
        *error = path + ": bad section table";
        return false;
    }
    for (uint16_t i = 0; i < shnum; ++i) {
        const uint8_t *s = e + shoff + uint64_t(i) * shentsize;
        Section sec{rd32(s), rd32(s + 4), rd64(s + 0x10), rd64(s + 0x18), rd64(s + 0x20),
                    rd32(s + 0x28), rd64(s + 0x38), ""};
        if (sec.type != kShtNobits && (sec.offset > size || sec.size > size - sec.offset)) {
            *error = path + ": section outside the file";
            return false;
        }
        sections_.push_back(sec);
    }
    const Section &names = sections_[shstrndx];
    if (!in_file(names, path, "section name table", error)) return false;
    for (Section &s : sections_) {
        if (s.name >= names.size) continue;
        const char *n = reinterpret_cast<const char *>(e + names.offset + s.name);
        s.label.assign(n, strnlen(n, size_t(names.size - s.name)));
    }
    // The image's start: the symbol when the image has its symbol table,
    // else the first loadable segment.
    bool have_base = false;
    for (const Section &s : sections_) {
        if (s.type != kShtSymtab || s.entsize < 24 || s.link >= sections_.size()) continue;
        const Section &strs = sections_[s.link];
        if (!in_file(strs, path, "symbol name table", error)) return false;
        for (uint64_t i = 0, count = s.size / s.entsize; i < count; ++i) {
            const uint8_t *sym = e + s.offset + i * s.entsize;
            const uint32_t name = rd32(sym);
            if (name >= strs.size) continue;
            const char *n = reinterpret_cast<const char *>(e + strs.offset + name);
            if (strnlen(n, size_t(strs.size - name)) == 18 && std::memcmp(n, "__executable_start", 18) == 0) {
                base_ = rd64(sym + 8);
                have_base = true;
            }
        }
    }
    if (!have_base && phentsize >= 56 && phoff <= size && uint64_t(phnum) * phentsize <= size - phoff) {
        for (uint16_t i = 0; i < phnum; ++i) {
            const uint8_t *p = e + phoff + uint64_t(i) * phentsize;
            if (rd32(p) == kPtLoad && (!have_base || rd64(p + 0x10) < base_)) {
                base_ = rd64(p + 0x10);
                have_base = true;
            }
        }
    }
    for (const Section &s : sections_) {
        if (!relocations || s.type != kShtRela || s.entsize < 24) continue;
        for (uint64_t i = 0, count = s.size / s.entsize; i < count; ++i) {
            const uint8_t *r = e + s.offset + i * s.entsize;
            if ((rd64(r + 8) & 0xFFFFFFFFu) == kRelRelative) relocs_[rd64(r)] = rd64(r + 16);
        }
    }
    const Section *db = section(kHashSection);
    if (db != nullptr && !in_file(*db, path, "hashed-message section", error)) return false;
    file_ = std::move(file);
    size_ = size;
    return true;
}

const ElfImage::Section *ElfImage::section(const std::string &label) const {
    for (const Section &s : sections_)
        if (s.label == label) return &s;
    return nullptr;
}

bool ElfImage::read(uint64_t vaddr, void *out, size_t n) const {
    for (const Section &s : sections_) {
        if (s.type == kShtNobits || s.addr == 0 || vaddr < s.addr || vaddr - s.addr > s.size ||
            n > s.size - (vaddr - s.addr))
            continue;
        std::memcpy(out, file_.get() + s.offset + (vaddr - s.addr), n);
        return true;
    }
    return false;
}

bool ElfImage::pointer(uint64_t vaddr, uint64_t *out) const {
    auto it = relocs_.find(vaddr);
    if (it != relocs_.end()) {
        *out = it->second;
        return true;
    }
    uint8_t b[8];
    if (!read(vaddr, b, 8)) return false;
    *out = rd64(b);
    return true;
}

bool ElfImage::text(uint64_t vaddr, std::string *out) const {
    for (const Section &s : sections_) {
        if (s.type == kShtNobits || s.addr == 0 || vaddr < s.addr || vaddr - s.addr >= s.size)
            continue;
        const char *t = reinterpret_cast<const char *>(file_.get() + s.offset + (vaddr - s.addr));
        const size_t room = size_t(s.addr + s.size - vaddr);
        const size_t len = strnlen(t, room < kMaxText ? room : kMaxText);
        if (len == room) return false;   // no terminator inside the section
        out->assign(t, len);
        return true;
    }
    return false;
}

bool HashDb::load_elf(const std::string &path, std::string *error) {
    ElfImage img;
    return img.load(path, error, false) && load_elf(img);
}

bool HashDb::load_elf(const ElfImage &img) {
    const ElfImage::Section *db = img.section(kHashSection);
    if (!db || db->type == kShtNobits) return true;   // an image without hashed messages
    for (uint64_t i = 0; i + 4 <= db->size; i += 4) {
        uint8_t w[4];
        if (!img.read(db->addr + i, w, 4)) break;
        const int32_t rel = int32_t(rd32(w));
        if (rel == 0) continue;   // padding between objects
        std::string t;
        if (img.text(db->addr + i + uint64_t(int64_t(rel)), &t)) add(t);
    }
    return true;
}

bool Image::load(const std::string &path, std::string *error) {
    return elf_.load(path, error) && hashes_.load_elf(elf_);
}

bool Image::descriptor(uint32_t token, uint32_t kind, Descriptor *out) const {
    if (token < kTokenBase || elf_.empty()) return false;
    const uint64_t at = elf_.base() + (token - kTokenBase);
    // Every form starts {16-bit line, 16-bit subsystem, 32-bit level}; the
    // full form then holds the format and file pointers, the compact forms
    // the text word (a "file:format" pointer, or a hash in its low word).
    uint8_t head[16];
    if (!elf_.read(at, head, sizeof head)) return false;
    *out = Descriptor{};
    out->line = rd16(head);
    out->ss_id = rd16(head + 2);
    out->level = rd32(head + 4);
    if (kind == 0) {
        uint64_t fmt = 0, file = 0;
        if (!elf_.pointer(at + 8, &fmt) || !elf_.pointer(at + 16, &file)) return false;
        if (fmt != 0 && !elf_.text(fmt, &out->format)) return false;
        if (file != 0) elf_.text(file, &out->file);
        return true;
    }
    if (kind == 1) {
        out->hashed = true;
        out->hash = rd32(head + 8);
        if (const std::string *t = hashes_.find(out->hash)) split_file_format(*t, &out->file, &out->format);
        return true;
    }
    uint64_t text = 0;
    std::string t;
    if (!elf_.pointer(at + 8, &text) || text == 0 || !elf_.text(text, &t)) return false;
    split_file_format(t, &out->file, &out->format);
    return true;
}

}  // namespace diag_decode
