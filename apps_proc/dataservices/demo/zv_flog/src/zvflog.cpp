// The flash-log service: the port, the receive ring, the service thread and
// the file commands (hello, push, pull, delete, credentials, logs).
#include "zvflog.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "byteorder.h"
#include "efs.h"
#include "net_ssl.h"
#include "zvapi_fs.h"
#include "zvflog_state.h"
#include "zvflog_testing.h"
#include "zvrt_guard.h"

namespace zvflog {

// Serves file commands that a host sends as numbered packets over a serial port. The receive
// callback copies a unit into a ring slot and raises a signal; zvflog_thread takes the slots in
// order and gives them to Zvflog_Process_Input_Data, which locks the state, parses the header and
// lets run pick the handler. Handlers answer through respond or zvflog_send_packet, and a transfer
// spanning several packets is remembered in g_state between calls. zvflog_app_start sets this
// going, but only when the configuration file names a port that opens.
State g_state;
Ring g_ring;
Port g_port;

}  // namespace zvflog

namespace {

using namespace zvflog;
using namespace net_ssl;

constexpr const char *kConfig = "/datatx/zvflog_config";
constexpr const char *kDir = "/datatx/";
constexpr const char *kSslDir = "/datatx/ssl/";
constexpr sio_port_id kUart = 0x0101, kUsbSer3 = 0x0204, kUsbSer5 = 0x021C;
constexpr uint32_t kWatermark = 131072;
constexpr uint32_t kPoolBytes = 131072;
constexpr uint32_t kPullChunk = 490;
constexpr xo_ticks kPause = 192000;   // 10 ms
constexpr uint32_t kFlagsRead = ZVAPI_FS_O_RDONLY;
// Append mode puts each write at the end of the file, so zvflog_push_util keeps no write offset.
constexpr uint32_t kFlagsAppend = ZVAPI_FS_O_RDWR | ZVAPI_FS_O_CREAT | ZVAPI_FS_O_APPEND;
constexpr uint32_t kDirMode = 0x1FFu;   // 0777

#define FLOG(...) MSG_LOG_SPRINTF(MSG_LVL_HIGH, __VA_ARGS__)

// Reads which port to serve, where 0 means the service stays off. The first character must be '1':
// "1;UART" gives 0x0101, "1;USB_SER3" gives 0x0204, "1" alone or with another name gives 0x021C,
// and "0;UART" gives 0. Names are compared as prefixes, so a trailing line feed does no harm.
sio_port_id configured_port() {
    efs_stat_info st{};
    if (efs_stat(kConfig, &st) != 0 || st.st_size == 0) return 0;
    std::string text(st.st_size, '\0');
    const int fd = efs_open(kConfig, 0, 0);
    if (fd < 0) return 0;
    const int32_t n = efs_read(fd, text.data(), uint32_t(text.size()));
    efs_close(fd);
    if (n <= 0) return 0;
    text.resize(size_t(n));
    if (text[0] != '1') return 0;
    if (text.size() > 1 && text[1] == ';') {
        const std::string_view rest = std::string_view(text).substr(2);
        if (rest.substr(0, 4) == "UART") return kUart;
        if (rest.substr(0, 8) == "USB_SER3") return kUsbSer3;
    }
    return kUsbSer5;
}

// Serial driver's context. The driver hands on what one receive transfer
// brought (the line idle after it, or the transfer full) as one chain: the
// chain is one unit, of which at most 512 bytes are kept in the slot at the
// write index. With no free slot the unit is lost, and counted.
void zvflog_rx_callback(dsm_item **chain) {
    if (chain == nullptr || *chain == nullptr) return;
    uint8_t bytes[ZVFLOG_UNIT_BYTES];
    const uint16_t n = dsm_extract(*chain, 0, bytes, uint16_t(ZVFLOG_UNIT_BYTES));
    // The chain is freed before the ring is looked at, so a unit that finds no slot still gives
    // its memory back.
    dsm_free_packet(chain, DSM_FILE, __LINE__);
    {
        zvrt::IntLock masked;
        // Counted before the check for room, so units includes the lost ones.
        ++g_ring.units;
        if (g_ring.free == 0) {
            ++g_ring.lost;
            return;
        }
        const uint32_t w = g_ring.write;
        memcpy(g_ring.data[w], bytes, n);
        g_ring.bytes[w] = n;
        g_ring.write = (w + 1) % kSlots;
        // The count drops before the signal is raised, so the thread finds the slot taken when it
        // wakes.
        --g_ring.free;
    }
    zvrt_signal_set(&g_ring.signal, kRingBit);
}

// Writes a raw text (no packet header) on the port, cut to one pool item.
void zvflog_send_text(size_t length, const char *text) {
    if (g_port.stream == SIO_NO_STREAM) return;
    dsm_item *item = dsm_new_buffer(&g_port.pool, DSM_FILE, __LINE__);
    if (item == nullptr) return;
    length = std::min<size_t>(length, ZVFLOG_UNIT_BYTES);
    memcpy(item->data_ptr, text, length);
    item->used = uint16_t(length);
    sio_transmit(g_port.stream, item);
}

// Ends the bookkeeping of a transfer. A last of 0 means that no push is under way, so a data
// packet arriving then is out of order. The session goes back to 0 as well, and a caller that
// still needs it must set it again.
void clear_transfer() {
    g_state.session = 0;
    g_state.received = g_state.total = 0;
    g_state.last = 0;
}

// Setting -1 makes a second call do nothing, which lets hello, a new push, the failure path and
// the test reset call this without checking first.
void close_push_file() {
    if (g_state.push_fd >= 0) fs_close(g_state.push_fd);
    g_state.push_fd = -1;
}

// ---- hello, ok, error, host log ------------------------------------------

void zvflog_process_hello(const zvflog_packet &p) {
    close_push_file();
    clear_transfer();
    g_state.push_complete = 0;
    g_state.host_log = 0;
    g_state.path.clear();
    g_state.saved_path.clear();
    g_state.cert_name.clear();
    g_state.partition.clear();
    // An unfinished flash push gives its partition and page back.
    release_flash();
    FLOG("Zvflog process hello command called \n");
    // This must follow clear_transfer, which zeroes the session. Later pushes are compared with
    // this value.
    g_state.session = p.session;
    respond(p.session, ZVFLOG_RESULT_OK);
}

void zvflog_process_error() {
    FLOG("ZVFLOG Process error command called\n");
    clear_transfer();
}

// ---- push ------------------------------------------------------------------

void remove_push_file() {
    close_push_file();
    if (fs_unlink(g_state.path.c_str()) == 0)
        FLOG("ZVFLOG File deleted as OOO Packet received \n");
    else
        FLOG("ZVFLOG File deletion failed as a part of OOO Packet \n");
}

// Receives a file over several packets. Packet 1 carries the name and the total size, and the
// following numbers carry the data in strict order. With a total of 1000 sent as 490, 490 and 20
// bytes, packets 2 and 3 get no answer and packet 4 brings received to 1000, closes the file and
// answers OK.
void zvflog_push_util(const char *dir, const zvflog_packet &p) {
    if (p.number == 1) {
        // The limit leaves room in a field of kPathField bytes for the directory, the name and a
        // closing NUL.
        if (!safe_name(p.payload, kPathField - 1 - strlen(dir))) {
            FLOG("ZVFLOG Process push command refused name\n");
            respond(p.session, ZVFLOG_RESULT_FAIL);
            return;
        }
        // A push that was cut short may still hold its file open, and its descriptor would be lost
        // when push_fd is overwritten below.
        close_push_file();
        g_state.total = p.total;
        g_state.received = 0;
        g_state.last = 1;
        g_state.push_complete = 0;
        g_state.path = std::string(dir) + std::string(p.payload);
        FLOG("ZVFLOG Process push command Total file size %d\n", int(g_state.total));
        FLOG("ZVFLOG Process push command Total file direclength %d\n", int(strlen(dir)));
        FLOG("File Name to be open  %s \n", g_state.path.c_str());
        // The file is opened for appending, so old content under this name has to go first or the
        // new data would follow it. The result is just logged, since a missing file is the normal
        // case.
        const int rc = fs_unlink(g_state.path.c_str());
        if (rc == 0)
            FLOG("File present with the name ret value %d \n", rc);
        else
            FLOG("File not present with the name ret value %d \n", rc);
        int32_t fd = -1;
        // A failed open leaves -1 in push_fd, and the next data packet treats that like a failed
        // write.
        if (fs_open(g_state.path.c_str(), kFlagsAppend, &fd) != 0) {
            FLOG("ZVFLOG Process Push Command File creation failed\n");
            fd = -1;
        }
        g_state.push_fd = fd;
        return;
    }
    // The sum last + 1 is an int, so it is cut back to 16 bits to compare with the packet number.
    if (g_state.last != 0 && p.number == uint16_t(g_state.last + 1)) {
        int32_t written = 0;
        // An empty payload counts as written without a call to fs_write and adds 0 to received. A
        // short write counts as a failure.
        const bool ok = g_state.push_fd >= 0 &&
                        (p.payload.empty() ||
                         (fs_write(g_state.push_fd, p.payload.data(), uint32_t(p.payload.size()),
                                         &written) == 0 &&
                          size_t(written) == p.payload.size()));
        if (!ok) {
            remove_push_file();
            g_state.last = 0;
            return;
        }
        g_state.received += uint32_t(written);
        g_state.last = p.number;
        FLOG("ZVFLOG Process push command packet id %d\n", int(p.number));
        if (g_state.received == g_state.total) {
            g_state.push_complete = 1;
            close_push_file();
            FLOG("ZVFLOG Push Command Successful sent OK to script\n");
            respond(p.session, ZVFLOG_RESULT_OK);
        }
        return;
    }
    FLOG("ZVFLOG Process push command Out of order packet received expected ID  %d and received id %d\n",
         int(g_state.last + 1), int(p.number));
    respond(p.session, ZVFLOG_RESULT_FAIL);
    // With last at 0 no push has begun since the last reset, so there is no partial file to
    // remove.
    if (g_state.last != 0) remove_push_file();
    g_state.last = 0;
}

// <app>/<file>: the application's directory, made; false without a "/".
bool make_app_dir(std::string_view payload) {
    // The first slash decides, so "a/b/c" makes "/datatx/a" and nothing deeper.
    const size_t slash = payload.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string dir = std::string(kDir) + std::string(payload.substr(0, slash));
    // The result is ignored because the directory often exists already. If it could not be made,
    // opening the file in it fails later.
    fs_mkdir(dir.c_str(), kDirMode);
    return true;
}

void process_app_config_push(const zvflog_packet &p) {
    if (p.number == 1) {
        // zvflog_push_util checks the name again, but make_app_dir uses it before that, so a name
        // with ".." has to be refused here already.
        if (!safe_name(p.payload, kPathField - 1 - strlen(kDir))) {
            respond(p.session, ZVFLOG_RESULT_FAIL);
            return;
        }
        if (!make_app_dir(p.payload)) {
            FLOG(" ZVFLOG_App_Config_Push_Cmd App name not found\n");
            return;
        }
    }
    zvflog_push_util(kDir, p);
}

// ---- pull --------------------------------------------------------------------

bool null_payload(const zvflog_packet &p) {
    // A name field filled with NUL bytes counts as empty too.
    if (p.payload.empty() || p.payload.find_first_not_of('\0') == std::string_view::npos) {
        FLOG("ZVFLOG Process NULL Payload received \n");
        return true;
    }
    return false;
}

// Sends a file as type 3 packets. Packet 1 carries the base name with a total of 0, and the data
// follows from packet 2 on with the file size as total. A file of 1000 bytes is read at offsets 0,
// 490 and 980 and leaves as packets 2, 3 and 4 with 490, 490 and 20 bytes. An empty file sends the
// name alone and succeeds. The result is -1 when the file cannot be opened or read to its end.
int zvflog_pull_util(const zvflog_packet &p, const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The path and base name are kept for zvflog_process_pull_result, which may be told to delete
    // this file.
    g_state.path = path;
    g_state.saved_path = base;
    int32_t fd = -1;
    if (fs_open(path.c_str(), kFlagsRead, &fd) != 0) {
        FLOG("ZVFLOG Pull request file not found.\n");
        return -1;
    }
    FLOG("ZVFLOG Process Pull file name \n");
    zvflog_send_packet(p.session, 3, 1, 0, base.data(), uint32_t(base.size()));
    efs_stat_info st{};
    if (fs_fstat(fd, &st) != 0) {
        FLOG("ZVFLOG Process Pull Command failed \n");
        fs_close(fd);
        return -1;
    }
    const uint32_t size = st.st_size;
    uint32_t sent = 0;
    uint8_t chunk[kPullChunk];
    for (uint32_t i = 0; sent != size; ++i) {
        int64_t pos = 0;
        int32_t got = 0;
        // The index is widened before the multiplication, so the offset is computed in 64 bits. A
        // read of no bytes ends the pull too, because sent would otherwise never reach size.
        if (fs_seek(fd, int64_t(i) * kPullChunk, ZVAPI_FS_SEEK_SET, &pos) != 0 ||
            fs_read(fd, chunk, kPullChunk, &got) != 0 || got <= 0) {
            FLOG("ZVFLOG File read failed\n");
            break;
        }
        zvflog_send_packet(p.session, 3, uint16_t(i + 2), size, chunk, uint32_t(got));
        FLOG("ZVFLOG Process pull command packet id %d\n", int(i + 2));
        zvrt_sleep(kPause);
        sent += uint32_t(got);
    }
    fs_close(fd);
    return sent == size ? 0 : -1;
}

// Answers only on failure. After a good pull the host has the name and data packets, and reports
// back with type 32 or 33.
void zvflog_process_pull(const zvflog_packet &p, const char *failed) {
    if (null_payload(p)) {
        respond(p.session, ZVFLOG_RESULT_FAIL);
        return;
    }
    // The name is checked before the path is built, so a refused name never reaches the file
    // system.
    if (!safe_name(p.payload, kPathField - 1 - strlen(kDir)) ||
        zvflog_pull_util(p, std::string(kDir) + std::string(p.payload)) != 0) {
        FLOG("%s", failed);
        respond(p.session, ZVFLOG_RESULT_FAIL);
    }
}

void zvflog_process_pull_result(const zvflog_packet &p) {
    FLOG("ZVFLOG process pull result Command %d \n", p.type == 32 ? 1 : 0);
    // Type 33 leaves the file where it is and just gets its OK, while type 32 goes on to delete
    // it.
    if (p.type == 33) {
        FLOG("ZVFLOG process pull result Command Successfull \n");
        respond(p.session, ZVFLOG_RESULT_OK);
        return;
    }
    // The host must repeat the base name of the last pull. This keeps a late or mistaken result
    // from deleting a different file.
    if (null_payload(p) || g_state.saved_path.empty() || p.payload != g_state.saved_path) {
        respond(p.session, ZVFLOG_RESULT_FAIL);
        return;
    }
    const int rc = fs_unlink(g_state.path.c_str());
    // Both names are forgotten even if the delete failed, so the same result sent twice is refused
    // the second time.
    g_state.path.clear();
    g_state.saved_path.clear();
    if (rc == 0) {
        FLOG("ZVFLOG process pull result Command Successfull \n");
        respond(p.session, ZVFLOG_RESULT_OK);
    } else {
        FLOG("ZVFLOG process pull result Command failed \n");
        respond(p.session, ZVFLOG_RESULT_FAIL);
    }
}

void zvflog_process_log_pull(const zvflog_packet &p) {
    FLOG("ZVFLOG Process LOG Pull Command Called \n");
    if (null_payload(p)) {
        respond(p.session, ZVFLOG_RESULT_FAIL);
        return;
    }
    const std::string name(p.payload);
    // A log is found by its plain name, so a slash that other pulls accept is refused here.
    if (!safe_name(name, kPathField - 1) || name.find('/') != std::string::npos) {
        respond(p.session, ZVFLOG_RESULT_FAIL);
        return;
    }
    if (zvflog_app_record *app = find_app_by_name(name)) {
        // The flush comes before the pull opens the file, so that what the application still held
        // in memory can be part of what is sent.
        zvflog_flush_to_file(app);
        app->count = 0;
    }
    if (zvflog_pull_util(p, log_path(name.c_str())) != 0) {
        FLOG("ZVFLOG Process Log Pull Command failed. \n");
        respond(p.session, ZVFLOG_RESULT_FAIL);
    }
}

// ---- delete ------------------------------------------------------------------

void zvflog_delete_util(const char *dir, const zvflog_packet &p) {
    clear_transfer();
    g_state.host_log = 0;
    g_state.path.clear();
    FLOG("ZVFLOG process Delete Util \n");
    if (null_payload(p)) {
        respond(p.session, ZVFLOG_RESULT_FAIL);
        return;
    }
    // clear_transfer has just zeroed the session. Without this line the next command that compares
    // sessions would be dropped.
    g_state.session = p.session;
    if (!safe_name(p.payload, kPathField - 1 - strlen(dir))) {
        respond(p.session, ZVFLOG_RESULT_FAIL);
        return;
    }
    g_state.path = std::string(dir) + std::string(p.payload);
    if (fs_unlink(g_state.path.c_str()) == 0) {
        FLOG("ZVFLOG Process delete Command Successfull \n");
        respond(p.session, ZVFLOG_RESULT_OK);
    } else {
        FLOG("ZVFLOG Process delete Command failed \n");
        respond(p.session, ZVFLOG_RESULT_FAIL);
    }
}

// ---- credentials -------------------------------------------------------------

bool zvflog_read_whole_file(const std::string &path, std::string *out) {
    int32_t fd = -1;
    if (fs_open(path.c_str(), kFlagsRead, &fd) != 0) {
        FLOG("Opening EFS file %s failed", path.c_str());
        return false;
    }
    efs_stat_info st{};
    bool ok = fs_fstat(fd, &st) == 0;
    if (!ok) FLOG("Reading EFS file %s failed", path.c_str());
    if (ok) {
        out->assign(st.st_size, '\0');
        int32_t got = 0;
        // An empty file succeeds with an empty string and is not read at all. Fewer bytes than the
        // reported size count as a failure, so a cut credential is not passed on.
        ok = st.st_size == 0 || (fs_read(fd, out->data(), st.st_size, &got) == 0 &&
                                 uint32_t(got) == st.st_size);
        if (!ok) FLOG("Reading EFS file error");
    }
    fs_close(fd);
    return ok;
}

// Reads the pushed file or files, describes them in the form the SSL layer takes and has them
// stored under name. The kind SSL_CERTIFICATE_TYPE needs a second file, the key, and the other
// kinds use the first file alone.
int32_t zvflog_store_credential(int kind, const std::string &first, const std::string &second,
                         const std::string &name) {
    if (first.empty() || name.empty() || (kind == SSL_CERTIFICATE_TYPE && second.empty())) return -1;
    FLOG("ZVFLOG: Read Cert/PSK from %s", first.c_str());
    std::string a, b;
    bool ok = zvflog_read_whole_file(first, &a);
    if (ok && kind == SSL_CERTIFICATE_TYPE) {
        FLOG("Read Key from %s", second.c_str());
        ok = zvflog_read_whole_file(second, &b);
    }
    if (!ok) {
        FLOG("ZVFLOG: Read Cert/PSK from Failed %s and KeyPath  %s", first.c_str(), second.c_str());
        return -1;
    }
    zvapi_Net_SSL_Cert_Info_t info{};
    // Declared outside the switch because info keeps a pointer to it, which must still be valid at
    // the conversion call. The strings a and b have to live that long for the same reason.
    zvapi_Net_SSL_CA_Info_t ca{};
    info.type = uint8_t(kind);
    const auto *da = reinterpret_cast<const uint8_t *>(a.data());
    switch (kind) {
    case SSL_CERTIFICATE_TYPE:
        info.info.cert = {da, uint32_t(a.size()), reinterpret_cast<const uint8_t *>(b.data()),
                          uint32_t(b.size()), nullptr};
        break;
    case SSL_CA_LIST_TYPE:
        ca = {da, uint32_t(a.size())};
        info.info.ca_List.ca_Cnt = 1;
        info.info.ca_List.ca_Info[0] = &ca;
        break;
    case SSL_PSK_TABLE_TYPE: info.info.psk_Tbl = {uint32_t(a.size()), da}; break;
    default: info.info.di = {uint32_t(a.size()), da}; break;
    }
    FLOG("ZVFLOG_ssl_convert_and_store cert %s", name.c_str());
    const int rc = SSL_cert_convert_and_store(&info, name.c_str());
    if (rc != 0) FLOG("ZVFLOG_ssl_convert_and_store failied ret=%d", rc);
    // The pushed files go whatever the conversion did: a private key never
    // stays in clear on the file system.
    fs_unlink(first.c_str());
    if (kind == SSL_CERTIFICATE_TYPE) fs_unlink(second.c_str());
    return rc;
}

// Packet types come in bands of three for each credential kind, for example 17 to 19 for kind 1.
// run passes on the first type of each band: 17, 20, 23 and 26.
int zvflog_cert_kind(uint8_t type) {
    if (type >= 17 && type <= 19) return 1;
    if (type >= 20 && type <= 22) return 2;
    if (type >= 23 && type <= 25) return 3;
    return 4;
}

// Collects the files of a credential and stores it once they are there. For kinds other than the
// PSK table that takes two pushes: the path of the first moves to saved_path, and when the second
// completes both go to zvflog_store_credential. A PSK table is stored after its single file.
void zvflog_process_cert_push(const zvflog_packet &p) {
    FLOG("ZVFLOG App Cert Push Command \n");
    const int kind = zvflog_cert_kind(p.type);
    if (p.number == 1) {
        const size_t slash = p.payload.find('/');
        if (slash == std::string_view::npos) {
            FLOG("ZVFLOG Cert Name NULL \n");
            return;
        }
        if (!safe_name(p.payload, kPathField - 1 - strlen(kDir))) {
            respond(p.session, ZVFLOG_RESULT_FAIL);
            return;
        }
        // The name comes from the first file and is kept while the second arrives: "app/dev" gives
        // "dev", and the key's own name does not replace it. A hello clears it.
        if (g_state.cert_name.size() < 2) {
            g_state.cert_name = std::string(p.payload.substr(slash + 1));
            FLOG(" ZVFLOG Process Cert Push  cert_name %s\n", g_state.cert_name.c_str());
        }
        // The directory has to exist before zvflog_push_util opens the file in it.
        make_app_dir(p.payload);
    }
    zvflog_push_util(kDir, p);
    FLOG("ZVFLOG Process Cert Push Command Cert Type %d \n", kind);
    if (g_state.push_complete && kind != SSL_PSK_TABLE_TYPE && g_state.saved_path.empty()) {
        g_state.saved_path = g_state.path;
        g_state.path.clear();
        clear_transfer();
        g_state.host_log = 0;
        FLOG("Zvflog Initiating Key Transfer\n");
        // With push_complete cleared and path empty, the check below cannot take this same file
        // for the second one.
        g_state.push_complete = 0;
    }
    if (g_state.saved_path.size() > 1 && g_state.path.size() > 1 && g_state.push_complete) {
        // Cleared before storing, so a further packet does not start the conversion again.
        g_state.push_complete = 0;
        FLOG("ZVFLOG Certificate Copied now Doing Convert and Store\n");
        zvflog_store_credential(kind, g_state.saved_path, g_state.path, g_state.cert_name);
    }
    if (kind == SSL_PSK_TABLE_TYPE && g_state.push_complete) {
        FLOG("ZVFLOG Certificate Copied now Doing Convert and Store for PSK\n");
        g_state.push_complete = 0;
        zvflog_store_credential(kind, g_state.path, std::string(), g_state.cert_name);
    }
}

// ---- log configuration -------------------------------------------------------

void zvflog_process_log_config(const zvflog_packet &p) {
    FLOG("Zvflog process log config command called \n");
    const size_t colon = p.payload.find(':');
    const std::string_view name = p.payload.substr(0, colon);
    uint32_t threshold = 0, capacity = 0;
    // Nine bytes must follow the colon: four for the threshold, one that is skipped and four for
    // the capacity. With a three-letter name the payload needs at least 13 bytes, and a shorter
    // one leaves both values at 0.
    if (colon != std::string_view::npos && p.payload.size() >= colon + 1 + 9) {
        const auto *at = reinterpret_cast<const uint8_t *>(p.payload.data()) + colon + 1;
        threshold = le32_get(at);
        capacity = le32_get(at + 5);
    }
    if (zvflog_app_record *app = find_app_by_name(name)) {
        // Only the low 16 bits count, and 0 means leave as it is. A value of 65536 therefore
        // changes nothing either.
        if (uint16_t(threshold) != 0) app->threshold = uint16_t(threshold);
        if (uint16_t(capacity) != 0) {
            auto *fresh = static_cast<char *>(calloc(uint16_t(capacity) + 1u, 1));
            // The new buffer is allocated before the old one is given up, so without memory the
            // application keeps logging into the old one.
            if (fresh != nullptr) {
                // Buffer, capacity and count change together under the application's lock, so a
                // user of the same lock never sees the new capacity with the old buffer.
                zvrt::MutexGuard held(&app->lock);
                free(app->buffer);
                app->buffer = fresh;
                app->capacity = uint16_t(capacity);
                app->count = 0;
                FLOG("Allocated memory for logging %d\n", int(app->capacity) + 1);
            }
        }
    }
    respond(p.session, ZVFLOG_RESULT_OK);
}

// ---- dispatch ----------------------------------------------------------------

bool parse(uint32_t count, const uint8_t *bytes, zvflog_packet *p) {
    // This also keeps the subtraction in the length check below from wrapping under zero.
    if (count < ZVFLOG_HEADER_BYTES) return false;
    p->session = bytes[0];
    p->type = bytes[1];
    p->number = le16_get(bytes + 2);
    p->total = le32_get(bytes + 4);
    const uint16_t length = le16_get(bytes + 8);
    // A length past the unit is refused: nothing beyond it is read.
    if (length > count - ZVFLOG_HEADER_BYTES) return false;
    // The payload is a view into the caller's bytes, not a copy, so it is valid just as long as
    // the packet itself.
    p->payload = std::string_view(reinterpret_cast<const char *>(bytes) + ZVFLOG_HEADER_BYTES, length);
    return true;
}

bool with_session(const zvflog_packet &p) { return p.session == g_state.session; }

// Picks the handler by packet type. The push types go through with_session first, and a packet of
// another session is dropped without an answer. The pulls and the log commands are served in any
// session.
void run(const zvflog_packet &p) {
    switch (p.type) {
    case 0: zvflog_process_hello(p); break;
    case 1: FLOG("ZVFLOG process OK Command \n"); break;   // zvflog_process_ok
    case 2:   // zvflog_process_push
        if (with_session(p)) zvflog_push_util(kDir, p);
        break;
    case 3:
    case 9:
        FLOG("ZVFLOG Process Pull Command Called \n");
        zvflog_process_pull(p, "ZVFLOG Process Pull Command failed. \n");
        break;
    case 4:   // zvflog_process_delete
        clear_transfer();
        g_state.host_log = 0;
        g_state.path.clear();
        FLOG("ZVFLOG process Delete Command \n");
        zvflog_delete_util(kDir, p);
        break;
    case 6: g_state.host_log = 1; break;
    case 7: g_state.host_log = 0; break;
    case 8:   // zvflog_process_lwm2m_config_push
        if (!with_session(p)) break;
        // This runs for each packet of the transfer and its result is ignored, so an existing
        // directory is no obstacle.
        fs_mkdir("/datatx", kDirMode);
        zvflog_push_util(kDir, p);
        break;
    case 10:   // zvflog_process_lwm2m_config_delete
    case 16:   // zvflog_process_app_config_delete
        if (with_session(p)) zvflog_delete_util(kDir, p);
        break;
    case 11:
        if (!with_session(p)) break;
        fs_mkdir("/datatx/ssl", kDirMode);
        zvflog_push_util(kSslDir, p);
        break;
    case 13:   // zvflog_process_cert_delete
        if (with_session(p)) zvflog_delete_util(kSslDir, p);
        break;
    case 14:
        if (with_session(p)) process_app_config_push(p);
        break;
    case 15:   // zvflog_process_app_config_pull
        FLOG("ZVFLOG Process App config Pull Command Called \n");
        zvflog_process_pull(p, "ZVFLOG Process App config Pull Command failed. \n");
        break;
    case 17:
    case 20:
    case 23:
    case 26:
        if (with_session(p)) zvflog_process_cert_push(p);
        break;
    case 29: zvflog_process_log_pull(p); break;
    case 30: process_module_load(p, 0); break;
    case 31: zvflog_process_module_stop(p); break;
    case 32:
    case 33: zvflog_process_pull_result(p); break;
    case 34: zvflog_process_log_config(p); break;
    case 35:
        if (with_session(p)) process_flash_push(p);
        break;
    case 36: process_module_load(p, 0x11A11D); break;
    case 255: zvflog_process_error(); break;
    default: break;   // credential deletes and unknown types: no answer
    }
}

void zvflog_thread(void *) {
    // zvflog_init: the service state and lock are made at start-up
    FLOG("ZVFLOG Initialized \n");
    for (;;) {
        // The stop bit is looked at only when the ring is empty, so units already queued are
        // handled before the thread ends.
        if (g_ring.free == kSlots) {
            const uint32_t bits = zvrt_signal_wait(&g_ring.signal, kRingBit | kStopBit, ZVRT_SIGNAL_ATTR_WAIT_ANY);
            // After the clear the loop checks the ring again. A unit that arrived between the wait
            // and the clear is not missed, because the callback takes its slot before it raises
            // the bit.
            zvrt_signal_clear(&g_ring.signal, kRingBit);
            if (bits & kStopBit) break;
            continue;
        }
        const uint32_t r = g_ring.read;
        // The handlers read the payload straight from the slot. The slot is therefore given back
        // below, after this call, or the callback could write over it.
        Zvflog_Process_Input_Data(g_ring.bytes[r], g_ring.data[r]);
        ++g_ring.handled;
        g_ring.read = (r + 1) % kSlots;
        {
            // The callback changes free as well, from the driver's context. Without the mask an
            // update falling between the read and the write of ++free would be lost.
            zvrt::IntLock masked;
            g_ring.bytes[r] = 0;
            ++g_ring.free;
        }
        zvrt_sleep(kPause);
    }
    zvrt_signal_clear(&g_ring.signal, kStopBit);
    // Set as the last step, because zvflog_testing_stop takes it as the sign that the loop has
    // ended.
    g_ring.stopped = true;
}

}  // namespace

namespace zvflog {

// Builds a packet in the layout parse reads: session, type, 16-bit number, 32-bit total, 16-bit
// payload length, two zero bytes and then the payload. Without an open stream or a free pool item
// the packet is dropped and the caller is not told.
void zvflog_send_packet(uint8_t session, uint8_t type, uint16_t number, uint32_t total, const void *payload,
                 uint32_t length) {
    if (g_port.stream == SIO_NO_STREAM) return;
    // An oversized packet is dropped whole, not cut as zvflog_send_text does.
    if (ZVFLOG_HEADER_BYTES + length > ZVFLOG_UNIT_BYTES) return;
    dsm_item *item = dsm_new_buffer(&g_port.pool, DSM_FILE, __LINE__);
    if (item == nullptr) return;
    uint8_t *d = item->data_ptr;
    d[0] = session;
    d[1] = type;
    le16_put(d + 2, number);
    le32_put(d + 4, total);
    le16_put(d + 8, uint16_t(length));
    le16_put(d + 10, 0);
    if (length != 0) memcpy(d + ZVFLOG_HEADER_BYTES, payload, length);
    item->used = uint16_t(ZVFLOG_HEADER_BYTES + length);
    sio_transmit(g_port.stream, item);
}

int g_last_answer = 0;

// An answer is a packet without payload whose type field holds the result. The result is also
// noted for the tests, even when no stream is open to carry it.
void respond(uint8_t session, uint8_t result) {
    g_last_answer = result;
    zvflog_send_packet(session, result, 0, 0, nullptr, 0);
}

// Accepts a relative path whose parts between slashes are real names. "app/log.txt" passes, while
// "/app", "a//b", "a/", "./a" and "../a" are refused, as are an empty name and one longer than
// max.
bool safe_name(std::string_view name, size_t max) {
    if (name.empty() || name.size() > max || name.front() == '/') return false;
    // File calls take C strings, so a NUL inside the name would end the path early and a different
    // name from the one checked would be used.
    if (name.find('\0') != std::string_view::npos) return false;
    size_t start = 0;
    for (;;) {
        const size_t end = name.find('/', start);
        const std::string_view part = name.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

}  // namespace zvflog

extern "C" {

void Zvflog_Process_Input_Data(uint32_t count, const uint8_t *packet) {
    // A packet can be passed in without zvflog_app_start having run, so the lock is made here if
    // it is not there yet.
    if (!g_state.lock_made) {
        zvrt_mutex_init(&g_state.lock);
        g_state.lock_made = true;
    }
    if (count == 0 || packet == nullptr) return;
    // Held for the whole command, because the handlers share g_state.
    // zvflog_load_credential_by_name takes the same lock.
    zvrt::MutexGuard held(&g_state.lock);
    zvflog_packet p;
    if (!parse(count, packet, &p)) {
        FLOG("Zvflog_Process_Input_Data malformed packet of %d bytes\n", int(count));
        // The count is at least 1 here, so the first byte can be read and used as the session of
        // the answer even when the header is incomplete.
        respond(packet[0], ZVFLOG_RESULT_FAIL);
        return;
    }
    FLOG("Zvflog_Process_Input_Data Command Type %d\n", int(p.type));
    run(p);
}

// Empties the ring and opens the configured port. The result is 1 only with an open stream. It is
// 0 when no port is configured, the pool has no memory or the open fails.
int zvflog_port_init(void) {
    memset(static_cast<void *>(g_ring.bytes), 0, sizeof g_ring.bytes);
    g_ring.write = g_ring.read = 0;
    g_ring.free = kSlots;
    g_ring.units = 0;
    g_ring.lost = 0;
    g_ring.handled = 0;
    const sio_port_id port = configured_port();
    if (port == 0) return 0;
    dsm_queue_init(&g_port.tx_wm, kWatermark, &g_port.tx_q);
    dsm_set_low_wm(&g_port.tx_wm, kWatermark);
    dsm_set_hi_wm(&g_port.tx_wm, kWatermark);
    // The pool is made once and kept, so opening the port again after a stop uses the same block.
    if (g_port.pool_block == nullptr) {
        g_port.pool_block = static_cast<uint8_t *>(malloc(kPoolBytes));
        if (g_port.pool_block == nullptr) return 0;
        dsm_init_pool(&g_port.pool, g_port.pool_block, kPoolBytes, uint16_t(ZVFLOG_UNIT_BYTES), 0, 0x464C,
                      DSM_FILE, __LINE__);
    }
    g_port.open_param = &g_port.pool;
    sio_open_record rec{};
    rec.stream_type = SIO_STREAM_RX_TX;
    rec.stream_mode = 4;
    rec.tx_queue = &g_port.tx_wm;
    rec.rx_bitrate = rec.tx_bitrate = 17;
    rec.port_id = port;
    rec.rx_cb = zvflog_rx_callback;
    // The driver gets the address of a field that in turn points to the pool. Both are in g_port
    // and so outlive this function, unlike rec.
    rec.open_param = &g_port.open_param;
    g_port.stream = sio_open(&rec);
    if (g_port.stream == SIO_NO_STREAM) {
        // A port has one stream: on the main UART the console (when
        // "/datatx/zvcli_config" opened it first) keeps it.
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "ZVFLOG port 0x%04x did not open: service not started\n", unsigned(port));
        return 0;
    }
    FLOG("ZVFLOG callback set and WM initialized \n");
    return 1;
}

// The result is 0 whether or not the service started, so a caller cannot tell from it.
// zvflog_testing_running shows the actual state.
int zvflog_app_start(void) {
    if (zvflog_port_init() != 1) return 0;
    if (!g_state.lock_made) {
        zvrt_mutex_init(&g_state.lock);
        g_state.lock_made = true;
    }
    // The signal survives a stop, so a second start must not initialise it again.
    if (!g_ring.signal_made) {
        zvrt_signal_init_default(&g_ring.signal);
        g_ring.signal_made = true;
    }
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, "ZVFLOG Thread");
    zvrt_thread_attr_set_priority(&attr, 152);
    zvrt_thread_attr_set_stack_size(&attr, 8192);
    if (zvrt_thread_create(&g_port.thread, &attr, zvflog_thread, nullptr) != ZVRT_EOK) {
        static const char kFailed[] = "Failed to start ZVFLOG thread.\r\n\r\n";
        zvflog_send_text(sizeof kFailed - 1, kFailed);
        // A null thread tells zvflog_testing_stop that there is no loop to wait for.
        g_port.thread = nullptr;
    }
    FLOG("ZVFLOG Thread Created\n");
    return 0;
}

// Tries the sources in order: for "dev" first "dev.der" with "dev_key.der", then "dev.pem" with
// "dev_key.pem", and last an already stored "dev.bin". The result is 0 at the first that works and
// -1 if none does.
int32_t zvflog_load_credential_by_name(const char *name, int kind) {
    if (name == nullptr || !safe_name(name, 60)) return -1;
    const std::string n(name);
    zvrt::MutexGuard held(&g_state.lock);
    if (zvflog_store_credential(kind, n + ".der", n + "_key.der", n) == 0) return 0;
    if (zvflog_store_credential(kind, n + ".pem", n + "_key.pem", n) == 0) return 0;
    if (Is_SSL_cert_file_exist((n + ".bin").c_str(), kind) == 1) {
        FLOG("ZVFLOG:use existing cert %s (since no Cert in AFS)", (n + ".bin").c_str());
        return 0;
    }
    FLOG("ZVFLOG:Cert %s not found in both AFS and Security", n.c_str());
    return -1;
}

void zvflog_reset_notice(void) {
    static const char kNotice[] = "Resetting...\r\nNot Implemented.\r\n\r\n";
    zvflog_send_text(sizeof kNotice - 1, kNotice);
}

// ---- tests -------------------------------------------------------------------

void zvflog_testing_stop(void) {
    if (g_port.thread != nullptr) {
        // The caller need not be a thread of the OS layer (a test's own
        // thread is not, and a join from it is never woken): it waits for
        // the loop to say it has ended.
        zvrt_signal_set(&g_ring.signal, kStopBit);
        while (!g_ring.stopped) zvrt_sleep(kPause);
        // Reset for the next start, or a later stop would return without waiting for its thread.
        g_ring.stopped = false;
        g_port.thread = nullptr;
    }
    if (g_port.stream != SIO_NO_STREAM) sio_close(g_port.stream, nullptr);
    g_port.stream = SIO_NO_STREAM;
}

int zvflog_testing_last_answer(void) { return g_last_answer; }

uint32_t zvflog_testing_units(void) { return g_ring.units; }

uint32_t zvflog_testing_units_lost(void) { return g_ring.lost; }

uint32_t zvflog_testing_units_handled(void) { return g_ring.handled; }

int zvflog_testing_running(void) { return g_port.thread != nullptr && g_port.stream != SIO_NO_STREAM; }

// Puts the service back to its state before the first start. zvflog_testing_stop must run first,
// since the lock, the signal and the pool released here are in use while the thread and the stream
// exist.
void zvflog_testing_forget(void) {
    // The descriptor has to be closed before g_state is replaced below, which would forget its
    // number.
    close_push_file();
    release_flash();
    forget_apps();
    forget_modules();
    if (g_state.lock_made) zvrt_mutex_destroy(&g_state.lock);
    g_state = State{};
    g_last_answer = 0;
    if (g_ring.signal_made) zvrt_signal_destroy(&g_ring.signal);
    g_ring.signal_made = false;
    free(g_port.pool_block);
    // This also sets pool_block back to null, so the next zvflog_port_init allocates a new pool
    // instead of using the freed one.
    g_port = Port{};
}

}  // extern "C"
