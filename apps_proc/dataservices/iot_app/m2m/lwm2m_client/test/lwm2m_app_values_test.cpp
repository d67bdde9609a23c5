// Applications' reads and writes of standard values through the client:
// an object with value operations serves one resource through them (the
// Firmware Update object), the Device object takes identity texts through
// its own update and is read whole.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "efs_pending_testing.h"
#include "iotapp_test_chip.h"
#include "lwm2m_client_app.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_device_object.h"
#include "lwm2m_fw_objects.h"
#include "lwm2m_std_objects.h"
#include "m2m_core_pending_testing.h"
#include "zvapi_lwm2m.h"

namespace {

// The three bits together address one value. The whole-instance read in the device test builds its
// own mask without the resource bit.
constexpr uint8_t kOneResource = ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E | ZVAPI_LWM2M_RESOURCE_ID_E;

// Each test body runs inside run(), which brings up a client context and one registered
// application handle. The helpers then go through the public Set and Get calls with that handle,
// so what a test sees is what an application would see. c_ and h_ are usable only while the body
// runs.
class AppValues : public ::testing::Test {
protected:
    lwm2m_context_t *c_ = nullptr;
    zvapi_Net_LWM2M_App_Handle_t h_ = 0;
    // Only its address matters: it is handed to lwm2m_init as the user pointer.
    int user_ = 1;

    // The order matters: engine and file state are reset before the context is made, and the
    // context is published in lwm2m_client_app() before the application interface opens and the
    // handle is registered. A fatal assertion inside body returns from body alone, so the teardown
    // after it still runs.
    void run(const std::function<void()> &body) {
        iotapp_test::run([&](zvmi_test::Env &) {
            lwm2m_client_pending_test::reset();
            m2m_core_pending_test::reset_engine();
            efs_pending_reset();
            c_ = lwm2m_init(&user_);
            ASSERT_NE(c_, nullptr);
            lwm2m_client_app()->context = c_;
            m2m_core_pending_test::open_app_interface();
            // The tests judge results by return codes and by reading back, so the callback ignores
            // its request and answers 0.
            auto quiet = [](zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Server_Request_t *, void *) -> int32_t {
                return 0;
            };
            ASSERT_EQ(zvapi_Net_LWM2M_Register_App_Cb(&h_, nullptr, quiet), ZVAPI_OK);
            body();
            // The engine is reset while the context still exists, then the context is closed, and
            // the shared pointer is cleared so that nothing finds a closed context through it.
            m2m_core_pending_test::reset_engine();
            lwm2m_close(c_);
            lwm2m_client_app()->context = nullptr;
        });
    }

    // One resource of instance 0 as the application reads it: its text, or
    // "failed N".
    std::string get_text(uint16_t object, uint16_t resource) {
        // One entry with no successor asks for instance 0. Both structures live on the stack and
        // serve this one call.
        zvapi_Net_LWM2M_Id_Info_v2_t e{nullptr, kOneResource, object, 0, resource};
        zvapi_Net_LWM2M_Obj_Info_v2_t req{1, &e};
        zvapi_Net_LWM2M_Object_Info_v2_t *info = nullptr;
        const zvapi_Status_t rc = zvapi_Net_LWM2M_Get_v2(h_, &req, &info);
        // A return of -1 becomes "failed -1", the text the tests expect for an unknown resource or
        // object. No result is read or freed on this path.
        if (rc != ZVAPI_OK) return "failed " + std::to_string(rc);
        // "?" survives when the call succeeds but yields no resource, another resource id or a
        // value that is not a string, which keeps those cases apart from an empty text.
        std::string out = "?";
        const zvapi_Net_LWM2M_Resource_Info_t *r = info->instance_info->resource_info;
        if (r != nullptr && r->resource_ID == resource && r->value.type == LWM2M_TYPE_STRING)
            out.assign(reinterpret_cast<const char *>(r->value.value.buffer.data), r->value.value.buffer.length);
        // The text has been copied into out by its length, so the result can be released before
        // returning.
        zvapi_Net_LWM2M_Free_Object_Info_v2(info);
        return out;
    }
    // Wraps one value as one resource of instance 0 of one object. The type is given both in the
    // resource entry and inside the value, and the two are kept equal here.
    zvapi_Status_t set(uint16_t object, uint16_t resource, const lwm2m_data_t &value) {
        zvapi_Net_LWM2M_Resource_Info_t r{};
        r.resource_ID = resource;
        r.type = value.type;
        r.value = value;
        zvapi_Net_LWM2M_Instance_Info_v2_t inst{nullptr, 0, 1, &r};
        zvapi_Net_LWM2M_Object_Info_v2_t info{nullptr, object, 1, &inst};
        return zvapi_Net_LWM2M_Set_v2(h_, &info);
    }
    // The buffer points at the caller's characters without copying them, so they must outlive the
    // Set call; the tests pass literals. The length leaves out the terminator: "2.1" gives 3.
    static lwm2m_data_t text(const char *t) {
        lwm2m_data_t d{};
        d.type = LWM2M_TYPE_STRING;
        d.value.buffer = {uint32_t(strlen(t)), reinterpret_cast<uint8_t *>(const_cast<char *>(t))};
        return d;
    }
    static lwm2m_data_t integer(int64_t v) {
        lwm2m_data_t d{};
        d.type = LWM2M_TYPE_INTEGER;
        d.value.integer = v;
        return d;
    }
};

// Texts written to the Firmware Update object must read back unchanged, and refused writes must
// leave the earlier text in place. get_value_op is checked first because the test is about objects
// that have such operations.
TEST_F(AppValues, AnObjectsValueOperationsServeOneResource) {
    run([&] {
        lwm2m_object_t *fw = get_object_firmware();
        ASSERT_NE(fw, nullptr);
        ASSERT_NE(fw->get_value_op, nullptr);
        ASSERT_EQ(lwm2m_add_object(c_, fw), 0);
        EXPECT_EQ(set(5, 6, text("modem-pkg")), ZVAPI_OK);   // package name
        EXPECT_EQ(get_text(5, 6), "modem-pkg");
        EXPECT_EQ(set(5, 7, text("2.1")), ZVAPI_OK);         // package version
        EXPECT_EQ(get_text(5, 7), "2.1");
        // values the object refuses leave it as it was
        EXPECT_EQ(set(5, 3, integer(99)), ZVAPI_ERROR);       // no such state
        EXPECT_EQ(set(5, 6, integer(4)), ZVAPI_ERROR);        // a name is a text
        // The integer 4 was refused for the name, so the text from the first write is still there.
        EXPECT_EQ(get_text(5, 6), "modem-pkg");
        EXPECT_EQ(get_text(5, 40), "failed -1") << "a resource the object does not have";
        EXPECT_EQ(get_text(9, 0), "failed -1") << "an object the client does not have";
        // The object leaves the context's list before its memory goes, so the context keeps no
        // pointer to it. Its contents are released first, then the structure itself.
        lwm2m_remove_object(c_, 5);
        free_object_firmware(fw);
        lwm2m_free(fw);
    });
}

// The Device object accepts a text for resource 0 and refuses an integer there. A second read then
// names only the object and instance, to show that the answer covers the instance and not one
// value.
TEST_F(AppValues, TheDeviceObjectTakesTextsThroughItsUpdateAndIsReadWhole) {
    run([&] {
        lwm2m_object_t *dev = get_object_device();
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(lwm2m_add_object(c_, dev), 0);
        EXPECT_EQ(set(3, 0, text("Maker")), ZVAPI_OK);
        EXPECT_EQ(get_text(3, 0), "Maker");
        EXPECT_EQ(set(3, 0, integer(7)), ZVAPI_ERROR);
        // the whole instance: every resource the object reads
        zvapi_Net_LWM2M_Id_Info_v2_t e{nullptr, ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E, 3, 0, 0};
        // Since the mask in e has no resource bit, its final 0 does not narrow the read to
        // resource 0.
        zvapi_Net_LWM2M_Obj_Info_v2_t req{1, &e};
        zvapi_Net_LWM2M_Object_Info_v2_t *info = nullptr;
        ASSERT_EQ(zvapi_Net_LWM2M_Get_v2(h_, &req, &info), ZVAPI_OK);
        // At least four resources must come back although the test wrote just one, so the rest
        // come from the object itself.
        EXPECT_GT(info->instance_info->no_resources, 3);
        zvapi_Net_LWM2M_Free_Object_Info_v2(info);
        lwm2m_remove_object(c_, 3);
        // The timers are stopped before the object is freed, so none is left running for an object
        // that is gone.
        stop_device_obj_timers();
        free_object_device(dev);
        lwm2m_free(dev);
    });
}

}  // namespace
