// File transfers against real servers on the host's loopback, reached
// through the stack and the modem's packet network: nginx serving files,
// a python3 handler recording uploads, a python3 raw server for malformed
// answers. Files land in the chip's file store.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "blv_http_file.h"
#include "blv_http_file_testing.h"
#include "blv_httpc.h"
#include "blv_httpc_testing.h"
#include "blv_ipc.h"
#include "blv_ipc_testing.h"
#include "blv_print.h"
#include "blv_uart_testing.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "http_test_net.h"
#include "http_tls_testing.h"

namespace {

using namespace http_test;

// Runs whole transfers through at_startFileTransfer, at_queryTransfer and at_stopFileTransfer and
// compares the bytes at the far end with those put in. Each test starts its server first and then
// enters on_chip, which brings up a chip and hands the body its link. Inside, start makes the call
// and result pumps the network until the callback done has stored a code in g_result, where -1
// stands for no result yet. As g_result is the only slot, a test that starts a second transfer
// beside the first brings its own callback.
std::atomic<int32_t> g_result{-1};
void done(int32_t result) { g_result = result; }

// A file nginx serves.
void www(const Dir &d, const std::string &name, const std::string &content) {
    (void)system(("mkdir -p " + d.path + "/www").c_str());
    d.write("www/" + name, content);
}

// nginx over a folder of its own, its files under www/ (written before).
std::vector<std::string> nginx_server(const Dir &d, uint16_t port) {
    // The configuration is a template: every @DIR@ and @PORT@ in it is replaced. The search begins
    // again from the start after each replacement, so a value must not contain its own key or the
    // loop would not end.
    std::string conf = slurp(ZV_PEERS_DIR "/nginx/file_server.conf");
    for (const auto &[key, value] : {std::pair<std::string, std::string>{"@DIR@", d.path}, {"@PORT@", std::to_string(port)}})
        for (size_t at; (at = conf.find(key)) != std::string::npos;) conf.replace(at, key.size(), value);
    // The workers run as another user: the folder and files are readable to all.
    (void)system(("mkdir -p " + d.path + "/www " + d.path + "/tmp && chmod -R a+rX " + d.path).c_str());
    const std::string path = d.write("nginx.conf", conf);
    // With "daemon off;" nginx stays in the foreground, as the very process that was started.
    return {"/usr/sbin/nginx", "-p", d.path, "-c", path, "-g", "daemon off;"};
}

// A missing or unreadable file comes back as a marker text, so a comparison with the expected
// content fails and no separate check is needed. An empty file gives an empty string without a
// read.
std::string chip_file(const char *path) {
    efs_stat_info st{};
    if (efs_stat(path, &st) != 0) return "<none>";
    std::string s(st.st_size, '\0');
    if (st.st_size && efs_read_file(path, s.data(), st.st_size) != 0) return "<unreadable>";
    return s;
}
// Asks for presence only, so an empty file left behind counts as well.
bool chip_has(const char *path) {
    efs_stat_info st{};
    return efs_stat(path, &st) == 0;
}

class FileTransfer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(n.net.up(0)); }
    // The modules keep their state in statics that outlive one chip, so it is forgotten before the
    // run and again after it. Some tests call this several times in a loop, and each round must
    // start as if the device had just booted.
    void on_chip(const ipstack_test::Options &opts, const std::function<void(Link &)> &body) {
        blv_http_file_testing_forget();
        blv_httpc_testing_forget();
        blv_ipc_testing_forget();
        blv_uart_pending_clear();
        ipstack_test::run(opts, [&] {
            configure_data_call();
            Link link("rmnet_data0");
            blv_ipc_init();
            blv_debug_level_set(BLV_LOG_NETWORK, 1);
            body(link);
            // The condition never holds, so the network is pumped for the full limit; packets
            // still under way after the body are thereby included in the count of drops checked
            // next.
            n.pump(link, [] { return false; }, 50);
            EXPECT_EQ(n.link_drops, 0u);
        });
        blv_http_file_testing_forget();
        blv_httpc_testing_forget();
        blv_ipc_testing_forget();
    }
    void start(Link &link, const std::string &local, const std::string &remote, uint8_t mode) {
        // Reset before the call, or result would take the code of the previous transfer for this
        // one.
        g_result = -1;
        run_call(n, link, [&] {
            at_startFileTransfer(done, local.c_str(), remote.c_str(), mode);
            return 0;
        });
    }
    // When the limit passes without a callback the value is still -1.
    int32_t result(Link &link, int limit_ms = 60000) {
        n.pump(link, [] { return g_result.load() != -1; }, limit_ms);
        return g_result.load();
    }
    int32_t transfer(Link &link, const std::string &local, const std::string &remote, uint8_t mode) {
        start(link, local, remote, mode);
        return result(link);
    }
    // The host is the one under which the chip reaches the servers of the test machine; the https
    // test needs the same name in its certificate.
    std::string url(uint16_t port, const std::string &path) { return "http://10.0.2.2:" + std::to_string(port) + path; }
    Network n;
    Dir dir;
};

TEST_F(FileTransfer, AFileFromNginxIsWrittenInWholeUnitsAndArrivesByteExact) {
    const uint16_t port = host_port(0);
    const Bytes content = ipstack_test::pattern(40000, 3);
    www(dir, "f.bin", std::string(content.begin(), content.end()));
    Server nginx(nginx_server(dir, port), 500, port);
    ASSERT_TRUE(nginx.running());
    on_chip({}, [&](Link &link) {
        // Starts at a value the query must overwrite, so the 0 expected before any transfer cannot
        // come from the variable itself.
        uint8_t progress = 99;
        at_queryTransfer(&progress);
        EXPECT_EQ(progress, 0);
        ASSERT_EQ(transfer(link, "/data/f.bin", url(port, "/f.bin"), 0), BLV_FILE_OK) << blv_uart_pending_text();
        // Whole 2,048-byte units once more than 16,700 bytes are staged, the
        // rest at the end (2,048-byte chunks give 18,432 + 18,432 + 3,136).
        const std::vector<uint32_t> &writes = blv_http_file_testing_writes().sizes;
        // At least two writes are needed for the loop to check a full one, and back() below needs
        // a list that is not empty.
        ASSERT_GE(writes.size(), 2u);
        uint32_t sum = 0;
        for (size_t i = 0; i + 1 < writes.size(); ++i) {
            EXPECT_EQ(writes[i] % 2048, 0u) << i;
            // Only whole units are written and less than one unit stays staged: 16,701 staged
            // bytes would give a write of 16,384 and keep 317. Any such write is therefore larger
            // than 16,700 - 2,048 = 14,652.
            EXPECT_GT(writes[i], 16700u - 2048u) << i;
            sum += writes[i];
        }
        EXPECT_EQ(writes.back(), 40000u - sum);
        // The earlier writes are multiples of 2,048, so the last one carries the remainder of the
        // whole file: 40,000 = 19 * 2,048 + 1,088, and 3,136 leaves 1,088 too.
        EXPECT_EQ(writes.back() % 2048, 40000u % 2048);
        // Compared inside EXPECT_TRUE, which keeps 40,000 bytes of content out of a failure
        // message.
        EXPECT_TRUE(chip_file("/data/f.bin") == std::string(content.begin(), content.end()));
        EXPECT_FALSE(chip_has("/data/f.bin.chk"));
        at_queryTransfer(&progress);
        EXPECT_EQ(progress, 100);
    });
}

// The flash file system moves at most 16 pages a call: a staged piece larger
// than one call takes is written by further calls, not reported as failed.
TEST_F(FileTransfer, StagedPiecesLargerThanOneFileSystemCallTakesArriveWhole) {
    const uint16_t port = host_port(0);
    const Bytes content = ipstack_test::pattern(60000, 5);
    www(dir, "g.bin", std::string(content.begin(), content.end()));
    Server nginx(nginx_server(dir, port), 500, port);
    ASSERT_TRUE(nginx.running());
    on_chip({}, [&](Link &link) {
        // One call now takes at most 16,384 bytes, so a staged piece of 18,432 needs a second call
        // for the other 2,048.
        efs_pending_set_write_most(16 * 1024);
        ASSERT_EQ(transfer(link, "/data/g.bin", url(port, "/g.bin"), 0), BLV_FILE_OK) << blv_uart_pending_text();
        uint32_t largest = 0;
        for (uint32_t n : blv_http_file_testing_writes().sizes) largest = n > largest ? n : largest;
        // Shows that the case was really met: a recorded size above the limit of one call is a
        // staged piece, not a single call.
        EXPECT_GT(largest, 16u * 1024u);
        EXPECT_TRUE(chip_file("/data/g.bin") == std::string(content.begin(), content.end()));
        EXPECT_FALSE(chip_has("/data/g.bin.chk"));
    });
}

// The transfers run one after another on the same chip, so each also shows that the failure before
// it left the module ready for a new start.
TEST_F(FileTransfer, FailedDownloadsReportTheirCodesAndLeaveNoFile) {
    const uint16_t port = host_port(1);
    Server nginx(nginx_server(dir, port), 500, port);
    ASSERT_TRUE(nginx.running());
    on_chip({}, [&](Link &link) {
        // Nobody listens on the port: the size query fails.
        EXPECT_EQ(transfer(link, "/data/a.bin", url(host_port(2), "/a.bin"), 0), BLV_FILE_SIZE_FAILED);
        EXPECT_FALSE(chip_has("/data/a.bin"));
        // The server has no such file: its 404 page is not the file.
        EXPECT_EQ(transfer(link, "/data/b.bin", url(port, "/missing.bin"), 0), BLV_FILE_FAILED);
        EXPECT_FALSE(chip_has("/data/b.bin"));
        EXPECT_FALSE(chip_has("/data/b.bin.chk"));
        EXPECT_EQ(transfer(link, "/data/c.bin", "not a url", 0), BLV_FILE_SIZE_FAILED);
        EXPECT_EQ(transfer(link, "/data/c.bin", url(port, "/x"), 7), BLV_FILE_BAD_MODE);
    });
}

TEST_F(FileTransfer, TruncatedAndMalformedAnswersFailWithoutAFile) {
    // The size query meets a good HEAD answer; the download then meets the
    // same scripted answer (a raw server answers every request alike).
    struct Case {
        const char *name;
        std::string wire;
    };
    // Each wire text breaks at another point: a body 4,000 bytes short of its Content-Length, a
    // header without its end, a first line of another protocol, a chunk size that is not
    // hexadecimal, and a complete answer with an error status.
    const std::vector<Case> cases = {
        {"BodyCutShort", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(1000, 'a')},
        {"StatusLineOnly", "HTTP/1.1 200 OK\r\n"},
        {"NotHttp", "SSH-2.0-OpenSSH\r\n\r\n"},
        {"BadChunkSize", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"},
        {"ServerError", "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nfail"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        // Neighbouring cases take turns between two ports, so no server starts on the port of the
        // one just before it.
        const uint16_t port = host_port(uint16_t(i % 2));
        Server raw(script_server(dir, port, "rawclose", dir.write("wire" + std::to_string(i), c.wire)));
        ASSERT_TRUE(raw.running());
        on_chip({}, [&](Link &link) {
            const int32_t rc = transfer(link, "/data/m.bin", url(port, "/m.bin"), 0);
            // Either code will do, since an answer may already fail the size query or only the
            // download after it.
            EXPECT_TRUE(rc == BLV_FILE_FAILED || rc == BLV_FILE_SIZE_FAILED) << c.name << " " << rc;
            EXPECT_FALSE(chip_has("/data/m.bin"));
            EXPECT_FALSE(chip_has("/data/m.bin.chk"));
        });
    }
}

TEST_F(FileTransfer, ASecondStartIsRefusedAndAStopEndsTheDownloadWithoutAFile) {
    const uint16_t port = host_port(0);
    // 3,145,728 bytes, so the download is still running when the second start and the stop arrive;
    // one percent is about 31,457 bytes.
    www(dir, "big.bin", std::string(3u << 20, 'b'));
    Server nginx(nginx_server(dir, port), 500, port);
    ASSERT_TRUE(nginx.running());
    on_chip({}, [&](Link &link) {
        start(link, "/data/big.bin", url(port, "/big.bin"), 0);
        uint8_t progress = 0;
        // Waits for progress of at least 1, so that the second start meets a transfer that is
        // already moving data.
        ASSERT_TRUE(n.pump(link, [&] {
            at_queryTransfer(&progress);
            return progress >= 1;
        }, 60000));
        std::atomic<int32_t> second{-1};
        // The callback is a plain function pointer, so the lambda cannot capture second; it
        // reaches it through this static pointer, which is set again on each run.
        static std::atomic<int32_t> *g_second;
        g_second = &second;
        run_call(n, link, [&] {
            at_startFileTransfer([](int32_t r) { *g_second = r; }, "/data/other.bin", url(port, "/big.bin").c_str(), 0);
            return 0;
        });
        // Read without further pumping: the refusal has reached its callback by the time run_call
        // returns.
        EXPECT_EQ(second.load(), BLV_FILE_BUSY);
        run_call(n, link, [] {
            at_stopFileTransfer();
            return 0;
        });
        // This is the first transfer's own result, so the refused start did not replace its
        // callback.
        EXPECT_EQ(result(link), BLV_FILE_FAILED);
        EXPECT_FALSE(chip_has("/data/big.bin"));
        EXPECT_FALSE(chip_has("/data/other.bin"));
    });
}

TEST_F(FileTransfer, UploadsArriveByteExactAtTheHandlerAndMissingFilesAreReported) {
    const uint16_t port = host_port(1);
    // the recorder (a copy, which makes its ready mark beside itself)
    const std::string script = dir.write("upload.py", slurp(ZV_PEERS_DIR "/upload_recorder.py"));
    Server handler({"/usr/bin/python3", script, std::to_string(port), dir.path});
    ASSERT_TRUE(handler.running());
    const Bytes content = ipstack_test::pattern(5000, 9);
    ipstack_test::Options opts;
    opts.files["/data/up.bin"] = std::string(content.begin(), content.end());
    opts.files["/data/large.bin"] = std::string(12000, 'L');
    on_chip(opts, [&](Link &link) {
        // The missing file ends the transfer before anything is recorded, which is why the next
        // upload is the one found as upload.0.
        EXPECT_EQ(transfer(link, "/data/none.bin", url(port, "/up"), 1), BLV_FILE_SIZE_FAILED);
        ASSERT_EQ(transfer(link, "/data/up.bin", url(port, "/up"), 1), BLV_FILE_OK) << blv_uart_pending_text();
        const std::string got = slurp(dir.path + "/upload.0");
        const std::string head =
            "--vandoru\r\nContent-Disposition: form-data; name=\"file\"; filename=\"up.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n";
        // The whole body is compared, with the boundary lines and line ends around the file, not
        // just the file's bytes.
        EXPECT_EQ(got, head + std::string(content.begin(), content.end()) + "\r\n--vandoru--\r\n");
        EXPECT_EQ(slurp(dir.path + "/upload.0.type"), "multipart/form-data; boundary=vandoru");
        // A body beyond the client's limit is refused, not cut.
        EXPECT_EQ(transfer(link, "/data/large.bin", url(port, "/up"), 1), BLV_FILE_FAILED);
        EXPECT_EQ(slurp(dir.path + "/upload.1"), "");
    });
}

// One certificate name and the outcome it should lead to. A want other than BLV_FILE_OK stands for
// any failure, as the test does not insist on the exact code.
struct TlsCase {
    const char *name;
    const char *san;   // the server certificate's name
    int32_t want;
};

TEST_F(FileTransfer, OverHttpsTheFileArrivesOnlyFromAServerOfTheUrlsName) {
    for (const TlsCase &c : {TlsCase{"NameOfTheUrl", "DNS:10.0.2.2", BLV_FILE_OK},
                             TlsCase{"AnotherName", "DNS:other.test", BLV_FILE_FAILED}}) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir.path + "/" + c.name;
        (void)system(("mkdir -p " + folder).c_str());
        Certs certs(folder, c.san);
        ASSERT_TRUE(certs.ok) << "openssl made no certificates";
        const uint16_t port = host_port(2);
        std::vector<std::string> argv = script_server(dir, port, "big", "40000");
        argv.push_back("tls=" + folder + "/srv.pem," + folder + "/srv.key");
        Server tls(argv);
        ASSERT_TRUE(tls.running());
        ipstack_test::Options opts;
        // Both cases give the chip the authority that belongs to the server's certificate, so the
        // name is the only thing that differs between them.
        opts.files[BLV_CERT_CA_PEM] = slurp(folder + "/ca.pem");
        on_chip(opts, [&](Link &link) {
            // Certificates are valid between two dates, so the chip's clock has to be set before
            // the handshake.
            set_clock_now();
            key_manager_up();
            const int32_t rc = transfer(link, "/data/s.bin", "https://10.0.2.2:" + std::to_string(port) + "/s.bin", 0);
            EXPECT_TRUE(c.want == BLV_FILE_OK ? rc == BLV_FILE_OK : rc != BLV_FILE_OK)
                << c.name << " " << rc << blv_uart_pending_text();
            if (c.want == BLV_FILE_OK) {
                const Bytes want = pattern(40000);
                EXPECT_TRUE(chip_file("/data/s.bin") == std::string(want.begin(), want.end()));
            } else {
                EXPECT_FALSE(chip_has("/data/s.bin"));
            }
            zvtee_invoke_deinit();
        });
    }
}

}  // namespace
