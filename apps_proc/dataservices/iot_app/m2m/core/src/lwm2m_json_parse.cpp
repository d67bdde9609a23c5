// JSON payloads into value records: the document's keys, its entries, and
// the tree their names build below the base name.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "lwm2m_json.h"
#include "lwm2m_json_internal.h"
#include "lwm2m_log.h"
#include "lwm2m_utils.h"

using lwm2m_json::kMaxPath;
using lwm2m_json::kNoId;
using lwm2m_json::ValueKind;

namespace {

// One entry of "e": its full path (base and name) and its value text.
struct Entry {
    // After parse_item these are only the ids from the entry's own name. json_parse then puts the
    // base ids in front. Unused places hold kNoId.
    uint16_t ids[4];
    uint8_t depth;       // ids in use, 3 or 4 once placed under the base
    ValueKind kind;
    // Points into the caller's buffer and is not owned. The entry is usable only while that buffer
    // lives, and json_parse converts everything before it returns.
    const uint8_t *text;   // between the quotes for strings, raw for numbers
    size_t length;
};

struct Span {
    const uint8_t *p = nullptr;
    size_t n = 0;
    // The length is compared first, so a key that merely starts with the word does not match.
    // Escapes are not decoded, so a key spelled with them is unknown.
    bool is(const char *s) const { return n == std::strlen(s) && std::memcmp(p, s, n) == 0; }
};

// A forward-only reader over the payload. The token calls skip leading white space, and eat, peek
// and literal consume nothing more on a mismatch. A failed string call may stop midway, so callers
// give up the whole parse.
class Cursor {
public:
    Cursor(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    void skip_ws() {
        while (i_ < n_ && (p_[i_] == ' ' || p_[i_] == '\t' || p_[i_] == '\n' || p_[i_] == '\r')) i_++;
    }
    bool eat(char c) {
        skip_ws();
        if (i_ < n_ && p_[i_] == char(c)) {
            i_++;
            return true;
        }
        return false;
    }
    bool peek(char c) {
        skip_ws();
        return i_ < n_ && p_[i_] == c;
    }
    // A quoted string's raw bytes (escapes checked, not decoded).
    bool string(Span &out) {
        if (!eat('"')) return false;
        const size_t start = i_;
        while (i_ < n_ && p_[i_] != '"') {
            if (p_[i_] < 0x20) return false;
            if (p_[i_] == '\\') {
                if (++i_ >= n_) return false;
                if (p_[i_] == 'u') {
                    // Needs the "u" and four hex digits, five bytes from here. decode_string reads
                    // escapes without bounds checks of its own and depends on this test.
                    if (n_ - i_ < 5) return false;
                    for (size_t k = 1; k <= 4; k++)
                        if (!std::isxdigit(p_[i_ + k])) return false;
                    // Lands on the last hex digit; the common increment below then steps past it.
                    i_ += 4;
                } else if (std::strchr("\"\\/bfnrt", p_[i_]) == nullptr || p_[i_] == 0) {
                    // strchr also finds the terminating zero of its list, so a zero byte after the
                    // backslash needs the separate test to be refused.
                    return false;
                }
            }
            i_++;
        }
        if (i_ >= n_) return false;
        out = {p_ + start, i_ - start};
        i_++;
        return true;
    }
    // A number's characters, checked by its converter.
    bool number(Span &out) {
        skip_ws();
        const size_t start = i_;
        while (i_ < n_ && (std::isdigit(p_[i_]) || std::strchr("+-.eE", p_[i_]) != nullptr) && p_[i_] != 0) i_++;
        out = {p_ + start, i_ - start};
        return out.n > 0;
    }
    // What follows the word is not checked here. "truex" fails at the caller, which next expects a
    // comma or a closing brace.
    bool literal(const char *word) {
        skip_ws();
        const size_t len = std::strlen(word);
        if (n_ - i_ < len || std::memcmp(p_ + i_, word, len) != 0) return false;
        i_ += len;
        return true;
    }
    bool at_end() {
        skip_ws();
        return i_ == n_;
    }

private:
    const uint8_t *p_;
    size_t n_;
    size_t i_ = 0;
};

// A name "n": up to four decimal ids separated by "/", an optional leading
// "/"; false on anything else.
bool parse_name(const Span &s, uint16_t ids[4], uint8_t &count) {
    count = 0;
    if (s.n > kMaxPath) return false;
    size_t i = s.n > 0 && s.p[0] == '/' ? 1 : 0;
    // An empty name or a lone "/" is valid and gives no ids: the entry then means the base itself.
    if (i == s.n) return true;
    for (;;) {
        uint32_t v = 0;
        const size_t start = i;
        while (i < s.n && s.p[i] >= '0' && s.p[i] <= '9') {
            v = v * 10 + uint32_t(s.p[i++] - '0');
            // Checked after every digit, so v never exceeds 65535 * 10 + 9 and cannot wrap,
            // however many digits follow.
            if (v > 0xFFFF) return false;
        }
        if (i == start || count == 4) return false;
        ids[count++] = uint16_t(v);
        if (i == s.n) return true;
        // A separator must be followed by another id: "3/0" gives two ids, while "3/" and "3//0"
        // are refused.
        if (s.p[i++] != '/' || i == s.n) return false;
    }
}

// Growable array of entries on the engine heap.
struct Entries {
    Entry *items = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    ~Entries() { lwm2m_free(items); }
    // Capacity grows 8, 16, 32 and so on. Growing moves the items, so a returned pointer is good
    // only until the next add; json_parse fills each entry before it asks for another.
    Entry *add() {
        if (count == capacity) {
            const size_t cap = capacity == 0 ? 8 : capacity * 2;
            auto *bigger = static_cast<Entry *>(lwm2m_malloc(cap * sizeof(Entry)));
            // The old array is still in place when memory runs out, and the destructor frees it.
            if (bigger == nullptr) return nullptr;
            if (count > 0) std::memcpy(bigger, items, count * sizeof(Entry));
            lwm2m_free(items);
            items = bigger;
            capacity = cap;
        }
        Entry *e = &items[count++];
        *e = Entry{{kNoId, kNoId, kNoId, kNoId}, 0, ValueKind::kNone, nullptr, 0};
        return e;
    }
};

// One entry object {"n":..., value}; false on any error. has_value tells
// whether it carried one.
bool parse_item(Cursor &c, Entry &e) {
    if (!c.eat('{')) return false;
    bool have_name = false;
    // An empty object is accepted here with no name and no value. json_parse decides later whether
    // it can be placed and then drops it.
    if (c.eat('}')) return true;
    do {
        Span key;
        if (!c.string(key) || !c.eat(':')) return false;
        Span val;
        ValueKind kind = ValueKind::kNone;
        // The name may come before or after the value, but only once.
        if (key.is("n")) {
            if (have_name || !c.string(val) || !parse_name(val, e.ids, e.depth)) return false;
            have_name = true;
            continue;
        }
        // A time is checked for number characters and then ignored.
        if (key.is("t")) {
            if (!c.number(val)) return false;
            continue;
        }
        if (key.is("v")) {
            if (!c.number(val)) return false;
            kind = ValueKind::kNumber;
        } else if (key.is("sv")) {
            if (!c.string(val)) return false;
            kind = ValueKind::kString;
        } else if (key.is("bv")) {
            if (c.literal("true"))
                kind = ValueKind::kTrue;
            else if (c.literal("false"))
                kind = ValueKind::kFalse;
            else
                return false;
        } else if (key.is("ov")) {
            if (!c.string(val)) return false;
            // Only the presence of a colon is tested here. prv_convertValue relies on it when it
            // searches for the colon again and uses the result without a null test.
            if (std::memchr(val.p, ':', val.n) == nullptr) {
                LWM2M_LOG_ERROR("Invalid object link format - expected 65535:65535");
                return false;
            }
            kind = ValueKind::kObjLink;
        } else {
            return false;
        }
        if (e.kind != ValueKind::kNone) return false;   // one value per entry
        e.kind = kind;
        e.text = val.p;
        e.length = val.n;
    } while (c.eat(','));
    return c.eat('}');
}

// The escapes of a string's raw bytes decoded into out (never longer than
// the raw text); the decoded length, or -1.
long decode_string(const uint8_t *raw, size_t n, uint8_t *out) {
    const auto hex4 = [&](size_t at) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; k++) {
            const uint8_t ch = raw[at + k];
            v = v << 4 | uint32_t(std::isdigit(ch) ? ch - '0' : (std::tolower(ch) - 'a' + 10));
        }
        return v;
    };
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        if (raw[i] != '\\') {
            out[o++] = raw[i];
            continue;
        }
        const uint8_t esc = raw[++i];
        if (esc != 'u') {
            static constexpr char kFrom[] = "\"\\/bfnrt";
            static constexpr char kTo[] = "\"\\/\b\f\n\r\t";
            // The two tables run in parallel: the position of the escape letter in the first picks
            // the byte from the second.
            out[o++] = uint8_t(kTo[std::strchr(kFrom, esc) - kFrom]);
            continue;
        }
        uint32_t cp = hex4(i + 1);
        i += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return -1;   // a second half alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // i stands on the last digit of the first half, and the second half takes six more
            // bytes, so at least seven must remain counting the current one.
            if (n - i < 7 || raw[i + 1] != '\\' || raw[i + 2] != 'u') return -1;
            const uint32_t lo = hex4(i + 3);
            if (lo < 0xDC00 || lo > 0xDFFF) return -1;
            // Joins a surrogate pair. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
            // written below as F0 9F 98 80.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
        }
        if (cp < 0x80) {
            out[o++] = uint8_t(cp);
        } else if (cp < 0x800) {
            out[o++] = uint8_t(0xC0 | cp >> 6);
            out[o++] = uint8_t(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out[o++] = uint8_t(0xE0 | cp >> 12);
            out[o++] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
            out[o++] = uint8_t(0x80 | (cp & 0x3F));
        } else {
            out[o++] = uint8_t(0xF0 | cp >> 18);
            out[o++] = uint8_t(0x80 | ((cp >> 12) & 0x3F));
            out[o++] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
            out[o++] = uint8_t(0x80 | (cp & 0x3F));
        }
    }
    return long(o);
}

// A decimal id 0..65535 of an object link part.
bool link_part(const uint8_t *p, size_t n, uint32_t &v) {
    int64_t x = 0;
    // The length is tested before the first byte is read. Any minus sign is refused, even in "-0".
    if (n == 0 || p[0] == '-' || !utils_textToInt64(p, n, &x) || x > 0xFFFF) return false;
    v = uint32_t(x);
    return true;
}

// The entry's value into d (prv_convertValue); false when it is bad.
bool prv_convertValue(const Entry &e, lwm2m_data_t &d) {
    switch (e.kind) {
    case ValueKind::kFalse:
    case ValueKind::kTrue:
        lwm2m_data_encode_bool(e.kind == ValueKind::kTrue, &d);
        return true;
    case ValueKind::kNumber: {
        // Without a point or an exponent the number stays an integer, so large values do not lose
        // digits in a double. "1e3" becomes a float although its value is whole.
        if (std::memchr(e.text, '.', e.length) == nullptr && std::memchr(e.text, 'e', e.length) == nullptr &&
            std::memchr(e.text, 'E', e.length) == nullptr) {
            int64_t v;
            if (e.text[0] == '-' && e.length == 1) return false;
            if (!utils_textToInt64(e.text, e.length, &v)) return false;
            lwm2m_data_encode_int(v, &d);
            return true;
        }
        // A fraction or an exponent makes a float (JSON writers use either).
        double v = 0;
        const char *first = reinterpret_cast<const char *>(e.text);
        const auto r = std::from_chars(first, first + e.length, v);
        // The conversion must use up the whole text. "1.5-2" passes the cursor, which only looks
        // at single characters, and is refused here because parsing stops after 1.5.
        if (r.ec != std::errc() || r.ptr != first + e.length || !std::isfinite(v)) return false;
        // from_chars takes forms such as ".5" and "5." that JSON does not allow, so they are
        // refused separately.
        if (e.text[0] == '+' || e.text[0] == '.' || e.text[e.length - 1] == '.') return false;
        lwm2m_data_encode_float(v, &d);
        return true;
    }
    case ValueKind::kString: {
        // An empty string skips the decode buffer, because a zero-size allocation may return null
        // and would look like lack of memory.
        if (e.length == 0) {
            lwm2m_data_encode_string("", &d);
            return d.type == LWM2M_TYPE_STRING;
        }
        auto *text = static_cast<uint8_t *>(lwm2m_malloc(e.length));
        if (text == nullptr) return false;
        const long n = decode_string(e.text, e.length, text);
        if (n < 0) {
            lwm2m_free(text);
            return false;
        }
        lwm2m_data_encode_opaque(text, size_t(n), &d);
        lwm2m_free(text);
        if (d.type != LWM2M_TYPE_OPAQUE) return false;
        d.type = LWM2M_TYPE_STRING;
        return true;
    }
    case ValueKind::kObjLink: {
        const auto *colon = static_cast<const uint8_t *>(std::memchr(e.text, ':', e.length));
        uint32_t obj, inst;
        if (!link_part(e.text, size_t(colon - e.text), obj)) {
            LWM2M_LOG_ERROR("Invalid object ID - expected to be within the range of (0-65535)");
            return false;
        }
        if (!link_part(colon + 1, e.length - size_t(colon + 1 - e.text), inst)) {
            LWM2M_LOG_ERROR("Invalid instance ID - expected to be within the range of (0-65535)");
            return false;
        }
        // The object id goes into the upper 16 bits and the instance id into the lower: "3:1"
        // becomes 0x00030001.
        lwm2m_data_encode_objlink(obj << 16 | inst, &d);
        return true;
    }
    default:
        return false;
    }
}

// Orders by ids from the left, with a shorter path before the longer ones it begins: 3/0/1, then
// 3/0/1/0, then 3/0/2. build needs this order, because it groups only neighbouring entries.
bool path_less(const Entry &a, const Entry &b) {
    for (uint8_t i = 0; i < 4; i++) {
        if (i == a.depth || i == b.depth) return a.depth < b.depth;
        if (a.ids[i] != b.ids[i]) return a.ids[i] < b.ids[i];
    }
    return false;
}

// Records for the entries [a, b), which share their first `level` ids.
// Objects at level 0, instances at 1, resources at 2, resource instances at
// 3. Returns the array (count in *count) or null on error.
lwm2m_data_t *build(const Entry *a, const Entry *b, uint8_t level, uint32_t *count) {
    // Counts the distinct ids at this level, one per run of equal neighbours. The test for the
    // first entry comes first, so e[-1] is never read before the range.
    uint32_t n = 0;
    for (const Entry *e = a; e < b; e++)
        if (e == a || e->ids[level] != e[-1].ids[level]) n++;
    lwm2m_data_t *out = lwm2m_data_new(int(n));
    if (out == nullptr) return nullptr;
    uint32_t k = 0;
    for (const Entry *e = a; e < b; k++) {
        const Entry *end = e + 1;
        while (end < b && end->ids[level] == e->ids[level]) end++;
        lwm2m_data_t &d = out[k];
        d.id = e->ids[level];
        bool ok;
        if (level == 3 || (level == 2 && e->depth == 3)) {
            // A value: exactly one entry may name it.
            ok = end == e + 1 && prv_convertValue(*e, d);
        } else {
            uint32_t m = 0;
            lwm2m_data_t *children = nullptr;
            // A resource named both alone and with an instance is refused.
            ok = (level != 2 || e->depth == 4) && (children = build(e, end, uint8_t(level + 1), &m)) != nullptr;
            // Set even when the children failed to build. The array is then null and the count 0,
            // which leaves a consistent record for lwm2m_data_free below.
            d.type = level == 0 ? LWM2M_TYPE_OBJECT : level == 1 ? LWM2M_TYPE_OBJECT_INSTANCE : LWM2M_TYPE_MULTIPLE_RESOURCE;
            d.value.children.array = children;
            d.value.children.count = m;
        }
        if (!ok) {
            lwm2m_data_free(int(n), out);
            return nullptr;
        }
        // Continues behind the group just handled. With 3/0/1, 3/0/7/0 and 3/0/7/1 the resource
        // level makes two records, and the second holds two instances.
        e = end;
    }
    *count = n;
    return out;
}

// The one record of list with this id, or null when the list holds
// anything else.
lwm2m_data_t *only(lwm2m_data_t *list, uint32_t count, uint16_t id) {
    return count == 1 && list[0].id == id ? &list[0] : nullptr;
}

// The records at the request URI's level taken out of the tree (which is
// freed); -1 when the tree does not lie under the URI.
int take_level(const lwm2m_uri_t *uri, lwm2m_data_t *tree, uint32_t objects, lwm2m_data_t **records) {
    // A request without an object asks for everything, so the whole tree is handed over and not
    // freed.
    if (uri == nullptr || !(uri->flag & LWM2M_URI_HAS_OBJECT)) {
        *records = tree;
        return int(objects);
    }
    int result = -1;
    lwm2m_data_t *obj = only(tree, objects, uri->objectId);
    lwm2m_data_t *at = obj;   // the record whose children are the answer
    if (at != nullptr && (uri->flag & LWM2M_URI_HAS_INSTANCE))
        at = only(at->value.children.array, at->value.children.count, uri->instanceId);
    if (at != nullptr && (uri->flag & LWM2M_URI_HAS_RESOURCE)) {
        lwm2m_data_t *res = only(at->value.children.array, at->value.children.count, uri->resourceId);
        if (res != nullptr && res->type != LWM2M_TYPE_MULTIPLE_RESOURCE) {
            // The single resource itself, moved into an array of its own.
            lwm2m_data_t *one = lwm2m_data_new(1);
            // The value moves to the new record and the old one is blanked, so freeing the tree
            // does not release what the caller now owns.
            if (one != nullptr) {
                *one = *res;
                *res = lwm2m_data_t{};
                *records = one;
                result = 1;
            }
            lwm2m_data_free(int(objects), tree);
            return result;
        }
        at = res;
    }
    if (at != nullptr) {
        *records = at->value.children.array;
        result = int(at->value.children.count);
        // The array is detached before the tree is freed; otherwise the returned records would go
        // with it.
        at->value.children.array = nullptr;
        at->value.children.count = 0;
    }
    lwm2m_data_free(int(objects), tree);
    return result;
}

}  // namespace

// Also known as lwm2m_json_parse.
extern "C" int json_parse(const lwm2m_uri_t *uri, const uint8_t *buffer, size_t length, lwm2m_data_t **records) {
    // On a positive result the caller owns that many records. In the other cases *records stays
    // null: 0 for a document without "e", -1 for an error.
    if (records == nullptr) return -1;
    *records = nullptr;
    if (buffer == nullptr) return -1;
    Cursor c(buffer, length);
    Entries entries;
    bool have_e = false, have_bn = false, have_bt = false;
    Span bn;
    if (!c.eat('{')) return -1;
    if (!c.peek('}')) {
        do {
            Span key;
            if (!c.string(key) || !c.eat(':')) return -1;
            if (key.is("e")) {
                // At least one entry must follow the bracket, since the loop parses an item before
                // it looks for the end. An empty array is therefore an error.
                if (have_e || !c.eat('[')) return -1;
                have_e = true;
                do {
                    Entry *e = entries.add();
                    if (e == nullptr || !parse_item(c, *e)) return -1;
                } while (c.eat(','));
                if (!c.eat(']')) return -1;
            } else if (key.is("bn")) {
                if (have_bn || !c.string(bn) || bn.n == 0) return -1;
                have_bn = true;
            } else if (key.is("bt")) {
                Span ignored;
                if (have_bt || !c.number(ignored)) return -1;
                have_bt = true;
            } else {
                return -1;
            }
        } while (c.eat(','));
    }
    // Only white space may follow the closing brace.
    if (!c.eat('}') || !c.at_end()) return -1;
    if (!have_e) return 0;

    // The base: the base name, or the request URI without one.
    lwm2m_uri_t base{};
    if (have_bn) {
        // A lone "/" is a base without ids. Any other base name has to be consumed completely by
        // lwm2m_stringToUri, so trailing characters make the document fail.
        if (bn.n > kMaxPath) return -1;
        if (!(bn.n == 1 && bn.p[0] == '/') &&
            lwm2m_stringToUri(reinterpret_cast<const char *>(bn.p), bn.n, &base) != bn.n)
            return -1;
    } else if (uri != nullptr) {
        base = *uri;
    }
    const uint16_t base_ids[4] = {base.objectId, base.instanceId, base.resourceId, base.resourceInstanceId};
    uint8_t base_depth = 0;
    // Walks the flags from the object downwards and stops at the first one missing. A base of /3/0
    // has depth 2.
    for (uint32_t bit = LWM2M_URI_HAS_OBJECT; bit <= LWM2M_URI_HAS_RES_INSTANCE && (base.flag & bit); bit <<= 1)
        base_depth++;

    // Each entry's full path; entries without a value are dropped.
    size_t kept = 0;
    for (size_t i = 0; i < entries.count; i++) {
        Entry e = entries.items[i];
        // A value lives at a resource (3 ids) or a resource instance (4). Under /3/0 the names "7"
        // and "7/1" fit, while an empty name leaves only 2 ids. Entries without a value have to
        // pass this too.
        if (base_depth + e.depth > 4 || base_depth + e.depth < 3) return -1;
        if (e.kind == ValueKind::kNone) continue;
        // The path is assembled in a separate array because the entry's own ids shift to the
        // right: base 3/0 and name 7 become 3, 0, 7, kNoId.
        uint16_t full[4] = {kNoId, kNoId, kNoId, kNoId};
        std::copy(base_ids, base_ids + base_depth, full);
        std::copy(e.ids, e.ids + e.depth, full + base_depth);
        std::copy(full, full + 4, e.ids);
        e.depth = uint8_t(base_depth + e.depth);
        // Entries are packed in place. kept never runs ahead of i, so no unread entry is
        // overwritten.
        entries.items[kept++] = e;
    }
    // A list whose entries all lack a value is an error, unlike a document without "e".
    if (kept == 0) return -1;
    std::sort(entries.items, entries.items + kept, path_less);
    uint32_t objects = 0;
    lwm2m_data_t *tree = build(entries.items, entries.items + kept, 0, &objects);
    if (tree == nullptr) return -1;
    const int n = take_level(uri, tree, objects, records);
    if (n <= 0) {
        if (n == 0) lwm2m_free(*records);
        *records = nullptr;
        return -1;
    }
    return n;
}
