// The credential store: PSK text to its table, and credentials sealed by
// the secure world's key manager on the chip's file system.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include <string>
#include <vector>

#include "efs.h"
#include "ipstack_testing.h"
#include "ssl_internal.h"
#include "ssl_test_chip.h"

namespace {

using namespace net_ssl;
using Bytes = std::vector<uint8_t>;

// A line is an identity, a colon and the key in hex. Bars around the identity let it contain a
// colon itself. Line ends may be CR LF or LF, and empty lines are skipped. One bad line refuses
// the text.
TEST(SslPskText, LinesBecomeTheTableOrNothingIsTaken) {
    // The refused texts have an odd number of digits, 514 digits (257 key bytes), characters that
    // are not hex, an empty identity, no colon, an unclosed bar, or nothing in them at all.
    struct Case {
        std::string text;
        bool ok;
        // The binary form is a four-byte head starting with 0xB7 and ending in the number of
        // entries, then per entry a two-byte length and the identity, a two-byte length and the
        // key, high byte first. "cl1:0aFF" gives 0 3 'c' 'l' '1' and 0 2 0A FF.
        Bytes table;
    } cases[] = {
        {"cl1:0aFF", true, {0xB7, 0, 0, 1, 0, 3, 'c', 'l', '1', 0, 2, 0x0A, 0xFF}},
        {"|id:x|:01ab", true, {0xB7, 0, 0, 1, 0, 4, 'i', 'd', ':', 'x', 0, 2, 0x01, 0xAB}},
        {"a:01\r\nb:02\n\n", true, {0xB7, 0, 0, 2, 0, 1, 'a', 0, 1, 0x01, 0, 1, 'b', 0, 1, 0x02}},
        {"cl1:0aF", false, {}},
        {"cl1:" + std::string(514, 'a'), false, {}},
        {"cl1:zz", false, {}},
        {":01", false, {}},
        {"cl1", false, {}},
        {"|id:01", false, {}},
        {"", false, {}},
    };
    for (const Case &c : cases) {
        // The 9 is a marker. It must be gone after a success, which replaces the content and does
        // not append to it, and still be there after a failure.
        Bytes t = {9};
        EXPECT_EQ(ssl_psk_parse(c.text.data(), c.text.size(), &t), c.ok ? 0 : -1) << c.text;
        if (c.ok) EXPECT_EQ(t, c.table) << c.text;
        else EXPECT_EQ(t, Bytes{9}) << "nothing taken for " << c.text;
    }
    // 512 digits are 256 key bytes, the longest key taken; the 514 digits among the cases above
    // are the first even count beyond it.
    const std::string longest = "k:" + std::string(512, 'e');
    Bytes t;
    EXPECT_EQ(ssl_psk_parse(longest.data(), longest.size(), &t), 0) << "256 key bytes";
}

// Returns the raw, still sealed bytes. A file that does not exist gives an empty result, and the
// tests below use that to tell whether a file was deleted.
Bytes file_bytes(const std::string &path) {
    efs_stat_info st{};
    if (efs_stat(path.c_str(), &st) != 0) return {};
    Bytes b(st.st_size);
    efs_get(path.c_str(), b.data(), st.st_size);
    return b;
}

// The needle must not be empty: std::search finds an empty one at once, and the answer would say
// nothing about the content.
bool contains(const Bytes &hay, const Bytes &needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(SslStore, APskTableIsSealedWithAFreshNonceAndLoadsByName) {
    ipstack_test::run([] {
        // Sealing and opening go through the key manager, so it has to run before the first store
        // call and stay up until the last load.
        ssl_test::key_manager_up();
        const std::string text = "client-7:00112233445566778899aabbccddeeff";
        zvapi_Net_SSL_Cert_Info_t info{};
        info.type = SSL_PSK_TABLE_TYPE;
        info.info.psk_Tbl.psk_Buf = reinterpret_cast<const uint8_t *>(text.data());
        // The text is passed by pointer and size, without a terminating zero.
        info.info.psk_Tbl.psk_Size = uint32_t(text.size());
        ASSERT_EQ(SSL_cert_convert_and_store(&info, "psk1"), 0);
        const Bytes first = file_bytes("/datatx/private/ssl/psk_table/psk1");
        ASSERT_FALSE(first.empty());
        // The first eight key bytes in binary, as they would stand in the table if it were written
        // unsealed.
        const Bytes key = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
        EXPECT_FALSE(contains(first, key)) << "no key byte in the clear";
        // The first eight characters of the text are the identity "client-7".
        EXPECT_FALSE(contains(first, Bytes(text.begin(), text.begin() + 8))) << "no identity in the clear";
        ASSERT_EQ(SSL_cert_convert_and_store(&info, "psk1"), 0);
        const Bytes second = file_bytes("/datatx/private/ssl/psk_table/psk1");
        EXPECT_NE(first, second) << "the same credential sealed twice gives two files";
        // The first 12 bytes are compared by themselves, so that a difference further on cannot
        // pass for a fresh nonce.
        EXPECT_NE(Bytes(first.begin(), first.begin() + 12), Bytes(second.begin(), second.begin() + 12));
        std::vector<uint8_t> plain;
        ASSERT_EQ(ssl_store_decrypt_file("/datatx/private/ssl/psk_table/psk1", &plain), 0);
        // The head of 4, the length and 8 characters of "client-7", the length and 16 key bytes:
        // 32 in all. What is sealed is thus the parsed table and not the text, which has 41
        // characters.
        EXPECT_EQ(plain.size(), 4u + 2 + 8 + 2 + 16);
        const uint32_t obj = SSL_obj_new(SSL_CLIENT_ROLE);
        EXPECT_EQ(SSL_cert_load(obj, SSL_PSK_TABLE_TYPE, "psk1"), 0);
        EXPECT_EQ(SSL_cert_load(obj, SSL_CA_LIST_TYPE, "psk1"), -8) << "a CA list into a PSK object";
        EXPECT_EQ(SSL_cert_load(obj, SSL_PSK_TABLE_TYPE, "missing"), -4);
        // Seen from the table's directory this path leads to a file that exists, so the -1 is for
        // the form of the name; a file that is merely missing gives -4.
        EXPECT_EQ(SSL_cert_load(obj, SSL_PSK_TABLE_TYPE, "../psk_table/psk1"), -1) << "a name is one file";
        EXPECT_EQ(SSL_cert_load(obj, 4, "psk1"), -2);
        EXPECT_EQ(SSL_obj_free(obj), 0);
        // a damaged file loads nothing
        Bytes bad = second;
        // A single flipped bit in the last byte. Sealed data is authenticated, so the whole file
        // must be refused and not open to slightly different content.
        bad.back() ^= 1;
        ASSERT_EQ(efs_put("/datatx/private/ssl/psk_table/psk2", bad.data(), uint32_t(bad.size()), EFS_O_CREAT, 0777), 0);
        EXPECT_NE(ssl_store_decrypt_file("/datatx/private/ssl/psk_table/psk2", &plain), 0);
        ssl_test::key_manager_down();
    });
}

// A key blob the key manager cannot unseal (-33) is made again the first
// time after start-up and the sealing goes on; the second time the sealing
// fails and nothing is written.
TEST(SslStore, AnUnsealableKeyBlobIsMadeAgainOnceThenTheSealingFails) {
    ipstack_test::run([] {
        ssl_test::key_manager_up();
        // Starts from a clean state in which the one renewal of the key blob is still available.
        ssl_store_reset_for_tests();
        const char *blob = "/datatx/private/ssl/keyblob/takey.blob";
        const Bytes di = {1, 2, 3, 4, 5};
        // This first sealing creates the key blob that spoil() damages below. The five bytes are
        // no certificate; this call seals what it gets without parsing it.
        ASSERT_EQ(ssl_store_cert_file("k1", SSL_DI_CERT_TYPE, di.data(), 5), 0);
        auto spoil = [&] {
            Bytes b = file_bytes(blob);
            ASSERT_FALSE(b.empty());
            // XOR with a non-zero value changes every byte it touches, so the second half of the
            // blob is certain to differ from what the key manager made.
            for (size_t i = b.size() / 2; i < b.size(); ++i) b[i] ^= 0x5A;
            ASSERT_EQ(efs_put(blob, b.data(), uint32_t(b.size()), EFS_O_CREAT | EFS_O_TRUNC, 0777), 0);
            // The key held in memory has to be dropped, or the next sealing would not read the
            // damaged blob at all. With `true` the record that a renewal was used is kept, and so
            // the second spoiling ends in a failure.
            ssl_store_reset_for_tests(true);
        };
        spoil();
        // Kept for the comparison after the next sealing: different content shows that the blob on
        // the file system was replaced and not just worked around in memory.
        const Bytes spoiled = file_bytes(blob);
        EXPECT_EQ(ssl_store_cert_file("k2", SSL_DI_CERT_TYPE, di.data(), 5), 0) << "the blob made again";
        EXPECT_NE(file_bytes(blob), spoiled);
        std::vector<uint8_t> plain;
        EXPECT_EQ(ssl_store_decrypt_file("/datatx/private/ssl/di_certs/k2", &plain), 0);
        EXPECT_EQ(Bytes(plain.begin(), plain.end()), di);
        spoil();
        EXPECT_EQ(ssl_store_cert_file("k3", SSL_DI_CERT_TYPE, di.data(), 5), -1) << "the second time fails";
        // The failure comes before the credential's file is made, so no empty or half-written k3
        // is left to be found later.
        EXPECT_EQ(Is_SSL_cert_file_exist("k3", SSL_DI_CERT_TYPE), -1) << "nothing written";
        // Without `true` this also gives the renewal back, so that later tests do not inherit a
        // store that has already spent it.
        ssl_store_reset_for_tests();
        ssl_test::key_manager_down();
    });
}

TEST(SslStore, ListingShowsTheStoredNamesOfAKind) {
    ipstack_test::run([] {
        ssl_test::key_manager_up();
        const Bytes di = {1, 2, 3, 4, 5};
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(ssl_store_cert_file(("di" + std::to_string(i)).c_str(), SSL_DI_CERT_TYPE, di.data(), 5), 0);
        // SSL_cert_list fills at most ten places of 64 bytes and returns how many it filled.
        char names[10][64];
        ASSERT_EQ(SSL_cert_list(SSL_DI_CERT_TYPE, names), 3);
        // Collected in a set because the order of the listing is not promised.
        std::set<std::string> got(names, names + 3);
        EXPECT_EQ(got, (std::set<std::string>{"di0", "di1", "di2"}));
        // twelve stored names: the listing's ten places hold ten different ones
        std::set<std::string> stored(got);
        for (int i = 3; i < 12; ++i) {
            const std::string name = "di" + std::to_string(i);
            ASSERT_EQ(ssl_store_cert_file(name.c_str(), SSL_DI_CERT_TYPE, di.data(), 5), 0) << name;
            stored.insert(name);
        }
        // The filler has no zero byte in it, so a terminator found afterwards was written by the
        // listing.
        memset(names, 0x5A, sizeof names);
        ASSERT_EQ(SSL_cert_list(SSL_DI_CERT_TYPE, names), 10);
        std::set<std::string> ten;
        // Each name has to be one of the twelve stored, and the set has to reach ten, so a name
        // listed twice is caught even though the count returned is right.
        for (const auto &n : names) {
            ASSERT_NE(memchr(n, 0, sizeof n), nullptr) << "each name ends in its place";
            EXPECT_EQ(stored.count(n), 1u) << n;
            ten.insert(n);
        }
        EXPECT_EQ(ten.size(), 10u);
        // Storing a null buffer of size 0 deletes the name. Nine of the twelve go, which leaves
        // di0 to di2.
        for (int i = 3; i < 12; ++i)
            ASSERT_EQ(ssl_store_cert_file(("di" + std::to_string(i)).c_str(), SSL_DI_CERT_TYPE, nullptr, 0), 0);
        EXPECT_EQ(SSL_cert_list(SSL_DI_CERT_TYPE, names), 3) << "the deleted ones are gone";
        // Kinds are kept apart: names stored as device identities do not show up among the CA
        // lists.
        EXPECT_EQ(SSL_cert_list(SSL_CA_LIST_TYPE, names), 0);
        // a table stored from its text is listed under its kind
        const char psk[] = "cl1:0aFF\n";
        zvapi_Net_SSL_Cert_Info_t info{};
        info.type = SSL_PSK_TABLE_TYPE;
        // sizeof counts the literal's terminating zero, which is not part of the text, hence the 1
        // taken off.
        info.info.psk_Tbl = {uint32_t(sizeof psk - 1), reinterpret_cast<const uint8_t *>(psk)};
        ASSERT_EQ(SSL_cert_convert_and_store(&info, "psk1"), 0);
        ASSERT_EQ(SSL_cert_list(SSL_PSK_TABLE_TYPE, names), 1);
        EXPECT_STREQ(names[0], "psk1");
        EXPECT_EQ(SSL_cert_list(7, names), -2);
        EXPECT_EQ(Is_SSL_cert_file_exist("di2", SSL_DI_CERT_TYPE), 0);
        EXPECT_EQ(Is_SSL_cert_file_exist("nope", SSL_DI_CERT_TYPE), -1);
        ssl_test::key_manager_down();
    });
}

// Session files lie beside their credential and are called by its name, an underscore, the session
// name and ".session". Deleting the credential takes those along.
TEST(SslStore, DeletingANameTakesItsSessionFilesOnly) {
    ipstack_test::run([] {
        ssl_test::key_manager_up();
        const Bytes di = {1, 2, 3, 4, 5};
        ASSERT_EQ(ssl_store_cert_file("name", SSL_CA_LIST_TYPE, di.data(), 5), 0);
        // The first and third start with "name_" and belong to the credential. "name2_s.session"
        // shares just the letters "name", so a match on the prefix without the underscore would
        // wrongly delete another credential's session.
        for (const char *f : {"name_s.session", "name2_s.session", "name_.session"})
            ASSERT_EQ(efs_put((std::string("/datatx/private/ssl/ca_lists/") + f).c_str(), "x", 1, EFS_O_CREAT, 0777), 0);
        EXPECT_EQ(ssl_store_cert_file("name", SSL_CA_LIST_TYPE, nullptr, 0), 0);
        efs_stat_info st{};
        EXPECT_NE(efs_stat("/datatx/private/ssl/ca_lists/name", &st), 0);
        EXPECT_NE(efs_stat("/datatx/private/ssl/ca_lists/name_s.session", &st), 0);
        EXPECT_EQ(efs_stat("/datatx/private/ssl/ca_lists/name2_s.session", &st), 0);
        EXPECT_NE(efs_stat("/datatx/private/ssl/ca_lists/name_.session", &st), 0) << "an empty session name is one";
        // A missing name answers -2 here, while an unknown credential type in the call below
        // answers -8.
        EXPECT_EQ(ssl_store_cert_file(nullptr, SSL_CA_LIST_TYPE, di.data(), 5), -2);
        zvapi_Net_SSL_Cert_Info_t info{};
        info.type = 9;
        EXPECT_EQ(SSL_cert_convert_and_store(&info, "x"), -8);
        ssl_test::key_manager_down();
    });
}

// A session file as a client connection finds it when its handshake
// starts: one of another length than the record's is kept and offers
// nothing, an expired one is deleted, one of a suite the connection was not
// configured with stays unoffered; a good one is offered with the verdict
// of the server check stored in it.
TEST(SslSessionFile, OnlyAWholeLiveRecordOfAConfiguredSuiteIsOfferedAndOnlyAnExpiredOneIsDeleted) {
    ipstack_test::run([] {
        ssl_test::key_manager_up();
        const char psk[] = "cl1:0aFF\n";
        zvapi_Net_SSL_Cert_Info_t info{};
        info.type = SSL_PSK_TABLE_TYPE;
        info.info.psk_Tbl = {uint32_t(sizeof psk - 1), reinterpret_cast<const uint8_t *>(psk)};
        ASSERT_EQ(SSL_cert_convert_and_store(&info, "sess"), 0);
        const uint32_t obj = SSL_obj_new(SSL_CLIENT_ROLE);
        ASSERT_EQ(SSL_cert_load(obj, SSL_PSK_TABLE_TYPE, "sess"), 0);
        // time_get_secs counts from the start of GPS time, and the constant is the Unix time of
        // that moment. The record's creation time is in Unix seconds, so both sides of the age
        // check need the same base.
        const uint32_t now = time_get_secs() + 315964800u;   // Unix seconds
        // a 108-byte record: session id of 8 bytes, suite, creation time,
        // lifetime and the stored verdict -20008
        auto record = [&](uint16_t suite, uint32_t age, uint32_t lifetime) {
            // Starts with all zeros, so bytes not set below, such as the rest of the 32-byte id
            // field, are zero. Numbers are stored low byte first.
            Bytes r(108, 0);
            for (int i = 0; i < 8; ++i) r[size_t(i)] = uint8_t(0xA0 + i);
            // Suite 0xC0A8 becomes the bytes A8 C0.
            r[32] = uint8_t(suite), r[33] = uint8_t(suite >> 8);
            // These fill bytes 34 to 81. Bytes 82 and 83 stay zero, which brings the next 32-bit
            // field to offset 84.
            for (int i = 0; i < 48; ++i) r[34 + size_t(i)] = uint8_t(i);
            for (int i = 0; i < 4; ++i) {
                r[84 + size_t(i)] = uint8_t((now - age) >> (8 * i));
                r[88 + size_t(i)] = uint8_t((now - age) >> (8 * i));
                r[96 + size_t(i)] = uint8_t(lifetime >> (8 * i));
                // The negative verdict is stored as its 32-bit pattern: -20008 is 0xFFFFB1D8, so
                // the bytes are D8 B1 FF FF.
                r[104 + size_t(i)] = uint8_t(uint32_t(SSL_CERT_EXPIRED) >> (8 * i));
            }
            r[92] = 3, r[93] = 3;
            // The number of id bytes in use. The "noid" case sets it to 0 and leaves the id itself
            // in place.
            r[100] = 8;
            return r;
        };
        Bytes short_record = record(0xC0A8, 10, 100);
        // 107 bytes here and 109 in the long record. The rest is that of a good record, so nothing
        // but the length can decide against them.
        short_record.pop_back();
        Bytes long_record = record(0xC0A8, 10, 100);
        long_record.push_back(0);
        Bytes no_id = record(0xC0A8, 10, 100);
        no_id[100] = 0;
        // "expired" is 101 s old with a lifetime of 100 s, the others 10 s old. "unknown" names
        // suite 0x1234. "other" is a good record on a connection set up for 0xC0AE alone, and
        // "chosen" is the same record with its own suite configured.
        struct Case {
            const char *name;
            Bytes plain;
            uint16_t configured;   // 0: no suite configured
            bool kept, offered;
        } cases[] = {
            {"short", short_record, 0, true, false},
            {"long", long_record, 0, true, false},
            {"noid", no_id, 0, true, false},
            {"expired", record(0xC0A8, 101, 100), 0, false, false},
            {"unknown", record(0x1234, 10, 100), 0, true, false},
            {"other", record(0xC0A8, 10, 100), 0xC0AE, true, false},
            {"live", record(0xC0A8, 10, 100), 0, true, true},
            {"chosen", record(0xC0A8, 10, 100), 0xC0A8, true, true},
        };
        for (const Case &c : cases) {
            // For the case "live" this is sess_live.session: the credential loaded into the
            // object, then the session name that option 0 sets below. If either differed, the load
            // would look for another file.
            const std::string file = std::string("/datatx/private/ssl/psk_table/sess_") + c.name + ".session";
            ASSERT_EQ(ssl_store_encrypt_file(file.c_str(), c.plain.data(), uint32_t(c.plain.size())), 0) << c.name;
            // Sealing the same content again would give different bytes, so equality with this
            // copy later shows that the file was not even rewritten.
            const Bytes sealed = file_bytes(file);
            const uint32_t con = SSL_con_new(obj, SSL_DTLS_PROTOCOL);
            ASSERT_NE(con, 0u);
            zvapi_Net_SSL_Config_t cfg{};
            cfg.cipher[0] = c.configured;
            ASSERT_EQ(SSL_configure(con, &cfg), 0);
            ASSERT_EQ(SSL_Set_Extended_Option(con, 0, c.name, uint32_t(strlen(c.name) + 1)), 0);
            SslCon *sc = con_find(con);
            ASSERT_NE(sc, nullptr);
            net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
            // Called directly, in place of starting a handshake, and under the stack's lock since
            // it works on the connection's state. The status is copied out before the lock is
            // released.
            ssl_session_load(sc);
            const int32_t status = sc->cert_status;
            net_resource_unlock(NET_LOCK_STACK);
            // An offered session brings its stored verdict into cert_status; a record that is
            // turned down leaves it at 0, which tells the two outcomes apart.
            EXPECT_EQ(status, c.offered ? SSL_CERT_EXPIRED : 0) << c.name << ": the stored verdict comes with the offer";
            if (c.kept) EXPECT_EQ(file_bytes(file), sealed) << c.name << " is kept as it was";
            else EXPECT_TRUE(file_bytes(file).empty()) << c.name << " is deleted";
            EXPECT_EQ(SSL_shutdown(con), 0);
        }
        EXPECT_EQ(SSL_obj_free(obj), 0);
        ssl_test::key_manager_down();
    });
}

// Self-signed certificates made by openssl: the subject's common name and
// the alternative names of each (empty: none).
std::string make_cert(const std::string &dir, const std::string &file, const std::string &cn, const std::string &alt) {
    // The arguments are put into a shell command between single quotes, so they must not contain a
    // quote themselves.
    const std::string ext = alt.empty() ? "" : " -addext 'subjectAltName=" + alt + "'";
    const std::string cmd = "cd " + dir + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                            "-keyout " + file + ".key -out " + file + ".pem -days 30 -subj '/CN=" + cn + "'" + ext +
                            " >/dev/null 2>&1";
    // A failed run gives an empty string, which the callers check for. On success the private key
    // stays in the directory beside the certificate.
    if (system(cmd.c_str()) != 0) return {};
    std::ifstream f(dir + "/" + file + ".pem", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int store_di(const char *name, const std::string &bytes) {
    zvapi_Net_SSL_Cert_Info_t info{};
    info.type = SSL_DI_CERT_TYPE;
    info.info.di = {uint32_t(bytes.size()), reinterpret_cast<const uint8_t *>(bytes.data())};
    return SSL_cert_convert_and_store(&info, name);
}

// A device-identity certificate's identifier is its first DNS alternative
// name, else its first URI alternative name, else its common name with the
// terminating zero; a file of several certificates gives the last one's.
TEST(SslStore, ADeviceIdentityCertificateLoadsWithItsIdentifier) {
    // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the
    // X's.
    char tmpl[] = "/tmp/zv_di_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    // 64 characters is the most X.509 allows in a common name. The DNS name has 34 + 1 + 35 = 70
    // characters, split because one label may not exceed 63.
    const std::string cn64(64, 'c'), dns70 = std::string(34, 'd') + "." + std::string(35, 'e');
    struct Case {
        const char *what;
        std::string pem;
        int rc;
        // The kind of name found: 1 for the common name, 2 for a DNS name, 4 for a URI.
        uint8_t type;
        std::string name;
    } cases[] = {
        {"common name only", make_cert(dir, "a", "10.0.2.2", ""), 0, 1, std::string("10.0.2.2") + '\0'},
        {"a DNS name first", make_cert(dir, "b", "cn.test", "URI:coaps://u.test,DNS:dns.test,DNS:two.test"), 0, 2,
         "dns.test"},
        {"a URI without DNS names", make_cert(dir, "c", "cn.test", "URI:coaps://u.test:5684"), 0, 4,
         "coaps://u.test:5684"},
        {"a common name of 64 characters", make_cert(dir, "d", cn64, ""), 0, 1, cn64},
        {"a longer name is cut", make_cert(dir, "e", "cn.test", "DNS:" + dns70), 0, 2, dns70.substr(0, 64)},
        {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", -1, 0, ""},
    };
    // The first certificate has just a common name and the second a DNS name, so the identifier
    // tells which of the two answered.
    const std::string two = cases[0].pem + cases[1].pem;
    (void)system(("rm -rf " + dir).c_str());
    ipstack_test::run([&] {
        ssl_test::key_manager_up();
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_FALSE(c.pem.empty()) << "openssl made no certificate";
            // Storing does not look into the bytes: the case that is no certificate is stored with
            // 0 as well and fails at the load.
            ASSERT_EQ(store_di("di", c.pem), 0);
            const uint32_t obj = SSL_obj_new(SSL_CLIENT_ROLE);
            zvapi_Net_SSL_Identifier_t id;
            // Filled with a non-zero pattern so that the zeros expected after the name must have
            // been written by the call.
            memset(&id, 0x5A, sizeof id);
            EXPECT_EQ(SSL_cert_load_get_identifier(obj, &id, "di"), c.rc);
            if (c.rc == 0) {
                EXPECT_EQ(id.type, c.type);
                // Compared by length and not as a C string, because the expected common name
                // includes its terminating zero.
                EXPECT_EQ(std::string(id.name, c.name.size()), c.name);
                EXPECT_EQ(std::string(id.name + c.name.size(), sizeof id.name - c.name.size()),
                          std::string(sizeof id.name - c.name.size(), '\0')) << "the rest is zero";
            }
            EXPECT_EQ(SSL_obj_free(obj), 0);
        }
        // two certificates in one file: both are references, the last one's identifier answers
        ASSERT_EQ(store_di("di2", two), 0);
        const uint32_t obj = SSL_obj_new(SSL_CLIENT_ROLE);
        zvapi_Net_SSL_Identifier_t id{};
        ASSERT_EQ(SSL_cert_load_get_identifier(obj, &id, "di2"), 0);
        EXPECT_EQ(id.type, 2);
        EXPECT_STREQ(id.name, "dns.test");
        // A missing file is -3 in this call, whereas SSL_cert_load answers -4 for one.
        EXPECT_EQ(SSL_cert_load_get_identifier(obj, &id, "missing"), -3);
        EXPECT_EQ(SSL_cert_load_get_identifier(obj, &id, "../ca_lists/x"), -2) << "a name is one file";
        EXPECT_EQ(SSL_cert_load_get_identifier(obj, nullptr, "di2"), -2);
        EXPECT_EQ(SSL_cert_load_get_identifier(obj, &id, nullptr), -2);
        EXPECT_EQ(SSL_cert_load_get_identifier(0, &id, "di2"), -2);
        EXPECT_EQ(SSL_cert_load_get_identifier(obj + 1, &id, "di2"), -2) << "an unknown object";
        const uint32_t con = SSL_con_new(obj, SSL_DTLS_PROTOCOL);
        ASSERT_NE(con, 0u);
        // The same object and name loaded without trouble above, so the refusal comes from the
        // connection alone.
        EXPECT_EQ(SSL_cert_load_get_identifier(obj, &id, "di2"), -2) << "not under a live connection";
        EXPECT_EQ(SSL_shutdown(con), 0);
        EXPECT_EQ(SSL_obj_free(obj), 0);
        ssl_test::key_manager_down();
    });
}

// A certificate and its key go into an object only while it has no
// connection (the connections were set up with what the object held);
// a CA list may come at any time.
TEST(SslStore, ACertificateIsRefusedByAnObjectWithConnections) {
    char tmpl[] = "/tmp/zv_busy_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string pem = make_cert(dir, "mine", "zv-module", "");
    // The key has to be read before the directory is removed. make_cert returns the certificate
    // only and leaves the key in its file.
    std::ifstream kf(dir + "/mine.key", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    const std::string key((std::istreambuf_iterator<char>(kf)), std::istreambuf_iterator<char>());
    (void)system(("rm -rf " + dir).c_str());
    ASSERT_FALSE(pem.empty()) << "openssl made no certificate";
    ipstack_test::run([&] {
        ssl_test::key_manager_up();
        zvapi_Net_SSL_Cert_Info_t mine{};
        mine.type = SSL_CERTIFICATE_TYPE;
        mine.info.cert.cert_Buf = reinterpret_cast<const uint8_t *>(pem.data());
        mine.info.cert.cert_Size = uint32_t(pem.size());
        mine.info.cert.key_Buf = reinterpret_cast<const uint8_t *>(key.data());
        mine.info.cert.key_Size = uint32_t(key.size());
        ASSERT_EQ(SSL_cert_convert_and_store(&mine, "mine"), 0);
        // The list holds pointers to its entries, so ca_info must stay alive until the store call
        // returns. A self-signed certificate is its own issuer and can serve as the CA too.
        zvapi_Net_SSL_CA_Info_t ca_info{reinterpret_cast<const uint8_t *>(pem.data()), uint32_t(pem.size())};
        zvapi_Net_SSL_Cert_Info_t ca{};
        ca.type = SSL_CA_LIST_TYPE;
        ca.info.ca_List.ca_Cnt = 1;
        ca.info.ca_List.ca_Info[0] = &ca_info;
        ASSERT_EQ(SSL_cert_convert_and_store(&ca, "ca"), 0);
        for (const int protocol : {SSL_TLS_PROTOCOL, SSL_DTLS_PROTOCOL}) {
            SCOPED_TRACE(protocol);
            const uint32_t obj = SSL_obj_new(SSL_CLIENT_ROLE);
            const uint32_t con = SSL_con_new(obj, protocol);
            ASSERT_NE(con, 0u);
            // SSL_cert_load also answers -4 for a missing file. This one is stored, and the same
            // load succeeds after the shutdown, so here the code means that the object is in use.
            EXPECT_EQ(SSL_cert_load(obj, SSL_CERTIFICATE_TYPE, "mine"), -4);
            EXPECT_EQ(SSL_cert_load(obj, SSL_CA_LIST_TYPE, "ca"), 0) << "a CA list is taken";
            EXPECT_EQ(SSL_shutdown(con), 0);
            EXPECT_EQ(SSL_cert_load(obj, SSL_CERTIFICATE_TYPE, "mine"), 0) << "once the connection is gone";
            EXPECT_EQ(SSL_obj_free(obj), 0);
        }
        // a server object alike
        const uint32_t srv = SSL_obj_new(SSL_SERVER_ROLE);
        const uint32_t con = SSL_con_new(srv, SSL_TLS_PROTOCOL);
        EXPECT_EQ(SSL_cert_load(srv, SSL_CERTIFICATE_TYPE, "mine"), -4);
        EXPECT_EQ(SSL_shutdown(con), 0);
        EXPECT_EQ(SSL_cert_load(srv, SSL_CERTIFICATE_TYPE, "mine"), 0);
        EXPECT_EQ(SSL_obj_free(srv), 0);
        ssl_test::key_manager_down();
    });
}

// A loaded credential is shared: while an object holds it, another object
// loading the name gets it without reading the file; the last release
// forgets it. Storing the name again makes later loads read the new file.
TEST(SslStore, ObjectsShareALoadedCredentialUntilTheLastOneGoes) {
    char tmpl[] = "/tmp/zv_di_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    // Two different common names, so that the identifier shows which file's content a load was
    // given.
    const std::string first = make_cert(dir, "a", "first.test", ""), second = make_cert(dir, "b", "second.test", "");
    (void)system(("rm -rf " + dir).c_str());
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    ipstack_test::run([&] {
        ssl_test::key_manager_up();
        const char *path = "/datatx/private/ssl/di_certs/shared";
        // Stores the first certificate; the steps below then remove and replace the file while
        // objects hold its content.
        ASSERT_EQ(store_di("shared", first), 0);
        zvapi_Net_SSL_Identifier_t id{};
        const uint32_t a = SSL_obj_new(SSL_CLIENT_ROLE), b = SSL_obj_new(SSL_CLIENT_ROLE);
        ASSERT_EQ(SSL_cert_load_get_identifier(a, &id, "shared"), 0);
        // the file gone underneath: the held copy still serves
        ASSERT_EQ(efs_unlink(path), 0);
        ASSERT_EQ(SSL_cert_load_get_identifier(b, &id, "shared"), 0) << "from the cache";
        EXPECT_STREQ(id.name, "first.test");
        // With a and b both gone nobody holds the credential. As its file was unlinked, the next
        // load has nowhere to get it from.
        EXPECT_EQ(SSL_obj_free(a), 0);
        EXPECT_EQ(SSL_obj_free(b), 0);
        const uint32_t c = SSL_obj_new(SSL_CLIENT_ROLE);
        EXPECT_EQ(SSL_cert_load_get_identifier(c, &id, "shared"), -3) << "the last release forgot it";

        // stored anew while held: the next load reads the new file
        ASSERT_EQ(store_di("shared", first), 0);
        ASSERT_EQ(SSL_cert_load_get_identifier(c, &id, "shared"), 0);
        // Storing through the store cuts the name loose from the copy that c holds. Unlinking the
        // file directly, as above, does not do that.
        ASSERT_EQ(store_di("shared", second), 0);
        const uint32_t d = SSL_obj_new(SSL_CLIENT_ROLE);
        ASSERT_EQ(SSL_cert_load_get_identifier(d, &id, "shared"), 0);
        // At this point c still holds the first certificate and d the second under one name, so an
        // object's credential does not change beneath it.
        EXPECT_STREQ(id.name, "second.test");
        EXPECT_EQ(SSL_obj_free(c), 0);
        EXPECT_EQ(SSL_obj_free(d), 0);

        // the other kinds go through it too: a PSK table held by one object
        const char psk[] = "cl1:0aFF\n";
        zvapi_Net_SSL_Cert_Info_t info{};
        info.type = SSL_PSK_TABLE_TYPE;
        info.info.psk_Tbl = {uint32_t(sizeof psk - 1), reinterpret_cast<const uint8_t *>(psk)};
        ASSERT_EQ(SSL_cert_convert_and_store(&info, "pskc"), 0);
        const uint32_t e = SSL_obj_new(SSL_CLIENT_ROLE), f = SSL_obj_new(SSL_CLIENT_ROLE);
        ASSERT_EQ(SSL_cert_load(e, SSL_PSK_TABLE_TYPE, "pskc"), 0);
        // Removes the file behind the store's back again, so that f can be served only from the
        // copy held by e.
        ASSERT_EQ(efs_unlink("/datatx/private/ssl/psk_table/pskc"), 0);
        EXPECT_EQ(SSL_cert_load(f, SSL_PSK_TABLE_TYPE, "pskc"), 0) << "from the cache";
        EXPECT_EQ(SSL_obj_free(e), 0);
        EXPECT_EQ(SSL_obj_free(f), 0);
        const uint32_t g = SSL_obj_new(SSL_CLIENT_ROLE);
        // Both holders are gone and so is the file; SSL_cert_load reports this as -4, where the
        // identifier call above said -3.
        EXPECT_EQ(SSL_cert_load(g, SSL_PSK_TABLE_TYPE, "pskc"), -4);
        EXPECT_EQ(SSL_obj_free(g), 0);
        ssl_test::key_manager_down();
    });
}

}  // namespace
