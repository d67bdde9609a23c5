// The cell id and connectivity statistics objects read, written and
// executed through their operations, with the modem's services, the
// data-call contexts and the timers of a fresh chip in this process.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "blv_print.h"
#include "blv_devinfo.h"
#include "blv_uart_testing.h"
#include "blv_devinfo_testing.h"
#include "cms.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "iotapp_dss_test_chip.h"
#include "iotapp_dss_util.h"
#include "lwm2m_client.h"
#include "lwm2m_app_value_testing.h"
#include "lwm2m_client_app.h"
#include "lwm2m_objects.h"
#include "lwm2m_uri.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_conn_objects.h"
#include "lwm2m_data.h"
#include "lwm2m_object_common.h"
#include "lwm2m_sms.h"
#include "lwm2m_object_test_values.h"
#include "lwm2m_std_objects.h"
#include "lwm2m_std_objects_internal.h"
#include "modem_device.h"
#include "modem_wms.h"
#include "timer.h"
#include "iotapp_zvmi.h"

// Drives the cell id, connectivity statistics, cellular connectivity and connectivity monitoring
// objects through their operation pointers, and the stored APN connection records through their
// load and store calls. Most cases run inside with_chip, which gives them fresh files and
// simulated modem services; a value is set on the modem or in a file on one side and checked
// through the object on the other, or the reverse. Making a second object within the same chip
// plays a restart, since the files outlive the first one. Some behaviour hangs on process-wide
// state, namely the client's context pointer and carrier type, which the cases set and put back
// themselves.
extern "C" void zvapi_device_info_testing_reset(int ready);

namespace {

using namespace lwm2m_object_test;
using zvmi_test::Env;

// Runs a body on a fresh chip. The device information is forgotten before and after it, so that a
// handle one case obtained does not reach the next; the case that expects failures without the
// handle depends on this.
void with_chip(const std::function<void(Env &)> &body) {
    iot_dss_test::run([&](Env &env) {
        efs_pending_reset();
        blv_debug_level_set(BLV_LOG_OMADM, 1);   // the tests read the client's log lines
        zvapi_device_info_testing_reset(1);
        blv_devinfo_testing_forget();
        body(env);
        blv_devinfo_testing_forget();
        zvapi_device_info_testing_reset(0);
    });
}

// One resource read: the answer, and the integer when there is one.
struct Read {
    uint8_t code;
    int64_t value;
};
// Reads one resource the way the engine does: a count of 1 with the id filled in asks for that
// resource alone. The value stays -1 unless the answer is content that decodes as an integer, so a
// caller expecting -1 should look at the code too. Count and array go in by address and are freed
// as the operation left them.
Read read_int(lwm2m_object_t *o, uint16_t iid, uint16_t rid) {
    int count = 1;
    lwm2m_data_t *d = lwm2m_data_new(1);
    d->id = rid;
    Read r{o->read_op(iid, &count, &d, o), -1};
    if (r.code == LWM2M_OBJ_CONTENT) lwm2m_data_decode_int(d, &r.value);
    lwm2m_data_free(count, d);
    return r;
}

// The ids of a whole-instance read, and its answer.
std::pair<uint8_t, std::vector<uint16_t>> read_all(lwm2m_object_t *o, uint16_t iid) {
    // A count of 0 with no array asks for the whole instance; the object then allocates the array,
    // which is freed here. The order of the ids is kept, and callers compare it.
    int count = 0;
    lwm2m_data_t *d = nullptr;
    const uint8_t rc = o->read_op(iid, &count, &d, o);
    std::vector<uint16_t> ids;
    for (int k = 0; k < count; k++) ids.push_back(d[k].id);
    lwm2m_data_free(count, d);
    return {rc, ids};
}

// Holds an object for a scope. The contents are cleaned before the object itself is freed, because
// the cleaning still needs it. It must not be copied, since both copies would free the same
// object.
struct Owned {
    lwm2m_object_t *o;
    explicit Owned(lwm2m_object_t *object) : o(object) {}
    ~Owned() {
        lwm2m_conn_object_clean(o);
        lwm2m_free(o);
    }
};

// Starts from the modem's present cell and changes only what the cases look at, so other fields
// keep their values. Cell id and area code are fixed here and read back below as resources 6033
// and 2.
void set_cell(Env &env, const std::string &mcc, const std::string &mnc, uint16_t earfcn) {
    modem_svc::CellState c = env.services.nas().cell();
    c.mcc = modem_svc::plmn_digits(mcc);
    c.mnc = modem_svc::plmn_digits(mnc);
    c.earfcn = earfcn;
    c.cell_id = 0x1A2B3;
    c.area_code = 0x2F;
    env.services.nas().set_cell(c);
}

TEST(CellIdBands, EarfcnTable) {
    // Most entries sit at the edges of a band: 66435 still belongs to 65 and 66436 begins 66.
    // Numbers in the gap from 68936 to 70365, past 70545 or below zero give -1.
    const struct {
        int64_t earfcn;
        int band;
    } cases[] = {
        {0, 1},      {599, 1},     {2650, 5},    {5230, 13},   {7500, 22},  {9919, 31},  {9920, 32},
        {10000, 32}, {36000, 33},  {65535, 53},  {66435, 65},  {66436, 66}, {68935, 71}, {68936, -1},
        {70365, -1}, {70366, 85},  {70545, 85},  {70546, -1},  {-1, -1},
    };
    for (const auto &c : cases) EXPECT_EQ(lwm2m_earfcn_to_band(c.earfcn), c.band) << c.earfcn;
}

TEST(CellIdObject, ReadsTheServingCellFromTheModem) {
    with_chip([](Env &env) {
        // Obtains the device information handle that the area code and band readings need; the
        // next case leaves this call out.
        ASSERT_EQ(init_device_info2(), 0);
        Owned obj(get_object_cell_id());
        lwm2m_object_t *o = obj.o;
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->objID, 3353);
        // Without these operations a server can neither write nor create the object.
        EXPECT_EQ(o->write_op, nullptr);
        EXPECT_EQ(o->create_op, nullptr);

        // The network code's digits are appended as they are, not padded to three: 310 and 410
        // give 310410, but 234 and 15 give 23415.
        const struct {
            const char *mcc, *mnc;
            int64_t plmn;
        } plmns[] = {{"310", "410", 310410}, {"234", "15", 23415}};
        for (const auto &p : plmns) {
            set_cell(env, p.mcc, p.mnc, 5230);
            EXPECT_EQ(read_int(o, 0, 6030).value, p.plmn) << p.mcc;
        }
        // The band is derived from the channel number set last, 5230, which the table above places
        // in band 13.
        EXPECT_EQ(read_int(o, 0, 6031).value, 13);
        EXPECT_EQ(read_int(o, 0, 6033).value, 0x1A2B3);
        EXPECT_EQ(read_int(o, 0, 2).value, 0x2F);
        EXPECT_EQ(read_all(o, 0), std::make_pair(uint8_t(LWM2M_OBJ_CONTENT), std::vector<uint16_t>{6030, 6031, 2, 6033}));
        EXPECT_EQ(read_int(o, 1, 6030).code, LWM2M_OBJ_NOT_FOUND);
        EXPECT_EQ(read_int(o, 0, 7).code, LWM2M_OBJ_NOT_FOUND);

    });
}

TEST(CellIdObject, WithoutTheDeviceInformationHandleTheCellItemsFail) {
    with_chip([](Env &env) {
        set_cell(env, "310", "410", 5230);
        Owned obj(get_object_cell_id());
        EXPECT_EQ(read_int(obj.o, 0, 2).code, LWM2M_OBJ_INTERNAL_ERROR);
        EXPECT_EQ(read_int(obj.o, 0, 6031).code, LWM2M_OBJ_INTERNAL_ERROR);
        // The network identity still answers, so it does not depend on the handle that the two
        // failing resources lack.
        EXPECT_EQ(read_int(obj.o, 0, 6030).value, 310410);
    });
}

constexpr const char *kSms = "/belvra_cfg/sms.conf";

// Executes on instance 0 without arguments.
uint8_t exec(lwm2m_object_t *o, uint16_t rid) { return o->execute_op(0, rid, nullptr, 0, o); }

TEST(ConnStatsObject, CountsFromStartAndFreezesAtStop) {
    with_chip([](Env &) {
        Owned obj(get_object_conn_s());
        lwm2m_object_t *o = obj.o;
        ASSERT_NE(o, nullptr);
        // The device application's SMS counters live in an existing file.
        efs_mkdir("/belvra_cfg", 0755);
        // A single newline is enough to make the file exist, and the counters can then be set in
        // it.
        ASSERT_TRUE(put_file(kSms, {'\n'}));
        // Never started: zeroes, whatever the totals, and the log says why.
        ASSERT_EQ(cms_set_int(kSms, "sms_tx", 7), 0);
        // Cleared first, so that the message found below was logged by these two reads.
        blv_uart_pending_clear();
        EXPECT_EQ(read_int(o, 0, 2).value, 0);
        EXPECT_EQ(read_int(o, 0, 0).value, 0);
        EXPECT_NE(std::string(blv_uart_pending_text()).find("collectDataStarted is false"), std::string::npos);

        Values period{int_value(8, 0)};
        ASSERT_EQ(o->write_op(0, 1, period.data(), o), LWM2M_OBJ_CHANGED);
        // Start remembers the totals of this moment, with "sms_tx" at 7. Reads then give the
        // distance from there: 10 - 7 = 3 sent.
        ASSERT_EQ(exec(o, 6), LWM2M_OBJ_CHANGED);
        ASSERT_EQ(cms_set_int(kSms, "sms_tx", 10), 0);
        ASSERT_EQ(cms_set_int(kSms, "sms_rx", 4), 0);
        EXPECT_EQ(read_int(o, 0, 0).value, 3);
        // A counter missing at Start counts as 0, so the difference is 4 - 0 = 4.
        EXPECT_EQ(read_int(o, 0, 1).value, 4);   // "sms_rx" was not set at Start

        // A new Start counts again from the totals now.
        ASSERT_EQ(exec(o, 6), LWM2M_OBJ_CHANGED);
        ASSERT_EQ(cms_set_int(kSms, "sms_tx", 21), 0);
        // Counted from 10, the total at the second Start: 21 - 10 = 11. Counted from the first
        // Start it would be 14.
        EXPECT_EQ(read_int(o, 0, 0).value, 11);
        // Stop freezes them too.
        ASSERT_EQ(exec(o, 7), LWM2M_OBJ_CHANGED);
        ASSERT_EQ(cms_set_int(kSms, "sms_tx", 30), 0);
        // Had the counting gone on, this would be 30 - 10 = 20.
        EXPECT_EQ(read_int(o, 0, 0).value, 11);
    });
}

TEST(ConnStatsObject, ExecutesWritesAndThePeriodFile) {
    with_chip([](Env &) {
        {
            // The inner scope ends this object before the next one is made, so the period can only
            // come back through the file.
            Owned obj(get_object_conn_s());
            lwm2m_object_t *o = obj.o;
            // The refusals differ by resource, not by whether it exists: 1 and 4 answer "not
            // found" to an execute although the whole-instance read further down lists them, while
            // 2 and 8 answer "not allowed".
            const struct {
                uint16_t rid;
                uint8_t code;
            } execs[] = {{4, LWM2M_OBJ_NOT_FOUND}, {2, LWM2M_OBJ_NOT_ALLOWED}, {8, LWM2M_OBJ_NOT_ALLOWED},
                         {1, LWM2M_OBJ_NOT_FOUND}, {9, LWM2M_OBJ_NOT_FOUND},   {7, LWM2M_OBJ_CHANGED}};
            for (const auto &e : execs) EXPECT_EQ(exec(o, e.rid), e.code) << e.rid;
            EXPECT_EQ(o->execute_op(1, 6, nullptr, 0, o), LWM2M_OBJ_NOT_FOUND);
            EXPECT_EQ(read_int(o, 0, 6).code, LWM2M_OBJ_NOT_ALLOWED);

            // The period is held in 32 unsigned bits, so 1 << 32, the first value that does not
            // fit, and -1 are refused rather than cut down.
            const struct {
                lwm2m_data_t value;
                uint8_t code;
            } writes[] = {{int_value(8, 120), LWM2M_OBJ_CHANGED},
                          {int_value(8, int64_t(1) << 32), LWM2M_OBJ_BAD_REQUEST},
                          {int_value(8, -1), LWM2M_OBJ_BAD_REQUEST},
                          {int_value(2, 5), LWM2M_OBJ_NOT_ALLOWED},
                          {int_value(0, 5), LWM2M_OBJ_NOT_FOUND}};
            for (const auto &w : writes) {
                // The operation takes a pointer to changeable data, hence the copy of the constant
                // table's entry.
                lwm2m_data_t d = w.value;
                EXPECT_EQ(o->write_op(0, 1, &d, o), w.code) << d.id;
            }
            // 120 is 0x78, stored as four bytes with the lowest first. The refused writes after it
            // have left the file alone.
            EXPECT_EQ(file_bytes("/datatx/lwm2m/conn_stats_obj_pr"), (std::vector<uint8_t>{0x78, 0, 0, 0}));
        }
        // A restart reads the period back.
        Owned again(get_object_conn_s());
        EXPECT_EQ(read_int(again.o, 0, 8).value, 120);
        EXPECT_EQ(read_all(again.o, 0).second, (std::vector<uint16_t>{2, 3, 5, 0, 1, 4, 8}));

        // Deleted, it stays deleted across a restart until created again.
        ASSERT_EQ(again.o->delete_op(0, again.o), LWM2M_OBJ_DELETED);
        Owned gone(get_object_conn_s());
        EXPECT_EQ(read_int(gone.o, 0, 8).code, LWM2M_OBJ_NOT_FOUND);
        Values create{int_value(8, 30)};
        EXPECT_EQ(gone.o->create_op(0, 1, create.data(), gone.o), LWM2M_OBJ_CREATED);
        EXPECT_EQ(read_int(gone.o, 0, 8).value, 30);
        // The instance exists again, and a second create does not overwrite it.
        EXPECT_EQ(gone.o->create_op(0, 1, create.data(), gone.o), LWM2M_OBJ_BAD_REQUEST);
        // A short file keeps what is held.
        ASSERT_TRUE(put_file("/datatx/lwm2m/conn_stats_obj_pr", {1, 2}));
        // A recognisable value, to show that a failed load leaves the caller's variable untouched.
        uint32_t p = 5;
        EXPECT_EQ(load_conn_stats_persistent_info(&p), -1);
        EXPECT_EQ(p, 5u);
    });
}

// Takes the value by copy, so that a caller can pass a temporary where the operation wants a
// pointer.
uint8_t write_one(lwm2m_object_t *o, lwm2m_data_t d) { return o->write_op(0, 1, &d, o); }

// Asks the modem itself, not the object, which is what shows whether a write got through or was
// held back. The parameters come as an allocated block that the caller frees; 0 stands for none.
uint32_t modem_periodic_timer() {
    iotapp_psm_params *p = get_psm_params();
    const uint32_t t = p != nullptr ? p->periodic_timer : 0;
    free(p);
    return t;
}

TEST(CellNwConnObject, PowerSavingAndEdrxWritesReachTheModemOnlyInRange) {
    with_chip([](Env &) {
        Owned obj(get_object_cell_nw_conn());
        lwm2m_object_t *o = obj.o;
        ASSERT_NE(o, nullptr);
        ASSERT_EQ(write_one(o, int_value(4, 3600)), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(modem_periodic_timer(), 3600u);
        EXPECT_EQ(read_int(o, 0, 4).value, 3600);
        // Three kinds of refusal: a value outside its range or of the wrong length is a bad
        // request, a resource that exists but is not a server's to write is not allowed, and an
        // unknown one is not found. For resource 4 the values 599 and 85708801 lie outside, for
        // resource 5 the values 1 and 1861, and 65536 is one more than 16 bits hold.
        const struct {
            lwm2m_data_t value;
            uint8_t code;
        } refused[] = {
            {int_value(4, 599), LWM2M_OBJ_BAD_REQUEST},      {int_value(4, 85708801), LWM2M_OBJ_BAD_REQUEST},
            {int_value(5, 1), LWM2M_OBJ_BAD_REQUEST},        {int_value(5, 1861), LWM2M_OBJ_BAD_REQUEST},
            {bytes_value(8, "ab"), LWM2M_OBJ_BAD_REQUEST},   {bytes_value(9, ""), LWM2M_OBJ_BAD_REQUEST},
            {int_value(1, 65536), LWM2M_OBJ_BAD_REQUEST},    {int_value(3, 1), LWM2M_OBJ_NOT_ALLOWED},
            {int_value(6, 1), LWM2M_OBJ_NOT_ALLOWED},        {int_value(2, 1), LWM2M_OBJ_NOT_FOUND},
            {int_value(12, 1), LWM2M_OBJ_NOT_FOUND},         {text_value(0, std::string(22, '1')), LWM2M_OBJ_BAD_REQUEST},
        };
        for (const auto &r : refused) {
            Values v{r.value};
            EXPECT_EQ(o->write_op(0, 1, v.data(), o), r.code) << r.value.id;
        }
        // Still the first accepted value, so none of the refused writes reached the modem.
        EXPECT_EQ(modem_periodic_timer(), 3600u);

        Values edrx{bytes_value(9, "\x25")};
        ASSERT_EQ(o->write_op(0, 1, edrx.data(), o), LWM2M_OBJ_CHANGED);
        uint8_t b = 0;
        ASSERT_EQ(nas_get_edrx_params(2, &b), 0);
        EXPECT_EQ(b, 0x25);

        // The modem's report of the active timer it already has is no change.
        ASSERT_EQ(write_one(o, int_value(5, 60)), LWM2M_OBJ_CHANGED);
        // Against the held values, 60 for resource 5 and 3600 for resource 4: an equal report is
        // answered as a bad request, which keeps it from counting as a change, while 62 and 600
        // are taken. Resource 0 is not one that can be reported this way.
        Values same{int_value(5, 60)}, other{int_value(5, 62)}, psm{int_value(4, 600)}, sms{int_value(0, 1)};
        EXPECT_EQ(cell_nw_change(same.data(), o), LWM2M_OBJ_BAD_REQUEST);
        EXPECT_EQ(cell_nw_change(other.data(), o), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(cell_nw_change(psm.data(), o), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(cell_nw_change(sms.data(), o), LWM2M_OBJ_NOT_ALLOWED);
        // Resource 11 exists but cannot be executed, and 12 does not exist; the two codes keep
        // that apart.
        EXPECT_EQ(o->execute_op(0, 11, nullptr, 0, o), LWM2M_OBJ_NOT_ALLOWED);
        EXPECT_EQ(o->execute_op(0, 12, nullptr, 0, o), LWM2M_OBJ_NOT_FOUND);
    });
}

// An application's values go through the object's value operations: the
// vendor link a server may not write is the application's to set, a value
// out of range is refused, and one resource reads back.
TEST(CellNwConnObject, AnApplicationSetsAndReadsOneValue) {
    with_chip([](Env &) {
        Owned obj(get_object_cell_nw_conn());
        lwm2m_object_t *o = obj.o;
        // A minimal context with this object alone in its list. It lives on the stack, so the
        // global pointer to it is cleared before the body returns.
        lwm2m_context_t c{};
        c.state = STATE_READY;
        c.object_list = o;
        lwm2m_client_app()->context = &c;
        auto app_set = [](const lwm2m_data_t &value) { return lwm2m_object_test::app_set(10, 0, value); };
        lwm2m_data_t link{};
        link.id = 3;
        lwm2m_data_encode_objlink(0x000B0001u, &link);
        // The case before shows the same resource refused with "not allowed" when it comes in as a
        // server's write.
        EXPECT_EQ(app_set(link), 0);
        EXPECT_EQ(app_set(int_value(4, 1200)), 0);
        EXPECT_EQ(modem_periodic_timer(), 1200u);
        EXPECT_NE(app_set(int_value(4, 599)), 0);
        EXPECT_EQ(modem_periodic_timer(), 1200u);
        // An unknown resource and a missing instance both give 0, not one of the LWM2M answer
        // codes; a caller cannot take 0 from this operation to mean that something was set.
        Values none{int_value(12, 1)};
        EXPECT_EQ(o->set_value_op(0, none.data(), o), 0);
        EXPECT_EQ(o->set_value_op(1, none.data(), o), 0);

        lwm2m_data_t back{};
        back.id = 3;
        ASSERT_EQ(o->get_value_op(0, &back, o), LWM2M_OBJ_CONTENT);
        uint32_t got = 0;
        ASSERT_EQ(lwm2m_data_decode_objlink(&back, &got), 1);
        EXPECT_EQ(got, 0x000B0001u);
        // The same item is used for the second read; only its id has to be set again, and the
        // operation replaces type and value.
        back.id = 4;
        ASSERT_EQ(o->get_value_op(0, &back, o), LWM2M_OBJ_CONTENT);
        int64_t periodic = 0;
        ASSERT_EQ(lwm2m_data_decode_int(&back, &periodic), 1);
        EXPECT_EQ(periodic, 1200);
        EXPECT_EQ(o->get_value_op(1, &back, o), LWM2M_OBJ_NOT_FOUND);
        lwm2m_client_app()->context = nullptr;
    });
}

TEST(CellNwConnObject, TheSmsCentreIsReadFromAndWrittenToTheModem) {
    with_chip([](Env &env) {
        modem_svc::WmsService &wms = env.services.wms();
        ASSERT_TRUE(wms.set_smsc("+4915550001"));
        Owned obj(get_object_cell_nw_conn());
        lwm2m_object_t *o = obj.o;
        // The preset text tells a failed read from an empty SMS centre address.
        auto read_text = [o] {
            int count = 1;
            lwm2m_data_t *d = lwm2m_data_new(1);
            d->id = 0;
            std::string t = "(no answer)";
            if (o->read_op(0, &count, &d, o) == LWM2M_OBJ_CONTENT && d->type == LWM2M_TYPE_STRING)
                t.assign(reinterpret_cast<const char *>(d->value.buffer.data), d->value.buffer.length);
            lwm2m_data_free(count, d);
            return t;
        };
        auto write = [o](lwm2m_data_t d) {
            Values v{d};
            return o->write_op(0, 1, v.data(), o);
        };
        EXPECT_EQ(read_text(), "+4915550001");
        // As text, and as the bytes of a TLV write.
        EXPECT_EQ(write(text_value(0, "+4917000003")), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(wms.smsc(), "+4917000003");
        EXPECT_EQ(write(bytes_value(0, "+4917000002")), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(wms.smsc(), "+4917000002");
        // An address the modem refuses, or with a NUL in it: nothing changes.
        EXPECT_EQ(write(text_value(0, "12ab")), LWM2M_OBJ_BAD_REQUEST);
        // The literal is split so that the 3 is not taken as part of the escape, and the length of
        // 4 is given because the string would otherwise end at the NUL.
        EXPECT_EQ(write(bytes_value(0, std::string("12\0" "3", 4))), LWM2M_OBJ_BAD_REQUEST);
        EXPECT_EQ(wms.smsc(), "+4917000002");
        // Changed on the modem behind the object's back; the next read follows, so the object asks
        // the modem and does not answer from a kept copy.
        ASSERT_TRUE(wms.set_smsc("491"));
        EXPECT_EQ(read_text(), "491");
        iotapp_zvmi_wms_release();
    });
}

TEST(CellNwConnObject, NoActiveProfileReadsOneLinkToNothing) {
    with_chip([](Env &) {
        Owned obj(get_object_cell_nw_conn());
        int count = 1;
        lwm2m_data_t *d = lwm2m_data_new(1);
        d->id = 11;
        ASSERT_EQ(obj.o->read_op(0, &count, &d, obj.o), LWM2M_OBJ_CONTENT);
        ASSERT_EQ(d->type, LWM2M_TYPE_MULTIPLE_RESOURCE);
        // The resource is multiple even with nothing to list: one child with id 0, whose link has
        // both halves at 65535, the standard's way to point to no object. An empty list would be a
        // different answer.
        ASSERT_EQ(d->value.children.count, 1u);
        uint32_t link = 0;
        ASSERT_EQ(lwm2m_data_decode_objlink(&d->value.children.array[0], &link), 1);
        EXPECT_EQ(link, 0xFFFFFFFFu);
        EXPECT_EQ(d->value.children.array[0].id, 0);
        lwm2m_data_free(count, d);
    });
}

TEST(CellNwConnObject, ADeletedInstanceStaysDeletedAfterARestart) {
    with_chip([](Env &) {
        {
            Owned obj(get_object_cell_nw_conn());
            // Clears the recorded signals, so that the exact comparison below sees just those of
            // this write.
            lwm2m_client_pending_test::reset();
            ASSERT_EQ(write_one(obj.o, int_value(1, 5)), LWM2M_OBJ_CHANGED);
            EXPECT_EQ(lwm2m_client_pending_test::record().signals, 0x2u);   // the client detaches
            lwm2m_cell_nw_values_t v{};
            std::vector<uint8_t> f = file_bytes("/datatx/lwm2m/cell_nw_conn_obj_pr");
            // The file is decoded on its own, independent of the object: resource 1 went in as the
            // radio-off minutes, the link that was not written holds the value for no object, and
            // the instance is marked as present.
            ASSERT_EQ(lwm2m_cell_nw_conn_record_decode(f.data(), f.size(), &v), 0);
            EXPECT_EQ(v.radio_off_minutes, 5u);
            EXPECT_EQ(v.vendor_link, 0xFFFFFFFFu);
            EXPECT_TRUE(v.present);
            ASSERT_EQ(obj.o->delete_op(0, obj.o), LWM2M_OBJ_DELETED);
            EXPECT_EQ(obj.o->delete_op(0, obj.o), LWM2M_OBJ_NOT_FOUND);
        }
        Owned again(get_object_cell_nw_conn());
        // A restart for this object is its constructor followed by this load. For a deleted
        // instance the load answers -1, the same as for a short record, and the instance stays
        // away.
        EXPECT_EQ(load_cell_nw_conn_persistent_info(again.o), -1);
        EXPECT_EQ(read_int(again.o, 0, 1).code, LWM2M_OBJ_NOT_FOUND);
        // Created again by a server, it is there after the next restart.
        Values create{int_value(1, 7)};
        ASSERT_EQ(again.o->create_op(0, 1, create.data(), again.o), LWM2M_OBJ_CREATED);
        EXPECT_EQ(again.o->create_op(0, 1, create.data(), again.o), LWM2M_OBJ_BAD_REQUEST);
        Owned third(get_object_cell_nw_conn());
        // Create has written the record too, so the load succeeds without any further write.
        ASSERT_EQ(load_cell_nw_conn_persistent_info(third.o), 0);
        EXPECT_EQ(read_int(third.o, 0, 1).value, 7);
        // A short record gives nothing.
        ASSERT_TRUE(put_file("/datatx/lwm2m/cell_nw_conn_obj_pr", {1, 2, 3}));
        Owned fourth(get_object_cell_nw_conn());
        EXPECT_EQ(load_cell_nw_conn_persistent_info(fourth.o), -1);
    });
}

}  // namespace

namespace conn_mon {

using namespace lwm2m_object_test;
using zvmi_test::Env;

// A text resource or resource instance read: the answer and its text.
std::pair<uint8_t, std::string> read_text(lwm2m_object_t *o, uint16_t rid) {
    int count = 1;
    lwm2m_data_t *d = lwm2m_data_new(1);
    d->id = rid;
    const uint8_t rc = o->read_op(0, &count, &d, o);
    std::string t;
    // The text stays empty both for a failed read and for a value that is no string, which is why
    // the code is returned beside it.
    if (rc == LWM2M_OBJ_CONTENT && d->type == LWM2M_TYPE_STRING)
        t.assign(reinterpret_cast<const char *>(d->value.buffer.data), d->value.buffer.length);
    lwm2m_data_free(count, d);
    return {rc, t};
}

// A multiple text resource: {child id, text}.
std::map<uint16_t, std::string> read_texts(lwm2m_object_t *o, uint16_t rid) {
    int count = 1;
    lwm2m_data_t *d = lwm2m_data_new(1);
    d->id = rid;
    // The map is empty when the read fails or the resource is not a multiple one, so an empty
    // result does not say why. Children are keyed by their own ids, which need not be consecutive.
    std::map<uint16_t, std::string> out;
    if (o->read_op(0, &count, &d, o) == LWM2M_OBJ_CONTENT && d->type == LWM2M_TYPE_MULTIPLE_RESOURCE)
        for (uint32_t k = 0; k < d->value.children.count; k++) {
            const lwm2m_data_t &c = d->value.children.array[k];
            out[c.id].assign(reinterpret_cast<const char *>(c.value.buffer.data), c.value.buffer.length);
        }
    lwm2m_data_free(count, d);
    return out;
}

// A server's write through the engine's dispatcher (plain text to one
// resource instance), as the object sees it.
int write_path(lwm2m_object_t *o, uint16_t rid, uint16_t riid, const std::string &text) {
    // The context exists only for this call and holds the one object, which the dispatcher finds
    // by the id in the path. Object 4 and instance 0 are fixed, so this works for the connectivity
    // monitoring object alone.
    lwm2m_context_t c{};
    c.object_list = o;
    lwm2m_uri_t uri{LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE | LWM2M_URI_HAS_RESOURCE | LWM2M_URI_HAS_RES_INSTANCE,
                    4, 0, rid, riid};
    return object_write(&c, &uri, LWM2M_CONTENT_TEXT, reinterpret_cast<const uint8_t *>(text.data()), text.size(), 3);
}

// Switches the global carrier type for a scope and sets it to 0 afterwards, whatever it was
// before. Whether the monitoring object has a write operation is settled when the object is made,
// so a case that writes to it must create this first.
struct CarrierMode {
    explicit CarrierMode(uint8_t type) { lwm2m_client_app()->cfg_info.carrier_type = type; }
    ~CarrierMode() { lwm2m_client_app()->cfg_info.carrier_type = 0; }
};

// Does nothing: start_call polls for the address instead of waiting for events.
void on_call(iot_dss_ctx *, void *, uint32_t) {}

// Starts a data call and waits until the APN has an address of the wanted family. The handle is
// returned only then, and the caller has to stop and release it; null means that the call did not
// start or that no address came within the wait.
iot_dss_ctx *start_call(const char *apn, uint8_t family) {
    iot_dss_ctx_req r{};
    r.cb = on_call;
    r.apn = apn;
    r.ip_family = family;
    iot_dss_ctx *ctx = iot_dss_get_handle(&r);
    if (ctx == nullptr || iot_dss_start_datacall(ctx) != 0) return nullptr;
    uint32_t n = 0;
    zvmi_test::wait_for([&] {
        // Just the count is of interest, but each query returns an allocated list that has to be
        // freed.
        free(iot_dss_get_ip_info_by_apn(apn, family, &n));
        return n > 0;
    }, 10000);
    return n > 0 ? ctx : nullptr;
}

// The serving network's rate control (/10/0/6) is asked of the call of the
// server that registered first; without a registered server, its record or
// a rate the network gives, the read fails with 5.00.
TEST(CellNwConnObject, TheServingNetworksRateControlComesFromTheFirstRegisteredServersCall) {
    with_chip([](Env &env) {
        ASSERT_EQ(iot_dss_init(), 0);
        Owned obj(get_object_cell_nw_conn());
        lwm2m_context_t c{};
        c.state = STATE_READY;
        c.object_list = obj.o;
        lwm2m_client_app()->context = &c;
        EXPECT_EQ(read_int(obj.o, 0, 6).code, LWM2M_OBJ_INTERNAL_ERROR) << "no server";

        iot_dss_ctx *v4 = start_call("internet", IOT_DSS_FAMILY_IPV4);
        ASSERT_NE(v4, nullptr);

        // Server 2 registered before server 1; only server 2 has a call.
        lwm2m_server_t later{}, first{};
        later.shortID = 1;
        later.status = STATE_REGISTERED;
        later.registration = 200;
        first.shortID = 2;
        first.status = STATE_REGISTERED;
        first.registration = 100;
        later.next = &first;
        c.server_list = &later;
        carrier_apn_cfg_t record{};
        // The record ties server 2 to its call; there is none for server 1.
        record.short_server_id = 2;
        record.ip_family = 2;
        record.v4_handle = v4;
        c.carrier_apn_cfg_list = &record;
        // Server, record and call are all found now, and the read still fails because the network
        // has given no rate yet.
        EXPECT_EQ(read_int(obj.o, 0, 6).code, LWM2M_OBJ_INTERNAL_ERROR) << "rate control not enabled";
        env.services.data().set_splmn_rate(4321);
        const Read got = read_int(obj.o, 0, 6);
        EXPECT_EQ(got.code, LWM2M_OBJ_CONTENT);
        EXPECT_EQ(got.value, 4321);
        // Server 1 registering earlier leaves the read without a record.
        later.registration = 50;
        EXPECT_EQ(read_int(obj.o, 0, 6).code, LWM2M_OBJ_INTERNAL_ERROR);
        uint32_t rate = 0;
        EXPECT_EQ(get_splmn_rate_control_by_apn_info(nullptr, &rate), LWM2M_OBJ_INTERNAL_ERROR);

        // Records, servers and context are on the stack, so they are unhooked before they go; the
        // call is then stopped before its handle is released.
        c.server_list = nullptr;
        c.carrier_apn_cfg_list = nullptr;
        lwm2m_client_app()->context = nullptr;
        iot_dss_stop_datacall(v4);
        iot_dss_release_handle(v4);
    });
}

TEST(ConnMonObject, BearerSignalAndTheAddressesOfEachApnsCalls) {
    with_chip([](Env &env) {
        ASSERT_EQ(iot_dss_init(), 0);
        Owned obj(get_object_conn_m());
        lwm2m_object_t *o = obj.o;
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->write_op, nullptr);   // outside carrier mode nothing is written
        // An object without a write operation is answered for by the dispatcher.
        EXPECT_EQ(write_path(o, 30000, 1, "x"), LWM2M_OBJ_NOT_ALLOWED);

        // The bearer codes follow the radio technology: 6 for LTE, then 7 once the modem is
        // switched to NB-IoT.
        EXPECT_EQ(read_int(o, 0, 0).value, 6);
        ASSERT_TRUE(modem_svc::nas_cell_command(env.services.nas(), env.services.data(), "rat nb1"));
        EXPECT_EQ(read_int(o, 0, 0).value, 7);
        ASSERT_TRUE(modem_svc::nas_cell_command(env.services.nas(), env.services.data(), "signal -97 -11"));
        EXPECT_EQ(read_int(o, 0, 2).value, -97);
        EXPECT_EQ(read_int(o, 0, 3).value, -11);

        // The number is the APN's class. "internet" comes in under class 2 and again under class
        // 3, yet resource 7 lists names, so it appears once and "second" gets id 1.
        ASSERT_EQ(lwm2m_conn_mon_add_apn(o, 2, "internet"), 0);
        ASSERT_EQ(lwm2m_conn_mon_add_apn(o, 3, "second"), 0);
        ASSERT_EQ(lwm2m_conn_mon_add_apn(o, 3, "internet"), 0);   // listed once
        EXPECT_EQ(read_texts(o, 7), (std::map<uint16_t, std::string>{{0, "internet"}, {1, "second"}}));
        iot_dss_ctx *v4 = start_call("internet", IOT_DSS_FAMILY_IPV4);
        iot_dss_ctx *v6 = start_call("internet", IOT_DSS_FAMILY_IPV6);
        iot_dss_ctx *other = start_call("second", IOT_DSS_FAMILY_IPV4);
        ASSERT_NE(v4, nullptr);
        ASSERT_NE(v6, nullptr);
        ASSERT_NE(other, nullptr);
        // The address ids leave a gap: the first APN's IPv4 and IPv6 addresses are at 0 and 1, the
        // second APN's IPv4 address at 3. An id thus depends on the APN and the family, not on how
        // many addresses come before it.
        const std::map<uint16_t, std::string> ips = read_texts(o, 4);
        ASSERT_EQ(ips.size(), 3u);
        EXPECT_NE(ips.at(0).find('.'), std::string::npos) << ips.at(0);
        EXPECT_NE(ips.at(1).find(':'), std::string::npos) << ips.at(1);
        EXPECT_NE(ips.at(3).find('.'), std::string::npos) << ips.at(3);
        EXPECT_EQ(read_text(o, 5).first, LWM2M_OBJ_CONTENT);
        for (iot_dss_ctx *c : {v4, v6, other}) {
            iot_dss_stop_datacall(c);
            iot_dss_release_handle(c);
        }

        // Without service the link quality is not to be had.
        ASSERT_TRUE(modem_svc::nas_cell_command(env.services.nas(), env.services.data(), "lost"));
        EXPECT_EQ(read_int(o, 0, 3).code, LWM2M_OBJ_INTERNAL_ERROR);
    });
}

TEST(ConnMonObject, CarrierApnNamesAreRenamedKeptAndSignalled) {
    with_chip([](Env &) {
        lwm2m_client_pending_test::reset();
        // Created before the object, which gets its write operation only in carrier mode, and
        // destroyed after it.
        CarrierMode carrier(1);
        Owned obj(get_object_conn_m());
        lwm2m_object_t *o = obj.o;
        ASSERT_NE(o->write_op, nullptr);
        // No class-2 APN: no resource 7.
        EXPECT_EQ(read_all(o, 0).second, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 8, 9, 10, 30000}));

        // Instance 2 of resource 30000 is the class-6 name. The new name lands in apn_change_names
        // at 2 - 1 = 1 and the one it replaces three places on, at 4, so whoever handles the
        // signal has both.
        EXPECT_EQ(write_path(o, 30000, 2, "class6.new"), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(lwm2m_client_pending_test::record().signals, 0x40000u);
        EXPECT_STREQ(apn_change_names[1], "class6.new");
        EXPECT_STREQ(apn_change_names[4], "APN_CLASS6");
        // Instances start at 1; the class-2 name is not among them and has resource 7 to itself.
        EXPECT_EQ(write_path(o, 30000, 0, "x"), LWM2M_OBJ_NOT_FOUND);
        // A name's place in the file has 150 bytes, so 150 characters would leave no room for a
        // terminator.
        EXPECT_EQ(write_path(o, 30000, 1, std::string(150, 'a')), LWM2M_OBJ_BAD_REQUEST);
        EXPECT_EQ(write_path(o, 3, 0, "1"), LWM2M_OBJ_NOT_ALLOWED);

        ASSERT_EQ(lwm2m_conn_mon_add_apn(o, 2, "class2"), 0);
        ASSERT_EQ(write_path(o, 30000, 3, "iot.ts"), LWM2M_OBJ_CHANGED);
        const std::vector<uint8_t> f = file_bytes("/datatx/lwm2m/conn_mon_obj_pr");
        // Four places of 150 bytes: the class-2 name first, then instances 1 to 3 of resource
        // 30000. A name that was not changed is stored with its default.
        ASSERT_EQ(f.size(), 600u);
        const char *names[] = {"class2", "APN_INTERNET", "class6.new", "iot.ts"};
        for (int k = 0; k < 4; k++)
            EXPECT_STREQ(reinterpret_cast<const char *>(f.data() + 150 * k), names[k]) << k;
        EXPECT_EQ(read_text(o, 7).first, LWM2M_OBJ_CONTENT);
        EXPECT_EQ(read_texts(o, 30000),
                  (std::map<uint16_t, std::string>{{1, "APN_INTERNET"}, {2, "class6.new"}, {3, "iot.ts"}}));

        // A whole-list write takes every child or none.
        lwm2m_data_t *kids = lwm2m_data_new(2);
        kids[0] = text_value(1, "one");
        // Child 0 cannot be written, which also turns down child 1 although it would be valid
        // alone; the check after the write shows that its name was not touched.
        kids[1] = text_value(0, "zero");
        lwm2m_data_t *list = lwm2m_data_new(1);
        list->id = 30000;
        // The children now belong to the list, so freeing the list frees them as well.
        lwm2m_data_encode_instances(kids, 2, list);
        EXPECT_EQ(o->write_op(0, 1, list, o), LWM2M_OBJ_NOT_ALLOWED);
        lwm2m_data_free(1, list);
        EXPECT_EQ(read_texts(o, 30000).at(1), "APN_INTERNET");

        // After a restart the names come back from the file.
        Owned again(get_object_conn_m());
        ASSERT_EQ(lwm2m_conn_mon_obj_load(again.o), 0);
        EXPECT_EQ(read_texts(again.o, 30000).at(3), "iot.ts");
        ASSERT_TRUE(put_file("/datatx/lwm2m/conn_mon_obj_pr", {1, 2, 3}));
        EXPECT_EQ(lwm2m_conn_mon_obj_load(again.o), -1);
        // A file of the wrong length is refused before anything is taken from it, and the names
        // loaded earlier stay.
        EXPECT_EQ(read_texts(again.o, 30000).at(3), "iot.ts");
    });
}

}  // namespace conn_mon

namespace apn_store {

using namespace lwm2m_object_test;

// A record of a live profile. Zeroing it first leaves the texts not set here empty and terminated.
lwm2m_apn_conn_record_t profile(uint16_t id, const char *apn) {
    lwm2m_apn_conn_record_t r{};
    r.instance_id = id;
    strcpy(r.profile_name, "ZVCOM_PROFILE");
    strcpy(r.apn, apn);
    r.auth_type = 3;
    r.enabled = 1;
    r.in_use = 1;
    return r;
}

int store(const lwm2m_apn_conn_record_t &r) { return lwm2m_apn_conn_record_store(&r); }

// Receives one record per call during a load and copies it into the caller's vector, so nothing
// depends on how long the pointer stays valid. Each call answers 0.
int take_into(void *arg, const lwm2m_apn_conn_record_t *r) {
    static_cast<std::vector<lwm2m_apn_conn_record_t> *>(arg)->push_back(*r);
    return 0;
}

std::vector<lwm2m_apn_conn_record_t> load() {
    std::vector<lwm2m_apn_conn_record_t> out;
    EXPECT_EQ(lwm2m_apn_conn_records_load(take_into, &out), 0);
    return out;
}

TEST(ApnConnRecords, ADeletedInstancesRecordIsReusedByItsId) {
    with_chip([](zvmi_test::Env &) {
        constexpr const char *kFile = "/datatx/lwm2m/apn_conn_obj_pr";
        for (uint16_t id : {0, 1, 2}) ASSERT_EQ(store(profile(id, "a")), 0);
        // Deleting means storing the record again with its in-use mark cleared. It keeps its place
        // in the file, and the load passes over it: two of three come back.
        lwm2m_apn_conn_record_t gone = profile(2, "a");
        gone.in_use = 0;
        ASSERT_EQ(lwm2m_apn_conn_record_store(&gone), 0);
        EXPECT_EQ(load().size(), 2u);
        ASSERT_EQ(store(profile(2, "again")), 0);
        const std::vector<uint8_t> f = file_bytes(kFile);
        // Id 2 went back into its old place: three records of 722 bytes, not four.
        ASSERT_EQ(f.size(), 3u * 722);
        // The third record begins at 2 * 722 = 1444, and its APN lies 55 bytes in. The record's
        // last byte, at 721, is the in-use mark, set again by the store.
        EXPECT_STREQ(reinterpret_cast<const char *>(f.data() + 2 * 722 + 55), "again");
        EXPECT_EQ(f[2 * 722 + 721], 1);
        const std::vector<lwm2m_apn_conn_record_t> back = load();
        ASSERT_EQ(back.size(), 3u);
        EXPECT_STREQ(back[2].apn, "again");
        EXPECT_EQ(back[2].auth_type, 3);

        // Texts filling their fields end inside them; types 48..51 are 0..3,
        // others and a short record end the load.
        std::vector<uint8_t> raw(722, 'x');
        // The types are stored as digit characters: 49 - 48 = 1 for the authentication type here,
        // and 51 - 48 = 3 for the PDN type in the next line.
        raw[206] = 49;
        raw[719] = 51;
        lwm2m_apn_conn_record_t r{};
        ASSERT_EQ(lwm2m_apn_conn_record_decode(raw.data(), raw.size(), &r), 0);
        EXPECT_EQ(strlen(r.apn), 150u);
        EXPECT_EQ(strlen(r.schedule), 255u);
        EXPECT_EQ(r.auth_type, 1);
        EXPECT_EQ(r.pdn_type, 3);
        raw[719] = 4;
        EXPECT_EQ(lwm2m_apn_conn_record_decode(raw.data(), raw.size(), &r), -1);
        EXPECT_EQ(lwm2m_apn_conn_record_decode(raw.data(), 721, &r), -1);
        std::vector<uint8_t> shorter = f;
        // One whole record and 100 bytes of the next. The load hands over the first, then meets
        // the short one and answers -1, so a caller can hold records from a load that failed.
        shorter.resize(722 + 100);
        ASSERT_TRUE(put_file(kFile, shorter));
        std::vector<lwm2m_apn_conn_record_t> some;
        EXPECT_EQ(lwm2m_apn_conn_records_load(take_into, &some), -1);
        EXPECT_EQ(some.size(), 1u);
    });
}

}  // namespace apn_store

TEST(ApnConnSettings, ANewProfilesUserNameAndSecretAreSettings) {
    lwm2m_client_cfg_t cfg{};
    // With no settings given the defaults have to appear; for the secret only the length is
    // checked.
    const std::string none = "{}";
    ASSERT_EQ(lwm2m_cfg_apply_text(&cfg, none.data(), none.size()), 0);
    EXPECT_STREQ(cfg.apn_profile_user_name, "admin");
    EXPECT_EQ(strlen(cfg.apn_profile_secret), 8u);
    // Releases what the first text set before the same structure is filled again.
    lwm2m_cfg_release(&cfg);
    const std::string set = "{APN_PROFILE_USER_NAME=ops;APN_PROFILE_SECRET=s3cret;}";
    ASSERT_EQ(lwm2m_cfg_apply_text(&cfg, set.data(), set.size()), 0);
    EXPECT_STREQ(cfg.apn_profile_user_name, "ops");
    EXPECT_STREQ(cfg.apn_profile_secret, "s3cret");
    lwm2m_cfg_release(&cfg);
}

namespace conn_mon {

TEST(ConnMonObject, AnApplicationSetsMonitoringValuesOnlyInCarrierMode) {
    with_chip([](Env &) {
        lwm2m_client_pending_test::reset();
        Owned obj(get_object_conn_m());
        Values v{text_value(4, "10.1.2.3")};
        // The values are fine; the refusal comes from the mode alone, as the same call goes
        // through once carrier mode is on.
        EXPECT_EQ(connectivity_moni_change(obj.o, 0, 1, v.data()), LWM2M_OBJ_NOT_ALLOWED);
        // Switched on after the object was made, and still honoured: this call looks at the mode
        // each time, unlike the choice of the write operation.
        CarrierMode carrier(1);
        EXPECT_EQ(connectivity_moni_change(obj.o, 0, 1, v.data()), LWM2M_OBJ_CHANGED);
        // 72 characters are too many for resource 5, and resource 0 is not an application's to
        // set. The two get different codes, and a missing instance a third.
        Values too_long{text_value(5, std::string(72, '1'))}, other{int_value(0, 1)};
        EXPECT_EQ(connectivity_moni_change(obj.o, 0, 1, too_long.data()), LWM2M_OBJ_BAD_REQUEST);
        EXPECT_EQ(connectivity_moni_change(obj.o, 0, 1, other.data()), LWM2M_OBJ_NOT_ALLOWED);
        EXPECT_EQ(connectivity_moni_change(obj.o, 1, 1, v.data()), LWM2M_OBJ_INTERNAL_ERROR);
    });
}

}  // namespace conn_mon

namespace conn_mon {

TEST(ConnMonObject, TheContextsCarrierApnsAreListed) {
    with_chip([](Env &) {
        Owned obj(get_object_conn_m());
        carrier_apn_cfg_t a{}, b{};
        a.apn_class = 2;
        strcpy(a.apn_name, "first");
        // A second class with the same name, which must not lead to a second entry in the list.
        b.apn_class = 3;
        strcpy(b.apn_name, "first");
        a.next = &b;
        lwm2m_context_t c{};
        // An empty context has no monitoring object to fill, and the call answers -1.
        EXPECT_EQ(populate_carrier_apn_info_to_conn_m_obj(&c), -1);
        c.object_list = obj.o;
        c.carrier_apn_cfg_list = &a;
        ASSERT_EQ(populate_carrier_apn_info_to_conn_m_obj(&c), 0);
        EXPECT_EQ(read_texts(obj.o, 7), (std::map<uint16_t, std::string>{{0, "first"}}));
        EXPECT_EQ(conn_mon_refresh_network_bearer(&c), 0);
    });
}

// A record of an APN list: its APN, class and bootstrap flag.
carrier_apn_cfg_t apn_record(const char *name, uint8_t apn_class, uint8_t bootstrap = 0) {
    // The record is not linked to another; callers chain the array elements themselves, and the
    // order of the chain is the order in which the APNs are listed.
    carrier_apn_cfg_t r{};
    strcpy(r.apn_name, name);
    r.apn_class = apn_class;
    r.bootstrap_apn = bootstrap;
    return r;
}

// At a data call's start the APN list is made again: the configured
// bootstrap APN first, then the APNs of the records in use, each once; in
// carrier mode each class's entry takes its record's name.
TEST(ConnMonObject, AtADataCallsStartTheApnsAreTheBootstrapApnAndThoseInUse) {
    with_chip([](Env &) {
        using Texts = std::map<uint16_t, std::string>;
        // Only the entry marked as bootstrap APN is taken from the configured list, so
        // "registration" must not turn up below.
        carrier_apn_cfg_t configured[] = {apn_record("registration", 2), apn_record("bootstrap", 3, 1)};
        configured[0].next = &configured[1];
        carrier_apn_cfg_t in_use[] = {apn_record("internet", 2), apn_record("bootstrap", 3, 1),
                                      apn_record("second", 6)};
        in_use[0].next = &in_use[1];
        in_use[1].next = &in_use[2];
        lwm2m_context_t c{};
        c.factory_apn_cfg_list = &configured[0];
        c.carrier_apn_cfg_list = &in_use[0];
        EXPECT_EQ(update_carrier_apn_info_to_conn_m_obj(&c), -1) << "no object";
        {
            Owned obj(get_object_conn_m());
            c.object_list = obj.o;
            // Put in beforehand to show that the list is made anew and not added to.
            ASSERT_EQ(lwm2m_conn_mon_add_apn(obj.o, 2, "stale"), 0);
            ASSERT_EQ(update_carrier_apn_info_to_conn_m_obj(&c), 0);
            // The bootstrap APN leads although it is second in the list in use, and its appearance
            // there does not repeat it.
            EXPECT_EQ(read_texts(obj.o, 7), (Texts{{0, "bootstrap"}, {1, "internet"}, {2, "second"}}));
            // Without records in use only the bootstrap APN stays.
            c.carrier_apn_cfg_list = nullptr;
            // The -1 does not mean that nothing happened: the old entries are gone and the
            // bootstrap APN has been put in.
            EXPECT_EQ(update_carrier_apn_info_to_conn_m_obj(&c), -1);
            EXPECT_EQ(read_texts(obj.o, 7), (Texts{{0, "bootstrap"}}));
        }
        CarrierMode carrier(1);
        Owned obj(get_object_conn_m());
        // The earlier object went with its scope, so the context must be given the new one before
        // the next call.
        c.object_list = obj.o;
        c.carrier_apn_cfg_list = &in_use[0];
        ASSERT_EQ(update_carrier_apn_info_to_conn_m_obj(&c), 0);
        EXPECT_EQ(read_texts(obj.o, 7), (Texts{{0, "internet"}}));
        // Each record's class selects the entry: 3 goes to id 1 and 6 to id 2. No record belongs
        // to id 3, which keeps its default name.
        EXPECT_EQ(read_texts(obj.o, 30000), (Texts{{1, "bootstrap"}, {2, "second"}, {3, "APN_IOTTS"}}));
    });
}

// In carrier mode the class-2 and class-3 names kept in the file go into
// the records in use and into those as configured, from which every data
// call's start makes the records in use again.
TEST(ConnMonObject, KeptCarrierNamesGoIntoTheRecordsInUseAndAsConfigured) {
    with_chip([](Env &) {
        CarrierMode carrier(1);
        Owned obj(get_object_conn_m());
        carrier_apn_cfg_t configured[] = {apn_record("factory2", 2), apn_record("factory3", 3, 1),
                                          apn_record("factory6", 6)};
        configured[0].next = &configured[1];
        configured[1].next = &configured[2];
        carrier_apn_cfg_t in_use[] = {apn_record("used2", 2), apn_record("used3", 3, 1)};
        in_use[0].next = &in_use[1];
        lwm2m_context_t c{};
        c.object_list = obj.o;
        c.factory_apn_cfg_list = &configured[0];
        c.carrier_apn_cfg_list = &in_use[0];
        EXPECT_EQ(load_conn_mon_persistent_info(&c), -1) << "no file yet";
        // Without a file the records keep the names they had.
        EXPECT_STREQ(in_use[0].apn_name, "used2");
        // The same four places of 150 bytes that the object writes. The zeros end the names, which
        // are copied in without a terminator.
        std::vector<uint8_t> record(600, 0);
        const char *kept[] = {"kept.class2", "kept.class3", "kept.class6", ""};
        for (int k = 0; k < 4; k++) memcpy(record.data() + 150 * k, kept[k], strlen(kept[k]));
        ASSERT_TRUE(put_file("/datatx/lwm2m/conn_mon_obj_pr", record));
        ASSERT_EQ(load_conn_mon_persistent_info(&c), 0);
        for (const carrier_apn_cfg_t *list : {&configured[0], &in_use[0]}) {
            EXPECT_STREQ(list[0].apn_name, "kept.class2");
            EXPECT_STREQ(list[1].apn_name, "kept.class3");
        }
        // The kept class-6 name goes to the object's resource 30000 but not into the records,
        // whose class-6 entry keeps its configured name.
        EXPECT_STREQ(configured[2].apn_name, "factory6");
        // The fourth place in the file is empty, so instance 3 has no name and is left out of the
        // answer.
        EXPECT_EQ(read_texts(obj.o, 30000),
                  (std::map<uint16_t, std::string>{{1, "kept.class3"}, {2, "kept.class6"}}));
    });
}

}  // namespace conn_mon
