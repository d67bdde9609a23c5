// The "ssl" row's work on a test chip: TLS contexts per application and
// role started, configured (protocol kinds kept, the option parser's
// refusals) and stopped, and credentials loaded into them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demo_rows_testing.h"
#include "ipstack_testing.h"
#include "ssl_demo.h"

namespace {

using namespace demo_rows_test;

// Builds a config command with n cipher options, all with the same name, after the four leading
// words: n = 9 gives 4 + 18 = 22 words. Repeats serve here because the limit counts options, not
// different suites.
std::vector<std::string> ciphers(int n, const char *name = "ZVAPI_NET_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256") {
    std::vector<std::string> w = {"config", "client", "protocol", "TLS1.2"};
    for (int i = 0; i < n; ++i) {
        w.push_back("cipher");
        w.push_back(name);
    }
    return w;
}

// One run through the life of the server and client contexts of application 0, the default of
// run_cases. State carries from row to row and from table to table, so moving a row changes what
// later rows meet.
TEST(SslDemo, ContextsAreStartedConfiguredWithinTheirProtocolKindAndStopped) {
    ipstack_test::run([] {
        watch();
        // The two lengths on either side of the limit for a domain name: 63 is accepted and 64
        // refused.
        const std::string d63(63, 'd'), d64(64, 'd');
        // The server is started first to show that the roles are separate: the client commands
        // still fail while it runs. Starting takes the exact role word, so serverX is refused here
        // though config accepts it further down.
        run_cases(ssl_command, {
            {"no word", {}, 2, ""},
            {"unknown subcommand", {"begin"}, 2, ""},
            {"start without a role", {"start"}, 1, "\nUsage: ssl [-app <app_id>] start <server|client>\n"},
            {"start with a longer role word", {"start", "serverX"}, 1, "Usage: ssl [-app <app_id>] start"},
            {"start server", {"start", "server"}, 0, "SSL server started\n"},
            {"stop client with only the server started", {"stop", "client"}, 1, "ERROR: SSL client not started\n"},
            {"second start of the server", {"start", "server"}, 1, "ERROR: one SSL context only!\n"},
            {"cert before the client started", {"cert", "client", "ca_list", "x"}, 1, "ERROR: SSL client not started\n"},
            {"config before the client started", {"config", "client", "protocol", "TLS1.2"}, 1,
             "ERROR: SSL client not started\n"},
            {"start client", {"start", "client"}, 0, "SSL client started\n"},
            {"config client TLS1.2", {"config", "client", "protocol", "TLS1.2"}, 0, "SSL client configuration changed\n"},
        });
        // Role 2 is the client and role 1 the server. The pointer is used to the end of the test,
        // even after the client has stopped, so it relies on the context's storage staying in
        // place.
        ssl_demo_context *client = ssl_demo_context_of(0, 2);
        ASSERT_NE(client, nullptr);
        EXPECT_NE(client->connection, 0u);
        EXPECT_EQ(client->config.protocol, 0x33);
        EXPECT_EQ(client->config_valid, 1);
        run_cases(ssl_command, {
            {"switch to DTLS", {"config", "client", "protocol", "DTLS1.2"}, 1,
             "ERROR: Trying to switch between TLS to DTLS or vice versa!\nERROR: Stop current SSL session and start new "
             "session with new Protocol.\n"},
        });
        // The refused command named DTLS1.2, so an unchanged value shows that the running
        // configuration was not overwritten before the kind was checked.
        EXPECT_EQ(client->config.protocol, 0x33) << "the protocol stays";
        // A change of version within TLS is accepted, unlike the switch above. Known ciphers count
        // towards the limit of eight, while nine unknown ones are skipped with a warning and the
        // command still succeeds. An option that needs a value fails both on a wrong value and
        // when it is the last word.
        run_cases(ssl_command, {
            {"TLS1.0 reconfigures", {"config", "client", "protocol", "TLS1.0"}, 0, "SSL client configuration changed\n"},
            {"nine known ciphers", ciphers(9), 1, "ERROR: Too many cipher options 9 (max 8)\n"},
            {"eight known ciphers", ciphers(8), 0, "SSL client configuration changed\n"},
            {"unknown ciphers only warn", ciphers(9, "ZVAPI_NET_TLS_NOT_A_SUITE"), 0,
             "Warning: Ignoring invalid cipher: ZVAPI_NET_TLS_NOT_A_SUITE\n"},
            {"time 2", {"config", "client", "protocol", "TLS1.2", "time", "2"}, 1, "ERROR: Invalid option: 2\n"},
            {"time last", {"config", "client", "protocol", "TLS1.2", "time"}, 1, "What is value of time?\n"},
            {"alert x", {"config", "client", "alert", "x"}, 1, "ERROR: Invalid option: x\n"},
            {"unknown protocol", {"config", "client", "protocol", "SSL3"}, 1, "ERROR: Invalid protocol: SSL3\n"},
            {"domain of 63", {"config", "client", "protocol", "TLS1.2", "domain", d63}, 0, "configuration changed"},
        });
        // A domain word does two things: it turns the check on and stores the name to match.
        EXPECT_EQ(client->config.verify.domain, 1);
        EXPECT_EQ(std::string(client->config.verify.match_name), d63);
        run_cases(ssl_command, {
            {"domain of 64", {"config", "client", "protocol", "TLS1.2", "domain", d64}, 1,
             "ERROR: " + d64 + " too long (max 64 chars)\n"},
            {"timeout is time", {"config", "client", "protocol", "TLS1.2", "timeout", "1", "sni", "peer.test"}, 0,
             "configuration changed"},
        });
        EXPECT_EQ(client->config.verify.time_validity, 1);
        // The size is asserted first because the next line reads that many bytes and relies on no
        // ending NUL. The command's words were released before it returned, so the name must not
        // point into them.
        ASSERT_EQ(client->config.sni_name_size, 9);
        EXPECT_EQ(std::string(client->config.sni_name, 9), "peer.test");
        // Config accepts serverX, where start did not. The warning does not stop the command: the
        // TLS1.1 value is still stored, as read below.
        run_cases(ssl_command, {
            {"server by its first three letters, version warned", {"config", "serverX", "protocol", "TLS1.1", "sni", "a"},
             0, "Warning: Server uses only protocol type (DTLS/TLS) and ignores version (1.1, 1.2, ...).\n"},
        });
        const ssl_demo_context *server = ssl_demo_context_of(0, 1);
        EXPECT_EQ(server->config.protocol, 0x32);
        EXPECT_EQ(server->config.sni_name, nullptr) << "SNI is a client's";
        // Usage errors and the missing credential come while the client still runs; the stops
        // follow, and the repeated stop shows that the first one took effect.
        run_cases(ssl_command, {
            {"cert usage", {"cert", "client"}, 1, "\nUsage: ssl cert <server|client>"},
            {"cert of another kind word", {"cert", "client", "key", "x"}, 1, "\nUsage: ssl cert <server|client>"},
            {"cert not stored", {"cert", "client", "ca_list", "absent"}, 1, "ERROR: Unable to load absent from FLASH\n"},
            {"stop client", {"stop", "client"}, 0, "SSL client stopped\n"},
            {"stop client again", {"stop", "client"}, 1, "ERROR: SSL client not started\n"},
            {"stop server", {"stop", "server"}, 0, "SSL server stopped\n"},
            {"config usage", {"config"}, 1, "\nssl config <server|client> [protocol <protocol>]"},
        });
        // Both handles were set up by start and must be zero after stop, so that a later start
        // finds the context free.
        EXPECT_EQ(client->object, 0u);
        EXPECT_EQ(client->connection, 0u);
    });
}

// Calls the parser directly, without a context, so the optional outputs can be given or left null.
TEST(SslDemo, ParserClearsFirstSkipsUnknownWordsAndKeepsExtendedValuesOfClientsOnly) {
    ipstack_test::run([] {
        watch();
        // The words point into the strings of w, which outlive the call, and are not heap copies,
        // so the parser must not release them. Value and value_valid stay 0, so numbers such as
        // 3600 have to be read from the text.
        auto parse = [](const std::vector<std::string> &w, net_ssl::zvapi_Net_SSL_Config_t *cfg, int server,
                        char *session, uint32_t *lifetime) {
            std::vector<zvcli_parameter> p;
            for (const std::string &s : w) p.push_back(zvcli_parameter{const_cast<char *>(s.c_str()), 0, 0});
            return ssl_parse_config_args(uint32_t(p.size()), p.data(), cfg, server, session, lifetime, nullptr,
                                         nullptr, nullptr, nullptr);
        };
        net_ssl::zvapi_Net_SSL_Config_t cfg{};
        // Room for 254 characters and the ending NUL, which is where the 1000-character name gets
        // cut.
        char session[255] = {};
        uint32_t lifetime = 86400;
        const std::string long_name(1000, 's');
        // An unknown word is skipped alone: if bogus took the next word along as its value,
        // protocol would be lost and the check of 0xEF would fail.
        EXPECT_EQ(parse({"bogus", "protocol", "DTLS1.0", "extcfgsession", long_name, "extcfgsesslifetime", "3600"}, &cfg,
                        0, session, &lifetime),
                  0);
        EXPECT_EQ(cfg.protocol, 0xEF);
        EXPECT_EQ(std::string(session), std::string(254, 's')) << "the session name is cut at 254";
        EXPECT_EQ(lifetime, 3600u);
        clear_out();
        // Set back so that a lifetime written by the server call would show.
        lifetime = 86400;
        EXPECT_EQ(parse({"extcfgsesslifetime", "10", "max_frag_len", "1024", "neg_disable", "1"}, &cfg, 1, nullptr,
                        &lifetime),
                  0);
        EXPECT_TRUE(printed("Warning: ignoring extcfgsession option, this only valid for clients\n"));
        EXPECT_EQ(lifetime, 86400u) << "a server keeps none";
        // The same cfg still held 0xEF from the first parse, and this call names no protocol.
        EXPECT_EQ(cfg.protocol, 0) << "cleared before the words";
        EXPECT_EQ(cfg.max_frag_len, 1024);
        EXPECT_EQ(cfg.max_frag_len_neg_disable, 1);
        // The second domain word undoes the first within one call: the value 0 turns the check off
        // and empties the name.
        EXPECT_EQ(parse({"domain", "peer.test", "domain", "0"}, &cfg, 0, nullptr, nullptr), 0);
        EXPECT_EQ(cfg.verify.domain, 0);
        EXPECT_EQ(cfg.verify.match_name[0], 0);
        // The lookup takes the full word with its prefix and answers 0 for a name it does not
        // know.
        EXPECT_EQ(ssl_demo_cipher_number("ZVAPI_NET_TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256"), 0xCC15);
        EXPECT_EQ(ssl_demo_cipher_number("ZVAPI_NET_TLS_PSK_WITH_AES_128_CCM_8"), 0xC0A8);
        EXPECT_EQ(ssl_demo_cipher_number("TLS_PSK_WITH_AES_128_CCM_8"), 0) << "the prefix is part of the word";
    });
}

}  // namespace
