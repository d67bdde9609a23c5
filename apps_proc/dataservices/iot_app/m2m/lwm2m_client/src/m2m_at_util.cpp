// Parsers of the "+M2M" commands' parameters and the texts the layer writes
// to the host: "+M2MREQ" lines and the value lines of "+M2MGET" and
// "+M2MOBJCHANGES".
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "lwm2m_utils.h"
#include "m2m_at_internal.h"

namespace m2m_at {

// Reads exactly length characters, so the text needs no terminator after them. Digits are decimal,
// or hexadecimal after "0x": "31" and "0x1F" both give 31. A sign, a space or any other stray
// character refuses the whole text, and *out is written only on success.
bool parse_number(const char *text, size_t length, uint32_t max, uint32_t *out) {
    if (text == nullptr || length == 0) return false;
    uint32_t base = 10;
    size_t i = 0;
    // A bare "0x" is not taken as hexadecimal; it goes on as decimal and fails at the "x".
    if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    uint64_t v = 0;
    for (; i < length; ++i) {
        const char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = uint32_t(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') digit = uint32_t(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') digit = uint32_t(c - 'A' + 10);
        else return false;
        // The range check after each digit keeps v at or below max before the next multiplication,
        // so even with max 0xFFFFFFFF and base 16 the 64-bit v cannot wrap, however long the text.
        v = v * base + digit;
        if (v > max) return false;
    }
    *out = uint32_t(v);
    return true;
}

// Takes one to four ids split by slashes and sets one flag bit for each part, so "3/0/1" sets bits
// 0, 1 and 2. Empty parts are refused by parse_number's length check, which rules out "/3", "3/"
// and "3//1". *out stays untouched on failure.
bool parse_uri(const char *text, Uri *out) {
    if (text == nullptr || out == nullptr) return false;
    Uri u;
    uint16_t *ids[4] = {&u.obj, &u.inst, &u.res, &u.rinst};
    const char *p = text;
    for (int part = 0;; ++part) {
        // Reached when a slash follows the fourth id; without it the next store would go past the
        // end of ids.
        if (part == 4) return false;
        const char *slash = strchr(p, '/');
        const size_t n = slash != nullptr ? size_t(slash - p) : strlen(p);
        uint32_t v = 0;
        if (!parse_number(p, n, 0xFFFF, &v)) return false;
        *ids[part] = uint16_t(v);
        u.flags |= uint8_t(1u << part);
        if (slash == nullptr) break;
        p = slash + 1;
    }
    *out = u;
    return true;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The negative limit is one higher than the positive one, as in two's complement: "-2147483648" is
// accepted and "2147483648" is refused. The sign is taken off before parse_number, so "-0x10"
// gives -16, while "-" alone fails for want of digits.
bool parse_int32(const char *text, int64_t *out) {
    if (text == nullptr || *text == '\0') return false;
    const bool negative = text[0] == '-';
    uint32_t v = 0;
    const char *digits = negative ? text + 1 : text;
    if (!parse_number(digits, strlen(digits), negative ? 0x80000000u : 0x7FFFFFFFu, &v)) return false;
    *out = negative ? -int64_t(v) : int64_t(v);
    return true;
}

}  // namespace

// Each type has its own text form, checked strictly; text that does not fit it makes the call
// return false. The numeric, boolean and link cases encode into out only after the text has
// passed.
bool parse_value(uint8_t type, const char *text, lwm2m_data_t *out) {
    if (text == nullptr || out == nullptr) return false;
    const size_t n = strlen(text);
    switch (type) {
    case LWM2M_TYPE_STRING:
        lwm2m_data_encode_counted_string(text, n, out);
        // Empty text is accepted without looking at the type the encoder left; for longer text
        // that type shows whether the encoder took it.
        return n == 0 || out->type == LWM2M_TYPE_STRING;
    case LWM2M_TYPE_OPAQUE: {
        // The shortest form is "0x" and one byte, four characters. The even length also guarantees
        // that text[i + 1] below is a real character and not the terminator: "0xA" is refused,
        // "0x0A" gives one byte.
        if (n <= 3 || n % 2 != 0 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
        std::vector<uint8_t> bytes;
        for (size_t i = 2; i < n; i += 2) {
            const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
            if (hi < 0 || lo < 0) return false;
            // The first digit is the high half: "a5" gives 10 << 4 | 5 = 165.
            bytes.push_back(uint8_t(hi << 4 | lo));
        }
        lwm2m_data_encode_opaque(bytes.data(), bytes.size(), out);
        return out->type == LWM2M_TYPE_OPAQUE;
    }
    case LWM2M_TYPE_INTEGER: {
        int64_t v = 0;
        // The result is 64 bits wide, but the accepted range is that of a signed 32-bit integer.
        if (!parse_int32(text, &v)) return false;
        lwm2m_data_encode_int(v, out);
        return true;
    }
    case LWM2M_TYPE_FLOAT: {
        double v = 0;
        if (n == 0 || utils_textToFloat64(reinterpret_cast<const uint8_t *>(text), n, &v) != 1) return false;
        lwm2m_data_encode_float(v, out);
        return true;
    }
    case LWM2M_TYPE_BOOLEAN:
        if (n != 1 || (text[0] != '0' && text[0] != '1')) return false;
        lwm2m_data_encode_bool(text[0] == '1', out);
        return true;
    case LWM2M_TYPE_OBJECT_LINK: {
        // "[1:2]" is the shortest link, five characters. The bracket checks also fix both ends, so
        // a colon that is found must lie between them.
        if (n < 5 || n > 512 || text[0] != '[' || text[n - 1] != ']') return false;
        const char *colon = strchr(text, ':');
        uint32_t a = 0, b = 0;
        // The two lengths leave out the brackets and the colon. For "[11:3]", n is 6 and the colon
        // is at 3, which gives 3 - 0 - 1 = 2 characters for "11" and 6 - 1 - 3 - 1 = 1 for "3". A
        // missing id has length 0 and is refused.
        if (colon == nullptr || !parse_number(text + 1, size_t(colon - text - 1), 0xFFFF, &a) ||
            !parse_number(colon + 1, size_t(text + n - 1 - colon - 1), 0xFFFF, &b))
            return false;
        // The object id goes in the upper half, the instance id in the lower: 11 and 3 give
        // 720899. put_value splits the number the same way when it prints a link.
        lwm2m_data_encode_objlink(a << 16 | b, out);
        return true;
    }
    default: return false;
    }
}

// Reads "name=value" items split by semicolons, such as "pmin=10;pmax=60". Results gather in
// locals and are handed out at the end, so a bad item leaves all outputs untouched. Empty text
// succeeds with nothing set, and a name given twice keeps its last value.
bool parse_attributes(const char *text, lwm2m_attributes_t *out, uint8_t *dim, bool *has_dim) {
    if (text == nullptr || out == nullptr) return false;
    lwm2m_attributes_t a{};
    bool got_dim = false;
    uint8_t dim_value = 0;
    const char *p = text;
    while (*p != '\0') {
        const char *end = strchr(p, ';');
        const size_t n = end != nullptr ? size_t(end - p) : strlen(p);
        // The search stops at the end of this item; otherwise "pmin;pmax=5" would borrow the
        // equals sign of the next one.
        const char *eq = static_cast<const char *>(memchr(p, '=', n));
        if (eq == nullptr) return false;
        const std::string name(p, size_t(eq - p));
        const char *v = eq + 1;
        // For "pmin=10", n is 7 and the sign is at 4, leaving 7 - 4 - 1 = 2 characters of value.
        const size_t vn = n - size_t(eq - p) - 1;
        uint32_t u = 0;
        double d = 0;
        // Reads v and vn of the current item through references and leaves the number in d, which
        // the caller may use only after a true result. An empty value is refused.
        auto as_float = [&] { return vn > 0 && utils_textToFloat64(reinterpret_cast<const uint8_t *>(v), vn, &d) == 1; };
        if (name == "pmin" || name == "pmax") {
            if (!parse_number(v, vn, 0xFFFFFFFFu, &u)) return false;
            // Every stored value is paired with its bit in set_bits, which req_text_attributes
            // consults before it prints a field.
            if (name == "pmin") a.min_period = u, a.set_bits |= LWM2M_ATTR_FLAG_MIN_PERIOD;
            else a.max_period = u, a.set_bits |= LWM2M_ATTR_FLAG_MAX_PERIOD;
        } else if (name == "gt" || name == "lt" || name == "st") {
            if (!as_float()) return false;
            if (name == "gt") a.greater_than = d, a.set_bits |= LWM2M_ATTR_FLAG_GREATER_THAN;
            else if (name == "lt") a.less_than = d, a.set_bits |= LWM2M_ATTR_FLAG_LESS_THAN;
            else a.step = d, a.set_bits |= LWM2M_ATTR_FLAG_STEP;
        } else if (name == "dim") {
            // The limit of 255 makes the narrowing to uint8_t below lossless.
            if (!parse_number(v, vn, 0xFF, &u)) return false;
            got_dim = true;
            dim_value = uint8_t(u);
        } else {
            return false;
        }
        if (end == nullptr) break;
        // After a trailing semicolon p rests on the terminator and the loop ends, so "pmin=10;" is
        // valid.
        p = end + 1;
    }
    *out = a;
    // A missing "dim" is written as 0; has_dim is what tells it from a given "dim=0".
    if (dim != nullptr) *dim = dim_value;
    if (has_dim != nullptr) *has_dim = got_dim;
    return true;
}

// Response codes are held as class * 32 + detail: 69 is 2.05, 132 is 4.04 and 160 is 5.00. Codes
// outside the list and the 4.00 to 4.06 range are refused, for instance 67 (2.03).
bool coap_code_ok(int32_t code) {
    switch (code) {
    case 0: case 65: case 66: case 68: case 69: case 136: case 141: case 143: case 160: return true;
    default: return code >= 128 && code <= 134;
    }
}

namespace {

// One row of the writable standard resources: resources [first, last] of
// the object take the type (0: a resource that takes no value).
struct TypeRow {
    uint16_t obj;
    uint16_t first;
    uint16_t last;
    uint8_t type;
};
// Rows may stand in any order because the lookup tries them until one fits. A resource without a
// row is refused for every type, so a newly writable one needs its row here.
constexpr TypeRow kTypes[] = {
    {0, 0, 0, 4}, {0, 9, 9, 4}, {0, 1, 1, 8}, {0, 2, 2, 6}, {0, 10, 11, 6}, {0, 3, 5, 5},
    {1, 0, 3, 6}, {1, 5, 5, 6}, {1, 6, 6, 8}, {1, 21, 21, 8}, {1, 7, 7, 4}, {1, 22, 22, 4}, {1, 10, 10, 9},
    {2, 0, 3, 6},
    {3, 0, 1, 4}, {3, 22, 22, 4},
    {9, 0, 1, 4}, {9, 3, 3, 4}, {9, 2, 2, 5}, {9, 7, 7, 6}, {9, 9, 9, 6}, {9, 12, 12, 8},
    {10, 0, 0, 4}, {10, 2, 2, 4}, {10, 3, 3, 9}, {10, 11, 11, 9}, {10, 7, 10, 5}, {10, 1, 1, 6}, {10, 4, 6, 6},
    {11, 2, 3, 8}, {11, 4, 4, 6}, {11, 10, 11, 6}, {11, 13, 14, 6}, {11, 21, 21, 6}, {11, 23, 25, 6},
    {11, 22, 22, 9}, {11, 0, 1, 4}, {11, 5, 8, 4}, {11, 15, 20, 4},
    {15, 0, 0, 4}, {15, 2, 2, 4}, {15, 1, 1, 6}, {15, 3, 4, 8}, {15, 7, 7, 8},
};

}  // namespace

// Both ends of a row's range count. With the row {0, 3, 5, 5}, resource 4 of object 0 passes with
// type 5 and fails with type 6.
bool resource_type_ok(uint16_t obj, uint16_t res, uint8_t type) {
    return std::any_of(std::begin(kTypes), std::end(kTypes), [&](const TypeRow &r) {
        return r.obj == obj && res >= r.first && res <= r.last && r.type == type;
    });
}

// The test is not symmetric: a is the pattern, and parts it lacks match anything in b. Pattern 3/0
// matches 3/0/1, but not the reverse. Mode 1 also demands the same set of parts, so that pair then
// fails.
bool uri_match(const Uri &a, const Uri &b, int mode) {
    if (mode == 1 && a.flags != b.flags) return false;
    const uint16_t Uri::*ids[4] = {&Uri::obj, &Uri::inst, &Uri::res, &Uri::rinst};
    for (int i = 0; i < 4; ++i) {
        if ((a.flags & (1u << i)) == 0) continue;
        if ((b.flags & (1u << i)) == 0 || a.*ids[i] != b.*ids[i]) return false;
    }
    return true;
}

// Printing stops at the first part whose flag is missing, so a gap hides what comes after it:
// flags 5 (object and resource) print the object id alone. Without an object the text is empty.
std::string uri_text(const Uri &u) {
    std::string s;
    const uint16_t ids[4] = {u.obj, u.inst, u.res, u.rinst};
    for (int i = 0; i < 4 && (u.flags & (1u << i)) != 0; ++i) {
        if (i > 0) s += '/';
        s += std::to_string(ids[i]);
    }
    return s;
}

namespace {

// Indexed by the request kind, so the order is part of the interface with the host.
constexpr const char *kKindTexts[] = {"Ack Message", "Read", "Write Replace", "Write Partial Update",
                                      "Write Attribute", "Discover", "Execute", "Delete", "Observe",
                                      "Cancel Observe", "ACK MSG", "Internal Event", "Create", "Delete All"};
// Indexed by the event code; a new text belongs at the end, or the later codes shift.
constexpr const char *kEventTexts[] = {
    "State Initial", "Bootstrap Required", "Bootstrap Completed", "Bootstrap Failed", "Registration Completed",
    "Registration Failed", "Device Reboot", "Device Factory Reset", "Device Rebootstrapping",
    "TX Message Max Retry Failure", "RX Message Internal Failure", "Sleep", "Wakeup", "Client Reset",
    "Lifetime Update", "Register Update", "Bootstrap Start", "Ack Message"};

// Gives the start shared by the request lines: for kind 1 and id 7 it is "Read" in quotes and then
// 7 in text mode, or 1, 7 in number mode. The longest kind text has 20 characters, so the buffer
// has ample room.
std::string header(const ReqHeader &h) {
    char buf[64];
    if (h.text_mode) snprintf(buf, sizeof buf, "\"%s\", %d", request_kind_text(h.kind), int(h.id));
    else snprintf(buf, sizeof buf, "%d, %d", request_kind_code(h.kind), int(h.id));
    return buf;
}

// The conversion allocates its text; copying it into a string lets the buffer be freed here, so
// callers have nothing to release.
std::string plain(double v) {
    uint8_t *text = nullptr;
    const size_t n = utils_float64ToPlainText(v, &text);
    std::string s(reinterpret_cast<const char *>(text != nullptr ? text : reinterpret_cast<const uint8_t *>("")), n);
    lwm2m_free(text);
    return s;
}

// A string or opaque value after prefix + id: one line, or pieces when it
// does not fit; each piece but the last carries the count of pieces still
// to come. tail is the line end of the last piece; overhead and shorter
// are the room the line's fixed texts take.
void put_long(std::vector<std::string> *out, const std::string &prefix, const std::string &id_part, int type,
              const std::string &text, const char *mark, const char *end, size_t line_room, size_t overhead,
              size_t shorter) {
    const size_t fixed = prefix.size() + overhead + shorter;
    const std::string type_s = std::to_string(type);
    // The second condition also guards the split below: with no room left for text, line_room -
    // fixed would be zero or wrap around. Such a value goes out as one long line.
    if (prefix.size() + text.size() + overhead + shorter <= line_room || fixed >= line_room) {
        out->push_back(prefix + id_part + "\", " + type_s + ", \"" + text + "\"" + mark + end);
        return;
    }
    const size_t piece = line_room - fixed;
    // With 250 characters and pieces of 100, the lines carry the counts (250 - 1) / 100 = 2 and
    // (150 - 1) / 100 = 1, and the last 50 characters go without a count.
    for (size_t at = 0; at < text.size(); at += piece) {
        const size_t remaining = text.size() - at;
        const std::string part = text.substr(at, piece);
        if (remaining <= piece) {
            out->push_back(prefix + id_part + "\", " + type_s + ", \"" + part + "\"" + mark + end);
        } else {
            out->push_back(prefix + id_part + "\", " + type_s + ", \"" + part + "\", " +
                           std::to_string((remaining - 1) / piece) + mark + end);
        }
    }
}

// One value after the prefix, for "+M2MREQ" (mark ",, 1" / ", 1" on all
// but the last value) or for value lines.
struct LineStyle {
    const char *end;       // "\n" or "\r\n" for the non-text values
    const char *text_end;  // line end of strings and opaque
    bool marks;            // "+M2MREQ": the more mark
    size_t room;
    size_t overhead;
    size_t shorter;
};

// The prefix arrives with its opening quote before the URI, and this call adds the id and the
// closing quote. Appends one line, or several for a long string or opaque value; false means that
// nothing was appended.
bool put_value(std::vector<std::string> *out, const std::string &prefix, const std::string &id_part,
               const lwm2m_data_t &d, bool last, const LineStyle &st) {
    const char *mark = st.marks && !last ? ",, 1" : "";
    const int t = d.type;
    std::string v;
    switch (t) {
    case LWM2M_TYPE_STRING:
    case LWM2M_TYPE_OPAQUE: {
        if (!value_text(d, &v)) return false;
        // On a piece with a count, the count already fills the field that ",, 1" leaves empty, so
        // one comma is enough.
        const char *piece_mark = st.marks && !last ? ", 1" : "";
        // Pieces end with ", 1" rather than ",, 1" when more values follow.
        const size_t extra = st.marks && !last ? 3 : st.shorter;
        if (prefix.size() + v.size() + st.overhead + extra <= st.room) {
            out->push_back(prefix + id_part + "\", " + std::to_string(t) + ", \"" + v + "\"" + mark + st.text_end);
            return true;
        }
        put_long(out, prefix, id_part, t, v, piece_mark, st.text_end, st.room, st.overhead, extra);
        return true;
    }
    // Numbers and booleans go without quotes and are not split, whatever the room.
    case LWM2M_TYPE_INTEGER:
    case LWM2M_TYPE_FLOAT:
    case LWM2M_TYPE_BOOLEAN:
        if (!value_text(d, &v)) return false;
        out->push_back(prefix + id_part + "\", " + std::to_string(t) + ", " + v + mark + st.end);
        return true;
    case LWM2M_TYPE_OBJECT_LINK:
        out->push_back(prefix + id_part + "\", " + std::to_string(t) + ", [" + std::to_string(d.value.objlink >> 16) +
                       ":" + std::to_string(d.value.objlink & 0xFFFF) + "]" + mark + st.end);
        return true;
    default:
        // A request line may still name a resource whose value has no text, so it is written with
        // the URI alone. Value lines refuse it.
        if (!st.marks) return false;
        out->push_back(prefix + id_part + "\"" + mark + st.end);
        return true;
    }
}

}  // namespace

const char *request_kind_text(uint8_t kind) { return kind < std::size(kKindTexts) ? kKindTexts[kind] : ""; }
// Kind 0 goes to the host as 17; the other kinds keep their own number.
int request_kind_code(uint8_t kind) { return kind == 0 ? 17 : int(kind); }
const char *event_text(uint32_t code) { return code < std::size(kEventTexts) ? kEventTexts[code] : ""; }

// Gives the bare value without type or quotes. Object links return false here because put_value
// formats them itself.
bool value_text(const lwm2m_data_t &d, std::string *out) {
    char buf[32];
    switch (d.type) {
    case LWM2M_TYPE_STRING:
        *out = d.value.buffer.data != nullptr
                   ? std::string(reinterpret_cast<const char *>(d.value.buffer.data), d.value.buffer.length)
                   : std::string();
        return true;
    case LWM2M_TYPE_OPAQUE:
        out->clear();
        // Empty opaque data gives empty text, not a lone "0x".
        if (d.value.buffer.length == 0 || d.value.buffer.data == nullptr) return true;
        *out = "0x";
        // Two digits per byte keep leading zeros: the bytes 10 and 255 give "0x0aff", a form that
        // parse_value reads back.
        for (uint32_t i = 0; i < d.value.buffer.length; ++i) {
            snprintf(buf, sizeof buf, "%02x", d.value.buffer.data[i]);
            *out += buf;
        }
        return true;
    case LWM2M_TYPE_INTEGER:
        snprintf(buf, sizeof buf, "%lld", static_cast<long long>(d.value.integer));
        *out = buf;
        return true;
    case LWM2M_TYPE_FLOAT: *out = plain(d.value.real); return true;
    case LWM2M_TYPE_BOOLEAN: *out = d.value.boolean != 0 ? "1" : "0"; return true;
    default: return false;
    }
}

bool req_text_uri(const ReqHeader &h, const Uri &u, std::vector<std::string> *out) {
    if ((u.flags & 1) == 0) return false;
    out->push_back(header(h) + ", \"" + uri_text(u) + "\"");
    return true;
}

bool req_text_attributes(const ReqHeader &h, const Uri &u, const lwm2m_attributes_t *a,
                         std::vector<std::string> *out) {
    if ((u.flags & 1) == 0 || a == nullptr || (a->set_bits | a->clear_bits) == 0) return false;
    std::string list;
    // A set bit wins over a clear bit for the same attribute. With pmin set to 10 and pmax
    // cleared, the list reads "pmin=10;pmax=;".
    auto item = [&](uint8_t bit, const char *name, const std::string &value) {
        if (a->set_bits & bit) list += std::string(name) + "=" + value + ";";
        else if (a->clear_bits & bit) list += std::string(name) + "=;";
    };
    item(LWM2M_ATTR_FLAG_MIN_PERIOD, "pmin", std::to_string(a->min_period));
    item(LWM2M_ATTR_FLAG_MAX_PERIOD, "pmax", std::to_string(a->max_period));
    item(LWM2M_ATTR_FLAG_LESS_THAN, "lt", plain(a->less_than));
    item(LWM2M_ATTR_FLAG_GREATER_THAN, "gt", plain(a->greater_than));
    item(LWM2M_ATTR_FLAG_STEP, "st", plain(a->step));
    out->push_back(header(h) + ", \"" + uri_text(u) + "\", \"" + list + "\"");
    return true;
}

// Needs the object and the instance in u. When a value is refused, lines of the values before it
// are already in out.
bool req_text_values(const ReqHeader &h, const Uri &u, const lwm2m_data_t *values, uint16_t count,
                     std::vector<std::string> *out) {
    if ((u.flags & 1) == 0 || (u.flags & 2) == 0 || values == nullptr) return false;
    const std::string prefix = header(h) + ", \"" + std::to_string(u.obj) + "/" + std::to_string(u.inst) + "/";
    // A line holds 140 characters; 14 is the room of the type, the quotes
    // and the line end.
    const LineStyle st{"\n", "\n", true, 141, 14, 0};
    for (uint16_t i = 0; i < count; ++i) {
        const lwm2m_data_t &d = values[i];
        const bool last = i + 1 == count;
        if (d.type == LWM2M_TYPE_OBJECT || d.type == LWM2M_TYPE_OBJECT_INSTANCE) return false;
        if (d.type == LWM2M_TYPE_MULTIPLE_RESOURCE) {
            // Elements of a multiple resource get a fourth URI part, such as 3/0/6/1.
            const std::string p2 = prefix + std::to_string(d.id) + "/";
            for (uint32_t k = 0; k < d.value.children.count; ++k) {
                const lwm2m_data_t &e = d.value.children.array[k];
                if (!put_value(out, p2, std::to_string(e.id), e, last, st)) return false;
            }
            continue;
        }
        if (!put_value(out, prefix, std::to_string(d.id), d, last, st)) return false;
    }
    return true;
}

// Walks objects, their instances and their resources, and joins the lines in list order. A null
// info gives an empty string.
std::string value_lines(const char *name, const zvapi_Net_LWM2M_Object_Info_v2_t *info, size_t line_size) {
    std::vector<std::string> lines;
    const LineStyle single{"\r\n", "\n", false, line_size, 10, 3};
    // An element's line sets aside two more characters than a single resource's line, 12 against
    // 10.
    const LineStyle element{"\r\n", "\n", false, line_size, 12, 3};
    for (const auto *o = info; o != nullptr; o = o->next) {
        for (const auto *in = o->instance_info; in != nullptr; in = in->next) {
            for (const auto *r = in->resource_info; r != nullptr; r = r->next) {
                const std::string prefix = std::string(name) + ":\"" + std::to_string(o->object_ID) + "/" +
                                           std::to_string(in->instance_ID) + "/";
                const lwm2m_data_t &d = r->value;
                if (d.type == LWM2M_TYPE_MULTIPLE_RESOURCE) {
                    const std::string p2 = prefix + std::to_string(r->resource_ID) + "/";
                    for (uint32_t k = 0; k < d.value.children.count; ++k) {
                        const lwm2m_data_t &e = d.value.children.array[k];
                        // A value that cannot be shown is left out.
                        put_value(&lines, p2, std::to_string(e.id), e, true, element);
                    }
                    continue;
                }
                put_value(&lines, prefix, std::to_string(r->resource_ID), d, true, single);
            }
        }
    }
    std::string all;
    for (const auto &l : lines) all += l;
    return all;
}

}  // namespace m2m_at
