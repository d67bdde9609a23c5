// The servers' requests on the extensible-object demo's objects in both
// generations, against a stand-in of the interface that records every
// answer: read, write, execute, create, delete, discover, observe with
// write-attributes, and the notification step in virtual time with the
// client asleep and awake.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "blv_uart_testing.h"
#include "ext_object_testing.h"
#include "ext_object_test_app.h"
#include "lwm2m/ext_object_server.h"
#include "zvrt_test_util.h"

namespace {

namespace t = ext_object_testing;
using ext_object::ServerView;

// Keeps one outgoing message after the send call has returned. The payload is copied into the
// string, so a test can look at it when the sender's buffer is gone.
struct Sent {
    uint8_t type;
    uint8_t code;
    uint8_t mask;
    uint16_t object, instance, resource;
    uint8_t token_len;
    uint32_t seq;
    uint16_t msg_id;
    uint16_t format;
    std::string payload;
};

// State shared by the recording functions and the tests. in_kernel replaces it as a whole for each
// run, so ids, counters and the virtual clock start from the values given here.
struct Recorder {
    std::vector<Sent> sent;
    uint16_t next_msg_id = 100;
    // Virtual time in seconds. It moves only when a test sets it through ObsFixture::step, so a
    // period of 60 s costs no real waiting.
    uint32_t now = 1000;
    // While false, rec_default fails and the default periods below are not handed out.
    bool server_known = false;
    uint32_t default_pmin = 0, default_pmax = 60;
    uint32_t wakeups = 0;
    // Calls to the timer functions are only counted. No timer fires by itself, and a notification
    // step runs only when a test asks for one.
    uint32_t defines = 0, arms = 0, stops = 0;
    // What the link-format encoder was handed.
    std::vector<std::string> discover_values;
    // One entry per attribute record, as "flag:resource:pmax=value". "3:0:pmax=30" is an
    // instance-level record (object bit 1 plus instance bit 2) with 30 s as its maximum period.
    std::vector<std::string> discover_attrs;
    ServerView view{};
    // While set the task is paused: commands wait here.
    bool paused = false;
    // Commands parked here still own their payloads. Whoever runs one must free the payload first
    // and then the command, as rec_enqueue does when the task is not paused.
    std::vector<multi_app_command *> queued;
};
// The recording functions are plain function pointers without a context argument, so their state
// has to be global.
Recorder g;

zvapi_Status_t rec_send(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_App_Message_t *m) {
    // The id is written back into the caller's message, which lets the server remember it for a
    // later cancel by message id. After a send, the id just used is next_msg_id - 1.
    m->msg_id = g.next_msg_id++;
    // The values follow the field order of Sent. A null payload is recorded as an empty string, so
    // a test cannot tell a null pointer from a zero length here.
    g.sent.push_back({m->msg_type, m->status_code, m->obj_mask, m->object_ID, m->instance_ID, m->resource_ID,
                      m->token_len, m->observe_seq, m->msg_id, m->content_format,
                      std::string(reinterpret_cast<const char *>(m->payload), m->payload != nullptr ? m->payload_len : 0)});
    return 0;
}
zvapi_Status_t rec_encode_data(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Uri_t *, lwm2m_data_t *v, uint16_t n,
                               zvapi_Net_LWM2M_Attributes_t *a, uint16_t format, uint8_t **out, uint32_t *len) {
    // Only format 40, the link format of a discover answer, is accepted. Any other format fails,
    // so a wrong choice by the server shows up as a missing or wrong answer.
    if (format != 40) return -1;
    g.discover_values.clear();
    g.discover_attrs.clear();
    for (uint16_t i = 0; i < n; ++i) {
        std::string s = std::to_string(v[i].id);
        // A multiple resource is noted with its child count, so resource 9 with one instance
        // becomes "9#1". An object instance with three children would become "id{3}".
        if (v[i].type == LWM2M_TYPE_MULTIPLE_RESOURCE) s += "#" + std::to_string(v[i].value.children.count);
        if (v[i].type == LWM2M_TYPE_OBJECT_INSTANCE) s += "{" + std::to_string(v[i].value.children.count) + "}";
        g.discover_values.push_back(s);
    }
    // The attributes arrive as a linked list, and a null head leaves discover_attrs empty.
    for (; a != nullptr; a = a->next)
        g.discover_attrs.push_back(std::to_string(a->flag) + ":" + std::to_string(a->resource_ID) + ":pmax=" +
                                   std::to_string(a->maxPeriod));
    *out = static_cast<uint8_t *>(lwm2m_malloc(4));
    // Four bytes without a terminator, matching the length reported below. The caller gets a
    // buffer from lwm2m_malloc, to be released with the matching lwm2m_free.
    memcpy(*out, "</x>", 4);
    *len = 4;
    return 0;
}
zvapi_Status_t rec_decode(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Uri_t *uri, uint8_t *in, uint32_t len,
                          uint16_t format, lwm2m_data_t **out, uint16_t *n) {
    // Decoding goes to the real engine, so the write tests run their TLV and text bytes through
    // the same parser as the application.
    return zvapi_Net_LWM2M_Decode_App_Payload(uri, in, len, format, out, n);
}
zvapi_Status_t rec_default(zvapi_Net_LWM2M_App_Handle_t, uint16_t, uint32_t *pmin, uint32_t *pmax) {
    // On failure the output periods stay untouched. The notification test relies on this case to
    // get a maximum period of 0, which is due at every step.
    if (!g.server_known) return -7;
    *pmin = g.default_pmin;
    *pmax = g.default_pmax;
    return 0;
}
zvapi_Status_t rec_wakeup(zvapi_Net_LWM2M_App_Handle_t, uint8_t *, uint8_t) {
    ++g.wakeups;
    return 0;
}
void rec_define(timer_client *, timer_group *, timer_t1_cb_type) { ++g.defines; }
void rec_arm(timer_client *) { ++g.arms; }
void rec_stop(timer_client *) { ++g.stops; }
uint32_t rec_now() { return g.now; }
// The task runs the command at once.
void rec_enqueue(uint32_t app, multi_app_command *cmd) {
    // A paused task only collects commands, which gives the flood test a backlog to work off
    // later.
    if (g.paused) {
        g.queued.push_back(cmd);
        return;
    }
    // The work runs inside the enqueue call, so the answer is already in g.sent when request_cb
    // returns. The payload is freed only afterwards, and before the command that holds the pointer
    // to it.
    g.view.work(cmd->payload, app);
    free(cmd->payload);
    free(cmd);
}

// The entries are matched by position, so they must stay in the field order of ext_request_calls.
constexpr ext_object::ext_request_calls kCalls = {rec_send,   rec_encode_data, rec_decode, rec_default, rec_wakeup,
                                                  rec_define, rec_arm,         rec_stop,   rec_now,     rec_enqueue};

// Ids of a generation's demo.
struct Gen {
    int gen;
    // Indexed by application id: 0 is the generic object, 1 the presence object.
    uint16_t object[2];
    // Later instances count up from here, so the second one is first + 1.
    uint16_t first;      // first instance id
    uint16_t presence0;  // the presence object's resource 0
};
constexpr Gen kGen1{1, {1001, 1002}, 0, 0};
// These ids lie near the top of the 16-bit range. req takes its ids as int, so they stay positive
// and are not mistaken for the -1 that leaves a level out.
constexpr Gen kGen2{2, {65533, 65534}, 65434, 65528};
const Gen kGens[] = {kGen1, kGen2};

// Registers the application, creates its object and then n instances, in that order. app must be 0
// or 1, as it also indexes G.object. The ASSERT macros return from the function they stand in,
// which therefore has to return void.
void make_instances(const Gen &G, uint32_t app, uint32_t n) {
    if (G.gen == 1) {
        ASSERT_EQ(ext_object_app_register(uint8_t(app)), 0);
        ASSERT_EQ(ext_object_app_create_object(uint8_t(app)), 0);
        // The target names only the object, so the same parameters serve every create and the
        // client picks the instance ids.
        ext_obj_cmd_params p{};
        p.app_id = uint8_t(app);
        p.target.flag = ZVAPI_LWM2M_OBJECT_ID_E;
        p.target.objectId = G.object[app];
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(ext_object_app_create_instance(&p), 0);
    } else {
        ASSERT_EQ(ext_object_app_register_v2(uint16_t(app)), 0);
        ASSERT_EQ(ext_object_app_create_object_v2(uint16_t(app)), 0);
        ext_obj_cmd_params_v2 p{};
        p.app_id = uint16_t(app);
        p.target.flag = ZVAPI_LWM2M_OBJECT_ID_E;
        p.target.objectId = G.object[app];
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(ext_object_app_create_instance_v2(&p), 0);
    }
}

template <typename F>
void in_kernel(const Gen &G, F &&f) {
    t::reset();
    blv_uart_pending_clear();
    // This also clears the view, so the generation's server can be fetched only after it.
    g = Recorder{};
    g.view = G.gen == 1 ? ext_object::testing_server_gen1() : ext_object::testing_server_gen2();
    zvrt_test::in_os_kernel(
        [&] {
            t::use_recorder();
            // Must be in place before f sends its first request, or the answers would not reach
            // the recorder.
            ext_object::use_request_calls(&kCalls);
            f();
        },
        10);
    ext_object::use_request_calls(nullptr);
    t::reset();
}

// A request on /o[/i[/r[/ri]]] (-1 leaves the level out) with a 2-byte
// token and server id 101.
zvapi_Net_LWM2M_Server_Request_t req(uint8_t type, int o, int i = -1, int r = -1, int ri = -1) {
    // Message types used by the tests: 1 read, 2 and 3 write, 4 write-attributes, 5 discover, 6
    // execute, 7 delete, 8 observe, 9 cancel, 11 client event, 12 create.
    zvapi_Net_LWM2M_Server_Request_t q{};
    q.msg_type = type;
    // The mask gets one bit per level given: 1 object, 2 instance, 4 resource, 8 resource
    // instance. /o/i/r gives 7, and a call with only -1 gives 0, as used for client events.
    if (o >= 0) q.obj_mask |= 1, q.object_ID = uint16_t(o);
    if (i >= 0) q.obj_mask |= 2, q.instance_ID = uint16_t(i);
    if (r >= 0) q.obj_mask |= 4, q.resource_ID = uint16_t(r);
    if (ri >= 0) q.obj_mask |= 8, q.resource_instance_ID = uint16_t(ri);
    // The length covers the token and the server id behind it: AB CD, then 101 and 0, low byte
    // first.
    q.token_len = 4;
    q.token[0] = 0xAB;
    q.token[1] = 0xCD;
    q.token[2] = 101;
    q.token[3] = 0;
    // No format is asked for, which leaves the choice to the server: TLV for a whole instance,
    // text for a single value.
    q.content_type = ext_object::kFormatNone;
    return q;
}
zvapi_Net_LWM2M_Server_Request_t accept(zvapi_Net_LWM2M_Server_Request_t q, uint16_t format) {
    // A read has no payload, so the content type field carries the format the requester will
    // accept.
    q.content_type = format;
    return q;
}

int32_t deliver(const zvapi_Net_LWM2M_Server_Request_t &q, zvapi_Net_LWM2M_App_Handle_t h = 1) {
    // Goes straight to the server's handler, past request_cb and the command queue. It therefore
    // works even while g.paused is set.
    return g.view.deliver(h, &q);
}
// The code of the only message a request sent; 0 when none, -1 for more.
int code_of(const zvapi_Net_LWM2M_Server_Request_t &q, zvapi_Net_LWM2M_App_Handle_t h = 1) {
    // Earlier messages are dropped first, so g.sent[0] is the answer to this request afterwards.
    // Codes hold the class in the upper three bits and the detail in the lower five: 0x45 is 2.05,
    // 0x84 is 4.04 and 0xA0 is 5.00.
    g.sent.clear();
    deliver(q, h);
    return g.sent.empty() ? 0 : g.sent.size() > 1 ? -1 : g.sent[0].code;
}

// A TLV payload decoded at the URI: "id=value" or "id{children}".
std::string decoded(const std::string &payload, uint8_t flag, uint16_t o, uint16_t i, uint16_t format = 11542) {
    zvapi_Net_LWM2M_Uri_t u{};
    u.flag = flag;
    u.object_ID = o;
    u.instance_ID = i;
    lwm2m_data_t *v = nullptr;
    uint16_t n = 0;
    // The decoder takes a pointer to non-const bytes, so it gets a copy of the recorded payload.
    std::vector<uint8_t> bytes(payload.begin(), payload.end());
    // "?" matches no expected list, so a payload that cannot be decoded fails the comparison in
    // the test.
    if (zvapi_Net_LWM2M_Decode_App_Payload(&u, bytes.data(), uint32_t(bytes.size()), format, &v, &n) != 0) return "?";
    std::string s;
    for (uint16_t k = 0; k < n; ++k) {
        s += (k ? "," : "") + std::to_string(v[k].id);
        if (v[k].type == LWM2M_TYPE_MULTIPLE_RESOURCE || v[k].type == LWM2M_TYPE_OBJECT_INSTANCE) {
            s += "{";
            for (uint32_t c = 0; c < v[k].value.children.count; ++c) {
                const lwm2m_data_t &d = v[k].value.children.array[c];
                int64_t x = 0;
                s += (c ? "," : "") + std::to_string(d.id);
                // Values are shown only for the children of a multiple resource, and only if they
                // read as integers. Resource 9 gives "9{1=5}", while an object instance lists just
                // the ids of its resources.
                if (lwm2m_data_decode_int(&d, &x) == 1 && v[k].type == LWM2M_TYPE_MULTIPLE_RESOURCE)
                    s += "=" + std::to_string(x);
            }
            s += "}";
        }
    }
    lwm2m_data_free(n, v);
    return s;
}

// A TLV payload with the values at the URI.
std::string tlv(lwm2m_data_t *v, uint16_t n, uint8_t flag, uint16_t o, uint16_t i, uint16_t r = 0) {
    zvapi_Net_LWM2M_Uri_t u{};
    u.flag = flag;
    u.object_ID = o;
    u.instance_ID = i;
    u.resource_ID = r;
    uint8_t *out = nullptr;
    uint32_t len = 0;
    // EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_EQ(zvapi_Net_LWM2M_Encode_App_Payload(&u, v, n, nullptr, 11542, &out, &len), 0);
    // The string takes a copy, so the engine's buffer can be freed before returning.
    std::string s(reinterpret_cast<char *>(out), len);
    lwm2m_free(out);
    return s;
}
zvapi_Net_LWM2M_Server_Request_t with_payload(zvapi_Net_LWM2M_Server_Request_t q, std::string &bytes,
                                              uint16_t format = 11542) {
    // The request keeps a bare pointer into bytes, so the string must live until the request is
    // delivered. The non-const reference also keeps temporaries out.
    q.payload = reinterpret_cast<uint8_t *>(bytes.data());
    q.payload_len = uint32_t(bytes.size());
    q.content_type = format;
    return q;
}

// Looks into the stored value of application 0 directly, so a write can be checked without relying
// on the server's read.
double float_of(const Gen &G, uint16_t instance, uint16_t id) { return t::resource(G.gen, 0, instance, id)->value.real; }

TEST(ExtObjectServer, ReadsOfAGenericInstanceAnswerAsTheServerExpects) {
    for (const Gen &G : kGens) {
        SCOPED_TRACE("generation " + std::to_string(G.gen));
        in_kernel(G, [&] {
            make_instances(G, 0, 1);
            const uint16_t o = G.object[0], i = G.first;
            ASSERT_EQ(code_of(req(1, o, i)), 0x45);
            EXPECT_EQ(g.sent[0].format, 11542);
            // Resource 6 is missing because it is executable, not readable. Asked for alone, it is
            // refused with 4.05 instead of being skipped.
            EXPECT_EQ(decoded(g.sent[0].payload, 3, o, i), "0,1,2,3,4,5,7,8,9{1=5}");
            EXPECT_EQ(code_of(req(1, o, i, 6)), 0x85);
            ASSERT_EQ(code_of(accept(req(1, o, i, 1), 0)), 0x45);
            EXPECT_EQ(g.sent[0].format, 0);
            EXPECT_EQ(g.sent[0].payload, "Celcius");
            // Several resources do not fit into plain text, so the instance is refused with 4.06,
            // although a single resource was just served in that format.
            EXPECT_EQ(code_of(accept(req(1, o, i), 0)), 0x86);
            EXPECT_EQ(code_of(accept(req(1, o, i), 42)), 0x86);
        });
    }
}

TEST(ExtObjectServer, ReadAndWriteEdgesInBothGenerations) {
    for (const Gen &G : kGens) {
        SCOPED_TRACE("generation " + std::to_string(G.gen));
        in_kernel(G, [&] {
            make_instances(G, 0, 3);
            const uint16_t o = G.object[0], i = G.first;
            // Each row is one request and the code it must get. The three instances are i to i +
            // 2, so i + 50 is absent. Reading it gives 4.04, but deleting it gives 4.00.
            struct Row {
                const char *what;
                zvapi_Net_LWM2M_Server_Request_t q;
                int code;
            } rows[] = {
                {"absent resource", req(1, o, i, 10), 0x84},
                {"absent instance", req(1, o, i + 50), 0x84},
                {"absent object", req(1, 3303, 0), 0x84},
                {"absent resource instance", req(1, o, i, 9, 7), 0x84},
                {"write of a read-only resource", req(2, o, i, 0), 0x85},
                {"object-level write", req(2, o), 0x85},
                {"execute of an instance", req(6, o, i), 0x85},
                {"delete of a resource", req(7, o, i, 4), 0x85},
                {"delete of an absent instance", req(7, o, i + 50), 0x80},
            };
            for (const Row &r : rows) EXPECT_EQ(code_of(r.q), r.code) << r.what;
            // One resource instance reads as a single value.
            ASSERT_EQ(code_of(req(1, o, i, 9, 1)), 0x45);
            EXPECT_EQ(g.sent[0].payload, "5");
            // Object read: the instances in ascending id.
            ASSERT_EQ(code_of(req(1, o)), 0x45);
            const std::string ids = std::to_string(i) + "{0,1,2,3,4,5,7,8,9}," + std::to_string(i + 1) +
                                    "{0,1,2,3,4,5,7,8,9}," + std::to_string(i + 2) + "{0,1,2,3,4,5,7,8,9}";
            EXPECT_EQ(decoded(g.sent[0].payload, 1, o, 0), ids);
            // An emptied multiple resource: alone 4.00, omitted from the instance.
            lwm2m_data_t empty{};
            empty.type = LWM2M_TYPE_MULTIPLE_RESOURCE;
            empty.id = 9;
            // Written directly to the store, as the zero children make the resource empty without
            // going through a server request.
            ASSERT_EQ(t::write_multiple(G.gen, 0, i, &empty, 65529, 3), 0x44);
            EXPECT_EQ(code_of(req(1, o, i, 9)), 0x80);
            ASSERT_EQ(code_of(req(1, o, i)), 0x45);
            EXPECT_EQ(decoded(g.sent[0].payload, 3, o, i), "0,1,2,3,4,5,7,8");
            // 4 = 1.5 is stored, then 7 = "x" is no boolean: 5.00.
            lwm2m_data_t v[2]{};
            v[0].id = 4;
            lwm2m_data_encode_float(1.5, &v[0]);
            v[1].id = 7;
            lwm2m_data_encode_string("x", &v[1]);
            std::string bytes = tlv(v, 2, 3, o, i);
            // Encoding a string allocates a copy that must be released. The float in v[0] holds no
            // memory.
            lwm2m_data_clear(&v[1]);
            // The items are applied in order and nothing is rolled back: 4 keeps its new value
            // although the request as a whole fails on 7.
            EXPECT_EQ(code_of(with_payload(req(3, o, i + 1), bytes)), 0xA0);
            EXPECT_EQ(float_of(G, i + 1, 4), 1.5);
            // A text write of one resource.
            std::string seven = "7";
            EXPECT_EQ(code_of(with_payload(req(2, o, i, 4), seven, 0)), 0x44);
            EXPECT_EQ(float_of(G, i, 4), 7.0);
            // Without a token an error sends nothing; a success still answers.
            auto silent = req(1, o, i, 10);
            silent.token_len = 0;
            // A result of 0 from code_of means that no message was sent.
            EXPECT_EQ(code_of(silent), 0);
            auto plain = req(1, o, i, 0);
            plain.token_len = 0;
            EXPECT_EQ(code_of(plain), 0x45);
            EXPECT_TRUE(t::consistent(G.gen, 0));
        });
    }
}

TEST(ExtObjectServer, ASingleEmptyStringIsAnsweredWithEmptyText) {
    in_kernel(kGen2, [] {
        make_instances(kGen2, 1, 1);
        // The presence object's resource instance 6/1 holds "PIR"; a
        // resource instance written empty reads as an empty text.
        lwm2m_data_t v{};
        // The id names the resource. The value is then read back below as resource instance 2 of
        // it.
        v.id = 65534;
        lwm2m_data_encode_string("", &v);
        ASSERT_EQ(t::write_multiple(2, 1, 65434, &v, 2, 2), 0x44);
        ASSERT_EQ(code_of(req(1, 65534, 65434, 65534, 2)), 0x45);
        EXPECT_EQ(g.sent[0].format, 0);
        // An empty value still counts as present and gets 2.05, unlike a multiple resource without
        // instances, which gets 4.00.
        EXPECT_EQ(g.sent[0].payload, "");
    });
}

TEST(ExtObjectServer, ExecuteCreateDeleteAndDiscover) {
    for (const Gen &G : kGens) {
        SCOPED_TRACE("generation " + std::to_string(G.gen));
        in_kernel(G, [&] {
            make_instances(G, 0, 2);
            const uint16_t o = G.object[0], i = G.first;
            // Execute copies 4 to 2 and 5 to 3.
            std::string v4 = "12.5", v5 = "30";
            ASSERT_EQ(code_of(with_payload(req(2, o, i, 4), v4, 0)), 0x44);
            ASSERT_EQ(code_of(with_payload(req(2, o, i, 5), v5, 0)), 0x44);
            EXPECT_EQ(code_of(req(6, o, i, 6)), 0x44);
            EXPECT_EQ(float_of(G, i, 2), 12.5);
            EXPECT_EQ(float_of(G, i, 3), 30.0);
            // Discover of an instance: all ten, 9 with its count, and the
            // attributes this server set.
            lwm2m_attributes_t at{};
            at.set_bits = LWM2M_ATTR_FLAG_MAX_PERIOD;
            at.max_period = 30;
            auto wa = req(4, o, i);
            wa.attributes = &at;
            ASSERT_EQ(code_of(wa), 0x44);
            ASSERT_EQ(code_of(req(5, o, i)), 0x45);
            EXPECT_EQ(g.sent[0].format, 40);
            // Discover lists the executable resource 6 as well, which a read of the instance
            // leaves out.
            EXPECT_EQ(g.discover_values, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9#1"}));
            EXPECT_EQ(g.discover_attrs, std::vector<std::string>{"3:0:pmax=30"});
            // Create: the lowest free slot, announced with its location.
            ASSERT_EQ(code_of(req(7, o, i)), 0x42);
            // Only the second instance is left, so slot i is free for the create that follows.
            EXPECT_EQ(t::instances(G.gen, 0), std::vector<uint16_t>{uint16_t(i + 1)});
            EXPECT_EQ(t::census(G.gen, 0), "0/0/0");  // the instance's observation went with it
            ASSERT_EQ(code_of(req(12, o)), 0x41);
            EXPECT_EQ(g.sent[0].type, 3);
            // The freed id i is used again, rather than i + 2 after the highest one.
            EXPECT_EQ(g.sent[0].instance, i);
            // Refused by the client: 5.00 and nothing changes.
            t::set_result(-1);
            EXPECT_EQ(code_of(req(12, o)), 0xA0);
            EXPECT_EQ(code_of(req(7, o, i)), 0xA0);
            EXPECT_EQ(code_of(req(7, o)), 0xA0);
            EXPECT_EQ(t::instances(G.gen, 0), (std::vector<uint16_t>{i, uint16_t(i + 1)}));
            t::set_result(0);
            // Delete of the object empties it.
            EXPECT_EQ(code_of(req(7, o)), 0x42);
            EXPECT_TRUE(t::instances(G.gen, 0).empty());
            EXPECT_TRUE(t::consistent(G.gen, 0));
            // A full object answers nothing to a create.
            for (int k = 0; k < 100; ++k) ASSERT_EQ(code_of(req(12, o)), 0x41);
            EXPECT_EQ(code_of(req(12, o)), 0);
            EXPECT_TRUE(t::consistent(G.gen, 0));
        });
    }
}

// Observe /o/i/r with the generic object's float resource 4.
struct ObsFixture {
    const Gen &G;
    uint16_t o, i;
    explicit ObsFixture(const Gen &gen) : G(gen), o(gen.object[0]), i(gen.first) {}
    int write_attr(int r, uint8_t set, double gt, double lt, double st, uint32_t pmin = 0, uint32_t pmax = 0) {
        lwm2m_attributes_t at{};
        // Only attributes whose bit is set are meant to change. An earlier one stays in force
        // until a request names it in clear_bits.
        at.set_bits = set;
        at.greater_than = gt;
        at.less_than = lt;
        at.step = st;
        at.min_period = pmin;
        at.max_period = pmax;
        // r selects the level: 0 and up a resource, -1 the instance, -2 the object. Negative
        // values add no mask bit, so r = -1 gives mask 3 and r = -2 gives mask 1.
        auto q = req(4, o, r >= -1 ? i : -1, r);
        if (r == -2) q = req(4, o);
        // Pointing at a local is enough, because code_of delivers the request before this function
        // returns.
        q.attributes = &at;
        return code_of(q);
    }
    void set4(double x) {
        std::string s = std::to_string(x);
        // code_of would return -1 for a second message, so this also checks that the write itself
        // notifies nobody. Watchers hear of the change only in a later step.
        ASSERT_EQ(code_of(with_payload(req(2, o, i, 4), s, 0)), 0x44);
    }
    // Notifications of one step at the time.
    std::vector<Sent> step(uint32_t at) {
        // The clock and the step's argument must agree, as the server can read the time through
        // rec_now too. Clearing the list leaves only this step's notifications in the result.
        g.now = at;
        g.sent.clear();
        g.view.step(0, at);
        return g.sent;
    }
};

TEST(ExtObjectServer, WriteAttributesChecks) {
    for (const Gen &G : kGens) {
        SCOPED_TRACE("generation " + std::to_string(G.gen));
        in_kernel(G, [&] {
            make_instances(G, 0, 1);
            ObsFixture f(G);
            constexpr uint8_t kAll = LWM2M_ATTR_FLAG_GREATER_THAN | LWM2M_ATTR_FLAG_LESS_THAN | LWM2M_ATTR_FLAG_STEP;
            // The band between the thresholds must be wider than two steps. 5 + 2 * 3 = 11 is not
            // below 10, so this is refused; with a step of 2 it is 5 + 2 * 2 = 9, which passes.
            EXPECT_EQ(f.write_attr(4, kAll, 10, 5, 3), 0x80);
            EXPECT_EQ(f.write_attr(4, kAll, 10, 5, 2), 0x44);
            EXPECT_EQ(f.write_attr(1, LWM2M_ATTR_FLAG_GREATER_THAN, 1, 0, 0), 0x85);  // a string
            EXPECT_EQ(f.write_attr(6, LWM2M_ATTR_FLAG_GREATER_THAN, 1, 0, 0), 0x84);  // the executable
            // A resource without its instance gives mask 5 (1 + 4), a gap in the path that is
            // refused with 4.00.
            auto no_instance = req(4, f.o, -1, 4);
            lwm2m_attributes_t at{};
            no_instance.attributes = &at;
            EXPECT_EQ(code_of(no_instance), 0x80);
            // Attributes alone notify nothing.
            EXPECT_TRUE(f.step(2000).empty());
        });
    }
}

TEST(ExtObjectServer, NotificationsFollowThresholdsStepsAndPeriods) {
    in_kernel(kGen2, [] {
        make_instances(kGen2, 0, 1);
        ObsFixture f(kGen2);
        // Observe answers the current value with Observe 0.
        ASSERT_EQ(code_of(req(8, f.o, f.i, 4)), 0x45);
        EXPECT_EQ(g.sent[0].type, 2);
        EXPECT_EQ(g.sent[0].seq, 0u);
        EXPECT_EQ(g.sent[0].payload, "0");  // the engine's text form of 0.0
        EXPECT_EQ(g.arms, 1u);
        EXPECT_EQ(t::census(2, 0), "1/1/0");
        // No attributes, unknown server: pmax 0 notifies at every step.
        auto n = f.step(1001);
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(n[0].seq, 1u);
        // A change is notified at the next step; the server's default pmax 60.
        g.server_known = true;
        // The value is unchanged and only 1 s has passed since the notification at 1001, far below
        // 60 s.
        EXPECT_TRUE(f.step(1002).empty());
        f.set4(7);
        n = f.step(1003);
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(n[0].payload, "7");
        EXPECT_EQ(n[0].seq, 2u);
        // st 3: a step of exactly 3 notifies, 2 does not.
        ASSERT_EQ(f.write_attr(4, LWM2M_ATTR_FLAG_STEP, 0, 0, 3), 0x44);
        f.set4(9);
        EXPECT_TRUE(f.step(1004).empty());
        // The step is measured from the last notified value, 7, not from the 9 that was written in
        // between: 10 - 7 = 3.
        f.set4(10);
        EXPECT_EQ(f.step(1005).size(), 1u);
        // lt 5: reaching 5 is no crossing, going below it is.
        ASSERT_EQ(f.write_attr(4, LWM2M_ATTR_FLAG_LESS_THAN, 0, 5, 0, 0, 0), 0x44);
        ASSERT_EQ(code_of([&] {
                      // The request returned by the lambda points to this record, so it must
                      // outlive the call. A static is initialised only once, hence the explicit
                      // reset on the next line.
                      static lwm2m_attributes_t at{};
                      at = {};
                      // With the step of 3 still set, the fall from 10 to 5 would notify by itself
                      // and hide what the threshold does.
                      at.clear_bits = LWM2M_ATTR_FLAG_STEP;
                      auto q = req(4, f.o, f.i, 4);
                      q.attributes = &at;
                      return q;
                  }()),
                  0x44);
        f.set4(5);
        EXPECT_TRUE(f.step(1006).empty());
        f.set4(4);
        EXPECT_EQ(f.step(1007).size(), 1u);
        // Max period of the server's default.
        EXPECT_TRUE(f.step(1066).empty());
        // The last notification went out at 1007, so 1066 is 59 s later and 1067 reaches the 60 s.
        EXPECT_EQ(f.step(1067).size(), 1u);
        // Cancel by the last notification's message id: silent.
        const uint16_t last = g.next_msg_id - 1;
        // Without a path the message id alone identifies the observation. A cancel that names the
        // path is answered like a read instead.
        auto cancel = req(9, -1);
        cancel.msg_id = last;
        EXPECT_EQ(code_of(cancel), 0);
        EXPECT_EQ(t::census(2, 0), "0/0/0");
        // The next step stops the timer.
        EXPECT_TRUE(f.step(1068).empty());
        EXPECT_EQ(g.stops, 1u);
    });
}

TEST(ExtObjectServer, PeriodsAndTheirInheritance) {
    in_kernel(kGen1, [] {
        make_instances(kGen1, 0, 1);
        ObsFixture f(kGen1);
        g.server_known = true;
        // Longer than the 32 s this test covers, so none of the notifications below can come from
        // the default.
        g.default_pmax = 100;
        // pmin 10 > pmax 5 on the resource: only the maximum period.
        ASSERT_EQ(f.write_attr(4, LWM2M_ATTR_FLAG_MIN_PERIOD | LWM2M_ATTR_FLAG_MAX_PERIOD, 0, 0, 0, 10, 5), 0x44);
        ASSERT_EQ(code_of(req(8, f.o, f.i, 4)), 0x45);
        f.set4(3);
        // The value changed, but a change alone does not notify here. The watcher waits until
        // 1005, 5 s after the observe at 1000.
        EXPECT_TRUE(f.step(1001).empty());
        EXPECT_EQ(f.step(1005).size(), 1u);
        // An instance observation notifies only on its pmax, which its
        // resource watchers inherit when they set none.
        ASSERT_EQ(f.write_attr(-1, LWM2M_ATTR_FLAG_MAX_PERIOD, 0, 0, 0, 0, 20), 0x44);
        ASSERT_EQ(code_of(req(8, f.o, f.i, 5)), 0x45);  // resource 5: inherits 20
        ASSERT_EQ(code_of(req(8, f.o, f.i)), 0x45);
        g.sent.clear();
        // Resource 4 was last sent at 1005 and is due after 5 s. Resource 5 and the instance, both
        // observed at 1005, have 15 s left.
        auto n = f.step(1010);  // resource 4: pmax 5 due
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(n[0].resource, 4);
        n = f.step(1025);  // 5 and the instance after 20 s, 4 again
        EXPECT_EQ(n.size(), 3u);
        // Object-level pmax 7 when the instance sets none.
        ASSERT_EQ(code_of([&] {
                      static lwm2m_attributes_t at{};
                      at = {};
                      // The instance's own maximum would win over the object's, so it has to go
                      // before the object level can take effect.
                      at.clear_bits = LWM2M_ATTR_FLAG_MAX_PERIOD;
                      auto q = req(4, f.o, f.i);
                      q.attributes = &at;
                      return q;
                  }()),
                  0x44);
        ASSERT_EQ(f.write_attr(-2, LWM2M_ATTR_FLAG_MAX_PERIOD, 0, 0, 0, 0, 7), 0x44);
        n = f.step(1032);  // resource 5 last at 1025: 7 s
        bool five = false;
        // Other watchers may be due in the same step, so the test searches for resource 5. Mask 7
        // (1 + 2 + 4) rules out the instance's notification, whose mask is 3.
        for (const Sent &s : n) five = five || (s.mask == 7 && s.resource == 5);
        EXPECT_TRUE(five);
    });
}

TEST(ExtObjectServer, HeldNotificationsGoOutOldestFirstAfterWakeUp) {
    in_kernel(kGen2, [] {
        make_instances(kGen2, 0, 2);
        ObsFixture f(kGen2);
        // With no attributes and an unknown server the maximum period is 0, so both observations
        // are due at every step.
        ASSERT_EQ(code_of(req(8, f.o, f.i, 4)), 0x45);
        ASSERT_EQ(code_of(req(8, f.o, f.i + 1, 5)), 0x45);
        auto sleep = req(11, -1);
        sleep.event = ZVAPI_LWM2M_SLEEP_E;
        deliver(sleep);
        EXPECT_EQ(g.view.sleeping(), 1);
        EXPECT_TRUE(f.step(1001).empty());
        // The last number counts the held notifications: two here, none once the client has woken
        // up and they have been sent.
        EXPECT_EQ(t::census(2, 0), "2/2/2");
        // One wake-up request for each notification held.
        EXPECT_EQ(g.wakeups, 2u);
        auto wake = req(11, -1);
        wake.event = ZVAPI_LWM2M_WAKEUP_E;
        deliver(wake);
        auto n = f.step(1002);
        // Held ones first, in the order they were held, then the new ones.
        ASSERT_EQ(n.size(), 4u);
        EXPECT_EQ(n[0].seq, 1u);
        EXPECT_EQ(n[1].seq, 1u);
        EXPECT_EQ(n[2].seq, 2u);
        EXPECT_EQ(t::census(2, 0), "2/2/0");
    });
}

TEST(ExtObjectServer, CancelOrDeleteDropsHeldNotificationsOfTheWatcher) {
    // Round 0 cancels the first observation, round 1 deletes its instance. Both must leave the
    // same state behind.
    for (int how = 0; how < 2; ++how) {
        in_kernel(kGen2, [&] {
            make_instances(kGen2, 0, 2);
            ObsFixture f(kGen2);
            ASSERT_EQ(code_of(req(8, f.o, f.i, 4)), 0x45);
            ASSERT_EQ(code_of(req(8, f.o, f.i + 1, 4)), 0x45);
            auto sleep = req(11, -1);
            sleep.event = ZVAPI_LWM2M_SLEEP_E;
            deliver(sleep);
            f.step(1001);
            ASSERT_EQ(t::census(2, 0), "2/2/2");
            if (how == 0) EXPECT_EQ(code_of(req(9, f.o, f.i, 4)), 0x45);  // a cancel answers like a read
            else EXPECT_EQ(code_of(req(7, f.o, f.i)), 0x42);
            EXPECT_EQ(t::census(2, 0), "1/1/1");
            auto wake = req(11, -1);
            wake.event = ZVAPI_LWM2M_WAKEUP_E;
            deliver(wake);
            auto n = f.step(1002);
            // Without this check an empty list would let the loop below pass without testing
            // anything.
            ASSERT_FALSE(n.empty());
            for (const Sent &s : n) EXPECT_EQ(s.instance, f.i + 1);
        });
    }
}

TEST(ExtObjectServer, ClientEventsDropTheApplicationAsTheGenerationSays) {
    for (const Gen &G : kGens) {
        SCOPED_TRACE("generation " + std::to_string(G.gen));
        in_kernel(G, [&] {
            make_instances(G, 0, 1);
            ASSERT_EQ(code_of(req(8, G.object[0], G.first, 4)), 0x45);
            auto reset = req(11, -1);
            reset.event = ZVAPI_LWM2M_CLIENT_RESET_E;
            deliver(reset);
            // Generation 1 keeps its instances and observations across a client reset. Generation
            // 2 drops the application together with them and stops its timer.
            if (G.gen == 1) {
                EXPECT_EQ(t::instances(1, 0).size(), 1u);
                EXPECT_EQ(t::census(1, 0), "1/1/0");
            } else {
                EXPECT_TRUE(t::instances(2, 0).empty());
                EXPECT_EQ(t::census(2, 0), "0/0/0");
                EXPECT_EQ(g.stops, 1u);
                // A request for the dropped handle is refused by the callback.
                auto q = req(1, G.object[0], G.first);
                EXPECT_EQ(g.view.request_cb(1, &q, nullptr), -1);
            }
            EXPECT_TRUE(t::consistent(G.gen, 0));
        });
    }
}

TEST(ExtObjectServer, TheCallbackCopiesAndQueuesToTheApplicationsTask) {
    in_kernel(kGen2, [] {
        make_instances(kGen2, 0, 1);
        std::string seven = "7";
        auto q = with_payload(req(2, 65533, 65434, 4), seven, 0);
        g.sent.clear();
        // The task is not paused, so the command is queued, run and answered before the callback
        // returns.
        EXPECT_EQ(g.view.request_cb(1, &q, nullptr), 0);
        seven = "9";  // the interface's record ends with the callback
        ASSERT_EQ(g.sent.size(), 1u);
        EXPECT_EQ(g.sent[0].code, 0x44);
        EXPECT_EQ(t::resource(2, 0, 65434, 4)->value.real, 7.0);
        EXPECT_EQ(g.view.request_cb(77, &q, nullptr), -1);  // no application of this handle
    });
}

TEST(ExtObjectServer, AFloodOfWritesWhileTheTaskIsBusyIsAnsweredInOrderAndLosesNothing) {
    in_kernel(kGen2, [] {
        make_instances(kGen2, 0, 1);
        constexpr int kWrites = 300;
        g.paused = true;
        for (int k = 0; k < kWrites; ++k) {
            // This string dies at the end of each round, long before the command runs, so a queued
            // command must carry its own copy of the payload.
            std::string value = std::to_string(k) + ".25";
            auto q = with_payload(req(2, 65533, 65434, 4), value, 0);
            // Spreads k over two bytes to give each request its own token, since 300 does not fit
            // into one. 299 becomes 2B 01.
            q.token[0] = uint8_t(k);
            q.token[1] = uint8_t(k >> 8);
            ASSERT_EQ(g.view.request_cb(1, &q, nullptr), 0);
        }
        ASSERT_EQ(g.queued.size(), size_t(kWrites));
        g.sent.clear();
        // Works off the backlog in the order of arrival, freeing each command as rec_enqueue would
        // have done.
        for (multi_app_command *cmd : g.queued) {
            g.view.work(cmd->payload, 0);
            free(cmd->payload);
            free(cmd);
        }
        // The pointers are dangling after the loop and must not stay in the list.
        g.queued.clear();
        ASSERT_EQ(g.sent.size(), size_t(kWrites));
        for (int k = 0; k < kWrites; ++k) EXPECT_EQ(g.sent[k].code, 0x44);
        // The last write wins, so the value is 299.25. A quarter is exact in binary, which allows
        // a plain comparison.
        EXPECT_EQ(t::resource(2, 0, 65434, 4)->value.real, (kWrites - 1) + 0.25);
        // Read back byte-exact.
        ASSERT_EQ(code_of(req(1, 65533, 65434, 4)), 0x45);
        EXPECT_EQ(g.sent[0].payload, std::to_string(kWrites - 1) + ".25");
    });
}

}  // namespace
