// The firmware-update application against the firmware update object and
// the LwM2M application interface on a chip in this process. The session
// is recorded here (URL set, triggers, the wait-for-Update word); the
// session's own tests run it against real servers.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "blv_fota_app.h"
#include "blv_fota_session.h"
#include "blv_print.h"
#include "blv_uart_testing.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "iotapp_test_chip.h"
#include "lwm2m_client_app.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_fw_objects.h"
#include "lwm2m_object_common.h"
#include "lwm2m_objects.h"
#include "lwm2m_std_objects.h"
#include "m2m_core_pending_testing.h"
#include "zvapi_lwm2m.h"

// What the application asks of the session.
namespace {
// Exercises the application from both sides: server requests go to the object's own write and
// execute operations, and session reports go through the exported handle_* functions. The
// session's entry points are defined here as recorders that count triggers and keep the last URL.
// FotaApp::run builds a chip, context and object, starts the application, runs the test body and
// takes everything down in reverse. The recorders and the engine's records outlive a chip, so run
// resets them before each start.
int g_triggers = 0;
std::string g_url;
}  // namespace

extern "C" {
volatile int32_t blv_fota_result = FOTA_UPGRADE_UP_TO_DATE;
volatile int32_t fota_upgrade_result = FOTA_UPGRADE_UP_TO_DATE;
volatile int32_t blv_fota_wait_update = 0;
void at_swmcSessionTrigger(void) { g_triggers++; }
// A null URL is kept as empty text, which looks the same as no URL having been set.
void at_SetfotaURL(const char *url) { g_url = url != nullptr ? url : ""; }
}

namespace {

lwm2m_data_t text(uint16_t id, const std::string &t) {
    lwm2m_data_t d{};
    d.id = id;
    lwm2m_data_encode_counted_string(t.data(), t.size(), &d);
    return d;
}
lwm2m_data_t bytes(uint16_t id, const std::string &t) {
    lwm2m_data_t d{};
    d.id = id;
    lwm2m_data_encode_opaque(reinterpret_cast<const uint8_t *>(t.data()), t.size(), &d);
    return d;
}

class FotaApp : public ::testing::Test {
protected:
    // The object and the context exist only while run executes its body; both belong to that run's
    // chip.
    lwm2m_object_t *o_ = nullptr;
    lwm2m_context_t *c_ = nullptr;
    int user_ = 1;

    // A chip with the firmware update object; `before` runs on the object
    // before the application starts (a state kept from the last run).
    void run(const std::function<void()> &before, const std::function<void()> &body) {
        iotapp_test::run([&](zvmi_test::Env &) {
            lwm2m_client_pending_test::reset();
            m2m_core_pending_test::reset_engine();
            efs_pending_reset();
            g_triggers = 0;
            g_url.clear();
            blv_fota_wait_update = 0;
            c_ = lwm2m_init(&user_);
            ASSERT_NE(c_, nullptr);
            lwm2m_client_app()->context = c_;
            // Clears the block details, so a plain write counts as a single complete block.
            lwm2m_request_call_block1(0, 0, 0, 0);
            o_ = get_object_firmware();
            ASSERT_NE(o_, nullptr);
            ASSERT_EQ(lwm2m_add_object(c_, o_), 0);
            m2m_core_pending_test::open_app_interface();
            // The kept state has to be in the object by now, because fota_init_v2 reads it only
            // once, at its start.
            before();
            // Drops earlier output, so said() shows only what was printed from the application's
            // start onward.
            blv_uart_pending_clear();
            fota_init_v2();
            body();
            // Comes first in the teardown, while the interface is still open. A body that has
            // already deregistered only causes a console message here.
            fota_app_deregister_v2();
            m2m_core_pending_test::reset_engine();
            // The object leaves the context before it is freed, and the context is closed last.
            lwm2m_remove_object(c_, 5);
            free_object_firmware(o_);
            lwm2m_free(o_);
            o_ = nullptr;
            lwm2m_close(c_);
            lwm2m_client_app()->context = nullptr;
        });
    }
    void run(const std::function<void()> &body) {
        run([] {}, body);
    }
    // Reads through the object itself, not the application interface, so it sees what a server
    // would see. It gives -1 when the resource cannot be read as an integer.
    int64_t read_int(uint16_t rid) {
        lwm2m_data_t *d = lwm2m_data_new(1);
        d->id = rid;
        int count = 1;
        int64_t v = -1;
        if (o_->read_op(0, &count, &d, o_) == LWM2M_OBJ_CONTENT) lwm2m_data_decode_int(d, &v);
        // The read operation gets the addresses of both count and d and may change them, so the
        // values it left are the ones freed.
        lwm2m_data_free(count, d);
        return v;
    }
    std::string read_text(uint16_t rid) {
        lwm2m_data_t *d = lwm2m_data_new(1);
        d->id = rid;
        int count = 1;
        // Tells a resource that cannot be read from one that holds empty text.
        std::string s = "<none>";
        if (o_->read_op(0, &count, &d, o_) == LWM2M_OBJ_CONTENT &&
            (d->type == LWM2M_TYPE_STRING || d->type == LWM2M_TYPE_OPAQUE))
            s.assign(reinterpret_cast<const char *>(d->value.buffer.data), d->value.buffer.length);
        lwm2m_data_free(count, d);
        return s;
    }
    // Sets the value without a server write, so the application's flags do not follow. Tests use
    // this to make the object and the application disagree.
    void set_state(int64_t state) {
        lwm2m_data_t d{};
        d.id = 3;
        lwm2m_data_encode_int(state, &d);
        ASSERT_EQ(o_->set_value_op(0, &d, o_), 1);
    }
    // Takes over the buffer of a value made by text() or bytes() and frees it after the write, so
    // the value cannot be used again.
    uint8_t write(lwm2m_data_t d) {
        const uint8_t rc = o_->write_op(0, 1, &d, o_);
        lwm2m_free(d.value.buffer.data);
        return rc;
    }
    // Sends one block of 16 bytes at its matching offset, so block 2 starts at 32. The block
    // details are global and are cleared afterwards, or the next plain write would look like part
    // of this transfer.
    uint8_t push_block(uint32_t num, bool more, const std::string &b) {
        lwm2m_request_call_block1(num, more ? 1 : 0, 16, num * 16);
        const uint8_t rc = write(bytes(0, b));
        lwm2m_request_call_block1(0, 0, 0, 0);
        return rc;
    }
    uint8_t update() { return o_->execute_op(0, 2, nullptr, 0, o_); }
    std::string said() { return blv_uart_pending_text(); }
};

TEST_F(FotaApp, StartingSetsTheNameVersionProtocolsAndPullOnly) {
    run([&] {
        EXPECT_EQ(read_text(6), "BLV_APPFW1");
        EXPECT_EQ(read_text(7), "67");
        EXPECT_EQ(read_int(9), 0);   // no pushed package can be installed
        EXPECT_EQ(read_int(3), 0);
        EXPECT_EQ(g_triggers, 0);
        // The handle is already set, so a second start only prints its message and leaves the
        // resources alone.
        fota_init_v2();
        EXPECT_NE(said().find("FOTA : FOTA APP ALREADY STARTED"), std::string::npos);
        EXPECT_EQ(handle_fw_set_pkg_version_v2("70", 2), 0);
        EXPECT_EQ(read_text(7), "70");
        EXPECT_EQ(handle_fw_set_pkg_version_v2("70", 0), -2);
        EXPECT_EQ(handle_fw_set_pkg_version_v2(nullptr, 2), -2);
    });
}

TEST_F(FotaApp, APackageUriStartsOneSessionThatEndsDownloaded) {
    run([&] {
        const std::string url = "http://10.0.2.2:8080/fota/Packages";
        EXPECT_EQ(write(text(1, url)), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(g_url, url);
        EXPECT_EQ(g_triggers, 1);
        EXPECT_EQ(blv_fota_wait_update, 1);
        // The session reports its download.
        handle_fw_set_state_v2(1);
        EXPECT_EQ(read_int(3), 1);
        handle_fw_set_state_v2(2);
        EXPECT_EQ(read_int(3), 2);
        // Another URI after the download starts nothing.
        g_url.clear();
        write(text(1, "http://10.0.2.2:8080/other/Packages"));
        // The count stays at 1 because on_uri returns early while a download is held.
        EXPECT_EQ(g_triggers, 1);
        EXPECT_EQ(g_url, "");
        // Update lets the waiting session install.
        EXPECT_EQ(update(), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(blv_fota_wait_update, 0);
        EXPECT_EQ(read_int(3), 3);
        EXPECT_EQ(read_int(5), 0);
        // Accepted because the URI set downloaded and the Update set updated.
        handle_update_state_input_v2(1);
        EXPECT_EQ(read_int(3), 0);
        EXPECT_EQ(read_int(5), 1);
    });
}

TEST_F(FotaApp, AUriWhilePullIsNotAllowedStartsNothing) {
    run([&] {
        // Method 1 leaves only push allowed, so on_uri refuses before it touches the URL, the wait
        // word or the trigger.
        handle_fw_set_delivery_method_v2(1);
        EXPECT_EQ(read_int(9), 1);
        // The application's refusal is the server's answer; the object
        // keeps neither the URI nor a new state.
        EXPECT_EQ(write(text(1, "http://10.0.2.2/Packages")), LWM2M_OBJ_NOT_ALLOWED);
        EXPECT_EQ(g_triggers, 0);
        EXPECT_EQ(g_url, "");
        EXPECT_EQ(blv_fota_wait_update, 0);
        EXPECT_EQ(read_text(1), "");
        EXPECT_EQ(read_int(3), 0);
    });
}

TEST_F(FotaApp, UpdateBeforeAnyDownloadLeavesTheDownloadedFlagClear) {
    run([&] {
        set_state(2);   // a server sees Downloaded, the application has nothing
        EXPECT_EQ(update(), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(read_int(3), 3);
        blv_uart_pending_clear();
        // The refusal comes from the clear downloaded flag, even though the object itself already
        // shows Updating.
        handle_update_state_input_v2(1);
        EXPECT_NE(said().find("LWM2M_LOG : setting value is not allowed"), std::string::npos);
        EXPECT_EQ(read_int(3), 3);
    });
}

TEST_F(FotaApp, TheStateKeptFromTheLastRunDecidesTheStart) {
    struct Case {
        int64_t kept;
        int triggers;
        int64_t state, result;
    };
    // The columns are kept state, triggers, final state and result. A kept 1 starts the session
    // once and stays 1; a kept 3 counts as a finished update and ends as state 0 with result 1.
    for (const Case &c : {Case{0, 0, 0, 0}, Case{1, 1, 1, 0}, Case{2, 0, 2, 0}, Case{3, 0, 0, 1}}) {
        SCOPED_TRACE(c.kept);
        run([&] { set_state(c.kept); },
            [&] {
                EXPECT_EQ(g_triggers, c.triggers);
                EXPECT_EQ(read_int(3), c.state);
                EXPECT_EQ(read_int(5), c.result);
            });
    }
}

TEST_F(FotaApp, UpdateResultInputFollowsTheDownloadAndTheUpdate) {
    run([&] {
        blv_uart_pending_clear();
        // Nothing has been downloaded yet, so even a result within the range is turned away.
        handle_update_state_input_v2(5);
        EXPECT_NE(said().find("LWM2M_LOG : setting value is not allowed"), std::string::npos);
        handle_fw_set_state_v2(2);
        // 0 and 10 lie just outside the accepted range of 1 to 9. Neither clears the downloaded
        // flag, which the next step needs.
        handle_update_state_input_v2(0);
        EXPECT_NE(said().find("select proper option"), std::string::npos);
        handle_update_state_input_v2(10);
        // A failure cause right after the download forgets it.
        handle_update_state_input_v2(5);
        EXPECT_EQ(read_int(3), 0);
        EXPECT_EQ(read_int(5), 5);
        blv_uart_pending_clear();
        handle_update_state_input_v2(5);
        EXPECT_NE(said().find("LWM2M_LOG : setting value is not allowed"), std::string::npos);
        // Failed after Update: back to Downloaded.
        handle_fw_set_state_v2(2);
        EXPECT_EQ(update(), LWM2M_OBJ_CHANGED);
        handle_update_state_input_v2(8);
        EXPECT_EQ(read_int(3), 2);
        EXPECT_EQ(read_int(5), 8);
        // Success is only taken after an Update.
        blv_uart_pending_clear();
        // The failure before this cleared updated but kept downloaded, so success gets past the
        // first check and is refused by the last branch.
        handle_update_state_input_v2(1);
        EXPECT_NE(said().find("please enter valid updated result"), std::string::npos);
        EXPECT_EQ(read_int(3), 2);
    });
}

TEST_F(FotaApp, APushedPackageIsStoredWholeAndItsUpdateReportsAFailure) {
    run([&] {
        // Method 2 allows push; the start leaves it forbidden.
        handle_fw_set_delivery_method_v2(2);
        const std::string a(16, 'a'), b(16, 'b'), c = "tail";
        // Blocks with more to follow return 0, and only the last one answers as changed.
        EXPECT_EQ(push_block(0, true, a), 0);
        EXPECT_EQ(push_block(1, true, b), 0);
        EXPECT_EQ(push_block(2, false, c), LWM2M_OBJ_CHANGED);
        auto stored = [] {
            // The buffer of 64 bytes is larger than the 36 expected, so surplus bytes in the file
            // would show up in the comparison.
            std::string s(64, '\0');
            const int fd = efs_open(FOTA_PUSH_FILE, EFS_O_RDONLY, 0);
            if (fd < 0) return std::string("<none>");
            // A failed read gives a negative count, which is raised to 0 so that the text becomes
            // empty.
            s.resize(size_t(std::max<int32_t>(0, efs_read(fd, s.data(), uint32_t(s.size())))));
            efs_close(fd);
            return s;
        };
        EXPECT_EQ(stored(), a + b + c);
        // on_package does not write this state after a good block, so Downloaded comes from the
        // object itself.
        EXPECT_EQ(read_int(3), 2);
        // Nothing installs a pushed file: the update fails, no session runs.
        EXPECT_EQ(update(), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(read_int(3), 0);
        EXPECT_EQ(read_int(5), 8);
        EXPECT_EQ(g_triggers, 0);
        // Pull only again: a push is refused and stores nothing.
        handle_fw_set_delivery_method_v2(0);
        // Removes the earlier package, so that a missing file proves the refused push created
        // none.
        ASSERT_EQ(efs_unlink(FOTA_PUSH_FILE), 0);
        EXPECT_EQ(push_block(0, false, a), LWM2M_OBJ_NOT_ALLOWED);
        EXPECT_EQ(stored(), "<none>");
        EXPECT_EQ(read_int(3), 0);
    });
}

// Another application in the firmware-update application's place that
// refuses what it observes.
void refuse(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Object_Info_v2_t *, int32_t *status) {
    if (status != nullptr) *status = -1;
}

TEST_F(FotaApp, AnUpdateTheApplicationRefusesIsRefusedToTheServer) {
    run([&] {
        // Makes way for the refusing application, so its answer alone decides what the server
        // gets.
        fota_app_deregister_v2();
        zvapi_Net_LWM2M_App_Handle_t h = 0;
        ASSERT_EQ(zvapi_Net_LWM2M_Register_App(&h), ZVAPI_OK);
        zvapi_Net_LWM2M_Id_Info_v2_t id{nullptr,
                                        ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E | ZVAPI_LWM2M_RESOURCE_ID_E,
                                        5, 0, 2};
        zvapi_Net_LWM2M_Obj_Info_v2_t observed{1, &id};
        ASSERT_EQ(zvapi_Net_LWM2M_Observe_v2(h, refuse, &observed), ZVAPI_OK);
        set_state(2);
        EXPECT_EQ(update(), LWM2M_OBJ_NOT_ALLOWED);
        // A refused Update leaves the object in Downloaded instead of moving it to Updating.
        EXPECT_EQ(read_int(3), 2);
        EXPECT_EQ(blv_fota_wait_update, 0);
        EXPECT_EQ(zvapi_Net_LWM2M_DeRegister_App(h), ZVAPI_OK);
    });
}

}  // namespace
