// The client's files: settings in lwm2m_cfg, the carrier's APN records,
// provisioning from bootstrap.ini and the registration-status file.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "efs.h"
#include "lwm2m_client_app.h"
#include "lwm2m_engine_fixture.h"
#include "lwm2m_security_object.h"
#include "lwm2m_server_object.h"
#include "lwm2m_std_objects.h"
#include "memheap.h"

namespace {

using lwm2m_test::add_server_to;

// Tests place input files with put() and inspect output as raw bytes with get(), so both sides of
// the client's file handling are checked without relying on the client's own readers and writers.
class ClientFiles : public lwm2m_test::EngineInVirtualTime {
protected:
    // The text is written by its size, without a terminator. A failed write is reported with the
    // path, but the fatal assertion leaves only this helper, not the calling test.
    static void put(const char *path, const std::string &text) {
        ASSERT_EQ(efs_write_file(path, text.data(), uint32_t(text.size())), 0) << path;
    }
    // A file that cannot be opened and an empty file both give an empty vector, so callers check
    // the size before indexing.
    static std::vector<uint8_t> get(const char *path) {
        std::vector<uint8_t> out;
        const int fd = efs_open(path, EFS_O_RDONLY, 0);
        if (fd < 0) return out;
        uint8_t b[256];
        // Reads go on until one returns 0 or an error. With full reads, the 484-byte status file
        // of three records arrives as 256 and then 228 bytes.
        for (int32_t n; (n = efs_read(fd, b, sizeof b)) > 0;) out.insert(out.end(), b, b + n);
        efs_close(fd);
        return out;
    }
};

// ---- lwm2m_cfg ---------------------------------------------------------------

TEST_F(ClientFiles, SettingsFollowTheKeyTables) {
    // Every case overwrites the same settings file and loads it into the same cfg_info. A case
    // expecting 60 after an earlier one set ACK_TIMEOUT to 90 therefore also shows that a load
    // starts from the defaults.
    run([&] {
        using Check = std::function<void(const lwm2m_client_cfg_t &)>;
        // result is what process_lwm2m_cfg returns. Cases that expect -1 carry no check, as the
        // settings are not examined after a failed load.
        struct Case {
            const char *name;
            std::string text;
            int result;
            Check check;
        };
        // The expected state for a missing file, an empty body and a malformed body alike.
        const auto defaults = [](const lwm2m_client_cfg_t &c) {
            EXPECT_EQ(c.ack_timeout, 60u);
            EXPECT_EQ(c.session_timeout, 60u);
            EXPECT_EQ(c.startup_mode, 0);
            EXPECT_STREQ(c.version, "1.0");
        };
        // An out-of-range value costs only its own setting: ACK_TIMEOUT=-5 loads with result 0 and
        // leaves 60. Broken syntax costs the whole file: a valid ACK_TIMEOUT=90 followed by a
        // 64-character key still ends at 60, again with result 0. Only a retry count of 0 and an
        // unsupported end reason make the load fail here.
        const Case cases[] = {
            {"ACK_TIMEOUT -5", "{ACK_TIMEOUT=-5;}", 0, [](auto &c) { EXPECT_EQ(c.ack_timeout, 60u); }},
            {"ACK_TIMEOUT 90", "{\nACK_TIMEOUT=90;\n}", 0, [](auto &c) { EXPECT_EQ(c.ack_timeout, 90u); }},
            {"STARTUP_WAIT_TIME_FOR_BYAPP 61", "{STARTUP_WAIT_TIME_FOR_BYAPP=61;}", 0,
             [](auto &c) { EXPECT_EQ(c.startup_wait_time_for_byapp, 0); }},
            {"SESSION_TIMEOUT 30", "{SESSION_TIMEOUT=30;}", 0, [](auto &c) { EXPECT_EQ(c.session_timeout, 60u); }},
            {"MAX_BOOTSTRAP_WAIT_TIME 300", "{MAX_BOOTSTRAP_WAIT_TIME=300;}", 0,
             [](auto &c) { EXPECT_EQ(c.max_bootstrap_wait_time, 44); }},
            {"VERSION 1.10", "{VERSION=1.10;}", 0, [](auto &c) { EXPECT_EQ(c.version_value, 1.1f); }},
            {"VERSION 1.2", "{VERSION=1.2;}", 0, [](auto &c) { EXPECT_EQ(c.version_value, 1.0f); }},
            {"IP_FAMILY V6", "{IP_FAMILY=V6;}", 0, [](auto &c) { EXPECT_EQ(c.ip_family, 3); }},
            {"BINDINGS other", "{BINDINGS=udp;}", 0,
             [](auto &c) { EXPECT_TRUE(c.ip_binding && c.nonip_binding); }},
            {"BINDINGS nonip", "{BINDINGS=NONIP;}", 0,
             [](auto &c) { EXPECT_TRUE(!c.ip_binding && c.nonip_binding); }},
            {"empty body", "{}", 0, defaults},
            {"no closing brace", "{ACK_TIMEOUT=90;", 0, defaults},
            {"';' before its '='", "{ACK_TIMEOUT=90; STARTUP_MODE;=1;}", 0, defaults},
            {"a key over 63", "{ACK_TIMEOUT=90;" + std::string(64, 'K') + "=1;}", 0, defaults},
            {"a value over 63", "{ACK_TIMEOUT=90;APN=" + std::string(64, 'a') + ";}", 0, defaults},
            {"a space before '='", "{ACK_TIMEOUT =90;}", 0, defaults},
            {"retry list", "{}", 0,
             [](auto &c) {
                 // With no settings the wait starts at 30 and doubles for five entries, up to 480.
                 // The count is asserted first so that the list is not read past its end.
                 ASSERT_EQ(c.retry_count, 5u);
                 EXPECT_EQ(std::vector<uint32_t>(c.retry_list, c.retry_list + 5),
                           (std::vector<uint32_t>{30, 60, 120, 240, 480}));
             }},
            {"retry list capped", "{RETRY_TIMEOUT=100;MAX_RETRY_TIMEOUT=300;MAX_NO_RETRIES=4;}", 0,
             [](auto &c) {
                 // Starting at 100, doubling gives 200 and then 400, which the maximum cuts to
                 // 300; the fourth entry stays at 300.
                 ASSERT_EQ(c.retry_count, 4u);
                 EXPECT_EQ(std::vector<uint32_t>(c.retry_list, c.retry_list + 4),
                           (std::vector<uint32_t>{100, 200, 300, 300}));
             }},
            {"MAX_NO_RETRIES 200", "{MAX_NO_RETRIES=200;}", 0, [](auto &c) { EXPECT_EQ(c.retry_count, 200u); }},
            {"MAX_NO_RETRIES 0", "{MAX_NO_RETRIES=0;}", -1, nullptr},
            {"unsupported end reason", "{SKIP_DATACALL_RETRY_CE_REASON=other;}", -1, nullptr},
            {"EP names not kept", "{REG_EP_NAME=5;BOOTSTRAP_EP_NAME=10;}", 0,
             [](auto &c) {
                 // The file asks for 5 and 10, yet the load succeeds with 4 and 7.
                 EXPECT_EQ(c.reg_ep_name, 4);
                 EXPECT_EQ(c.bootstrap_ep_name, 7);
             }},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            put("/datatx/lwm2m_cfg", c.text);
            ASSERT_EQ(process_lwm2m_cfg(), c.result);
            if (c.check) c.check(lwm2m_client_app()->cfg_info);
        }
        // Having no file is not an error: the result is 0 with the same defaults as an empty body.
        efs_unlink("/datatx/lwm2m_cfg");
        ASSERT_EQ(process_lwm2m_cfg(), 0);
        defaults(lwm2m_client_app()->cfg_info);
        lwm2m_cfg_release(&lwm2m_client_app()->cfg_info);
    });
}

// ---- carrier_apn_cfg ------------------------------------------------------------

TEST_F(ClientFiles, CarrierRecordsComeWithTheDefaultBootstrapRecord) {
    // The settings are loaded before the carrier file, and the context needs a bootstrap server,
    // whose id 100 is the one the default record carries.
    run([&] {
        ASSERT_EQ(process_lwm2m_cfg(), 0);
        add_server_to(&c_->bootstrap_server_list, 100);
        // Server 102 is written before 101, but the expected list runs 100, 101, 102, so the
        // records are ordered by server id and not by their place in the file.
        put("/datatx/carrier_apn_cfg",
            "SHORT_SERVER_ID1=102\nAPN_NAME=second\nIP_FAMILY=v4v6\n;\n"
            "SHORT_SERVER_ID1=101\nAPN_NAME=first\nAPN_CLASS=6\nBINDINGS=nonip\n;\n");
        ASSERT_EQ(process_carrier_apn_cfg(c_), 0);
        // Flattens a list to one text per record: server id, APN, class, IP family, then the IP
        // and non-IP binding digits. An empty APN leaves two spaces, as in "100  2 2 11".
        const auto records = [](const carrier_apn_cfg_t *list) {
            std::vector<std::string> out;
            for (const carrier_apn_cfg_t *r = list; r != nullptr; r = r->next)
                out.push_back(std::to_string(r->short_server_id) + " " + r->apn_name + " " +
                              std::to_string(r->apn_class) + " " + std::to_string(r->ip_family) + " " +
                              std::to_string(r->ip_binding) + std::to_string(r->nonip_binding));
            return out;
        };
        // For server 101 the file gives class 6 and BINDINGS=nonip, hence "101 first 6 2 01".
        // Server 102 names no binding and gets both, and its v4v6 reads as family 4.
        const std::vector<std::string> seen = records(c_->carrier_apn_cfg_list);
        // The default record is a primary APN (class 2); the file's records
        // keep their own class (3 when the file names none).
        EXPECT_EQ(seen, (std::vector<std::string>{"100  2 2 11", "101 first 6 2 01", "102 second 3 4 11"}));
        // Each record as read is also kept apart as the server's factory record.
        EXPECT_EQ(records(c_->factory_apn_cfg_list), seen);
        // The lists match in content but must be separate, since each one is freed on its own
        // below.
        EXPECT_NE(c_->factory_apn_cfg_list, c_->carrier_apn_cfg_list);
        lwm2m_carrier_apn_free(&c_->carrier_apn_cfg_list);
        lwm2m_carrier_apn_free(&c_->factory_apn_cfg_list);
        lwm2m_cfg_release(&lwm2m_client_app()->cfg_info);
    });
}

// A ';' closes the current record at once, while a key and its value are stored only when their
// line breaks. A value sharing its line with the ';' therefore lands in the next record.
TEST_F(ClientFiles, CarrierLinesBelongToTheRecordTheirLineBreakFalls) {
    run([&] {
        struct Case {
            const char *name;
            std::string text;
            int result;
            std::vector<std::string> records;   // "ssid apn"
        };
        // In the first case the ';' closes 101 before "a" is stored, so 101 has no APN; the line
        // break then puts "a" into the new record, which becomes 102. An error empties the whole
        // result, even when an earlier record was complete, as with the duplicate APN. A record
        // never closed by ';' is dropped without an error.
        const Case cases[] = {
            {"';' on the APN_NAME line", "SHORT_SERVER_ID1=101\nAPN_NAME=a;\nSHORT_SERVER_ID1=102\n;\n", 0,
             {"101 ", "102 a"}},
            {"carriage returns", "SHORT_SERVER_ID1=101\r\nAPN_NAME=a\r\n;\r\n", 0, {"101 a"}},
            {"no short server id", "APN_NAME=a\n;\n", -1, {}},
            {"duplicate non-IP APN",
             "SHORT_SERVER_ID1=101\nAPN_NAME=a\nBINDINGS=nonip\n;\nSHORT_SERVER_ID1=102\nAPN_NAME=a\nBINDINGS=nonip\n;\n",
             -1, {}},
            {"a value over 31", "SHORT_SERVER_ID1=101\nAPN_NAME=" + std::string(32, 'a') + "\n;\n", -1, {}},
            {"a key over 63", "SHORT_SERVER_ID1=101\n" + std::string(64, 'K') + "=1\n;\n", -1, {}},
            {"over 511 characters", "SHORT_SERVER_ID1=101\n" + std::string(520, '\n') + ";\n", -1, {}},
            {"no ';': nothing", "SHORT_SERVER_ID1=101\n", 0, {}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            carrier_apn_cfg_t *list = nullptr;
            // The parser is called straight on the text with no context, so no default bootstrap
            // record joins the results.
            EXPECT_EQ(lwm2m_carrier_apn_parse(c.text.data(), c.text.size(), nullptr, &list), c.result);
            std::vector<std::string> seen;
            for (carrier_apn_cfg_t *r = list; r != nullptr; r = r->next)
                seen.push_back(std::to_string(r->short_server_id) + " " + r->apn_name);
            EXPECT_EQ(seen, c.records);
            lwm2m_carrier_apn_free(&list);
        }
    });
}

// ---- bootstrap.ini -----------------------------------------------------------------

const std::string kSecurityDoc =
    R"({"bn":"/0/1/","e":[{"n":"0","sv":"coap://10.0.2.2:5683"},{"n":"1","bv":false},{"n":"2","v":3},{"n":"10","v":101}]})";
// The base name and each entry's name join into a path: "/1/0/" and "0" give /1/0/0, the short
// server id 101. The security document carries the same 101 in its resource 10.
const std::string kServerDoc = R"({"bn":"/1/0/","e":[{"n":"0","v":101},{"n":"1","v":60},{"n":"7","sv":"U"}]})";
// Describes access to object 1, instance 0, which is the instance kServerDoc creates, with server
// 101 as its owner.
const std::string kAclDoc = R"({"bn":"/2/0/","e":[{"n":"0","v":1},{"n":"1","v":0},{"n":"3","v":101}]})";
// An access right past 255: the access-control object refuses the write.
const std::string kBadAclDoc =
    R"({"bn":"/2/0/","e":[{"n":"0","v":1},{"n":"1","v":0},{"n":"2/101","v":256},{"n":"3","v":101}]})";

// The file holds JSON documents one after another, each filling one of the objects passed in. Here
// 1 means success, and a document that fails brings the result to 0 and takes back the instances
// made by those before it.
TEST_F(ClientFiles, BootstrapIniProvisionsTheAccountsOrNothing) {
    run([&] {
        struct Case {
            const char *name;
            std::string text;
            int result;
            uint16_t security, server, acl;   // instances left
        };
        // Cutting three characters removes the server document's closing "}]}"; the unfinished
        // tail is passed over and the security instance stays, with result 1. "{junk]}" does have
        // closing brackets but cannot be parsed, so it fails the run and the security instance
        // goes too.
        const Case cases[] = {
            {"empty", "", 1, 0, 0, 0},
            {"two documents", kSecurityDoc + "\n" + kServerDoc + "\n", 1, 1, 1, 0},
            {"a last document without its end", kSecurityDoc + kServerDoc.substr(0, kServerDoc.size() - 3), 1, 1, 0, 0},
            {"an access-control third", kSecurityDoc + kServerDoc + kAclDoc, 1, 1, 1, 1},
            {"a failing third", kSecurityDoc + kServerDoc + kBadAclDoc, 0, 0, 0, 0},
            {"not JSON", kSecurityDoc + "{junk}]}", 0, 0, 0, 0},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            efs_pending_reset();
            // New objects for each case make the counts below reflect that case's file alone.
            lwm2m_object_t *sec = get_object_security(), *srv = get_object_server(), *acl = get_object_acl(),
                           *apn = get_object_apn_conn();
            put("/datatx/bootstrap.ini", c.text);
            EXPECT_EQ(get_bootstrap_info(sec, srv, acl, apn), c.result);
            EXPECT_EQ(LWM2M_LIST_COUNT(sec->instanceList), c.security);
            EXPECT_EQ(LWM2M_LIST_COUNT(srv->instanceList), c.server);
            EXPECT_EQ(LWM2M_LIST_COUNT(acl->instanceList), c.acl);
            // Cleaning releases what an object holds; the object structure is then freed
            // separately.
            for (lwm2m_object_t *o : {sec, srv, acl, apn}) {
                lwm2m_std_object_clean(o);
                lwm2m_free(o);
            }
        }
        // Without objects to fill, the call reports failure.
        EXPECT_EQ(get_bootstrap_info(nullptr, nullptr, nullptr, nullptr), 0);
    });
}

// ---- m2m_regstatus ---------------------------------------------------------------------

constexpr const char *kRegstatus = "/datatx/lwm2m/m2m_regstatus";

// Puts the low byte first, whatever the host's byte order: 1234 is stored as D2 04 00 00. There is
// no bounds check, so callers confirm the size beforehand.
uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The file is a 4-byte count followed by 160-byte records. Within a record the location starts at
// 0, registration is at 128, lifetime at 132, nextCycle at 140, the two-byte server id at 156 and
// the status code at 158. The test checks these bytes first and then loads them back into servers
// whose fields were cleared.
TEST_F(ClientFiles, RegistrationStatusesKeepOneRecordPerServer) {
    run([&] {
        lwm2m_server_t *a = add_server_to(&c_->server_list, 101, STATE_REGISTERED);
        // The location is allocated because the server owns it and the test later releases it with
        // lwm2m_free.
        a->location = lwm2m_strdup("/rd/7");
        a->registration = 1234;
        a->lifetime = 60;
        lwm2m_carrier_update_regstatus(a);
        std::vector<uint8_t> f = get(kRegstatus);
        ASSERT_EQ(f.size(), 4u + 160u);
        EXPECT_EQ(le32(f, 0), 1u);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&f[4])), "/rd/7");
        EXPECT_EQ(le32(f, 4 + 128), 1234u);
        EXPECT_EQ(le32(f, 4 + 132), 60u);
        EXPECT_EQ(f[4 + 156] | f[4 + 157] << 8, 101);
        // The file uses its own status codes: 1 for registered, 2 for deregistered, 4 for a failed
        // registration and 9 for a finished bootstrap.
        EXPECT_EQ(f[4 + 158], 1);

        a->status = STATE_REG_FAILED;
        a->nextCycle = 99;
        lwm2m_carrier_update_regstatus(a);
        f = get(kRegstatus);
        // A second update for server 101 rewrites its record in place, so the size stays at 164
        // bytes.
        ASSERT_EQ(f.size(), 4u + 160u);
        EXPECT_EQ(f[4 + 158], 4);
        EXPECT_EQ(le32(f, 4 + 140), 99u);

        // Bootstrap servers live in another list of the context but share the same file.
        lwm2m_server_t *b = add_server_to(&c_->bootstrap_server_list, 100, STATE_BS_FINISHED);
        lwm2m_server_t *c = add_server_to(&c_->server_list, 102, STATE_DEREGISTERED);
        c->updateFlags = 0x04;
        c->disabledAt = 500;
        lwm2m_carrier_update_regstatus(b);
        lwm2m_carrier_update_regstatus(c);
        f = get(kRegstatus);
        ASSERT_EQ(f.size(), 4u + 3 * 160u);
        EXPECT_EQ(le32(f, 0), 3u);
        // Records follow the order of their first update: 101 starts at 4, 100 at 164 and 102 at
        // 324.
        EXPECT_EQ(f[4 + 160 + 158], 9);
        EXPECT_EQ(f[4 + 320 + 158], 2);

        // Back into fresh records: the registered server keeps its
        // location, so the next step sends an Update.
        a->status = STATE_REGISTERED;
        lwm2m_carrier_update_regstatus(a);
        // The live values are wiped so that whatever the load restores can only have come from the
        // file.
        a->status = c->status = b->status = STATE_REG_PENDING;
        lwm2m_free(a->location);
        a->location = nullptr;
        c->updateFlags = 0;
        // Each record finds its server by id in either list, and the location is allocated anew
        // for the registered one.
        ASSERT_EQ(lwm2m_carrier_init_regstatus(c_), 0);
        EXPECT_EQ(a->status, STATE_REGISTERED);
        ASSERT_NE(a->location, nullptr);
        EXPECT_STREQ(a->location, "/rd/7");
        EXPECT_EQ(a->registration, 1234u);
        EXPECT_EQ(b->status, STATE_BS_FINISHED);
        EXPECT_EQ(c->status, STATE_DEREGISTERED);
        EXPECT_EQ(c->updateFlags & 0x04, 0x04);
        EXPECT_EQ(c->disabledAt, 500u);

        // A record of an unknown code taints the file.
        f[4 + 160 + 158] = 13;
        // f was read before server 101 went back to registered, so this writes the older snapshot
        // with only the second record's status code changed to 13.
        put(kRegstatus, std::string(f.begin(), f.end()));
        EXPECT_EQ(lwm2m_carrier_init_regstatus(c_), -1);
        // Short files and no file.
        put(kRegstatus, std::string(f.begin(), f.begin() + 100));
        // The count still says 3, but 100 bytes do not hold even one full record, so the load
        // fails.
        EXPECT_EQ(lwm2m_carrier_init_regstatus(c_), -1);
        efs_unlink(kRegstatus);
        EXPECT_EQ(lwm2m_carrier_init_regstatus(c_), -1);
        // A null context gives the same -1 as an unusable file.
        EXPECT_EQ(lwm2m_carrier_init_regstatus(nullptr), -1);
    });
}

}  // namespace
