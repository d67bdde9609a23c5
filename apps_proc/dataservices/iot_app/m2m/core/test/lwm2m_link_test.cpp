// Write-Attributes queries and Discover answers in link format.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lwm2m_core.h"
#include "lwm2m_link.h"
#include "lwm2m_observe.h"
#include "lwm2m_test_util.h"

namespace {

using Query = lwm2m_test::OptionList;

TEST(ReadAttributes, QueriesTable) {
    // An empty want means that the whole query is refused. Otherwise every field of the result is
    // compared.
    struct Case {
        std::vector<std::string> query;
        std::optional<lwm2m_attributes_t> want;
    };
    // The attribute fields are, in order: bits to set, bits to clear, minimum period, maximum
    // period, greater than, less than, step. A name with a value sets its bit, and a bare name
    // such as "gt" clears it. Naming an attribute twice is refused, even once bare and once with a
    // value. 4294967297 is 2^32 + 1 and would turn into 1 if cut to 32 bits.
    const Case cases[] = {
        {{"pmin=10"}, lwm2m_attributes_t{LWM2M_ATTR_FLAG_MIN_PERIOD, 0, 10, 0, 0, 0, 0}},
        {{"pmin=10", "pmin=20"}, std::nullopt},
        {{"pmin", "pmin=5"}, std::nullopt},
        {{"pmin"}, lwm2m_attributes_t{0, LWM2M_ATTR_FLAG_MIN_PERIOD, 0, 0, 0, 0, 0}},
        {{"pmin=-1"}, std::nullopt},
        {{"st=-0.5"}, std::nullopt},
        {{"gt=-3.5"}, lwm2m_attributes_t{LWM2M_ATTR_FLAG_GREATER_THAN, 0, 0, 0, -3.5, 0, 0}},
        {{"pmax=60", "lt=2", "st=0.5", "gt"},
         lwm2m_attributes_t{LWM2M_ATTR_FLAG_MAX_PERIOD | LWM2M_ATTR_FLAG_LESS_THAN | LWM2M_ATTR_FLAG_STEP,
                            LWM2M_ATTR_FLAG_GREATER_THAN, 0, 60, 0, 2, 0.5}},
        {{"pmin=4294967295"}, lwm2m_attributes_t{LWM2M_ATTR_FLAG_MIN_PERIOD, 0, 4294967295u, 0, 0, 0, 0}},
        // Beyond 32 bits: refused, not stored as what is left of it.
        {{"pmin=4294967297"}, std::nullopt},
        {{"pmax=99999999999999999999"}, std::nullopt},
        {{"pmin="}, std::nullopt},
        {{"pmin=1x"}, std::nullopt},
        {{"pminx=1"}, std::nullopt},
        {{"gt=abc"}, std::nullopt},
        {{"gt=1.", "lt=1"}, std::nullopt},
        {{"epmin=1"}, std::nullopt},
        {{"cancel"}, std::nullopt},
        {{}, lwm2m_attributes_t{}},
    };
    for (const Case &c : cases) {
        std::string label;
        for (const auto &s : c.query) label += s + "&";
        SCOPED_TRACE(label);
        const Query q(c.query);
        lwm2m_attributes_t a{};
        // This leftover value shows that the reader resets the structure: a query without pmin,
        // including the empty one, must come back with a minimum period of 0 and not 77.
        a.min_period = 77;
        const int rc = prv_readAttributes(q.head(), &a);
        if (!c.want) {
            // After a refusal only the return code is checked. The contents of the structure are
            // left open.
            EXPECT_EQ(rc, -1);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(a.set_bits, c.want->set_bits);
        EXPECT_EQ(a.clear_bits, c.want->clear_bits);
        EXPECT_EQ(a.min_period, c.want->min_period);
        EXPECT_EQ(a.max_period, c.want->max_period);
        EXPECT_EQ(a.greater_than, c.want->greater_than);
        EXPECT_EQ(a.less_than, c.want->less_than);
        EXPECT_EQ(a.step, c.want->step);
    }
    // An empty query succeeds when there is a structure to fill, as the last table row shows, so
    // it is the missing structure that is refused here.
    EXPECT_EQ(prv_readAttributes(nullptr, nullptr), -1);
}

// Attributes are kept on the observed list of a context whose active
// server is server 1.
class Discover : public ::testing::Test {
protected:
    // A minimal context is built by hand, with no registration. The server comes from the engine's
    // allocator because it is handed to the context, and the test itself never frees it. Its
    // shortID has to match active_server_id, since attributes are looked up for the active server.
    void SetUp() override {
        c_ = lwm2m_init(&user_);
        ASSERT_NE(c_, nullptr);
        server_ = static_cast<lwm2m_server_t *>(lwm2m_calloc(1, sizeof(lwm2m_server_t)));
        server_->shortID = 1;
        c_->server_list = server_;
        c_->active_server_id = 1;
    }
    void TearDown() override { lwm2m_close(c_); }

    // Instance 0 of the device object: resources 0..9, 6 with two instances.
    static lwm2m_data_t *device_resources(int *count) {
        *count = 10;
        lwm2m_data_t *r = lwm2m_data_new(10);
        for (int i = 0; i < 10; i++) {
            r[i].id = uint16_t(i);
            lwm2m_data_encode_int(i, &r[i]);
        }
        lwm2m_data_t *inst = lwm2m_data_new(2);
        inst[0].id = 0;
        inst[1].id = 1;
        lwm2m_data_encode_int(1, &inst[0]);
        lwm2m_data_encode_int(5, &inst[1]);
        // This overwrites the integer the loop put into record 6. An integer owns no memory, so
        // nothing is lost by replacing it.
        lwm2m_data_encode_instances(inst, 2, &r[6]);
        return r;
    }

    // The optional rc receives the serializer's raw return value, so a test can check the exact
    // length or the -1 that an empty string alone would not show.
    std::string answer(const char *uri_text, int count, const lwm2m_data_t *records, int *rc = nullptr) {
        lwm2m_uri_t u{};
        EXPECT_GT(lwm2m_stringToUri(uri_text, std::strlen(uri_text), &u), 0u);
        uint8_t *out = nullptr;
        const int n = lwm2m_discover_serialize(c_, &u, count, records, &out);
        if (rc != nullptr) *rc = n;
        EXPECT_EQ(n > 0, out != nullptr);
        return lwm2m_test::take_text(out, n);
    }

    // Server 1's attributes on the URI become exactly a.
    void set(const char *uri_text, const lwm2m_attributes_t &a) {
        lwm2m_uri_t u{};
        ASSERT_GT(lwm2m_stringToUri(uri_text, std::strlen(uri_text), &u), 0u);
        // An entry that already exists for the URI is reused, so that repeated calls do not put
        // two entries for one URI on the list.
        lwm2m_observed_t *o = observe_findByUri(c_, &u);
        if (o == nullptr) {
            o = static_cast<lwm2m_observed_t *>(lwm2m_calloc(1, sizeof(lwm2m_observed_t)));
            o->uri = u;
            o->next = c_->observed_list;
            c_->observed_list = o;
        }
        if (o->watcherList == nullptr) {
            o->watcherList = static_cast<lwm2m_watcher_t *>(lwm2m_calloc(1, sizeof(lwm2m_watcher_t)));
            // The watcher ties the attributes to server 1. Each entry made here has just this one
            // watcher, so the head of the list is the one to update.
            o->watcherList->server = server_;
            o->watcherList->parameters = static_cast<lwm2m_attributes_t *>(lwm2m_calloc(1, sizeof a));
        }
        *o->watcherList->parameters = a;
    }

    int user_ = 1;
    lwm2m_context_t *c_ = nullptr;
    lwm2m_server_t *server_ = nullptr;
};

// These are the resource links shared by the instance tests. Only resource 6 has a dimension, the
// number of its instances.
constexpr const char *kDeviceLinks =
    "</3/0/0>,</3/0/1>,</3/0/2>,</3/0/3>,</3/0/4>,</3/0/5>,</3/0/6>;dim=2,</3/0/7>,</3/0/8>,</3/0/9>";

TEST_F(Discover, InstanceWithoutAttributes) {
    int n;
    lwm2m_data_t *r = device_resources(&n);
    EXPECT_EQ(answer("/3/0", n, r), std::string("</3/0>,") + kDeviceLinks);
    lwm2m_data_free(n, r);
}

TEST_F(Discover, InstanceShowsEachResourcesOwnAttributes) {
    int n;
    lwm2m_data_t *r = device_resources(&n);
    set("/3/0", {LWM2M_ATTR_FLAG_MAX_PERIOD, 0, 0, 60, 0, 0, 0});
    set("/3/0/9", {LWM2M_ATTR_FLAG_MIN_PERIOD, 0, 10, 0, 0, 0, 0});
    set("/3/0/1", {LWM2M_ATTR_FLAG_GREATER_THAN | LWM2M_ATTR_FLAG_STEP, 0, 0, 0, -3.5, 0, 0.25});
    set("/3", {LWM2M_ATTR_FLAG_MIN_PERIOD, 0, 5, 0, 0, 0, 0});
    // Every link shows only what was set on its own URI. The pmin=5 of /3 appears nowhere, and the
    // pmax=60 of /3/0 stays on the instance link and is not repeated on the resources.
    EXPECT_EQ(answer("/3/0", n, r),
              "</3/0>;pmax=60,</3/0/0>,</3/0/1>;gt=-3.5;st=0.25,</3/0/2>,</3/0/3>,</3/0/4>,</3/0/5>,"
              "</3/0/6>;dim=2,</3/0/7>,</3/0/8>,</3/0/9>;pmin=10");
    lwm2m_data_free(n, r);
}

TEST_F(Discover, ObjectLevelListsNoAttributesOrDimensions) {
    int n;
    lwm2m_data_t *res = device_resources(&n);
    lwm2m_data_t *inst = lwm2m_data_new(1);
    inst[0].id = 0;
    // The resources now belong to inst, so freeing inst at the end releases them too.
    lwm2m_data_encode_children(res, size_t(n), &inst[0]);
    set("/3/0/9", {LWM2M_ATTR_FLAG_MIN_PERIOD, 0, 10, 0, 0, 0, 0});
    set("/3/0", {LWM2M_ATTR_FLAG_MAX_PERIOD, 0, 0, 60, 0, 0, 0});
    // The attributes just set on /3/0 and /3/0/9 are left out at this level, and so is the
    // ";dim=2" of resource 6.
    EXPECT_EQ(answer("/3", 1, inst),
              "</3>,</3/0>,</3/0/0>,</3/0/1>,</3/0/2>,</3/0/3>,</3/0/4>,</3/0/5>,</3/0/6>,</3/0/7>,</3/0/8>,</3/0/9>");
    // The object's own attributes head the answer.
    set("/3", {LWM2M_ATTR_FLAG_MIN_PERIOD | LWM2M_ATTR_FLAG_MAX_PERIOD, 0, 1, 2, 0, 0, 0});
    // The first 22 characters are the object's link with both attributes (18), the comma, and the
    // start of the next link.
    EXPECT_EQ(answer("/3", 1, inst).substr(0, 22), "</3>;pmin=1;pmax=2,</3");
    lwm2m_data_free(1, inst);
}

TEST_F(Discover, ResourceFallsBackOnInstanceThenObjectPeriods) {
    // An integer record on the stack owns nothing, so there is nothing to free here.
    lwm2m_data_t d{};
    d.id = 9;
    lwm2m_data_encode_int(1, &d);
    EXPECT_EQ(answer("/3/0/9", 1, &d), "</3/0/9>");
    set("/3", {LWM2M_ATTR_FLAG_MIN_PERIOD | LWM2M_ATTR_FLAG_MAX_PERIOD, 0, 7, 70, 0, 0, 0});
    // Neither the resource nor its instance has attributes yet, so both periods come from the
    // object.
    EXPECT_EQ(answer("/3/0/9", 1, &d), "</3/0/9>;pmin=7;pmax=70");
    set("/3/0", {LWM2M_ATTR_FLAG_MIN_PERIOD | LWM2M_ATTR_FLAG_GREATER_THAN, 0, 8, 0, 1.5, 0, 0});
    // Each period is looked up separately: pmin=8 from the instance wins over the object's 7,
    // while pmax still comes from the object. The instance's gt=1.5 is not passed down, as only
    // periods are.
    EXPECT_EQ(answer("/3/0/9", 1, &d), "</3/0/9>;pmin=8;pmax=70");
    set("/3/0/9", {LWM2M_ATTR_FLAG_LESS_THAN, 0, 0, 0, 0, 4, 0});
    EXPECT_EQ(answer("/3/0/9", 1, &d), "</3/0/9>;pmin=8;pmax=70;lt=4");
    set("/3/0/9", {LWM2M_ATTR_FLAG_MIN_PERIOD, 0, 9, 0, 0, 0, 0});
    // The lt=4 from the previous step is gone because set replaces the whole structure. The
    // resource's own pmin now wins over both levels above it.
    EXPECT_EQ(answer("/3/0/9", 1, &d), "</3/0/9>;pmin=9;pmax=70");
}

TEST_F(Discover, ALinkThatDoesNotFitFailsTheAnswer) {
    // 120 resources with ids above 10000: "</3/0/10000>," is 13 characters
    // each, so the answer passes 1,023 characters.
    const int count = 120;
    lwm2m_data_t *r = lwm2m_data_new(count);
    for (int i = 0; i < count; i++) {
        // The ids run from 10000 to 10119, all with five digits, so every link has the same length
        // and the sizes below can be computed.
        r[i].id = uint16_t(10000 + i);
        lwm2m_data_encode_bool(1, &r[i]);
    }
    // Starting at 0 makes sure that the -1 checked below was really returned by the serializer.
    int rc = 0;
    EXPECT_EQ(answer("/3/0", count, r, &rc), "");
    EXPECT_EQ(rc, -1);
    // 78 of them fit (7 + 78 * 13 - 1 characters).
    const std::string fits = answer("/3/0", 78, r, &rc);
    // "</3/0>," takes 7 characters and each link 13 with its comma, less the comma missing after
    // the last: 1020 in all. One more link would make 1033 and pass the limit.
    EXPECT_EQ(rc, 7 + 78 * 13 - 1);
    // The last 12 characters are one whole link without a comma, so the answer ends with the 78th
    // resource, complete.
    EXPECT_EQ(fits.substr(fits.size() - 12), "</3/0/10077>");
    lwm2m_data_free(count, r);
}

TEST_F(Discover, ObjectWithoutInstances) {
    // Only the object flag is set, so the zeros after the 5 do not count as instance or resource
    // ids.
    lwm2m_uri_t u{LWM2M_URI_HAS_OBJECT, 5, 0, 0, 0};
    uint8_t *out = nullptr;
    int n = lwm2m_object_discover_serialize(c_, &u, &out);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(std::string(out, out + n), "</5>");
    // The same pointer takes the next answer, so this buffer has to be released before the second
    // call.
    lwm2m_free(out);
    set("/5", {LWM2M_ATTR_FLAG_MAX_PERIOD, 0, 0, 300, 0, 0, 0});
    n = lwm2m_object_discover_serialize(c_, &u, &out);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(out, out + n), "</5>;pmax=300");
    lwm2m_free(out);
}

}  // namespace
