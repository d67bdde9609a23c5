// A file nginx serves from a folder of its own on the host's 127.0.0.1, and
// the baseline the network benchmarks measure against: the same file read
// with a plain GET on a socket of the stack, over the modem's packet
// network, into memory.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "http_test_net.h"
#include "socket.h"

namespace bench_nginx {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline bool installed() { return access("/usr/sbin/nginx", X_OK) == 0; }

// nginx serving `size` pattern bytes as /<name>.
struct Nginx {
    http_test::Dir dir;
    uint16_t port;
    std::unique_ptr<http_test::Server> server;
    Nginx(const std::string &name, size_t size, uint16_t port_offset) : port(http_test::host_port(port_offset)) {
        mkdir((dir.path + "/www").c_str(), 0755);
        const http_test::Bytes file = http_test::pattern(size);
        std::ofstream(dir.path + "/www/" + name, std::ios::binary)
            .write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
        const std::string d = dir.path;
        dir.write("nginx.conf", "daemon off; master_process off; worker_processes 1; pid " + d + "/nginx.pid;\n"
                  "error_log " + d + "/error.log;\nevents { worker_connections 16; }\n"
                  "http { access_log off; client_body_temp_path " + d + "; proxy_temp_path " + d +
                  "; fastcgi_temp_path " + d + "; uwsgi_temp_path " + d + "; scgi_temp_path " + d + ";\n"
                  "  server { listen 127.0.0.1:" + std::to_string(port) + "; root " + d + "/www; } }\n");
        server = std::make_unique<http_test::Server>(
            std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"});
    }
};

// GET /<name> on a plain socket of the stack, read in `chunk`-byte reads to
// the server's close; seconds from the request to the close, -1 on failure
// or when fewer than `size` bytes of body could have come.
inline double socket_get_seconds(http_test::Network &n, http_test::Link &link, uint16_t port, const std::string &name,
                                 size_t size, uint32_t chunk) {
    const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_STREAM_T, 0);
    so_sockaddr_in to{};
    to.family = SO_AF_INET;
    to.port = __builtin_bswap16(port);
    to.addr = http_test::n32(http_test::ip4(10, 0, 2, 2));
    if (fd <= 0 || http_test::run_call(n, link, [&] { return zvapi_connect(fd, &to, sizeof to); }) != 0) return -1;
    const std::string req = "GET /" + name + " HTTP/1.1\r\nHost: 10.0.2.2:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    size_t total = 0;
    std::string buf(chunk, '\0');
    const auto t0 = Clock::now();
    const int32_t rc = http_test::run_call(n, link, [&] {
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

}  // namespace bench_nginx
