// The extensible-object model of both generations: new instances, the
// instance slots, the multiple resources' writes with their roll-back, the
// sorted lists and the value functions.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "blv_uart_testing.h"
#include "ext_object_testing.h"
#include "ext_object_test_app.h"
#include "zvrt_test_util.h"

namespace {

namespace t = ext_object_testing;

// Registers the application, creates its object and n instances.
void make_instances(int gen, uint32_t app, uint32_t n) {
    // The two generations have separate functions, parameter types and object ids, hence the two
    // branches. The order of register, object, instances is needed, as each step builds on the one
    // before. A failed ASSERT returns from this helper only, so the tests check the resulting
    // instances or lists themselves.
    if (gen == 1) {
        ASSERT_EQ(ext_object_app_register(uint8_t(app)), 0);
        ASSERT_EQ(ext_object_app_create_object(uint8_t(app)), 0);
        ext_obj_cmd_params p{};
        p.app_id = uint8_t(app);
        p.target.flag = ZVAPI_LWM2M_OBJECT_ID_E;
        p.target.objectId = app == 0 ? 1001 : 1002;
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(ext_object_app_create_instance(&p), 0);
    } else {
        ASSERT_EQ(ext_object_app_register_v2(uint16_t(app)), 0);
        ASSERT_EQ(ext_object_app_create_object_v2(uint16_t(app)), 0);
        ext_obj_cmd_params_v2 p{};
        p.app_id = uint16_t(app);
        p.target.flag = ZVAPI_LWM2M_OBJECT_ID_E;
        p.target.objectId = app == 0 ? 65533 : 65534;
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(ext_object_app_create_instance_v2(&p), 0);
    }
}

// Runs the body in the kernel with the recorder in place but without console groups or demo tasks:
// these tests call the model directly, so nothing is queued and nothing has to be waited for. The
// state is reset on both sides of the run.
template <typename F>
void in_kernel(F &&f) {
    t::reset();
    blv_uart_pending_clear();
    zvrt_test::in_os_kernel(
        [&] {
            t::use_recorder();
            f();
        },
        10);
    t::reset();
}

std::string text(const lwm2m_data_t *d) {
    return d == nullptr ? "<none>" : std::string(reinterpret_cast<const char *>(d->value.buffer.data), d->value.buffer.length);
}

// One application of one generation, with the id its first instance must get.
struct DefaultCase {
    int gen;
    uint32_t app;
    uint16_t instance;
    uint16_t res_base;  // resource id of the presence object's resource 0
};

TEST(ExtObjectModel, NewInstancesHoldTheTablesDefaultsInBothGenerations) {
    // Generation 1 numbers instances from 0, generation 2 from 65434. The base shifts only
    // application 1: its resources 0 to 6 are 65528 to 65534 in generation 2.
    const DefaultCase cases[] = {{1, 0, 0, 0}, {2, 0, 65434, 0}, {1, 1, 0, 0}, {2, 1, 65434, 65528}};
    for (const DefaultCase &c : cases) {
        SCOPED_TRACE("generation " + std::to_string(c.gen) + " application " + std::to_string(c.app));
        // Each case gets a kernel run of its own, so the first instance id is checked against an
        // empty model each time.
        in_kernel([&] {
            make_instances(c.gen, c.app, 1);
            ASSERT_EQ(t::instances(c.gen, c.app), std::vector<uint16_t>{c.instance});
            auto r = [&](uint16_t id) { return t::resource(c.gen, c.app, c.instance, id); };
            if (c.app == 0) {
                EXPECT_EQ(r(0)->value.integer, 30);
                EXPECT_EQ(text(r(1)), std::string("Celcius", 8));  // kept with its terminating zero
                EXPECT_EQ(r(2)->value.real, 10.0);
                EXPECT_EQ(r(3)->value.real, 40.0);
                EXPECT_EQ(r(4)->value.real, 0.0);
                EXPECT_EQ(r(5)->value.real, 50.0);
                EXPECT_EQ(r(6)->type, LWM2M_TYPE_OPAQUE);
                EXPECT_EQ(r(7)->value.boolean, 1);
                EXPECT_EQ(r(8)->value.integer, 25);
                EXPECT_EQ(r(9)->type, LWM2M_TYPE_MULTIPLE_RESOURCE);
                EXPECT_EQ(t::res_insts(c.gen, 0, c.instance), "1=5");
            } else {
                EXPECT_EQ(r(c.res_base + 0)->value.boolean, 1);
                EXPECT_EQ(r(c.res_base + 1)->value.integer, 5);
                EXPECT_EQ(r(c.res_base + 2)->type, LWM2M_TYPE_OPAQUE);
                // Four characters, since the terminating zero is stored with the text, as with the
                // unit text of the other object.
                EXPECT_EQ(text(r(c.res_base + 3)), std::string("PIR", 4));
                EXPECT_EQ(r(c.res_base + 4)->value.integer, 10);
                EXPECT_EQ(r(c.res_base + 5)->value.integer, 15);
                EXPECT_EQ(r(c.res_base + 6)->type, LWM2M_TYPE_MULTIPLE_RESOURCE);
                EXPECT_EQ(t::res_insts(c.gen, 1, c.instance), "1=PIR");
            }
        });
    }
}

TEST(ExtObjectModel, TheHundredAndFirstInstanceIsRefusedAndTheLowestFreedSlotIsReused) {
    in_kernel([] {
        make_instances(2, 0, 100);
        ASSERT_EQ(t::instances(2, 0).size(), 100u);
        ext_obj_cmd_params_v2 p{};
        p.app_id = 0;
        p.target.flag = ZVAPI_LWM2M_OBJECT_ID_E;
        p.target.objectId = 65533;
        // All 100 slots are taken. The caller gets -3 while the console line names -1, so the two
        // numbers must not be taken for one another.
        EXPECT_EQ(ext_object_app_create_instance_v2(&p), -3);
        EXPECT_NE(std::string(blv_uart_pending_text()).find("Cannot create object instance error is -1"), std::string::npos);
        // Still 100 calls: the refusal comes before the application interface is asked.
        EXPECT_EQ(t::create_calls(), 100u);
        p.target.flag |= ZVAPI_LWM2M_INSTANCE_ID_E;
        // A slot in the middle is freed, 65441, so that taking the lowest free slot can be told
        // from adding at the end.
        p.target.instanceId = 65434 + 7;
        ASSERT_EQ(ext_object_app_delete_instance_v2(&p), 0);
        // The instance flag is taken off again, so that the model chooses the id itself;
        // instanceId keeps its old value but is no longer marked as given.
        p.target.flag = ZVAPI_LWM2M_OBJECT_ID_E;
        ASSERT_EQ(ext_object_app_create_instance_v2(&p), 0);
        const std::vector<uint16_t> ids = t::instances(2, 0);
        ASSERT_EQ(ids.size(), 100u);
        // The list is in ascending order, so the reused id is back at index 7, and it carries the
        // default resource instance again.
        EXPECT_EQ(ids[7], 65434 + 7);
        EXPECT_EQ(t::res_insts(2, 0, 65434 + 7), "1=5");
    });
}

// The record borrows the vector's storage and copies nothing. The vector must outlive the record
// and must not grow while the record is in use.
lwm2m_data_t multiple(uint16_t id, std::vector<lwm2m_data_t> &children) {
    lwm2m_data_t d{};
    d.type = LWM2M_TYPE_MULTIPLE_RESOURCE;
    d.id = id;
    d.value.children.count = uint32_t(children.size());
    d.value.children.array = children.data();
    return d;
}

lwm2m_data_t integer(uint16_t id, int64_t v) {
    lwm2m_data_t d{};
    d.type = LWM2M_TYPE_INTEGER;
    d.id = id;
    d.value.integer = v;
    return d;
}

TEST(ExtObjectModel, AWholeResourceWriteThatFailsLeavesTheResourceAsItWas) {
    in_kernel([] {
        make_instances(1, 0, 1);
        // The second child makes the write fail after the first one. Had the first been kept, the
        // list would read 1=3 and not the original 1=5.
        std::vector<lwm2m_data_t> bad = {integer(1, 3), integer(2, 300)};
        lwm2m_data_t whole = multiple(9, bad);
        EXPECT_EQ(t::write_multiple(1, 0, 0, &whole, 65529, 3), 0x80);
        EXPECT_EQ(t::res_insts(1, 0, 0), "1=5");
        // A single value this time: the argument after the record names resource instance 2, where
        // the whole-resource writes pass 65529. The 300 is accepted on this path and joins the
        // list.
        lwm2m_data_t one = integer(9, 300);
        EXPECT_EQ(t::write_multiple(1, 0, 0, &one, 2, 2), 0x44);
        EXPECT_EQ(t::res_insts(1, 0, 0), "1=5,2=300");
        // Replace drops what the value lacks; update keeps it.
        std::vector<lwm2m_data_t> two = {integer(2, 7)};
        // The last argument is 3 for a replacement and 2 for an update. Replacing 1=5,2=300 with
        // {2: 7} leaves 2=7 alone, while updating that with {3: 1} gives 2=7,3=1.
        lwm2m_data_t replace = multiple(9, two);
        EXPECT_EQ(t::write_multiple(1, 0, 0, &replace, 65529, 3), 0x44);
        EXPECT_EQ(t::res_insts(1, 0, 0), "2=7");
        std::vector<lwm2m_data_t> three = {integer(3, 1)};
        lwm2m_data_t update = multiple(9, three);
        EXPECT_EQ(t::write_multiple(1, 0, 0, &update, 65529, 2), 0x44);
        EXPECT_EQ(t::res_insts(1, 0, 0), "2=7,3=1");
        // Resource 8 is a single value and not a multiple resource, and instance 5 in the next
        // call does not exist; both are answered with 0x84.
        lwm2m_data_t other = integer(8, 1);
        EXPECT_EQ(t::write_multiple(1, 0, 0, &other, 1, 2), 0x84);
        EXPECT_EQ(t::write_multiple(1, 0, 5, &one, 1, 2), 0x84);
    });
}

TEST(ExtObjectModel, SortedListsKeepAscendingIdsAndIgnoreAnAbsentRemoval) {
    // The second argument is the id to remove after the inserts, with -1 for none. The cases cover
    // an absent id, the first node and the last one, where the links are easiest to get wrong.
    EXPECT_EQ(t::sorted_list({3, 1, 2}, -1), (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_EQ(t::sorted_list({3, 1, 2}, 9), (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_EQ(t::sorted_list({3, 1, 2}, 1), (std::vector<uint16_t>{2, 3}));
    EXPECT_EQ(t::sorted_list({3, 1, 2}, 3), (std::vector<uint16_t>{1, 2}));
}

TEST(ExtObjectValues, TextParsersAcceptOnlyWholeNumbers) {
    struct IntCase {
        const char *text;
        int ok;
        int64_t value;
    } ints[] = {{"12a", 0, 0},    {"9223372036854775808", 0, 0}, {"-9223372036854775807", 1, -9223372036854775807LL},
                {"42", 1, 42},    {"-", 0, 0},                   {"99999999999999999999999", 0, 0},
                {"-0", 1, 0}};
    // The length goes in without the terminator, so a parser has to stop by count. The output is
    // compared only after a success, as a refusal promises nothing about it. The integers include
    // 2^63, one above the largest int64_t, and a number too long for 64 unsigned bits.
    for (const IntCase &c : ints) {
        int64_t v = 0;
        EXPECT_EQ(ext_text_to_int(reinterpret_cast<const uint8_t *>(c.text), uint32_t(strlen(c.text)), &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    struct FloatCase {
        const char *text;
        int ok;
        double value;
    } floats[] = {{"1.", 0, 0}, {"-0.5", 1, -0.5}, {"12.25", 1, 12.25}, {"1.2.3", 0, 0}, {"x", 0, 0}, {"-", 0, 0}};
    // A point needs digits after it, so "1." is refused, and a second point is refused as well.
    for (const FloatCase &c : floats) {
        double v = 0;
        EXPECT_EQ(ext_text_to_float(reinterpret_cast<const uint8_t *>(c.text), uint32_t(strlen(c.text)), &v), c.ok)
            << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        }
    }
    // A null text, a null output and a length of 0 are plain refusals with 0.
    EXPECT_EQ(ext_text_to_int(nullptr, 3, nullptr), 0);
    EXPECT_EQ(ext_text_to_float(reinterpret_cast<const uint8_t *>("1"), 0, nullptr), 0);
}

TEST(ExtObjectValues, OpaqueFloatsReadBackAsWrittenInNetworkOrder) {
    // 1.5 as a single and -2.25 as a double, big-endian IEEE 754.
    const uint8_t single[4] = {0x3F, 0xC0, 0x00, 0x00};
    const uint8_t dbl[8] = {0xC0, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    double v = 0;
    // The result is the number of bytes used: 4 for a single, 8 for a double, and 0 for a length
    // that is neither, such as 5.
    EXPECT_EQ(ext_opaque_to_float(single, 4, &v), 4);
    EXPECT_EQ(v, 1.5);
    EXPECT_EQ(ext_opaque_to_float(dbl, 8, &v), 8);
    EXPECT_EQ(v, -2.25);
    EXPECT_EQ(ext_opaque_to_float(dbl, 5, &v), 0);
    lwm2m_data_t d{};
    d.type = LWM2M_TYPE_OPAQUE;
    d.value.buffer.data = const_cast<uint8_t *>(dbl);
    d.value.buffer.length = 8;
    // Cleared because v still holds -2.25 from the call above, which would hide a decoder that
    // stores nothing.
    v = 0;
    EXPECT_EQ(ext_data_decode_float(&d, &v), 1);
    EXPECT_EQ(v, -2.25);
    // Three bytes fit neither format, so the decoder refuses although the type is right.
    d.value.buffer.length = 3;
    EXPECT_EQ(ext_data_decode_float(&d, &v), 0);
}

// Records made by the value functions: filled, nested and freed with their
// children and buffers (the sanitizer build sees a leak or a double free).
TEST(ExtObjectValues, RecordsAreFilledNestedAndFreedWhole) {
    // Asking for no records gives null and not an empty block, so there is nothing to free.
    EXPECT_EQ(ext_data_new(0), nullptr);
    lwm2m_data_t *outer = ext_data_new(2);
    ASSERT_NE(outer, nullptr);
    // The last record is checked because each one of the block, not just the first, must start out
    // undefined.
    EXPECT_EQ(outer[1].type, LWM2M_TYPE_UNDEFINED);

    lwm2m_data_t *children = ext_data_new(3);
    ASSERT_NE(children, nullptr);
    ext_data_encode_string("PIR", &children[0]);
    EXPECT_EQ(children[0].type, LWM2M_TYPE_STRING);
    ASSERT_EQ(children[0].value.buffer.length, 3u);  // no terminating zero
    EXPECT_EQ(memcmp(children[0].value.buffer.data, "PIR", 3), 0);
    ext_data_encode_int(-7, &children[1]);
    EXPECT_EQ(children[1].value.integer, -7);
    ext_data_encode_float(2.5, &children[2]);
    EXPECT_EQ(children[2].type, LWM2M_TYPE_FLOAT);
    EXPECT_EQ(children[2].value.real, 2.5);
    // From here the children belong to outer[0]. They are not freed on their own below, as the
    // free of outer takes them along; a second free would hit the same memory twice.
    ext_data_encode_instances(children, 3, &outer[0]);
    EXPECT_EQ(outer[0].type, LWM2M_TYPE_MULTIPLE_RESOURCE);
    EXPECT_EQ(outer[0].value.children.count, 3u);

    const uint8_t bytes[] = {1, 2, 3};
    // An empty buffer is reported as 0, a filled one as 1. The source is a local array, so the
    // record needs memory of its own for the later free to be valid.
    EXPECT_EQ(ext_data_encode_buffer(&outer[1], bytes, 0), 0);
    EXPECT_EQ(ext_data_encode_buffer(&outer[1], bytes, 3), 1);
    outer[1].type = LWM2M_TYPE_OPAQUE;
    // Takes the count first and releases the block with all that hangs from it: the three
    // children, the text in the first of them and the byte buffer of outer[1].
    ext_data_free(2, outer);

    // An empty text has no buffer; a record argument of none is ignored.
    lwm2m_data_t d{};
    ext_data_encode_string("", &d);
    EXPECT_EQ(d.type, LWM2M_TYPE_STRING);
    EXPECT_EQ(d.value.buffer.length, 0u);
    EXPECT_EQ(d.value.buffer.data, nullptr);
    // These calls check nothing but that they return: a null record must be ignored whatever the
    // kind of value, and a null block too, even with a count of 3.
    ext_data_encode_string("x", nullptr);
    ext_data_encode_bool(true, nullptr);
    ext_data_free(3, nullptr);
}

TEST(ExtObjectValues, AContainerTakesItsKindFromItsFirstChild) {
    struct Case {
        uint8_t first;
        uint32_t count;
        uint8_t kind;  // of the container; 0: left alone
    };
    // A child that is an instance makes an object, and a resource value makes an instance, a link
    // counting as a value. An object, an undefined child or a count of 0 leaves the container as
    // it was.
    const Case cases[] = {
        {LWM2M_TYPE_OBJECT_INSTANCE, 1, LWM2M_TYPE_OBJECT},
        {LWM2M_TYPE_INTEGER, 2, LWM2M_TYPE_OBJECT_INSTANCE},
        {LWM2M_TYPE_OBJECT_LINK, 1, LWM2M_TYPE_OBJECT_INSTANCE},
        {LWM2M_TYPE_OBJECT, 1, 0},
        {LWM2M_TYPE_UNDEFINED, 1, 0},
        {LWM2M_TYPE_INTEGER, 0, 0},
    };
    for (const Case &c : cases) {
        lwm2m_data_t children[2] = {};
        children[0].type = c.first;
        children[1].type = LWM2M_TYPE_INTEGER;
        lwm2m_data_t d{};
        ext_data_include(children, c.count, &d);
        EXPECT_EQ(d.type, c.kind) << int(c.first) << " x" << c.count;
        // The container points at the caller's own array and makes no copy; when left alone it
        // keeps its null pointer.
        EXPECT_EQ(d.value.children.array, c.kind != 0 ? children : nullptr);
        lwm2m_data_t m{};
        // The same children are accepted and refused as above, but the kind is then always a
        // multiple resource, whatever the first child is.
        ext_data_encode_instances(children, c.count, &m);
        EXPECT_EQ(m.type, c.kind != 0 ? LWM2M_TYPE_MULTIPLE_RESOURCE : LWM2M_TYPE_UNDEFINED);
    }
}

}  // namespace
