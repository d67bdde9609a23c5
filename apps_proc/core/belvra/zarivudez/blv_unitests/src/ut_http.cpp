// The HTTP transfers test: file downloads and uploads over HTTP and HTTPS,
// and multipart form uploads, against the test servers named in the
// tests' configuration file.
#include <string.h>

#include <atomic>

#include "blv_http_file.h"
#include "blv_http_form.h"
#include "blv_httpc.h"
#include "blv_loop.h"
#include "blv_modfile.h"
#include "blv_print.h"
#include "unitests.h"

namespace blv_unitests {

namespace {

// Runs a fixed chain of transfers and stops at the first that goes wrong: HTTP download and
// upload, the same over HTTPS, then two form uploads. The transfers are asynchronous, so the test
// sleeps and polls atomic marks that test_callback sets, and these must be reset before each
// start. The chain's order matters, because the downloaded files are the ones later uploaded. The
// last form upload runs after its file has been deleted and must not succeed.
constexpr char kTag[] = "http_api";
constexpr char kHttpFile[] = "/test_http_file.png";
constexpr char kHttpsFile[] = "/test_https_file.png";
constexpr char kProjectPath[] = "/fota/";
constexpr uint32_t kPollMs = 3000;
// With polls 3 s apart, the fifth falls about 15 s after the start.
constexpr int kPollsBeforeStop = 5;

// What the completion callback noted; single words the test polls.
std::atomic<int> g_done = 0;
std::atomic<int> g_success = 0;
std::atomic<int> g_missing = 0;

void test_callback(int32_t result) {
    blv_printf("test_callback result: %d\n\r", int(result));
    // The result is stored before g_done, so a poller that sees g_done set also sees the outcome
    // of this transfer. Result 0 is success, and 1 also sets the mark for a missing file.
    g_success = result == 0;
    if (result == 1) g_missing = 1;
    g_done = 1;
}

void form_rsp_handler(blv_msg_id id, void *payload, uint32_t length) {
    // The 255 data bytes at the end may arrive in part or not at all, so only the part before them
    // is required.
    if (id != OEM_HTTP_FORM_RSP || payload == nullptr || length < sizeof(blv_form_rsp) - sizeof(uint8_t[255])) return;
    blv_form_rsp r{};
    // Copies no more than what arrived and no more than the struct holds; whatever was not sent
    // stays zero.
    memcpy(&r, payload, length < sizeof r ? length : sizeof r);
    // One byte longer than the data, leaving room for the terminator, as the body is printed as
    // text.
    char body[sizeof r.data + 1];
    memcpy(body, r.data, r.length);
    body[r.length] = '\0';
    blv_printf("[Receive Msg] context=%d\n\r", int(r.context));
    blv_printf("[Receive Msg] status_code=%d\n\r", int(r.status));
    blv_printf("[Receive Msg] total_size=%d\n\r", int(r.content_length));
    blv_printf("[Receive Msg] current_pos=%d\n\r", int(r.offset));
    blv_printf("[Receive Msg] current_size=%d\n\r", int(r.length));
    blv_printf("[Receive Msg] body=%s\n\r", body);
}

// Has to run before a transfer starts: a g_done left from the one before would end the wait at
// once, with the old result.
void reset_marks() {
    g_done = 0;
    g_success = 0;
    g_missing = 0;
}

struct Transfer {
    const char *name;           // the progress lines' tag
    const char *kind;           // "HTTP" or "HTTPS"
    const char *direction;      // "download" or "upload"
    const char *short_dir;      // "DL" or "UL"
    const char *local;
    const char *url;
    uint8_t mode;               // 0 download, 1 upload
};

// One file transfer to its end, with its progress every 3 s.
bool run_transfer(const Transfer &t) {
    reset_marks();
    at_startFileTransfer(test_callback, t.local, t.url, t.mode);
    // Only the callback ends this loop. From the fifth poll on, each round that still finds no
    // completion asks for a stop, and the loop then goes on waiting for the callback to report.
    for (int poll = 1; !g_done; ++poll) {
        sleep_ms(kPollMs);
        uint8_t progress = 0;
        at_queryTransfer(&progress);
        // The leading carriage return redraws the progress on one console line; a line end follows
        // only at 100.
        blv_printf("\r[%s] %s %s progress: %u%% %s", t.name, t.kind, t.direction, unsigned(progress),
                   progress == 100 ? "\r\n" : "");
        if (poll >= kPollsBeforeStop && !g_done) at_stopFileTransfer();
    }
    uint32_t length = 0;
    // Information only: a missing or empty local file leaves out the line but does not change the
    // result.
    if (at_fgetLength(t.local, &length) == 0 && length != 0)
        blv_printf("[%s] %s %s transfer file length: %zu\n\r", kTag, t.kind, t.short_dir, size_t(length));
    return g_success != 0;
}

// The HTTPS steps test this first, so without the CA file no transfer is started and the step
// counts as failed.
bool certificate_present() {
    if (file_exist(BLV_CERT_CA_PEM) == 1) return true;
    blv_printf("[%s] %s was not found\n\r", kTag, BLV_CERT_CA_PEM);
    return false;
}

// One multipart form upload of the file to the form server.
void run_form(const char *url) {
    // This path is the same as kHttpFile, so the form sends the file fetched by the first
    // download. It also explains why deleting kHttpFile makes the last form upload fail.
    static char kIMEI[] = "IMEI", kImeiValue[] = "123451234512345", kDate[] = "date", kDateValue[] = "Aug 8, 2021",
                kPhoto[] = "photo", kText[] = "text/plain", kPng[] = "image/png", kPngName[] = "test_http_file.png",
                kPath[] = "/test_http_file.png", kBoundary[] = "--xyz";
    blv_form_part imei{kIMEI, BLV_FORM_TEXT, kText, nullptr, kImeiValue};
    blv_form_part date{kDate, BLV_FORM_TEXT, kText, nullptr, kDateValue};
    blv_form_part photo{kPhoto, BLV_FORM_FILE, kPng, kPngName, kPath};
    // The parts, this array and the URL copy live on this function's stack; they stay valid during
    // the transfer because the function does not return before the callback has run.
    blv_form_part *parts[] = {&imei, &date, &photo};
    char url_copy[256];
    strncpy(url_copy, url, sizeof url_copy - 1);
    url_copy[sizeof url_copy - 1] = '\0';
    const blv_form form{url_copy, kBoundary, 3, parts};
    reset_marks();
    at_startFormTransfer(test_callback, &form, 123456);
    while (!g_done) sleep_ms(kPollMs);
    // Keeps the form handler registered for another 5 s, so that server answers arriving after the
    // completion callback are still printed.
    sleep_ms(5000);
}

int32_t transfers() {
    char http[128], https[128], form_server[128];
    setting("http_server", "10.0.2.2", http, sizeof http);
    setting("https_server", "10.0.2.2:5566", https, sizeof https);
    setting("form_server", "10.0.2.2:280", form_server, sizeof form_server);
    // Large enough for the longest case: a host of 127 characters gives an HTTPS download URL of 8
    // + 127 + 6 + 35 = 176 characters.
    char dl[256], ul[256], dl_s[256], ul_s[256], form_url[256];
    blv_snprintf(dl, sizeof dl, "http://%s%stest_http_file.png?imei=0123456789", http, kProjectPath);
    blv_snprintf(ul, sizeof ul, "http://%s%supload.php", http, kProjectPath);
    blv_snprintf(dl_s, sizeof dl_s, "https://%s%stest_https_file.png?imei=0123456789", https, kProjectPath);
    blv_snprintf(ul_s, sizeof ul_s, "https://%s%supload.php", https, kProjectPath);
    blv_snprintf(form_url, sizeof form_url, "http://%s%supload.php", form_server, kProjectPath);

    blv_printf("\n\r[%s] === test http file DL transfer ===\n\r", kTag);
    if (!run_transfer({"test_FileDLTransfer", "HTTP", "download", "DL", kHttpFile, dl, 0})) {
        blv_printf("[%s] test http file DL transfer fail\n\r", kTag);
        return kFail;
    }
    blv_printf("\n\r[%s] === test http file UL transfer ===\n\r", kTag);
    // Sends back the file the step above has just stored, so it cannot be run alone on a device
    // without that file.
    if (!run_transfer({"test_FileULTransfer", "HTTP", "upload", "UL", kHttpFile, ul, 1})) {
        blv_printf("[%s] test http file UL transfer fail\n\r", kTag);
        return kFail;
    }
    blv_printf("\n\r[%s] === test https file DL transfer ===\n\r", kTag);
    if (!certificate_present() || !run_transfer({"test_FileDLTransfer_s", "HTTPS", "download", "DL", kHttpsFile, dl_s, 0})) {
        blv_printf("[%s] test https file DL transfer fail\n\r", kTag);
        return kFail;
    }
    blv_printf("\n\r[%s] === test https file UL transfer ===\n\r", kTag);
    if (!certificate_present() || !run_transfer({"test_FileULTransfer_s", "HTTPS", "upload", "UL", kHttpsFile, ul_s, 1})) {
        blv_printf("[%s] test https file UL transfer fail\n\r", kTag);
        return kFail;
    }
    blv_printf("\n\r[%s] === test http form UL transfer ===\n\r", kTag);
    run_form(form_url);
    if (!g_success) {
        blv_printf("[%s] test http form UL transfer fail\n\r", kTag);
        return kFail;
    }
    blv_printf("\n\r[%s] === test http form UL transfer (file doesn't exist) ===\n\r", kTag);
    at_remove(kHttpFile);
    run_form(form_url);
    // The test is reversed here: a success means the missing file went unnoticed. Any failure
    // passes, and result 1 merely adds the line that names the reason.
    if (g_success) {
        blv_printf("[%s] test http form UL transfer fail\n\r", kTag);
        return kFail;
    }
    if (g_missing) blv_printf("[%s] test http form UL transfer fail because the file doesn't exist\n\r", kTag);
    return kPass;
}

}  // namespace

int32_t http_api(uint32_t, zvcli_parameter *) {
    // Registered around the whole chain. As transfers is a function of its own, each of its early
    // returns still passes the stop call below.
    at_msgHandleCallBackStart(form_rsp_handler);
    blv_printf("[%s] Start testing\n\r", kTag);
    const int32_t result = transfers();
    at_msgHandleCallBackStop();
    return result;
}

}  // namespace blv_unitests
