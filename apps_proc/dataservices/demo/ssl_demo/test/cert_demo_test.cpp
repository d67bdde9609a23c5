// The "cert" row's work on a test chip with the key manager, through the
// modem's packet network to the certificate server (tests/peers) on the
// host's loopback: credentials fetched, refused replies that store
// nothing and copy nothing past what they announce, a server that stops
// short of what it announced given up after one quiet wait, flash files stored,
// listed, deleted and converted.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "demo_rows_testing.h"
#include "efs.h"
#include "http_test_net.h"
#include "http_tls_testing.h"
#include "ssl_demo.h"
#include "zv_build_file.h"

namespace {

using namespace demo_rows_test;
using namespace http_test;

// Fixture for both tests: it brings the emulated network up, owns a scratch folder and starts
// certificate servers that serve files from it. A test writes its files, starts servers on
// distinct offsets, then runs the command inside ipstack_test::run, either through get, which also
// needs the link, or through call and run_cases when no transfer is wanted. Results are read back
// from the gathered console output and from the key store.
class CertDemo : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests may take the network as
    // up.
    void SetUp() override { ASSERT_TRUE(n.net.up(0)); }

    // A certificate server with these flags, serving the folder's files.
    std::unique_ptr<Server> server(uint16_t offset, const std::vector<std::string> &flags) {
        // The order is the script's positional arguments, port and folder, with the flags last.
        // The script path is just text until the test has written cert_server.py into the folder,
        // so that write must come before the first server starts.
        std::vector<std::string> argv = {"/usr/bin/python3", script, std::to_string(host_port(offset)), dir.path};
        argv.insert(argv.end(), flags.begin(), flags.end());
        return std::make_unique<Server>(argv);
    }
    // The words are captured by value, so the call does not depend on the caller's braced list.
    // The limit is in milliseconds, two minutes unless a test passes less.
    int32_t get(Link &link, const std::vector<std::string> &w, int limit_ms = 120000) {
        return run_call(n, link, [w] { return call(cert_command, w); }, limit_ms);
    }
    // The library call answers 0 for a file that exists, hence the comparison. The kind numbers
    // used here follow the command's type words: cert is 1, ca_list is 2 and psk_table is 3.
    bool stored(const char *name, int kind) { return net_ssl::Is_SSL_cert_file_exist(name, kind) == 0; }

    Network n;
    Dir dir;
    // Built from dir.path, so dir has to stay declared above it: members are initialised in
    // declaration order.
    std::string script = dir.path + "/cert_server.py";
};

// The cases share one key store and one download slot, so their order matters: ca1.bin stored by
// the first get is what the silent server case later expects to find untouched.
TEST_F(CertDemo, GetStoresWhatArrivedAndRefusedRepliesStoreNothing) {
    dir.write("cert_server.py", slurp(CERT_SERVER_PY));
    dir.write("ca1.bin", std::string(300, 'c'));
    dir.write("f120.bin", std::string(120, 'f'));
    dir.write("f50.bin", std::string(50, 'g'));
    const std::string port = std::to_string(host_port(0));
    // Each server gets its own port offset so that they can run side by side. The handles live
    // outside the lambda, which keeps the servers running until the stack's run has returned.
    const auto plain = server(0, {});
    const auto bad_magic = server(1, {"--magic", "CRX"});
    // The file has 120 bytes but 100 are announced: the first 60 fit, leaving room for 40, and the
    // second 60 would pass the end by 20.
    const auto short_reads = server(2, {"--announce", "100", "--chunks", "60,60"});
    const auto huge = server(3, {"--announce", "70000"});
    // Used with the 50-byte file, so the very first chunk already exceeds the 10 announced bytes.
    const auto first_too_long = server(4, {"--announce", "10"});
    const auto short_header = server(5, {"--short"});
    const auto silent = server(6, {"--silent"});
    const auto pieces = server(7, {"--chunks", "1,7,100"});
    // Used with the 50-byte file: 150 of the 200 announced bytes stay owing while the connection
    // is held open.
    const auto holding = server(8, {"--announce", "200", "--hold"});
    ipstack_test::run([&] {
        configure_data_call();
        Link link("rmnet_data0");
        key_manager_up();
        watch();
        // Turns a server's offset from the list above into its port as a command word.
        const auto p = [](int k) { return std::to_string(host_port(uint16_t(k))); };
        clear_out();
        // Without -s the credential is stored under the name that was requested, as the list below
        // confirms.
        EXPECT_EQ(get(link, {"get", "ca1.bin", "10.0.2.2", "-p", port, "-t", "ca_list"}), 0) << out();
        EXPECT_TRUE(printed("Received 300 bytes from 10.0.2.2:" + port + "\n")) << out();
        EXPECT_TRUE(printed("'ca1.bin' is stored in NV memory\n")) << out();
        clear_out();
        EXPECT_EQ(call(cert_command, {"list", "-t", "ca_list"}), 0);
        EXPECT_TRUE(printed("1 file stored in NV memory\nca1.bin\n")) << out();

        clear_out();
        // The first piece is a single byte, so the command has to gather the reply over several
        // reads. The -s word stores it under another name than the one fetched.
        EXPECT_EQ(get(link, {"get", "ca1.bin", "10.0.2.2", "-p", p(7), "-s", "pieces", "-t", "cert"}), 0) << out();
        EXPECT_TRUE(stored("pieces", 1)) << "a reply in pieces of 1, 7 and 100 bytes";

        // The port field holds a server offset that goes through p, not a port number. The message
        // is the specific text expected besides the general one checked for each row.
        struct Refused {
            const char *what;
            int port;
            const char *name;
            const char *message;
        } const refused[] = {
            {"bad magic", 1, "ca1.bin", "ERROR: Bad MAGIC received in header\n"},
            {"100 announced, 60 and 60 sent", 2, "f120.bin", "ERROR: read failed\n"},
            {"70,000 announced", 3, "ca1.bin", "\nError in receiving cert\n"},
            {"a first chunk longer than announced", 4, "f50.bin", "ERROR: read failed\n"},
            {"a header cut short", 5, "ca1.bin", "\nError in receiving cert\n"},
        };
        for (const Refused &r : refused) {
            clear_out();
            // The same target name serves each row, which works because none of them may leave it
            // stored.
            EXPECT_EQ(get(link, {"get", r.name, "10.0.2.2", "-p", p(r.port), "-s", "partial", "-t", "ca_list"}), 1)
                << r.what;
            EXPECT_TRUE(printed(r.message)) << r.what << "\n" << out();
            EXPECT_TRUE(printed("\nError in receiving cert\n")) << r.what;
            EXPECT_FALSE(stored("partial", 2)) << r.what;
            clear_out();
            // A store without -d takes its data from the download slot. Its failure shows that the
            // refused bytes were dropped from there too, not just kept out of NV memory.
            EXPECT_EQ(call(cert_command, {"store", "partial", "-t", "ca_list"}), 1) << r.what;
            EXPECT_TRUE(printed("ERROR: no certificate data.")) << r.what << ": the slot is empty";
        }
        // A server that never answers: nothing is stored and nothing deleted.
        clear_out();
        // The target is the name already stored as a ca_list, so a get that removed the old
        // credential before having a new one would fail here.
        EXPECT_EQ(get(link, {"get", "ca1.bin", "10.0.2.2", "-p", p(6), "-s", "ca1.bin", "-t", "ca_list"}), 1);
        EXPECT_TRUE(printed("ERROR: no response\n")) << out();
        EXPECT_TRUE(stored("ca1.bin", 2)) << "the stored credential stays";
        // One that announces 200 bytes, sends 50 and holds the connection:
        // the transfer ends after one quiet wait, nothing stored.
        clear_out();
        // The limit is half the default, so the command has to give up by itself within a minute
        // although the server keeps the connection.
        EXPECT_EQ(get(link, {"get", "f50.bin", "10.0.2.2", "-p", p(8), "-s", "held", "-t", "ca_list"}, 60000), 1);
        EXPECT_TRUE(printed("ERROR: the server stopped sending before the announced length\n")) << out();
        EXPECT_FALSE(stored("held", 2));

        // The empty text means that run_cases compares just the result. The same words run through
        // get next, where the printed reason is checked.
        run_cases(cert_command, {
            {"get without a type keeps the data", {"get", "ca1.bin", "10.0.2.2", "-p", port}, 1, ""},
        });
        clear_out();
        EXPECT_EQ(get(link, {"get", "ca1.bin", "10.0.2.2", "-p", port}), 1);
        EXPECT_TRUE(printed("ERROR: the filetype must be either cert or ca_list\n")) << out();
        // The first row uses up the data that the get above left in the slot, so nothing that
        // fills or empties the slot may come between. The second row then finds it empty. The
        // remaining rows are refused for their words: 128 characters of host name are already too
        // many, and fe80::1 lacks its interface.
        run_cases(cert_command, {
            {"then store", {"store", "kept", "-t", "psk_table"}, 0, "kept is stored in NV memory\n"},
            {"a second store", {"store", "kept", "-t", "psk_table"}, 1, "ERROR: no certificate data."},
            {"get usage", {"get", "x", "10.0.2.2"}, 1, "\nUsage: cert get <name> <host>"},
            {"unknown option", {"get", "x", "10.0.2.2", "-z", "1"}, 1, "Unknown option: -z\n"},
            {"option without value", {"get", "x", "10.0.2.2", "-p"}, 1, "\nUsage: cert get <name> <host>"},
            {"long host name", {"get", "x", std::string(128, 'h'), "-p", "1"}, 1,
             "hostname cannot be more than 128 bytes\n"},
            {"link-local without interface", {"get", "x", "fe80::1", "-p", "1"}, 1,
             "Link local IPv6 address is used, must append %interface_name to the address\n"},
        });
        // The condition stays false, so the pump runs to its limit of 50 and handles late traffic
        // before the drop count is read.
        n.pump(link, [] { return false; }, 50);
        EXPECT_EQ(n.link_drops, 0u);
        zvtee_invoke_deinit();
    });
}

// Works without servers or a link: credentials come from flash files. ca.pem, made by the Certs
// helper in the host folder, is copied to flash first because the command reads flash paths.
TEST_F(CertDemo, FlashFilesAreStoredListedDeletedAndConverted) {
    Certs certs(dir.path);
    ASSERT_TRUE(certs.ok);
    ipstack_test::run([&] {
        key_manager_up();
        watch();
        // The folder has to exist before the two files are put into it.
        efs_mkdir("/datatx", 0755);
        const std::string pem = slurp(dir.path + "/ca.pem");
        ASSERT_EQ(efs_put("/datatx/ca.pem", pem.data(), uint32_t(pem.size()), EFS_O_CREAT | EFS_O_TRUNC, 0644), 0);
        ASSERT_EQ(efs_put("/datatx/blob.bin", "0123456789", 10, EFS_O_CREAT | EFS_O_TRUNC, 0644), 0);
        const std::string name64(64, 'n');
        // Rows build on one another. The store from flash leaves nothing in the download slot, so
        // the same name without -d fails next; the first delete removes what was stored, so the
        // second fails. blob.bin holds ten digits and stands for a file that can be stored but not
        // converted.
        run_cases(cert_command, {
            {"no word", {}, 2, ""},
            {"store with too few words", {"store", "x"}, 1, "ERROR: Invalid number of parameters\n"},
            {"store of an unknown type", {"store", "x", "-t", "key"}, 1, "ERROR: Invalid filetype."},
            {"store with -d and a 64-character name", {"store", name64, "-t", "cert", "-d", "/datatx/"}, 1,
             "ERROR: Invalid file length\n"},
            {"store of a missing file", {"store", "none.bin", "-t", "cert", "-d", "/datatx/"}, 1,
             "ERROR: Reading source EFS file failed!! \n"},
            {"store from flash", {"store", "blob.bin", "-t", "cert", "-d", "/datatx/"}, 0,
             "EFS Source location:/datatx/blob.bin\nblob.bin is stored in NV memory\n"},
            {"again without data", {"store", "blob.bin", "-t", "cert"}, 1, "ERROR: no certificate data."},
            {"delete with an empty slot", {"delete"}, 1, "Usage: cert delete <name> -t <filetype>"},
            {"delete", {"delete", "blob.bin", "-t", "cert"}, 0, "Deleted blob.bin from NV memory\n"},
            {"delete again", {"delete", "blob.bin", "-t", "cert"}, 1, "ERROR: failed to delete blob.bin\n"},
            {"convert usage", {"convert", "ca_list"}, 1, "\nUsage: cert convert <cert|ca_list|psk_table>"},
            {"convert of a missing file", {"convert", "ca_list", "/datatx/none.pem", "out", "x"}, 1,
             "ERROR: Reading CA list information from EFS failed!! \n"},
            {"convert a CA", {"convert", "ca_list", "/datatx/ca.pem", "out", "ca_list.bin"}, 0,
             "Certificate converted and stored in FLASH successfully!\n"},
            {"convert a non-certificate", {"convert", "ca_list", "/datatx/blob.bin", "out", "bad"}, 1,
             "ERROR: Unable to convert and store the certificate from FLASH!\n"},
            {"list usage", {"list", "ca_list"}, 1, "Usage: cert list -t <filetype>"},
        });
        // The last word of the convert command is the name in the key store, and ca_list made it
        // kind 2.
        EXPECT_TRUE(net_ssl::Is_SSL_cert_file_exist("ca_list.bin", 2) == 0);
        // Twelve one-byte entries, psk0 to psk11, go straight into the store as kind 3, two more
        // than the listing is expected to show.
        for (int i = 0; i < 12; ++i) {
            const std::string name = "psk" + std::to_string(i);
            ASSERT_EQ(net_ssl::ssl_store_cert_file(name.c_str(), 3, reinterpret_cast<const uint8_t *>("k"), 1), 0);
        }
        clear_out();
        EXPECT_EQ(call(cert_command, {"list", "-t", "psk_table"}), 0);
        EXPECT_TRUE(printed("10 files stored in NV memory\n")) << out();
        std::set<std::string> names;
        const std::string o = out();
        // Takes the text from each "psk" up to the line's end. The set drops repeats, so ten names
        // means ten different files, whichever of the twelve they are.
        for (size_t at = o.find("psk"); at != std::string::npos; at = o.find("psk", at + 1))
            names.insert(o.substr(at, o.find('\n', at) - at));
        EXPECT_EQ(names.size(), 10u) << o;
        zvtee_invoke_deinit();
    });
}

}  // namespace
