// Compile-time builder of a device-configuration database.
//
// Configuration is written as readable constant tables, one per device:
//
//   constexpr devcfg::prop k_timer[] = {
//       devcfg::number("ZVTIMER_BASE", 0x0B000000),
//       devcfg::string("NAME", "SystemTimer"),
//   };
//   constexpr std::array k_devices = {devcfg::named("SystemTimer", k_timer, &drv)};
//   using db = devcfg::database<k_devices>;
//
// and this header packs them at compile time into the blob layout that the
// lookups walk, plus the string-device table with hashes and collision lists.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "devcfg.h"

namespace devcfg {

// Turns constexpr device and property tables into constant arrays: the property blob, the
// collision lists and the string-device table. make_plan() walks the devices to size the regions
// and place each section; build() walks them again in the same order and writes the words, so both
// must agree on every size. Numbered devices get a directory entry in the blob, while named ones
// are reached through the string-device table, which carries their section offset. database<> ties
// the steps together.
static_assert(std::endian::native == std::endian::little, "blob words are stored little-endian");

// kind decides which of the other fields build() reads. Strings and arrays are held by pointer, so
// they must have static storage for the constant evaluation to reach them.
struct prop {
    uint8_t kind;
    const char *name;
    uint32_t num;                 // number, structure index
    const char *str;              // string, inline string
    const uint32_t *arr;          // number array
    const uint8_t *bytes;         // byte sequence
    uint32_t len;                 // elements of arr or bytes
};

constexpr prop number(const char *name, uint32_t v) {
    return {DAL_PROP_STORED_NUMBER, name, v, nullptr, nullptr, nullptr, 0};
}
constexpr prop string(const char *name, const char *s) {
    return {DAL_PROP_STORED_STRING, name, 0, s, nullptr, nullptr, 0};
}
constexpr prop inline_string(const char *name, const char *s) {
    return {DAL_PROP_STORED_INLINE_STRING, name, 0, s, nullptr, nullptr, 0};
}
constexpr prop structure(const char *name, uint32_t index) {
    return {DAL_PROP_STORED_STRUCT, name, index, nullptr, nullptr, nullptr, 0};
}
template <std::size_t N>
constexpr prop numbers(const char *name, const uint32_t (&a)[N]) {
    return {DAL_PROP_STORED_ARRAY, name, 0, nullptr, a, nullptr, static_cast<uint32_t>(N)};
}
template <std::size_t N>
constexpr prop numbers(const char *name, const std::array<uint32_t, N> &a) {
    // Keeps only the address of the elements, so the array must be a static constexpr object and
    // not a temporary.
    return {DAL_PROP_STORED_ARRAY, name, 0, nullptr, a.data(), nullptr, static_cast<uint32_t>(N)};
}
template <std::size_t N>
constexpr prop bytes(const char *name, const uint8_t (&b)[N]) {
    static_assert(N < 256, "a byte sequence carries a one-byte length");
    return {DAL_PROP_STORED_BYTES, name, 0, nullptr, nullptr, b, static_cast<uint32_t>(N)};
}

// A null name is what marks a numbered device throughout this header; the id of a named device is
// 0 and is not looked at.
struct device {
    uint32_t id;                         // numbered devices (name null)
    const char *name;                    // named devices
    const prop *props;
    uint32_t count;
    const dal_driver_info *driver;       // named devices attached by name
};

template <std::size_t N>
constexpr device numbered(uint32_t id, const prop (&p)[N]) {
    return {id, nullptr, p, static_cast<uint32_t>(N), nullptr};
}
template <std::size_t N>
constexpr device named(const char *name, const prop (&p)[N], const dal_driver_info *drv = nullptr) {
    return {0, name, p, static_cast<uint32_t>(N), drv};
}
// Properties made by a constexpr function (a std::array with static storage).
template <std::size_t N>
constexpr device named(const char *name, const std::array<prop, N> &p,
                       const dal_driver_info *drv = nullptr) {
    return {0, name, p.data(), static_cast<uint32_t>(N), drv};
}
constexpr device named(const char *name, const dal_driver_info *drv = nullptr) {
    // With a count of 0 the null props is not read, and the section consists of its end word
    // alone.
    return {0, name, nullptr, 0, drv};
}
template <std::size_t N>
constexpr device numbered(uint32_t id, const std::array<prop, N> &p) {
    return {id, nullptr, p.data(), static_cast<uint32_t>(N), nullptr};
}

namespace detail {
// Declared ahead because the templates below call it by its qualified name, which must be known
// where they are defined.
constexpr bool cstreq(const char *a, const char *b);
}  // namespace detail

// Variations of a configuration, for a database that differs from another
// in a few places (made constexpr, with static storage):
// a section's properties followed by more,
template <std::size_t N, std::size_t M>
constexpr std::array<prop, N + M> joined(const prop (&a)[N], const prop (&b)[M]) {
    // Nothing is merged: a name present in both lists appears twice in the result, the one from a
    // first.
    std::array<prop, N + M> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = a[i];
    for (std::size_t i = 0; i < M; ++i) out[N + i] = b[i];
    return out;
}
// a section's properties with those of the same name taken from `with`,
template <std::size_t N, std::size_t M>
constexpr std::array<prop, N> changed(const prop (&a)[N], const prop (&with)[M]) {
    // The length and order of a are kept. With a = {X=1, Y=2} and with = {Y=5, Z=9} the result is
    // {X=1, Y=5}: Z has no counterpart and is dropped. If with repeats a name, its last entry
    // wins.
    std::array<prop, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        out[i] = a[i];
        for (const prop &w : with)
            if (detail::cstreq(w.name, a[i].name)) out[i] = w;
    }
    return out;
}
// and a device list whose sections of the same id (numbered) or name
// (named) are those of `with`.
template <std::size_t N, std::size_t M>
constexpr std::array<device, N> replaced(const std::array<device, N> &base, const device (&with)[M]) {
    std::array<device, N> out = base;
    for (device &d : out) {
        for (const device &w : with) {
            const bool same = d.name == nullptr ? w.name == nullptr && w.id == d.id
                                                : w.name != nullptr && detail::cstreq(w.name, d.name);
            // Swaps the whole section, driver included, and keeps its place in the list. Entries
            // of with that match nothing are not added.
            if (same) d = w;
        }
    }
    return out;
}

namespace detail {

constexpr uint32_t cstrlen(const char *s) {
    uint32_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
}
constexpr bool cstreq(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) { ++a; ++b; }
    // The loop stops at the first difference or at the end of a, so equality here means that both
    // are at their terminators. For "ab" and "abc" it compares the terminator with 'c' and yields
    // false.
    return *a == *b;
}
constexpr uint32_t hash(const char *s) {
    uint32_t h = 5381;
    // Must give the same result as dal_sys_hash_name(), since the hash is stored in the table. The
    // cast keeps bytes above 0x7F independent of the signedness of char, and overflow wraps modulo
    // 2^32. "a" gives 5381 * 33 + 97 = 177670.
    for (; *s != '\0'; ++s) h = h * 33u + static_cast<uint8_t>(*s);
    return h;
}
void unknown_property_kind();

constexpr uint32_t align4(uint32_t n) { return (n + 3u) & ~3u; }

constexpr uint32_t value_size(const prop &p) {
    // An inline string takes a length byte, its characters and a NUL, rounded up to whole words:
    // "abc" needs 5 bytes and takes 8. Other kinds take one word, either the value itself or an
    // offset into a region.
    return p.kind == DAL_PROP_STORED_INLINE_STRING ? align4(cstrlen(p.str) + 2u) : 4u;
}

template <std::size_t ND>
struct plan {
    // A count; the other members are byte offsets from the start of the blob, and total is its
    // size in bytes.
    uint32_t numbered = 0;
    uint32_t section[ND] = {};
    uint32_t names = 0, strings = 0, byteseq = 0, arrays = 0, total = 0;
};

template <std::size_t ND>
constexpr plan<ND> make_plan(const std::array<device, ND> &devs) {
    plan<ND> p{};
    uint32_t names = 0, strings = 0, byteseq = 0, arrays = 0;
    for (const device &d : devs) {
        if (d.name == nullptr) ++p.numbered;
    }
    // Six header words, then an id and a section offset for each numbered device.
    uint32_t at = 24u + 8u * p.numbered;
    for (std::size_t i = 0; i < ND; ++i) {
        p.section[i] = at;
        for (uint32_t k = 0; k < devs[i].count; ++k) {
            const prop &q = devs[i].props[k];
            at += 4u + value_size(q);
            names += cstrlen(q.name) + 1u;
            if (q.kind == DAL_PROP_STORED_STRING) strings += cstrlen(q.str) + 1u;
            if (q.kind == DAL_PROP_STORED_BYTES) byteseq += 1u + q.len;
            if (q.kind == DAL_PROP_STORED_ARRAY) arrays += 4u + 4u * q.len;
        }
        at += 4u;  // end word
    }
    // One numbered and two named devices, each with the single number property "Number", give
    // sections at 32, 44 and 56 and names at 68. Three names of 7 bytes put strings and byteseq at
    // 89, and arrays and total at 92.
    p.names = at;
    p.strings = p.names + names;
    p.byteseq = p.strings + strings;
    // The text and byte regions end at arbitrary offsets, but arrays are made of words and need
    // alignment.
    p.arrays = align4(p.byteseq + byteseq);
    p.total = p.arrays + arrays;
    return p;
}

template <std::size_t NW>
struct writer {
    std::array<uint32_t, NW> w{};
    constexpr void byte(uint32_t at, uint8_t b) {
        // ORs into a zeroed word, so each byte may be written only once. byte(5, 0xAB) puts 0xAB
        // into bits 15..8 of w[1].
        w[at / 4u] |= static_cast<uint32_t>(b) << (8u * (at % 4u));
    }
    constexpr void word(uint32_t at, uint32_t v) {
        for (uint32_t i = 0; i < 4; ++i) byte(at + i, static_cast<uint8_t>(v >> (8u * i)));
    }
    constexpr uint32_t str(uint32_t at, const char *s) {
        uint32_t n = cstrlen(s);
        for (uint32_t i = 0; i < n; ++i) byte(at + i, static_cast<uint8_t>(s[i]));
        return at + n + 1u;  // the NUL is already 0
    }
};

template <std::size_t NW, std::size_t ND>
constexpr std::array<uint32_t, NW> build(const std::array<device, ND> &devs) {
    // The plan is computed again from the same list, so the offsets match those in the
    // string-device table.
    const plan<ND> p = make_plan(devs);
    writer<NW> out{};
    out.word(0, p.total);
    out.word(4, p.names);
    out.word(8, p.strings);
    out.word(12, p.byteseq);
    out.word(16, p.arrays);
    out.word(20, p.numbered);
    uint32_t dir = 24;
    // Write cursors, kept as offsets from the blob start. The words stored in a section are
    // relative to the start of their region, hence the subtractions below.
    uint32_t names = p.names, strings = p.strings, byteseq = p.byteseq, arrays = p.arrays;
    for (std::size_t i = 0; i < ND; ++i) {
        const device &d = devs[i];
        if (d.name == nullptr) {
            out.word(dir, d.id);
            out.word(dir + 4, p.section[i]);
            dir += 8;
        }
        uint32_t at = p.section[i];
        for (uint32_t k = 0; k < d.count; ++k) {
            const prop &q = d.props[k];
            // The kind takes the top byte, which leaves 24 bits for the name offset. A second
            // number property after one called "Number" gets 0x02000007.
            out.word(at, (static_cast<uint32_t>(q.kind) << 24) | (names - p.names));
            names = out.str(names, q.name);
            at += 4;
            switch (q.kind) {
            case DAL_PROP_STORED_NUMBER:
            case DAL_PROP_STORED_STRUCT:
                out.word(at, q.num);
                break;
            case DAL_PROP_STORED_INLINE_STRING:
                // The length byte excludes the NUL; the NUL and the padding are the zeros already
                // there.
                out.byte(at, static_cast<uint8_t>(cstrlen(q.str)));
                out.str(at + 1, q.str);
                break;
            case DAL_PROP_STORED_STRING:
                out.word(at, strings - p.strings);
                strings = out.str(strings, q.str);
                break;
            case DAL_PROP_STORED_BYTES:
                out.word(at, byteseq - p.byteseq);
                // The length byte sits in front of the data and the stored offset points at it, so
                // a sequence takes 1 + len bytes, as make_plan() reserved.
                out.byte(byteseq, static_cast<uint8_t>(q.len));
                for (uint32_t b = 0; b < q.len; ++b) out.byte(byteseq + 1 + b, q.bytes[b]);
                byteseq += 1 + q.len;
                break;
            case DAL_PROP_STORED_ARRAY:
                out.word(at, arrays - p.arrays);
                // The element count comes first, then the elements, 4 + 4 * len bytes in all.
                out.word(arrays, q.len);
                for (uint32_t n = 0; n < q.len; ++n) out.word(arrays + 4 + 4 * n, q.arr[n]);
                arrays += 4 + 4 * q.len;
                break;
            default:
                unknown_property_kind();  // not constexpr: stops the build
            }
            // Uses the same size function as make_plan(); any difference would run this section
            // into the next.
            at += value_size(q);
        }
        out.word(at, DAL_PROP_END_OF_SECTION);
    }
    return out.w;
}

template <std::size_t ND>
constexpr std::size_t count_named(const std::array<device, ND> &devs) {
    std::size_t n = 0;
    for (const device &d : devs) n += d.name != nullptr;
    return n;
}

// Total length of all collision lists: each named device lists every other
// named device with the same hash.
template <std::size_t ND>
constexpr std::size_t count_collisions(const std::array<device, ND> &devs) {
    std::size_t n = 0;
    for (const device &a : devs) {
        if (a.name == nullptr) continue;
        for (const device &b : devs) {
            // Compares addresses, so a device is not its own collision but two entries with equal
            // names are. Three names that share a hash add 6.
            if (b.name != nullptr && &a != &b && hash(a.name) == hash(b.name)) ++n;
        }
    }
    return n;
}

template <std::size_t NC, std::size_t ND>
constexpr std::array<uint32_t, NC> make_collisions(const std::array<device, ND> &devs) {
    std::array<uint32_t, NC> out{};
    std::size_t k = 0;
    uint32_t ia = 0;
    for (std::size_t a = 0; a < ND; ++a) {
        if (devs[a].name == nullptr) continue;
        uint32_t ib = 0;
        for (std::size_t b = 0; b < ND; ++b) {
            if (devs[b].name == nullptr) continue;
            // ib counts named devices only, so it is an index into string_devices and not into
            // devs.
            if (a != b && hash(devs[a].name) == hash(devs[b].name)) out[k++] = ib;
            ++ib;
        }
        ++ia;
    }
    return out;
}

template <std::size_t NN, std::size_t ND>
constexpr std::array<dal_string_device, NN> make_string_devices(const std::array<device, ND> &devs,
                                                                const uint32_t *collisions) {
    const plan<ND> p = make_plan(devs);
    std::array<dal_string_device, NN> out{};
    std::size_t n = 0, k = 0;
    for (std::size_t a = 0; a < ND; ++a) {
        if (devs[a].name == nullptr) continue;
        uint32_t c = 0;
        for (std::size_t b = 0; b < ND; ++b) {
            if (devs[b].name != nullptr && a != b && hash(devs[a].name) == hash(devs[b].name)) ++c;
        }
        out[n++] = dal_string_device{devs[a].name, hash(devs[a].name), p.section[a], devs[a].driver,
                                     c, c != 0 ? collisions + k : nullptr};
        k += c;
    }
    return out;
}

}  // namespace detail

// The packed database of a device list (a constexpr std::array<device, N>
// with static storage).
template <const auto &Devs>
struct database {
    static constexpr auto plan = detail::make_plan(Devs);
    // total is already a multiple of four, since arrays starts aligned and grows by whole words.
    static constexpr std::array<uint32_t, (plan.total + 3u) / 4u> blob =
        detail::build<(plan.total + 3u) / 4u>(Devs);
    static constexpr std::array<uint32_t, detail::count_collisions(Devs)> collisions =
        detail::make_collisions<detail::count_collisions(Devs)>(Devs);
    static constexpr std::array<dal_string_device, detail::count_named(Devs)> string_devices =
        detail::make_string_devices<detail::count_named(Devs)>(Devs, collisions.data());

    // The blob holds only structure indexes, so the caller supplies the table; it may be null for
    // a database without structure properties.
    static constexpr dal_props_db db(const dal_prop_struct_entry *structs) {
        return dal_props_db{blob.data(), structs, static_cast<uint32_t>(string_devices.size()),
                            string_devices.data()};
    }
};

}  // namespace devcfg
