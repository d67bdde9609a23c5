// What the HTTP client's network tests share: the stack on a test chip
// attached to the modem's packet network (libslirp: the module at
// 10.0.2.15, the host's loopback as 10.0.2.2), host programs as real
// servers, and a pump that moves packets and virtual time while the
// client's calls run on a task of their own.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipstack_testing.h"
#include "http_port.h"
#include "net_http.h"
#include "net_port.h"
#include "netif.h"
#include "packet_net.h"
#include "zv_test_ports.h"

namespace http_test {

using Bytes = std::vector<uint8_t>;
using ipstack_test::Link;

inline uint32_t n32(uint32_t host) { return __builtin_bswap32(host); }
constexpr uint32_t ip4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

inline void configure_data_call() {
    ASSERT_EQ(ipstack_test::config_ip4("rmnet_data0", ip4(10, 0, 2, 15), ip4(10, 0, 2, 2)), 0);
}

// Ports of the host's loopback for this process's servers.
inline uint16_t host_port(uint16_t offset) { return uint16_t(zv_test_port_base() + offset); }

// A host program for one test, stopped at the end.
class Server {
public:
    // Waited for until it listens: the scripts here make "<script>.ready.<port>"
    // then; other programs, given the port they serve, until the kernel shows
    // a socket on it (each up to 20 s); without a port they are given settle_ms.
    explicit Server(const std::vector<std::string> &argv, int settle_ms = 500, uint16_t port = 0) {
        const bool script = argv.size() >= 3 && argv[1].size() > 3 && argv[1].ends_with(".py");
        const std::string ready = script ? argv[1] + ".ready." + argv[2] : "";
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        if (ready.empty() && port != 0) {
            for (int i = 0; i < 2000 && !zv_test_port_bound(port) && running(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
        }
        if (ready.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
            return;
        }
        for (int i = 0; i < 2000 && access(ready.c_str(), F_OK) != 0 && running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        unlink(ready.c_str());
    }
    ~Server() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

// A scripted server: for each connection, reads one request (header and
// Content-length body) and answers by mode:
//   echo      200 whose body is the request as it arrived
//   raw FILE  the bytes of FILE, then waits for the peer to close
//   rawclose FILE  the bytes of FILE, then closes
//   early FILE the bytes of FILE as soon as the request's head arrived
//             (before its body), then reads until the peer closes
//   silent    reads and never answers
//   big N     200 with N pattern bytes (Content-Length), written as fast as the peer takes them
//   chunked N 200 with N pattern bytes in chunks of 1000
// An argument "tls=CERT,KEY" makes it a TLS server.
// The pattern is byte i = (i * 7 + i / 251) & 255.
inline const char *kScript = R"PY(
import socket, ssl, sys, threading
port = int(sys.argv[1]); mode = sys.argv[2]; arg = sys.argv[3] if len(sys.argv) > 3 else ''
tls = [a[4:].split(',') for a in sys.argv[3:] if a.startswith('tls=')]
def pattern(n):
    return bytes(((i * 7 + i // 251) & 255) for i in range(n))
def read_request(c):
    data = b''
    while b'\r\n\r\n' not in data:
        k = c.recv(65536)
        if not k: return data
        data += k
    head, _, rest = data.partition(b'\r\n\r\n')
    n = 0
    for line in head.split(b'\r\n')[1:]:
        name, _, value = line.partition(b':')
        if name.strip().lower() == b'content-length': n = int(value.strip())
    while len(rest) < n:
        k = c.recv(65536)
        if not k: break
        rest += k
    return head + b'\r\n\r\n' + rest
def serve(c):
    try:
        if mode == 'early':
            data = b''
            while b'\r\n\r\n' not in data:
                k = c.recv(65536)
                if not k: return
                data += k
            c.sendall(open(arg, 'rb').read())
            while c.recv(65536): pass
            return
        while True:
            req = read_request(c)
            if not req: return
            if mode == 'echo':
                c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % len(req) + req)
            elif mode in ('raw', 'rawclose'):
                c.sendall(open(arg, 'rb').read())
                if mode == 'rawclose': return
            elif mode == 'silent':
                pass
            elif mode == 'big':
                n = int(arg)
                c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % n + pattern(n))
            elif mode == 'chunked':
                body = pattern(int(arg)); out = b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n'
                for i in range(0, len(body), 1000):
                    part = body[i:i + 1000]; out += b'%x\r\n' % len(part) + part + b'\r\n'
                c.sendall(out + b'0\r\n\r\n')
    finally:
        c.close()
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', port)); s.listen(8)
open(__file__ + '.ready.%d' % port, 'w').close()
if tls:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(tls[0][0], tls[0][1])
    s = ctx.wrap_socket(s, server_side=True)
while True:
    try:
        c, _ = s.accept()
    except (ssl.SSLError, OSError):
        continue
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// A proxy: "CONNECT host:port" opens a tunnel ("200 Connection
// established"); a request with an absolute URL is forwarded whole to the
// URL's host and port. Either way the bytes are then relayed both ways
// until one side closes. Each request line is appended to the log file.
inline const char *kProxyScript = R"PY(
import socket, sys, threading
port = int(sys.argv[1]); log = sys.argv[2]
def relay(a, b):
    try:
        while True:
            k = a.recv(65536)
            if not k: break
            b.sendall(k)
    except OSError:
        pass
    finally:
        try: b.shutdown(socket.SHUT_WR)
        except OSError: pass
def serve(c):
    data = b''
    while b'\r\n\r\n' not in data:
        k = c.recv(65536)
        if not k: c.close(); return
        data += k
    line = data.split(b'\r\n', 1)[0]
    open(log, 'ab').write(line + b'\n')
    method, target, _ = line.split(b' ', 2)
    if method == b'CONNECT':
        host, _, p = target.rpartition(b':')
        u = socket.create_connection((host.decode(), int(p)))
        c.sendall(b'HTTP/1.1 200 Connection established\r\n\r\n')
        rest = data.partition(b'\r\n\r\n')[2]
        if rest: u.sendall(rest)
    else:
        hostport = target.split(b'/')[2]
        host, _, p = hostport.partition(b':')
        u = socket.create_connection((host.decode(), int(p or b'80')))
        u.sendall(data)
    threading.Thread(target=relay, args=(u, c), daemon=True).start()
    relay(c, u)
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', port)); s.listen(8)
open(__file__ + '.ready.%d' % port, 'w').close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

inline Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 7 + i / 251) & 255);
    return b;
}

// A temporary folder holding the script and the files a test writes.
struct Dir {
    std::string path;
    Dir() {
        char tmpl[] = "/tmp/zv_http_XXXXXX";
        path = mkdtemp(tmpl);
        write("server.py", kScript);
        write("proxy.py", kProxyScript);
    }
    ~Dir() { (void)system(("rm -rf " + path).c_str()); }
    std::string write(const std::string &name, const std::string &content) const {
        std::ofstream f(path + "/" + name, std::ios::binary);
        f << content;
        return path + "/" + name;
    }
};

inline std::vector<std::string> script_server(const Dir &d, uint16_t port, const std::string &mode,
                                              const std::string &arg = "") {
    std::vector<std::string> v = {"/usr/bin/python3", d.path + "/server.py", std::to_string(port), mode};
    if (!arg.empty()) v.push_back(arg);
    return v;
}

inline std::vector<std::string> proxy_server(const Dir &d, uint16_t port) {
    return {"/usr/bin/python3", d.path + "/proxy.py", std::to_string(port), d.path + "/proxy.log"};
}

// tinyproxy (Debian's tinyproxy-bin) in the foreground as plain and
// CONNECT proxy for the host's loopback, its log (with each request line)
// in the folder's proxy.log. Without ConnectPort lines every port may be
// tunnelled to.
inline std::vector<std::string> tinyproxy_server(const Dir &d, uint16_t port) {
    const std::string conf = d.write("tinyproxy.conf", "Port " + std::to_string(port) +
                                                           "\nListen 127.0.0.1\nTimeout 600\nMaxClients 8\n"
                                                           "Allow 127.0.0.1\nLogLevel Info\nLogFile \"" +
                                                           d.path + "/proxy.log\"\n");
    return {"/usr/bin/tinyproxy", "-d", "-c", conf};
}

// The proxy kinds the proxy tests run with: the script above (whose log is
// exactly the request lines) and tinyproxy.
enum class ProxyKind { script, tinyproxy };
inline std::string proxy_name(ProxyKind k) { return k == ProxyKind::script ? "script" : "tinyproxy"; }

inline std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct Network {
    packet_net::PacketNet net;
    std::mutex mu;
    std::deque<Bytes> inbox;
    uint32_t link_drops = 0;
    Network() {
        net.set_output([this](uint32_t context, const uint8_t *p, uint32_t len) {
            if (context != 0) return;
            std::lock_guard<std::mutex> g(mu);
            inbox.emplace_back(p, p + len);
        });
    }
    ~Network() { net.set_output(nullptr); }

    // Moves packets both ways, a millisecond of virtual time a turn, until
    // done() or the real-time limit.
    bool pump(Link &link, const std::function<bool()> &done, int limit_ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            for (const ipstack_test::Sent &s : link.sent) net.input(0, s.bytes.data(), uint32_t(s.bytes.size()));
            link.sent.clear();
            std::deque<Bytes> got;
            {
                std::lock_guard<std::mutex> g(mu);
                got.swap(inbox);
            }
            for (const Bytes &p : got)
                if (!link.inject(p, 0x0800)) {
                    ipstack_test::settle();
                    if (!link.inject(p, 0x0800)) ++link_drops;
                }
            if (!got.empty()) ipstack_test::settle();
            ipstack_test::wait_ms(1);
            if (got.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return done();
    }
};

// A call of the client on a task of its own (the calls wait for the
// network), pumped until it returns.
struct Call {
    std::function<int32_t()> fn;
    std::atomic<bool> done{false};
    std::atomic<int32_t> rc{0};
};
inline Call *g_call;   // the task's record (tasks take no argument)
inline void call_entry(void *) {
    Call *c = g_call;
    c->rc = c->fn();
    c->done = true;
}
inline int32_t run_call(Network &n, Link &link, std::function<int32_t()> fn, int limit_ms = 60000) {
    static Call calls[8];   // a task that was given up on may still use its record
    static int next = 0;
    Call &c = calls[next++ % 8];
    c.fn = std::move(fn);
    c.done = false;
    g_call = &c;
    zvrt_thread t = nullptr;
    if (osport_task_create(call_entry, 65536, "http_call", 9, &t) != 0) return 1000;
    if (!n.pump(link, [&] { return c.done.load(); }, limit_ms)) return 1001;
    return c.rc;
}

// What the callback received.
struct Got {
    std::mutex mu;
    std::vector<int32_t> states;
    std::string header;
    Bytes body;
    uint32_t code = 0;
    uint32_t last_length = 0;
    std::atomic<bool> ended{false};
    int32_t final_state = 99;
    // a pause of the reader: the first data call sleeps this long
    uint32_t pause_ms = 0;

    static void cb(void *arg, int32_t state, void *resp) {
        Got &g = *static_cast<Got *>(arg);
        const auto *r = static_cast<const zvapi_Net_HTTPc_Response_t *>(resp);
        uint32_t pause = 0;
        {
            std::lock_guard<std::mutex> l(g.mu);
            g.states.push_back(state);
            g.code = r->resp_Code;
            g.last_length = r->length;
            if (r->header) g.header.assign(static_cast<const char *>(r->header), r->header_Length);
            if (r->data) {
                const auto *p = static_cast<const uint8_t *>(r->data);
                g.body.insert(g.body.end(), p, p + r->length);
                pause = g.pause_ms;
                g.pause_ms = 0;
            }
            if (state != 1) g.final_state = state;
        }
        if (pause) httpc_delay_ms(pause);
        if (state != 1) g.ended = true;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mu);
        states.clear();
        header.clear();
        body.clear();
        code = 0;
        final_state = 99;
        ended = false;
    }
};

}  // namespace http_test
