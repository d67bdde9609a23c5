// JSON payloads: the exact answer text, names below the base, values of
// every kind, refused documents, and texts that python3's json module reads
// back unchanged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lwm2m_json.h"
#include "lwm2m_test_util.h"

namespace {

// A text that does not parse is reported with its content but does not stop the test, since a
// fatal ASSERT cannot be used in a function that returns a value.
lwm2m_uri_t uri_of(const char *text) {
    lwm2m_uri_t u{};
    EXPECT_GT(lwm2m_stringToUri(text, std::strlen(text), &u), 0u) << text;
    return u;
}

// The serializer has to hand out a buffer exactly when it returns a positive length. A refused
// serialization comes back as an empty string, which is what the refusal tests compare with.
std::string json_text(const lwm2m_uri_t *uri, int count, const lwm2m_data_t *records) {
    uint8_t *out = nullptr;
    const int n = json_serialize(uri, count, records, &out);
    EXPECT_EQ(n > 0, out != nullptr);
    return lwm2m_test::take_text(out, n);
}

// Parses a copy of exactly the document's size.
int parse(const lwm2m_uri_t *uri, const std::string &doc, lwm2m_data_t **records) {
    // The vector holds no terminating NUL, so the parser has only the length to tell it where the
    // document ends. Unterminated documents such as "open}]} depend on that.
    std::vector<uint8_t> copy(doc.begin(), doc.end());
    return json_parse(uri, copy.data(), copy.size(), records);
}

// Records of the device object's instance 0: 0 "abc", 9 95, 6 {0: 1, 1: 5}.
lwm2m_data_t *device_resources(bool with_multiple, int *count) {
    *count = with_multiple ? 3 : 2;
    // The caller owns the array and passes the same count to lwm2m_data_free, unless it first
    // encodes the array into a parent record.
    lwm2m_data_t *r = lwm2m_data_new(*count);
    r[0].id = 0;
    lwm2m_data_encode_string("abc", &r[0]);
    if (with_multiple) {
        // These two instances become the value of r[1]. Callers free only the outer array and must
        // not free this one separately.
        lwm2m_data_t *inst = lwm2m_data_new(2);
        inst[0].id = 0;
        lwm2m_data_encode_int(1, &inst[0]);
        inst[1].id = 1;
        lwm2m_data_encode_int(5, &inst[1]);
        r[1].id = 6;
        lwm2m_data_encode_instances(inst, 2, &r[1]);
    }
    // The last slot is index 1 or 2, depending on with_multiple. Ids ascend either way: 0, 9 or 0,
    // 6, 9.
    r[*count - 1].id = 9;
    lwm2m_data_encode_int(95, &r[*count - 1]);
    return r;
}

TEST(JsonSerialize, InstanceReadIsExactlyTheFormat) {
    int n;
    lwm2m_data_t *r = device_resources(false, &n);
    const lwm2m_uri_t u = uri_of("/3/0");
    // The base name carries the request path with a closing slash, and each entry is named
    // relative to it, so "/3/0/" plus "9" gives the full path /3/0/9.
    EXPECT_EQ(json_text(&u, n, r), R"({"bn":"/3/0/","e":[{"n":"0","sv":"abc"},{"n":"9","v":95}]})");
    lwm2m_data_free(n, r);
}

TEST(JsonSerialize, ResourceReadAndMultipleResourceNames) {
    int n;
    lwm2m_data_t *r = device_resources(true, &n);
    const lwm2m_uri_t inst = uri_of("/3/0");
    // Resource 6 has no entry of its own. It is flattened into one entry per instance, named
    // resource/instance.
    EXPECT_EQ(json_text(&inst, n, r),
              R"({"bn":"/3/0/","e":[{"n":"0","sv":"abc"},{"n":"6/0","v":1},{"n":"6/1","v":5},{"n":"9","v":95}]})");
    const lwm2m_uri_t res = uri_of("/3/0/0");
    EXPECT_EQ(json_text(&res, 1, &r[0]), R"({"bn":"/3/0/0/","e":[{"n":"0","sv":"abc"}]})");
    // The multiple resource read on its own: its instances below its base.
    const lwm2m_uri_t mr = uri_of("/3/0/6");
    EXPECT_EQ(json_text(&mr, 1, &r[1]), R"({"bn":"/3/0/6/","e":[{"n":"0","v":1},{"n":"1","v":5}]})");
    // An object read with one instance: the instance joins the base.
    lwm2m_data_t *obj = lwm2m_data_new(1);
    obj[0].id = 0;
    // From here r belongs to obj[0], so the single free of obj at the end covers it. Freeing r as
    // well would be a double free.
    lwm2m_data_encode_children(r, size_t(n), &obj[0]);
    const lwm2m_uri_t o = uri_of("/3");
    // The request names only /3, yet the base is "/3/0/" because there is just one instance. The
    // names therefore stay as short as in the instance read above.
    EXPECT_EQ(json_text(&o, 1, obj),
              R"({"bn":"/3/0/","e":[{"n":"0","sv":"abc"},{"n":"6/0","v":1},{"n":"6/1","v":5},{"n":"9","v":95}]})");
    lwm2m_data_free(1, obj);
}

TEST(JsonSerialize, ValueKindsAndRefusals) {
    // The records live on the stack, so lwm2m_data_free must not be used on them. Only the opaque
    // record needs a release, and its buffer is freed by hand below.
    lwm2m_data_t d[5] = {};
    d[0].id = 1;
    lwm2m_data_encode_float(-3.5, &d[0]);
    d[1].id = 2;
    lwm2m_data_encode_bool(1, &d[1]);
    d[2].id = 3;
    // One byte shows the base64 padding: 0x4D is 01001101, which splits into 010011 (T) and 01
    // filled up to 010000 (Q), followed by two pad signs, giving "TQ==".
    const uint8_t bytes[] = {0x4D};
    lwm2m_data_encode_opaque(bytes, 1, &d[2]);
    d[3].id = 4;
    // An object link packs the object id in the upper 16 bits and the instance id in the lower 16,
    // so 0x30001 is written as "3:1".
    lwm2m_data_encode_objlink(0x30001, &d[3]);
    d[4].id = 5;
    lwm2m_data_encode_bool(0, &d[4]);
    const lwm2m_uri_t u = uri_of("/9/0");
    EXPECT_EQ(json_text(&u, 5, d),
              R"({"bn":"/9/0/","e":[{"n":"1","v":-3.5},{"n":"2","bv":true},{"n":"3","sv":"TQ=="},)"
              R"({"n":"4","ov":"3:1"},{"n":"5","bv":false}]})");
    lwm2m_free(d[2].value.buffer.data);
    // An object mixed with a value, and a record of no type, are refused.
    lwm2m_data_t mix[2] = {};
    // Only the type is set, so this object has no children. The refusal comes from its standing
    // beside an integer record at the same level.
    mix[0].type = LWM2M_TYPE_OBJECT;
    lwm2m_data_encode_int(1, &mix[1]);
    EXPECT_EQ(json_text(&u, 2, mix), "");
    lwm2m_data_t none{};
    EXPECT_EQ(json_text(&u, 1, &none), "");
    // An answer beyond the largest size fails rather than being cut.
    std::string big(1100, 'x');
    lwm2m_data_t s{};
    lwm2m_data_encode_string(big.c_str(), &s);
    EXPECT_EQ(json_text(&u, 1, &s), "");
    lwm2m_free(s.value.buffer.data);
}

TEST(JsonParse, WritesAtTheRequestLevel) {
    const lwm2m_uri_t u = uri_of("/1/0");
    // The same pointer is reused for every parse in this test. Each successful call hands over a
    // new array, so the previous one has to be freed first.
    lwm2m_data_t *r = nullptr;
    ASSERT_EQ(parse(&u, R"({"e":[{"n":"1","v":300}]})", &r), 1);
    EXPECT_EQ(r[0].id, 1);
    EXPECT_EQ(r[0].type, LWM2M_TYPE_INTEGER);
    EXPECT_EQ(r[0].value.integer, 300);
    lwm2m_data_free(1, r);
    // The decimal point decides the type: 300 above became an integer, while 1.5 becomes a float.
    // 1.5 is exact in binary, so comparing with EXPECT_EQ is sound.
    ASSERT_EQ(parse(&u, R"({"e":[{"n":"1","v":1.5}]})", &r), 1);
    EXPECT_EQ(r[0].type, LWM2M_TYPE_FLOAT);
    EXPECT_EQ(r[0].value.real, 1.5);
    lwm2m_data_free(1, r);
    ASSERT_EQ(parse(&u, R"({"e":[{"n":"7","ov":"3:0"}]})", &r), 1);
    EXPECT_EQ(r[0].type, LWM2M_TYPE_OBJECT_LINK);
    // "3:0" is object 3, instance 0: 3 shifted left by 16 bits is 0x30000.
    EXPECT_EQ(r[0].value.objlink, 0x30000u);
    lwm2m_data_free(1, r);
    // A base name and names of resource instances; records sorted by id.
    const char *doc = R"( { "bn" : "/3/0/", "e" : [ {"n":"6/1","v":5}, {"n":"6/0","v":-1},)"
                      R"( {"n":"0","sv":"a\"b\\c\u00e9\n"}, {"n":"2","bv":false,"t":12} ] } )";
    const lwm2m_uri_t inst = uri_of("/3/0");
    // Four entries give three records, because "6/1" and "6/0" merge into one multiple resource.
    // After sorting, the ids are 0, 2 and 6, although the document starts with 6.
    ASSERT_EQ(parse(&inst, doc, &r), 3);
    EXPECT_EQ(r[0].id, 0);
    ASSERT_EQ(r[0].type, LWM2M_TYPE_STRING);
    EXPECT_EQ(std::string(r[0].value.buffer.data, r[0].value.buffer.data + r[0].value.buffer.length),
              "a\"b\\c\xC3\xA9\n");
    // This is resource 2, whose entry also has a "t" member. That member is accepted, unlike the
    // unknown "q" in the table of refused documents.
    EXPECT_EQ(r[1].type, LWM2M_TYPE_BOOLEAN);
    EXPECT_EQ(r[2].type, LWM2M_TYPE_MULTIPLE_RESOURCE);
    ASSERT_EQ(r[2].value.children.count, 2u);
    // Instances are sorted too: 6/0 came second in the document but is first here, with its value
    // -1.
    EXPECT_EQ(r[2].value.children.array[0].value.integer, -1);
    lwm2m_data_free(3, r);
    // Without a URI: the objects.
    ASSERT_EQ(parse(nullptr, R"({"e":[{"n":"/3/0/1","v":1},{"n":"/4/0/1","v":2}]})", &r), 2);
    EXPECT_EQ(r[1].type, LWM2M_TYPE_OBJECT);
    EXPECT_EQ(r[1].id, 4);
    lwm2m_data_free(2, r);
    // No "e": nothing, and no error.
    EXPECT_EQ(parse(&u, R"({"bn":"/1/0/"})", &r), 0);
    // Before this call r still held the address of the array just freed, so a null here shows that
    // the parser resets the pointer even when it finds no records.
    EXPECT_EQ(r, nullptr);
}

TEST(JsonParse, RefusedDocumentsTable) {
    // Base names are checked against this URI, which is why the well-formed base "/2/0/" is in the
    // table.
    const lwm2m_uri_t u = uri_of("/1/0");
    const char *bad[] = {
        R"({"e":[]})",
        R"({"e":[{"n":"1","v":1,"sv":"x"}]})",
        R"({"e":[{"n":"1","ov":"3-0"}]})",
        R"({"e":[{"n":"1","ov":"65536:0"}]})",
        R"({"e":[{"n":"1","ov":"3:-1"}]})",
        R"({"e":[{"n":"1","v":1}],"e":[{"n":"2","v":1}]})",
        R"({"bn":"/1/0/","bn":"/1/0/","e":[{"n":"1","v":1}]})",
        R"({"x":1,"e":[{"n":"1","v":1}]})",
        R"({"e":[{"n":"1","q":1}]})",
        R"({"e":[{"n":"1","n":"2","v":1}]})",
        R"({"e":[{"n":"1a","v":1}]})",
        R"({"e":[{"n":"65536","v":1}]})",
        R"({"e":[{"n":"1/2/3","v":1}]})",
        R"({"e":[{"n":"1","v":1},{"n":"1","v":2}]})",
        R"({"e":[{"n":"6","v":1},{"n":"6/0","v":2}]})",
        R"({"e":[{"n":"1","v":1.}]})",
        R"({"e":[{"n":"1","v":-}]})",
        R"({"e":[{"n":"1","v":99999999999999999999}]})",
        R"({"e":[{"n":"1","bv":yes}]})",
        R"({"e":[{"n":"1","sv":"\x"}]})",
        R"({"e":[{"n":"1","sv":"\ud800"}]})",
        R"({"e":[{"n":"1","sv":"open}]})",
        R"({"bn":"","e":[{"n":"1","v":1}]})",
        R"({"bn":"3/0","e":[{"n":"1","v":1}]})",
        R"({"bn":"/2/0/","e":[{"n":"1","v":1}]})",
        R"({"e":[{"n":"1","v":1}]} x)",
        R"({"e":[{"n":"1","v":1}])",
        R"([{"n":"1","v":1}])",
        "",
    };
    for (const char *doc : bad) {
        lwm2m_data_t *r = nullptr;
        EXPECT_EQ(parse(&u, doc, &r), -1) << doc;
        // A refusal must leave nothing to free, even when the error comes after entries that were
        // already read, as with the trailing x.
        EXPECT_EQ(r, nullptr);
    }
}

// Runs python3 on the document and returns what its script printed.
std::string python_reads(const std::string &doc, const char *script) {
    // This has to be a writable array, because mkstemp replaces the six X characters in place with
    // the name it picked.
    char path[] = "/tmp/lwm2m_json_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, doc.data(), doc.size()), ssize_t(doc.size()));
    close(fd);
    // The script is placed between single quotes for the shell, so it must not contain one itself.
    // The path reaches it as sys.argv[1].
    const std::string cmd = std::string("python3 -c '") + script + "' " + path;
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p != nullptr) {
        // A document that python cannot parse raises an exception there, which ends it with a
        // nonzero status and fails the test here.
        EXPECT_EQ(pclose(p), 0);
    }
    unlink(path);
    return out;
}

TEST(JsonSerialize, TextsWithQuotesAndControlsReadBackUnchangedInPython) {
    // Each text is written and read back by an independent JSON reader; a
    // raw quote would end the string early and let the text add entries.
    const std::string texts[] = {
        R"(say "hi")", R"(back\slash)", "tab\tline\nend\r", std::string("nul\0x", 5), "\x1f\x7f",
        R"(","n":"9","v":1,"x":")", "caf\xC3\xA9",
    };
    lwm2m_data_t *r = lwm2m_data_new(int(std::size(texts)));
    for (size_t i = 0; i < std::size(texts); i++) {
        r[i].id = uint16_t(i);
        // The opaque encoder takes a length, so the text with a NUL in the middle keeps all 5
        // bytes, where a C string would stop after 3. Setting the type afterwards makes it go out
        // as text and not as base64.
        lwm2m_data_encode_opaque(reinterpret_cast<const uint8_t *>(texts[i].data()), texts[i].size(), &r[i]);
        r[i].type = LWM2M_TYPE_STRING;
    }
    const lwm2m_uri_t u = uri_of("/3/0");
    const std::string doc = json_text(&u, int(std::size(texts)), r);
    ASSERT_FALSE(doc.empty());
    // The script prints the base and the entry count, then one line per entry with its name and
    // the UTF-8 bytes in hex. Hex keeps line breaks and control characters in the texts from
    // upsetting the comparison.
    const std::string got = python_reads(
        doc, "import json,sys; d=json.load(open(sys.argv[1],encoding=\"utf-8\")); "
             "print(d[\"bn\"], len(d[\"e\"])); [print(e[\"n\"], e[\"sv\"].encode().hex()) for e in d[\"e\"]]");
    std::string want = "/3/0/ " + std::to_string(std::size(texts)) + "\n";
    for (size_t i = 0; i < std::size(texts); i++) {
        std::string hex;
        char t[3];
        // The bytes have to be unsigned. A signed 0xC3 would be widened to ffffffc3, and the
        // three-character buffer would then keep only "ff".
        for (unsigned char ch : texts[i]) {
            std::snprintf(t, sizeof t, "%02x", ch);
            hex += t;
        }
        want += std::to_string(i) + " " + hex + "\n";
    }
    EXPECT_EQ(got, want);
    // And the engine reads its own text back to the same bytes.
    lwm2m_data_t *back = nullptr;
    // Ids were given in the order of the texts and parsed records are sorted by id, so back[i]
    // belongs to texts[i].
    ASSERT_EQ(parse(&u, doc, &back), int(std::size(texts)));
    for (size_t i = 0; i < std::size(texts); i++) {
        EXPECT_EQ(std::string(back[i].value.buffer.data, back[i].value.buffer.data + back[i].value.buffer.length),
                  texts[i]);
    }
    lwm2m_data_free(int(std::size(texts)), back);
    lwm2m_data_free(int(std::size(texts)), r);
}

}  // namespace
