// SMS wake-up: the user data of SMS-DELIVER PDUs, the WAP push with its
// CoAP request, and the hourly limits of SMS commands in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "efs.h"
#include "lwm2m_client_app.h"
#include "lwm2m_engine_fixture.h"
#include "lwm2m_sms.h"
#include "lwm2m_sms_pdus.h"
#include "lwm2m_uri.h"
#include "zvrt.h"

namespace {

using lwm2m_sms_test::unhex;

// Returned by value, so a test can change octets in its own copy. The TPDU has 19 octets of header
// and 28 of user data, and the offsets used below depend on that split.
std::vector<uint8_t> tpl() { return lwm2m_sms_test::wakeup_template(); }

struct Decoded {
    int rc;
    std::vector<uint8_t> bytes;
};

// Copies the result into a vector that the cases can compare, then frees the buffer that
// get_sms_payload handed over. A result of zero or less must leave the out pointer null.
Decoded decode(const std::vector<uint8_t> &pdu, int smsc_absent = 1) {
    uint8_t *out = nullptr;
    const int rc = get_sms_payload(pdu.data(), int(pdu.size()), &out, smsc_absent);
    Decoded d{rc, {}};
    if (rc > 0) d.bytes.assign(out, out + rc);
    else EXPECT_EQ(out, nullptr);
    lwm2m_free(out);
    return d;
}

// A TPDU from "12345" with the coding scheme, user-data length and data.
std::vector<uint8_t> pdu(uint8_t first, uint8_t dcs, uint8_t udl, const std::vector<uint8_t> &ud) {
    // The address length counts digits, not octets: 5 digits fill three octets with swapped
    // nibbles, the last padded with F. udl is written as given and may disagree with the size of
    // ud, which the "past the end" cases use.
    std::vector<uint8_t> p{first, 5, 0x91, 0x21, 0x43, 0xF5, 0x00, dcs, 0, 0, 0, 0, 0, 0, 0, udl};
    p.insert(p.end(), ud.begin(), ud.end());
    return p;
}

TEST(SmsPayload, DecodesOnlyWhatThePduHolds) {
    // "0", "A", "f", "F" as GSM 7-bit septets: 0x30 0x41 0x66 0x46.
    const std::vector<uint8_t> septets{0x30 | (0x41 << 7 & 0xFF), 0x41 >> 1 | (0x66 << 6 & 0xFF),
                                       0x66 >> 2 | (0x46 << 5 & 0xFF), 0x46 >> 3};
    std::vector<uint8_t> long_address = tpl();
    long_address[1] = 33;
    std::vector<uint8_t> past_end = tpl();
    past_end[1] = 40 / 2 * 2;   // 20 digits: 10 octets, the TPDU too short for them
    past_end.resize(20);
    std::vector<uint8_t> with_smsc = unhex("0791197100000000");
    const auto t = tpl();
    // The first octet, 7, counts the service-centre octets after it, so with smsc_absent 0 the
    // decoder has to skip 8 octets to reach the TPDU.
    with_smsc.insert(with_smsc.end(), t.begin(), t.end());
    // Packed, the four septets are 0xB0 0xA0 0xD9 0x08. They unpack to the text 0AfF, which is
    // read as hex digits and gives the two bytes 0x0A 0xFF.
    struct Case {
        const char *name;
        std::vector<uint8_t> pdu;
        int smsc_absent;
        int rc;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"no header bit", pdu(0x04, 0x04, 2, {1, 2}), 1, -1, {}},
        {"UCS-2", pdu(0x44, 0x08, 2, {1, 2}), 1, -1, {}},
        {"8-bit 0x04", pdu(0x44, 0x04, 2, {1, 2}), 1, 2, {1, 2}},
        {"8-bit 0xF5", pdu(0x44, 0xF5, 3, {7, 8, 9}), 1, 3, {7, 8, 9}},
        {"7-bit hex digits", pdu(0x44, 0x00, 4, septets), 1, 2, {0x0A, 0xFF}},
        {"user data past the end", pdu(0x44, 0x04, 9, {1, 2}), 1, -1, {}},
        {"septets past the end", pdu(0x44, 0x00, 9, {1, 2}), 1, -1, {}},
        {"zero user data", pdu(0x44, 0x04, 0, {}), 1, -1, {}},
        {"address of 33 digits", long_address, 1, -1, {}},
        {"address past the end", past_end, 1, -1, {}},
        {"service centre skipped", with_smsc, 0, 28, std::vector<uint8_t>(t.begin() + 19, t.end())},
        {"service centre only", unhex("0791197100000000"), 0, -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = decode(c.pdu, c.smsc_absent);
        EXPECT_EQ(d.rc, c.rc);
        EXPECT_EQ(d.bytes, c.bytes);
    }
    // The sender's number outlives the call: lwm2m_sms_number gives that of the PDU decoded last,
    // so each check directly follows its decode.
    decode(pdu(0x44, 0x04, 1, {1}));
    EXPECT_STREQ(lwm2m_sms_number(), "12345");
    std::vector<uint8_t> eleven = pdu(0x44, 0x04, 1, {1});
    const std::vector<uint8_t> address{11, 0x91, 0x19, 0x00, 0x09, 0x00, 0x09, 0xF0};
    // Replaces the 5 address octets (length, type, three of digits) with 8 that carry 11 digits.
    // The odd count leaves an F nibble in 0xF0 that must not show in the number.
    eleven.erase(eleven.begin() + 1, eleven.begin() + 6);
    eleven.insert(eleven.begin() + 1, address.begin(), address.end());
    EXPECT_EQ(decode(eleven).rc, 1);
    EXPECT_STREQ(lwm2m_sms_number(), "91009000900");
    EXPECT_EQ(decode(tpl()).rc, 28);
    EXPECT_STREQ(lwm2m_sms_number(), "910090009000");
}

TEST(SmsPayload, PushForTheClientCarriesItsRequest) {
    auto t = tpl();
    // Octet 44 of the TPDU is octet 25 of the user data (44 - 19). With '0' there the request
    // reads as /1/0/8.
    t[44] = '0';
    const auto d = decode(t);
    ASSERT_EQ(d.rc, 28);
    lwm2m_sms_request_t r{};
    ASSERT_EQ(lwm2m_sms_parse_push(d.bytes.data(), d.bytes.size(), &r), 0);
    ASSERT_NE(r.uri, nullptr);
    EXPECT_EQ(r.uri->objectId, 1);
    EXPECT_EQ(r.uri->instanceId, 0);
    EXPECT_EQ(r.uri->resourceId, 8);
    lwm2m_sms_request_release(&r);
    // Another application's push, a push cut short and a non-push: nothing.
    auto other = d.bytes;
    other[12] = 0x9B;
    EXPECT_EQ(lwm2m_sms_parse_push(other.data(), other.size(), &r), -1);
    EXPECT_EQ(r.uri, nullptr);
    // Twelve bytes stop just before octet 12, the one whose change above was enough to refuse the
    // push.
    EXPECT_EQ(lwm2m_sms_parse_push(d.bytes.data(), 12, &r), -1);
    auto not_push = d.bytes;
    not_push[8] = 7;
    EXPECT_EQ(lwm2m_sms_parse_push(not_push.data(), not_push.size(), &r), -1);
}

class SmsRate : public lwm2m_test::EngineInVirtualTime {
protected:
    // Time-outs count 32 bits of XO ticks: long waits go in steps.
    static void seconds(uint32_t s) {
        // For example, 3602 seconds become 36 sleeps of 100 and one of 2.
        for (; s > 0; s -= std::min(s, 100u)) zvrt_sleep_basic(xo_ticks(std::min(s, 100u)) * 100u * ZVRT_XO_PER_TICK);
    }

    // A read that does not return 24 octets gives an empty vector, so the caller's size check
    // stops the test before an octet is indexed.
    static std::vector<uint8_t> file() {
        std::vector<uint8_t> b(24);
        if (efs_get(LWM2M_SMS_RATE_FILE, b.data(), uint32_t(b.size())) != 24) b.clear();
        return b;
    }
};

// The checked call both asks and counts: an answer of 1 uses up the allowance, so the same call
// repeated within the hour gets 0. The two operations are counted apart.
TEST_F(SmsRate, EachCommandOncePerHour) {
    run([] {
        auto &c = lwm2m_client_app()->cfg_info;
        c.max_factory_resets_per_hour_by_sms = 1;
        c.max_reg_updates_per_hour_by_sms = 1;
        EXPECT_EQ(check_if_sms_rate_exceeded_and_update(LWM2M_SMS_OP_FACTORY_RESET), 1);
        EXPECT_EQ(check_if_sms_rate_exceeded_and_update(LWM2M_SMS_OP_REG_UPDATE), 1);
        const auto f = file();
        ASSERT_EQ(f.size(), 24u);
        // The counts sit at octets 8 and 20, the same place in each 12-octet half of the file.
        EXPECT_EQ(f[8], 1);
        EXPECT_EQ(f[20], 1);
        EXPECT_EQ(f[0] | f[1] << 8, 0);
        EXPECT_EQ(check_if_sms_rate_exceeded_and_update(LWM2M_SMS_OP_FACTORY_RESET), 0);
        EXPECT_EQ(check_if_sms_rate_exceeded_and_update(LWM2M_SMS_OP_REG_UPDATE), 0);
        const uint32_t before = lwm2m_gettime();
        seconds(3602);
        // The clock must really have passed the hour, or the renewed permission below would prove
        // nothing.
        EXPECT_GE(lwm2m_gettime() - before, 3601u);
        EXPECT_EQ(check_if_sms_rate_exceeded_and_update(LWM2M_SMS_OP_FACTORY_RESET), 1);
        EXPECT_EQ(check_if_sms_rate_exceeded_and_update(LWM2M_SMS_OP_FACTORY_RESET), 0);
        c.max_factory_resets_per_hour_by_sms = 0;
        EXPECT_EQ(check_if_sms_rate_exceeded_and_update(LWM2M_SMS_OP_FACTORY_RESET), 0);
        EXPECT_EQ(check_if_sms_rate_exceeded_and_update(7), 0);
    });
}

}  // namespace
