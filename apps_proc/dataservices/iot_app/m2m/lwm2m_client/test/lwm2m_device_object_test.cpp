// The Device object against the modem's services in this process: identity
// from the device service, time zone, signal and roaming from the network
// service, the ICCID from the card, and its state file.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "blv_i2c_testing.h"
#include "busywait.h"
#include "clock_testing.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "iotapp_test_chip.h"
#include "lwm2m_app.h"
#include "lwm2m_client_app.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_device_object.h"
#include "lwm2m_object_test_values.h"
#include "lwm2m_fw_objects.h"
#include "lwm2m_objects.h"
#include "lwm2m_std_objects.h"
#include "m2m_core_pending_testing.h"
#include "i2c_testing.h"
#include "memheap.h"
#include "modem_device.h"
#include "modem_dms.h"
#include "sim_board_mcu.h"
#include "time_genoff.h"
#include "time_of_day.h"
#include "zvapi_lwm2m.h"
#include "zv_rtos.h"

namespace {

using namespace lwm2m_object_test;
using modem_svc::CellState;

// read() copies this call and replaces only resource_instance_id. The whole reads and write() pass
// it unchanged.
const lwm2m_obj_call_t kServer{LWM2M_OBJ_ALL_INSTANCES, 3, 0, 1};

// A client context and a fresh file store around the body; the object is
// made by the body (after it set the modem up) and freed after it.
class DeviceObject : public ::testing::Test {
protected:
    // Null means there is no object. drop() relies on that, so a body may drop the object itself
    // and make a new one.
    lwm2m_object_t *o_ = nullptr;
    lwm2m_context_t *c_ = nullptr;
    // Set at the start of run() and meant for use inside the body only, since the environment
    // belongs to the iotapp_test::run call.
    zvmi_test::Env *env_ = nullptr;
    int user_ = 1;

    // Runs the body inside a fresh chip, with the pending engine, client and file records reset
    // before the context is opened. A failed ASSERT in the body returns from the body only, so the
    // teardown after it still runs. Anything the body itself should release at its end is then
    // skipped.
    void run(const std::function<void()> &body) {
        iotapp_test::run([&](zvmi_test::Env &env) {
            env_ = &env;
            lwm2m_client_pending_test::reset();
            m2m_core_pending_test::reset_engine();
            efs_pending_reset();
            c_ = lwm2m_init(&user_);
            ASSERT_NE(c_, nullptr);
            lwm2m_client_app()->context = c_;
            // With a memory threshold of 0 no amount of free memory counts as low. A signal of -70
            // is above -80, so neither limit adds an error code until a test changes them.
            lwm2m_device_set_thresholds(0, -80);
            body();
            // The object goes before its context is closed. This does nothing when the body made
            // no object or has already dropped it.
            drop();
            // A read of the supply voltage opened the I2C master in this
            // chip; the next test's chip is a new one.
            blv_i2c_testing_forget();
            lwm2m_close(c_);
            lwm2m_client_app()->context = nullptr;
            // The carrier test sets this to 1. Putting it back keeps the extra custom resource out
            // of the tests that run later.
            lwm2m_client_app()->cfg_info.carrier_type = 0;
        });
    }
    // Whatever the object should find at its start, such as the version file, the state file or
    // the deletion marker, has to be written before this call.
    void make() {
        o_ = get_object_device();
        ASSERT_NE(o_, nullptr);
    }
    // Also serves as the first half of a restart: drop() followed by make() builds a new object
    // over the same file store. The timers are stopped first so that none can fire on a freed
    // object.
    void drop() {
        if (o_ == nullptr) return;
        stop_device_obj_timers();
        free_object_device(o_);
        // free_object_device() leaves the object structure itself to the caller, hence this second
        // release.
        lwm2m_free(o_);
        o_ = nullptr;
    }

    // One resource as the server reads it: the answer and the record
    // (freed by the caller through Read).
    struct Read {
        uint8_t code = 0;
        // prv_device_read() gets the addresses of both the array and the count, so the destructor
        // frees what they hold after the call. Use a new Read for each call, because a second
        // read() into the same one would overwrite the pointer, and pass it by reference, because
        // a copy would free the same records twice.
        lwm2m_data_t *d = nullptr;
        int count = 0;
        ~Read() { lwm2m_data_free(count, d); }
        std::string text() const {
            // The length bounds the text, so no terminator is needed. A missing record or another
            // type gives "?", which makes the comparison fail instead of following a null pointer.
            return d != nullptr && d->type == LWM2M_TYPE_STRING
                       ? std::string(reinterpret_cast<char *>(d->value.buffer.data), d->value.buffer.length)
                       : "?";
        }
        // The children of a multiple resource as {id, integer or link}.
        std::vector<std::pair<uint16_t, int64_t>> children() const {
            std::vector<std::pair<uint16_t, int64_t>> out;
            // A single value gives an empty list, so a resource that should be multiple but is not
            // fails the comparison.
            if (d == nullptr || d->type != LWM2M_TYPE_MULTIPLE_RESOURCE) return out;
            for (uint32_t i = 0; i < d->value.children.count; i++) {
                const lwm2m_data_t &c = d->value.children.array[i];
                // Links and integers live in different members of the value, so the type decides
                // which one is read. A link is widened as an unsigned number: 0xFFFFFFFF compares
                // as 4294967295, not as -1.
                out.emplace_back(c.id, c.type == LWM2M_TYPE_OBJECT_LINK ? int64_t(c.value.objlink) : c.value.integer);
            }
            return out;
        }
    };
    void read(Read &r, uint16_t rid, const lwm2m_server_t *server = nullptr,
              uint16_t riid = LWM2M_OBJ_ALL_INSTANCES) {
        // One prepared record with its id set asks for that resource alone, while a count of 0
        // with a null array asks for the whole instance. The answer code is only stored, so each
        // test decides what it should be.
        r.d = lwm2m_data_new(1);
        r.d->id = rid;
        r.count = 1;
        lwm2m_obj_call_t call = kServer;
        call.resource_instance_id = riid;
        r.code = prv_device_read(0, &r.count, &r.d, o_, &call, server);
    }
    // Sends all the records in one write to instance 0, so there is one answer for the whole set.
    uint8_t write(Values &v) { return prv_device_write(0, int(v.size()), v.data(), o_, &kServer); }
};

TEST_F(DeviceObject, AWholeReadGivesTheModemsIdentityAndTheListedResources) {
    run([&] {
        CellState cell = env_->services.nas().cell();
        // The zone counts quarters of an hour: 22 x 15 = 330 minutes, which is 5 hours 30 minutes.
        // The expected texts for resources 14 and 15 below both come from this value.
        cell.time_zone = 22;   // +05:30
        cell.daylight_saving = 0;
        env_->services.nas().set_cell(cell);
        make();
        // The object allocates the array and sets the count itself. The test then owns the array
        // and frees it.
        lwm2m_data_t *d = nullptr;
        int count = 0;
        ASSERT_EQ(prv_device_read(0, &count, &d, o_, &kServer, nullptr), LWM2M_OBJ_CONTENT);
        // The order is part of the check, including 17 after 19. Resources 11 and 16 are not in
        // the list, although each can be asked for by its own id.
        const uint16_t expected[] = {0, 1, 2, 3, 6, 7, 10, 13, 14, 15, 18, 19, 17, 21, 22};
        // This has to be an ASSERT, because the loop uses the count as an index into the 15
        // expected ids.
        ASSERT_EQ(count, 15);
        for (int i = 0; i < count; i++) EXPECT_EQ(d[i].id, expected[i]) << i;
        lwm2m_data_free(count, d);

        // The expected texts are taken from the service itself, so the test holds for whatever
        // identity the simulated modem starts with.
        const modem_svc::Identity id = env_->services.dms().identity();
        struct Case {
            uint16_t resource;
            std::string text;
        } cases[] = {
            {0, id.manufacturer}, {1, id.model},       {2, id.imei},        {18, id.hw_rev},
            {19, id.sw_version_ext}, {3, LWM2M_DEVICE_DEFAULT_FW_VERSION}, {17, "Smart Device"},
            {14, "UTC+05:30"},    {15, "Asia/kolkata"},
        };
        for (const Case &c : cases) {
            Read r;
            read(r, c.resource);
            EXPECT_EQ(r.code, LWM2M_OBJ_CONTENT) << c.resource;
            EXPECT_EQ(r.text(), c.text) << c.resource;
        }
        // Power sources, the supply voltage without a board controller,
        // and no external device.
        Read sources, voltage, links;
        read(sources, 6);
        read(voltage, 7);
        read(links, 22);
        EXPECT_EQ(sources.children(), (std::vector<std::pair<uint16_t, int64_t>>{{0, 6}}));
        // 12000 is the answer when no board controller responds. The I2C test uses a different
        // first value to tell the two apart.
        EXPECT_EQ(voltage.children(), (std::vector<std::pair<uint16_t, int64_t>>{{0, 12000}}));
        EXPECT_EQ(links.children(), (std::vector<std::pair<uint16_t, int64_t>>{{0, 0xFFFFFFFF}}));
        Read one_link;
        // Asking for all instances gives the placeholder link at 0, but asking for instance 1 by
        // number finds nothing.
        read(one_link, 22, nullptr, 1);
        EXPECT_EQ(one_link.code, LWM2M_OBJ_NOT_FOUND);
        // Memory from the system heap, in KB.
        memheap_totals t{};
        memheap_get_totals(sys_memheap(), &t);
        Read total;
        read(total, 21);
        // The total is compared because it stays the same while the test allocates, which the free
        // memory would not. The division drops any part of a KB.
        EXPECT_EQ(total.d->value.integer, int64_t(t.total_bytes / 1024));
        // Not readable: battery level, current, status; 9999 unknown; the
        // executables.
        for (uint16_t rid : {8, 9, 20, 9999}) {
            Read r;
            read(r, rid);
            EXPECT_EQ(r.code, LWM2M_OBJ_NOT_FOUND) << rid;
        }
        // These exist but cannot be read, so the answer differs from the one for the ids above.
        for (uint16_t rid : {4, 5, 12}) {
            Read r;
            read(r, rid);
            EXPECT_EQ(r.code, LWM2M_OBJ_NOT_ALLOWED) << rid;
        }
        // The binding follows the requesting server's version; no server: 5.00.
        lwm2m_server_t v10{}, v11{};
        v10.version = 1.0f;
        v11.version = 1.1f;
        Read a, b, none;
        read(a, 16, &v10);
        read(b, 16, &v11);
        read(none, 16, nullptr);
        EXPECT_EQ(a.text(), "UQS");
        EXPECT_EQ(b.text(), "UN");
        EXPECT_EQ(none.code, LWM2M_OBJ_INTERNAL_ERROR);
    });
}

TEST_F(DeviceObject, TheFirmwareVersionComesFromTheVersionFile) {
    run([&] {
        const std::string v = "ZV.APPS.2.1";
        // Only the 11 characters are written, without a terminator, so the object has to take the
        // length from the file. Without this file the whole-read test gets
        // LWM2M_DEVICE_DEFAULT_FW_VERSION.
        ASSERT_EQ(efs_write_file(LWM2M_FOTA_VERSION_FILE, v.data(), uint32_t(v.size())), 0);
        make();
        Read r;
        read(r, 3);
        EXPECT_EQ(r.text(), v);
    });
}

TEST_F(DeviceObject, TheSupplyVoltageIsTheBoardControllersOverI2c) {
    run([&] {
        busywait();
        clock_testing_reset();
        i2c_testing_forget();
        // 11800 differs from the 12000 given without a controller, so the first read can only pass
        // if the value came over the bus.
        sim_board_mcu_volt(11800, 3650);   // apps.ctl mcu volt 11800 3650
        make();
        Read voltage;
        read(voltage, 7);
        EXPECT_EQ(voltage.children(), (std::vector<std::pair<uint16_t, int64_t>>{{0, 11800}}));
        // The object is not made again, so the new figure shows that each read asks the controller
        // and does not reuse an earlier answer.
        sim_board_mcu_volt(12000, 3700);
        Read again;
        read(again, 7);
        EXPECT_EQ(again.children(), (std::vector<std::pair<uint16_t, int64_t>>{{0, 12000}}));
    });
}

TEST_F(DeviceObject, CarrierModeAddsTheIccidAndTheRoamingState) {
    run([&] {
        // Set before make(), so that the object is already built in carrier mode.
        lwm2m_client_app()->cfg_info.carrier_type = 1;
        CellState cell = env_->services.nas().cell();
        cell.roaming = true;
        env_->services.nas().set_cell(cell);
        make();
        lwm2m_data_t *d = nullptr;
        int count = 0;
        ASSERT_EQ(prv_device_read(0, &count, &d, o_, &kServer, nullptr), LWM2M_OBJ_CONTENT);
        // The 15 resources of the plain read plus the custom one, which comes last at index 15.
        EXPECT_EQ(count, 16);
        EXPECT_EQ(d[15].id, LWM2M_OBJ_CUSTOM_RESOURCE);
        lwm2m_data_free(count, d);
        Read iccid, roam, missing;
        read(iccid, LWM2M_OBJ_CUSTOM_RESOURCE, nullptr, 0);
        read(roam, LWM2M_OBJ_CUSTOM_RESOURCE, nullptr, 1);
        read(missing, LWM2M_OBJ_CUSTOM_RESOURCE, nullptr, 2);
        // Instance 0 holds at most the first 22 characters of the ICCID; substr() gives the whole
        // text if it is shorter. Instance 1 holds the roaming state.
        EXPECT_EQ(iccid.text(), modem_svc::device_defaults().iccid.substr(0, 22));
        EXPECT_EQ(roam.text(), "ROAM");
        EXPECT_EQ(missing.code, LWM2M_OBJ_NOT_FOUND);
        // A server may not write it.
        Values v{text_value(LWM2M_OBJ_CUSTOM_RESOURCE, "x")};
        EXPECT_EQ(write(v), LWM2M_OBJ_NOT_ALLOWED);
    });
}

TEST_F(DeviceObject, WritesSetTheClockTheOffsetAndTheZoneOnly) {
    run([&] {
        make();
        // The cases run in order on one object. 315964799 is one second before 1980-01-06 00:00:00
        // UTC, where GPS time starts. "UTC+05:31" has the right form but is in no table, and
        // "UTC+05:300" is one character longer than a valid offset.
        struct Case {
            const char *what;
            std::function<lwm2m_data_t()> value;
            uint8_t answer;
        } cases[] = {
            {"time before the GPS epoch", [] { return int_value(13, 315964799); }, LWM2M_OBJ_BAD_REQUEST},
            {"time as text", [] { return text_value(13, "now"); }, LWM2M_OBJ_BAD_REQUEST},
            {"offset in the standard table", [] { return text_value(14, "UTC+05:30"); }, LWM2M_OBJ_CHANGED},
            {"offset in no table", [] { return text_value(14, "UTC+05:31"); }, LWM2M_OBJ_BAD_REQUEST},
            {"offset too long", [] { return text_value(14, "UTC+05:300"); }, LWM2M_OBJ_BAD_REQUEST},
            {"offset empty", [] { return text_value(14, ""); }, LWM2M_OBJ_BAD_REQUEST},
            {"daylight-saving zone", [] { return text_value(15, "Australia/Brisbane"); }, LWM2M_OBJ_CHANGED},
            {"unknown zone", [] { return text_value(15, "Europe/Nowhere"); }, LWM2M_OBJ_BAD_REQUEST},
            {"manufacturer", [] { return text_value(0, "x"); }, LWM2M_OBJ_NOT_ALLOWED},
            {"memory free", [] { return int_value(10, 1); }, LWM2M_OBJ_NOT_ALLOWED},
            {"unknown id", [] { return int_value(23, 1); }, LWM2M_OBJ_NOT_FOUND},
        };
        for (const Case &c : cases) {
            Values v{c.value()};
            EXPECT_EQ(write(v), c.answer) << c.what;
        }
        // Refused writes followed both accepted ones, so these reads also show that a refused
        // offset or zone leaves the earlier value in place.
        Read offset, zone;
        read(offset, 14);
        read(zone, 15);
        EXPECT_EQ(offset.text(), "UTC+05:30");
        EXPECT_EQ(zone.text(), "Australia/Brisbane");
        // Read-only resources among others are skipped.
        Values mixed{text_value(0, "x"), text_value(14, "UTC-03:30")};
        // Alone, resource 0 is answered with "not allowed". Together with a writable resource it
        // is passed over and the write as a whole succeeds.
        EXPECT_EQ(write(mixed), LWM2M_OBJ_CHANGED);
        Read after;
        read(after, 0);
        EXPECT_EQ(after.text(), env_->services.dms().identity().manufacturer);

        // The clock is set through "time_set_thread" (2025-12-06), within
        // the real-time clock's years.
        time_platform_ops *ops = time_platform_ops_get();
        // The table is shared by the process, so it is copied here and put back at the end of the
        // test.
        const time_platform_ops saved = *ops;
        // Stands in for the hardware's date check and sets the limits for both clock writes below:
        // 2025 passes, 2103 does not.
        ops->rtc_julian_check = [](uint32_t, const time_julian *j) -> uint32_t {
            return j->year >= 1980 && j->year <= 2099;
        };
        time_genoff_base_init(0, 0, 0, nullptr, 0, TIME_GENOFF_NO_MIRROR);
        time_genoff_base_init(TIME_GENOFF_BASE_TOD, 1, 0, nullptr, 0, TIME_GENOFF_NO_MIRROR);
        const int64_t when = 1765000000;
        Values time{int_value(13, when)};
        EXPECT_EQ(write(time), LWM2M_OBJ_CHANGED);
        // The write answers before the other thread has set the clock, so the test polls, at most
        // 500 times. time_get_secs() counts from the GPS epoch and the offset turns it into Unix
        // time. If the clock never gets there, the loop simply ends and the check after it fails.
        for (int i = 0; i < 500 && int64_t(time_get_secs()) + LWM2M_GPS_TO_UNIX_OFFSET < when; i++)
            tx_thread_sleep(2);
        Read clock;
        read(clock, 13);
        EXPECT_GE(clock.d->value.integer, when);
        // The clock keeps running after it is set, so a minute is allowed for the wait and the
        // read.
        EXPECT_LT(clock.d->value.integer, when + 60);
        // A year the clock cannot hold.
        Values too_late{int_value(13, 4200000000)};
        EXPECT_EQ(write(too_late), LWM2M_OBJ_BAD_REQUEST);
        time_genoff_reset();
        *ops = saved;
    });
}

TEST_F(DeviceObject, ErrorCodesFollowTheStoredCodeMemoryAndSignal) {
    run([&] {
        CellState cell = env_->services.nas().cell();
        // -70 is above the fixture's limit of -80, so the first read finds nothing wrong. The
        // later steps move the thresholds and leave the signal as it is.
        cell.rsrp = -70;
        env_->services.nas().set_cell(cell);
        make();
        using Codes = std::vector<std::pair<uint16_t, int64_t>>;
        Read plain;
        read(plain, 11);
        // With no error the list is not empty: it has one child with the value 0.
        EXPECT_EQ(plain.children(), (Codes{{0, 0}}));
        // Low memory: every free byte is below the threshold.
        lwm2m_device_set_thresholds(UINT32_MAX, -200);
        // The signal limit of -200 is below -70, so code 5 for memory stands alone.
        Read low_memory;
        read(low_memory, 11);
        EXPECT_EQ(low_memory.children(), (Codes{{0, 5}}));
        // A stored code first, then low signal.
        Values code{int_value(11, 7)};
        EXPECT_EQ(device_change(o_, 0, 1, code.data()), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(device_change(o_, 0, 1, code.data()), LWM2M_OBJ_BAD_REQUEST);   // the same value
        // A memory threshold of 0 silences code 5, and -70 is below 100, so code 4 joins the
        // stored 7. The children are numbered in the order they are added, and the 0 for "no
        // error" does not appear beside real codes.
        lwm2m_device_set_thresholds(0, 100);
        Read low_signal;
        read(low_signal, 11);
        EXPECT_EQ(low_signal.children(), (Codes{{0, 7}, {1, 4}}));
        // Reset Error Code.
        EXPECT_EQ(prv_device_execute(0, 12, nullptr, 0, o_), LWM2M_OBJ_CHANGED);
        // Execute clears only the stored code. The low signal is worked out at each read, so its
        // limit has to move as well before the list returns to a single 0.
        lwm2m_device_set_thresholds(0, -200);
        Read reset;
        read(reset, 11);
        EXPECT_EQ(reset.children(), (Codes{{0, 0}}));
        // The change handler's other values.
        Values battery{int_value(9, 55)}, too_high{int_value(9, 101)}, total{int_value(21, 1)},
            current{int_value(8, 1)};
        // A battery level of 55 is taken and 101 is refused as above 100. The total memory may be
        // changed through this call, but the current (8) may not.
        EXPECT_EQ(device_change(o_, 0, 1, battery.data()), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(device_change(o_, 0, 1, too_high.data()), LWM2M_OBJ_BAD_REQUEST);
        EXPECT_EQ(device_change(o_, 0, 1, total.data()), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(device_change(o_, 0, 1, current.data()), LWM2M_OBJ_NOT_ALLOWED);
    });
}

TEST_F(DeviceObject, ExecutesSignalTheClientThread) {
    run([&] {
        make();
        // A reference, so that the loop clears the record itself before each case and sees only
        // the bits that case raised.
        auto &signals = lwm2m_client_pending_test::record().signals;
        struct Case {
            uint16_t instance, resource;
            uint8_t answer;
            uint32_t bits;
        } cases[] = {
            {0, 4, LWM2M_OBJ_CHANGED, LWM2M_CLIENT_SIG_REBOOT},
            {0, 5, LWM2M_OBJ_CHANGED, LWM2M_CLIENT_SIG_FACTORY_RESET},
            {0, 11, LWM2M_OBJ_NOT_FOUND, 0},
            {0, 1, LWM2M_OBJ_NOT_ALLOWED, 0},
            {0, 23, LWM2M_OBJ_NOT_FOUND, 0},
            {1, 4, LWM2M_OBJ_NOT_FOUND, 0},
        };
        // A refused execute must raise no signal. Resource 4 on instance 1 is refused because that
        // instance does not exist, though the resource is executable on instance 0.
        for (const Case &c : cases) {
            signals = 0;
            EXPECT_EQ(prv_device_execute(c.instance, c.resource, nullptr, 0, o_), c.answer) << c.resource;
            EXPECT_EQ(signals, c.bits) << c.resource;
        }
    });
}

// The object's value calls: texts and links may be set, nothing else; a
// value reads without a server, so the binding list (16) does not.
TEST_F(DeviceObject, ValueCallsSetTextsAndReadWithoutAServer) {
    run([&] {
        make();
        lwm2m_data_t text{}, battery{};
        text.id = 17;
        lwm2m_data_encode_string("Tracker", &text);
        battery.id = 9;
        lwm2m_data_encode_int(50, &battery);
        // set_value_op answers 1 for taken and 0 for refused, unlike get_value_op, which gives a
        // response code. The battery level is refused for its type, and the last call for its
        // instance.
        EXPECT_EQ(o_->set_value_op(0, &text, o_), 1);
        EXPECT_EQ(o_->set_value_op(0, &battery, o_), 0);
        EXPECT_EQ(o_->set_value_op(1, &text, o_), 0);
        // The buffer still belongs to the test after the calls. Reading "Tracker" back after this
        // release shows that the object keeps its own copy.
        lwm2m_free(text.value.buffer.data);
        struct Case {
            uint16_t resource;
            uint8_t code;
        } cases[] = {{17, LWM2M_OBJ_CONTENT}, {14, LWM2M_OBJ_CONTENT}, {16, LWM2M_OBJ_INTERNAL_ERROR},
                     {4, LWM2M_OBJ_NOT_ALLOWED}, {99, LWM2M_OBJ_NOT_FOUND}};
        for (const Case &c : cases) {
            lwm2m_data_t v{};
            v.id = c.resource;
            EXPECT_EQ(o_->get_value_op(0, &v, o_), c.code) << c.resource;
            if (c.resource == 17) {
                EXPECT_EQ(std::string(reinterpret_cast<const char *>(v.value.buffer.data), v.value.buffer.length),
                          "Tracker");
            }
            // Only these two types carry an allocated buffer. For the others the same bytes of the
            // value may hold a number, which must not be freed as a pointer.
            if (v.type == LWM2M_TYPE_STRING || v.type == LWM2M_TYPE_OPAQUE) lwm2m_free(v.value.buffer.data);
        }
    });
}

TEST_F(DeviceObject, AnApplicationsIdentityIsKeptAcrossRestartsWithoutAskingTheModem) {
    run([&] {
        make();
        lwm2m_data_t v{};
        v.id = 0;
        lwm2m_data_encode_string("abcd", &v);
        EXPECT_EQ(prv_update_value(o_, &v), 1);
        lwm2m_free(v.value.buffer.data);
        // One record: tag 0, length 4, "abcd".
        EXPECT_EQ(file_bytes(LWM2M_DEVICE_OBJ_FILE), (std::vector<uint8_t>{0, 0, 0, 0, 4, 'a', 'b', 'c', 'd'}));
        drop();
        // The modem's maker changes; the restarted object keeps the
        // application's.
        modem_svc::Identity id = env_->services.dms().identity();
        id.manufacturer = "Other Maker";
        id.model = "Model 2";
        // The modem changes while no object exists, so the next make() meets the new identity and
        // the saved file together. The file wins for the manufacturer, and the model, which no
        // application set, follows the modem.
        env_->services.dms().set_identity(id);
        make();
        Read maker, model;
        read(maker, 0);
        read(model, 1);
        EXPECT_EQ(maker.text(), "abcd");
        EXPECT_EQ(model.text(), "Model 2");
        // Settable: texts and links only.
        lwm2m_data_t number{};
        number.id = 0;
        lwm2m_data_encode_int(5, &number);
        // Resource 0 can be set, as the text above shows; it is the integer type that is refused.
        EXPECT_EQ(prv_update_value(o_, &number), 0);
        lwm2m_data_t link{};
        link.id = 22;
        lwm2m_data_encode_objlink(0x03E90002u, &link);
        EXPECT_EQ(prv_update_value(o_, &link), 1);
        EXPECT_EQ(prv_update_value(o_, &link), 1);   // once in the list
        lwm2m_data_t other = link;
        other.value.objlink = 0x03EA0000u;
        EXPECT_EQ(prv_update_value(o_, &other), 1);
        Read links;
        read(links, 22);
        // The upper 16 bits of a link are the object and the lower 16 the instance: 0x03E90002 is
        // object 1001, instance 2, and 0x03EA0000 is object 1002, instance 0. The first link was
        // set twice but appears once.
        EXPECT_EQ(links.children(), (std::vector<std::pair<uint16_t, int64_t>>{{0, 0x03E90002}, {1, 0x03EA0000}}));
        Read second;
        read(second, 22, nullptr, 1);
        // A read of one instance keeps that instance's own id, 1, and does not number it again
        // from 0.
        EXPECT_EQ(second.children(), (std::vector<std::pair<uint16_t, int64_t>>{{1, 0x03EA0000}}));
    });
}

TEST_F(DeviceObject, ABrokenStateFileIsDroppedAndTheModemAnswers) {
    run([&] {
        // A record whose length runs past the end.
        const uint8_t broken[] = {0, 0, 0, 0, 40, 'a', 'b'};
        ASSERT_EQ(efs_write_file(LWM2M_DEVICE_OBJ_FILE, broken, sizeof broken), 0);
        make();
        Read maker;
        read(maker, 0);
        EXPECT_EQ(maker.text(), env_->services.dms().identity().manufacturer);
        // Nothing of the broken record is left, so the next start does not meet it again.
        EXPECT_TRUE(file_bytes(LWM2M_DEVICE_OBJ_FILE).empty());
    });
}

TEST_F(DeviceObject, ADeletedInstanceStaysGoneUntilAServersCreate) {
    run([&] {
        // The marker is an empty file: that it exists is what counts, not its content.
        ASSERT_EQ(efs_write_file(LWM2M_DEVICE_OBJ_MARKER, "", 0), 0);
        make();
        EXPECT_EQ(o_->instanceList, nullptr);
        Read r;
        read(r, 0);
        EXPECT_EQ(r.code, LWM2M_OBJ_NOT_FOUND);
        Values without{int_value(11, 0)};
        // A create needs the binding, resource 16. The refusal changes nothing, so the same call
        // with the binding added succeeds next.
        EXPECT_EQ(prv_device_create(0, int(without.size()), without.data(), o_, 0), LWM2M_OBJ_BAD_REQUEST);
        Values with{int_value(11, 0), text_value(16, "U")};
        EXPECT_EQ(prv_device_create(0, int(with.size()), with.data(), o_, 0), LWM2M_OBJ_CREATED);
        // The create has to remove the marker as well, or the instance would be gone again after
        // the next restart.
        EXPECT_FALSE(lwm2m_obj_marker_exists(LWM2M_DEVICE_OBJ_MARKER));
        // The instance exists now, so the same records that were accepted a moment ago are
        // refused.
        EXPECT_EQ(prv_device_create(0, int(with.size()), with.data(), o_, 0), LWM2M_OBJ_BAD_REQUEST);
        Read maker;
        read(maker, 0);
        EXPECT_EQ(maker.text(), env_->services.dms().identity().manufacturer);
    });
}

TEST_F(DeviceObject, AnApplicationSetsItsIdentityAndLinksThroughTheInterface) {
    run([&] {
        make();
        // The interface works on the objects registered in the context, so the Device object must
        // be added before the application sets anything.
        ASSERT_EQ(lwm2m_add_object(c_, o_), 0);
        m2m_core_pending_test::open_app_interface();
        auto quiet = [](zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Server_Request_t *, void *) -> int32_t {
            return 0;
        };
        zvapi_Net_LWM2M_App_Handle_t h = 0;
        ASSERT_EQ(zvapi_Net_LWM2M_Register_App_Cb(&h, nullptr, quiet), ZVAPI_OK);
        zvapi_Net_LWM2M_Resource_Info_t r{};
        // The three structures are linked by pointers: info names object 3, inst its instance 0,
        // and r the resource. Changing r is therefore enough to prepare the next Set call.
        zvapi_Net_LWM2M_Instance_Info_v2_t inst{nullptr, 0, 1, &r};
        zvapi_Net_LWM2M_Object_Info_v2_t info{nullptr, 3, 1, &inst};
        r.resource_ID = 1;
        r.type = LWM2M_TYPE_STRING;
        // The length of 5 leaves out the terminator. The cast only satisfies the field's type; a
        // literal must not be written to.
        r.value.value.buffer = {5, reinterpret_cast<uint8_t *>(const_cast<char *>("Model"))};
        EXPECT_EQ(zvapi_Net_LWM2M_Set_v2(h, &info), ZVAPI_OK);
        Read model;
        read(model, 1);
        EXPECT_EQ(model.text(), "Model");
        // A link to an instance the application created is taken.
        zvapi_Net_LWM2M_Instance_Info_v2_t own_inst{nullptr, 0, 0, nullptr};
        zvapi_Net_LWM2M_Object_Info_v2_t own{nullptr, 1001, 1, &own_inst};
        // Object 1001 is 0x03E9, so its instance 0 is the link 0x03E90000 used below. It has to
        // exist before the link is set.
        EXPECT_EQ(zvapi_Net_LWM2M_Create_Object_Instance_v2(h, &own), ZVAPI_OK);
        r.resource_ID = 22;
        r.type = LWM2M_TYPE_OBJECT_LINK;
        // Clears the text buffer left from the first Set, so that no part of it remains beside the
        // link.
        r.value = lwm2m_data_t{};
        r.value.value.objlink = 0x03E90000u;
        EXPECT_EQ(zvapi_Net_LWM2M_Set_v2(h, &info), ZVAPI_OK);
        Read links;
        read(links, 22);
        EXPECT_EQ(links.children(), (std::vector<std::pair<uint16_t, int64_t>>{{0, 0x03E90000}}));
        // Takes the object out of the context before drop() frees it, so the context does not keep
        // a pointer to freed memory.
        lwm2m_remove_object(c_, 3);
        m2m_core_pending_test::reset_engine();
    });
}

// What an observing application got of the Package: block number, more
// flag, total so far and the block's length.
struct PackageSeen {
    uint32_t num;
    uint8_t more;
    uint32_t total;
    uint32_t length;
    bool operator==(const PackageSeen &) const = default;
};
// The observer captures nothing, so it has no other place to leave its results. The test clears
// the list before it registers.
std::vector<PackageSeen> g_package_seen;

// The Firmware Update object's notices on a chip where applications
// register (the secure world draws their handles).
using FirmwareObjectOnChip = DeviceObject;

TEST_F(FirmwareObjectOnChip, AnApplicationObservingThePackageGetsEachBlockThroughTheInterface) {
    run([&] {
        // Held in a local and not in o_, so drop() does not free it and the test has to do so at
        // its end.
        lwm2m_object_t *fw = get_object_firmware();
        ASSERT_NE(fw, nullptr);
        auto block = [&](uint32_t num, bool more, const std::string &bytes) {
            // Sets the block state that the write handler sees: number, more flag, size 512 and
            // offset, so block 1 starts at byte 512. The state is cleared after the write so that
            // it does not carry over into a later call.
            lwm2m_request_call_block1(num, more ? 1 : 0, 512, num * 512);
            Values v{bytes_value(0, bytes)};
            const uint8_t rc = fw->write_op(0, 1, v.data(), fw);
            lwm2m_request_call_block1(0, 0, 0, 0);
            return rc;
        };
        g_package_seen.clear();
        m2m_core_pending_test::open_app_interface();
        auto quiet = [](zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Server_Request_t *, void *) -> int32_t {
            return 0;
        };
        zvapi_Net_LWM2M_App_Handle_t h = 0;
        ASSERT_EQ(zvapi_Net_LWM2M_Register_App_Cb(&h, nullptr, quiet), ZVAPI_OK);
        auto observer = [](zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Object_Info_v2_t *info, int32_t *status) {
            // The observation covers a single resource, so the first entry is the one wanted. The
            // numbers are copied out and no pointer is kept after the callback returns.
            const zvapi_Net_LWM2M_Resource_Info_t *r = info->instance_info->resource_info;
            g_package_seen.push_back({r->block.num, r->block.more, r->block.total, r->value.value.buffer.length});
            *status = 0;
        };
        // Names object 5, instance 0, resource 0, the Package. The observation is made before the
        // first block so that no block is missed.
        zvapi_Net_LWM2M_Id_Info_v2_t package{nullptr, LWM2M_NOTIFY_OBSERVE, 5, 0, 0};
        zvapi_Net_LWM2M_Obj_Info_v2_t entries{1, &package};
        ASSERT_EQ(zvapi_Net_LWM2M_Observe_v2(h, observer, &entries), ZVAPI_OK);
        // A block with more to come answers 0; only the last one answers "changed".
        EXPECT_EQ(block(0, true, std::string(512, 'a')), 0);
        EXPECT_EQ(block(1, false, std::string(100, 'b')), LWM2M_OBJ_CHANGED);
        // The total includes the block being reported: 512 after the first, then 512 + 100 = 612.
        EXPECT_EQ(g_package_seen, (std::vector<PackageSeen>{{0, 1, 512, 512}, {1, 0, 612, 100}}));
        m2m_core_pending_test::reset_engine();
        free_object_firmware(fw);
        lwm2m_free(fw);
    });
}

}  // namespace
