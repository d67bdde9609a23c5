// nginx on the host's 127.0.0.1 serving one pattern file from a folder of
// its own, and the timed GETs of it the benchmarks that fetch files through
// the stack measure against: an HTTP client session's, and a plain socket's.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "http_test_net.h"
#include "socket.h"

namespace http_test {

struct Nginx {
    Dir dir;
    uint16_t port;
    std::unique_ptr<Server> server;
    // name: the file's path under the root ("/16m.bin").
    Nginx(const std::string &name, size_t size, uint16_t port_offset) : port(host_port(port_offset)) {
        mkdir((dir.path + "/www").c_str(), 0755);
        const Bytes file = pattern(size);
        std::ofstream(dir.path + "/www" + name, std::ios::binary)
            .write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
        const std::string d = dir.path;
        dir.write("nginx.conf", "daemon off; master_process off; worker_processes 1; pid " + d + "/nginx.pid;\n"
                  "error_log " + d + "/error.log;\nevents { worker_connections 16; }\n"
                  "http { access_log off; client_body_temp_path " + d + "; proxy_temp_path " + d +
                  "; fastcgi_temp_path " + d + "; uwsgi_temp_path " + d + "; scgi_temp_path " + d + ";\n"
                  "  server { listen 127.0.0.1:" + std::to_string(port) + "; root " + d + "/www; } }\n");
        server = std::make_unique<Server>(std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"}, 500,
                                          port);
    }
};

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Bytes of body a session's callback counted.
struct Count {
    std::atomic<size_t> body{0};
    std::atomic<int32_t> state{99};
    static void cb(void *arg, int32_t state, void *resp) {
        auto &c = *static_cast<Count *>(arg);
        const auto *r = static_cast<const zvapi_Net_HTTPc_Response_t *>(resp);
        if (r->data != nullptr) c.body += r->length;
        if (state != 1) c.state = state;
    }
};

// A session's GET of path (size bytes), seconds from the request to the
// last byte (with_connect: from the connect); -1 on failure.
inline double session_seconds(Network &n, Link &link, uint16_t port, const char *path, size_t size,
                              bool with_connect = false) {
    Count c;
    if (zvapi_Net_HTTPc_Start() != 0) return -1;
    const zvapi_Net_HTTPc_Handle_t h = zvapi_Net_HTTPc_New_Session(0, 0, Count::cb, &c, 256, 1024);
    double seconds = -1;
    auto t0 = std::chrono::steady_clock::now();
    if (h != 0 && run_call(n, link, [&] { return zvapi_Net_HTTPc_Connect(h, "10.0.2.2", port); }) == 0) {
        if (!with_connect) t0 = std::chrono::steady_clock::now();
        if (run_call(n, link, [&] { return zvapi_Net_HTTPc_Request(h, HTTPC_GET, path); }) == 0 &&
            n.pump(link, [&] { return c.state != 99; }, 300000) && c.state == 0 && c.body == size)
            seconds = seconds_since(t0);
    }
    zvapi_Net_HTTPc_Free_Session(h);
    zvapi_Net_HTTPc_Stop();
    return seconds;
}

// GET path on a plain socket of the stack, read in chunk-byte reads to the
// server's close; seconds from the request to the close, -1 on failure or
// when fewer than size bytes of body could have come.
inline double socket_get_seconds(Network &n, Link &link, uint16_t port, const std::string &path, size_t size,
                                 uint32_t chunk) {
    const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_STREAM_T, 0);
    so_sockaddr_in to{};
    to.family = SO_AF_INET;
    to.port = __builtin_bswap16(port);
    to.addr = n32(ip4(10, 0, 2, 2));
    if (fd <= 0 || run_call(n, link, [&] { return zvapi_connect(fd, &to, sizeof to); }) != 0) return -1;
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 10.0.2.2:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    size_t total = 0;
    std::string buf(chunk, '\0');
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t rc = run_call(n, link, [&] {
        if (zvapi_send(fd, req.data(), int32_t(req.size()), 0) != int32_t(req.size())) return -1;
        for (;;) {
            const int32_t k = zvapi_recv(fd, buf.data(), int32_t(chunk), 0);
            if (k == 0) return 0;
            if (k < 0) return -1;
            total += size_t(k);
        }
    }, 300000);
    const double seconds = seconds_since(t0);
    zvapi_socketclose(fd);
    return rc == 0 && total > size ? seconds : -1;
}

}  // namespace http_test
