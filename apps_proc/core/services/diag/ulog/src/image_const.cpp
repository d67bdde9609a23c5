#include "image_const.h"

#include <elf.h>

// First byte of the image: its ELF header, placed by the linker.
extern "C" const unsigned char __executable_start[];

namespace ulog {
namespace {

#if UINTPTR_MAX > 0xFFFFFFFFu
using Ehdr = Elf64_Ehdr;
using Phdr = Elf64_Phdr;
#else
using Ehdr = Elf32_Ehdr;
using Phdr = Elf32_Phdr;
#endif

struct Segment {
    uintptr_t lo;
    uintptr_t hi;
    bool writable;
};

struct Image {
    uintptr_t start = 0;
    unsigned count = 0;
    Segment seg[16] = {};
};

Image load() {
    Image img;
    auto *eh = reinterpret_cast<const Ehdr *>(__executable_start);
    img.start = reinterpret_cast<uintptr_t>(__executable_start);
    if (eh->e_ident[EI_MAG0] != ELFMAG0 || eh->e_ident[EI_MAG1] != ELFMAG1 ||
        eh->e_ident[EI_MAG2] != ELFMAG2 || eh->e_ident[EI_MAG3] != ELFMAG3 ||
        eh->e_phentsize != sizeof(Phdr)) {
        return img;  // unknown layout: no constant data known, nothing is dereferenced
    }
    auto *ph = reinterpret_cast<const Phdr *>(__executable_start + eh->e_phoff);
    // The segment that maps file offset 0 holds __executable_start.
    uintptr_t bias = 0;
    for (unsigned i = 0; i < eh->e_phnum; ++i) {
        if (ph[i].p_type == PT_LOAD && ph[i].p_offset == 0) {
            bias = img.start - uintptr_t(ph[i].p_vaddr);
            break;
        }
    }
    for (unsigned i = 0; i < eh->e_phnum && img.count < 16; ++i) {
        if (ph[i].p_type != PT_LOAD) continue;
        uintptr_t lo = bias + uintptr_t(ph[i].p_vaddr);
        img.seg[img.count++] = {lo, lo + uintptr_t(ph[i].p_memsz), (ph[i].p_flags & PF_W) != 0};
    }
    return img;
}

const Image &image() {
    static const Image img = load();
    return img;
}

// Bytes from p to the end of the segment holding it; 0 when none does.
size_t span_at(uintptr_t p, bool const_only) {
    const Image &img = image();
    for (unsigned i = 0; i < img.count; ++i) {
        const Segment &s = img.seg[i];
        if ((!const_only || !s.writable) && p >= s.lo && p < s.hi) return s.hi - p;
    }
    return 0;
}

// The image address whose low 32 bits are the word: the image is far smaller
// than 4 GB, so at most the two 4 GB windows that it touches can hold it.
template <typename Check>
uintptr_t from_word(uint32_t word, Check ok) {
#if UINTPTR_MAX > 0xFFFFFFFFu
    uintptr_t window = image().start & ~uintptr_t(0xFFFFFFFFu);
    const uintptr_t windows[2] = {window, window + (uintptr_t(1) << 32)};
    for (uintptr_t w : windows) {
        if (ok(w | word)) return w | word;
    }
    return 0;
#else
    return ok(word) ? word : 0;
#endif
}

}  // namespace

uint32_t const_token(const void *p) {
    if (p == nullptr) return 0;
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    if (span_at(a, true) == 0) return kNoToken;
    uintptr_t off = a - image().start;
    if (off >= uintptr_t(kNoToken - kConstRegionBase)) return kNoToken;
    return kConstRegionBase + uint32_t(off);
}

const char *const_from_token(uint32_t token, size_t *span) {
    *span = 0;
    if (token < kConstRegionBase || token == kNoToken) return nullptr;
    uintptr_t a = image().start + (token - kConstRegionBase);
    *span = span_at(a, true);
    return *span != 0 ? reinterpret_cast<const char *>(a) : nullptr;
}

const char *const_from_word(uint32_t word, size_t *span) {
    uintptr_t a = from_word(word, [](uintptr_t c) { return span_at(c, true) != 0; });
    *span = a != 0 ? span_at(a, true) : 0;
    return reinterpret_cast<const char *>(a);
}

const void *image_from_word(uint32_t word, size_t need) {
    uintptr_t a = from_word(word, [need](uintptr_t c) { return span_at(c, false) >= need; });
    return reinterpret_cast<const void *>(a);
}

}  // namespace ulog
