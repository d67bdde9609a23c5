// Attach, detach, reference counts and version checks against test drivers.
#include "dal.h"

#include <gtest/gtest.h>

#include <functional>

#include "devcfg_builder.h"
#include "memheap.h"
#include "sim_chip.h"
#include "sim_hw_model.h"
#include "sim_kernel.h"
#include "zv_kernel_test.h"

namespace {

// Exercises attach, detach, reference counts, property lookup, version checks and the registry
// with two test drivers inside the simulated kernel. The widget driver allocates a client context
// per attach and counts its callbacks in g_w; the gadget driver shares one static context among
// its clients. The fixture maps a register that selects the test database, and run() brackets each
// body with framework init, registration of the driver list, its removal and framework deinit.
// Driver state sits in globals that outlive a run(), so SetUp() restores the widget's before each
// test.
class version_reg : public SimDevice {
public:
    // Bits 31..16 are 0x2013, the chip number of the first k_select entry, so lookups use k_db.
    // With another chip number here the tests would not find their properties.
    uint32_t read32(uint32_t) override { return 0x20130100u; }
    void write32(uint32_t, uint32_t) override {}
};

constexpr dal_device_id k_widget_a = 0x2000A01;
constexpr dal_device_id k_widget_b = 0x2000A02;
constexpr dal_device_id k_props_only = 0x2000A03;
constexpr dal_device_id k_unknown = 0x2000AFF;

// A driver with one heap client context per attach and two devices.
struct widget_counts {
    int driver_init, driver_deinit, init, deinit;
    // widget_init() returns this value as it stands, so a test sets it to make Init fail.
    dal_result init_result;
    uint32_t version;
    uint32_t seen_number;   // a property read in Init
};
widget_counts g_w;

// The extra word makes this larger than a bare dal_device_ctx, so the driver context must carry
// sizeof(widget_dev) as its device size; the gadget driver covers the plain size.
struct widget_dev {
    dal_device_ctx base;
    uint32_t extra;
};
widget_dev g_widget_devs[2];
dal_driver_ctx g_widget_drv;

dal_result widget_attach(const char *name, dal_device_id id, dal_device_handle *out);

uint32_t widget_detach(dal_device_handle h) {
    dal_client_ctx *c = h->client;
    const uint32_t left = dal_fw_release(c);
    // The handle is a member of the client context, so it dies with it. Each attach made its own
    // context holding one reference, hence one detach per handle reaches zero here.
    if (left == 0) sys_free(c);
    return left;
}
dal_result widget_init(dal_device_handle h) {
    ++g_w.init;
    // Comes before the lookup below, which reads the device's props.
    dal_std_fetch_props(h);
    dal_prop_value v{};
    // A failed lookup leaves seen_number unchanged and does not make Init fail; the result depends
    // on init_result alone.
    if (dal_sys_get_property_value(&dal_handle_device(h)->props, "Number", 0, &v) == 0) {
        g_w.seen_number = v.val.number;
    }
    return g_w.init_result;
}
dal_result widget_deinit(dal_device_handle) {
    ++g_w.deinit;
    return DAL_SUCCESS;
}
dal_result widget_info(dal_device_handle, dal_device_info *info, uint32_t) {
    // Reports the version that the running test chose, which is how VersionCheck presents devices
    // of different versions.
    info->version = g_w.version;
    return DAL_SUCCESS;
}

constexpr dal_interface k_widget_iface = {widget_attach, widget_detach, widget_init, widget_deinit,
                                          dal_std_open,  dal_std_close, widget_info,
                                          dal_std_power_event, dal_std_sys_request};

// A non-null name takes precedence and id is then ignored. Each call allocates a zeroed context,
// binds it to the device through the framework and publishes the handle inside it; when binding
// fails the context is freed and *out is not written.
dal_result widget_attach(const char *name, dal_device_id id, dal_device_handle *out) {
    auto *c = static_cast<dal_client_ctx *>(sys_calloc(1, sizeof(dal_client_ctx)));
    const dal_result r = name != nullptr ? dal_fw_attach_to_string_device(name, &g_widget_drv, c)
                                         : dal_fw_attach_to_device(id, &g_widget_drv, c);
    if (r != DAL_SUCCESS) {
        sys_free(c);
        return r;
    }
    c->handle = dal_handle_record{DAL_HANDLE_MAGIC, &k_widget_iface, c};
    // Takes the reference that widget_detach() gives back.
    dal_fw_add_ref(c);
    *out = &c->handle;
    return DAL_SUCCESS;
}

// A driver with one device and one static client context for all clients.
constexpr dal_device_id k_gadget = 0x2000A04;
// Because client is shared, its refs counts attaches across all callers: two attaches leave it at
// 2, where the widget driver would have two contexts.
struct gadget_state {
    dal_driver_ctx drv;
    dal_device_ctx dev;
    dal_client_ctx client;
    int init, deinit;
};
gadget_state g_gadget;

dal_result gadget_attach(const char *name, dal_device_id id, dal_device_handle *out);
constexpr dal_interface k_gadget_iface = {
    gadget_attach,
    dal_std_detach,
    [](dal_device_handle) { ++g_gadget.init; return DAL_SUCCESS; },
    [](dal_device_handle) { ++g_gadget.deinit; return DAL_SUCCESS; },
    dal_std_open,
    dal_std_close,
    dal_std_info,
    dal_std_power_event,
    dal_std_sys_request};

dal_result gadget_attach(const char *name, dal_device_id id, dal_device_handle *out) {
    // Runs on the zeroed static storage, when devices is still null. Later attaches keep the
    // context as it is, so whatever one framework leaves in it is there when the next one starts.
    if (g_gadget.drv.devices == nullptr)
        g_gadget.drv = dal_driver_ctx{nullptr, nullptr, 1, sizeof(dal_device_ctx), 0, 0, &g_gadget.dev};
    return dal_fw_attach_static(name, id, &g_gadget.drv, &g_gadget.client, &k_gadget_iface, out);
}

constexpr dal_device_id k_widget_ids[] = {k_widget_a, k_widget_b};
constexpr dal_device_id k_props_only_ids[] = {k_props_only};
constexpr dal_device_id k_gadget_ids[] = {k_gadget};
constexpr dal_driver_info k_widget_info = {widget_attach, 2, k_widget_ids};
// The ids are listed but there is no attach function, so attaching one of them has to end in
// DAL_ERROR_DEVICE_NOT_FOUND.
constexpr dal_driver_info k_props_only_info = {nullptr, 1, k_props_only_ids};
constexpr dal_driver_info k_gadget_info = {gadget_attach, 1, k_gadget_ids};
constexpr const dal_driver_info *k_drivers[] = {&k_props_only_info, &k_widget_info,
                                                &k_gadget_info};
// The count is written by hand and must match k_drivers, as the counts in the driver records above
// must match their id arrays.
constexpr dal_module_driver_list k_list = {3, k_drivers};

// The numbered section holds 0xA and the named ones 0xB, so seen_number tells which section the
// widget's Init has read.
constexpr devcfg::prop k_widget_a_props[] = {devcfg::number("Number", 0xA)};
constexpr devcfg::prop k_named_props[] = {devcfg::number("Number", 0xB)};
// k_widget_b has no section here although the widget driver lists its id, and PropsOnly has a
// section but no driver. The tests rely on both gaps.
constexpr std::array k_devices = {
    devcfg::numbered(k_widget_a, k_widget_a_props),
    devcfg::named("WidgetByName", k_named_props, &k_widget_info),
    devcfg::named("PropsOnly", k_named_props),
};
using test_db = devcfg::database<k_devices>;
constexpr dal_props_db k_db = test_db::db(nullptr);
constexpr dal_db_select k_select[] = {{0x2013, &k_db, {}}, {0, nullptr, {}}};

void run_in_kernel(const std::function<void()> &body) {
    zv_test::run_in_kernel(body);
}

class Dal : public testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, so no test runs on a chip that did not
    // start.
    void SetUp() override {
        ASSERT_EQ(sim_chip_init(nullptr), 0);
        sim_hw_map_device(DAL_SOC_HW_VERSION_ADDR, 4, &reg_);
        dal_sys_config_set(k_select);
        g_w = widget_counts{};
        g_w.version = DAL_INTERFACE_VERSION_1_0;
        // Assigning the whole context also clears its counters, so a device left attached by an
        // earlier test does not count in this one.
        g_widget_drv = dal_driver_ctx{
            [](dal_driver_ctx *) { ++g_w.driver_init; return DAL_SUCCESS; },
            [](dal_driver_ctx *) { ++g_w.driver_deinit; return DAL_SUCCESS; },
            2, sizeof(widget_dev), 0, 0, g_widget_devs};
    }
    // reg_ is destroyed with the fixture, so the simulated bus must drop its pointer first.
    void TearDown() override { sim_hw_unmap_device(&reg_); }

    // Runs the body with the test list registered.
    void run(const std::function<void()> &body) {
        run_in_kernel([&] {
            dal_fw_init();
            ASSERT_EQ(dal_registry_add(&k_list), DAL_SUCCESS);
            // An ASSERT that fails inside the body returns from the body only, so the list is
            // still removed and the framework still shut down.
            body();
            EXPECT_EQ(dal_registry_remove(&k_list), DAL_SUCCESS);
            dal_fw_deinit();
        });
    }
    version_reg reg_;
};

TEST_F(Dal, InitOnFirstAttachDeinitOnLastDetach) {
    run([] {
        dal_device_handle h1 = nullptr, h2 = nullptr;
        ASSERT_EQ(dal_device_attach(k_widget_a, &h1), DAL_SUCCESS);
        ASSERT_EQ(dal_device_attach(k_widget_a, &h2), DAL_SUCCESS);
        ASSERT_NE(h1, nullptr);
        ASSERT_NE(h2, nullptr);
        EXPECT_EQ(h1->magic, DAL_HANDLE_MAGIC);
        // Two handles with separate client contexts share one device: its refs goes 1, 2 on the
        // attaches, and only the first of them runs the driver's and the device's Init.
        EXPECT_EQ(dal_handle_device(h1), dal_handle_device(h2));
        EXPECT_EQ(dal_handle_device(h1)->refs, 2u);
        EXPECT_EQ(g_w.init, 1);
        EXPECT_EQ(g_w.driver_init, 1);
        EXPECT_EQ(g_w.seen_number, 0xAu);

        EXPECT_EQ(dal_device_detach(h1), DAL_SUCCESS);
        EXPECT_EQ(g_w.deinit, 0);
        EXPECT_EQ(dal_device_detach(h2), DAL_SUCCESS);
        EXPECT_EQ(g_w.deinit, 1);
        EXPECT_EQ(g_w.driver_deinit, 1);
        EXPECT_EQ(g_widget_drv.initialised, 0u);
        // A released slot goes back to id 0.
        EXPECT_EQ(g_widget_devs[0].base.id, 0u);

        // Fresh again: Init runs anew.
        ASSERT_EQ(dal_device_attach(k_widget_a, &h1), DAL_SUCCESS);
        EXPECT_EQ(g_w.init, 2);
        dal_device_detach(h1);
    });
}

// The devices a framework leaves attached at its end are forgotten: the
// next framework's first attach runs the driver's and the device's Init
// again, and its last detach their De-init.
TEST_F(Dal, DevicesLeftAttachedAreStartedAfreshByTheNextFramework) {
    // SetUp() does not reset the gadget's counters, so the test does it before counting.
    g_gadget.init = g_gadget.deinit = 0;
    run([] {
        dal_device_handle w = nullptr, g = nullptr;
        ASSERT_EQ(dal_device_attach(k_widget_a, &w), DAL_SUCCESS);
        ASSERT_EQ(dal_device_attach(k_gadget, &g), DAL_SUCCESS);
        // Attaches the shared client a second time, so two gadget references are outstanding when
        // this framework ends.
        ASSERT_EQ(dal_device_attach(k_gadget, &g), DAL_SUCCESS);
        EXPECT_EQ(g_w.init, 1);
        EXPECT_EQ(g_gadget.init, 1);
        EXPECT_EQ(g_gadget.client.refs, 2u);
    });
    run([] {
        dal_device_handle w = nullptr, g = nullptr;
        ASSERT_EQ(dal_device_attach(k_widget_a, &w), DAL_SUCCESS);
        // g_w is not reset between the two runs, so a second Init shows as 2.
        EXPECT_EQ(g_w.driver_init, 2);
        EXPECT_EQ(g_w.init, 2);
        EXPECT_EQ(dal_handle_device(w)->refs, 1u);
        EXPECT_EQ(g_widget_drv.refs, 1u);
        ASSERT_EQ(dal_device_attach(k_gadget, &g), DAL_SUCCESS);
        EXPECT_EQ(g_gadget.init, 2);
        // Would be 3 if the two references left by the first framework had been carried over.
        EXPECT_EQ(g_gadget.client.refs, 1u);
        EXPECT_EQ(g_gadget.dev.refs, 1u);
        EXPECT_EQ(g_gadget.dev.id, k_gadget);

        // One detach each is the last.
        dal_device_detach(w);
        dal_device_detach(g);
        // The count is 1 over both runs: ending the first framework with devices attached ran no
        // De-init.
        EXPECT_EQ(g_w.deinit, 1);
        EXPECT_EQ(g_w.driver_deinit, 1);
        EXPECT_EQ(g_gadget.deinit, 1);
        EXPECT_EQ(g_gadget.client.dev, nullptr);
        EXPECT_EQ(g_gadget.dev.id, 0u);
    });
}

TEST_F(Dal, TwoDevicesOfOneDriverCountSeparately) {
    run([] {
        dal_device_handle a = nullptr, b = nullptr;
        ASSERT_EQ(dal_device_attach(k_widget_a, &a), DAL_SUCCESS);
        ASSERT_EQ(dal_device_attach(k_widget_b, &b), DAL_SUCCESS);
        EXPECT_NE(dal_handle_device(a), dal_handle_device(b));
        EXPECT_EQ(g_w.init, 2);
        EXPECT_EQ(g_w.driver_init, 1);
        EXPECT_EQ(g_widget_drv.refs, 2u);
        // Device b has no property section: its Init still runs.
        dal_device_detach(a);
        EXPECT_EQ(g_w.deinit, 1);
        // Device b is still attached, so the driver stays up although device a has had its
        // De-init.
        EXPECT_EQ(g_w.driver_deinit, 0);
        dal_device_detach(b);
        EXPECT_EQ(g_w.driver_deinit, 1);
    });
}

TEST_F(Dal, AttachFailuresLeaveNoHandle) {
    run([] {
        struct row {
            const char *what;
            std::function<dal_result(dal_device_handle *)> attach;
            dal_result expected;
        };
        const row rows[] = {
            {"unknown id", [](dal_device_handle *h) { return dal_device_attach(k_unknown, h); },
             DAL_ERROR_DEVICE_NOT_FOUND},
            {"property-only id",
             [](dal_device_handle *h) { return dal_device_attach(k_props_only, h); },
             DAL_ERROR_DEVICE_NOT_FOUND},
            {"unknown name",
             [](dal_device_handle *h) { return dal_string_device_attach("NoSuchDevice", h); },
             DAL_ERROR_DEVICE_NOT_FOUND},
            {"property-only name",
             [](dal_device_handle *h) { return dal_string_device_attach("PropsOnly", h); },
             DAL_ERROR_DEVICE_NOT_FOUND},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            // Starts from a non-null value, so finding null afterwards proves that the failed
            // attach cleared the handle.
            dal_device_handle h = reinterpret_cast<dal_device_handle>(0x10);
            EXPECT_EQ(r.attach(&h), r.expected);
            EXPECT_EQ(h, nullptr);
        }
        EXPECT_EQ(dal_device_detach(nullptr), DAL_ERROR);
    });
}

TEST_F(Dal, FailedInitTakesTheReferenceBack) {
    run([] {
        // The code has to reach the caller unchanged, while the driver reference and the device
        // slot taken before Init ran are given back.
        g_w.init_result = -7;
        dal_device_handle h = nullptr;
        EXPECT_EQ(dal_device_attach(k_widget_a, &h), -7);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(g_widget_drv.refs, 0u);
        EXPECT_EQ(g_widget_devs[0].base.id, 0u);
    });
}

TEST_F(Dal, AttachByName) {
    run([] {
        dal_device_handle h = nullptr;
        char name[] = "WidgetByName";
        ASSERT_EQ(dal_string_device_attach(name, &h), DAL_SUCCESS);
        name[0] = 'X';  // the device keeps its own copy of the name
        EXPECT_STREQ(dal_handle_device(h)->name, "WidgetByName");
        // 0xB comes from the WidgetByName section, so the lookup went by name and not by id.
        EXPECT_EQ(g_w.seen_number, 0xBu);
        dal_device_handle h2 = nullptr;
        // The caller's buffer now starts with X, yet this attach must find the open device, so
        // Init stays at 1.
        ASSERT_EQ(dal_string_device_attach("WidgetByName", &h2), DAL_SUCCESS);
        EXPECT_EQ(dal_handle_device(h2), dal_handle_device(h));
        EXPECT_EQ(g_w.init, 1);
        dal_device_detach(h2);
        dal_device_detach(h);
        EXPECT_EQ(g_w.deinit, 1);
    });
}

TEST_F(Dal, VersionCheck) {
    struct row {
        uint32_t device, requested;
        dal_result expected;
    };
    // The rows show the rule: the upper 16 bits must be equal and the device's lower 16 bits at
    // least those requested. Device 0x00010002 serves a request for 0x00010001, but 0x00010000
    // does not.
    const row rows[] = {
        {0x00010000, 0x00010000, DAL_SUCCESS},
        {0x00010000, 0x00010001, DAL_ERROR_INCOMPATIBLE_VERSION},
        {0x00010000, 0x00000001, DAL_ERROR_INCOMPATIBLE_VERSION},
        {0x00010002, 0x00010001, DAL_SUCCESS},
        {0x00020000, 0x00010000, DAL_ERROR_INCOMPATIBLE_VERSION},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.device << " asked " << r.requested);
        run([&] {
            // SetUp() runs once for the whole test, so each row clears the counts itself;
            // otherwise the De-init count below would add up over the rows.
            g_w = widget_counts{};
            g_w.version = r.device;
            dal_device_handle h = nullptr;
            EXPECT_EQ(dal_device_attach_ex(nullptr, k_widget_a, r.requested, &h), r.expected);
            dal_device_handle hn = nullptr;
            EXPECT_EQ(dal_string_device_attach_ex("WidgetByName", r.requested, &hn), r.expected);
            if (r.expected == DAL_SUCCESS) {
                ASSERT_NE(h, nullptr);
                dal_device_detach(h);
                dal_device_detach(hn);
            } else {
                EXPECT_EQ(h, nullptr);
                EXPECT_EQ(hn, nullptr);
            }
            // Either way everything was detached again.
            EXPECT_EQ(g_w.deinit, 2);
            EXPECT_EQ(g_widget_drv.refs, 0u);
        });
    }
}

TEST_F(Dal, RegistryHas32Slots) {
    run([] {
        static const dal_module_driver_list lists[32] = {};
        // The test list holds one slot already.
        for (int i = 0; i < 31; ++i) ASSERT_EQ(dal_registry_add(&lists[i]), DAL_SUCCESS);
        EXPECT_EQ(dal_registry_add(&lists[31]), DAL_ERROR);
        for (int i = 0; i < 31; ++i) EXPECT_EQ(dal_registry_remove(&lists[i]), DAL_SUCCESS);
        // Already removed by the loop above, so a second removal has to fail.
        EXPECT_EQ(dal_registry_remove(&lists[0]), DAL_ERROR);
    });
}

}  // namespace
