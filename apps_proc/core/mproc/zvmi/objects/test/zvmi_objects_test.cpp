// The service objects: their getters' version checks, and subsystem
// control's messages against the bytes its peers put on the wire.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "dms_v01.h"
#include "ssctl_v02.h"

namespace {

using Getter = const zvmi_idl_service_object *(*)(uint32_t, uint32_t, uint32_t);

// Each getter must return an object for one combination of major version, minor version and third
// argument, and null as soon as any one of them differs.
TEST(ZvmiObjectsTest, EachGetterAnswersOnlyForItsExactVersion) {
    // One service per row: its getter, the id and version its object must report, and the longest
    // message it declares. Changing a service's version or enlarging its longest message means
    // updating its row.
    struct Row {
        Getter get;
        uint32_t id, major, minor, max_len;
    };
    const Row rows[] = {
        {zvmi_dms_get_service_object, 0x02, 1, 75, 12311},      {zvmi_wms_get_service_object, 0x05, 1, 25, 46422},
        {zvmi_atfwd_get_service_object, 0x08, 1, 6, 4101},      {zvmi_uim_get_service_object, 0x0B, 1, 58, 8204},
        {zvmi_pmapp_usb_get_service_object, 0x11, 1, 10, 8204}, {zvmi_efs_get_put_get_service_object, 0x15, 1, 2, 33816},
        {tmd_get_service_object, 0x18, 1, 2, 8204},             {wda_get_service_object, 0x1A, 1, 26, 8204},
        {zvmi_dsd_get_service_object, 0x2A, 1, 23, 7419},       {ssctl_get_service_object, 0x2B, 2, 5, 362},
        {zvmi_dpm_get_service_object, 0x2F, 1, 5, 3792},        {zvdss_ctrl_get_service_object, 0x33, 1, 1, 138},
        {wds_get_service_object_v01, 0x01, 1, 185, 8204},       {dfs_get_service_object, 0x30, 1, 11, 27034},
        {nipd_get_service_object, 0x48, 1, 0, 16397},            {dins_get_service_object, 0x49, 1, 8, 26},
        {zvmi_nas_get_service_object, 0x03, 1, 317, 8204},      {nas_get_service_object_v01, 0x03, 1, 317, 8204},
    };
    for (const Row &r : rows) {
        // The trace prints the service id in decimal. Two rows share id 3, so a failure there does
        // not say which of the two getters it came from.
        SCOPED_TRACE(r.id);
        const zvmi_idl_service_object *svc = r.get(r.major, r.minor, 6);
        // The calls below need the object, and a fatal assertion ends the whole test, so the rows
        // after a failing one are not checked.
        ASSERT_NE(svc, nullptr);
        uint32_t v = 0;
        EXPECT_EQ(zvmi_idl_get_service_id(svc, &v), 0);
        EXPECT_EQ(v, r.id);
        EXPECT_EQ(zvmi_idl_get_idl_version(svc, &v), 0);
        EXPECT_EQ(v, r.major);
        EXPECT_EQ(zvmi_idl_get_idl_minor_version(svc, &v), 0);
        EXPECT_EQ(v, r.minor);
        EXPECT_EQ(zvmi_idl_get_max_service_len(svc, &v), 0);
        EXPECT_EQ(v, r.max_len);
        // One argument is changed at a time. For the row with minor version 0 the subtraction
        // wraps to the largest 32-bit value, which still has to be refused as a mismatch.
        EXPECT_EQ(r.get(r.major, r.minor - 1, 6), nullptr);
        EXPECT_EQ(r.get(r.major, r.minor + 1, 6), nullptr);
        EXPECT_EQ(r.get(r.major + 1, r.minor, 6), nullptr);
        EXPECT_EQ(r.get(r.major, r.minor, 5), nullptr);
    }
}

// Only for encodes that must succeed: any result but 0 fails the test. The 400 bytes are enough
// for the longest message built here, which takes 362.
std::vector<uint8_t> encode(uint32_t type, uint16_t msg, const void *c, uint32_t len) {
    std::vector<uint8_t> out(400);
    uint32_t used = 0;
    EXPECT_EQ(zvmi_idl_message_encode(SSCTL_V02_SERVICE_OBJECT(), type, msg, c, len, out.data(), uint32_t(out.size()),
                                      &used),
              0);
    out.resize(used);
    return out;
}

TEST(ZvmiObjectsTest, ASubsystemEventRequestIsTheNameWithItsCountAndTheEventWord) {
    ssctl_subsys_event_req_msg_v02 req{};
    req.subsys_name_len = 5;
    memcpy(req.subsys_name, "modem", 5);
    req.event = ZVMI_SSCTL_EVENT_AFTER_POWERUP;
    // The name TLV's length is 6 because it counts the one-byte name length as well as the five
    // characters. The event is a 32-bit word, low byte first.
    const std::vector<uint8_t> want = {0x01, 6, 0, 5, 'm', 'o', 'd', 'e', 'm', 0x02, 4, 0, 1, 0, 0, 0};
    EXPECT_EQ(encode(ZVMI_IDL_REQUEST, ZVMI_SSCTL_SUBSYS_EVENT, &req, sizeof req), want);
    ssctl_subsys_event_req_msg_v02 back{};
    ASSERT_EQ(zvmi_idl_message_decode(SSCTL_V02_SERVICE_OBJECT(), ZVMI_IDL_REQUEST, ZVMI_SSCTL_SUBSYS_EVENT, want.data(),
                                      uint32_t(want.size()), &back, sizeof back),
              0);
    EXPECT_EQ(back.subsys_name_len, 5u);
    EXPECT_EQ(memcmp(back.subsys_name, "modem", 5), 0);
    EXPECT_EQ(back.event, 1u);
    // The optional field is not among the bytes, so its flag must still be 0 after decoding.
    EXPECT_EQ(back.evt_driven_valid, 0);
    // Sixteen characters are one too many; the event is mandatory.
    const std::vector<uint8_t> long_name = {0x01, 17, 0, 16, 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a',
                                            'a',  'a', 'a', 'a', 'a', 'a', 0x02, 4, 0, 1, 0, 0, 0};
    // The TLV length of 17 agrees with a count of 16 and sixteen characters, and the event is
    // present. The name's limit of 15 is thus the only ground for refusal.
    EXPECT_EQ(zvmi_idl_message_decode(SSCTL_V02_SERVICE_OBJECT(), ZVMI_IDL_REQUEST, ZVMI_SSCTL_SUBSYS_EVENT,
                                      long_name.data(), uint32_t(long_name.size()), &back, sizeof back),
              ZVMI_IDL_LIB_ARRAY_TOO_BIG);
    // Nine bytes are exactly the name TLV, 3 + 1 + 5. Cutting at its end leaves a well-formed
    // message, so the error is a missing field and not a bad length.
    const std::vector<uint8_t> no_event(want.begin(), want.begin() + 9);
    EXPECT_EQ(zvmi_idl_message_decode(SSCTL_V02_SERVICE_OBJECT(), ZVMI_IDL_REQUEST, ZVMI_SSCTL_SUBSYS_EVENT,
                                      no_event.data(), uint32_t(no_event.size()), &back, sizeof back),
              ZVMI_IDL_LIB_MISSING_TLV);
}

TEST(ZvmiObjectsTest, TheFailureReasonResponseCarriesTheTextInTlv0x10AndFillsAtMost362Bytes) {
    ssctl_get_failure_reason_resp_msg_v02 resp{};
    resp.error_details_valid = 1;
    resp.error_details_len = 3;
    memcpy(resp.error_details, "abc", 3);
    const std::vector<uint8_t> want = {0x02, 4, 0, 0, 0, 0, 0, 0x10, 4, 0, 3, 'a', 'b', 'c'};
    EXPECT_EQ(encode(ZVMI_IDL_RESPONSE, ZVMI_SSCTL_GET_FAILURE_REASON, &resp, sizeof resp), want);
    // Both texts at full length: 7 bytes for the result, 3 + 1 + 90 for the details and 3 + 2 +
    // 256 for the extra text make 362. The extra text needs a two-byte count, since 256 does not
    // fit in one.
    resp.error_details_len = 90;
    resp.extra_valid = 1;
    resp.extra_len = 256;
    EXPECT_EQ(encode(ZVMI_IDL_RESPONSE, ZVMI_SSCTL_GET_FAILURE_REASON, &resp, sizeof resp).size(), 362u);
    uint32_t max = 0;
    ASSERT_EQ(zvmi_idl_get_max_message_len(SSCTL_V02_SERVICE_OBJECT(), ZVMI_IDL_RESPONSE, ZVMI_SSCTL_GET_FAILURE_REASON,
                                           &max),
              0);
    // The table's maximum equals the size just encoded, so the bound is exact. It is also the
    // service-wide maximum listed for this service in the getter test.
    EXPECT_EQ(max, 362u);
    uint32_t size = 0;
    ASSERT_EQ(zvmi_idl_get_message_c_struct_len(SSCTL_V02_SERVICE_OBJECT(), ZVMI_IDL_RESPONSE,
                                                ZVMI_SSCTL_GET_FAILURE_REASON, &size),
              0);
    // This is the size of the structure in memory, not of the message on the wire. Adding or
    // widening a field changes it, and callers must pass buffers of this size.
    EXPECT_EQ(size, 368u);
    // Commands have indications, the failure reason has none.
    for (uint16_t id : {ZVMI_SSCTL_RESTART, ZVMI_SSCTL_SHUTDOWN, ZVMI_SSCTL_SUBSYS_EVENT, ZVMI_SSCTL_HIBERNATE})
        EXPECT_EQ(zvmi_idl_get_message_c_struct_len(SSCTL_V02_SERVICE_OBJECT(), ZVMI_IDL_INDICATION, id, &size), 0);
    // The same id was found as a response just above, so the lookup must depend on the message
    // type as well as the id.
    EXPECT_EQ(zvmi_idl_get_message_c_struct_len(SSCTL_V02_SERVICE_OBJECT(), ZVMI_IDL_INDICATION,
                                                ZVMI_SSCTL_GET_FAILURE_REASON, &size),
              ZVMI_IDL_LIB_MESSAGE_ID_NOT_FOUND);
}

}  // namespace

namespace {

// Device management's power-saving messages against the TLVs the modem
// writes and reads.
TEST(ZvmiObjectsTest, TheDeviceManagementPsmMessagesAreTheirTlvs) {
    const zvmi_idl_service_object *dms = DMS_V01_SERVICE_OBJECT();
    ASSERT_NE(dms, nullptr);
    std::vector<uint8_t> out(64);
    uint32_t used = 0;
    // The middle value is the flag of the optional time. 3600 is 0x0E10, which appears below as 10
    // 0E 00 00.
    dms_psm_ready_req_msg_v01 ready{1, 1, 3600};
    ASSERT_EQ(zvmi_idl_message_encode(dms, ZVMI_IDL_REQUEST, ZVMI_DMS_PSM_READY_REQ, &ready, sizeof ready, out.data(),
                                      uint32_t(out.size()), &used),
              0);
    // Trimming to the bytes used makes the comparison exact, so a stray extra TLV would fail it
    // too.
    out.resize(used);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x01, 4, 0, 1, 0, 0, 0, 0x10, 4, 0, 0x10, 0x0E, 0, 0}));
    // The configuration: enabled, threshold 300, no bootup adjustment.
    const uint8_t cfg[] = {0x02, 4, 0, 0, 0, 0, 0, 0x10, 1, 0, 1, 0x11, 4, 0, 0x2C, 1, 0, 0};
    dms_get_psm_config_resp_msg_v01 c{};
    // The threshold's bytes 2C 01 00 00 are 0x012C, or 300. The fields without a TLV must keep
    // their flags at 0.
    ASSERT_EQ(zvmi_idl_message_decode(dms, ZVMI_IDL_RESPONSE, ZVMI_DMS_GET_PSM_CONFIG_REQ, cfg, sizeof cfg, &c,
                                      sizeof c),
              0);
    EXPECT_EQ(c.psm_enabled_valid, 1);
    EXPECT_EQ(c.psm_enabled, 1);
    EXPECT_EQ(c.threshold_valid, 1);
    EXPECT_EQ(c.threshold, 300u);
    EXPECT_EQ(c.oos_duration_valid, 0);
    EXPECT_EQ(c.bootup_adjustment_valid, 0);
    // "Entered" with an updated time; a status without its mandatory TLV
    // is refused.
    const uint8_t status[] = {0x01, 4, 0, 0, 0, 0, 0, 0x11, 4, 0, 0xE8, 3, 0, 0};
    dms_psm_status_ind_msg_v01 s{};
    // Status 0 is a real value here, so the result code has to show that the mandatory TLV was
    // read. The time E8 03 is 0x03E8, or 1000.
    ASSERT_EQ(zvmi_idl_message_decode(dms, ZVMI_IDL_INDICATION, ZVMI_DMS_PSM_STATUS_IND, status, sizeof status, &s,
                                      sizeof s),
              0);
    EXPECT_EQ(s.status, 0u);
    EXPECT_EQ(s.reason_valid, 0);
    EXPECT_EQ(s.updated_time_valid, 1);
    EXPECT_EQ(s.updated_time, 1000u);
    // Skipping 7 bytes removes the whole status TLV and leaves the time TLV intact. Any nonzero
    // result is accepted, so the exact error code is not fixed here.
    EXPECT_NE(zvmi_idl_message_decode(dms, ZVMI_IDL_INDICATION, ZVMI_DMS_PSM_STATUS_IND, status + 7,
                                      sizeof status - 7, &s, sizeof s),
              0);
}

}  // namespace
