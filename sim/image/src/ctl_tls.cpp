// apps.ctl "tls": without arguments, the TLS layer's objects and
// connections and a "stored KIND NAME" line per stored credential.
// "tls store ca|psk|di NAME FILE" and "tls store cert NAME CERT KEY" read the
// host files given and store them through the layer as an application
// would (PEM certificates, PSK text, identity certificate bytes);
// "tls delete KIND NAME" removes one. "tls connect ADDRESS PORT CA [NAME]"
// runs one TLS 1.2 client handshake over TCP with the stored CA list CA
// (checking the name NAME when given, and the validity times) and answers
// its result. The store's and the connect's results are answered as
// "error: N". Every call runs on the kernel worker.
#include "ctl_tls.h"

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ctl_kernel.h"
#include "ipstack.h"
#include "net_ssl.h"
#include "net_text.h"
#include "socket.h"

namespace {

using namespace net_ssl;

constexpr size_t kFileMax = 64 * 1024;
constexpr int kStoreBoundMs = 20000;
constexpr int kConnectBoundMs = 90000;
constexpr const char *kUsage =
    "usage: tls [store ca|psk|di NAME FILE | store cert NAME CERT KEY | delete KIND NAME | "
    "connect ADDRESS PORT CA [NAME]]\n";

struct Kind {
    const char *word;
    int kind;
};
constexpr Kind kKinds[] = {{"cert", SSL_CERTIFICATE_TYPE}, {"ca", SSL_CA_LIST_TYPE}, {"psk", SSL_PSK_TABLE_TYPE},
                           {"di", SSL_DI_CERT_TYPE}};

int kind_of(const std::string &word) {
    for (const Kind &k : kKinds)
        if (word == k.word) return k.kind;
    return 0;
}

std::vector<std::string> words(const std::string &args) {
    std::istringstream in(args);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// A host file whole, at most kFileMax bytes; false when it cannot be read.
bool read_file(const std::string &path, std::vector<uint8_t> *out, std::string &why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "cannot read " + path + "\n";
        return false;
    }
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (out->empty() || out->size() > kFileMax) {
        why = path + " is empty or longer than 65536 bytes\n";
        return false;
    }
    return true;
}

// What a job on the worker answers; the job owns it (it may outlive the
// request that gave up on it).
struct Job {
    std::vector<uint8_t> a, b;
    std::string name;
    int kind = 0;
    int rc = -1;
    std::string text;
};

bool run(const std::shared_ptr<Job> &job, void (*step)(Job &), int bound_ms, std::string &out) {
    if (!ctl_run_in_kernel([job, step] { step(*job); }, bound_ms)) {
        out = "the firmware did not answer\n";
        return false;
    }
    out = job->text;
    if (job->rc != 0) {
        out += std::to_string(job->rc) + "\n";
        return false;
    }
    return true;
}

void report(Job &j) {
    SSL_describe([](const char *text, void *ctx) { *static_cast<std::string *>(ctx) += text; }, &j.text);
    for (const Kind &k : kKinds) {
        char names[10][64] = {};
        const int n = SSL_cert_list(k.kind, names);
        for (int i = 0; i < n; ++i) j.text += std::string("stored ") + k.word + " " + names[i] + "\n";
    }
    j.rc = 0;
}

void store(Job &j) {
    zvapi_Net_SSL_Cert_Info_t info{};
    info.type = uint8_t(j.kind);
    zvapi_Net_SSL_CA_Info_t ca{j.a.data(), uint32_t(j.a.size())};
    switch (j.kind) {
    case SSL_CERTIFICATE_TYPE:
        info.info.cert = {j.a.data(), uint32_t(j.a.size()), j.b.data(), uint32_t(j.b.size()), nullptr};
        break;
    case SSL_CA_LIST_TYPE:
        info.info.ca_List.ca_Cnt = 1;
        info.info.ca_List.ca_Info[0] = &ca;
        break;
    case SSL_PSK_TABLE_TYPE:
        info.info.psk_Tbl = {uint32_t(j.a.size()), j.a.data()};
        break;
    default:
        info.info.di = {uint32_t(j.a.size()), j.a.data()};
        break;
    }
    j.rc = SSL_cert_convert_and_store(&info, j.name.c_str());
    // the key's text does not stay in the heap
    for (uint8_t &c : j.b) c = 0;
}

void forget(Job &j) { j.rc = ssl_store_cert_file(j.name.c_str(), j.kind, nullptr, 0); }

// A: the address (4 bytes), B: the port (2 bytes), name: the CA list, text
// in: the host name to check (may be empty).
void try_connect(Job &j) {
    const std::string match = j.text;
    j.text.clear();
    if (!ip_stack_started()) {
        j.text = "ip stack not started\n";
        return;
    }
    const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_STREAM_T, 0);
    if (fd < 0) return;
    so_sockaddr_in to{};
    to.family = SO_AF_INET;
    memcpy(&to.addr, j.a.data(), 4);
    memcpy(&to.port, j.b.data(), 2);
    const uint32_t obj = SSL_obj_new(SSL_CLIENT_ROLE);
    uint32_t con = 0;
    if (zvapi_connect(fd, &to, sizeof to) != 0) {
        j.text = "TCP connect failed: ";
    } else if (obj == 0 || (j.rc = SSL_cert_load(obj, SSL_CA_LIST_TYPE, j.name.c_str())) != 0) {
        j.text = "CA list not loaded: ";
    } else if ((con = SSL_con_new(obj, SSL_TLS_PROTOCOL)) == 0) {
        j.rc = -1;
    } else {
        zvapi_Net_SSL_Config_t cfg{};
        cfg.verify.domain = match.empty() ? 0 : 1;
        cfg.verify.time_validity = 1;
        snprintf(cfg.verify.match_name, sizeof cfg.verify.match_name, "%s", match.c_str());
        j.rc = SSL_configure(con, &cfg);
        if (j.rc == 0) j.rc = SSL_fd_set(con, fd);
        if (j.rc == 0) j.rc = SSL_connect(con);
        if (j.rc == SSL_CONNECTED) {
            j.text = std::to_string(j.rc) + "\n";
            j.rc = 0;
        }
    }
    if (con != 0) SSL_shutdown(con);
    if (obj != 0) SSL_obj_free(obj);
    zvapi_socketclose(fd);
}

bool tls_command(const std::string &args, std::string &out) {
    const std::vector<std::string> w = words(args);
    auto job = std::make_shared<Job>();
    if (w.empty()) return run(job, report, 10000, out);
    const size_t n = w.size();
    if (w[0] == "store" && n >= 4) {
        job->kind = kind_of(w[1]);
        job->name = w[2];
        const bool cert = job->kind == SSL_CERTIFICATE_TYPE;
        if (job->kind == 0 || n != (cert ? 5u : 4u)) {
            out = kUsage;
            return false;
        }
        if (!read_file(w[3], &job->a, out) || (cert && !read_file(w[4], &job->b, out))) return false;
        return run(job, store, kStoreBoundMs, out);
    }
    if (w[0] == "delete" && n == 3 && kind_of(w[1]) != 0) {
        job->kind = kind_of(w[1]);
        job->name = w[2];
        return run(job, forget, kStoreBoundMs, out);
    }
    if (w[0] == "connect" && (n == 4 || n == 5)) {
        uint32_t addr = 0;
        const long port = strtol(w[2].c_str(), nullptr, 10);
        if (ipstack::inet_pton(2, w[1].c_str(), &addr) != 0 || port < 1 || port > 65535) {
            out = kUsage;
            return false;
        }
        const uint16_t port_net = uint16_t(((port & 0xFF) << 8) | (port >> 8));
        job->a.assign(reinterpret_cast<const uint8_t *>(&addr), reinterpret_cast<const uint8_t *>(&addr) + 4);
        job->b.assign(reinterpret_cast<const uint8_t *>(&port_net), reinterpret_cast<const uint8_t *>(&port_net) + 2);
        job->name = w[3];
        job->text = n == 5 ? w[4] : "";
        return run(job, try_connect, kConnectBoundMs, out);
    }
    out = kUsage;
    return false;
}

}  // namespace

void add_tls_commands(SimControlSocket &ctl) {
    ctl.add("tls",
            "the TLS layer's objects, connections and stored credentials; tls store ca|psk|di NAME FILE, tls store "
            "cert NAME CERT KEY (host files), tls delete KIND NAME; tls connect ADDRESS PORT CA [NAME]: one TLS "
            "client handshake with the stored CA list, its result",
            tls_command);
}
