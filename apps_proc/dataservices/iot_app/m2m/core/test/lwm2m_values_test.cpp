// Value records read as typed values, payloads of each content format, and
// the utilities behind them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lwm2m_core.h"
#include "lwm2m_data.h"
#include "lwm2m_test_util.h"
#include "lwm2m_utils.h"
#include "memheap.h"

namespace {

// The record points into the literal, which outlives it.
lwm2m_data_t text_record(const char *t) {
    lwm2m_data_t d{};
    d.type = LWM2M_TYPE_STRING;
    // The terminator is not counted, so a decoder has to go by the length.
    d.value.buffer.length = uint32_t(std::strlen(t));
    d.value.buffer.data = reinterpret_cast<uint8_t *>(const_cast<char *>(t));
    return d;
}

// Borrows the vector's storage, so the vector must outlive the record and the record must not be
// freed as if it owned the bytes.
lwm2m_data_t opaque_record(const std::vector<uint8_t> &b) {
    lwm2m_data_t d{};
    d.type = LWM2M_TYPE_OPAQUE;
    d.value.buffer.length = uint32_t(b.size());
    d.value.buffer.data = const_cast<uint8_t *>(b.data());
    return d;
}

lwm2m_uri_t resource_uri(uint16_t o, uint16_t i, uint16_t r) {
    return {LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE | LWM2M_URI_HAS_RESOURCE, o, i, r, 0};
}

TEST(Lwm2mValues, DecodersTable) {
    int64_t i = 0;
    uint8_t b = 9;
    uint32_t link = 0;
    double f = 0;
    const std::vector<uint8_t> fffe{0xFF, 0xFE}, three{1, 2, 3}, single{0x3F, 0xC0, 0x00, 0x00};
    // The cast binds the temporary to a const reference so that its address can be taken; it lives
    // until the end of the full expression, which covers the call. FF FE is sign-extended to -2.
    EXPECT_EQ(lwm2m_data_decode_int(&(const lwm2m_data_t &)opaque_record(fffe), &i), 1);
    EXPECT_EQ(i, -2);
    // Three bytes is not one of the integer widths, so the decoder refuses it instead of padding.
    EXPECT_EQ(lwm2m_data_decode_int(&(const lwm2m_data_t &)opaque_record(three), &i), 0);
    const lwm2m_data_t t42 = text_record("-42");
    EXPECT_EQ(lwm2m_data_decode_int(&t42, &i), 1);
    EXPECT_EQ(i, -42);
    // Four bytes are read as a single-precision number: 3F C0 00 00 is 1.5.
    const lwm2m_data_t f15 = opaque_record(single);
    EXPECT_EQ(lwm2m_data_decode_float(&f15, &f), 1);
    EXPECT_EQ(f, 1.5);
    const lwm2m_data_t tf = text_record("-0.25");
    EXPECT_EQ(lwm2m_data_decode_float(&tf, &f), 1);
    EXPECT_EQ(f, -0.25);

    // Words match without regard to case and may be cut short, as "TR" shows, but "t" alone is too
    // little. Empty text counts as true. "truth" departs from the word and "falsey" runs past it,
    // so both fail.
    const struct {
        const char *text;
        int ok;
        uint8_t value;
    } bools[] = {{"TR", 1, 1}, {"t", 0, 0}, {"", 1, 1}, {"1", 1, 1}, {"0", 1, 0}, {"fAlS", 1, 0},
                 {"false", 1, 0}, {"falsey", 0, 0}, {"truth", 0, 0}, {"2", 0, 0}};
    for (const auto &c : bools) {
        SCOPED_TRACE(c.text);
        const lwm2m_data_t d = text_record(c.text);
        // Neither 0 nor 1, so a decoder that reports success without writing a value is caught.
        b = 9;
        EXPECT_EQ(lwm2m_data_decode_bool(&d, &b), c.ok);
        if (c.ok) {
            EXPECT_EQ(b, c.value);
        }
    }
    const std::vector<uint8_t> one{1}, two{2};
    EXPECT_EQ(lwm2m_data_decode_bool(&(const lwm2m_data_t &)opaque_record(one), &b), 1);
    EXPECT_EQ(b, 1);
    // An opaque boolean has to be exactly 0 or 1; other non-zero bytes are not taken as true.
    EXPECT_EQ(lwm2m_data_decode_bool(&(const lwm2m_data_t &)opaque_record(two), &b), 0);

    // The object goes into the upper 16 bits and the instance into the lower. Length counts as
    // well as value: "000000003:0" has 11 characters, as many as "65535:65535", and passes, while
    // one more leading zero is refused.
    const struct {
        const char *text;
        int ok;
        uint32_t link;
    } links[] = {{"3:0", 1, 0x30000}, {"65535:65535", 1, 0xFFFFFFFF}, {"65536:0", 0, 0}, {"1:2:3", 0, 0},
                 {"-1:0", 0, 0},      {"3:", 0, 0},                   {":3", 0, 0},      {"000000003:0", 1, 0x30000},
                 {"0000000003:0", 0, 0}};
    for (const auto &c : links) {
        SCOPED_TRACE(c.text);
        const lwm2m_data_t d = text_record(c.text);
        link = 0;
        EXPECT_EQ(lwm2m_data_decode_objlink(&d, &link), c.ok);
        // Checked for refused text too, so a failed decode must not leave half a link, such as the
        // object part of "3:", in the output.
        EXPECT_EQ(link, c.link);
    }
    const std::vector<uint8_t> l4{0xFF, 0xFF, 0x00, 0x01};
    EXPECT_EQ(lwm2m_data_decode_objlink(&(const lwm2m_data_t &)opaque_record(l4), &link), 1);
    EXPECT_EQ(link, 0xFFFF0001u);
}

// The format is both input and output: the serialiser may replace the requested one and writes
// back what it used, so the test sets it again before each call that depends on it.
TEST(Lwm2mValues, SerializeChoosesTheFormat) {
    lwm2m_data_t *d = lwm2m_data_new(2);
    ASSERT_NE(d, nullptr);
    d[0].id = 1;
    d[1].id = 2;
    lwm2m_data_encode_int(42, &d[0]);
    lwm2m_data_encode_int(7, &d[1]);
    const lwm2m_uri_t uri = resource_uri(3, 0, 1);
    uint8_t *out = nullptr;
    lwm2m_media_type format = LWM2M_CONTENT_TEXT;
    EXPECT_EQ(lwm2m_test::take_text(out, lwm2m_data_serialize(&uri, 1, d, &format, &out)), "42");
    EXPECT_EQ(format, LWM2M_CONTENT_TEXT);
    const lwm2m_uri_t instance{LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE, 3, 0, 0, 0};
    // Plain text can hold one value and no ids, so two records of an instance requested as text
    // come out as JSON.
    const std::string json = lwm2m_test::take_text(out, lwm2m_data_serialize(&instance, 2, d, &format, &out));
    EXPECT_EQ(format, LWM2M_CONTENT_JSON);
    EXPECT_NE(json.find("\"e\""), std::string::npos);
    format = LWM2M_CONTENT_OPAQUE;
    // An integer record is not converted to opaque; the call fails and clears the output pointer.
    EXPECT_EQ(lwm2m_data_serialize(&uri, 1, d, &format, &out), 0);
    EXPECT_EQ(out, nullptr);
    // Each single value's text form.
    const struct {
        void (*encode)(lwm2m_data_t *);
        const char *text;
    } texts[] = {
        {[](lwm2m_data_t *r) { lwm2m_data_encode_float(-0.25, r); }, "-0.25"},
        {[](lwm2m_data_t *r) { lwm2m_data_encode_bool(1, r); }, "1"},
        {[](lwm2m_data_t *r) { lwm2m_data_encode_objlink(0x30001, r); }, "3:1"},
        {[](lwm2m_data_t *r) { lwm2m_data_encode_opaque(reinterpret_cast<const uint8_t *>("M"), 1, r); }, "TQ=="},
        {[](lwm2m_data_t *r) { lwm2m_data_encode_string("abc", r); }, "abc"},
    };
    for (const auto &c : texts) {
        // Frees two records each time round, which is why the end of the loop brings the array
        // back to that size.
        lwm2m_data_free(2, d);
        d = lwm2m_data_new(1);
        c.encode(d);
        format = LWM2M_CONTENT_TEXT;
        EXPECT_EQ(lwm2m_test::take_text(out, lwm2m_data_serialize(&uri, 1, d, &format, &out)), c.text);
        // lwm2m_data_new(1) gave room for one record, but the next lwm2m_data_free, here or after
        // the loop, is told two. The added record is cleared so that the free finds no stray
        // pointer in it.
        d = static_cast<lwm2m_data_t *>(sys_realloc(d, 2 * sizeof(lwm2m_data_t)));
        d[1] = {};
    }
    // Opaque bytes go out as they are.
    format = LWM2M_CONTENT_OPAQUE;
    // The length is given explicitly, because the first byte is zero and would end the data if it
    // were treated as text.
    lwm2m_data_encode_opaque(reinterpret_cast<const uint8_t *>("\x00\x01"), 2, &d[0]);
    const int n = lwm2m_data_serialize(&uri, 1, d, &format, &out);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(out[1], 1);
    lwm2m_free(out);
    lwm2m_data_free(2, d);
}

// Neither format carries an id, so the record takes it from the URI, here 15. An instance URI has
// none to give, and the payload is refused.
TEST(Lwm2mValues, ParseTextAndOpaqueNeedAResource) {
    const lwm2m_uri_t uri = resource_uri(3, 0, 15);
    const lwm2m_uri_t instance{LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE, 3, 0, 0, 0};
    lwm2m_data_t *d = nullptr;
    const uint8_t text[] = {'E', 'u', 'r'};
    ASSERT_EQ(lwm2m_data_parse(&uri, text, 3, LWM2M_CONTENT_TEXT, &d), 1);
    EXPECT_EQ(d->type, LWM2M_TYPE_STRING);
    EXPECT_EQ(d->id, 15);
    EXPECT_EQ(std::string(d->value.buffer.data, d->value.buffer.data + 3), "Eur");
    lwm2m_data_free(1, d);
    ASSERT_EQ(lwm2m_data_parse(&uri, text, 3, LWM2M_CONTENT_OPAQUE, &d), 1);
    EXPECT_EQ(d->type, LWM2M_TYPE_OPAQUE);
    lwm2m_data_free(1, d);
    EXPECT_EQ(lwm2m_data_parse(&instance, text, 3, LWM2M_CONTENT_TEXT, &d), 0);
    EXPECT_EQ(lwm2m_data_parse(&uri, text, 3, LWM2M_CONTENT_LINK, &d), 0);
    EXPECT_EQ(lwm2m_data_parse(&uri, nullptr, 3, LWM2M_CONTENT_TLV, &d), 0);
    // The array's terminator is left out of the size, so the parser sees an object cut off after
    // its opening brace.
    const uint8_t bad_json[] = "{\"e\":[{";
    EXPECT_EQ(lwm2m_data_parse(&uri, bad_json, sizeof bad_json - 1, LWM2M_CONTENT_JSON, &d), 0);
    // The pointer still held the array freed above, so this passes only if a failing parse sets it
    // to null.
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(lwm2m_data_new(0), nullptr);
}

TEST(Lwm2mUtilsMore, CopiesCodesAndOpaqueTable) {
    char buf[16];
    // The size includes the terminator: five digits fail in 5 bytes and fit in 6. The string copy
    // follows the same rule, and both return the length without it.
    EXPECT_EQ(utils_intCopy(buf, 5, 12345), -1);
    EXPECT_EQ(utils_intCopy(buf, 6, 12345), 5);
    EXPECT_STREQ(buf, "12345");
    EXPECT_EQ(utils_stringCopy(buf, 3, "abc"), -1);
    EXPECT_EQ(utils_stringCopy(buf, 4, "abc"), 3);
    // Zero gives empty text and not "0", which a caller that prints an id has to handle itself.
    utils_uintToDecimalText(buf, 0);
    EXPECT_STREQ(buf, "");
    utils_uintToDecimalText(buf, 4294967295u);
    EXPECT_STREQ(buf, "4294967295");
    const auto binding = [](const char *t) {
        return utils_stringToBinding(reinterpret_cast<const uint8_t *>(t), std::strlen(t));
    };
    // Letters combine as bits, and five different ones fill the lowest five: 31. One unknown
    // letter voids the whole text, so "UX" gives 0 and not the value of U.
    EXPECT_EQ(binding("UQ"), 5);
    EXPECT_EQ(binding("UX"), 0);
    EXPECT_EQ(binding("UQSNT"), 31);
    EXPECT_EQ(binding(""), 0);
    // Known types pass through unchanged; the number just after this one is unknown and becomes
    // 0xFFFE.
    EXPECT_EQ(utils_convertMediaType(11542), 11542);
    EXPECT_EQ(utils_convertMediaType(11543), 0xFFFE);
    // The results do not rise with the depth, so the depth cannot stand in for the type.
    EXPECT_EQ(utils_uriDepthToType(0), 1);
    EXPECT_EQ(utils_uriDepthToType(1), 2);
    EXPECT_EQ(utils_uriDepthToType(2), 0);
    const uint8_t neg[] = {0x80, 0, 0, 0};
    int64_t v = 0;
    // The return value is the number of bytes used, with 0 for an unsupported width such as 3. The
    // top bit is carried into the 64-bit result, which makes it negative.
    EXPECT_EQ(utils_opaqueToInt(neg, 4, &v), 4u);
    EXPECT_EQ(v, INT32_MIN);
    EXPECT_EQ(utils_opaqueToInt(neg, 3, &v), 0u);
    double f = 0;
    const uint8_t dbl[] = {0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18};
    EXPECT_EQ(utils_opaqueToFloat(dbl, 8, &f), 8u);
    EXPECT_EQ(f, 3.141592653589793);
    uint8_t be[4];
    EXPECT_EQ(utils_float32ToOpaque(1.5f, be), 4u);
    EXPECT_EQ(be[0], 0x3F);
    EXPECT_EQ(be[1], 0xC0);
    uint32_t x = 0;
    const uint8_t src[] = {1, 2, 3, 4};
    // Converts from network to host byte order: the bytes 1, 2, 3, 4 become the number 0x01020304,
    // which a plain memory copy would not give on a little-endian machine.
    utils_copyValue(&x, src, 4);
    EXPECT_EQ(x, 0x01020304u);
    uint8_t *text = nullptr;
    // Allocates the text, which the caller frees; after the refused 1e19 below there is nothing to
    // free.
    ASSERT_EQ(utils_float64ToPlainText(1.5, &text), 3u);
    EXPECT_EQ(std::string(text, text + 3), "1.5");
    lwm2m_free(text);
    EXPECT_EQ(utils_float64ToPlainText(1e19, &text), 0u);
    // Empty text gives null and not an empty copy, so null from this function does not by itself
    // mean that memory ran out.
    EXPECT_EQ(lwm2m_strdup(""), nullptr);
    EXPECT_EQ(lwm2m_strncmp(nullptr, "a", 1), -1);
    EXPECT_TRUE(lwm2m_isspace('\v'));
    EXPECT_FALSE(lwm2m_isspace('x'));
}

// Ordinary and bootstrap servers are kept in separate lists, and each lookup searches its own:
// session 13 is unknown to the first and found by the second. The second server is reached through
// next, so the walk along the list is tested too.
TEST(Lwm2mUtilsMore, ServersFoundByTheirSession) {
    lwm2m_context_t c{};
    lwm2m_server_t a{}, b{}, bs{};
    a.shortID = 1;
    a.sessionH = 11;
    b.shortID = 2;
    b.sessionH = 12;
    a.next = &b;
    bs.sessionH = 13;
    c.server_list = &a;
    c.bootstrap_server_list = &bs;
    EXPECT_EQ(utils_findServer(&c, 12), &b);
    EXPECT_EQ(utils_findServer(&c, 13), nullptr);
    EXPECT_EQ(utils_findBootstrapServer(&c, 13), &bs);
    // No server here has session 0, and a null context is answered with null, so callers need not
    // test for it first.
    EXPECT_EQ(utils_findServer(&c, 0), nullptr);
    EXPECT_EQ(utils_findServer(nullptr, 12), nullptr);
}

}  // namespace
