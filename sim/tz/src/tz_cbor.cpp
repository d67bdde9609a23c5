// The secure world's strict CBOR reader.
#include "tz_cbor.h"

namespace sim_tz {

namespace {

// Bounds the recursion in item(): the top-level item is read at depth 0, and an item at depth 5 is
// refused.
constexpr int kMaxDepth = 4;
// Holds for each array or map separately. It is checked before items.resize(), so a short input
// cannot claim a huge count and force a huge allocation.
constexpr size_t kMaxItems = 256;

struct Reader {
    const uint8_t *p;
    size_t len;
    size_t pos = 0;

    bool byte(uint8_t &b) {
        if (pos >= len) return false;
        b = p[pos++];
        return true;
    }

    // The argument of an initial byte, refusing indefinite lengths and
    // arguments longer than needed.
    bool argument(uint8_t info, uint64_t &v) {
        if (info < 24) {
            v = info;
            return true;
        }
        int n = 0;
        switch (info) {
        case 24: n = 1; break;
        case 25: n = 2; break;
        case 26: n = 4; break;
        case 27: n = 8; break;
        default: return false;
        }
        // pos never passes len, so this subtraction cannot wrap, as pos + n might.
        if (len - pos < size_t(n)) return false;
        v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | p[pos++];
        // The smallest value that needs n bytes. The bytes 18 17 (hex) give v = 23, below 24, and
        // are refused because 23 fits in the initial byte; 18 18 gives 24 and passes.
        const uint64_t least = n == 1 ? 24 : n == 2 ? 0x100 : n == 4 ? 0x10000 : 0x100000000ull;
        return v >= least;
    }

    bool item(CborItem &out, int depth) {
        if (depth > kMaxDepth) return false;
        uint8_t ib;
        if (!byte(ib)) return false;
        const uint8_t major = ib >> 5, info = ib & 0x1F;
        // Handled before argument() because only the two booleans are accepted here; null, floats
        // and other simple values fail.
        if (major == 7) {
            if (info != 20 && info != 21) return false;
            out.type = CborItem::Type::boolean;
            out.integer = info == 21;
            return true;
        }
        uint64_t v;
        if (!argument(info, v)) return false;
        switch (major) {
        case 0:
            if (v > uint64_t(INT64_MAX)) return false;
            out.type = CborItem::Type::integer;
            out.integer = int64_t(v);
            return true;
        case 1:
            if (v > uint64_t(INT64_MAX)) return false;
            out.type = CborItem::Type::integer;
            // No overflow: the largest v accepted, INT64_MAX, gives exactly INT64_MIN.
            out.integer = -1 - int64_t(v);
            return true;
        case 2:
            // Compared with the bytes left before any pointer is formed, since v can be any 64-bit
            // number.
            if (v > len - pos) return false;
            out.type = CborItem::Type::bytes;
            out.bytes.assign(p + pos, p + pos + v);
            pos += size_t(v);
            return true;
        case 4:
            if (v > kMaxItems) return false;
            out.type = CborItem::Type::array;
            out.items.resize(size_t(v));
            for (CborItem &i : out.items)
                if (!item(i, depth + 1)) return false;
            return true;
        case 5:
            if (v > kMaxItems) return false;
            out.type = CborItem::Type::map;
            for (uint64_t i = 0; i < v; ++i) {
                CborItem key, value;
                if (!item(key, depth + 1) || key.type != CborItem::Type::integer) return false;
                // A null from at() means the key is new; a repeated key fails the whole decode
                // before its value is read.
                if (out.at(key.integer) != nullptr) return false;
                if (!item(value, depth + 1)) return false;
                out.entries.push_back(CborEntry{key.integer, std::move(value)});
            }
            return true;
        default:
            return false;   // text strings, tags: not spoken here
        }
    }
};

}  // namespace

// The pointer refers into entries, so it lasts only while that vector is unchanged. An item that
// is not a map has no entries and gives null.
const CborItem *CborItem::at(int64_t key) const {
    for (const auto &e : entries)
        if (e.first == key) return &e.second;
    return nullptr;
}

std::optional<CborItem> cbor_decode(const uint8_t *data, size_t len) {
    if (data == nullptr || len == 0) return std::nullopt;
    Reader r{data, len};
    CborItem out;
    // Bytes left over after the top-level item are an error, and a partly filled out is dropped.
    if (!r.item(out, 0) || r.pos != len) return std::nullopt;
    return out;
}

}  // namespace sim_tz
