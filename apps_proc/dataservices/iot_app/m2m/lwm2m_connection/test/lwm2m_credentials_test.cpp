// Server connections without a network: URIs, the transport selection, and
// the hand-over of credentials (from the Security instance or from
// "/datatx/ssl/") into the sealed store of the test chip's secure world.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "blv_print.h"
#include "blv_uart_testing.h"
#include "efs.h"
#include "http_tls_testing.h"
#include "ipstack_testing.h"
#include "lwm2m_connection.h"
#include "lwm2m_connection_internal.h"
#include "lwm2m_core.h"
#include "lwm2m_security_object.h"
#include "lwm2m_transport_internal.h"
#include "net_ssl.h"
#include "zv_temp_dir.h"

namespace net_ssl {
// Tests URI parsing, link settings and transport selection as plain tables, then the path of
// credentials into the sealed store. The Credentials fixture makes certificates with openssl on
// the host, starts the key manager and runs each body inside the test IP stack. Bodies put files
// under "/datatx/ssl/", call the store or configure functions, and check what was stored, which
// source files are gone and what was logged. The log buffer and the client's configuration are
// shared, so run resets both first.
int ssl_store_decrypt_file(const char *path, std::vector<uint8_t> *plain);
}

namespace {

using Bytes = std::vector<uint8_t>;
using namespace net_ssl;

// A file that cannot be opened gives an empty result, not an error.
Bytes host_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The mkdir results are ignored because the directories may exist from an earlier call. A failed
// ASSERT leaves just this helper; the test body goes on.
void put(const std::string &path, const Bytes &b) {
    efs_mkdir("/datatx", 0755);
    efs_mkdir("/datatx/ssl", 0755);
    ASSERT_EQ(efs_put(path.c_str(), b.data(), uint32_t(b.size()), EFS_O_CREAT | EFS_O_TRUNC, 0644), 0) << path;
}

bool present(const std::string &path) {
    efs_stat_info st{};
    return efs_stat(path.c_str(), &st) == 0;
}

// A missing file and a short read both give an empty result, so an empty result does not prove
// that the file is absent.
Bytes efs_bytes(const char *path) {
    efs_stat_info st{};
    if (efs_stat(path, &st) != 0) return {};
    Bytes b(st.st_size);
    if (efs_read_file(path, b.data(), uint32_t(b.size())) != int(b.size())) return {};
    return b;
}

// The store's query answers 0 for a name it has, hence the comparison.
bool in_store(const char *name, int kind) { return Is_SSL_cert_file_exist(name, kind) == 0; }

std::string log_text() { return blv_uart_pending_text(); }

// ---- URIs --------------------------------------------------------------------

TEST(Lwm2mServerUri, SchemeHostAndPortOrAClearRefusal) {
    struct Case {
        const char *uri;
        const char *host;   // null: refused
        const char *port;
    };
    const Case cases[] = {
        {"coap://[fec0::2]:5683", "fec0::2", "5683"},
        {"coaps://10.0.2.2:5684", "10.0.2.2", "5684"},
        {"coap://peer.test:40001", "peer.test", "40001"},
        {"coap://h:1", "h", "1"},
        {"coap://h", nullptr, nullptr},             // no port
        {"COAP://h:1", nullptr, nullptr},           // the scheme in capitals
        {"coap:/", nullptr, nullptr},               // fewer than 7 characters
        {"coap://:5683", nullptr, nullptr},         // no host
        {"coap://h:", nullptr, nullptr},            // an empty port
        {"coap://h:56x3", nullptr, nullptr},        // not a number
        {"coap://h:70000", nullptr, nullptr},       // not a port
        {"coap://[fec0::2:5683", nullptr, nullptr}, // an open bracket
        {"coap://h:5683/rd", nullptr, nullptr},     // a path
        {"coap://u@h:5683", nullptr, nullptr},      // a user
        {"coap://h:0", nullptr, nullptr},           // port 0
        {"coap://h\r\n:5683", nullptr, nullptr},    // a line end
        {"http://h:80", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        // An invalid address, not null, so that a refusal passes only if the parser itself sets
        // both results to null.
        char *host = reinterpret_cast<char *>(1);
        char *port = reinterpret_cast<char *>(1);
        const int rc = lwm2m_parse_uri_text(c.uri, &host, &port);
        if (c.host == nullptr) {
            EXPECT_NE(rc, 0) << c.uri;
            EXPECT_EQ(host, nullptr) << c.uri;
            EXPECT_EQ(port, nullptr) << c.uri;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.uri;
        EXPECT_STREQ(host, c.host) << c.uri;
        EXPECT_STREQ(port, c.port) << c.uri;
        // After success the caller owns both texts.
        lwm2m_free(host);
        lwm2m_free(port);
    }
    // A null URI is refused like a malformed one.
    char *host = nullptr, *port = nullptr;
    EXPECT_NE(lwm2m_parse_uri_text(nullptr, &host, &port), 0);
}

// The session resends 4 times from 2 s (factor 1.5, latency 100 s); the
// connection is resumed after SESSION_TIMEOUT idle seconds, sends a
// close-notify only when configured, and alerts with epoch 0 only in
// carrier mode with that setting.
TEST(Lwm2mServerLink, SessionAndConnectionSettingsFollowTheConfiguration) {
    // The want_ fields hold the expected results. The last row shows the limit: 0xFFFFFFFF seconds
    // do not fit the signed timeout and become INT32_MAX.
    struct Case {
        uint32_t session_timeout;
        uint8_t close_notify, epoch0, carrier;
        int32_t resumption;
        uint8_t want_close_notify, want_epoch0;
    } cases[] = {
        {60, 0, 0, 0, 60, 0, 0},
        {3600, 1, 1, 0, 3600, 1, 0},   // epoch-0 alerts are for carrier mode
        {90, 0, 1, 1, 90, 0, 1},
        {0xFFFFFFFFu, 0, 0, 1, INT32_MAX, 0, 0},
    };
    for (const Case &c : cases) {
        lwm2m_client_cfg_t cfg{};
        cfg.session_timeout = c.session_timeout;
        cfg.enable_dtls_close_notify = c.close_notify;
        cfg.enable_dtls_epoch_0 = c.epoch0;
        cfg.carrier_type = c.carrier;
        zvapi_Coap_Session_Info_t si{};
        coap_connection_config cc{};
        const lwm2m_link_settings got = lwm2m_link_settings_for(cfg, &si, &cc);
        EXPECT_EQ(si.max_retransmissions, 4u);
        EXPECT_EQ(si.ack_timeout_s, 2u);
        EXPECT_DOUBLE_EQ(si.ack_random_factor, 1.5);
        EXPECT_EQ(si.max_latency_s, 100u);
        EXPECT_EQ(cc.resumption_enabled, 1);
        EXPECT_EQ(cc.resumption_timeout_s, c.resumption) << c.session_timeout;
        EXPECT_EQ(cc.close_notify, c.want_close_notify) << c.session_timeout;
        // Needs the epoch-0 setting and carrier mode together: the second row has the setting
        // alone and expects 0, the third has both and expects 1.
        EXPECT_EQ(got.dtls_epoch0_alert, c.want_epoch0) << c.session_timeout;
    }
}

// ---- transport selection ---------------------------------------------------------

TEST(Lwm2mTransportSelection, LteMIsAlwaysUdpNbIotFollowsTheTables) {
    // service is the radio service type, 2 for NB-IoT; mode is the expected result.
    struct Case {
        int service;
        uint8_t bindings, preferred, pdn, trigger_present, trigger, mode;
    };
    // Rows can be traced by hand. For {2, 8, 8, 8, 1, 1, 8} the trigger table gives 1 for (1, 8),
    // then the PDN table turns (8, 1, 8) into 8. For {2, 1, 8, 8, 0, 0, 1} the preferred table
    // gives 1 for (1, 8), and (1, 1, 8) keeps it.
    const Case cases[] = {
        // LTE-M: 1 whatever the inputs
        {1, 8, 8, 8, 0, 0, 1},
        {1, 9, 8, 9, 1, 8, 1},
        {0, 8, 0, 8, 0, 0, 1},
        // NB-IoT: table 3 overrides table 1's 8 for an IP PDN; PDN 9 keeps it
        {2, 9, 8, 1, 0, 0, 1},
        {2, 9, 8, 9, 0, 0, 8},
        {2, 9, 8, 8, 0, 0, 8},
        // no (8, 1) row in table 2: table 1 gives 1, table 3 (1, 1, 8) 1
        {2, 1, 0, 8, 1, 8, 1},
        // the trigger decides before the preferred transport
        {2, 9, 0, 8, 1, 8, 8},
        {2, 8, 8, 8, 1, 1, 8},   // (8, 1, 8) -> 8
        {2, 8, 0, 1, 0, 0, 1},   // (8, 8, 1) -> 1
        {2, 1, 8, 8, 0, 0, 1},
        // no row anywhere: 0
        {2, 2, 0, 1, 0, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(lwm2m_transport_select_for(c.service, c.bindings, c.preferred, c.pdn, c.trigger_present, c.trigger),
                  c.mode)
            << "service " << c.service << " bindings " << int(c.bindings) << " preferred " << int(c.preferred)
            << " pdn " << int(c.pdn) << " trigger " << int(c.trigger);
}

// ---- credentials ------------------------------------------------------------------

// A test chip with the key manager, a certificate of a test CA (made by
// openssl) and a zeroed certificate-mode account of server 101.
class Credentials : public ::testing::Test {
protected:
    template <typename F>
    void run(F body) {
        const ZvTempDir temp("lwm2m-cred");
        ASSERT_FALSE(temp.path().empty());
        dir_ = temp.path();
        http_test::Certs certs(dir_);
        ASSERT_TRUE(certs.ok) << "openssl is needed";
        // The generated files are PEM; DER copies of the certificate, its key and the CA are made
        // here because the tests hand over both forms.
        ASSERT_EQ(system(("cd " + dir_ +
                          " && openssl x509 -in srv.pem -outform der -out srv.der && "
                          "openssl pkey -in srv.key -outform der -out srv.key.der && "
                          "openssl x509 -in ca.pem -outform der -out ca.der")
                             .c_str()),
                  0);
        // Everything that touches the file store or the key manager runs inside this call; the
        // host files are prepared before it.
        ipstack_test::run([&] {
            http_test::key_manager_up();
            // the loaded image's files make room for the credentials in
            // the test chip's small file store
            efs_unlink(ZVTEE_KEYMGR_IMAGE);
            // rmdir takes empty directories only, so the image goes first, then its directory,
            // then the parent.
            efs_rmdir("/firmware/image");
            efs_rmdir("/firmware");
            blv_debug_level_set(BLV_LOG_OMADM, 1);   // the tests read the client's log lines
            blv_uart_pending_clear();
            // The client's configuration is shared by the tests, and one of them changes this
            // mode, so each run starts from 0.
            lwm2m_client_app()->cfg_info.rootca_support_mode = 0;
            body();
            // The log is still pending here, so a failed test can show what the client reported.
            if (HasFailure()) std::fprintf(stderr, "log:\n%s\n", log_text().c_str());
            zvtee_invoke_deinit();
        });
    }

    Bytes file(const char *name) { return host_file(dir_ + "/" + name); }

    // The rest is zero, so credentialName and serverCertName start empty and a test sets just what
    // it needs.
    security_instance_t account(uint8_t mode, uint8_t bootstrap = 0) {
        security_instance_t s{};
        s.securityMode = mode;
        s.isBootstrap = bootstrap;
        s.shortID = 101;
        return s;
    }

    std::string dir_;
};

// Follows one key from the account to the sealed file: the store function must name it, the store
// must know it, and the decrypted table must end with the identity and key. The key may show
// neither in the log nor in the sealed bytes.
TEST_F(Credentials, APreSharedKeyIsStoredAsBarredIdentityAndLowerCaseHex) {
    run([&] {
        security_instance_t s = account(LWM2M_SECURITY_MODE_PSK);
        uint8_t id[] = {'d', 'e', 'v', '1'};
        uint8_t key[] = {0x0A, 0x1B};
        s.publicIdentity = id;
        s.publicIdLen = sizeof id;
        s.secretKey = key;
        s.secretKeyLen = sizeof key;
        ASSERT_EQ(lwm2m_ssl_security_store(&s, 101), 0);
        EXPECT_STREQ(s.credentialName, "101_psk.bin");
        ASSERT_TRUE(in_store("101_psk.bin", SSL_PSK_TABLE_TYPE));
        // the table parsed "|dev1|:0a1b": identity dev1, key 0a 1b
        Bytes plain;
        ASSERT_EQ(ssl_store_decrypt_file("/datatx/private/ssl/psk_table/101_psk.bin", &plain), 0);
        // Each part follows its length in two bytes, high byte first: 0, 4 and "dev1", then 0, 2
        // and the two key bytes.
        const Bytes tail = {0, 4, 'd', 'e', 'v', '1', 0, 2, 0x0A, 0x1B};
        // Must hold before the next line, which steps back tail.size() bytes from the end.
        ASSERT_GE(plain.size(), tail.size());
        // Just the end is compared; what the table holds before the entry is left open.
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), plain.end() - long(tail.size())));
        EXPECT_EQ(log_text().find("0a1b"), std::string::npos) << "no key in the log";
        // the sealed file holds no key byte pair in the clear
        const Bytes sealed = efs_bytes("/datatx/private/ssl/psk_table/101_psk.bin");
        EXPECT_EQ(std::search(sealed.begin(), sealed.end(), key, key + 2), sealed.end());
    });
}

// With both forms present the DER pair is read and, once stored, removed. The PEM pair was not
// used and so must stay.
TEST_F(Credentials, ACertificateInDerAndPemIsTakenFromDerAndOnlyDerFilesGo) {
    run([&] {
        put("/datatx/ssl/101_cert.der", file("srv.der"));
        put("/datatx/ssl/101_cert_key.der", file("srv.key.der"));
        put("/datatx/ssl/101_cert.pem", file("srv.pem"));
        put("/datatx/ssl/101_cert_key.pem", file("srv.key"));
        security_instance_t s = account(LWM2M_SECURITY_MODE_CERT);
        ASSERT_EQ(lwm2m_ssl_cert_store(&s, 101), 0);
        EXPECT_STREQ(s.credentialName, "101_cert.bin");
        EXPECT_TRUE(in_store("101_cert.bin", SSL_CERTIFICATE_TYPE));
        EXPECT_NE(log_text().find("Read Cert/PSK from /datatx/ssl/101_cert.der"), std::string::npos);
        // The certificate and its key go together; the sealed store now holds them.
        EXPECT_FALSE(present("/datatx/ssl/101_cert.der"));
        EXPECT_FALSE(present("/datatx/ssl/101_cert_key.der"));
        EXPECT_TRUE(present("/datatx/ssl/101_cert.pem"));
        EXPECT_TRUE(present("/datatx/ssl/101_cert_key.pem"));
    });
}

// Goes through the sources in order: a file is stored and removed, then the stored copy serves
// when no file is left, and with neither the read fails.
TEST_F(Credentials, WithoutFilesAStoredNameIsUsedAndWithoutEitherNothingConnects) {
    run([&] {
        put("/datatx/ssl/101_server_cert.der", file("ca.der"));
        // A null account is accepted: the certificate is stored, but there is no account to note
        // its name in.
        ASSERT_EQ(lwm2m_ssl_di_cert_store(nullptr, 101), 0);
        EXPECT_FALSE(present("/datatx/ssl/101_server_cert.der"));
        // The log is emptied so that the next search cannot find a line from the storing above.
        blv_uart_pending_clear();
        ASSERT_EQ(lwm2m_ssl_read_cert_and_key("101_server_cert", SSL_DI_CERT_TYPE), 0);
        EXPECT_NE(log_text().find("use existing cert 101_server_cert.bin (since no Cert in AFS)"), std::string::npos);

        blv_uart_pending_clear();
        EXPECT_EQ(lwm2m_ssl_read_cert_and_key("101_cert", SSL_CERTIFICATE_TYPE), -1);
        EXPECT_NE(log_text().find("Cert 101_cert.bin not found in both AFS and Security"), std::string::npos);
        security_instance_t s = account(LWM2M_SECURITY_MODE_CERT);
        zvapi_Net_SSL_Config_t tls{};
        lwm2m_cred_names names{};
        // The account is in certificate mode but names no credential, so the call must fail and
        // leave cert_name null.
        EXPECT_EQ(lwm2m_configure_ssl(&s, &tls, &names, 101), -1) << "no client certificate: no connection";
        EXPECT_EQ(names.cert_name, nullptr);
    });
}

// A file may be deleted only after the store has accepted it, because a refused one could
// otherwise not be put right or tried again.
TEST_F(Credentials, FilesTheStoreRefusesStay) {
    run([&] {
        put("/datatx/ssl/101_cert.der", Bytes{0x30, 0x03, 1, 2, 3});
        put("/datatx/ssl/101_cert_key.der", Bytes{0x30, 0x00});
        EXPECT_EQ(lwm2m_ssl_read_cert_and_key("101_cert", SSL_CERTIFICATE_TYPE), -1);
        EXPECT_TRUE(present("/datatx/ssl/101_cert.der"));
        EXPECT_TRUE(present("/datatx/ssl/101_cert_key.der"));
        // a certificate whose key file is missing is not taken either
        put("/datatx/ssl/102_cert.der", file("srv.der"));
        // Server 102 has a valid certificate but no key file. The pair fails as a whole, and the
        // certificate stays in place.
        EXPECT_EQ(lwm2m_ssl_read_cert_and_key("102_cert", SSL_CERTIFICATE_TYPE), -1);
        EXPECT_TRUE(present("/datatx/ssl/102_cert.der"));
    });
}

// Checks every pairing of modes 0 to 3 with both account kinds. Storing happens once at the start,
// and the loop then changes just the configuration and the account.
TEST_F(Credentials, RootCaModeAndAccountKindChooseCaListOrServerCertificate) {
    run([&] {
        // everything stored once: the client certificate, both CA lists
        // and the server certificate
        put("/datatx/ssl/101_cert.der", file("srv.der"));
        put("/datatx/ssl/101_cert_key.der", file("srv.key.der"));
        put("/datatx/ssl/101_ca_list.pem", file("ca.pem"));
        put("/datatx/ssl/101_server_cert.der", file("ca.der"));
        ASSERT_EQ(lwm2m_ssl_cert_store(nullptr, 101), 0);
        ASSERT_EQ(lwm2m_ssl_ca_list_store(nullptr, 101), 0);
        ASSERT_EQ(lwm2m_ssl_di_cert_store(nullptr, 101), 0);
        // The CA list was given as PEM and is removed after storing, as the DER files are.
        EXPECT_FALSE(present("/datatx/ssl/101_ca_list.pem"));
        struct Case {
            uint8_t rootca, bootstrap;
            bool ca_list;
        };
        // Mode 0 never uses the CA list, 1 uses it for bootstrap accounts, 2 for the other
        // accounts and 3 for both. So {1, 1} and {2, 0} expect the list, while {1, 0} and {2, 1}
        // expect the server certificate.
        const Case cases[] = {{0, 0, false}, {0, 1, false}, {1, 0, false}, {1, 1, true},
                              {2, 0, true},  {2, 1, false}, {3, 0, true},  {3, 1, true}};
        for (const Case &c : cases) {
            lwm2m_client_app()->cfg_info.rootca_support_mode = c.rootca;
            security_instance_t s = account(LWM2M_SECURITY_MODE_CERT, c.bootstrap);
            std::snprintf(s.credentialName, sizeof s.credentialName, "101_cert.bin");
            // The account names a server certificate in every case, so a CA list in the result
            // comes from the mode and not from a missing name.
            std::snprintf(s.serverCertName, sizeof s.serverCertName, "101_server_cert.bin");
            zvapi_Net_SSL_Config_t tls{};
            lwm2m_cred_names names{};
            ASSERT_EQ(lwm2m_configure_ssl(&s, &tls, &names, 101), 0) << int(c.rootca) << "/" << int(c.bootstrap);
            EXPECT_EQ(tls.cipher[0], 0xC0AE);
            EXPECT_STREQ(names.cert_name, "101_cert.bin");
            if (c.ca_list) {
                EXPECT_STREQ(names.ca_list_name, "101_ca_list.bin") << int(c.rootca) << "/" << int(c.bootstrap);
                // Exactly one of the two names may be set; the other must stay null.
                EXPECT_EQ(names.di_cert_name, nullptr);
            } else {
                EXPECT_STREQ(names.di_cert_name, "101_server_cert.bin") << int(c.rootca) << "/" << int(c.bootstrap);
                EXPECT_EQ(names.ca_list_name, nullptr);
            }
            // The names belong to the caller after a successful call and are released in each
            // pass.
            lwm2m_free_cred_names(&names);
        }
    });
}

// Raw public keys are refused by both the configuring and the storing call. A PSK account then
// goes through its stages: a name the store lacks, no name at all, and finally a key handed over
// as a file.
TEST_F(Credentials, OnlyPskAndCertificateModesAreConfigured) {
    run([&] {
        security_instance_t s = account(LWM2M_SECURITY_MODE_RPK);
        zvapi_Net_SSL_Config_t tls{};
        lwm2m_cred_names names{};
        EXPECT_EQ(lwm2m_configure_ssl(&s, &tls, &names, 101), -1);
        EXPECT_NE(log_text().find("LWM2M_ERROR : Security Mode is not supported 1"), std::string::npos);
        EXPECT_EQ(lwm2m_ssl_security_store(&s, 101), -1);
        // a PSK account naming a key the store does not have
        security_instance_t p = account(LWM2M_SECURITY_MODE_PSK);
        // Naming a key is not enough: the store is asked for it, and the call fails with psk_name
        // still null.
        std::snprintf(p.credentialName, sizeof p.credentialName, "101_psk.bin");
        EXPECT_EQ(lwm2m_configure_ssl(&p, &tls, &names, 101), -1);
        EXPECT_EQ(names.psk_name, nullptr);
        p.credentialName[0] = 0;
        EXPECT_EQ(lwm2m_configure_ssl(&p, &tls, &names, 101), -1) << "no key anywhere";
        // The file holds the identity, a colon and the key in hex, here "dev1:01".
        put("/datatx/ssl/101_server.psk", Bytes{'d', 'e', 'v', '1', ':', '0', '1'});
        EXPECT_EQ(lwm2m_ssl_psk_cert_store(&p, 101), 0);
        EXPECT_FALSE(present("/datatx/ssl/101_server.psk"));
        // Storing writes the sealed name into the account, which is what lets the same configure
        // call succeed below.
        EXPECT_STREQ(p.credentialName, "101_psk.bin");
        EXPECT_EQ(lwm2m_configure_ssl(&p, &tls, &names, 101), 0);
        EXPECT_EQ(tls.cipher[0], 0xC0A8);
        EXPECT_STREQ(names.psk_name, "101_psk.bin");
        lwm2m_free_cred_names(&names);
    });
}

}  // namespace
