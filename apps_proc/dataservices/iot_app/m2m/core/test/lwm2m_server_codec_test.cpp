// The engine's payloads against the test server's own codec
// (tests/peers/lwm2m_server/codec.js, written from the formats): what the
// engine writes decodes there to the values it was given, what the server
// writes parses here to the same values, and every Discover answer is
// RFC 6690 link format there.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lwm2m_json.h"
#include "lwm2m_link.h"
#include "lwm2m_tlv.h"
#include "zv_build_file.h"

namespace {

// A value tree as the server's object model knows it.
struct Node {
    uint16_t id;
    std::string type;    // string opaque integer float boolean objlink, or "" for a container
    std::string value;   // the value's text (opaque in hex)
    // Read only when the type is empty; a value node leaves it empty.
    std::vector<Node> children;
    bool instance = false;   // a container: instance (true) or multiple resource (false)
};

Node val(uint16_t id, const char *type, std::string value) { return {id, type, std::move(value), {}, false}; }
Node multiple(uint16_t id, std::vector<Node> c) { return {id, "", "", std::move(c), false}; }
Node instance(uint16_t id, std::vector<Node> c) { return {id, "", "", std::move(c), true}; }

// Makes a JSON string literal: x"y\z becomes "x\"y\\z". The loop variable is unsigned so that
// bytes from 0x80 up are not taken for control characters and pass through unchanged.
std::string json_quoted(const std::string &s) {
    std::string out = "\"";
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += char(ch);
        } else if (ch < 0x20) {
            char t[8];
            std::snprintf(t, sizeof t, "\\u%04x", ch);
            out += t;
        } else {
            out += char(ch);
        }
    }
    return out + "\"";
}

// Writes the tree as the JSON text the codec takes, calling itself for containers. A string node 0
// holding abc gives [{"id":0,"type":"string","value":"abc"}]; a container has a "resources" or
// "instances" list in place of type and value.
std::string describe(const std::vector<Node> &nodes) {
    std::string s = "[";
    for (const Node &n : nodes) {
        // Only the opening bracket is there before the first node, so a longer text means a comma
        // is due.
        if (s.size() > 1) s += ",";
        s += "{\"id\":" + std::to_string(n.id);
        if (n.type.empty()) {
            s += std::string(n.instance ? ",\"resources\":" : ",\"instances\":") + describe(n.children);
        } else {
            s += ",\"type\":\"" + n.type + "\",\"value\":";
            // Booleans and floats are valid JSON as they stand. Integers go quoted with the rest,
            // since a JavaScript number is exact only up to 2^53 and the cases reach the ends of
            // 64 bits.
            if (n.type == "boolean")
                s += n.value;
            else if (n.type == "float")
                s += n.value;
            else
                s += json_quoted(n.value);
        }
        s += "}";
    }
    return s + "]";
}

// Takes two digits at a time and ignores an odd last one. std::stoul throws on text that is not
// hex, so callers check the codec's status before they pass its output here.
std::vector<uint8_t> from_hex(const std::string &h) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return b;
}

// Lower case, as in the opaque values of the cases, because the two are compared as text.
std::string to_hex(const uint8_t *p, size_t n) {
    std::string s;
    s.reserve(2 * n);
    char t[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(t, sizeof t, "%02x", p[i]);
        s += t;
    }
    return s;
}

// Engine records for the nodes.
void fill(const std::vector<Node> &nodes, lwm2m_data_t *out) {
    // The caller provides one record per node. A container's children go into an array of their
    // own, which is handed to the parent record; the tests free only the top array.
    for (size_t i = 0; i < nodes.size(); i++) {
        const Node &n = nodes[i];
        lwm2m_data_t &d = out[i];
        if (n.type.empty()) {
            lwm2m_data_t *c = lwm2m_data_new(int(n.children.size()));
            fill(n.children, c);
            if (n.instance)
                lwm2m_data_encode_children(c, n.children.size(), &d);
            else
                lwm2m_data_encode_instances(c, n.children.size(), &d);
        } else if (n.type == "string") {
            // Encoded by pointer and length, then marked as a string; the type is set after the
            // call so that the encoder does not overwrite it.
            lwm2m_data_encode_opaque(reinterpret_cast<const uint8_t *>(n.value.data()), n.value.size(), &d);
            d.type = LWM2M_TYPE_STRING;
        } else if (n.type == "opaque") {
            const auto b = from_hex(n.value);
            lwm2m_data_encode_opaque(b.data(), b.size(), &d);
        } else if (n.type == "integer") {
            lwm2m_data_encode_int(std::strtoll(n.value.c_str(), nullptr, 10), &d);
        } else if (n.type == "float") {
            lwm2m_data_encode_float(std::strtod(n.value.c_str(), nullptr), &d);
        } else if (n.type == "boolean") {
            lwm2m_data_encode_bool(n.value == "true", &d);
        } else if (n.type == "objlink") {
            // The object goes in the upper 16 bits and the instance in the lower: 3:1 becomes
            // 0x00030001.
            unsigned o = 0, in = 0;
            std::sscanf(n.value.c_str(), "%u:%u", &o, &in);
            lwm2m_data_encode_objlink(o << 16 | in, &d);
        }
        // The encode calls are not given the id, so it is set here for containers and values
        // alike.
        d.id = n.id;
    }
}

// What an object does with an opaque value that JSON carried as Base64 text.
std::string base64_to_hex(const std::string &text) {
    // Each character adds 6 bits at the low end, and a byte is taken once 8 are waiting. For
    // "3q2+7wA=" the first two characters make 12 bits, of which the upper 8 are 0xde; the whole
    // is deadbeef00. No more than 12 bits are in use at a time, so those shifted out of the top do
    // not matter.
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        if (ch == '=') break;
        const size_t v = kAlphabet.find(ch);
        // Not hex, so it can equal no expected value and shows the cause in the failure.
        if (v == std::string::npos) return "<not base64>";
        acc = acc << 6 | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(acc >> bits));
        }
    }
    return to_hex(out.data(), out.size());
}

// The value a parsed record holds, as the node's text. TLV records are
// opaque: their bytes are read as the node's type, as an object would.
std::string value_text(const lwm2m_data_t &d, const std::string &type) {
    char t[64];
    // These two have a meaning only for string and opaque records; the other types are read from
    // their own members below.
    const uint8_t *b = d.value.buffer.data;
    const size_t n = d.value.buffer.length;
    if (d.type == LWM2M_TYPE_OPAQUE && type != "opaque") {
        if (type == "string") return std::string(b, b + n);
        if (type == "integer" && (n == 1 || n == 2 || n == 4 || n == 8)) {
            // Starting from all ones extends the sign: FF 7F gives -129. It also shows a value
            // written too short, as 80 00 00 00 reads as -2147483648 and not 2147483648.
            uint64_t v = b[0] & 0x80 ? ~uint64_t(0) : 0;
            for (size_t i = 0; i < n; i++) v = v << 8 | b[i];
            std::snprintf(t, sizeof t, "%" PRId64, int64_t(v));
            return t;
        }
        if (type == "float" && (n == 4 || n == 8)) {
            // The bytes are gathered most significant first into an integer and then copied into
            // the float, so the host's byte order plays no part.
            uint64_t v = 0;
            for (size_t i = 0; i < n; i++) v = v << 8 | b[i];
            double x;
            if (n == 4) {
                const uint32_t w = uint32_t(v);
                float f;
                std::memcpy(&f, &w, 4);
                x = f;
            } else {
                std::memcpy(&x, &v, 8);
            }
            // 17 significant digits tell any two doubles apart, so equal text means equal values.
            // canonical() uses the same format.
            std::snprintf(t, sizeof t, "%.17g", x);
            return t;
        }
        if (type == "boolean" && n == 1 && b[0] <= 1) return b[0] ? "true" : "false";
        if (type == "objlink" && n == 4) return std::to_string(b[0] << 8 | b[1]) + ":" + std::to_string(b[2] << 8 | b[3]);
        // A length that does not fit the type, or a boolean byte above 1, ends here and fails with
        // its bytes in the message.
        return "<bytes " + to_hex(b, n) + ">";
    }
    // From here the record's own type decides the text, so an integer 1 where the node wants a
    // boolean gives "1" and not "true".
    switch (d.type) {
    case LWM2M_TYPE_STRING:
        // JSON has no type for bytes, so an opaque value arrives as a Base64 string and only the
        // node tells that it must be decoded.
        if (type == "opaque") return base64_to_hex(std::string(b, b + n));
        return std::string(b, b + n);
    case LWM2M_TYPE_OPAQUE:
        return to_hex(b, n);
    case LWM2M_TYPE_INTEGER:
        std::snprintf(t, sizeof t, "%" PRId64, d.value.integer);
        return t;
    case LWM2M_TYPE_FLOAT:
        std::snprintf(t, sizeof t, "%.17g", d.value.real);
        return t;
    case LWM2M_TYPE_BOOLEAN:
        return d.value.boolean ? "true" : "false";
    case LWM2M_TYPE_OBJECT_LINK:
        return std::to_string(d.value.objlink >> 16) + ":" + std::to_string(d.value.objlink & 0xFFFF);
    default:
        return "<type " + std::to_string(d.type) + ">";
    }
}

// Brings a float's text to the form value_text prints: "1e+300" itself would not match, since 17
// digits of that double end in a 1. Other values are already written in the form compared.
std::string canonical(const Node &n) {
    if (n.type != "float") return n.value;
    char t[64];
    std::snprintf(t, sizeof t, "%.17g", std::strtod(n.value.c_str(), nullptr));
    return t;
}

// Compares by position, so the order must match too. A negative count from a failed parse turns
// into a huge size_t and stops at the first check, before any record is read; the caller still
// goes on to its cleanup.
void expect_same(const std::vector<Node> &want, int count, const lwm2m_data_t *got, const std::string &where) {
    ASSERT_EQ(size_t(count), want.size()) << where;
    for (size_t i = 0; i < want.size(); i++) {
        const Node &w = want[i];
        const lwm2m_data_t &g = got[i];
        const std::string at = where + "/" + std::to_string(w.id);
        EXPECT_EQ(g.id, w.id) << at;
        if (w.type.empty()) {
            EXPECT_EQ(g.type, w.instance ? LWM2M_TYPE_OBJECT_INSTANCE : LWM2M_TYPE_MULTIPLE_RESOURCE) << at;
            expect_same(w.children, int(g.value.children.count), g.value.children.array, at);
        } else {
            EXPECT_EQ(value_text(g, w.type), canonical(w)) << at;
        }
    }
}

class ServerCodec : public ::testing::Test {
protected:
    // Runs the server's codec; its output (trimmed) and exit status.
    static std::string run(const std::vector<std::string> &args, int *status) {
        // Hands each argument over as "@" and a file name. The largest case alone is 131,072 hex
        // digits, before its TLV header.
        std::vector<std::string> files;
        std::string cmd = "node '" + std::string(LWM2M_SERVER_CODEC) + "'";
        for (const std::string &a : args) {
            // Every argument goes through a file: payloads outgrow a command line.
            char path[] = "/tmp/lwm2m_codec_arg_XXXXXX";
            // mkstemp writes the final name into the array, so each pass needs a fresh, writable
            // template.
            const int fd = mkstemp(path);
            EXPECT_GE(fd, 0);
            EXPECT_EQ(write(fd, a.data(), a.size()), ssize_t(a.size()));
            close(fd);
            files.push_back(path);
            cmd += std::string(" @") + path;
        }
        // Error messages join the output, so a failed run shows its reason in the test's message.
        cmd += " 2>&1";
        // The status handed back is the one from pclose, a wait status and not the bare exit code:
        // exit 1 reads as 256 on Linux. The tests therefore only compare it with 0. If popen fails
        // it is -1 and the output is empty.
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        *status = p != nullptr ? pclose(p) : -1;
        // Only after pclose has waited for the codec, which may read the files up to its end.
        for (const auto &f : files) unlink(f.c_str());
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    struct Case {
        const char *what;
        // Where the tree hangs: under /3/0 its top nodes are resources, under /3 they are object
        // instances.
        const char *path;
        std::vector<Node> tree;
        bool json;   // within what a JSON answer may hold
    };

    static lwm2m_uri_t uri_of(const char *text) {
        lwm2m_uri_t u{};
        EXPECT_GT(lwm2m_stringToUri(text, std::strlen(text), &u), 0u);
        return u;
    }

    // The values sit where an encoding changes: -129 is the first negative that needs two bytes,
    // 2147483648 the first positive past 32 signed bits, and ids 256 and 300 no longer fit one
    // byte. The string with a quote and a backslash tests the escaping.
    static std::vector<Case> cases() {
        // TLV holds lengths up to 7 in the type byte, up to 255 in one more byte, up to 65,535 in
        // two and beyond that in three; the lengths below fall on both sides of each step. Opaque
        // text is hex, hence twice the byte count.
        return {
            {"every type", "/3/0",
             {val(0, "string", "abc"), val(1, "opaque", "deadbeef00"), val(2, "integer", "-129"),
              val(3, "integer", "2147483648"), val(4, "integer", "-9223372036854775808"), val(5, "float", "1.5"),
              val(6, "float", "-3.25"), val(7, "boolean", "true"), val(8, "boolean", "false"), val(9, "objlink", "3:1"),
              val(10, "integer", "0"), val(300, "integer", "1"), val(65534, "string", "x\"y\\z")},
             true},
            {"multiple resources", "/3/0",
             {multiple(6, {val(0, "integer", "1"), val(1, "integer", "5"), val(256, "integer", "-1")}),
              val(7, "string", "after"), multiple(11, {val(0, "string", "a"), val(9, "float", "0.5")})},
             true},
            {"instances of an object", "/3",
             {instance(0, {val(0, "string", "first"), multiple(6, {val(0, "integer", "1")})}),
              instance(1, {val(0, "string", "second"), val(9, "integer", "95")})},
             true},
            {"value lengths 7, 8, 255 and 256", "/3/0",
             {val(0, "string", std::string(7, 'a')), val(1, "string", std::string(8, 'b')),
              val(2, "opaque", std::string(2 * 255, 'c')), val(3, "string", std::string(256, 'd'))},
             true},
            {"a value of 65,536 bytes", "/3/0", {val(0, "opaque", std::string(2 * 65536, 'e'))}, false},
            {"a float beyond single precision's range", "/3/0", {val(0, "float", "1e+300")}, false},
        };
    }
};

// The comparison is made by the codec: it gets the engine's bytes and the description of the same
// tree, and prints "same" with status 0 when they agree.
TEST_F(ServerCodec, EngineTlvDecodesThereToTheSameValues) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.what);
        lwm2m_data_t *r = lwm2m_data_new(int(c.tree.size()));
        fill(c.tree, r);
        uint8_t *out = nullptr;
        const int n = tlv_serialize(0, int(c.tree.size()), r, &out);
        ASSERT_GT(n, 0);
        int status = 0;
        EXPECT_EQ(run({"compare", "tlv", to_hex(out, size_t(n)), c.path, describe(c.tree)}, &status), "same");
        EXPECT_EQ(status, 0);
        lwm2m_free(out);
        lwm2m_data_free(int(c.tree.size()), r);
    }
}

TEST_F(ServerCodec, EngineJsonDecodesThereToTheSameValues) {
    for (const Case &c : cases()) {
        // Leaves out the 65,536-byte value and 1e+300.
        if (!c.json) continue;
        SCOPED_TRACE(c.what);
        lwm2m_data_t *r = lwm2m_data_new(int(c.tree.size()));
        fill(c.tree, r);
        const lwm2m_uri_t u = uri_of(c.path);
        uint8_t *out = nullptr;
        const int n = json_serialize(&u, int(c.tree.size()), r, &out);
        ASSERT_GT(n, 0);
        int status = 0;
        EXPECT_EQ(run({"compare", "json", to_hex(out, size_t(n)), c.path, describe(c.tree)}, &status), "same");
        EXPECT_EQ(status, 0);
        lwm2m_free(out);
        lwm2m_data_free(int(c.tree.size()), r);
    }
}

TEST_F(ServerCodec, ServerTlvParsesHereToTheSameValues) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.what);
        int status = 0;
        const std::string hex = run({"encode", "tlv", c.path, describe(c.tree)}, &status);
        // On failure the text is an error message, which from_hex could not take.
        ASSERT_EQ(status, 0) << hex;
        const auto bytes = from_hex(hex);
        lwm2m_data_t *r = nullptr;
        const int n = tlv_parse(bytes.data(), bytes.size(), &r);
        // TLV carries no value types, so the tree supplies them when the records are read.
        expect_same(c.tree, n, r, c.path);
        lwm2m_data_free(n, r);
    }
}

TEST_F(ServerCodec, ServerJsonParsesHereToTheSameValues) {
    for (const Case &c : cases()) {
        if (!c.json) continue;
        SCOPED_TRACE(c.what);
        int status = 0;
        const std::string hex = run({"encode", "json", c.path, describe(c.tree)}, &status);
        ASSERT_EQ(status, 0) << hex;
        const auto bytes = from_hex(hex);
        // The parser needs the path the codec encoded under to place the records at the tree's
        // level.
        const lwm2m_uri_t u = uri_of(c.path);
        lwm2m_data_t *r = nullptr;
        const int n = json_parse(&u, bytes.data(), bytes.size(), &r);
        expect_same(c.tree, n, r, c.path);
        lwm2m_data_free(n, r);
    }
}

// Only the ids and the nesting matter here. The count of links is checked beside the status, so a
// link that the decoder passed over without an error is still noticed.
TEST_F(ServerCodec, DiscoverAnswersAreLinkFormatThere) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.what);
        lwm2m_data_t *r = lwm2m_data_new(int(c.tree.size()));
        fill(c.tree, r);
        const lwm2m_uri_t u = uri_of(c.path);
        uint8_t *out = nullptr;
        const int n = lwm2m_discover_serialize(nullptr, &u, int(c.tree.size()), r, &out);
        ASSERT_GT(n, 0);
        const std::string text(out, out + n);
        int status = 0;
        const std::string links = run({"decode", "link", to_hex(out, size_t(n))}, &status);
        EXPECT_EQ(status, 0) << links << "\n" << text;
        // One link per "<" of the answer, each with its target.
        size_t want = 0, got = 0;
        // In link format each target stands between angle brackets, so one "<" counts one link.
        for (char ch : text) want += ch == '<';
        for (size_t at = links.find("\"target\""); at != std::string::npos; at = links.find("\"target\"", at + 1)) got++;
        EXPECT_EQ(got, want) << links;
        lwm2m_free(out);
        lwm2m_data_free(int(c.tree.size()), r);
    }
}

TEST_F(ServerCodec, ServerRefusesMalformedPayloads) {
    // The peer is strict: a check that passes means something.
    const std::pair<const char *, const char *> bad[] = {
        {"tlv", "c30061"}, {"tlv", "0300410005"}, {"json", "7b7d"}, {"link", "3c2f333e2c"},
    };
    for (const auto &[format, hex] : bad) {
        int status = 0;
        // The output is dropped, as the status alone decides. A codec that could not start would
        // give a nonzero status as well; the tests above, which need 0, tell the two apart.
        run({"decode", format, hex}, &status);
        EXPECT_NE(status, 0) << format << " " << hex;
    }
}

}  // namespace
