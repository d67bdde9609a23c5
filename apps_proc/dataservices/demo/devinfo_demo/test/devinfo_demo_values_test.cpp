// The "devinfo" value forms and set lengths against a service that answers
// what the test sets: decoded values without a line, list counts, texts
// without an end, and the values a set hands over.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "devinfo_demo.h"
#include "devinfo_fake_service.h"
#include "zvcli.h"
#include "zvrt_test_util.h"

namespace {

// Runs the devinfo command against a fake service whose answers the test sets, to reach values and
// malformed records on demand. Each get case stores a record in the fake, runs the words and
// compares the printed text gathered here; each set case compares the bytes and values the fake
// recorded. The steps share one kernel run and one handle, opened by "init2" before the first
// case. The text is emptied at the start of each command.
std::string g_out;
void observe(const char *text, uint32_t length, void *) {
    for (uint32_t i = 0; i < length; ++i)
        if (text[i] != '\r') g_out += text[i];
}

// Works for application 0 only and needs at least one word. Each text is a heap copy that passes
// to the command, which frees it.
int32_t devinfo(const std::vector<std::string> &words) {
    std::vector<zvcli_parameter> p;
    for (const std::string &w : words) {
        zvcli_parameter q{strdup(w.c_str()), 0, 0};
        q.value_valid = zvcli_parse_integer(q.text, &q.value);
        p.push_back(q);
    }
    g_out.clear();
    return devinfo_command(uint32_t(p.size()), p.data(), 0);
}

// Splits a signed 64-bit value over the two words: -8 becomes low 0xFFFFFFF8 and high 0xFFFFFFFF.
// The type can be given apart from the value, so that a case can send a record whose type does not
// match its item.
zvapi_Device_Info_t integer(int64_t v, uint8_t type = ZVAPI_DEVICE_INFO_TYPE_INTEGER) {
    zvapi_Device_Info_t r{};
    r.type = type;
    r.u.valueint.low = uint32_t(uint64_t(v));
    r.u.valueint.high = uint32_t(uint64_t(v) >> 32);
    return r;
}

// The count is separate from the values, so a record can claim more entries than it holds, as the
// case with five values and a count of 9 does. Copying stops at the array's end.
zvapi_Device_Info_t list(std::vector<uint32_t> v, uint32_t count) {
    zvapi_Device_Info_t r{};
    r.type = ZVAPI_DEVICE_INFO_TYPE_LIST;
    for (size_t i = 0; i < v.size() && i < ZVAPI_DEVICE_INFO_LIST_MAX; ++i) r.u.valuelist.buf[i] = v[i];
    r.u.valuelist.len = count;
    return r;
}

TEST(DevinfoDemoValues, DecodedValuesListsAndTexts) {
    zvrt_test::in_os_kernel(
        [] {
            zvcli_init();
            zvcli_output_observer_set(observe, nullptr);
            // The get and set words need an open handle; without it they would print the "not
            // initialized" line.
            ASSERT_EQ(devinfo({"init2"}), 0);
            zvapi_Device_Info_t unended{};
            unended.type = ZVAPI_DEVICE_INFO_TYPE_TEXT;
            // Fills the buffer to its last byte, leaving no terminator. The expected text has one
            // character fewer, so the command has to end the text itself.
            memset(unended.u.valuebuf.buf, 'x', sizeof unended.u.valuebuf.buf);
            struct Case {
                const char *item;
                zvapi_Device_Info_t answer;
                std::string printed;
            };
            // Empty printed text with result 0 is a valid outcome, for a value without a line
            // (battery state 7) or an empty list. The value 0x100000050 prints as 80, which is its
            // low word 0x50 alone.
            const std::vector<Case> cases = {
                {"bat_stat", integer(7), ""},
                {"bat_stat", integer(3), "get_device_info_battery_stat:3 - battery voltage is good\n"},
                {"mode", list({}, 0), ""},
                {"mode", list({4, 5, 6}, 3),
                 "get_device_info_mode[0]: 4 \nget_device_info_mode[1]: 5 \nget_device_info_mode[2]: 6 \n"},
                {"acq", list({1, 2, 3, 4, 5}, 9),
                 "get_device_info_acq_order[0]: 1 \nget_device_info_acq_order[1]: 2 \nget_device_info_acq_order[2]: 3 "
                 "\nget_device_info_acq_order[3]: 4 \nget_device_info_acq_order[4]: 5 \n"},
                {"rccs", integer(1), "get_device_info_rccs: 1 - NAS_RRC_CONNECTED\n"},
                {"rccs", integer(2), ""},
                {"bearer", integer(6), "get_device_info_net_bearer: IOTAPP_LTE_FDD - 6 \n"},
                {"bearer", integer(9), "get_device_info_net_bearer: 9 \n"},
                {"percent", integer(0x100000050), "get_device_info_battery_percentage:80 \n"},
                {"time", integer(-8), "get_device_info_time_zone: -8 \n"},
                {"app_priority", integer(1, ZVAPI_DEVICE_INFO_TYPE_TEXT),
                 "get_device_info_app_priority: Invalid info type\n"},
                {"app_priority", integer(5),
                 "get_device_info_app_priority: success \nget_device_info_app_priority: Invalid client group\n"},
                {"loaded_tech", integer(9), "get_device_info_loaded_tech: Invalid state \n"},
                {"imei", unended, "get_device_info_imei: " + std::string(ZVAPI_DEVICE_INFO_TEXT_MAX - 1, 'x') + " \n"},
            };
            for (const Case &c : cases) {
                // The record's id need not be set, as the fake puts in the id that was asked for.
                devinfo_fake::service().answer = c.answer;
                EXPECT_EQ(devinfo({"get", c.item}), 0) << c.item;
                EXPECT_EQ(g_out, c.printed) << c.item;
            }
            // The fake still fills in the last case's record, so this shows that the result is
            // tested before the record is used.
            devinfo_fake::service().get_result = -5;
            EXPECT_EQ(devinfo({"get", "tac"}), 1);
            EXPECT_EQ(g_out, "get_device_info_tac : returned error -5\n");
            devinfo_fake::service().get_result = 0;

            // Set lengths count values; one past the five kept is cut to the
            // values given.
            struct SetCase {
                // The bytes are the length the service received, four for each value. The values
                // are all five places the fake keeps, with 0 beyond the received bytes.
                std::vector<std::string> words;
                uint32_t bytes;
                std::vector<uint32_t> values;
            };
            // Length 5 gives 20 bytes, and length 9 with two values gives 8. A length of -2, or
            // one that is no number, gives 0 bytes, and the fake still requires a non-null value
            // pointer then.
            for (const SetCase &c : std::vector<SetCase>{
                     {{"set", "acq", "-l", "5", "-v1", "1", "-v3", "3"}, 20, {1, 0, 3, 0, 0}},
                     {{"set", "acq", "-l", "9", "-v1", "7", "-v2", "8"}, 8, {7, 8, 0, 0, 0}},
                     {{"set", "acq", "-l", "-2", "-v1", "7"}, 0, {0, 0, 0, 0, 0}},
                     {{"set", "mode", "-l", "1", "-v1", "2", "-v2", "9"}, 4, {2, 0, 0, 0, 0}},
                     {{"set", "mode", "-l", "3", "-v1", "2"}, 4, {2, 0, 0, 0, 0}},
                     {{"set", "mode", "-l", "-v1", "5", "x"}, 0, {0, 0, 0, 0, 0}},
                     {{"set", "app_priority", "-g", "1"}, 4, {1, 0, 0, 0, 0}},
                 }) {
                EXPECT_EQ(devinfo(c.words), 0) << c.words[1] << " " << c.words[3];
                // The fake clears its places before each copy, so a value left from the previous
                // row cannot make this one pass.
                EXPECT_EQ(devinfo_fake::service().set_length, c.bytes) << c.words[1] << " " << c.words[3];
                EXPECT_EQ(std::vector<uint32_t>(devinfo_fake::service().set_values,
                                                devinfo_fake::service().set_values + 5),
                          c.values)
                    << c.words[1] << " " << c.words[3];
            }
            // Removed while the kernel is still running, so no output reaches the observer after
            // the test body.
            zvcli_output_observer_set(nullptr, nullptr);
        },
        10);
}

}  // namespace
