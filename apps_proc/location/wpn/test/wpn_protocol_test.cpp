// The terrestrial-positioning codec against the test server's own codec:
// every request the image encodes is decoded by the server's decoder, every
// answer decoded here was built by the server's encoder.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "diag_test_util.h"
#include "wpn_protocol.h"

namespace {

using namespace vemo_wpnwwan;

// Checks the codec by running a Python script through the shell and comparing both sides' view of
// the same message. Requests are built from a fresh set of inputs, encoded, passed to the script
// as hex and searched for expected pieces of its JSON; answers go the other way, from JSON
// descriptions to bytes that the decoder under test reads. Each table is sent to the script in one
// call, so results are matched to cases by position, after a check that the counts agree. The last
// two tests need no script.
std::string run(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The exit status is not used. A script that fails shows up as missing output lines, which the
    // tests over the tables catch by comparing counts.
    pclose(p);
    return out;
}

// Inside single quotes the shell has no escape, so a quote is written by closing the string,
// adding an escaped quote and opening it again: it's becomes 'it'\''s'.
std::string quoted(const std::string &text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string hex(const uint8_t *data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Only text ended by a newline counts as a line; a last piece without one is dropped.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
    return out;
}

// The server's reading of each request, one JSON line each (one process for
// all: starting python is the slow part).
std::vector<std::string> serverDecodes(const std::vector<std::string> &hexRequests) {
    std::string command = std::string("python3 ") + WPN_SERVER_SCRIPT + " decode-request";
    // Hex digits mean nothing special to the shell, so these arguments go in without quotes,
    // unlike the JSON below.
    for (const std::string &h : hexRequests) command += " " + h;
    return lines(run(command));
}

// The answers the server's encoder builds from their JSON descriptions.
std::vector<std::vector<uint8_t>> serverEncodes(const std::vector<std::string> &descriptions) {
    std::string command = std::string("python3 ") + WPN_SERVER_SCRIPT + " encode-response";
    for (const std::string &d : descriptions) command += " " + quoted(d);
    std::vector<std::vector<uint8_t>> out;
    for (const std::string &text : lines(run(command))) {
        std::vector<uint8_t> bytes;
        // Takes two digits per byte. An empty line gives an empty vector, which keeps its place in
        // the list so that later answers still match their cases.
        for (size_t i = 0; i + 1 < text.size(); i += 2)
            bytes.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
        out.push_back(bytes);
    }
    return out;
}

// Holds what one request is built from, zeroed except for the values set here. The encoder gets
// pointers into this object, so it must outlive the call to encode.
struct Inputs {
    WpnClientInfo info{};
    WpnServingCellList serving{};
    WpnObservationList observed{};
    // 81985529216486895 in decimal, the form the test of the decoded frame looks for.
    uint64_t pcid = 0x0123456789ABCDEFull;

    Inputs() {
        strcpy(info.swVersion, "GEO 1.0");
        info.swVersionMajor = 1;
        info.swVersionMinor = 2;
    }
    // Does not check the array's bounds; the tests add at most twelve cells here and ten
    // observations below.
    void addServing(WpnCellId c) { serving.cells[serving.count++] = c; }
    // Returns the stored record so that a case can change just the field it is about. The flags
    // set here include the latitude flag, without which encoding is refused.
    WpnObservation &addObservation(WpnCellId c) {
        WpnObservation &o = observed.records[observed.count++];
        o.cell = c;
        o.flags = WPN_OBS_LATITUDE_VALID | WPN_OBS_LONGITUDE_VALID | WPN_OBS_HOR_UNC_VALID;
        o.latitude = 48.1;
        o.longitude = 11.5;
        o.horUnc = 100;
        return o;
    }
    // The buffer must hold kWpnRequestBufferSize bytes. The size is reported even when encoding
    // fails, so look at the result first.
    bool encode(uint8_t *buffer, uint32_t *used) const {
        WpnProtocolUtil w;
        wpnBitsInitWriter(&w, buffer, kWpnRequestBufferSize);
        const bool ok = wpnEncodeRequest(&w, {pcid, &info, &serving, &observed});
        *used = wpnBitsUsed(&w);
        return ok;
    }
};

// A and A2 differ only in the last value and so belong to one area; B differs in the third and
// fourth values too. The last values of A and A2 read 16909060 and 168496141 in the decoder's
// decimal output.
constexpr WpnCellId kCellA{7, 262, 1, 4001, 0x01020304};
constexpr WpnCellId kCellA2{7, 262, 1, 4001, 0x0A0B0C0D};
constexpr WpnCellId kCellB{7, 262, 2, 4002, 77};

struct EncodeCase {
    const char *name;
    std::function<void(Inputs &)> setUp;
    // Matched as plain substrings, so key order and spacing count. A trailing comma stops a short
    // number from matching a longer one: without it, a hor_unc_code of 1 would also be found in
    // 127.
    std::vector<std::string> expected;   // parts of the server's JSON line
};

// The expected "fields" value follows the lists: 1 with neither, 3 with one serving cell, 9 with
// two, 5 with one observation and 17 with ten. A change in how lists are chosen or grouped shows
// up here first.
TEST(WpnProtocol, EachRequestIsReadTheSameByTheServersDecoder) {
    // In the first case -33.5 * 2^24 / 180 is -3122426.3, truncated to -3122426; as a 24-bit two's
    // complement number that is 16777216 - 3122426 = 13654790.
    const std::vector<EncodeCase> cases = {
        {"latitude -33.5",
         [](Inputs &in) { in.addObservation(kCellA).latitude = -33.5; },
         {"\"lat_raw\": 13654790", "\"fields\": 5"}},
        {"altitude -600 m",
         [](Inputs &in) {
             // Below the -500 m floor, so the raw altitude is 0 instead of a wrapped negative
             // number.
             WpnObservation &o = in.addObservation(kCellA);
             o.flags |= WPN_OBS_ALTITUDE_VALID;
             o.altitude = -600;
         },
         {"\"alt_raw\": 0,", "\"info\": 9"}},
        {"altitude 20000 m",
         [](Inputs &in) {
             // 20000 m is above the top of the range and saturates at 16383. For the 50 m
             // uncertainty, code 23 is about 49.6 m and too small, so 24 is expected. The second
             // flag moves "info" from 9 to 11.
             WpnObservation &o = in.addObservation(kCellA);
             o.flags |= WPN_OBS_ALTITUDE_VALID | WPN_OBS_ALT_UNC_VALID;
             o.altitude = 20000;
             o.altUnc = 50;
         },
         {"\"alt_raw\": 16383", "\"alt_unc_code\": 24", "\"info\": 11"}},
        {"uncertainty 0 m", [](Inputs &in) { in.addObservation(kCellA).horUnc = 0; }, {"\"hor_unc_code\": 1,"}},
        {"uncertainty 1 m", [](Inputs &in) { in.addObservation(kCellA).horUnc = 1; }, {"\"hor_unc_code\": 1,"}},
        {"uncertainty 100 m", [](Inputs &in) { in.addObservation(kCellA).horUnc = 100; }, {"\"hor_unc_code\": 34"}},
        {"uncertainty 1000000 m",
         [](Inputs &in) { in.addObservation(kCellA).horUnc = 1000000; },
         {"\"hor_unc_code\": 127"}},
        {"one serving cell",
         [](Inputs &in) { in.addServing(kCellA); },
         {"\"fields\": 3", "\"serving\": [{\"air\": 7, \"cells\": [{\"id4\": 16909060}], \"id1\": 262, \"id2\": 1, "
                           "\"id3\": 4001}]"}},
        {"two serving cells of one area",
         [](Inputs &in) {
             // Both cells must end up in one serving entry with two id4 values, the area being
             // written once.
             in.addServing(kCellA);
             in.addServing(kCellA2);
         },
         {"\"fields\": 9", "\"serving\": [{\"air\": 7, \"cells\": [{\"id4\": 16909060}, {\"id4\": 168496141}], "
                           "\"id1\": 262, \"id2\": 1, \"id3\": 4001}]"}},
        {"one observation with its time",
         [](Inputs &in) {
             WpnObservation &o = in.addObservation(kCellB);
             o.flags |= WPN_OBS_TIME_WEEK_VALID | WPN_OBS_TIME_MS_VALID;
             o.timeWeek = 2345;
             // The expected 345678 seconds shows that the milliseconds are cut off, not rounded:
             // 999 ms would otherwise give 345679.
             o.timeMs = 345678999;
             // Sent with 28800 added, which gives the expected 28700.
             o.offset = -100;
             o.value = 0xDEADBEEF;
             const uint8_t extra[6] = {1, 2, 3, 4, 5, 6};
             memcpy(o.extra, extra, 6);
         },
         {"\"fields\": 5", "\"time_kind\": 1", "\"week\": 2345", "\"sec\": 345678", "\"extra\": [1, 2, 3, 4, 5, 6]",
          "\"offset_raw\": 28700", "\"kind\": 2, \"lat\"", "\"value\": 3735928559", "\"info\": 12"}},
        {"ten observations grouped by area",
         [](Inputs &in) {
             // Entries 0, 3, 6 and 9 go to B and the other six to A, so the areas alternate in the
             // input. The expected text has B's group first, as in the input, and A's last, ending
             // with id4 1008.
             for (uint32_t i = 0; i < 10; ++i) {
                 WpnCellId c = i % 3 ? kCellA : kCellB;
                 c.id4 = 1000 + i;
                 in.addObservation(c).value = i;
             }
         },
         {"\"fields\": 17", "\"cells\": [{\"block\"", "\"id2\": 2, \"id3\": 4002}, {\"air\": 7",
          "\"id4\": 1008}], \"id1\": 262, \"id2\": 1, \"id3\": 4001}]"}},
        {"the requested data types, region version and record count",
         [](Inputs &in) {
             // Each value counts only with its valid flag. All three together give a data_mask of
             // 14; the region version alone, in the next case, gives 4.
             in.info.requestedDataTypesValid = 1;
             in.info.requestedDataTypes = 0x21;
             in.info.regionVersionValid = 1;
             in.info.regionVersion = 9;
             in.info.maxRecordsValid = 1;
             in.info.maxRecords = 50;
             in.addServing(kCellA);
         },
         {"\"data_mask\": 14", "\"requested_data_types\": 33", "\"region_version\": 9", "\"max_records\": 50"}},
        {"only the region version",
         [](Inputs &in) {
             in.info.regionVersionValid = 1;
             in.info.regionVersion = 3;
         },
         {"\"data_mask\": 4", "\"region_version\": 3", "\"fields\": 1,"}},
    };
    std::vector<std::string> requests;
    std::vector<uint32_t> sizes;
    // All requests are encoded before the script runs once. The used size is kept for each, to
    // compare with the length the decoder reads from the frame.
    for (const EncodeCase &c : cases) {
        Inputs in;
        c.setUp(in);
        uint8_t buffer[kWpnRequestBufferSize];
        uint32_t used = 0;
        ASSERT_TRUE(in.encode(buffer, &used)) << c.name;
        requests.push_back(hex(buffer, used));
        sizes.push_back(used);
    }
    const std::vector<std::string> decoded = serverDecodes(requests);
    // Must stop the test on a mismatch, as the loop below indexes both lists with the same i.
    ASSERT_EQ(decoded.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const EncodeCase &c = cases[i];
        SCOPED_TRACE(c.name);
        const uint32_t used = sizes[i];
        const std::string &line = decoded[i];
        // The lengths patched to the bytes used, and the rest of the frame.
        for (const std::string &part :
             {std::string("\"message_length\": ") + std::to_string(used), std::string("\"message_length_ok\": true"),
              std::string("\"length_ok\": true, \"major\": 1, \"minor\": 2, \"pcid\": 81985529216486895"),
              std::string("\"tag\": 1}"), std::string("\"tag\": 2}"), std::string("\"sw_version\": \"GEO 1.0\""),
              std::string("\"sw_version_terminated\": true"), std::string("\"kind\": 4")})
            EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << line;
        size_t lengthsOk = 0;
        // The opening quote in the search text keeps "message_length_ok" from being counted, so
        // just the two element lengths remain.
        for (size_t at = 0; (at = line.find("\"length_ok\": true", at)) != std::string::npos; ++at) ++lengthsOk;
        EXPECT_EQ(lengthsOk, 2u) << "both element lengths patched\n" << line;
        for (const std::string &part : c.expected) EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << line;
    }
}

// Goes to the edge of the request buffer from both sides: large input that shares one area fits,
// while the same number of serving cells in separate areas, plus ten full observations, does not.
TEST(WpnProtocol, LargestInputsFitOrFailNamingTheField) {
    diag_test::capture_f3();
    Inputs in;
    // The rest of the zeroed array supplies the terminator, which the length on the wire includes:
    // 254 + 1 = 255.
    memset(in.info.swVersion, 'v', 254);
    for (uint32_t i = 0; i < 12; ++i) in.addServing({7, 262, 1, 4001, i});
    uint8_t buffer[kWpnRequestBufferSize];
    uint32_t used = 0;
    ASSERT_TRUE(in.encode(buffer, &used)) << "a 254-byte version and twelve cells of one area fit";
    EXPECT_NE(serverDecodes({hex(buffer, used)}).at(0).find("\"sw_version_length\": 255"), std::string::npos);

    in.serving.count = 0;
    // Every cell now has its own id2 and id3, so nothing can be grouped and each needs its area
    // written out. The long version text is still in place.
    for (uint32_t i = 0; i < 12; ++i) in.addServing({7, 262, i, 4001 + i, i});
    for (uint32_t i = 0; i < 10; ++i) {
        WpnObservation &o = in.addObservation({7, 262, 100 + i, 5000 + i, i});
        o.flags = 0x7F;
    }
    // Throws away earlier messages so that the first one read after the call comes from this
    // failed encode.
    diag_test::drain_texts();
    EXPECT_FALSE(in.encode(buffer, &used));
    const auto texts = diag_test::drain_texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front().rfind("Encoding ", 0), 0u) << texts.front();
}

TEST(WpnProtocol, RefusesWhatItCannotEncode) {
    // Each case is one step past a limit or lacks something required. The two list cases set only
    // the count, so nothing is written beyond the arrays. The tests above show that 254 version
    // bytes, twelve serving cells and ten observations are accepted.
    const std::vector<std::pair<const char *, std::function<void(Inputs &)>>> cases = {
        {"a version text of 255 bytes", [](Inputs &in) { memset(in.info.swVersion, 'v', 255); }},
        {"a version text without its zero", [](Inputs &in) { memset(in.info.swVersion, 'v', sizeof in.info.swVersion); }},
        {"an observation without latitude",
         [](Inputs &in) { in.addObservation(kCellA).flags &= ~WPN_OBS_LATITUDE_VALID; }},
        {"thirteen serving cells", [](Inputs &in) { in.serving.count = 13; }},
        {"eleven observations", [](Inputs &in) { in.observed.count = 11; }},
    };
    for (const auto &[name, setUp] : cases) {
        SCOPED_TRACE(name);
        Inputs in;
        setUp(in);
        uint8_t buffer[kWpnRequestBufferSize];
        uint32_t used = 0;
        EXPECT_FALSE(in.encode(buffer, &used));
    }
}

// "decodes" is the expected return value, and a rejection from the server still counts as decoded.
// "check" is null where decoding fails, as there is no result to look at.
struct DecodeCase {
    const char *name;
    std::string json;
    bool decodes;
    std::function<void(const WpnResultRecord &, const WpnDecodeOutcome &)> check;
};

// Numbers the cells upwards from firstId4 and gives them all the same position, so a test can tell
// from id4 which ones were kept. The altitude of 300 is chosen larger than 8 bits can hold.
std::string cellsJson(int n, int firstId4) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
        out += (i ? "," : "") + std::string("{\"id4\":") + std::to_string(firstId4 + i) +
               ",\"position\":{\"lat\":10.5,\"lon\":-20.25,\"hor_unc_code\":34,\"alt\":300,\"alt_unc\":7}}";
    }
    return out + "]";
}

// Covers values, storage limits, skipped sections, rejections and malformed answers in one table.
TEST(WpnProtocol, EachAnswerOfTheServersEncoderDecodes) {
    std::string regions25 = "[";
    for (int i = 0; i < 25; ++i) regions25 += (i ? "," : "") + std::string("{\"mcc\":") + std::to_string(200 + i) + ",\"mnc\":" + std::to_string(i) + "}";
    regions25 += "]";
    const std::vector<DecodeCase> cases = {
        {"controls",
         R"({"controls":{"client_controls":5,"max_upload":9,"pos_delta":30,"max_download":10,"min_time_min":3,"per_day":24}})",
         true,
         [](const WpnResultRecord &r, const WpnDecodeOutcome &o) {
             EXPECT_FALSE(o.rejected);
             EXPECT_EQ(r.minTimeBtwRequests.valid, 1);
             // Sent as 3 minutes and stored in seconds.
             EXPECT_EQ(r.minTimeBtwRequests.value, 180);
             EXPECT_EQ(r.clientControls.value, 5);
             EXPECT_EQ(r.maxNumUploadCells.value, 9);
             EXPECT_EQ(r.posDeltaTimeThreshold, 30u);
             EXPECT_EQ(r.maxNumDownloadCells.value, 10);
             EXPECT_EQ(r.maxNumRequestsPerDay.value, 24);
             EXPECT_EQ(r.numCells, 0u);
         }},
        {"the serving cell's position",
         R"({"serving_position":{"id4":99,"position":{"lat":-33.5,"lon":151.25,"hor_unc_code":34,"alt":200,"alt_unc":5}}})",
         true,
         [](const WpnResultRecord &r, const WpnDecodeOutcome &) {
             // Leaves the lambda when the count is wrong, so no unset cell is examined. The answer
             // names id4 99, yet the stored cell must be the one from the request.
             ASSERT_EQ(r.numCells, 1u);
             EXPECT_EQ(r.sourceKind[0], WPN_SOURCE_SERVER_POSITION);
             EXPECT_EQ(r.cells[0].cell.id4, kCellA.id4) << "the request's serving cell";
             EXPECT_EQ(r.cells[0].cell.id1, kCellA.id1);
             // The tolerance is one step of the 24-bit encoding, the most that truncation can
             // lose.
             EXPECT_NEAR(r.cells[0].latitude, -33.5, 180.0 / (1 << 24));
             EXPECT_NEAR(r.cells[0].longitude, 151.25, 360.0 / (1 << 24));
             // Code 34 decodes to 20 * (1.0557^34 - 1), about 106.3 m.
             EXPECT_NEAR(r.cells[0].horUnc, 106.3, 0.01);
             EXPECT_EQ(r.cells[0].altitude, 200.0f);
             EXPECT_EQ(r.cells[0].altUnc, 5.0f);
             EXPECT_EQ(r.cells[0].flags, WPN_CELL_ALTITUDE_VALID | WPN_CELL_ALT_UNC_VALID);
         }},
        {"15 cells in the lists store 10",
         R"({"cell_lists":[{"air":7,"id1":262,"id2":1,"id3":4001,"cells":)" + cellsJson(8, 500) +
             R"(},{"air":5,"id1":310,"id2":3,"id3":9,"cells":)" + cellsJson(7, 600) + R"(}],
             "regions":{"version":4,"list":[{"mcc":262,"mnc":1}]}})",
         true,
         [](const WpnResultRecord &r, const WpnDecodeOutcome &) {
             // The limit covers both lists together: eight cells of the first, then 600 and 601
             // from the second. The other five must still be read past, or the regions after them
             // would be misread.
             ASSERT_EQ(r.numCells, 10u);
             EXPECT_EQ(r.cellListCount, 10);
             EXPECT_EQ(r.cells[7].cell.id4, 507u);
             EXPECT_EQ(r.cells[8].cell.id4, 600u);
             EXPECT_EQ(r.cells[8].cell.id1, 310u);
             EXPECT_EQ(r.cells[9].cell.id4, 601u);
             EXPECT_EQ(r.sourceKind[9], WPN_SOURCE_SERVER_POSITION);
             // 300 & 0xFF is 44.
             EXPECT_EQ(r.cells[9].altitude, float(300 & 0xFF)) << "the low 8 bits of the field";
             EXPECT_NEAR(r.cells[9].longitude, -20.25, 1e-5);
             EXPECT_EQ(r.regionCount, 1) << "the sections after the dropped cells still read";
             EXPECT_EQ(r.regions[0].mnc, 1u);
         }},
        {"25 regions store 20",
         R"({"regions":{"version":7,"list":)" + regions25 + "}}",
         true,
         [](const WpnResultRecord &r, const WpnDecodeOutcome &) {
             EXPECT_EQ(r.regionVersionValid, 1);
             EXPECT_EQ(r.regionVersion, 7);
             ASSERT_EQ(r.regionCount, 20);
             // The first twenty are kept in order, so index 19 holds 200 + 19 and 19.
             EXPECT_EQ(r.regions[19].mcc, 219u);
             EXPECT_EQ(r.regions[19].mnc, 19u);
             EXPECT_EQ(r.regions[19].mncValid, 1);
         }},
        {"a skipped list between cells and regions",
         R"({"cell_lists":[{"air":1,"cells":[{"id4":5,"wwan":true}]}],
             "other_list":[{"extra16":1,"position":{"lat":1,"lon":2,"alt":3,"group":1,"extra":[1,2,3,4,5,6]},"extra8":4},{}],
             "regions":{"version":1,"list":[{"mcc":901}]}})",
         true,
         [](const WpnResultRecord &r, const WpnDecodeOutcome &) {
             ASSERT_EQ(r.numCells, 1u);
             EXPECT_EQ(r.sourceKind[0], WPN_SOURCE_WWAN);
             // Reaching the right region proves that the list in between was skipped by its exact
             // length, including its optional parts and its empty entry.
             ASSERT_EQ(r.regionCount, 1);
             EXPECT_EQ(r.regions[0].mcc, 901u);
             EXPECT_EQ(r.regions[0].mncValid, 0);
         }},
        {"rejection cause 5 with an 11-byte text", R"({"tag":130,"cause":5,"text":"hello world"})", true,
         [](const WpnResultRecord &, const WpnDecodeOutcome &o) {
             EXPECT_TRUE(o.rejected);
             // 365 days in seconds; causes 3 and 4 below give 30 and 90 days, and cause 6 gives
             // none.
             EXPECT_EQ(o.blacklistSeconds, 31536000u);
         }},
        {"rejection cause 3", R"({"tag":130,"cause":3,"text":""})", true,
         [](const WpnResultRecord &, const WpnDecodeOutcome &o) { EXPECT_EQ(o.blacklistSeconds, 2592000u); }},
        {"rejection cause 4", R"({"tag":130,"cause":4,"text":"x"})", true,
         [](const WpnResultRecord &, const WpnDecodeOutcome &o) { EXPECT_EQ(o.blacklistSeconds, 7776000u); }},
        {"rejection cause 6", R"({"tag":130,"cause":6,"text":"only logged"})", true,
         [](const WpnResultRecord &, const WpnDecodeOutcome &o) {
             EXPECT_TRUE(o.rejected);
             EXPECT_EQ(o.blacklistSeconds, 0u);
         }},
        {"a truncated rejection", R"({"tag":130,"cause":5,"text":"hello world","truncate":12})", false, nullptr},
        {"truncated cells", R"({"cell_lists":[{"cells":)" + cellsJson(3, 1) + R"(}],"truncate":30})", false, nullptr},
        {"tag 131", R"({"tag":131})", false, nullptr},
    };
    WpnServingCellList serving{};
    serving.count = 1;
    // Stands for the cell the request was sent for, which the decoder attaches to a serving
    // position.
    serving.cells[0] = kCellA;
    std::vector<std::string> descriptions;
    for (const DecodeCase &c : cases) descriptions.push_back(c.json);
    const std::vector<std::vector<uint8_t>> answers = serverEncodes(descriptions);
    ASSERT_EQ(answers.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const DecodeCase &c = cases[i];
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> &bytes = answers[i];
        ASSERT_FALSE(bytes.empty());
        WpnResultRecord r{};
        WpnDecodeOutcome o;
        EXPECT_EQ(wpnDecodeResponse(bytes.data(), uint32_t(bytes.size()), &serving, &r, &o), c.decodes);
        if (c.check) c.check(r, o);
    }
}

TEST(WpnProtocol, BitStreamRefusesWhatDoesNotFitAndPatchesInPlace) {
    uint8_t buffer[3];
    WpnProtocolUtil w;
    wpnBitsInitWriter(&w, buffer, sizeof buffer);
    // 101 fills the top three bits, leaving 21 of 24. The two refused writes must not move the
    // position, or the 21 ones would not fit. The first byte is then 10111111, or 0xBF.
    EXPECT_TRUE(wpnBitsWrite(&w, 0x5, 3));
    EXPECT_FALSE(wpnBitsWrite(&w, 0, 62)) << "more than 64 minus the bit offset";
    EXPECT_FALSE(wpnBitsWrite(&w, 0, 22)) << "more than the 21 bits left";
    EXPECT_TRUE(wpnBitsWrite(&w, 0x1FFFFF, 21));
    // Clears the middle byte without touching the write position, so the used size stays 3.
    EXPECT_TRUE(wpnBitsWriteAt(&w, 1, 0, 0x00, 8));
    EXPECT_EQ(buffer[0], 0xBF);
    EXPECT_EQ(buffer[1], 0x00);
    EXPECT_EQ(buffer[2], 0xFF);
    EXPECT_EQ(wpnBitsUsed(&w), 3u);

    WpnProtocolUtil r;
    wpnBitsInitReader(&r, buffer, sizeof buffer);
    uint64_t v = 0;
    EXPECT_TRUE(wpnBitsRead(&r, 3, &v));
    EXPECT_EQ(v, 5u);
    EXPECT_FALSE(wpnBitsRead(&r, 22, &v));
    EXPECT_TRUE(wpnBitsRead(&r, 21, &v));
    // Five ones from the first byte, eight zeros and eight ones make 0x1F00FF.
    EXPECT_EQ(v, 0x1F00FFu);
}

TEST(WpnProtocol, NumberTextOfAFloatsBits) {
    char buf[16];
    const auto text = [&](float f, size_t size) {
        uint32_t bits;
        memcpy(&bits, &f, 4);
        return wpnFloatBitsToText(bits, buf, size) < 0 ? std::string("-1") : std::string(buf);
    };
    EXPECT_EQ(text(12.5f, sizeof buf), "12.500");
    // The whole part is 0, so the minus can come only from the sign bit.
    EXPECT_EQ(text(-0.25f, sizeof buf), "-0.250");
    // The six characters also need room for the terminator, so a size of 6 is one too small.
    EXPECT_EQ(text(12.5f, 6), "-1");
}

}  // namespace
