// The "cert" row: credentials fetched from a certificate server or read
// from flash files into a slot per application, stored, deleted, listed and
// converted into the store's forms.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "efs.h"
#include "multi_app.h"
#include "net_info.h"
#include "net_text.h"
#include "socket.h"
#include "ssl_demo.h"
#include "ssl_demo_print.h"
#include "zvapi_dnsc.h"

using namespace net_ssl;
using multi_app::WordsRelease;
using ssl_demo::same;

namespace {

// Kept in host byte order; server_address swaps it when it fills the socket address. It applies
// when "cert get" has no -p option.
constexpr uint16_t kDefaultPort = 1443;
// Size of the chunk buffer in fetch, not a limit on the credential: the reader assembles longer
// replies from several chunks.
constexpr uint32_t kRecvBuffer = 1200;
// Limit for a single wait in fetch. It starts again with each chunk, so a long transfer may take
// longer in total as long as data keeps arriving.
constexpr int32_t kWaitMs = 30000;
constexpr size_t kHostMax = 128;
// Bounds both the names cert_list can show and the files one conversion can read, so the arrays in
// cert_list, cert_convert and Files change size together.
constexpr uint32_t kListMax = 10;
// A name of 63 characters and its terminator exactly fill one 64-byte row of the table in
// cert_list.
constexpr size_t kNameMax = 63, kPathMax = 255;

// Credential data in memory, per application.
struct cert_data_slot {
    // Heap memory owned by the slot and released with free(), so only malloc'ed buffers may be put
    // here.
    uint8_t *data;
    // 0 marks an empty slot; cert_store and cert_delete test this field and not the pointer. Its
    // 16 bits are the reason ssl_store_read_efs_file refuses files above 65535 bytes.
    uint16_t length;
};
// Carries data from one command to the next: cert_get fills the slot, a later cert_store without
// -d writes it to the store, and a bare "cert delete" drops it. The index is the application id,
// which cert_command has limited to 0 and 1 before a work function runs. No lock is taken here.
cert_data_slot g_slots[2];

// May be called on an empty slot, since free() accepts null. Pointer and length are cleared
// together, so the length test for an empty slot stays valid and a second call frees nothing
// twice.
void slot_empty(uint32_t app) {
    free(g_slots[app].data);
    g_slots[app] = cert_data_slot{nullptr, 0};
}

// Takes ownership of data; the caller must not free it afterwards. The old buffer is freed first,
// so data must never be the pointer the slot already holds.
void slot_fill(uint32_t app, uint8_t *data, uint16_t length) {
    slot_empty(app);
    g_slots[app] = cert_data_slot{data, length};
}

// The kind of a file-type word ("cert", "di_cert", "ca_list", "psk_table").
int kind_of(const char *word) {
    // The 0 returned for an unknown word is what callers test as "no valid type", so a type added
    // to this table must have a nonzero constant.
    static const struct {
        const char *word;
        int kind;
    } kKinds[] = {{"cert", SSL_CERTIFICATE_TYPE},
                  {"di_cert", SSL_DI_CERT_TYPE},
                  {"ca_list", SSL_CA_LIST_TYPE},
                  {"psk_table", SSL_PSK_TABLE_TYPE}};
    for (const auto &k : kKinds)
        if (same(word, k.word)) return k.kind;
    return 0;
}

// A whole flash file in a new buffer; false when it can't be read or is
// larger than a slot holds.
bool ssl_store_read_efs_file(const char *path, uint8_t **data, uint32_t *length) {
    // An empty file is refused because length 0 means "no data" to the slot. The outputs are
    // written only on success, and then the caller owns the buffer.
    efs_stat_info st{};
    if (path == nullptr || efs_stat(path, &st) != 0 || st.st_size == 0 || st.st_size > 0xFFFF) return false;
    const uint32_t size = uint32_t(st.st_size);
    auto *buf = static_cast<uint8_t *>(malloc(size));
    if (buf == nullptr) return false;
    // Anything but a full read counts as failure, so a file that became shorter after efs_stat is
    // not passed on with an unfilled tail.
    if (efs_get(path, buf, size) != int(size)) {
        free(buf);
        return false;
    }
    *data = buf;
    *length = size;
    return true;
}

// Turns a port into network byte order on a little-endian processor. The default 1443 is 0x05A3
// and becomes 0xA305; the cast drops the bits that the promoted shift leaves above 16.
uint16_t bswap16(uint16_t v) { return uint16_t(v << 8 | v >> 8); }

// The certificate server's address: an address text, a link-local IPv6
// address with its interface, or a host name. False after a printed error.
bool server_address(const char *host, uint16_t port, so_sockaddr_in6 *to6, so_sockaddr_in *to4, bool *v6) {
    // The forms are tried from cheapest to slowest: IPv4 text, IPv6 text, then DNS. On success *v6
    // tells which of the two address structures was filled; the other is not written.
    uint8_t a6[16];
    uint32_t a4 = 0;
    std::string text(host);
    // Splits "fe80::1%wlan1" into the address "fe80::1" and the interface "wlan1". The IPv6 parser
    // gets only the part before the percent sign, while the IPv4 parser and DNS get the whole
    // text.
    const size_t pct = text.find('%');
    const std::string addr_text = pct == std::string::npos ? text : text.substr(0, pct);
    // This inet_pton answers 0 for success, unlike the POSIX function, which answers 1. The
    // address it yields is already in network order, so only the port is swapped.
    if (ipstack::inet_pton(SO_AF_INET, host, &a4) == 0) {
        *v6 = false;
        to4->family = SO_AF_INET;
        to4->port = bswap16(port);
        to4->addr = a4;
        return true;
    }
    if (ipstack::inet_pton(SO_AF_INET6, addr_text.c_str(), a6) == 0) {
        *v6 = true;
        memset(to6, 0, sizeof *to6);
        to6->family = SO_AF_INET6;
        to6->port = bswap16(port);
        memcpy(to6->addr, a6, 16);
        // Tests for the prefix fe80::/10, where only the top two bits of the second byte count:
        // fe80 to febf match, while fec0 gives 0xC0 and does not. Such an address exists on every
        // link, so the stack needs a scope id to choose the interface. For other addresses an
        // interface suffix is ignored.
        if (a6[0] == 0xFE && (a6[1] & 0xC0) == 0x80) {
            if (pct == std::string::npos || pct + 1 == text.size()) {
                SSL_DEMO_PRINTF("Link local IPv6 address is used, must append %%interface_name to the address\n");
                SSL_DEMO_PRINTF("For example: fe80::a2ce:c8ff:fe03:68f4%%wlan1 if you intend to talk over link local "
                                "address on interface wlan1\n");
                return false;
            }
            const std::string iface = text.substr(pct + 1);
            uint32_t scope = 0;
            if (zvapi_Net_IPv6_Get_Scope_ID(iface.c_str(), &scope) != 0) {
                SSL_DEMO_PRINTF("Failed to get scope id for the interface %s\n", iface.c_str());
                return false;
            }
            to6->scope_id = scope;
        }
        return true;
    }
    // Reached only when the text is no numeric address, so the limit concerns DNS names; the
    // longest accepted has 127 characters.
    if (strlen(host) >= kHostMax) {
        SSL_DEMO_PRINTF("hostname cannot be more than %d bytes\n", int(kHostMax));
        return false;
    }
    // The type field is both request and answer: it asks for a family, and the reply is used only
    // if it still names that family. IPv4 is preferred, and IPv6 is asked for only when that
    // lookup yields nothing usable.
    ip46addr r{};
    r.type = SO_AF_INET;
    if (zvapi_Net_DNSc_Reshost(host, &r) == 0 && r.type == SO_AF_INET) {
        *v6 = false;
        to4->family = SO_AF_INET;
        to4->port = bswap16(port);
        to4->addr = r.a.addr4;
        return true;
    }
    // Starts from a cleared structure so that nothing the IPv4 lookup wrote is carried into the
    // second query.
    r = ip46addr{};
    r.type = SO_AF_INET6;
    if (zvapi_Net_DNSc_Reshost(host, &r) == 0 && r.type == SO_AF_INET6) {
        *v6 = true;
        memset(to6, 0, sizeof *to6);
        to6->family = SO_AF_INET6;
        to6->port = bswap16(port);
        memcpy(to6->addr, r.a.addr6, 16);
        return true;
    }
    SSL_DEMO_PRINTF("Incorrect server name or IP address %s\n", host);
    return false;
}

void print_get_usage() {
    SSL_DEMO_PRINTF("\nUsage: cert get <name> <host> [-p <port>] [-s <filename>] [-t <filetype>]\n");
    SSL_DEMO_PRINTF("  <name>  = Name of the certificate or CA list file to retrieve\n");
    SSL_DEMO_PRINTF("  <host>  = Host name or IP address of certificate server\n");
    SSL_DEMO_PRINTF("  <port>  = Optional TCP port number\n");
    SSL_DEMO_PRINTF("  <filename> = File name to store certificate/ca_list in non-volatile memory\n");
    SSL_DEMO_PRINTF("  <filetype> = File type could be \"cert\" or \"ca_list\" or \"psk_table\" \n");
}

// Sends the request and reads the reply on a connected socket; the data
// (announced length, complete) or null after a printed error.
uint8_t *fetch(int32_t fd, const char *name, uint16_t *length) {
    const size_t n = strlen(name);
    auto *req = static_cast<uint8_t *>(malloc(n + 12));
    if (req == nullptr) {
        SSL_DEMO_PRINTF("ERROR: Out of memory.\n");
        return nullptr;
    }
    // The request is four magic bytes, the name length as four bytes with the highest first, then
    // the name without a terminator. For "ca.pem" the length bytes are 0, 0, 0, 6 and 14 bytes are
    // sent.
    memcpy(req, "CRT0", 4);
    for (int i = 0; i < 4; ++i) req[4 + i] = uint8_t(n >> (24 - 8 * i));
    memcpy(req + 8, name, n);
    const int32_t sent = zvapi_send(fd, req, int32_t(n + 8), 0);
    free(req);
    if (sent < 0) {
        SSL_DEMO_PRINTF("ERROR: send error = %d\n", int(sent));
        return nullptr;
    }
    auto *buf = static_cast<uint8_t *>(malloc(kRecvBuffer));
    if (buf == nullptr) {
        SSL_DEMO_PRINTF("\nmem alloc failed\n");
        return nullptr;
    }
    // The reader owns the partly received data until take() hands it over, so a transfer that
    // breaks off needs no cleanup here. The loop runs until the reader reports done or failed.
    cert_reply_reader reader;
    while (reader.state() == cert_reply_reader::State::header || reader.state() == cert_reply_reader::State::data) {
        // The set is built anew for each wait because select overwrites it with the descriptors
        // that are ready.
        zv_fd_set rd;
        zvapi_fd_zero(&rd);
        zvapi_fd_set(fd, &rd);
        const int32_t ready = zvapi_select(&rd, nullptr, nullptr, kWaitMs);
        // A server quiet for a whole wait ends the transfer with nothing
        // stored, before its answer or in the middle of its data: one that
        // announces more than it sends would otherwise hold the task for good.
        if (ready == 0 && reader.state() == cert_reply_reader::State::data) {
            SSL_DEMO_PRINTF("ERROR: the server stopped sending before the announced length\n");
            reader.end();
            break;
        }
        // A timeout before the header, a select error, a receive error and a close by the peer all
        // end in the one branch below. The -1 stands in for a receive that was not attempted.
        const int32_t got = ready > 0 ? zvapi_recv(fd, buf, int32_t(kRecvBuffer), 0) : -1;
        if (got <= 0) {
            SSL_DEMO_PRINTF("ERROR: no response\n");
            reader.end();
            break;
        }
        reader.feed(buf, size_t(got));
    }
    free(buf);
    // Adds a specific message for three of the faults. The others, such as a closed connection,
    // get only the general line printed when take() returns null.
    switch (reader.fault()) {
    case cert_reply_reader::Fault::bad_magic: SSL_DEMO_PRINTF("ERROR: Bad MAGIC received in header\n"); break;
    case cert_reply_reader::Fault::overrun: SSL_DEMO_PRINTF("ERROR: read failed\n"); break;
    case cert_reply_reader::Fault::no_memory: SSL_DEMO_PRINTF("ERROR: Out of memory error\n"); break;
    default: break;
    }
    uint8_t *data = reader.take(length);
    if (data == nullptr) SSL_DEMO_PRINTF("\nError in receiving cert\n");
    return data;
}

int32_t cert_get(uint32_t count, zvcli_parameter *params, uint32_t app) {
    WordsRelease release(count, params);
    // Clears the slot before the words are even checked, so after a failed fetch a later "cert
    // store" can't pick up data from an earlier one.
    slot_empty(app);
    if (count < 3) {
        print_get_usage();
        return 1;
    }
    // These pointers, and store_name and type_word below, refer to the words' own texts. They stay
    // usable until release goes out of scope at the return.
    const char *name = params[0].text;
    const char *host = params[1].text;
    uint16_t port = kDefaultPort;
    const char *store_name = name;
    const char *type_word = nullptr;
    for (uint32_t i = 2; i < count; ++i) {
        const char *w = params[i].text;
        if (w[0] != '-') continue;
        if (i + 1 == count) {   // an option without its value
            print_get_usage();
            return 1;
        }
        if (same(w, "-p")) port = uint16_t(strtoul(params[i + 1].text, nullptr, 10));
        else if (same(w, "-s")) store_name = params[i + 1].text;
        else if (same(w, "-t")) type_word = params[i + 1].text;
        else {
            SSL_DEMO_PRINTF("Unknown option: %s\n", w);
            return 1;
        }
        // Steps over the option's value, and the loop then moves to the next option. With "ca.pem
        // host -t ca_list" the option is word 2, its value word 3, and the loop ends at 4. A value
        // that begins with a dash is therefore not read as an option.
        ++i;
    }
    so_sockaddr_in to4{};
    so_sockaddr_in6 to6{};
    bool v6 = false;
    if (!server_address(host, port, &to6, &to4, &v6)) return 1;
    const int32_t fd = zvapi_socket(v6 ? SO_AF_INET6 : SO_AF_INET, SOCK_STREAM_T, 0);
    if (fd < 0) {
        SSL_DEMO_PRINTF("ERROR: Unable to create socket\n");
        return 1;
    }
    const int32_t connected = v6 ? zvapi_connect(fd, &to6, sizeof to6) : zvapi_connect(fd, &to4, sizeof to4);
    uint16_t length = 0;
    uint8_t *data = nullptr;
    if (connected != 0) SSL_DEMO_PRINTF("Connection failed.\n");
    else data = fetch(fd, name, &length);
    // Closes the socket on both the failed and the successful path, before the result is examined.
    zvapi_socketclose(fd);
    if (data == nullptr) return 1;
    // The slot takes the buffer before the file type is checked. When the type is missing or
    // unknown the command answers 1, but the data stays in memory and "cert store" can still save
    // it. The local pointer remains valid because the slot holds the same buffer.
    slot_fill(app, data, length);
    SSL_DEMO_PRINTF("Received %d bytes from %s:%d\n", int(length), host, int(port));
    const int kind = type_word != nullptr ? kind_of(type_word) : 0;
    if (kind == 0) {
        SSL_DEMO_PRINTF("ERROR: the filetype must be either cert or ca_list\n");
        return 1;
    }
    if (ssl_store_cert_file(store_name, kind, data, length) != 0) {
        SSL_DEMO_PRINTF("ERROR: failed to store %s in NV memory\n", store_name);
        return 1;
    }
    SSL_DEMO_PRINTF("'%s' is stored in NV memory\n", store_name);
    return 0;
}

void print_store_usage() {
    SSL_DEMO_PRINTF("\nUsage: cert store <name> -t <filetype> [-d <efs source location>]\n");
    SSL_DEMO_PRINTF("This encrypt and stores a certificate or CA list or PSK table in EFS memory\n");
    SSL_DEMO_PRINTF("<name>  = Name of the certificate or CA list or PSK file file to store\r\n");
    SSL_DEMO_PRINTF("<filetype>  = File type could be \"cert\" or \"ca_list\" or \"psk_table\"\r\n");
    SSL_DEMO_PRINTF("<efs source location>  = EFS location for SSL certificated need to be encrypted(/datatx/ssl by "
                    "default)\r\n");
}

int32_t cert_store(uint32_t count, zvcli_parameter *params, uint32_t app) {
    WordsRelease release(count, params);
    if (count < 3) {
        SSL_DEMO_PRINTF("ERROR: Invalid number of parameters\r\n");
        print_store_usage();
        slot_empty(app);
        return 1;
    }
    const int kind = same(params[1].text, "-t") ? kind_of(params[2].text) : 0;
    // Three words store what the slot holds; five with "-d" as the fourth read a file first.
    // Exactly four words are refused, since "-d" would have no value.
    if (kind == 0 || (count >= 4 && (!same(params[3].text, "-d") || count < 5))) {
        SSL_DEMO_PRINTF("ERROR: Invalid filetype.  Must be either cert or ca_list\r\n");
        print_store_usage();
        slot_empty(app);
        return 1;
    }
    const char *name = params[0].text;
    if (count >= 5) {
        const char *dir = params[4].text;
        if (strlen(name) > kNameMax || strlen(name) + strlen(dir) > kPathMax) {
            SSL_DEMO_PRINTF("ERROR: Invalid file length\r\n");
            return 1;
        }
        // Directory and name are joined without a separator, so the directory has to end with a
        // slash: "/datatx/ssl/" and "ca.pem" give "/datatx/ssl/ca.pem".
        const std::string path = std::string(dir) + name;
        SSL_DEMO_PRINTF("EFS Source location:%s\n", path.c_str());
        uint8_t *data = nullptr;
        uint32_t length = 0;
        if (!ssl_store_read_efs_file(path.c_str(), &data, &length)) {
            SSL_DEMO_PRINTF("ERROR: Reading source EFS file failed!! \r\n");
            return 1;
        }
        // The narrowing loses nothing because the reader refuses files larger than 65535 bytes.
        // Whatever the slot held before is freed here.
        slot_fill(app, data, uint16_t(length));
    }
    cert_data_slot &s = g_slots[app];
    // Only the form without "-d" can get here with an empty slot, since a file that was read has
    // at least one byte.
    if (s.length == 0) {
        SSL_DEMO_PRINTF("ERROR: no certificate data.\nHint: Use the \"cert get\" command to read a certificate from "
                        "a certificate server.\n");
        print_store_usage();
        return 1;
    }
    const int rc = ssl_store_cert_file(name, kind, s.data, s.length);
    // The slot is emptied whether or not the store accepted the data, so a retry has to fetch or
    // read it again. From here on s.data is null.
    slot_empty(app);
    if (rc != 0) {
        SSL_DEMO_PRINTF("ERROR: failed to store %s\n", name);
        print_store_usage();
        return 1;
    }
    SSL_DEMO_PRINTF("%s is stored in NV memory\n", name);
    return 0;
}

void print_delete_usage() {
    SSL_DEMO_PRINTF("Usage: cert delete <name> -t <filetype>\nThis deletes the certificate or CA list with <name> from "
                    "non-volatile memory. File type could be \"cert\" or \"ca_list\" or \"psk_table\" \n");
}

int32_t cert_delete(uint32_t count, zvcli_parameter *params, uint32_t app) {
    WordsRelease release(count, params);
    // Without further words the command concerns the data in memory and leaves the stored files
    // alone; with a name and type it is the other way round.
    if (count == 0) {
        if (g_slots[app].length == 0) {
            print_delete_usage();
            return 1;
        }
        slot_empty(app);
        SSL_DEMO_PRINTF("Deleted the certificate data stored in RAM.\n");
        return 0;
    }
    if (count < 3) {
        print_delete_usage();
        return 1;
    }
    const int kind = same(params[1].text, "-t") ? kind_of(params[2].text) : 0;
    if (kind == 0) {
        SSL_DEMO_PRINTF("ERROR: Invalid filetype.  Must be either cert or ca_list\r\n");
        print_delete_usage();
        return 1;
    }
    // Null data with length 0 asks the store to remove the entry; cert_store passes real data and
    // a nonzero length to the same function.
    if (ssl_store_cert_file(params[0].text, kind, nullptr, 0) != 0) {
        SSL_DEMO_PRINTF("ERROR: failed to delete %s\n", params[0].text);
        print_delete_usage();
        return 1;
    }
    SSL_DEMO_PRINTF("Deleted %s from NV memory\n", params[0].text);
    return 0;
}

int32_t cert_list(uint32_t count, zvcli_parameter *params, uint32_t) {
    WordsRelease release(count, params);
    // Too few words, a missing "-t" and an unknown type all give 0 and so share the usage text.
    const int kind = count >= 2 && same(params[0].text, "-t") ? kind_of(params[1].text) : 0;
    if (kind == 0) {
        SSL_DEMO_PRINTF("Usage: cert list -t <filetype>\r\nLists the certificates / CA lists stored on the device. "
                        "File type could be \"cert\" or \"ca_list\" or \"psk_table\" \r\n");
        return 1;
    }
    char names[kListMax][64] = {};
    const int n = SSL_cert_list(kind, names);
    if (n < 0) {
        SSL_DEMO_PRINTF("ERROR: failed to list files (%d)\r\n", n);
        return 1;
    }
    SSL_DEMO_PRINTF("%d %s stored in NV memory\r\n", n, n == 1 ? "file" : "files");
    // The count printed above is the store's own figure, so the loop is also bounded by the table
    // and can't read past its 10 rows.
    for (int i = 0; i < n && i < int(kListMax); ++i) SSL_DEMO_PRINTF("%s\r\n", names[i]);
    return 0;
}

void print_convert_usage() {
    SSL_DEMO_PRINTF("\nUsage: cert convert <cert|ca_list|psk_table>\r\n Convert certificate, CA Lists from  .PEM, .DER, "
                    ".P7B and PSK files to binary format and stores securely\r\n                <cert> [cert name] <key> "
                    "<key name> <pass> [pass key (optional)] <out> [out file]\r\n                <ca_list> [cert file1] "
                    "[cert file2 ...] <out> [out file]\r\n                <psk_table> [psk file] <out> [out "
                    "file]\r\n");
}

// The files a conversion read, released on every path.
struct Files {
    // Unused entries stay null, which free() accepts, so the destructor needs no count of the
    // files read.
    uint8_t *data[kListMax] = {};
    uint32_t length[kListMax] = {};
    ~Files() {
        for (uint8_t *d : data) free(d);
    }
};

int32_t cert_convert(uint32_t count, zvcli_parameter *params, uint32_t) {
    WordsRelease release(count, params);
    if (count < 2) {
        print_convert_usage();
        return 1;
    }
    const char *kind_word = params[0].text;
    zvapi_Net_SSL_Cert_Info_t info{};
    zvapi_Net_SSL_CA_Info_t cas[kListMax] = {};
    // The conversion request holds pointers into these buffers and into cas, so both must live
    // until SSL_cert_convert_and_store has returned.
    Files files;
    const char *out = nullptr;
    if (same(kind_word, "cert")) {
        const char *cert = nullptr, *key = nullptr, *pass = nullptr;
        // Starts at word 0 because the kind word "cert" also serves as the keyword for the
        // certificate file. "cert c.pem key k.pem out dev" is read as pairs at 0, 2 and 4. An
        // unknown word advances by one, not two, so the keyword after it is still found.
        for (uint32_t i = 0; i + 1 < count;) {
            const char *w = params[i].text, *v = params[i + 1].text;
            if (same(w, "cert")) cert = v;
            else if (same(w, "key")) key = v;
            else if (same(w, "pass")) pass = v;
            else if (same(w, "out")) out = v;
            else {
                ++i;
                continue;
            }
            i += 2;
        }
        // The pass word is optional; without it pass goes into the request as null.
        if (cert == nullptr || key == nullptr || out == nullptr) {
            print_convert_usage();
            return 1;
        }
        if (!ssl_store_read_efs_file(cert, &files.data[0], &files.length[0])) {
            SSL_DEMO_PRINTF("ERROR: Reading client certificate from EFS failed!! \r\n");
            return 1;
        }
        if (!ssl_store_read_efs_file(key, &files.data[1], &files.length[1])) {
            SSL_DEMO_PRINTF("ERROR: Reading key information from EFS failed!! \r\n");
            return 1;
        }
        info.type = SSL_CERTIFICATE_TYPE;
        info.info.cert = {files.data[0], files.length[0], files.data[1], files.length[1], pass};
    } else if (same(kind_word, "ca_list")) {
        uint32_t n = 0;
        uint32_t i = 1;
        for (; i < count && !same(params[i].text, "out"); ++i) {
            // Checked before the read, so an eleventh file is refused before it could be written
            // past the ends of files and cas.
            if (n == kListMax) {   // a list holds 10 authorities
                SSL_DEMO_PRINTF("ERROR: Reading CA list information from EFS failed!! \r\n");
                return 1;
            }
            if (!ssl_store_read_efs_file(params[i].text, &files.data[n], &files.length[n])) {
                SSL_DEMO_PRINTF("ERROR: Reading CA list information from EFS failed!! \r\n");
                return 1;
            }
            cas[n] = {files.data[n], files.length[n]};
            ++n;
        }
        // The loop stopped on "out" or at the end of the words. For "ca_list a.pem b.pem out
        // roots" it stops with i at 3 and n at 2, and word 4 is the output name. Without "out", i
        // equals count and out stays null.
        if (i + 1 < count) out = params[i + 1].text;
        if (n == 0 || out == nullptr) {
            print_convert_usage();
            return 1;
        }
        info.type = SSL_CA_LIST_TYPE;
        info.info.ca_List.ca_Cnt = n;
        // The request takes a pointer to each entry, not the entries themselves, which is why cas
        // is declared outside this branch.
        for (uint32_t k = 0; k < n; ++k) info.info.ca_List.ca_Info[k] = &cas[k];
    } else if (same(kind_word, "psk_table") || same(kind_word, "di_cert")) {
        const bool psk = same(kind_word, "psk_table");
        const char *file = params[1].text;
        for (uint32_t i = 1; i + 1 < count; ++i)
            if (same(params[i].text, "out")) out = params[i + 1].text;
        // If the word after the kind is "out" itself, the input file was left out.
        if (same(file, "out") || out == nullptr) {
            print_convert_usage();
            return 1;
        }
        if (!ssl_store_read_efs_file(file, &files.data[0], &files.length[0])) {
            SSL_DEMO_PRINTF(psk ? "ERROR: Reading PSK table information from EFS failed!! \r\n"
                                : "ERROR: Reading device identity certificate from EFS failed!! \r\n");
            return 1;
        }
        info.type = uint8_t(psk ? SSL_PSK_TABLE_TYPE : SSL_DI_CERT_TYPE);
        if (psk) info.info.psk_Tbl = {files.length[0], files.data[0]};
        else info.info.di = {files.length[0], files.data[0]};
    } else {
        print_convert_usage();
        return 1;
    }
    if (SSL_cert_convert_and_store(&info, out) != 0) {
        SSL_DEMO_PRINTF("ERROR: Unable to convert and store the certificate from FLASH!\r\n");
        return 1;
    }
    SSL_DEMO_PRINTF("Certificate converted and stored in FLASH successfully!\r\n");
    return 0;
}

}  // namespace

extern "C" int32_t cert_command(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    // The work functions index g_slots with app_id unchecked, so ids above 1 must be stopped here.
    // The answer 2 makes the caller print the row's usage.
    if (count < 1 || params == nullptr || app_id > 1) {
        WordsRelease release(count, params);
        return 2;
    }
    using Fn = int32_t (*)(uint32_t, zvcli_parameter *, uint32_t);
    Fn fn = nullptr;
    if (same(params[0].text, "store")) fn = cert_store;
    else if (same(params[0].text, "delete")) fn = cert_delete;
    else if (same(params[0].text, "list")) fn = cert_list;
    else if (same(params[0].text, "get")) fn = cert_get;
    else if (same(params[0].text, "convert")) fn = cert_convert;
    // The subcommand word is freed here, after the last comparison with it, because the work
    // functions get and release only the words behind it. Clearing the pointer prevents a second
    // free through params.
    free(params[0].text);
    params[0].text = nullptr;
    if (fn == nullptr) {
        WordsRelease release(count - 1, params + 1);
        return 2;
    }
    // The work functions count from the word after the subcommand: for "store ca.pem -t ca_list"
    // cert_store sees three words, with the name at index 0.
    return fn(count - 1, params + 1, app_id);
}
