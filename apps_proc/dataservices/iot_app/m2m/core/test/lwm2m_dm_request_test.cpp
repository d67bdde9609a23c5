// Device-management requests of two servers (101 and 102, each on a CoAP
// session of its own) through the request task to the client's objects,
// with the Access Control object and its file; the scripted server's
// bytes are built and read here from the message and TLV layouts. And the
// object operations that no request reaches directly: the permission
// checks for applications' objects, deletes of a whole object and the
// bootstrap operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efs.h"
#include "efs_pending_testing.h"
#include "lwm2m_acl_object.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_core.h"
#include "lwm2m_engine_fixture.h"
#include "lwm2m_objects.h"
#include "lwm2m_pktq.h"
#include "lwm2m_server_object.h"
#include "lwm2m_test_coap.h"
#include "lwm2m_test_link.h"
#include "lwm2m_test_objects.h"

namespace {

using namespace lwm2m_test;
using ipstack_test::Link;

// The two sessions differ by local port, so the port given to ask() decides which server a request
// comes from.
constexpr uint16_t kPort101 = kLocalPort, kPort102 = kLocalPort + 1;
// CoAP option numbers. A request here carries Uri-Path (11) first, then Content-Format (12) or
// Accept (17).
constexpr uint16_t kAccept = 17, kContentFormat = 12, kLocationPath = 8, kUriPath = 11;
// 11542 is 0x2D16, the content format of LwM2M TLV. The JSON answer checked further down carries
// 0x2D17, the next number.
const Bytes kTlv = uint_value(11542);

int g_user;
std::vector<uint8_t> g_methods;     // write kinds the device object was called with
std::vector<uint8_t> g_more;        // and the Block1 more flags
std::vector<uint16_t> g_executed;   // resources executed on the Server object

// Stands in for the device object's write. It copies what lwm2m_request_call() holds during the
// call, because block1_more is back at 0 once the request is done, and then lets TestObject::put
// do the actual write.
uint8_t device_write(uint16_t iid, int count, lwm2m_data_t *data, lwm2m_object_t *o) {
    g_methods.push_back(lwm2m_request_call()->method);
    g_more.push_back(lwm2m_request_call()->block1_more);
    return TestObject::put(iid, count, data, o);
}

uint8_t server_execute(uint16_t, uint16_t rid, uint8_t *, int, lwm2m_object_t *) {
    g_executed.push_back(rid);
    // 68 is 2.04 Changed. CoAP codes are class * 32 + detail, so 2 * 32 + 4 = 68; in the same way
    // 69 is 2.05, 129 is 4.01 and 134 is 4.06.
    return 68;
}

// An entry added to an access-control instance (kept sorted by server).
void add_entry(lwm2m_acl_instance_t *inst, uint16_t short_server_id, uint16_t rights) {
    auto *e = static_cast<lwm2m_acl_entry_t *>(lwm2m_calloc(1, sizeof(lwm2m_acl_entry_t)));
    e->short_server_id = short_server_id;
    e->rights = rights;
    // The add returns the head of the list, which changes when the new entry sorts first, so it
    // has to be assigned back.
    inst->entries = reinterpret_cast<lwm2m_acl_entry_t *>(LWM2M_LIST_ADD(inst->entries, e));
    // Stores the instance again now that it has the entry; the create test below counts the
    // records of this file.
    store_ac_persistent_info(inst, 1);
}

// Reads in pieces of 256 bytes until a read gives 0 or an error. A missing file and an empty one
// both come back as an empty vector, so callers check the size first.
Bytes file_bytes(const char *path) {
    Bytes out;
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) return out;
    uint8_t buf[256];
    for (int32_t n; (n = efs_read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
    efs_close(fd);
    return out;
}

// Fixture for whole requests: with_servers() builds a ready client with both servers and seven
// objects, ask() sends one request and collects the answer, and governs() adds access-control
// instances. Tests run their checks inside the body given to with_servers(), since the context
// exists only there.
class Lwm2mDmRequest : public ::testing::Test {
protected:
    // Set-up, body and teardown all run inside on_link(), because the link and the sessions on it
    // are needed throughout.
    template <typename F>
    void with_servers(F body) {
        on_link([&](Link &link) {
            // The file store is reset first, so that access-control records of an earlier test are
            // not there when the object is created.
            efs_pending_reset();
            link_ = &link;
            task_.start();
            context_ = lwm2m_init(&g_user);
            lwm2m_client_app()->context = context_;
            // The state is set by hand; no registration exchange takes place in these tests.
            context_->state = STATE_READY;
            s101_ = add_server(101, kPort101);
            s102_ = add_server(102, kPort102);
            // The recorders are globals and outlive a test, so they are emptied for each one.
            g_methods.clear();
            g_more.clear();
            g_executed.clear();
            // The two recording handlers replace the operations TestObject came with, before the
            // objects are linked and any request can reach them.
            device_.object.write_op = device_write;
            server_obj_.object.execute_op = server_execute;
            acl_ = get_object_acl();
            ASSERT_NE(acl_, nullptr);
            for (lwm2m_object_t *o : {&security_.object, &server_obj_.object, acl_, &device_.object,
                                      &monitoring_.object, &firmware_.object, &software_.object})
                context_->object_list = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_ADD(context_->object_list, o));
            // The context keeps its own pointer to the access-control instances
            // (acl_first_instance), which has to be refreshed whenever the object is linked, gains
            // instances or goes away.
            acl_refresh_context_cache(context_, acl_);
            body();
            // Except for acl_, the objects are members of the fixture, and acl_ is freed
            // separately below. The list is therefore detached before lwm2m_close() takes the
            // context down.
            context_->object_list = nullptr;
            acl_refresh_context_cache(context_, nullptr);
            lwm2m_close(context_);
            // The instances are cleaned out before the object that holds them is freed. The
            // context's cache was already dropped above, while it still pointed to valid memory.
            clean_acl_ctrl_object(acl_);
            lwm2m_free(acl_);
            lwm2m_client_app()->context = nullptr;
            // The last request is kept in a global; freeing it and clearing the pointer lets the
            // next test start with none.
            lwm2m_free(lwm2m_last_dm_request);
            lwm2m_last_dm_request = nullptr;
            task_.stop();
        });
    }

    // Adds a server that already counts as registered, with an open session on its own port. The
    // Security instance number follows from the id: 101 gives 1 and 102 gives 2.
    lwm2m_server_t *add_server(uint16_t id, uint16_t port) {
        lwm2m_server_t *s = add_server_to(&context_->server_list, id, STATE_REGISTERED);
        s->secObjInstID = uint16_t(id - 100);
        s->sessionH = open_session(context_, port);
        EXPECT_NE(s->sessionH, 0u);
        return s;
    }

    // One request from a server and the answers it got (none or one).
    std::vector<Reply> ask(uint16_t port, uint8_t code, std::vector<Opt> opts, const Bytes &payload = {}) {
        // Each request takes a new message id, the first being 0x101, because CoAP treats a
        // repeated id from the same endpoint as a retransmission.
        from_server(*link_, message(CON, code, ++mid_, {0x5A}, std::move(opts), payload), port);
        // taken_ keeps its value between calls, so an answer returned once is not returned again
        // by the next ask().
        return sent_from(*link_, &taken_);
    }

    // Creates access-control instance `id` for /object/instance with the given owner and refreshes
    // the context's cache. Rights are added afterwards with add_entry(); the instance pointer
    // stays usable for that.
    lwm2m_acl_instance_t *governs(uint16_t id, uint16_t object, uint16_t instance, uint16_t owner) {
        lwm2m_acl_instance_t *i = acl_create_obj_inst_with_access_right(acl_, id, object, instance, owner, 0, 0);
        acl_refresh_context_cache(context_, acl_);
        return i;
    }

    // Takes the list by value and returns it, so calls can be nested. CoAP codes option numbers as
    // differences from the one before, and the callers append in rising order, for example 11, 12,
    // 27.
    static std::vector<Opt> with(std::vector<Opt> o, uint16_t number, const Bytes &value) {
        o.push_back({number, value});
        return o;
    }

    RequestTask task_;
    Link *link_ = nullptr;
    size_t taken_ = 0;
    uint16_t mid_ = 0x100;
    lwm2m_context_t *context_ = nullptr;
    lwm2m_server_t *s101_ = nullptr, *s102_ = nullptr;
    lwm2m_object_t *acl_ = nullptr;
    TestObject security_{0, {{0, {{10, I(101)}}}}};
    // Only 101 has a Server instance. The pending-work test relies on 102 having none.
    TestObject server_obj_{1, {{0, {{0, I(101)}}}}};
    // Resource 9 is declared an integer, so a written TLV byte is read back as a number; 0 and 15
    // are texts, the latter empty.
    TestObject device_{3, {{0, {{0, T("Maker")}, {9, I(80)}, {15, T("")}}}}, {{9, Value::kInt}}};
    TestObject monitoring_{4, {{0, {{0, I(6)}}}, {1, {{0, I(7)}}}}, {{0, Value::kInt}}};
    TestObject firmware_{5, {{0, {{0, T("")}}}}};
    // Starts without instances, so the first create is given instance 0.
    TestObject software_{9, {}, {{0, Value::kInt}}};
};

TEST_F(Lwm2mDmRequest, TwoServersReadAndCreateAsTheAccessControlListsSay) {
    with_servers([&] {
        // /3/0 and /4/0 owned by 101, /4/1 by 102; each only a default
        // entry without Read.
        add_entry(governs(0, 3, 0, 101), 0, 0);
        // Server id 0 marks the default entry, which applies to a server without an entry of its
        // own. With rights 0 it grants nothing, so only the owner gets through.
        add_entry(governs(1, 4, 0, 101), 0, 0);
        add_entry(governs(2, 4, 1, 102), 0, 0);
        // Object 9 as a whole: the default entry and 102 may create.
        lwm2m_acl_instance_t *object_level = governs(3, 9, 0xFFFF, 0xFFFF);
        // Instance 0xFFFF stands for the object as a whole, the level at which Create is decided.
        // The default entry has the right too, to show below that it is not enough for 101.
        add_entry(object_level, 0, LWM2M_ACL_CREATE);
        add_entry(object_level, 102, LWM2M_ACL_CREATE);
        EXPECT_EQ(context_->acl_first_instance->id, 0);

        struct Case {
            uint16_t port;
            std::vector<const char *> path;
            uint8_t code;
        };
        // 69 is 2.05 Content and 129 is 4.01 Unauthorized. A read of the whole object is refused
        // only when no instance is left to read.
        const Case reads[] = {
            {kPort101, {"3", "0"}, 69},    // its own instance
            {kPort102, {"3", "0"}, 129},   // the other's
            {kPort102, {"3"}, 129},        // no readable instance at all
        };
        for (const Case &c : reads) {
            std::vector<Opt> p;
            for (const char *seg : c.path) p.push_back({kUriPath, Bytes(seg, seg + strlen(seg))});
            const std::vector<Reply> r = ask(c.port, 1, p);
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].code, c.code) << c.path.size() << " from port " << c.port;
        }
        // The object read by 101 holds only the instance it may read.
        std::vector<Reply> r = ask(kPort101, 1, with(path({"4"}), kAccept, kTlv));
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].code, 69);
        // 0x03 opens an object instance with 3 bytes of content and id 0; 0xC1 is a resource with
        // 1 byte, id 0, value 6. /4/1 with its value 7 is left out without any error.
        EXPECT_EQ(r[0].payload, (Bytes{0x03, 0x00, 0xC1, 0x00, 0x06}));

        // A bare resource (id 0, value 5) without an instance around it, so the client picks the
        // instance id itself.
        const Bytes resource0{0xC1, 0x00, 0x05};
        r = ask(kPort101, 2, with(path({"9"}), kContentFormat, kTlv), resource0);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].code, 129);   // the default entry does not give Create
        r = ask(kPort102, 2, with(path({"9"}), kContentFormat, kTlv), resource0);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].code, 65);
        // The path of the new instance is returned, which tells the server the id that was picked.
        EXPECT_EQ(option_texts(r[0], kLocationPath), (std::vector<std::string>{"9", "0"}));
        ASSERT_EQ(software_.instances.count(0), 1u);
        // Its creator owns it with rights 15: instance 4, in the file.
        const Bytes file = file_bytes(LWM2M_ACL_OBJ_FILE);
        // Four instances came from governs() and the fifth from the create, each a record of 34
        // bytes: 170 in all.
        ASSERT_EQ(file.size(), 5u * 34);
        // Records lie in order of instance id, so instance 4 starts at 4 * 34 = 136.
        const Bytes record4(file.begin() + 4 * 34, file.end());
        // Numbers take two bytes, low byte first: instance 4, object 9, instance 0, owner 102, and
        // further on the entry of server 102 with rights 15. Room not used by entries is zero.
        const Bytes expected{4, 0, 9, 0, 0, 0, 102, 0, 1, 0, 1, 0, 102, 0, 15, 0, 0, 0, 0, 0, 0, 0,
                             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(record4, expected);

        // A TLV instance whose id exists, or 65535: 4.00.
        for (const Bytes &instance :
             {Bytes{0x23, 0x00, 0x00, 0xC1, 0x00, 0x05}, Bytes{0x23, 0xFF, 0xFF, 0xC1, 0x00, 0x05}}) {
            // 0x23 is an object instance with a 16-bit id and 3 bytes of content. Instance 0 was
            // created just above, and 65535 is the number that stands for the whole object in the
            // access lists, so neither can be created.
            r = ask(kPort102, 2, with(path({"9"}), kContentFormat, kTlv), instance);
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].code, 128);
        }
        // Nothing may stay in the packet queue once every request has been answered.
        EXPECT_EQ(lwm2m_pktq_count(), 0);
    });
}

TEST_F(Lwm2mDmRequest, MethodsOptionsAndFormatsChooseTheOperationAndTheAnswer) {
    // No access-control instance is set up here, so the refusals below come from the path, the
    // method or the format and not from a server's rights.
    with_servers([&] {
        // Content formats 0 (plain text) and 42 (octet stream). CoAP codes the number 0 as an
        // option value of no bytes.
        const Bytes text = uint_value(0), opaque = uint_value(42);
        struct Case {
            const char *what;
            uint8_t method;
            std::vector<Opt> opts;
            Bytes payload;
            uint8_t code;
            Bytes answer;
        };
        // The order matters: the reads come first, because the partial update overwrites resource
        // 0, which the text read expects to be "Maker". Option 27 is Block1; 8 | 2 means block 0,
        // more to follow, size 2^(2+4) = 64.
        const Case cases[] = {
            {"read of the Security object", 1, path({"0", "0"}), {}, 129, {}},
            {"several values as text", 1, with(path({"3", "0"}), kAccept, text), {}, 134, {}},
            {"one value as text", 1, with(path({"3", "0", "0"}), kAccept, text), {}, 69, {'M', 'a', 'k', 'e', 'r'}},
            {"an empty text", 1, with(path({"3", "0", "15"}), kAccept, text), {}, 69, {}},
            {"an integer as opaque", 1, with(path({"3", "0", "9"}), kAccept, opaque), {}, 134, {}},
            {"an unknown Accept", 1, with(path({"3", "0", "9"}), kAccept, uint_value(50)), {}, 134, {}},
            {"execute", 2, path({"1", "0", "8"}), {}, 68, {}},
            {"partial update", 2, with(path({"3", "0"}), kContentFormat, kTlv), {0xC1, 0x00, 0x07}, 68, {}},
            {"replace", 3, with(path({"3", "0"}), kContentFormat, kTlv), {0xC1, 0x09, 0x08}, 68, {}},
            {"a first block of a replace", 3,
             with(with(path({"3", "0"}), kContentFormat, kTlv), 27, uint_value(8 | 2)), {0xC1, 0x09, 0x09}, 68, {}},
            {"an unknown Content-Format", 3, with(path({"3", "0"}), kContentFormat, uint_value(50)), {0x01}, 143, {}},
            {"a delete without instance", 4, path({"5"}), {}, 128, {}},
            {"a delete of a resource", 4, path({"5", "0", "0"}), {}, 128, {}},
        };
        for (const Case &c : cases) {
            const std::vector<Reply> r = ask(kPort101, c.method, c.opts, c.payload);
            ASSERT_EQ(r.size(), 1u) << c.what;
            EXPECT_EQ(r[0].code, c.code) << c.what;
            EXPECT_EQ(r[0].payload, c.answer) << c.what;
        }
        EXPECT_EQ(g_executed, (std::vector<uint16_t>{8}));
        // POST (2) is the partial update and PUT (3) the two replaces. The replace with the
        // unknown format adds no entry, so it was refused before the object was called.
        EXPECT_EQ(g_methods, (std::vector<uint8_t>{2, 3, 3}));
        // Only the request with the Block1 option has more blocks to come.
        EXPECT_EQ(g_more, (std::vector<uint8_t>{0, 0, 1}));
        EXPECT_EQ(lwm2m_request_call()->block1_more, 0);   // only for the write's call
        // The replaces wrote 8 and then 9 to resource 9; the value of the last one stays, even
        // though it came as a first block.
        EXPECT_EQ(device_.instances[0][9].i, 9);

        // No Accept and no Content-Format: several values come as JSON.
        std::vector<Reply> r = ask(kPort101, 1, path({"3", "0"}));
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].code, 69);
        ASSERT_EQ(option_texts(r[0], kContentFormat).size(), 1u);
        // The option holds the bytes 0x2D 0x17, which is 11543, the LwM2M JSON format.
        EXPECT_EQ(option_texts(r[0], kContentFormat)[0], std::string("\x2D\x17"));
        ASSERT_FALSE(r[0].payload.empty());
        EXPECT_EQ(r[0].payload[0], '{');

        // A server that is not registered gets no answer at all.
        s102_->status = STATE_REG_PENDING;
        // The request is dropped without even an error code; the session itself is still open.
        EXPECT_TRUE(ask(kPort102, 1, path({"3", "0"})).empty());
        EXPECT_EQ(lwm2m_pktq_count(), 0);
    });
}

// The work a Write or an Execute left pending on the Server object goes to
// the record of the server it concerns (the requester unless the object
// named another); reads leave it pending.
TEST_F(Lwm2mDmRequest, WritesAndExecutesHandThePendingServerWorkToItsRecord) {
    with_servers([&] {
        struct Case {
            const char *what;
            uint16_t port;
            uint8_t method;
            std::vector<Opt> opts;
            Bytes payload;
            uint8_t flags101, flags102, left;
        };
        // The last three numbers are the update flags expected at 101 and at 102, and the bits
        // still pending. The write goes to the Device object, so the hand-over does not depend on
        // which object was addressed. The execute of 102 is answered, but its bits stay because no
        // Server instance belongs to it.
        const Case cases[] = {
            {"an execute of 101", kPort101, 2, path({"1", "0", "8"}), {}, 0x08, 0, 0},
            {"a write of 101", kPort101, 2, with(path({"3", "0"}), kContentFormat, kTlv), {0xC1, 0x00, 0x07}, 0x08, 0,
             0},
            {"a read of 101", kPort101, 1, path({"3", "0", "0"}), {}, 0, 0, 0x08},
            {"an execute of 102, which has no Server instance", kPort102, 2, path({"1", "0", "8"}), {}, 0, 0, 0x08},
        };
        for (const Case &c : cases) {
            // Both records start from zero, so that flags handed over in one case cannot pass for
            // those of the next.
            s101_->updateFlags = s102_->updateFlags = 0;
            *lwm2m_server_pending() = {0x08, 0};
            // Only the presence of an answer is checked; its code is the subject of the test
            // above.
            ASSERT_EQ(ask(c.port, c.method, c.opts, c.payload).size(), 1u) << c.what;
            EXPECT_EQ(s101_->updateFlags, c.flags101) << c.what;
            EXPECT_EQ(s102_->updateFlags, c.flags102) << c.what;
            EXPECT_EQ(lwm2m_server_pending()->bits, c.left) << c.what;
        }
        *lwm2m_server_pending() = {};
    });
}

// ---- operations called directly ------------------------------------------
class Lwm2mObjectOps : public EngineInVirtualTime {
protected:
    void two_servers() {
        add_server_to(&c_->server_list, 101, STATE_REGISTERED);
        add_server_to(&c_->server_list, 102, STATE_REGISTERED);
    }
    // Objects are linked by pointer only and some live on the test's stack, so every test calls
    // unlink_all() before they go out of scope.
    void link(lwm2m_object_t *o) {
        c_->object_list = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_ADD(c_->object_list, o));
    }
    void unlink_all() { c_->object_list = nullptr; }
};

TEST_F(Lwm2mObjectOps, ApplicationObjectPermissionsFollowTheRequestType) {
    run([&] {
        two_servers();
        lwm2m_object_t *acl = get_object_acl();
        link(acl);
        // /3442/0 owned by 101; 102 may read and execute; object 3442 as a
        // whole: 102 may create.
        lwm2m_acl_instance_t *i = acl_create_obj_inst_with_access_right(acl, 0, 3442, 0, 101, 0, 0);
        add_entry(i, 102, LWM2M_ACL_READ | LWM2M_ACL_EXECUTE);
        lwm2m_acl_instance_t *o = acl_create_obj_inst_with_access_right(acl, 1, 3442, 0xFFFF, 0xFFFF, 0, 0);
        add_entry(o, 102, LWM2M_ACL_CREATE);
        acl_refresh_context_cache(c_, acl);
        // The checks take the server from this field, not from an argument.
        c_->active_server_id = 102;
        const lwm2m_uri_t instance{LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE, 3442, 0, 0, 0};
        const lwm2m_uri_t object{LWM2M_URI_HAS_OBJECT, 3442, 0, 0, 0};
        // /3442/7 has no access-control instance, unlike /3442/0.
        const lwm2m_uri_t other{LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE, 3442, 7, 0, 0};
        struct Case {
            int type;
            const lwm2m_uri_t *uri;
            int result;
        };
        // 0 means allowed. With Read and Execute, 102 passes types 1, 6, 8 and 9 on the instance,
        // while 2, 3 and 7 give 129. Type 12 is checked against the object-level entry with
        // Create. Types 4 and 5 give 128 (4.00) rather than a refusal for lack of rights.
        const Case cases[] = {
            {1, &instance, 0},    {8, &instance, 0},   {9, &instance, 0},   {2, &instance, 129},
            {3, &instance, 129},  {6, &instance, 0},   {7, &instance, 129}, {12, &object, 0},
            {5, &instance, 128},  {4, &instance, 128}, {2, &other, 0},      // no instance of its own: allowed
        };
        for (const Case &k : cases)
            EXPECT_EQ(validate_ex_object_permissions(c_, k.uri, k.type), k.result) << "type " << k.type;
        c_->active_server_id = 101;
        EXPECT_EQ(validate_ex_object_permissions(c_, &object, 12), 129);   // no entry of its own
        // 101 has no entry on this instance; owning it is enough.
        EXPECT_EQ(validate_ex_object_permissions(c_, &instance, 7), 0);    // the owner
        // One server: nothing is checked.
        lwm2m_server_t *gone = nullptr;
        // The removal hands the record back through `gone` and does not free it, so the test does.
        c_->server_list = reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_REMOVE(c_->server_list, 102, &gone));
        lwm2m_free(gone);
        // The same call gave 129 while two servers were known.
        EXPECT_EQ(validate_ex_object_permissions(c_, &object, 12), 0);
        c_->active_server_id = 0;
        unlink_all();
        // The cache is dropped before the instances it points to are freed.
        acl_refresh_context_cache(c_, nullptr);
        clean_acl_ctrl_object(acl);
        lwm2m_free(acl);
    });
}

TEST_F(Lwm2mObjectOps, WithOneServerOnlyTheAccessControlObjectsOwnerIsChecked) {
    run([&] {
        add_server_to(&c_->server_list, 101, STATE_REGISTERED);
        TestObject device{3, {{0, {{0, I(1)}}}}, {{0, Value::kInt}}};
        lwm2m_object_t *acl = get_object_acl();
        link(&device.object);
        link(acl);
        // /3/0 belongs to 102 and gives 101 nothing.
        lwm2m_acl_instance_t *i = acl_create_obj_inst_with_access_right(acl, 0, 3, 0, 102, 0, 0);
        add_entry(i, 101, 0);
        acl_refresh_context_cache(c_, acl);
        c_->state = STATE_READY;
        c_->active_server_id = 101;
        lwm2m_uri_t uri{LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE | LWM2M_URI_HAS_RESOURCE, 3, 0, 0, 0};
        int count = 0;
        lwm2m_data_t *values = nullptr;
        // The read succeeds although the entry of 101 grants nothing. The values are allocated by
        // the call and belong to the caller, who frees them below.
        EXPECT_EQ(object_readData(c_, &uri, &count, &values, c_->server_list), 69);
        lwm2m_data_free(count, values);
        const uint8_t two[] = {'2'};
        EXPECT_EQ(object_write(c_, &uri, LWM2M_CONTENT_TEXT, two, 1, LWM2M_WRITE_REPLACE), 68);
        // Object 2 itself: only its owner writes it.
        lwm2m_uri_t owner{LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE | LWM2M_URI_HAS_RESOURCE, 2, 0, 3, 0};
        // In the text format a number is sent as its digits, so 101 takes three bytes.
        const uint8_t id[] = {'1', '0', '1'};
        EXPECT_EQ(object_write(c_, &owner, LWM2M_CONTENT_TEXT, id, 3, LWM2M_WRITE_REPLACE), 129);
        lwm2m_uri_t instance{LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE, 3, 0, 0, 0};
        // The delete comes last because the calls above need /3/0 to exist. 66 is 2.02 Deleted.
        EXPECT_EQ(object_delete(c_, &instance), 66);
        c_->active_server_id = 0;
        unlink_all();
        acl_refresh_context_cache(c_, nullptr);
        clean_acl_ctrl_object(acl);
        lwm2m_free(acl);
    });
}

TEST_F(Lwm2mObjectOps, DeleteOfAWholeObjectStopsAtTheFirstRefusal) {
    run([&] {
        TestObject t{4, {{0, {}}, {1, {}}, {2, {}}}};
        // Instance 1 refuses with 133 (4.05 Method Not Allowed); the others go. The lambda
        // captures nothing, as it has to fit a plain function pointer, and finds its object
        // through TestObject::of().
        t.object.delete_op = [](uint16_t iid, lwm2m_object_t *o) -> uint8_t {
            if (iid == 1) return 133;
            TestObject::of(o)->instances.erase(iid);
            // The map has just lost an element, so the object's own instance list is rebuilt from
            // it.
            TestObject::of(o)->relink();
            return 66;
        };
        link(&t.object);
        lwm2m_uri_t uri{LWM2M_URI_HAS_OBJECT, 4, 0, 0, 0};
        EXPECT_EQ(object_delete(c_, &uri), 133);
        // Instance 0 was deleted before the refusal, and it is not restored; 1 refused and 2 was
        // not tried, which leaves two.
        EXPECT_EQ(t.instances.size(), 2u);
        EXPECT_EQ(t.instances.count(0), 0u);
        unlink_all();
    });
}

TEST_F(Lwm2mObjectOps, BootstrapOperationsWorkWithoutAccessControl) {
    run([&] {
        two_servers();
        // Resource 10 of Security and resource 0 of Server hold the short server id. For 102 the
        // instance numbers differ (1 and 3), so the pair can only be matched by that id.
        TestObject security{0, {{0, {{10, I(101)}}}, {1, {{10, I(102)}}}}, {{10, Value::kInt}}};
        TestObject server{1, {{0, {{0, I(101)}}}, {3, {{0, I(102)}}}}, {{0, Value::kInt}}};
        // Ids 0, 1 and 3 are taken, leaving 2 as the lowest free one.
        TestObject device{3, {{0, {}}, {1, {}}, {3, {}}}};
        for (TestObject *t : {&security, &server, &device}) link(&t->object);
        c_->active_server_id = 101;

        // The Security instance of 102 goes with its Server instance.
        lwm2m_uri_t uri{LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE, 0, 1, 0, 0};
        EXPECT_EQ(object_delete_bootstrap(c_, &uri), 66);
        EXPECT_EQ(security.instances.count(1), 0u);
        // The pair is object 1, instance 3: the Server instance whose short id is 102.
        EXPECT_EQ(lwm2m_client_pending_test::record().removed_instances,
                  (std::vector<std::pair<uint16_t, uint16_t>>{{1, 3}}));
        lwm2m_uri_t absent{LWM2M_URI_HAS_OBJECT, 77, 0, 0, 0};
        // 132 is 4.04 Not Found.
        EXPECT_EQ(object_delete_bootstrap(c_, &absent), 132);

        // A created instance takes the lowest free id, not the record's.
        lwm2m_data_t *instance = lwm2m_data_new(1);
        instance->type = LWM2M_TYPE_OBJECT_INSTANCE;
        instance->id = 9;
        lwm2m_uri_t device_uri{LWM2M_URI_HAS_OBJECT, 3, 0, 0, 0};
        EXPECT_EQ(object_createInstance(c_, &device_uri, instance), 65);
        EXPECT_EQ(device.instances.count(2), 1u);
        EXPECT_EQ(device.instances.count(9), 0u);
        // The record still belongs to the caller after the create.
        lwm2m_data_free(1, instance);

        // The answer is 1 for an unknown object, for an unknown instance and without a context;
        // only an instance that is present gives 0.
        EXPECT_EQ(object_isInstanceNew(c_, 77, 0), 1);
        EXPECT_EQ(object_isInstanceNew(c_, 3, 5), 1);
        EXPECT_EQ(object_isInstanceNew(c_, 3, 3), 0);
        EXPECT_EQ(object_isInstanceNew(nullptr, 3, 3), 1);
        c_->active_server_id = 0;
        unlink_all();
    });
}

}  // namespace
