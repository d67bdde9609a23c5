// The location service's description: its numbers, each message's decoded
// size as the client allocates it, and the longest encodings.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "loc_client.h"
#include "loc_service_msgs.h"

namespace {

// Checks that the service's message tables agree with the sizes the client uses and with the
// encoder's output. The tests take their service object from this helper, which asks for version
// 2, minor 4, library 6. One test checks the lookup and the service's numbers, the next walks the
// message ids and compares the service's decoded sizes with the client's, and the last encodes
// full records and compares their lengths with the tables. The tests share no state and can run in
// any order.
const zvmi_idl_service_object *svc() { return loc_get_service_object(2, 4, 6); }

TEST(LocServiceTables, OnlyVersion2Minor4Library6AndItsNumbers) {
    // Stops the test on null, because library_version is read straight through the pointer below.
    ASSERT_NE(svc(), nullptr);
    // Each of these lookups changes one number of 2, 4, 6, so a match that ignored that number
    // would fail here.
    EXPECT_EQ(loc_get_service_object(2, 4, 5), nullptr);
    EXPECT_EQ(loc_get_service_object(1, 4, 6), nullptr);
    EXPECT_EQ(loc_get_service_object(2, 3, 6), nullptr);
    uint32_t v = 0;
    EXPECT_EQ(zvmi_idl_get_service_id(svc(), &v), 0);
    EXPECT_EQ(v, 0x50u);
    EXPECT_EQ(zvmi_idl_get_idl_version(svc(), &v), 0);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(zvmi_idl_get_idl_minor_version(svc(), &v), 0);
    EXPECT_EQ(v, 4u);
    EXPECT_EQ(zvmi_idl_get_max_service_len(svc(), &v), 0);
    EXPECT_EQ(v, 4301u);
    EXPECT_EQ(svc()->library_version, 6u);
}

TEST(LocServiceTables, EveryMessageDecodesIntoTheSizeTheClientAllocates) {
    int requests = 0, indications = 0;
    for (uint32_t id = 0; id < 256; ++id) {
        uint32_t size = 0, c_len = 0;
        uint64_t mask = 0;
        if (loc_client_req_size(id, &size)) {
            ++requests;
            ASSERT_EQ(zvmi_idl_get_message_c_struct_len(svc(), ZVMI_IDL_REQUEST, uint16_t(id), &c_len), 0) << id;
            // A request without fields has client size 0 but a decoded length of 1, as an empty
            // struct still takes one byte in C++.
            EXPECT_EQ(c_len, size == 0 ? 1u : size) << id;
            ASSERT_EQ(zvmi_idl_get_message_c_struct_len(svc(), ZVMI_IDL_RESPONSE, uint16_t(id), &c_len), 0) << id;
            EXPECT_EQ(c_len, 8u);
        } else {
            // An id the client has no request for must be unknown to the service too, so a request
            // present on one side only fails in either direction.
            EXPECT_NE(zvmi_idl_get_message_c_struct_len(svc(), ZVMI_IDL_REQUEST, uint16_t(id), &c_len), 0) << id;
        }
        const bool event = loc_client_event_size(id, &size, &mask);
        // The response list is asked only when the event list has no entry, so id 62 is counted
        // once and keeps its event size.
        if (event || loc_client_resp_ind_size(id, &size)) {
            ++indications;
            ASSERT_EQ(zvmi_idl_get_message_c_struct_len(svc(), ZVMI_IDL_INDICATION, uint16_t(id), &c_len), 0) << id;
            EXPECT_EQ(c_len, size) << id;
        }
    }
    // The loop alone would pass if a request vanished from both sides, or an indication from the
    // client's lists; the totals catch that.
    EXPECT_EQ(requests, 43);
    EXPECT_EQ(indications, 13 + 39 - 1);   // 62 is in both lists
    uint32_t size = 0;
    uint64_t mask = 0;
    ASSERT_TRUE(loc_client_event_size(ZVMI_LOC_BATCH_FULL_IND, &size, &mask));
    EXPECT_EQ(mask, 0x400u);
    ASSERT_TRUE(loc_client_event_size(ZVMI_LOC_SV_INFO_IND, &size, &mask));
    EXPECT_EQ(mask, ZVMI_LOC_MASK_SV_INFO);
}

// A record with every optional field present and every array full encodes
// to the message's longest length: TLV headers of 3 bytes, counts of 1,
// values at their wire widths.
TEST(LocServiceTables, FullRecordsEncodeToTheLongestLengths) {
    // The 64 spare bytes let a slightly overlong encoding fit and show up as a wrong n.
    std::vector<uint8_t> buf(ZVMI_LOC_MAX_MSG_LEN + 64);
    uint32_t n = 0, max = 0;

    auto *pos = new loc_position_report_ind_msg{};
    // A new optional field must be added here too, or n falls short of max.
    uint8_t *valid[] = {&pos->latitude_valid, &pos->longitude_valid, &pos->horUncCircular_valid,
                        &pos->horConfidence_valid, &pos->horUncEllipseSemiMinor_valid,
                        &pos->horUncEllipseSemiMajor_valid, &pos->speedHorizontal_valid,
                        &pos->altitudeWrtEllipsoid_valid, &pos->altitudeWrtMeanSeaLevel_valid, &pos->vertUnc_valid,
                        &pos->speedUnc_valid, &pos->heading_valid, &pos->headingUnc_valid, &pos->timestampUtc_valid,
                        &pos->gnssSvUsedList_valid, &pos->technologyMask_valid, &pos->navSolutionMask_valid,
                        &pos->DOP_valid, &pos->magneticDeviation_valid, &pos->horReliability_valid,
                        &pos->vertReliability_valid, &pos->horUncEllipseOrientAzimuth_valid,
                        &pos->expandedGnssSvUsedList_valid};
    for (uint8_t *v : valid) *v = 1;
    // The lengths decide how many elements are written: left at 0, each list would take 4 bytes,
    // header and count, instead of 164 and 356.
    pos->gnssSvUsedList_len = ZVMI_LOC_SV_USED_MAX;
    pos->expandedGnssSvUsedList_len = ZVMI_LOC_EXT_SV_USED_MAX;
    ASSERT_EQ(zvmi_idl_message_encode(svc(), ZVMI_IDL_INDICATION, ZVMI_LOC_POSITION_REPORT_IND, pos, sizeof *pos,
                                      buf.data(), uint32_t(buf.size()), &n),
              0);
    ASSERT_EQ(zvmi_idl_get_max_message_len(svc(), ZVMI_IDL_INDICATION, ZVMI_LOC_POSITION_REPORT_IND, &max), 0);
    // 7 + 4 + 2 x 11 + 10 x 7 + 4 + 11 + (4 + 160) + 2 x 7 + 15 + 4 x 7 + (4 + 352)
    EXPECT_EQ(n, 695u);
    EXPECT_EQ(max, n);
    delete pos;

    auto *nmea = new loc_nmea_ind_msg{};
    memset(nmea->nmea, 'G', ZVMI_LOC_NMEA_MAX);
    nmea->expandedNmea_valid = 1;
    // The zero left after these characters by the initialisation ends the string at exactly its
    // longest length.
    memset(nmea->expandedNmea, 'P', ZVMI_LOC_NMEA_EXPANDED_MAX);
    ASSERT_EQ(zvmi_idl_message_encode(svc(), ZVMI_IDL_INDICATION, ZVMI_LOC_NMEA_IND, nmea, sizeof *nmea, buf.data(),
                                      uint32_t(buf.size()), &n),
              0);
    EXPECT_EQ(n, 4301u);   // the service's longest message
    // This overwrites that ending zero, and the encoder must refuse the string rather than cut it.
    nmea->expandedNmea[ZVMI_LOC_NMEA_EXPANDED_MAX] = 'P';   // one character too many
    EXPECT_EQ(zvmi_idl_message_encode(svc(), ZVMI_IDL_INDICATION, ZVMI_LOC_NMEA_IND, nmea, sizeof *nmea, buf.data(),
                                      uint32_t(buf.size()), &n),
              ZVMI_IDL_LIB_ARRAY_TOO_BIG);
    delete nmea;

    auto *sv = new loc_sv_info_ind_msg{};
    sv->altitudeAssumed_valid = sv->svList_valid = 1;
    sv->svList_len = ZVMI_LOC_SV_LIST_MAX;
    ASSERT_EQ(zvmi_idl_message_encode(svc(), ZVMI_IDL_INDICATION, ZVMI_LOC_SV_INFO_IND, sv, sizeof *sv, buf.data(),
                                      uint32_t(buf.size()), &n),
              0);
    // Header and one-byte value, then header and count, then 80 entries at their wire width, not
    // their size in memory.
    EXPECT_EQ(n, 4u + 4u + 80u * ZVMI_LOC_SV_WIRE_LEN);
    ASSERT_EQ(zvmi_idl_get_max_message_len(svc(), ZVMI_IDL_INDICATION, ZVMI_LOC_SV_INFO_IND, &max), 0);
    EXPECT_EQ(max, n);
    delete sv;
}

}  // namespace
