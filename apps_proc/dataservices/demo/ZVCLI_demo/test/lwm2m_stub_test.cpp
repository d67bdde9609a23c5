// The LwM2M stub applications: their shared records, lists and parser, the
// persistence records, the values their sets write, and the
// cellular-connectivity and APN-profile stubs against the application
// interface and the client's objects 10 and 11 on a chip in this process,
// with the demo tasks running their requests and console commands.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "blv_print.h"
#include "blv_shell_testing.h"
#include "blv_uart_testing.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "iotapp_dss_test_chip.h"
#include "iotapp_zvmi.h"
#include "lwm2m_pktq.h"
#include "lwm2m_client_app.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_core.h"
#include "lwm2m_conn_objects.h"
#include "lwm2m_data.h"
#include "lwm2m_list.h"
#include "lwm2m_objects.h"
#include "lwm2m_demo.h"
#include "lwm2m_std_objects.h"
#include "lwm2m_stub.h"
#include "lwm2m_stub_internal.h"
#include "m2m_core_pending_testing.h"
#include "multi_app.h"
#include "multi_app_testing.h"
#include "std_obj_utils.h"
#include "zvrt.h"

namespace {

// Reading the pending text does not use it up, so several checks can follow one command. Call
// blv_uart_pending_clear() before the step under test, or an older line can satisfy a check.
std::string said() { return blv_uart_pending_text(); }
// This is a plain substring search: it checks neither the order of the lines nor how often they
// came, and a text that is the beginning of a longer line matches too.
bool said(const std::string &text) { return said().find(text) != std::string::npos; }
// ---- utilities ---------------------------------------------------------------------

std::vector<uint16_t> ids(const std_obj_id_node *head) {
    std::vector<uint16_t> out;
    for (; head != nullptr; head = head->next) out.push_back(head->id);
    return out;
}

TEST(StubUtils, IdListsStayInAscendingOrder) {
    // The nodes live on the stack and the list only links them, so nothing here is released. The
    // adds run 5, 3, 5, 9: the 3 goes in front and becomes the new head, which is why every add
    // and remove must store the returned head. The second 5, nodes[2], lands behind the first,
    // nodes[0].
    std_obj_id_node nodes[4] = {};
    const uint16_t added[] = {5, 3, 5, 9};
    std_obj_id_node *head = nullptr;
    for (int i = 0; i < 4; ++i) {
        nodes[i].id = added[i];
        head = std_obj_utils_list_add(head, &nodes[i]);
    }
    EXPECT_EQ(ids(head), (std::vector<uint16_t>{3, 5, 5, 9}));
    EXPECT_EQ(std_obj_utils_list_find(head, 5), &nodes[0]) << "the first of equal ids";
    std_obj_id_node *out = nullptr;
    // A remove unlinks one node, the first match, and hands it back through out. The equal id in
    // nodes[2] stays in the list.
    head = std_obj_utils_list_remove(head, 5, &out);
    EXPECT_EQ(out, &nodes[0]);
    EXPECT_EQ(ids(head), (std::vector<uint16_t>{3, 5, 9}));
    EXPECT_EQ(std_obj_utils_list_find(head, 4), nullptr);
    // out still points at nodes[0] from the earlier remove, so the null check below shows that a
    // miss overwrites it and does not merely leave it alone.
    head = std_obj_utils_list_remove(head, 4, &out);
    EXPECT_EQ(out, nullptr);
    head = std_obj_utils_list_remove(head, 3, &out);
    EXPECT_EQ(out, &nodes[1]);
    EXPECT_EQ(ids(head), (std::vector<uint16_t>{5, 9}));
}

TEST(StubUtils, DecimalTexts) {
    // The length is given apart from the text and decides how much is read: "12345" with length 3
    // gives 123.
    struct Case {
        const char *text;
        uint32_t length;
        int ok;
        int64_t value;
    };
    // The edges are the point of this table. INT64_MAX passes and one more fails, and so does
    // INT64_MIN although the type could hold it. Twenty nines would wrap in 64 bits to
    // 7766279631452241919, a plausible positive number, so a range check made after the digits are
    // summed would miss it. A lone minus sign counts as 0, while an empty text is refused.
    const Case cases[] = {
        {"-42", 3, 1, -42},
        {"4a", 2, 0, 0},
        {"9223372036854775807", 19, 1, INT64_MAX},
        {"9223372036854775808", 19, 0, 0},
        {"-9223372036854775808", 20, 0, 0},
        {"99999999999999999999", 20, 0, 0},
        {"184467440737095516159", 21, 0, 0},
        {"12345", 3, 1, 123},
        {"-", 1, 1, 0},
        {"", 0, 0, 0},
        {" 1", 2, 0, 0},
        {"1-", 2, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // 77 is the value of no row, so a success that forgets to store its result is caught as
        // well as a failure that stores one.
        int64_t v = 77;
        EXPECT_EQ(std_obj_utils_text_to_int(c.text, c.length, &v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : 77) << "a failure leaves the value";
    }
    int64_t v = 0;
    EXPECT_EQ(std_obj_utils_text_to_int(nullptr, 3, &v), 0);
    EXPECT_EQ(std_obj_utils_text_to_int("1", 1, nullptr), 0);
}

// Builds a multiple resource whose children are object links. lwm2m_data_encode_children keeps the
// children array instead of copying it, so the array belongs to the returned record and goes when
// that record is released; the caller must not free it separately.
zvapi_Net_LWM2M_Resource_Info_t *links(uint16_t id, const std::vector<uint32_t> &values) {
    auto *r = static_cast<zvapi_Net_LWM2M_Resource_Info_t *>(lwm2m_calloc(1, sizeof(zvapi_Net_LWM2M_Resource_Info_t)));
    lwm2m_data_t *children = lwm2m_data_new(int(values.size()));
    for (size_t i = 0; i < values.size(); ++i) lwm2m_data_encode_objlink(values[i], &children[i]);
    r->resource_ID = id;
    r->type = LWM2M_TYPE_MULTIPLE_RESOURCE;
    lwm2m_data_encode_children(children, values.size(), &r->value);
    return r;
}

TEST(StubUtils, PrintingAndReleasingRecordsOfTwoInstances) {
    using namespace lwm2m_stub;
    // The text is longer than what the printer shows of a string: 200 characters go in and 127
    // come out. The two checks on 127 and 128 characters below pin that cut from both sides.
    const std::string long_text(200, 'x');
    // A link packs the object id into the upper 16 bits and the instance id into the lower 16, so
    // 5 << 16 | 7 is 327687 and prints as [5 -> 7].
    zvapi_Net_LWM2M_Resource_Info_t *const first[] = {resource_text(0, long_text.data(), 200), resource_int(1, -5),
                                                      links(2, {5u << 16 | 7, 11u << 16 | 1, 11u << 16 | 3})};
    zvapi_Net_LWM2M_Object_Info_v2_t *obj = object_of(10, 0, first, 3);
    ASSERT_NE(obj, nullptr);
    // a second instance record as a get answers one
    zvapi_Net_LWM2M_Resource_Info_t *const second[] = {resource_bool(3, true), resource_link(4, 1)};
    zvapi_Net_LWM2M_Object_Info_v2_t *other = object_of(10, 1, second, 2);
    ASSERT_NE(other, nullptr);
    // The second object's instance record moves over to the first object. From here on it belongs
    // to obj, so just the outer shell of other is freed; releasing other with
    // std_obj_utils_free_data would free the instance twice. The instance count has to be raised
    // by hand to match the chain.
    obj->instance_info->next = other->instance_info;
    obj->no_instances = 2;
    lwm2m_free(other);

    blv_uart_pending_clear();
    std_obj_utils_print_data(obj);
    EXPECT_TRUE(said("############# Object Information : 10 ################\n"));
    EXPECT_TRUE(said("Object Instances : 2 ################\n"));
    EXPECT_TRUE(said("Resource ID : 0,  Value : " + std::string(127, 'x') + "\n")) << said();
    EXPECT_FALSE(said(std::string(128, 'x')));
    EXPECT_TRUE(said("Resource ID : 1,  Value : -5\n"));
    EXPECT_TRUE(said("Resource ID : 2,  Value : [5 -> 7]\n"));
    EXPECT_TRUE(said("Resource ID : 2,  Value : [11 -> 1]\n"));
    EXPECT_TRUE(said("Resource ID : 2,  Value : [11 -> 3]\n"));
    EXPECT_TRUE(said("Resource ID : 3,  Value : 1\n")) << "the second instance follows";
    // A link standing alone as a resource ends in the message for types the printer does not
    // handle, although links inside a multiple resource, such as resource 2 above, are printed.
    EXPECT_TRUE(said("Resource ID : 4 type(9) not supported in test application(TO BE DONE)!\n"));
    // every instance record goes (the leak check would tell)
    EXPECT_EQ(std_obj_utils_free_data(obj), 0);
    EXPECT_EQ(std_obj_utils_free_data(nullptr), -1);
    EXPECT_EQ(std_obj_utils_free_instance(nullptr), -1);
    blv_uart_pending_clear();
    std_obj_utils_print_data(nullptr);
    EXPECT_EQ(said(), "");
}

// ---- persistence records and set values ----------------------------------------------

std::string record(uint16_t object, uint16_t instance, uint8_t valid) {
    // The file form of one instance is six bytes: object id and instance id with the low byte
    // first, the valid flag, and a zero. record(11, 3, 1) is 0B 00 03 00 01 00. The length is
    // passed to the string explicitly because the zero bytes would otherwise end it early.
    const char r[] = {char(object), char(object >> 8), char(instance), char(instance >> 8), char(valid), 0};
    return std::string(r, 6);
}

TEST(StubPersist, WholeValidRecordsAreTakenInIdOrder) {
    // taken is the parser's result and counts the records that reach the list, not those read: a
    // whole record whose valid byte is 0 adds nothing to it.
    struct Case {
        std::string bytes;
        int taken;
        std::vector<uint16_t> listed;
    };
    // The parser steps through the bytes six at a time. Eleven bytes therefore give one record and
    // drop the five left over, and "abc" gives none without being an error. Repeated ids are both
    // kept, so the parser does not weed out duplicates.
    const Case cases[] = {
        {"", 0, {}},
        {record(11, 3, 1) + record(11, 1, 1), 2, {1, 3}},
        {record(11, 3, 0) + record(11, 1, 1), 1, {1}},
        {record(11, 9, 7) + record(11, 2, 1).substr(0, 5), 1, {9}},   // any non-zero is valid; a cut record goes
        {record(11, 4, 1) + record(11, 4, 1), 2, {4, 4}},
        {"abc", 0, {}},
    };
    for (const Case &c : cases) {
        std_obj_id_node *head = nullptr;
        EXPECT_EQ(stub_persist_parse(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size(), &head), c.taken);
        EXPECT_EQ(ids(head), c.listed);
        // The list is passed by the address of its head so that the call can also reset it; the
        // check after it relies on that.
        stub_persist_list_free(&head);
        EXPECT_EQ(head, nullptr);
    }
    EXPECT_EQ(stub_persist_parse(nullptr, 6, nullptr), -1);
}

// A flat copy of what a set would write, easy to compare. Booleans and object links share the
// integer field with plain integers, so type must be compared as well to tell them apart.
struct Value {
    int refused;
    uint8_t type;
    int64_t integer;
    std::string text;
};

// Takes over the resource record: its content is copied first, the string included, and then the
// record is released, so the caller must not touch r afterwards. A null record, which is what a
// refused text gives, turns into type 0 with empty values.
Value value_of(zvapi_Net_LWM2M_Resource_Info_t *r, int refused) {
    Value v{refused, 0, 0, ""};
    if (r == nullptr) return v;
    v.type = r->type;
    if (r->type == LWM2M_TYPE_STRING)
        v.text.assign(reinterpret_cast<const char *>(r->value.value.buffer.data), r->value.value.buffer.length);
    else if (r->type == LWM2M_TYPE_BOOLEAN) v.integer = r->value.value.boolean;
    else if (r->type == LWM2M_TYPE_OBJECT_LINK) v.integer = r->value.value.objlink;
    else v.integer = r->value.value.integer;
    std_obj_utils_free_resources(r);
    return v;
}

TEST(StubValues, WhatTheSetsWrite) {
    // apn chooses the function under test: true for the APN profile's apn_info_value, false for
    // the cellular cell_con_value. The same resource number can mean different things to the two:
    // 2 is a boolean for the first and refused by the second.
    struct Case {
        bool apn;
        uint16_t resource;
        const char *text;
        Value expected;
    };
    // Resource 22 needs two numbers around a colon, each within 16 bits: "5:7" becomes 327687,
    // while 70000 is beyond 65535 and is refused. Integers are more lenient, as "x" for resource 4
    // gives 0 and no refusal. For resource 2 "tR" counts as true, in mixed case and cut short, but
    // "truer" does not.
    const Case cases[] = {
        {true, 22, "5:7", {0, LWM2M_TYPE_OBJECT_LINK, 5 << 16 | 7, ""}},
        {true, 22, "57", {1, 0, 0, ""}},
        {true, 22, "5:x", {1, 0, 0, ""}},
        {true, 22, "70000:1", {1, 0, 0, ""}},
        {true, 3, "0", {0, LWM2M_TYPE_BOOLEAN, 1, ""}},
        {true, 3, "FALSE", {0, LWM2M_TYPE_BOOLEAN, 0, ""}},
        {true, 3, "maybe", {0, LWM2M_TYPE_BOOLEAN, 0, ""}},
        {true, 2, "tR", {0, LWM2M_TYPE_BOOLEAN, 1, ""}},
        {true, 2, "truer", {0, LWM2M_TYPE_BOOLEAN, 0, ""}},
        {true, 24, "2", {0, LWM2M_TYPE_INTEGER, 2, ""}},
        {true, 4, "x", {0, LWM2M_TYPE_INTEGER, 0, ""}},
        {true, 1, "apn.x", {0, LWM2M_TYPE_STRING, 0, "apn.x"}},
        {true, 3 + 5, "1", {1, 0, 0, ""}},
        {false, 4, "-30", {0, LWM2M_TYPE_INTEGER, -30, ""}},
        {false, 0, "abc", {0, LWM2M_TYPE_STRING, 0, "abc"}},
        {false, 2, "1", {1, 0, 0, ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.resource) + " " + c.text);
        // Starts at a value no row expects, so a function that leaves the flag unset fails the
        // comparison instead of passing as not refused.
        int refused = -1;
        const int32_t n = int32_t(strlen(c.text));
        zvapi_Net_LWM2M_Resource_Info_t *r = c.apn ? lwm2m_stub::apn_info_value(c.resource, c.text, n, &refused)
                                                   : lwm2m_stub::cell_con_value(c.resource, c.text, n, &refused);
        const Value v = value_of(r, refused);
        EXPECT_EQ(v.refused, c.expected.refused);
        EXPECT_EQ(v.type, c.expected.type);
        EXPECT_EQ(v.integer, c.expected.integer);
        EXPECT_EQ(v.text, c.expected.text);
    }
}

// ---- the stubs on a chip ----------------------------------------------------------------

std::string file_bytes(const char *path) {
    char buffer[256];
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) return "<none>";
    const int32_t n = efs_read(fd, buffer, sizeof buffer);
    efs_close(fd);
    return std::string(buffer, n > 0 ? size_t(n) : 0);
}

// Base of the tests that need a running client. A test passes its steps to run(), which builds the
// chip, the client context, the objects and the demo tasks around them and takes them down again.
// The helpers that use c_, cell_ or apn_ therefore work only inside that body.
class Stubs : public ::testing::Test {
protected:
    // Also stored in lwm2m_client_app()->context while a body runs, so the client's calls and the
    // tests work on the same context.
    lwm2m_context_t *c_ = nullptr;
    lwm2m_object_t *cell_ = nullptr;
    lwm2m_object_t *apn_ = nullptr;
    // The objects of the stubs without instance files, when a test asks.
    bool apps_ = false;
    // Filled by add_objects() when apps_ is set. The fixture owns these objects and releases them
    // in remove_objects().
    std::vector<lwm2m_object_t *> more_;
    // Only its address matters, as the user pointer given to lwm2m_init().
    int user_ = 1;

    // The stubs, the interface and the demo tasks keep their state outside the fixture, and the
    // tests share one process. That state is dropped both before the body and after it, so a test
    // depends neither on the one before it nor on the order they run in.
    void run(const std::function<void()> &body) {
        iot_dss_test::run([&](zvmi_test::Env &) {
            ASSERT_EQ(iotapp_zvmi_wds_init(), 0);
            lwm2m_pkt_task_init();   // the APN profiles' modem actions, run by drain()
            lwm2m_client_pending_test::reset();
            lwm2m_client_pending_test::set_initialised(true);
            m2m_core_pending_test::reset_engine();
            efs_pending_reset();
            multi_app_testing_forget();
            lwm2m_stub::forget_state();
            blv_debug_level_set(BLV_LOG_OMADM, 1);
            // The parent directory has to be made before its child. The results are not checked,
            // so directories that are already there do not stop a test.
            efs_mkdir("/datatx", 0755);
            efs_mkdir("/datatx/lwm2m", 0755);
            c_ = lwm2m_init(&user_);
            ASSERT_NE(c_, nullptr);
            // Set before add_objects(), whose lwm2m_delete_object_instance() calls are given no
            // context of their own.
            lwm2m_client_app()->context = c_;
            add_objects();
            m2m_core_pending_test::open_app_interface();
            ASSERT_EQ(zvcli_demo_start_tasks(), 0);
            // Drops what the start-up printed, so that a body sees its own output from the first
            // check on.
            blv_uart_pending_clear();
            body();
            lwm2m_stub::forget_state();
            m2m_core_pending_test::reset_engine();
            // The objects are taken out of the context while it still exists, and the context is
            // closed after that. The client's pointer is cleared last so that it does not keep
            // pointing at a closed context.
            remove_objects();
            lwm2m_close(c_);
            lwm2m_client_app()->context = nullptr;
            multi_app_testing_forget();
            iotapp_zvmi_wds_release();
        });
    }
    void add_objects() {
        cell_ = get_object_cell_nw_conn();
        apn_ = get_object_apn_conn();
        ASSERT_NE(cell_, nullptr);
        ASSERT_NE(apn_, nullptr);
        ASSERT_EQ(lwm2m_add_object(c_, cell_), 0);
        ASSERT_EQ(lwm2m_add_object(c_, apn_), 0);
        // instance 0 only as the stub creates it
        if (has_instance(cell_, 0)) {
            ASSERT_EQ(lwm2m_delete_object_instance(10, 0), 0);
        }
        if (!apps_) return;
        // Object 5 keeps its instance, because the firmware stub works on an instance 0 that it
        // does not create. The other two are emptied by the loop below, which looks at the head of
        // the list anew on each pass since every delete changes it.
        for (lwm2m_object_t *o : {get_object_firmware(), get_object_device_cap(), get_object_software_mgnt()}) {
            ASSERT_NE(o, nullptr);
            ASSERT_EQ(lwm2m_add_object(c_, o), 0);
            more_.push_back(o);
        }
        // the stubs create their instances
        for (lwm2m_object_t *o : more_)
            while (o->objID != 5 && o->instanceList != nullptr) lwm2m_delete_object_instance(o->objID, o->instanceList->id);
    }
    // Each object leaves the context before its memory goes, or the context would hold a dangling
    // pointer. The ways to release them differ: the cellular object goes in one call, while the
    // APN object and those in more_ are cleaned first and then freed. Without apps_ the first loop
    // has nothing to do.
    void remove_objects() {
        for (lwm2m_object_t *o : more_) {
            lwm2m_remove_object(c_, o->objID);
            lwm2m_std_object_clean(o);
            lwm2m_free(o);
        }
        more_.clear();
        lwm2m_remove_object(c_, 10);
        lwm2m_remove_object(c_, 11);
        free_object_cell_nw_conn(cell_);
        clean_apn_conn_object(apn_);
        lwm2m_free(apn_);
    }
    // A restart of the chip as the stubs see it: the interface forgets its
    // applications, the stubs their state; files stay.
    void restart() {
        lwm2m_stub::forget_state();
        m2m_core_pending_test::reset_engine();
        m2m_core_pending_test::open_app_interface();
    }
    // Looks at the client's own object, whereas apn_ids() asks the stub. Tests check both sides
    // because a create or delete has to reach the stub's list and the client's object alike.
    bool has_instance(lwm2m_object_t *o, uint16_t id) {
        for (lwm2m_list_t *i = o->instanceList; i != nullptr; i = i->next)
            if (i->id == id) return true;
        return false;
    }
    std::vector<uint16_t> apn_ids() {
        // The returned number is used directly as the length of the result, so it must lie between
        // 0 and 8. Enlarge the array and the limit together if a test ever needs more profiles.
        uint16_t out[8];
        return std::vector<uint16_t>(out, out + apn_info_list_ids(out, 8));
    }
    static bool wait_for(const std::function<bool()> &done) {
        // The demo tasks do their work on their own threads, so a result has to be polled for: up
        // to 500 sleeps of one tick, then a last look that gives the answer. The condition runs
        // many times and should do no more than look.
        for (int i = 0; i < 500 && !done(); ++i) zvrt_thread_sleep_ticks(1);
        return done();
    }
    static zvapi_Net_LWM2M_Server_Request_t request(uint8_t type, uint8_t mask, uint16_t object, uint16_t instance,
                                                    uint8_t event = 0) {
        // Everything not named stays zero. obj_mask tells which of the ids count, so an
        // instance_ID of 0 without the instance bit means no instance was given, not instance 0.
        zvapi_Net_LWM2M_Server_Request_t r{};
        r.msg_type = type;
        r.obj_mask = mask;
        r.object_ID = object;
        r.instance_ID = instance;
        r.event = event;
        return r;
    }
};

TEST_F(Stubs, ApnProfilesComeBackInIdOrderAndADeleteMarksItsRecord) {
    run([&] {
        apn_info_init_v2();
        EXPECT_TRUE(said("APN connection profile app started\n \n\r"));
        EXPECT_EQ(apn_info_create_instance_v2(3), 0);
        EXPECT_EQ(apn_info_create_instance_v2(1), 0);
        EXPECT_TRUE(has_instance(apn_, 3) && has_instance(apn_, 1));
        // Creating 3 and then 1 puts record 3 at offset 0 and record 1 at offset 6. The file keeps
        // that order; sorting by id happens in the list.
        EXPECT_EQ(file_bytes(APN_CONN_PERSIST_FILE), record(11, 3, 1) + record(11, 1, 1)) << "in creation order";
        EXPECT_EQ(apn_info_create_instance_v2(3), ZVAPI_ERR_EXISTS);
        EXPECT_EQ(apn_ids(), (std::vector<uint16_t>{1, 3}));

        // The stub's list is gone after this, so the ids that come back can have only one source,
        // the file.
        restart();
        apn_info_init_v2();
        EXPECT_EQ(apn_ids(), (std::vector<uint16_t>{1, 3}));
        EXPECT_TRUE(has_instance(apn_, 3) && has_instance(apn_, 1));

        // The delete turns the valid byte of record 3 from 1 to 0 and leaves the other record
        // where it was, so the file stays 12 bytes long. The next start skips the marked record,
        // which is what keeps a deleted profile from coming back.
        EXPECT_EQ(apn_info_delete_instance_v2(3), 0);
        EXPECT_FALSE(has_instance(apn_, 3));
        EXPECT_EQ(file_bytes(APN_CONN_PERSIST_FILE), record(11, 3, 0) + record(11, 1, 1)) << "rewritten in place";
        restart();
        apn_info_init_v2();
        EXPECT_EQ(apn_ids(), (std::vector<uint16_t>{1}));
    });
}

TEST_F(Stubs, TheRegistrationLinksListTheApnProfilesAnApplicationCreated) {
    run([&] {
        apn_info_init_v2();
        ASSERT_EQ(apn_info_create_instance_v2(3), 0);
        ASSERT_EQ(apn_info_create_instance_v2(1), 0);
        char links[1024];
        ASSERT_GT(object_getRegisterPayload(c_, nullptr, links, sizeof links), 0);
        const std::string text(links);
        // The search covers both links at once, so they must stand side by side in ascending order
        // although 3 was created first. The closing bracket in "</11/1>" keeps it from matching an
        // instance such as 10.
        EXPECT_NE(text.find("</11/1>,</11/3>"), std::string::npos) << text;
        EXPECT_EQ(apn_info_delete_instance_v2(1), 0);
        ASSERT_GT(object_getRegisterPayload(c_, nullptr, links, sizeof links), 0);
        EXPECT_EQ(std::string(links).find("</11/1>"), std::string::npos) << links;
        apn_info_app_deregister_v2();
    });
}

TEST_F(Stubs, AServersDeleteReachesTheApnStubOnTaskZero) {
    run([&] {
        apn_info_init_v2();
        ASSERT_EQ(apn_info_create_instance_v2(1), 0);
        ASSERT_EQ(apn_info_create_instance_v2(2), 0);
        lwm2m_stub_register_cli_v2();   // the requests' work on the demo task
        // Carries instance_ID 0 but no instance bit in its mask, so it names the object alone. The
        // stub must not take it as a wish to delete profile 0 or all of them.
        auto whole = request(ZVAPI_LWM2M_DELETE_REQ, ZVAPI_LWM2M_OBJECT_ID_E, 11, 0);
        auto one = request(ZVAPI_LWM2M_DELETE_REQ, ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E, 11, 1);
        EXPECT_EQ(apn_info_object_callback(0, &one, nullptr), -1) << "no handle";
        EXPECT_EQ(apn_info_object_callback(1, nullptr, nullptr), -1);
        // the interface delivers to the instances' owner
        EXPECT_EQ(lwm2m_client_application_notification(&whole), 0);
        // Nothing visible changes after this request, so the test waits for task 0 to go idle.
        // Both numbers are needed: a job taken from the queue is no longer counted there but may
        // still be running.
        ASSERT_TRUE(wait_for([] { return multi_app_testing_queued(0) == 0 && multi_app_testing_busy(0) == 0; }));
        EXPECT_EQ(apn_ids(), (std::vector<uint16_t>{1, 2})) << "a delete without instance changes nothing";
        EXPECT_EQ(lwm2m_client_application_notification(&one), 0);
        // Here the delete has a visible effect, so the test waits for the effect itself and not
        // for an idle task.
        ASSERT_TRUE(wait_for([&] { return apn_ids().size() == 1; })) << said();
        EXPECT_EQ(apn_ids(), (std::vector<uint16_t>{2}));
        EXPECT_EQ(file_bytes(APN_CONN_PERSIST_FILE), record(11, 1, 0) + record(11, 2, 1));
        EXPECT_TRUE(said("Enqueue the command into the command queue. \n\n\r"));
        EXPECT_FALSE(said("Successfully processed the command")) << "requests are not reported";
    });
}

TEST_F(Stubs, AFactoryResetStopsTheApnStubAndRemovesItsFile) {
    run([&] {
        apn_info_init_v2();
        ASSERT_EQ(apn_info_create_instance_v2(4), 0);
        lwm2m_stub_register_cli_v2();
        auto reset = request(ZVAPI_LWM2M_INTERNAL_CLIENT_IND, 0, 0, 0, ZVAPI_LWM2M_FACTORY_RESET_E);
        // The callback is called directly with a made-up handle. Zero is refused, as the test
        // before this one shows, so any stand-alone call needs a non-zero number.
        EXPECT_EQ(apn_info_object_callback(7, &reset, nullptr), 0);
        ASSERT_TRUE(wait_for([] { return efs_open(APN_CONN_PERSIST_FILE, EFS_O_RDONLY, 0) < 0; })) << said();
        EXPECT_EQ(apn_ids(), std::vector<uint16_t>{});
        // After the reset the stub is no longer started, and a create answers -2, the same code
        // the cellular stub gives before its init.
        EXPECT_EQ(apn_info_create_instance_v2(5), -2) << "stopped";
        apn_info_init_v2();
        EXPECT_EQ(apn_ids(), std::vector<uint16_t>{}) << "nothing to bring back";
        // other events and requests make no job
        auto sleep_event = request(ZVAPI_LWM2M_INTERNAL_CLIENT_IND, 0, 0, 0, ZVAPI_LWM2M_REGISTRATION_COMPLETED_E);
        auto read = request(ZVAPI_LWM2M_READ_REQ, 1, 11, 0);
        // Of the events and requests tried here, these two are accepted with 0 and leave no job
        // behind, unlike the factory reset above and the deletes of the previous test.
        EXPECT_EQ(apn_info_object_callback(7, &sleep_event, nullptr), 0);
        EXPECT_EQ(apn_info_object_callback(7, &read, nullptr), 0);
        EXPECT_EQ(multi_app_testing_queued(0), 0u);
        EXPECT_EQ(apn_info_handle_request_v2(nullptr), -1);
    });
}

TEST_F(Stubs, TheCellularInstanceComesBackAndASecondCreateFindsIt) {
    run([&] {
        // Before the init there is no registered application, so the create is refused with -2 and
        // no instance comes into being.
        EXPECT_EQ(cell_con_create_instance_v2(), -2);
        cell_con_init_v2();
        ASSERT_EQ(cell_con_create_instance_v2(), 0);
        EXPECT_TRUE(has_instance(cell_, 0));
        EXPECT_EQ(file_bytes(CELL_CON_PERSIST_FILE), record(10, 0, 1));
        restart();
        blv_uart_pending_clear();
        cell_con_init_v2();
        EXPECT_TRUE(said("id is 0.\n\n\r"));
        // The init above has already brought instance 0 back from its record, so a create after a
        // restart answers ZVAPI_ERR_EXISTS. Callers have to treat that as the normal case and not
        // as a failure.
        EXPECT_EQ(cell_con_create_instance_v2(), ZVAPI_ERR_EXISTS);
        EXPECT_TRUE(said("LWM2M_LOG : Object instance already exists. \n\n\r")) << said();

        // Names object 11, which the cellular stub does not serve, so the get is refused with -1.
        // The null argument after it gives -2: wrong ids and missing pointers have separate codes,
        // and the two sets below follow the same split.
        zvapi_Net_LWM2M_Id_Info_v2_t e{nullptr, 1, 11, 0, 0};
        EXPECT_EQ(cell_con_get_v2(&e), -1);
        EXPECT_TRUE(said("LWM2M_LOG : invalid object id  \n\n\r"));
        EXPECT_EQ(cell_con_get_v2(nullptr), -2);
        EXPECT_EQ(cell_con_set_v2(2, "1", 1), -1);
        EXPECT_TRUE(said("Set operation not allowed on resource\n\n\r"));
        EXPECT_EQ(cell_con_set_v2(4, nullptr, 1), -2);

        // A stop also invalidates the record, unlike a restart, which leaves it valid. After a
        // stop a later start therefore finds no instance to bring back. The second stop below has
        // no handle left and does nothing but print.
        cell_con_app_deregister_v2();
        EXPECT_EQ(file_bytes(CELL_CON_PERSIST_FILE), record(10, 0, 0)) << "a stop marks every instance";
        blv_uart_pending_clear();
        cell_con_app_deregister_v2();
        EXPECT_TRUE(said("Handler is not valid\n\n\r"));
    });
}

TEST_F(Stubs, ADamagedFileLoadsItsWholeRecordsAndIsRewrittenWhole) {
    run([&] {
        // Ten bytes: the whole record of profile 6 and the first four of profile 2. The next
        // create must write the file anew from the list. Appending to the ten bytes would leave
        // the cut piece in the middle and shift every later record off its six-byte step.
        const std::string damaged = record(11, 6, 1) + record(11, 2, 1).substr(0, 4);
        ASSERT_EQ(efs_write_file(APN_CONN_PERSIST_FILE, damaged.data(), uint32_t(damaged.size())), 0);
        apn_info_init_v2();
        EXPECT_EQ(apn_ids(), (std::vector<uint16_t>{6}));
        ASSERT_EQ(apn_info_create_instance_v2(2), 0);
        EXPECT_EQ(file_bytes(APN_CONN_PERSIST_FILE), record(11, 6, 1) + record(11, 2, 1));
    });
}

}  // namespace

// ---- the console groups -------------------------------------------------------------------

namespace {

// Types a row of a group as the live console calls its handler, then
// waits until both demo tasks are idle again.
int32_t type(int generation, const char *name, std::vector<std::string> words) {
    // Finds the row by its exact name. A name that is not in the group is reported as a test
    // failure, so a renamed command shows up here and not as a call through a null pointer.
    const zvcli_command_group *g = lwm2m_stub_cli_group(generation);
    const zvcli_command_row *row = nullptr;
    for (uint32_t i = 0; i < g->row_count; ++i)
        if (std::string(g->rows[i].name) == name) row = &g->rows[i];
    if (row == nullptr) {
        ADD_FAILURE() << name;
        return -1;
    }
    std::vector<zvcli_parameter> p;
    for (auto &w : words) {
        // The parameter points into the word itself. words is this function's own copy and lives
        // until the return, after the waiting loop, so the texts stay valid while a demo task
        // works on the command. Every word is also tried as a number; for "abc" value_valid tells
        // the handler that there is none.
        zvcli_parameter q{w.data(), 0, 0};
        q.value_valid = zvcli_parse_integer(q.text, &q.value);
        p.push_back(q);
    }
    // This is the handler's result and not that of the job it queued. A command that fails on the
    // demo task still returns 0 here, so callers have to read the outcome from the console text.
    const int32_t rc = row->handler(uint32_t(p.size()), p.empty() ? nullptr : p.data());
    // Sleeps before the first look, then checks that neither task has a job queued or running.
    // After 500 ticks it gives up silently, and the caller's check of the printed text is what
    // then fails.
    for (int i = 0; i < 500; ++i) {
        zvrt_thread_sleep_ticks(1);
        if (multi_app_testing_queued(0) + multi_app_testing_queued(1) + multi_app_testing_busy(0) +
                multi_app_testing_busy(1) ==
            0)
            break;
    }
    return rc;
}

}  // namespace

TEST_F(Stubs, TheGroupsRowsAndTheirIds) {
    run([&] {
        blv_shell_testing_forget();
        ASSERT_EQ(blv_shell_testing_init(), 0);
        EXPECT_NE(lwm2m_stub_register_cli(), nullptr);
        lwm2m_stub_register_cli_v2();
        const zvcli_command_group *g1 = lwm2m_stub_cli_group(0), *g2 = lwm2m_stub_cli_group(1);
        EXPECT_STREQ(g1->name, "LWM2M_Stub");
        EXPECT_STREQ(g2->name, "LWM2M_Stub_v2");
        // The row counts together with the names of the last rows pin both ends of the tables; a
        // row added or dropped has to be changed here too.
        ASSERT_EQ(g1->row_count, 21u);
        ASSERT_EQ(g2->row_count, 31u);
        EXPECT_STREQ(g1->rows[20].name, "devicecap_get");
        EXPECT_STREQ(g2->rows[30].name, "apninfo_app_stop");
        EXPECT_TRUE(said("LWM2m_Stub registered\n"));
        EXPECT_TRUE(said("LWM2m_Stub_v2 registered\n"));
        for (const zvcli_command_group *g : {g1, g2})
            for (uint32_t i = 0; i < g->row_count; ++i) {
                // No row asks the shell for a thread or an abort handler. The handlers pass their
                // work to the demo tasks, so they can run in the caller, as type() does.
                EXPECT_EQ(g->rows[i].run_in_thread, 0u);
                EXPECT_EQ(g->rows[i].abort_handler, nullptr);
            }
        // The registered groups would otherwise stay in the shell for the tests that follow.
        blv_shell_testing_forget();
    });
}

TEST_F(Stubs, ConsoleCommandsAsAUserTypesThem) {
    run([&] {
        lwm2m_stub_register_cli();
        lwm2m_stub_register_cli_v2();

        // With the client not initialised the command prints its hint, yet the task still reports
        // success: that report tells that the command was dealt with, not that a value was set.
        lwm2m_client_pending_test::set_initialised(false);
        blv_uart_pending_clear();
        EXPECT_EQ(type(0, "fw_set", {"3"}), 0);
        EXPECT_TRUE(said("start the client first \n"));
        EXPECT_TRUE(said("Successfully processed the command on App 0\n")) << said();
        lwm2m_client_pending_test::set_initialised(true);

        // Every text in seen must appear in the output of its own row, since the console is
        // cleared between rows.
        struct Case {
            int generation;
            const char *row;
            std::vector<std::string> words;
            std::vector<std::string> seen;
        };
        // The rows run in order and build on each other: the second create of profile 4 fails
        // because the first made it, and the set, get and delete rows need it to exist. "-app 1"
        // sends a command to the second task; without it App 0 takes it. A wrong form, such as
        // set_notify with "x", prints the usage, while a well-formed command whose work fails is
        // reported as failed. "57" is refused for resource 22 because it has no colon.
        const Case cases[] = {
            {0, "fw_set_protocol", {"16"}, {"usage : update result [-app <app id: 0/1>] [0 - 15]"}},
            {1, "fw_set_delivery_method", {"-app", "1", "2"}, {"Successfully processed the command on App 1\n"}},
            {0, "set_notify", {"2", "5"}, {"Failed to process the command on App 0\n"}},
            {0, "set_notify", {"x"}, {"usage: set_notify [-app <app id: 0/1>] <instance id> <notify value (0/1)>"}},
            {0, "location_app_set_radius", {"25"}, {"input radius: 25"}},
            {0, "location_app_set_radius", {}, {"usage : location_app_set_radius [-app <app id: 0/1>] <value>"}},
            {1, "cell_nw_set", {"-app", "1", "0", "abc"}, {"Failed to process the command on App 1\n"}},
            {1, "cell_nw_get", {"11"}, {"Error in cell nw conn get"}},
            {1, "apninfo_app_start", {}, {"APN connection profile app started\n"}},
            {1, "apninfo_create", {"4"}, {" [APN CONN]INSTANCE CREATED SUCCESSFULLY \n"}},
            {1, "apninfo_create", {"4"}, {"Instance already exists.\n"}},
            {1, "apninfo_set", {"4", "3", "0"}, {"Setting resource value for 3 \n"}},
            {1, "apninfo_set", {"4", "22", "57"}, {"Not able to set resource value."}},
            {1, "apninfo_get", {"11", "4", "4"}, {"Resource ID : 4,  Value : 3\n", "Get operation successful."}},
            {1, "apninfo_delete", {"4"}, {" [APN CONN]INSTANCE DELETED SUCCESSFULLY \n"}},
            {1, "apninfo_delete", {}, {"Invalid!!"}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.row);
            blv_uart_pending_clear();
            std::vector<std::string> words = c.words;
            EXPECT_EQ(type(c.generation, c.row, words), 0);
            for (const std::string &text : c.seen) EXPECT_TRUE(said(text)) << text << "\n--- said:\n" << said();
        }
        apn_info_app_deregister_v2();
    });
}

// ---- the stubs without instance files -----------------------------------------------------

#include "diag_test_util.h"
#include "lwm2m_app.h"
#include "lwm2m_object_common.h"
#include "lwm2m_objects.h"
#include "lwm2m_stub_apps.h"

namespace {

// The chip with the firmware, device-capability and software-management
// objects as well; the stubs' diagnostic messages are read back.
class StubApps : public Stubs {
protected:
    void run_apps(const std::function<void()> &body) {
        // Must be set before run(), which reads it while adding the objects.
        apps_ = true;
        run([&] {
            diag_test::capture_f3();
            // The block transfer state is global, so it is zeroed before the body and again after
            // it; a leftover piece number would make the next write look like part of a longer
            // transfer.
            lwm2m_request_call_block1(0, 0, 0, 0);
            // Removes package files left by an earlier test, as the checks for a missing file
            // depend on it.
            efs_unlink(kFotaFile);
            efs_unlink(kSwFile);
            body();
            lwm2m_request_call_block1(0, 0, 0, 0);
        });
    }
    static constexpr const char *kFotaFile = "/datatx/fota_zvapi_file";
    static constexpr const char *kSwFile = "/datatx/sw_mgnt_stub.bin";

    // Knows only the objects in more_, so 10 and 11 give nullptr. read_int() and block() use the
    // result without a check and must be called with the id of one of the added objects.
    lwm2m_object_t *object(uint16_t id) {
        for (lwm2m_object_t *o : more_)
            if (o->objID == id) return o;
        return nullptr;
    }
    // Reads through the object's own read handler, as a server's read would. The record and its
    // count go in by address and may come back changed, so the release uses the values after the
    // call. A refused read and a value that is no integer both give -1; a boolean gives 0 or 1.
    int64_t read_int(uint16_t oid, uint16_t iid, uint16_t rid) {
        lwm2m_object_t *o = object(oid);
        lwm2m_data_t *d = lwm2m_data_new(1);
        d->id = rid;
        int count = 1;
        int64_t v = -1;
        if (o->read_op(iid, &count, &d, o) == LWM2M_OBJ_CONTENT) {
            if (d->type == LWM2M_TYPE_BOOLEAN) v = d->value.boolean;
            else lwm2m_data_decode_int(d, &v);
        }
        lwm2m_data_free(count, d);
        return v;
    }
    // A server's write of bytes to a package resource, as one Block1 piece.
    uint8_t block(uint16_t oid, uint16_t rid, uint32_t num, bool more, const std::string &bytes) {
        lwm2m_object_t *o = object(oid);
        // The write handler gets no block details as arguments, so they have to be set just before
        // it is called. Piece 1 starts at byte 512, piece 2 at 1024. They are zeroed again after
        // the write so that the next one is not taken for another piece.
        lwm2m_request_call_block1(num, more ? 1 : 0, 512, num * 512);
        lwm2m_data_t *d = lwm2m_data_new(1);
        d->id = rid;
        lwm2m_data_encode_opaque(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), d);
        const uint8_t rc = o->write_op(0, 1, d, o);
        lwm2m_data_free(1, d);
        lwm2m_request_call_block1(0, 0, 0, 0);
        return rc;
    }
    // What the client hands to the observers of /o/i/r: 1 when one
    // reported success.
    static int notice(uint16_t oid, uint16_t iid, uint16_t rid, const lwm2m_data_t *value) {
        // Chains a resource, an instance and an object record on the stack. The value is copied
        // shallowly, so a string's buffer still belongs to the caller and has to live until the
        // call returns. A null value stands for an execute, which carries no data.
        zvapi_Net_LWM2M_Resource_Info_t r{};
        r.resource_ID = rid;
        if (value != nullptr) {
            r.type = value->type;
            r.value = *value;
        }
        // Has to come after the copy above, which brings along the id of the caller's value.
        r.value.id = rid;
        zvapi_Net_LWM2M_Instance_Info_v2_t i{nullptr, iid, 1, &r};
        zvapi_Net_LWM2M_Object_Info_v2_t o{nullptr, oid, 1, &i};
        return lwm2m_notify_app_observe(LWM2M_NOTIFY_OBSERVE, oid, iid, rid, &o);
    }
    static int notice_text(uint16_t oid, uint16_t iid, uint16_t rid, const std::string &text) {
        lwm2m_data_t d{};
        // Encoding a string allocates a copy, which is why it is cleared after the call;
        // notice_bool() below has nothing to clear.
        lwm2m_data_encode_string(text.c_str(), &d);
        const int rc = notice(oid, iid, rid, &d);
        lwm2m_data_clear(&d);
        return rc;
    }
    static int notice_bool(uint16_t oid, uint16_t iid, uint16_t rid, bool value) {
        lwm2m_data_t d{};
        lwm2m_data_encode_bool(value, &d);
        return notice(oid, iid, rid, &d);
    }
    static std::string whole_file(const char *path) {
        std::string out;
        const int fd = efs_open(path, EFS_O_RDONLY, 0);
        if (fd < 0) return "<none>";
        char buffer[512];
        // Reads until nothing more comes, since a package can be longer than one buffer. An error
        // also ends the loop and returns what was read so far.
        for (int32_t n; (n = efs_read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
        efs_close(fd);
        return out;
    }
    static std::string logged() {
        // Draining empties the store, so each message is seen by one call only. Calling this
        // without using the result throws away older messages before the step under test. The bar
        // between messages keeps a search from matching across two of them.
        std::string all;
        for (const std::string &t : diag_test::drain_texts()) all += t + "|";
        return all;
    }
};

TEST_F(StubApps, FirmwarePackagesArePushedOnlyAsTheDeliveryMethodAllowsAndEachDeliveryStartsTheFileAgain) {
    run_apps([&] {
        fota_init();
        const std::string first(1536, 'a');
        // Until a delivery method is set, neither a pushed package nor a URI is accepted: both
        // notices answer 0 and no file appears.
        EXPECT_EQ(notice_text(5, 0, 0, "xyz"), 0) << "no delivery method yet";
        EXPECT_EQ(notice_text(5, 0, 1, "coap://x/p"), 0);
        EXPECT_EQ(whole_file(kFotaFile), "<none>");
        logged();

        fota_set_delivery_method(1);
        EXPECT_EQ(read_int(5, 0, 9), 1);
        // The 1536 bytes go in three pieces of 512. Pieces 0 and 1 answer 0, and the last one,
        // sent without the more flag, answers LWM2M_OBJ_CHANGED.
        for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ(block(5, 0, n, n < 2, first.substr(n * 512, 512)), n < 2 ? 0 : LWM2M_OBJ_CHANGED);
        EXPECT_EQ(whole_file(kFotaFile), first);
        EXPECT_EQ(notice_text(5, 0, 1, "coap://x/p"), 0) << "push only: a URI is refused";
        EXPECT_NE(logged().find("LWM2M_LOG: resouces id -----> 1 "), std::string::npos);

        // the user ends the delivery; the server pushes a second package
        fota_set_update_result(4);
        EXPECT_EQ(read_int(5, 0, 5), 4);
        EXPECT_EQ(read_int(5, 0, 3), 0);
        // Shorter than the first package on purpose. It arrives as 512 and 188 bytes; if the file
        // were overwritten without being started again, 836 bytes of 'a' would remain at its end.
        const std::string second(700, 'b');
        EXPECT_EQ(block(5, 0, 0, true, second.substr(0, 512)), 0);
        EXPECT_EQ(block(5, 0, 1, false, second.substr(512)), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(whole_file(kFotaFile), second) << "only the second delivery's bytes";
    });
}

TEST_F(StubApps, AnUpdateBeforeAnyDownloadAndTheUpdateResults) {
    run_apps([&] {
        fota_init();
        // The execute is accepted and State goes to 3 although no package came. The stub still
        // remembers that there was no download, so the result set next is refused.
        EXPECT_EQ(notice(5, 0, 2, nullptr), 1);
        EXPECT_EQ(read_int(5, 0, 3), 3);
        EXPECT_NE(logged().find("LWM2M_LOG : exec on /5/0/2 "), std::string::npos);
        fota_set_update_result(9);
        EXPECT_NE(logged().find("LWM2M_LOG : setting value is not allowed "), std::string::npos)
            << "nothing was downloaded";

        // started again with State 3: downloaded and updating
        restart();
        fota_init();
        EXPECT_NE(logged().find("LWM2M_LOG:FOTA_STATE->gdownloaded[1],gupdate[1]"), std::string::npos);
        fota_set_update_result(5);
        EXPECT_EQ(read_int(5, 0, 3), 3) << "5 is no result while an update runs";
        fota_set_update_result(9);
        EXPECT_EQ(read_int(5, 0, 5), 9);
        EXPECT_EQ(read_int(5, 0, 3), 0);
        // only the downloaded flag went: a URI brings it back, and 2 then
        // finds the update still marked
        fota_set_delivery_method(0);
        EXPECT_EQ(notice_text(5, 0, 1, "coap://x/p"), 1);
        EXPECT_EQ(read_int(5, 0, 3), 1);
        fota_set_update_result(2);
        EXPECT_EQ(read_int(5, 0, 5), 2);
        EXPECT_EQ(read_int(5, 0, 3), 2);
        logged();
        // The null check answers -2 while the stub runs; once it is stopped even a valid version
        // gives -1.
        EXPECT_EQ(fota_set_pkg_version(nullptr, 3), -2);
        EXPECT_EQ(fota_set_pkg_version("68", 2), 0);
        fota_app_deregister();
        EXPECT_EQ(fota_set_pkg_version("68", 2), -1);
        EXPECT_NE(logged().find("LWM2M_LOG: Firmware stub application not started."), std::string::npos);
    });
}

// Both generations' device-capability stubs through the same steps.
struct DevCapCalls {
    const char *name;
    void (*start)();
    int (*create)();
    int (*remove)(int);
    int (*observe)(int);
    int (*cancel)(int);
    int (*notify)(int, uint8_t);
    void (*stop)();
};

// The first generation takes 8-bit slots and the second 16-bit ids, so a number above 255 would
// reach them differently: 300 becomes 44 in the first. The steps below stay under 256 to mean the
// same for both.
const DevCapCalls kDevCaps[] = {
    {"first", devicecap_init, devicecap_handle_create_instance,
     [](int s) { return devicecap_handle_delete_instance(uint8_t(s)); },
     [](int s) { return devicecap_handle_observe(uint8_t(s)); },
     [](int s) { return devicecap_handle_cancel_observe(uint8_t(s)); },
     [](int s, uint8_t v) { return set_notify_en_value(uint8_t(s), v); }, devicecap_app_deregister},
    {"second", devicecap_init_v2, devicecap_handle_create_instance_v2,
     [](int s) { return devicecap_handle_delete_instance_v2(uint16_t(s)); },
     [](int s) { return devicecap_handle_observe_v2(uint16_t(s)); },
     [](int s) { return devicecap_handle_cancel_observe_v2(uint16_t(s)); },
     [](int s, uint8_t v) { return set_notify_en_value_v2(uint16_t(s), v); }, devicecap_app_deregister_v2},
};

TEST_F(StubApps, DeviceCapabilitySlotsObservationsAndNotifyEn) {
    run_apps([&] {
        lwm2m_object_t *o = object(15);
        // Both generations work on the same object 15, one after the other. The second can start
        // from an empty object only because stop() deletes the first one's instances.
        for (const DevCapCalls &g : kDevCaps) {
            SCOPED_TRACE(g.name);
            EXPECT_EQ(g.create(), -2);
            g.start();
            EXPECT_TRUE(has_instance(o, 0));
            // The start has already made instance 0, so 19 creates fill slots 1 to 19. With 20
            // slots taken the next create answers -1.
            for (int i = 1; i < 20; ++i) EXPECT_EQ(g.create(), 0);
            logged();
            EXPECT_EQ(g.create(), -1);
            EXPECT_NE(logged().find("LWM2M_LOG : Max intsances limit reached. "), std::string::npos);
            // Frees a slot in the middle. The next create must reuse 3 and not count on upwards,
            // which would run past the last slot.
            EXPECT_EQ(g.remove(3), 0);
            EXPECT_FALSE(has_instance(o, 3));
            EXPECT_EQ(g.remove(3), -1) << "gone already";
            EXPECT_EQ(g.create(), 0);
            EXPECT_TRUE(has_instance(o, 3)) << "the free slot is taken again";

            // Slots run from 0 to 19, so 20 is the first number out of range.
            EXPECT_EQ(g.observe(20), -1);
            EXPECT_EQ(g.cancel(5), -1) << "not observed";
            EXPECT_EQ(g.observe(5), 0);
            EXPECT_EQ(notice_bool(15, 5, 7, false), 1);
            EXPECT_EQ(read_int(15, 5, 7), 0) << "NotifyEn written back";
            EXPECT_EQ(notice_bool(15, 5, 5, true), 1);
            EXPECT_NE(logged().find("Enable the device"), std::string::npos);
            EXPECT_EQ(g.remove(5), 0);
            EXPECT_EQ(notice_bool(15, 5, 7, true), 0) << "the eight observations went with the instance";
            EXPECT_EQ(g.cancel(5), -1);

            // Here 1 means done and 0 means refused, the opposite of the create, remove and
            // observe calls, which answer 0 when they succeed.
            EXPECT_EQ(g.notify(2, 0), 1);
            EXPECT_EQ(read_int(15, 2, 7), 0);
            EXPECT_EQ(g.notify(44, 1), 0);
            g.stop();
            EXPECT_EQ(o->instanceList, nullptr) << "a stop deletes every instance";
            EXPECT_EQ(g.notify(2, 1), 0);
        }
    });
}

// input has no result, so the test learns what it did from resources 7 and 9 and from the
// diagnostic messages.
struct SwCalls {
    const char *name;
    void (*start)();
    void (*input)(int);
    int (*remove)(int);
    void (*stop)();
};

const SwCalls kSoftware[] = {
    {"first", software_mngt_init, sw_mgnt_handle_update_state_input,
     [](int i) { return sw_mgnt_handle_delete_instance(uint8_t(i)); }, software_mngt_app_deregister},
    {"second", software_mngt_init_v2, sw_mgnt_handle_update_state_input_v2,
     [](int i) { return sw_mgnt_handle_delete_instance_v2(uint16_t(i)); }, software_mngt_app_deregister_v2},
};

TEST_F(StubApps, SoftwareManagementStatesThroughUriInstallAndTheUsersInputs) {
    run_apps([&] {
        lwm2m_object_t *o = object(9);
        for (const SwCalls &g : kSoftware) {
            SCOPED_TRACE(g.name);
            // Given before the start, so it must be refused. Its message is looked for only after
            // the start, which works because the messages are kept until logged() drains them.
            g.input(10);
            g.start();
            ASSERT_TRUE(has_instance(o, 0));
            EXPECT_EQ(read_int(9, 0, 7), 0);
            EXPECT_NE(logged().find("LWM2M_LOG : setting value is not allowed "), std::string::npos);

            // A URI moves resource 7 from 0 to 1 and sets resource 9 to 1. The input 10 that
            // follows ends that step with 2 and 0.
            EXPECT_EQ(notice_text(9, 0, 3, "coap://x/sw"), 1);
            EXPECT_EQ(read_int(9, 0, 7), 1);
            EXPECT_EQ(read_int(9, 0, 9), 1);
            g.input(10);
            EXPECT_EQ(read_int(9, 0, 7), 2);
            EXPECT_EQ(read_int(9, 0, 9), 0);
            // 12 before Install is no install step: it ends the download
            // with that result, and the package must come again
            g.input(12);
            EXPECT_EQ(read_int(9, 0, 7), 0);
            EXPECT_EQ(read_int(9, 0, 9), 12);
            logged();
            g.input(10);
            EXPECT_NE(logged().find("LWM2M_LOG : setting value is not allowed "), std::string::npos);
            // The notice reports success, yet without a package it leaves no install running, so
            // the input after it finds nothing to finish.
            EXPECT_EQ(notice(9, 0, 4, nullptr), 1);
            g.input(57);
            EXPECT_EQ(read_int(9, 0, 9), 12) << "Install before a download does nothing";

            // This round goes from the URI straight to Install, without the input 10 of the first
            // round. The user's 57 then ends the install: resource 7 reads 3 and resource 9 keeps
            // the number as given.
            EXPECT_EQ(notice_text(9, 0, 3, "coap://x/sw"), 1);
            EXPECT_EQ(notice(9, 0, 4, nullptr), 1);
            g.input(57);
            EXPECT_EQ(read_int(9, 0, 7), 3);
            EXPECT_EQ(read_int(9, 0, 9), 57);
            g.input(12);
            EXPECT_EQ(read_int(9, 0, 7), 0) << "installed was cleared: 12 ends the download again";
            EXPECT_EQ(read_int(9, 0, 9), 12);

            EXPECT_EQ(g.remove(0), 0);
            EXPECT_FALSE(has_instance(o, 0));
            EXPECT_EQ(notice_text(9, 0, 3, "coap://x/sw"), 0) << "observations cancelled";
            // Leaves object 9 without this generation's application, so that the second one can
            // register and create instance 0 itself.
            g.stop();
        }
    });
}

TEST_F(StubApps, EachSoftwareDeliveryStartsThePackageFileAgain) {
    run_apps([&] {
        software_mngt_init();
        // The second package is much shorter than the first, so bytes left over from the first
        // delivery would show in the comparison.
        const std::string first(1024, 'x'), second(100, 'y');
        EXPECT_EQ(block(9, 2, 0, true, first.substr(0, 512)), 0);
        EXPECT_EQ(block(9, 2, 1, false, first.substr(512)), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(whole_file(kSwFile), first);
        EXPECT_EQ(notice(9, 0, 6, nullptr), 1) << "Uninstall: the object takes a package again";
        // A package that fits one piece is a complete delivery: piece 0 without the more flag both
        // starts the file and finishes it.
        EXPECT_EQ(block(9, 2, 0, false, second), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(whole_file(kSwFile), second);
        software_mngt_app_deregister();
    });
}

}  // namespace

TEST_F(StubApps, TheRowsReachTheStubsOnTheirTasks) {
    run_apps([&] {
        lwm2m_stub_register_cli();
        lwm2m_stub_register_cli_v2();
        struct Case {
            int generation;
            const char *row;
            std::vector<std::string> words;
            std::vector<std::string> seen;
        };
        // The rows depend on their order. The start makes instance 0 on App 0, and the delete sent
        // to App 1 still finds it, so both tasks work on one stub state. The create then takes the
        // free slot 0 again, as checked at the end. The second generation has its own registration
        // and refuses a create although the first is running.
        const Case cases[] = {
            {0, "devicecap_app_start", {}, {"Device capability app started\n"}},
            // 300 reaches the first generation as slot 44
            {0, "devicecap_delete", {"300"}, {"Error in deleting instance \n"}},
            {0, "devicecap_delete", {"-app", "1", "0"}, {" [Device CAP]INSTANCE DELETED SUCCESSFULLY \n",
                                                         "Successfully processed the command on App 1\n"}},
            {0, "devicecap_create", {}, {"Instance created successfully."}},
            {1, "devicecap_create", {}, {"Device capability app not registered"}},
            {0, "sw_mgnt_app_start", {}, {"Successfully processed the command on App 0\n"}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.row);
            blv_uart_pending_clear();
            EXPECT_EQ(type(c.generation, c.row, c.words), 0);
            for (const std::string &text : c.seen) EXPECT_TRUE(said(text)) << text << "\n--- said:\n" << said();
        }
        // Comes from the delete of 300, whose slot 44 does not exist. The console shows a general
        // error, and the reason appears in the diagnostic messages.
        EXPECT_NE(logged().find("LWM2M_LOG: Instance id is not valid or instance is not created."), std::string::npos);
        EXPECT_TRUE(has_instance(object(15), 0));
        EXPECT_TRUE(has_instance(object(9), 0));
        devicecap_app_deregister();
        software_mngt_app_deregister();
    });
}
