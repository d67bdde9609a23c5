// The TLS layer's client through the stack and the modem's packet network
// (libslirp) to openssl's s_server on the host's 127.0.0.1, against
// openssl's own tools with the same server in the same run. The server
// allows one suite and one key-exchange group (kSuite, kGroup) over its
// ECDSA P-256 certificate, so both clients do the same work:
// - handshakes: full TLS 1.2 handshakes (no resumption) one after another
//   for as long as s_time runs (kSTimeSeconds, at least kHandshakes), each
//   with its TCP connection, on one client object whose CA was loaded
//   once (as s_time loads its CA once), after one connection not counted;
//   a connection is closed as s_time closes its own (the next one does not
//   wait for the server's side of the close; the last ones are waited for
//   within the time);
//   counters hs_per_s_stack, hs_per_s_s_time (openssl s_time -new, its
//   connections over the wall time of its run) and x_s_time (openssl's rate
//   / the stack's: how many times slower we are);
// - bulk: 1 MB written on an established connection, timed from the first
//   write until s_server has put out the last byte, for both the stack and
//   a running s_client fed through a pipe (its start, handshake and the
//   first byte it carries not counted), both with 1,024-byte records (the
//   fragment length the layer asks for); counters MBps_stack, MBps_s_client
//   and x_s_client (time of the stack's transfer / time of s_client's).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host_program.h"
#include "ipstack_testing.h"
#include "net_port.h"
#include "netif.h"
#include "packet_net_stack.h"
#include "socket.h"
#include "ssl_internal.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
constexpr size_t kBulk = 1 << 20;
constexpr int kHandshakes = 20;   // at the least
constexpr int kSTimeSeconds = 3;  // s_time's run, and the stack's handshakes
const char kSuite[] = "ECDHE-ECDSA-AES128-GCM-SHA256";
const char kGroup[] = "P-256";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A host program with stdin from the file in (or the read end of a pipe
// when in_fd is not -1) and stdout to the file out.
pid_t spawn(const std::vector<std::string> &argv, const std::string &in = "/dev/null",
            const std::string &out = "/dev/null", int in_fd = -1) {
    return ipstack_test::spawn(argv, in.c_str(), out.c_str(), in_fd);
}
using ipstack_test::stop;

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// What s_server puts out (the bytes its clients sent), counted by a thread
// that notes when the count reached the awaited total.
class Sink {
public:
    Sink() {
        if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
        else reader_ = std::thread([this] { read_all(); });
    }
    ~Sink() {
        close_writer();
        if (reader_.joinable()) reader_.join();
        if (fds_[0] >= 0) close(fds_[0]);
    }
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;
    bool ok() const { return fds_[0] >= 0; }
    // The name under which a child opens the write end as its stdout.
    std::string writer_path() const { return "/dev/fd/" + std::to_string(fds_[1]); }
    // Once the child has its copy.
    void close_writer() {
        if (fds_[1] >= 0) close(fds_[1]);
        fds_[1] = -1;
    }
    // Waits for n more bytes from now on.
    void expect(uint64_t n) {
        reached_ = Clock::time_point{};
        target_ = got_.load() + n;
    }
    bool reached() const { return reached_.load() != Clock::time_point{}; }
    Clock::time_point reached_at() const { return reached_.load(); }

private:
    void read_all() {
        char buf[65536];
        for (;;) {
            const ssize_t n = read(fds_[0], buf, sizeof buf);
            if (n <= 0) return;
            if ((got_ += uint64_t(n)) >= target_.load() && !reached()) reached_ = Clock::now();
        }
    }
    int fds_[2] = {-1, -1};
    std::atomic<uint64_t> got_{0}, target_{UINT64_MAX};
    std::atomic<Clock::time_point> reached_{};
    std::thread reader_;
};

// A CA and a server certificate it signed, s_server on a port of 127.0.0.1
// with one suite and one group, its output into the sink.
struct Server {
    std::string dir;
    uint16_t port = uint16_t(38000 + getpid() % 12000);
    pid_t pid = -1;
    int input[2] = {-1, -1};   // the server's stdin: held open, or it ends each connection
    Sink sink;
    bool ok = false;
    Server() {
        char tmpl[] = "/tmp/zv_tls_bench_XXXXXX";
        dir = mkdtemp(tmpl);
        const std::string mk =
            "cd " + dir + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca && openssl req -newkey ec -pkeyopt "
            "ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr -subj /CN=peer.test && "
            "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2";
        if (!sink.ok() || system(("(" + mk + ") >/dev/null 2>&1").c_str()) != 0) return;
        if (pipe2(input, O_CLOEXEC) != 0) return;
        pid = spawn({"openssl", "s_server", "-quiet", "-tls1_2", "-no_ticket", "-cipher", kSuite, "-groups", kGroup,
                     "-accept", "127.0.0.1:" + std::to_string(port), "-cert", dir + "/srv.pem", "-key",
                     dir + "/srv.key"},
                    "", sink.writer_path(), input[0]);
        sink.close_writer();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ok = pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0;
    }
    ~Server() {
        stop(pid);
        for (int fd : input)
            if (fd >= 0) close(fd);
        (void)system(("rm -rf " + dir).c_str());
    }
    std::string where() const { return "127.0.0.1:" + std::to_string(port); }
};

// openssl s_time with new sessions: handshakes per second of its wall time.
double s_time_rate(const Server &srv) {
    const std::string out = srv.dir + "/s_time.txt";
    const auto t0 = Clock::now();
    const pid_t p = spawn({"openssl", "s_time", "-connect", srv.where(), "-new", "-time", std::to_string(kSTimeSeconds),
                           "-cipher", kSuite, "-CAfile", srv.dir + "/ca.pem"},
                          "/dev/null", out);
    waitpid(p, nullptr, 0);
    const double wall = seconds_since(t0);
    // "N connections in S real seconds, ..."
    const std::string text = slurp(out);
    const size_t at = text.find(" real seconds");
    if (at == std::string::npos) return -1;
    const size_t line = text.rfind('\n', at);
    int n = 0;
    if (sscanf(text.c_str() + (line == std::string::npos ? 0 : line + 1), "%d connections in", &n) != 1 || n <= 0)
        return -1;
    return double(n) / wall;
}

// Writes all of data into fd; false when the reader went.
bool write_all(int fd, const uint8_t *data, size_t len) {
    while (len > 0) {
        const ssize_t k = write(fd, data, len);
        if (k <= 0) return false;
        data += k;
        len -= size_t(k);
    }
    return true;
}

// A running s_client sending what it reads from a pipe: seconds from the
// first byte of data written into the pipe to the server's having put out
// the last, after one byte that shows the connection carries data.
double s_client_seconds(Server &srv, const Bytes &data) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    const pid_t p = spawn({"openssl", "s_client", "-quiet", "-nocommands", "-no_ign_eof", "-tls1_2", "-no_ticket", "-cipher", kSuite,
                           "-maxfraglen", "1024", "-connect", srv.where(), "-CAfile", srv.dir + "/ca.pem"},
                          "", "/dev/null", in[0]);
    close(in[0]);
    double s = -1;
    const uint8_t probe = '.';
    srv.sink.expect(1);
    if (write_all(in[1], &probe, 1)) {
        const auto limit = Clock::now() + std::chrono::seconds(20);
        while (!srv.sink.reached() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (srv.sink.reached()) {
            srv.sink.expect(data.size());
            const auto t0 = Clock::now();
            if (write_all(in[1], data.data(), data.size())) {
                while (!srv.sink.reached() && Clock::now() < limit) std::this_thread::yield();
                if (srv.sink.reached()) s = std::chrono::duration<double>(srv.sink.reached_at() - t0).count();
            }
        }
    }
    close(in[1]);
    int status = 0;
    waitpid(p, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

// The stack on a test chip joined to the packet network; body runs with a
// pump that moves packets until done() (real-time limit, false when reached).
using Net = bench_net::PacketNetStack;

bool locked_connected(int32_t fd) {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    socket *so = sock_desc_to_socket(fd);
    const bool up = so != nullptr && (so->state & SS_ISCONNECTED) != 0;
    net_resource_unlock(NET_LOCK_STACK);
    return up;
}

// One task that runs each connection's job (the calls that wait) while
// the benchmark's thread pumps, made once per chip as an application keeps
// its own task, so that no task is made per connection.
class Worker {
public:
    Worker() {
        current = this;   // the task's entry takes no argument
        ok_ = osport_event_build(&ev_) == 0 && osport_task_create(entry, 65536, "tls_bench", 9, &task_) == 0;
    }
    ~Worker() {
        if (ok_) {
            quit_ = true;
            osport_event_set(&ev_, 1);
            for (int i = 0; i < 10000 && !gone_; ++i) ipstack_test::wait_ms(1);
        }
        osport_event_destroy(&ev_);
    }
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;
    bool ok() const { return ok_; }
    void start(std::function<int()> job) {
        job_ = std::move(job);
        rc_ = kRunning;
        osport_event_set(&ev_, 1);
    }
    bool answered() const { return rc_ != kRunning; }
    int rc() const { return rc_; }

private:
    static constexpr int kRunning = 1;
    static inline Worker *current = nullptr;
    static void entry(void *) {
        Worker *w = current;
        while (osport_event_wait(&w->ev_, -1) == 1 && !w->quit_) w->rc_ = w->job_();
        w->gone_ = true;
    }
    osport_event ev_{};
    zvrt_thread task_ = nullptr;
    std::function<int()> job_;
    std::atomic<int> rc_{0};
    std::atomic<bool> quit_{false}, gone_{false};
    bool ok_ = false;
};

// A client object with the CA loaded, for the connections of one run.
struct Client {
    uint32_t obj = 0;
    explicit Client(const std::string &ca) {
        obj = net_ssl::SSL_obj_new(net_ssl::SSL_CLIENT_ROLE);
        if (obj != 0 &&
            net_ssl::ssl_obj_use_ca(obj, reinterpret_cast<const uint8_t *>(ca.data()), uint32_t(ca.size())) != 0) {
            net_ssl::SSL_obj_free(obj);
            obj = 0;
        }
    }
    ~Client() { net_ssl::SSL_obj_free(obj); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
};

// Until the stack has closed every connection with the server.
bool all_closed(Net &n, ipstack_test::Link &link) {
    return n.pump_until(link, [] {
        net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
        const bool none = socket_count() == 0;
        net_resource_unlock(NET_LOCK_STACK);
        return none;
    }, 10000);
}

// One client connection: TCP connect, handshake, then body (which may
// write; it runs while this thread pumps until done()), shutdown and close;
// with wait_closed, until the stack has closed the connection with the
// server. False when a step failed.
bool one_connection(Net &n, ipstack_test::Link &link, Worker &worker, uint16_t port, const Client &client,
                    const std::function<int(uint32_t)> &body, const std::function<bool()> &done,
                    bool wait_closed = true) {
    const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_STREAM_T, 0);
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    sock_desc_to_socket(fd)->state |= SS_NBIO;
    net_resource_unlock(NET_LOCK_STACK);
    so_sockaddr_in to{};
    to.family = SO_AF_INET;
    to.port = __builtin_bswap16(port);
    to.addr = __builtin_bswap32(0x0A000202u);
    zvapi_connect(fd, &to, sizeof to);
    bool ok = client.obj != 0 && n.pump_until(link, [&] { return locked_connected(fd); }, 60000);
    const uint32_t con = ok ? net_ssl::SSL_con_new(client.obj, net_ssl::SSL_TLS_PROTOCOL) : 0;
    ok = ok && con != 0 && net_ssl::SSL_fd_set(con, fd) == 0;
    if (ok) {
        // blocking sockets for the writer; the task waits, this thread pumps
        net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
        sock_desc_to_socket(fd)->state &= uint16_t(~SS_NBIO);
        net_resource_unlock(NET_LOCK_STACK);
        worker.start([con, &body] {
            const int rc = net_ssl::SSL_connect(con);
            return rc == net_ssl::SSL_CONNECTED ? body(con) : rc;
        });
        ok = n.pump_until(link, [&] { return worker.answered() && done(); }, 60000) && worker.rc() == 0;
        if (!ok) fprintf(stderr, "tls_bench: the connection answered %d\n", worker.rc());
    } else {
        fprintf(stderr, "tls_bench: no TCP connection or no connection made\n");
    }
    if (con != 0) net_ssl::SSL_shutdown(con);
    zvapi_socketclose(fd);
    if (wait_closed) all_closed(n, link);
    return ok;
}

bool always() { return true; }

void on_stack(const std::function<void(Net &, ipstack_test::Link &, Worker &)> &body) {
    Net n;
    if (!n.up()) return;
    ipstack_test::run([&] {
        if (!Net::configure()) return;
        ipstack_test::Link link("rmnet_data0");
        Worker worker;
        if (worker.ok()) body(n, link, worker);
    });
}

void BM_TlsHandshakesToSServer(benchmark::State &state) {
    Server srv;
    if (!srv.ok) {
        state.SkipWithError("no s_server");
        return;
    }
    const std::string ca = slurp(srv.dir + "/ca.pem");
    double stack_s = 0, base_rate = 0;
    int done = 0, handshakes = 0;
    for (auto _ : state) {
        double s = -1;
        on_stack([&](Net &n, ipstack_test::Link &link, Worker &worker) {
            const Client client(ca);
            const auto nothing = [](uint32_t) { return 0; };
            // the first connection through the packet network is not counted
            if (!one_connection(n, link, worker, srv.port, client, nothing, always)) return;
            // each connection is closed as s_time closes its own: the next
            // one starts while the server's side of the close is under
            // way; the closes not done yet are waited for at the end
            // (for as long as s_time runs, so that both see the machine's
            // load over the same span)
            const auto t0 = Clock::now();
            int k = 0;
            for (; k < kHandshakes || seconds_since(t0) < kSTimeSeconds; ++k)
                if (!one_connection(n, link, worker, srv.port, client, nothing, always, false)) return;
            if (!all_closed(n, link)) return;
            s = seconds_since(t0);
            handshakes += k;
        });
        const double rate = s_time_rate(srv);
        if (s < 0 || rate < 0) {
            state.SkipWithError(s < 0 ? "a handshake of the stack failed" : "s_time gave no rate");
            return;
        }
        stack_s += s;
        base_rate += rate;
        ++done;
        state.SetIterationTime(s);
    }
    const double stack_rate = handshakes / stack_s;
    state.counters["hs_per_s_stack"] = stack_rate;
    state.counters["hs_per_s_s_time"] = base_rate / done;
    state.counters["x_s_time"] = (base_rate / done) / stack_rate;
}
BENCHMARK(BM_TlsHandshakesToSServer)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TlsBulkToSServer(benchmark::State &state) {
    signal(SIGPIPE, SIG_IGN);   // an s_client that went ends a write with an error
    Server srv;
    if (!srv.ok) {
        state.SkipWithError("no s_server");
        return;
    }
    const std::string ca = slurp(srv.dir + "/ca.pem");
    static Bytes data(kBulk);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t('a' + (i * 7 + (i >> 9)) % 26);
    double stack = 0, base = 0;
    for (auto _ : state) {
        double s = -1;
        on_stack([&](Net &n, ipstack_test::Link &link, Worker &worker) {
            const Client client(ca);
            Clock::time_point t0{};
            const bool ok = one_connection(
                n, link, worker, srv.port, client,
                [&](uint32_t con) {
                    const uint8_t probe = '.';
                    srv.sink.expect(1);
                    if (net_ssl::SSL_write(con, &probe, 1) != 1) return -1;
                    // the pump sees the probe out before the data goes
                    for (int i = 0; i < 20000 && !srv.sink.reached(); ++i) osport_sleep_ms(1);
                    srv.sink.expect(data.size());
                    t0 = Clock::now();
                    for (size_t off = 0; off < data.size(); off += 16384) {
                        const int32_t k = int32_t(std::min<size_t>(16384, data.size() - off));
                        if (net_ssl::SSL_write(con, data.data() + off, k) != k) return -1;
                    }
                    return 0;
                },
                [&] { return srv.sink.reached(); });
            if (ok) s = std::chrono::duration<double>(srv.sink.reached_at() - t0).count();
        });
        const double b = s_client_seconds(srv, data);
        if (s < 0 || b < 0) {
            state.SkipWithError(s < 0 ? "the stack's transfer failed" : "s_client failed");
            return;
        }
        stack += s;
        base += b;
        state.SetIterationTime(s);
    }
    const double mb = double(kBulk) * double(state.iterations()) / 1e6;
    state.counters["MBps_stack"] = mb / stack;
    state.counters["MBps_s_client"] = mb / base;
    state.counters["x_s_client"] = stack / base;
}
BENCHMARK(BM_TlsBulkToSServer)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
