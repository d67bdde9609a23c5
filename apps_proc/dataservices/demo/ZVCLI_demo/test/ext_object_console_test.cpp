// The extensible-object groups typed as a console user would, with the demo
// tasks running the queued work against a recording application interface:
// lifecycle, client configuration and the rows that work at once.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "blv_uart_testing.h"
#include "ext_object_testing.h"
#include "ext_object_test_app.h"
#include "multi_app.h"
#include "multi_app_testing.h"
#include "zvcli.h"
#include "zvrt.h"
#include "zvrt_test_util.h"

namespace {

namespace t = ext_object_testing;

// The text builds up until it is cleared, so printed() also finds lines of earlier commands. Tests
// that expect a line to be absent, or that look for one printed before, clear it first.
std::string out() { return blv_uart_pending_text(); }
bool printed(const std::string &s) { return out().find(s) != std::string::npos; }

// Waits for both demo tasks to have an empty queue and no work in hand. An empty queue alone would
// not do, as the last item may still be running. It gives up silently after 200 rounds of one
// tick, and the expectations that follow then show what is missing.
void settle() {
    for (int i = 0; i < 200; ++i) {
        if (multi_app_testing_queued(0) == 0 && multi_app_testing_queued(1) == 0 && multi_app_testing_busy(0) == 0 &&
            multi_app_testing_busy(1) == 0)
            return;
        zvrt_thread_sleep_ticks(1);
    }
}

// Types "name words..." on the generation's group and lets the tasks run
// what it queued; the row's result.
int32_t type(int gen, const std::string &line) {
    // The line is cut at single spaces, so two in a row would make an empty word. The parameters
    // keep pointers into these strings, so the vector must stay unchanged until the handler has
    // returned.
    std::vector<std::string> words;
    for (size_t at = 0; at < line.size();) {
        const size_t end = line.find(' ', at);
        words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    const zvcli_command_row *row = t::row(gen, words[0].c_str());
    EXPECT_NE(row, nullptr) << words[0];
    // An ASSERT cannot be used in a function that returns a value, hence the check by hand before
    // row is used.
    if (row == nullptr) return -1;
    std::vector<zvcli_parameter> params;
    // Starts at 1, as the row's name is not one of its parameters. "initapp -app 0" passes two:
    // "-app", which is no number, and "0" with the value 0.
    for (size_t i = 1; i < words.size(); ++i) {
        zvcli_parameter p{const_cast<char *>(words[i].c_str()), 0, 0};
        p.value_valid = zvcli_parse_integer(p.text, &p.value);
        params.push_back(p);
    }
    // The result is what the row itself returned. The outcome of queued work shows only in the
    // console text and the recorded state, which are complete once settle() is through.
    const int32_t r = row->handler(uint32_t(params.size()), params.empty() ? nullptr : params.data());
    settle();
    return r;
}

// Runs a test body in the kernel with the groups of both generations registered and the tasks
// started. The recorder goes in before anything can call the application interface. State is
// dropped both before and after, so that neither an earlier test nor this one leaks into the next.
// A failed ASSERT leaves only the lambda, so the clean-up still runs.
template <typename F>
void session(F &&f) {
    t::reset();
    multi_app_testing_forget();
    blv_uart_pending_clear();
    zvrt_test::in_os_kernel(
        [&] {
            t::use_recorder();
            ext_obj_register_cli();
            ext_obj_register_cli_v2();
            ASSERT_EQ(zvcli_demo_start_tasks(), 0);
            settle();
            f();
        },
        10);
    multi_app_testing_forget();
    t::reset();
}

TEST(ExtObjectLifecycle, ASecondInitappLeavesTheRegistration) {
    session([] {
        EXPECT_EQ(type(2, "initapp -app 0"), 0);
        EXPECT_TRUE(printed("Application 1 registered successfully.")) << out();
        // The repeat also returns 0, so only the text tells it from the first registration.
        // Applications count from 0 on the command line and from 1 in the messages.
        EXPECT_EQ(type(2, "initapp -app 0"), 0);
        EXPECT_TRUE(printed("Application 1 already registered.")) << out();
        // Without the -app pair the row refuses with 2.
        EXPECT_EQ(type(2, "initapp"), 2);
    });
}

TEST(ExtObjectLifecycle, ACommandForAnApplicationWithoutInitappQueuesNothing) {
    session([] {
        // The row returns 0 although it does nothing, so the test relies on the refusal message
        // and on the missing "created" line.
        EXPECT_EQ(type(2, "create_obj -app 0"), 0);
        EXPECT_TRUE(printed("Application 1 not registerd ")) << out();
        EXPECT_FALSE(printed("Object 65533 created.")) << out();
        EXPECT_EQ(type(1, "create_obj -app 1"), 0);
        EXPECT_TRUE(printed("Application 2 not registerd ")) << out();
    });
}

TEST(ExtObjectLifecycle, ObjectsStayAndInstancesGoWithTheRegistration) {
    session([] {
        type(2, "initapp -app 0");
        type(2, "create_obj -app 0");
        EXPECT_TRUE(printed("Object 65533 created.")) << out();
        type(2, "create_obj_inst -app 0 0");
        type(2, "create_obj_inst -app 0 0");
        EXPECT_TRUE(printed("Object instance 65435 created successfully for object 65533")) << out();
        type(2, "create_obj -app 0");  // refused without a message
        // Still the two instances made before, so the repeated create_obj did not disturb the
        // object. Ids in this generation start at 65434 and the lowest free one is taken first.
        EXPECT_EQ(t::instances(2, 0), (std::vector<uint16_t>{65434, 65435}));
        type(2, "deinitapp -app 0");
        EXPECT_TRUE(printed("Application 1 de-registered. successfully")) << out();
        EXPECT_TRUE(t::instances(2, 0).empty());
        type(2, "initapp -app 0");
        type(2, "create_obj_inst -app 0 0");
        // No create_obj was typed after the second initapp: the object outlived the registration.
        // The numbering starts at 65434 again because both old instances are gone.
        EXPECT_EQ(t::instances(2, 0), (std::vector<uint16_t>{65434}));
    });
}

TEST(ExtObjectLifecycle, DeletionOnResourceLevelIsRefusedAndDeletesNothing) {
    session([] {
        type(1, "initapp -app 0");
        type(1, "create_obj -app 0");
        type(1, "create_obj_inst -app 0 0");
        // The function is called directly with a target that also carries the resource flag.
        // instanceId stays 0 from the initialiser, which names the existing instance, so the
        // refusal is due to the resource level alone.
        ext_obj_cmd_params p{};
        p.app_id = 0;
        p.target.flag = ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E | ZVAPI_LWM2M_RESOURCE_ID_E;
        p.target.objectId = 1001;
        p.target.resourceId = 9;
        EXPECT_EQ(ext_object_app_delete_instance(&p), -1);
        EXPECT_TRUE(printed("Deletion on resource level not allowed ")) << out();
        EXPECT_EQ(t::instances(1, 0), std::vector<uint16_t>{0});
        // The same instance goes once the target ends at instance level, which shows that the
        // refusal left it fully usable.
        type(1, "delete_obj_inst -app 0 0 0");
        EXPECT_TRUE(printed("Instance 0 deleted for object 1001 ")) << out();
        EXPECT_TRUE(t::instances(1, 0).empty());
    });
}

TEST(ExtObjectLifecycle, ARefusedCreationLeavesNoTrace) {
    session([] {
        type(2, "initapp -app 1");
        type(2, "create_obj -app 1");
        type(2, "create_obj_inst -app 1 0");
        ext_obj_cmd_params_v2 p{};
        p.app_id = 1;
        p.target.flag = ZVAPI_LWM2M_OBJECT_ID_E;
        p.target.objectId = 65534;
        // From here the recorder answers -7, so the creation fails in the interface call and not
        // in the checks made before it.
        t::set_result(-7);
        EXPECT_EQ(ext_object_app_create_instance_v2(&p), -7);
        EXPECT_TRUE(printed("Object instance not created.Error is -7")) << out();
        t::set_result(0);
        EXPECT_EQ(ext_object_app_create_instance_v2(&p), 0);
        // The retry gets 65435, the very next id, so the failed attempt did not use up a slot. The
        // new instance also has its default resource instance.
        EXPECT_EQ(t::instances(2, 1), (std::vector<uint16_t>{65434, 65435}));
        EXPECT_EQ(t::res_insts(2, 1, 65435), "1=PIR");
    });
}

TEST(ExtObjectLifecycle, AnObjectParameterOtherThanZeroIsDroppedWithoutAConsoleLine) {
    session([] {
        type(2, "initapp -app 0");
        type(2, "create_obj -app 0");
        // Cleared so that the absence checked below concerns only the next command.
        blv_uart_pending_clear();
        EXPECT_EQ(type(2, "create_obj_inst -app 0 1"), 0);
        EXPECT_TRUE(t::instances(2, 0).empty());
        EXPECT_FALSE(printed("Object instance")) << out();
        // Both a number out of range and a word that is no number give 2, and neither reaches the
        // interface: the list of requests is still empty until the valid 1 adds one.
        EXPECT_EQ(type(2, "stop_lwm2m -app 0 3"), 2);
        EXPECT_EQ(type(2, "stop_lwm2m -app 0 x"), 2);
        EXPECT_TRUE(printed("wrong parameter")) << out();
        EXPECT_TRUE(t::config_requests().empty());
        EXPECT_EQ(type(2, "stop_lwm2m -app 0 1"), 0);
        EXPECT_EQ(t::config_requests(), std::vector<std::string>{"type=6"});
    });
}

TEST(ExtObjectConfig, ConfigclientNeedsUriApnAndModeAndDefaultsTheModeToThree) {
    session([] {
        type(1, "initapp -app 0");
        // The mode is missing here, and the row refuses even though the message speaks of uri and
        // apn. The recorded mode stays -1, its value before any configuration.
        EXPECT_EQ(type(1, "configclient -app 0 coap://127.0.0.1:5683 apn"), 2);
        EXPECT_TRUE(printed("uri/apn value passed is NULL")) << out();
        EXPECT_EQ(t::client_config_mode(), -1);
        // A mode that is no number falls back to 3, whereas the explicit 0 further down is kept,
        // so zero does not count as missing.
        EXPECT_EQ(type(1, "configclient -app 0 coap://127.0.0.1:5683 apn none"), 0);
        EXPECT_EQ(t::client_config_mode(), 3);
        EXPECT_TRUE(printed("Security Mode :3 ")) << out();
        // One request after two rows: the refused one handed nothing over.
        EXPECT_EQ(t::config_requests().size(), 1u);
        EXPECT_EQ(type(1, "configclient -app 0 coap://127.0.0.1:5683 apn 0"), 0);
        EXPECT_EQ(t::client_config_mode(), 0);
    });
}

TEST(ExtObjectConfig, BootstrapValuesAreCollectedAndHandedOverAtTheEndMark) {
    session([] {
        type(2, "initapp -app 0");
        EXPECT_EQ(type(2, "config_bootstrap_info -app 0 /0/0/0 coap://127.0.0.1:5683"), 0);
        EXPECT_TRUE(printed("New object 0 Add")) << out();
        // Refusals come in two kinds: 1 for a value, resource or path that does not fit, 2 for an
        // object outside 0 to 2. None of them ends the collection.
        EXPECT_EQ(type(2, "config_bootstrap_info -app 0 /0/0/2 x"), 1);
        EXPECT_TRUE(printed("/0/0/2 should be set as integar.")) << out();
        EXPECT_EQ(type(2, "config_bootstrap_info -app 0 /1/0/6 5"), 0);
        EXPECT_TRUE(printed("resource /1/0/6:5  ")) << out();
        EXPECT_EQ(type(2, "config_bootstrap_info -app 0 /3/0/0 1"), 2);
        EXPECT_TRUE(printed("only 0(security object) or 1(server object) or 2(acl object) are support")) << out();
        EXPECT_EQ(type(2, "config_bootstrap_info -app 0 /0/0/4 1"), 1);
        EXPECT_TRUE(printed("Don't support resource /0/0/4.")) << out();
        EXPECT_EQ(type(2, "config_bootstrap_info -app 0 /2/0/2/1/7 1"), 1);
        EXPECT_TRUE(printed("wrong URI parameter")) << out();
        // Only the two accepted values were kept out of the six rows typed so far.
        EXPECT_EQ(t::bootstrap_paths(), "/0/0/0,/1/0/6");
        EXPECT_EQ(type(2, "config_bootstrap_info -app 0 /2/0/2/1 5"), 0);
        EXPECT_EQ(type(2, "config_bootstrap_info -app 0 /2/0/2/2 6"), 0);
        // The extra 1 at the end is the end mark that hands everything over. This row also sets
        // instance 1 again, so its 7 replaces the earlier 5 and the resource arrives as 1=7,2=6.
        EXPECT_EQ(type(2, "config_bootstrap_info -app 0 /2/0/2/1 7 1"), 0);
        ASSERT_EQ(t::config_requests().size(), 1u);
        // The record for /1/0/6 shows that the 5 typed for it was turned into the boolean 1.
        EXPECT_EQ(t::config_requests()[0],
                  "type=3 /0/0/0:s:coap://127.0.0.1:5683|/1/0/6:b:1|/2/0/2:m:1=7,2=6");
        EXPECT_TRUE(printed("Application 0: configure bootstrap info successfully.")) << out();
        // The handover empties the collection, which is why the next value announces object 0 as
        // new once more.
        EXPECT_EQ(t::bootstrap_paths(), "");
        blv_uart_pending_clear();
        EXPECT_EQ(type(2, "config_bootstrap_info -app 0 /0/0/10 101"), 0);
        EXPECT_TRUE(printed("New object 0 Add")) << out();
    });
}

TEST(ExtObjectDirectRows, ReadWriteExecuteAndResourceInstancesWorkAtOnce) {
    session([] {
        type(2, "initapp -app 0");
        type(2, "create_obj -app 0");
        type(2, "create_obj_inst -app 0 0");
        type(2, "create_obj_inst -app 0 0");
        blv_uart_pending_clear();
        EXPECT_EQ(type(2, "read -app 0 65533"), 0);
        const std::string all = out();
        size_t headers = 0;
        // Counts the headers by searching again from one character after each hit. Without an
        // instance id the read covers both instances, and each header shows -1 in the place of the
        // id.
        for (size_t at = 0; (at = all.find("Read on / 65533 / -1 ", at)) != std::string::npos; ++at) ++headers;
        EXPECT_EQ(headers, 2u) << all;
        EXPECT_TRUE(printed("Resource 1 : Value Celcius ")) << all;
        EXPECT_EQ(type(2, "write -app 0 65533 65434 4 7"), 0);
        EXPECT_EQ(t::resource(2, 0, 65434, 4)->value.real, 7.0);
        EXPECT_TRUE(printed("Resource 4 : Value 7 ")) << out();
        // A refused write still returns 0; the message is the only sign of it.
        EXPECT_EQ(type(2, "write -app 0 65533 65434 0 7"), 0);
        EXPECT_TRUE(printed("Write on resource 0 not allowed")) << out();
        // Resources 4 and 5 are set to 1 and 2 first, so that the execute has something to show:
        // afterwards 2 and 3 hold these same values, where a new instance has 10 and 40.
        type(2, "write -app 0 65533 65434 4 1");
        type(2, "write -app 0 65533 65434 5 2");
        EXPECT_EQ(type(2, "execute -app 0 65533 65434 6"), 0);
        EXPECT_EQ(t::resource(2, 0, 65434, 2)->value.real, 1.0);
        EXPECT_EQ(t::resource(2, 0, 65434, 3)->value.real, 2.0);
        EXPECT_EQ(type(2, "read -app 0 65533 65434 7"), 0);
        EXPECT_TRUE(printed("Read on / 65533 / 65434 / 7")) << out();
        // 65499 names no instance, so this again is a message with the result 0.
        EXPECT_EQ(type(2, "read -app 0 65533 65499"), 0);
        EXPECT_TRUE(printed("Not a valid instance id.")) << out();
        // The words after the application are object, instance, resource, resource instance and
        // value. The new 3=44 joins the default 1=5, and the delete then takes away instance 1
        // only.
        EXPECT_EQ(type(2, "res_inst_create -app 0 65533 65434 9 3 44"), 0);
        EXPECT_EQ(t::res_insts(2, 0, 65434), "1=5,3=44");
        EXPECT_EQ(type(2, "res_inst_delete -app 0 65533 65434 9 1"), 0);
        EXPECT_EQ(t::res_insts(2, 0, 65434), "3=44");

        type(2, "initapp -app 1");
        type(2, "create_obj -app 1");
        type(2, "create_obj_inst -app 1 0");
        // A text value is cut to four characters, so ABCDEFG is stored as ABCD.
        EXPECT_EQ(type(2, "res_inst_create -app 1 65534 65434 65534 2 ABCDEFG"), 0);
        EXPECT_EQ(t::res_insts(2, 1, 65434), "1=PIR,2=ABCD");
        EXPECT_EQ(type(2, "execute -app 1 65534 65434 65530"), 0);
        // The execute sets 65529 to 0; a new instance starts with 5 there.
        EXPECT_EQ(t::resource(2, 1, 65434, 65529)->value.integer, 0);
    });
}

TEST(ExtObjectDirectRows, DisplayTemplatePrintsBothObjectsTables) {
    session([] {
        // No initapp is typed in this test, so the tables must print without a registered
        // application. The second clear keeps the text of generation 1 from satisfying the checks
        // on generation 2.
        blv_uart_pending_clear();
        EXPECT_EQ(type(1, "display_template"), 0);
        EXPECT_TRUE(printed("Object id is 1001 ")) << out();
        EXPECT_TRUE(printed("9        Sensor values              Multiple       No       ")) << out();
        EXPECT_TRUE(printed("Object id is 1002 ")) << out();
        EXPECT_TRUE(printed("0        Digital Input state         Single         Yes      ")) << out();
        blv_uart_pending_clear();
        EXPECT_EQ(type(2, "display_template"), 0);
        EXPECT_TRUE(printed("Object id is 65533 ")) << out();
        EXPECT_TRUE(printed("Object id is 65534 ")) << out();
        EXPECT_TRUE(printed("65528        Digital Input state         Single         Yes      ")) << out();
        EXPECT_TRUE(printed("65534        Supported sensor types      Multiple       No       ")) << out();
        EXPECT_TRUE(printed("65530    Digital Input counter reset     Single         No       ")) << out();
    });
}

// The server's side writes the whole multiple resource as pairs {1: k,
// 2: k} on a task while the console's rows add and remove resource
// instance 3 of the same instance: every snapshot taken under the
// application's lock sees a pair written whole.
struct Stress {
    // Set by the console side and read by the writer before each pass; atomic because two threads
    // use it.
    std::atomic<bool> stop{false};
    // Counts finished writes, so that the test can tell a quiet run from one in which the writer
    // never got going.
    std::atomic<uint32_t> writes{0};
};

TEST(ExtObjectDirectRows, ConsoleRowsAndServerWritesOnOneResourceNeverSeeAHalfWrite) {
    session([] {
        type(1, "initapp -app 0");
        type(1, "create_obj -app 0");
        type(1, "create_obj_inst -app 0 0");
        // Static because the thread's entry is a lambda without captures and can reach no local
        // variable. The fields are set by hand since a static keeps its values if the test is
        // repeated.
        static Stress stress;
        stress.stop = false;
        stress.writes = 0;
        zvrt_thread_attr attr;
        zvrt_thread_attr_init(&attr);
        zvrt_thread_attr_set_name(&attr, "server writes");
        zvrt_thread_attr_set_priority(&attr, 150);
        zvrt_thread_attr_set_stack_size(&attr, 16384);
        zvrt_thread writer = nullptr;
        ASSERT_EQ(zvrt_thread_create(&writer, &attr,
                                     [](void *) {
                                         // k runs from 0 to 199 and starts over. Both children get
                                         // the same k, so any snapshot with two different numbers
                                         // has caught a write half done.
                                         for (uint16_t k = 0; !stress.stop; k = uint16_t((k + 1) % 200)) {
                                             lwm2m_data_t children[2] = {};
                                             for (int i = 0; i < 2; ++i) {
                                                 children[i].type = LWM2M_TYPE_INTEGER;
                                                 children[i].id = uint16_t(i + 1);
                                                 children[i].value.integer = k;
                                             }
                                             lwm2m_data_t whole{};
                                             whole.type = LWM2M_TYPE_MULTIPLE_RESOURCE;
                                             whole.id = 9;
                                             whole.value.children.count = 2;
                                             whole.value.children.array = children;
                                             // The final 2 asks for an update and not a
                                             // replacement, so resource instance 3, which the
                                             // console rows add, is not dropped by the write. A
                                             // failed write aborts the run at once.
                                             if (t::write_multiple(1, 0, 0, &whole, 65529, 2) != 0x44) abort();
                                             ++stress.writes;
                                             // A tick of sleep after every seventh value lets the
                                             // console side get on with its rows.
                                             if (k % 7 == 0) zvrt_thread_sleep_ticks(1);
                                         }
                                     },
                                     nullptr),
                  0);
        uint32_t torn = 0;
        for (int round = 0; round < 300; ++round) {
            if (round % 10 == 0) zvrt_thread_sleep_ticks(1);
            // Even rounds add resource instance 3 and odd rounds delete it, so the list changes
            // length while the writer works on it.
            type(1, round % 2 == 0 ? "res_inst_create -app 0 1001 0 9 3 4" : "res_inst_delete -app 0 1001 0 9 3");
            struct Snap {
                std::string text;
            } snap;
            // The text is copied under the application's lock and taken apart afterwards. Reading
            // without the lock could show a half-written pair that the code under test never
            // exposes to a lock holder.
            t::with_lock(1, 0, [](void *arg) { static_cast<Snap *>(arg)->text = t::res_insts(1, 0, 0); }, &snap);
            const size_t a = snap.text.find("1="), b = snap.text.find(",2=");
            // Until the first server write the list holds only the default 1=5, so there is no
            // pair to compare.
            if (a == std::string::npos || b == std::string::npos) continue;
            // With "1=17,2=17,3=4", a is 0 and b is 4, so one is the two characters from position
            // 2 and two is those from position 7 up to the next comma. If no comma follows, the
            // length becomes huge and substr stops at the end of the text.
            const std::string one = snap.text.substr(a + 2, b - a - 2);
            const std::string two = snap.text.substr(b + 3, snap.text.find(',', b + 3) - b - 3);
            if (one != two) ++torn;
        }
        stress.stop = true;
        for (int i = 0; i < 100 && stress.writes == 0; ++i) zvrt_thread_sleep_ticks(1);
        zvrt_thread_sleep_ticks(2);
        EXPECT_EQ(torn, 0u);
        // Without a single write the zero above would prove nothing.
        EXPECT_GT(stress.writes.load(), 0u);
    });
}

}  // namespace
