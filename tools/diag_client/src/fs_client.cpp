// The file commands of the client over subsystem 62: each reads the
// response's fields only where the packet holds them and shows the
// module's errors as text.
#include "diag_fs_client.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>

namespace diag_client {
namespace {

constexpr uint8_t kSubsys = 75;
constexpr uint8_t kFsSubsys = 62;
constexpr uint32_t kChunk = 1024;      // read from the module per request: the most a read gives
// Written to the module per request: the largest run of whole 2 KB flash
// pages whose request (12 bytes of header and offsets) fits the 8 KB the
// module takes in one frame; on a line that lost a request, what a line
// without flow control takes in time.
constexpr uint32_t kPushChunk = 4096, kLossyPushChunk = 256;
// Requests kept in flight: the module answers them in turn, and over USB
// its port holds the host off while its receive buffers are full. A read
// answers at most 1 KB, so a pull keeps sixteen on their way for the
// module to find the next one waiting whenever it is done with one (more
// gain nothing); a push's 4 KB writes keep the module busy at four. A line
// that loses a request (no flow control) goes on one request at a time.
constexpr size_t kPullWindow = 16, kPushWindow = 4;
// A request whose response did not come is sent again: every request the
// commands send does the same again (writes and reads at an offset) or
// answers again from the module's cache of its last request.
constexpr int kAttempts = 3;
// A push writes beside its target under this suffix and renames the whole
// file onto the target at the end, so that a transfer cut short (the tool
// killed, the line or the module reset) leaves the target as it was.
constexpr const char *kPushSuffix = ".part";

enum : uint16_t {
    kHello = 0, kOpen = 2, kClose = 3, kRead = 4, kWrite = 5, kUnlink = 8, kMkdir = 9, kOpendir = 11,
    kReaddir = 12, kClosedir = 13, kRename = 14, kStat = 15, kStatvfs = 19, kMd5 = 43
};

struct Out {
    Bytes b;
    Out &u8(uint32_t v) {
        b.push_back(uint8_t(v));
        return *this;
    }
    Out &u16(uint32_t v) { return u8(v).u8(v >> 8); }
    Out &u32(uint32_t v) { return u16(v).u16(v >> 16); }
    Out &str(const std::string &s) {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        return *this;
    }
    Out &bytes(const uint8_t *p, size_t n) {
        b.insert(b.end(), p, p + n);
        return *this;
    }
};

uint32_t u32at(const Bytes &b, size_t at) {
    if (b.size() < at + 4) return 0;
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A request of a pull or push on its way: matched to its response by the
// offset both echo (bytes 8-11 of a read's and a write's response, 9-12 of
// an error packet's echo of the request).
struct Flight {
    Bytes req;
    uint32_t length;
    int sent;
};

bool offset_of(const Bytes &p, uint32_t *offset) {
    if (p.size() >= 12 && p[0] == kSubsys) *offset = u32at(p, 8);
    else if (p.size() >= 13 && p[0] != kSubsys) *offset = u32at(p, 9);
    else return false;
    return true;
}

struct Run {
    const Link &link;
    FILE *out;
    FILE *err;
    int status = 0;
    int attempts = 0;   // of the last request
    bool lossy = false;  // a request of the pull or push went unanswered

    // The next packet that answers req, waiting up to the time-out; false
    // when none came.
    bool answer_to(const Bytes &req, Bytes *rsp) {
        const int64_t deadline = now_ms() + link.timeout_ms;
        for (int64_t left = link.timeout_ms; left > 0; left = deadline - now_ms()) {
            if (!link.next(int(left), rsp)) return false;
            if (answers(req, *rsp)) return true;
        }
        return false;
    }

    // An error packet in place of a response: shown, status 3.
    bool refused(const Bytes &rsp) {
        if (rsp.empty() || rsp[0] == kSubsys) return false;
        const uint8_t code = rsp[0];
        const char *why = code == 19 ? "refused (protected path)"
                          : code == 20 ? "bad parameters"
                          : code == 21 ? "bad length"
                          : code == 71 ? "diagnostic access is locked"
                                       : "unexpected response";
        std::fprintf(err, "diag_client: error %u: %s\n", code, why);
        status = 3;
        return true;
    }

    bool no_response() {
        std::fprintf(err, "diag_client: no response within %d ms\n", link.timeout_ms);
        status = 2;
        return false;
    }

    // The response of a subsystem-62 command, at least min bytes long;
    // false (status set, the reason printed) otherwise.
    bool ask(uint16_t cmd, const Bytes &payload, size_t min, Bytes *rsp) {
        const Bytes req = fs_request(cmd, payload);
        attempts = 0;
        bool answered = false;
        while (!answered && attempts < kAttempts) {
            ++attempts;
            if (!link.send(req)) break;
            answered = answer_to(req, rsp);
        }
        if (!answered) return no_response();
        if (refused(*rsp)) return false;
        if (rsp->size() < min) {
            std::fprintf(err, "diag_client: short response (%zu bytes)\n", rsp->size());
            status = 3;
            return false;
        }
        return true;
    }

    // The requests of a pull or push, up to window of them in flight: make
    // gives the request for an offset and the bytes it covers (false: none
    // left); take handles its response and gives the bytes it covered (-1:
    // failed, status set). A response that covers less than its request
    // asked for is an end: asking goes on after it, the requests beyond are
    // forgotten. A time-out sends what is in flight again (each at most
    // kAttempts times) and goes on one request at a time (lossy).
    bool stream(size_t window, const std::function<bool(uint32_t, Bytes *, uint32_t *)> &make,
                const std::function<int64_t(uint32_t, uint32_t, const Bytes &)> &take) {
        std::map<uint32_t, Flight> flying;
        uint32_t next = 0;
        bool more = true;
        int64_t deadline = now_ms() + link.timeout_ms;
        for (;;) {
            while (more && flying.size() < window) {
                Flight f{{}, 0, 1};
                if (!make(next, &f.req, &f.length)) {
                    more = false;
                    break;
                }
                if (!link.send(f.req)) return no_response();
                const uint32_t at = next;
                next += f.length;
                flying.emplace(at, std::move(f));
            }
            if (status != 0) return false;
            if (flying.empty()) return true;
            Bytes p;
            const int64_t left = deadline - now_ms();
            if (left <= 0 || !link.next(int(left), &p)) {
                for (auto &[at, f] : flying) {
                    if (f.sent >= kAttempts || !link.send(f.req)) return no_response();
                    ++f.sent;
                }
                window = 1;
                lossy = true;
                deadline = now_ms() + link.timeout_ms;
                continue;
            }
            uint32_t at = 0;
            const auto it = offset_of(p, &at) ? flying.find(at) : flying.end();
            if (it == flying.end() || !answers(it->second.req, p)) continue;   // the line's other traffic
            deadline = now_ms() + link.timeout_ms;
            if (refused(p)) return false;
            const uint32_t asked = it->second.length;
            flying.erase(it);
            const int64_t covered = take(at, asked, p);
            if (covered < 0) return false;
            if (covered < asked) {
                flying.erase(flying.upper_bound(at), flying.end());
                next = at + uint32_t(covered);
                more = covered != 0;
            }
        }
    }

    void progress(uint64_t done, uint64_t total) {
        if (link.progress) link.progress(done, total);
    }

    bool wire_ok(uint32_t e, const std::string &what) {
        if (e == 0) return true;
        std::fprintf(err, "diag_client: %s: %s\n", what.c_str(), fs_wire_error(e).c_str());
        status = 3;
        return false;
    }

    // A new session: the module closes what an earlier client left open.
    bool hello() {
        Out p;
        for (int i = 0; i < 6; ++i) p.u32(0x100000);
        p.u32(1).u32(1).u32(1).u32(0xFFFFFFFFu);
        Bytes rsp;
        return ask(kHello, p.b, 44, &rsp);
    }

    int ls(const std::string &path) {
        Bytes rsp;
        if (!ask(kOpendir, Out{}.str(path).b, 12, &rsp)) return status;
        const uint32_t handle = u32at(rsp, 4);
        if (!wire_ok(u32at(rsp, 8), path)) return status;
        for (uint32_t seq = 1;; ++seq) {
            if (!ask(kReaddir, Out{}.u32(handle).u32(seq).b, 41, &rsp)) break;
            if (!wire_ok(u32at(rsp, 12), path)) break;
            const std::string name(reinterpret_cast<const char *>(rsp.data() + 40),
                                   strnlen(reinterpret_cast<const char *>(rsp.data() + 40), rsp.size() - 40));
            if (name.empty()) break;
            if (name == "." || name == "..") continue;
            const uint32_t type = u32at(rsp, 16), mode = u32at(rsp, 20), size = u32at(rsp, 24);
            const char t = type == 1 ? 'd' : type == 2 ? 'l' : type == 0 ? '-' : '?';
            std::fprintf(out, "%c %04o %10u %s\n", t, mode & 07777, size, name.c_str());
        }
        Bytes done;
        ask(kClosedir, Out{}.u32(handle).b, 8, &done);
        return status;
    }

    int pull(const std::string &remote, const std::string &local) {
        Bytes rsp;
        uint64_t total = 0;   // for the progress shown: the size now
        if (link.progress) {
            const int before = status;
            if (ask(kStat, Out{}.str(remote).b, 32, &rsp) && u32at(rsp, 4) == 0) total = u32at(rsp, 12);
            status = before;
        }
        if (!ask(kOpen, Out{}.u32(0).u32(0).str(remote).b, 12, &rsp)) return status;
        const uint32_t slot = u32at(rsp, 4);
        if (!wire_ok(u32at(rsp, 8), remote)) return status;
        FILE *f = std::fopen(local.c_str(), "wb");
        if (f == nullptr) {
            std::fprintf(err, "diag_client: cannot write %s: %s\n", local.c_str(), std::strerror(errno));
            status = 1;
        }
        // Answers out of turn (after a request sent again) wait here until
        // the bytes before them came.
        std::map<uint32_t, Bytes> early;
        uint32_t offset = 0;
        const auto write_out = [&](const uint8_t *d, size_t n) {
            if (std::fwrite(d, 1, n, f) == n) {
                offset += uint32_t(n);
                return true;
            }
            std::fprintf(err, "diag_client: %s: short read or write\n", local.c_str());
            status = status ? status : 1;
            return false;
        };
        if (f != nullptr) {
            stream(
                kPullWindow,
                [&](uint32_t at, Bytes *req, uint32_t *length) {
                    *req = fs_request(kRead, Out{}.u32(slot).u32(kChunk).u32(at).b);
                    *length = kChunk;
                    return true;
                },
                [&](uint32_t at, uint32_t, const Bytes &p) -> int64_t {
                    if (p.size() < 20) return no_response(), -1;
                    if (!wire_ok(u32at(p, 16), remote)) return -1;
                    const int32_t n = int32_t(u32at(p, 12));
                    if (n <= 0) return 0;
                    if (p.size() < 20u + uint32_t(n)) {
                        std::fprintf(err, "diag_client: %s: short read or write\n", local.c_str());
                        status = 3;
                        return -1;
                    }
                    if (at != offset) {
                        early[at].assign(p.begin() + 20, p.begin() + 20 + n);
                        return n;
                    }
                    if (!write_out(p.data() + 20, size_t(n))) return -1;
                    for (auto e = early.begin(); e != early.end() && e->first <= offset; e = early.erase(e))
                        if (e->first == offset && !write_out(e->second.data(), e->second.size())) return -1;
                    progress(offset, std::max<uint64_t>(total, offset));
                    return n;
                });
        }
        if (f != nullptr && std::fclose(f) != 0 && status == 0) status = 1;
        Bytes done;
        const int failed = status;
        ask(kClose, Out{}.u32(slot).b, 8, &done);
        status = failed ? failed : status;
        if (status == 0) {
            progress(offset, offset);
            std::fprintf(out, "%s: %u bytes\n", remote.c_str(), offset);
        }
        return status;
    }

    int push(const std::string &local, const std::string &remote) {
        FILE *f = std::fopen(local.c_str(), "rb");
        if (f == nullptr) {
            std::fprintf(err, "diag_client: cannot read %s: %s\n", local.c_str(), std::strerror(errno));
            return status = 1;
        }
        uint64_t total = 0;
        if (std::fseek(f, 0, SEEK_END) == 0) total = uint64_t(std::max(0L, std::ftell(f)));
        std::rewind(f);
        const std::string part = remote + kPushSuffix;
        Bytes rsp;
        // Write only, created, emptied (what an earlier cut push left there too).
        if (!ask(kOpen, Out{}.u32(0x241).u32(0644).str(part).b, 12, &rsp) || !wire_ok(u32at(rsp, 8), part)) {
            std::fclose(f);
            return status;
        }
        const uint32_t slot = u32at(rsp, 4);
        uint32_t offset = 0;   // written, in order
        std::map<uint32_t, uint32_t> early;
        stream(
            kPushWindow,
            [&](uint32_t at, Bytes *req, uint32_t *length) {
                uint8_t buf[kPushChunk];
                const size_t n = std::fread(buf, 1, lossy ? kLossyPushChunk : kPushChunk, f);
                if (n == 0) return false;
                *req = fs_request(kWrite, Out{}.u32(slot).u32(at).bytes(buf, n).b);
                *length = uint32_t(n);
                return true;
            },
            [&](uint32_t at, uint32_t want, const Bytes &p) -> int64_t {
                if (p.size() < 20) return no_response(), -1;
                if (!wire_ok(u32at(p, 16), part)) return -1;
                const uint32_t n = u32at(p, 12);
                if (n != want) {
                    std::fprintf(err, "diag_client: %s: %u of %u bytes written\n", part.c_str(), n, want);
                    status = 3;
                    return -1;
                }
                early[at] = n;
                for (auto e = early.begin(); e != early.end() && e->first == offset; e = early.erase(e))
                    offset += e->second;
                progress(offset, total);
                return n;
            });
        if (std::ferror(f) && status == 0) {
            std::fprintf(err, "diag_client: cannot read %s\n", local.c_str());
            status = 1;
        }
        std::fclose(f);
        if (status == 0 && offset != total) {
            std::fprintf(err, "diag_client: %s changed while it was sent\n", local.c_str());
            status = 1;
        }
        Bytes done;
        // A close sent again after its answer was lost finds the slot free.
        if (ask(kClose, Out{}.u32(slot).b, 8, &done) && !(attempts > 1 && u32at(done, 4) == 9))
            wire_ok(u32at(done, 4), part);
        if (status == 0) {
            // A rename sent again after its answer was lost finds the
            // partial name gone and the target there.
            if (ask(kRename, Out{}.str(part).str(remote).b, 8, &done) &&
                !(attempts > 1 && u32at(done, 4) == 2 && exists(remote)))
                wire_ok(u32at(done, 4), remote);
        }
        if (status != 0) {
            // The target keeps what it held; the partial file goes.
            const int failed = status;
            ask(kUnlink, Out{}.str(part).b, 8, &done);
            status = failed;
            return status;
        }
        progress(total, total);
        std::fprintf(out, "%s: %u bytes\n", remote.c_str(), offset);
        return status;
    }

    bool exists(const std::string &path) {
        Bytes rsp;
        const int before = status;
        const bool there = ask(kStat, Out{}.str(path).b, 32, &rsp) && u32at(rsp, 4) == 0;
        status = before;
        return there;
    }

    int simple(uint16_t cmd, const Bytes &payload, const std::string &what) {
        Bytes rsp;
        if (ask(cmd, payload, 8, &rsp)) wire_ok(u32at(rsp, 4), what);
        return status;
    }

    int stat(const std::string &path) {
        Bytes rsp;
        if (!ask(kStat, Out{}.str(path).b, 32, &rsp) || !wire_ok(u32at(rsp, 4), path)) return status;
        const uint32_t mode = u32at(rsp, 8);
        const char *type = (mode & 0xF000) == 0x4000   ? "directory"
                           : (mode & 0xF000) == 0x8000 ? "file"
                           : (mode & 0xF000) == 0xE000 ? "item file"
                           : (mode & 0xF000) == 0xA000 ? "link"
                                                       : "other";
        std::fprintf(out, "%s: %s, mode %04o, %u bytes, %u links, atime %u, mtime %u, ctime %u\n", path.c_str(),
                     type, mode & 07777, u32at(rsp, 12), u32at(rsp, 16), u32at(rsp, 20), u32at(rsp, 24),
                     u32at(rsp, 28));
        return status;
    }

    int df(const std::string &path) {
        Bytes rsp;
        if (!ask(kStatvfs, Out{}.str(path).b, 48, &rsp) || !wire_ok(u32at(rsp, 4), path)) return status;
        const uint32_t bsize = u32at(rsp, 20), blocks = u32at(rsp, 24), bavail = u32at(rsp, 28),
                       bfree = u32at(rsp, 32);
        std::fprintf(out, "%s: block size %u, %u blocks, %u free, %u available (%" PRIu64 " bytes)\n", path.c_str(),
                     bsize, blocks, bfree, bavail, uint64_t(bavail) * bsize);
        return status;
    }

    int md5(const std::string &path) {
        Bytes rsp;
        if (!ask(kMd5, Out{}.u16(1).str(path).b, 26, &rsp) || !wire_ok(u32at(rsp, 6), path)) return status;
        for (int i = 0; i < 16; ++i) std::fprintf(out, "%02x", rsp[10 + size_t(i)]);
        std::fprintf(out, "  %s\n", path.c_str());
        return status;
    }
};

}  // namespace

Bytes fs_request(uint16_t cmd, const Bytes &payload) {
    Bytes b;
    b.reserve(4 + payload.size());
    b.push_back(kSubsys);
    b.push_back(kFsSubsys);
    b.push_back(uint8_t(cmd));
    b.push_back(uint8_t(cmd >> 8));
    for (uint8_t x : payload) b.push_back(x);
    return b;
}

bool is_fs_command(const std::string &n) {
    return n == "ls" || n == "pull" || n == "push" || n == "rm" || n == "mkdir" || n == "stat" || n == "df" ||
           n == "md5";
}

std::string fs_wire_error(uint32_t e) {
    switch (e) {
    case 0: return "done";
    case 1: return "operation not permitted";
    case 2: return "no such file or directory";
    case 4: return "I/O error (the flash cannot read the data)";
    case 6: return "file exists";
    case 9: return "bad descriptor";
    case 12: return "out of memory";
    case 16: return "busy (a job is pending)";
    case 18: return "not on the same file system";
    case 19: return "no such device";
    case 20: return "not a directory";
    case 21: return "is a directory";
    case 22: return "invalid argument";
    case 24: return "too many open files";
    case 26: return "busy";
    case 28: return "no space left";
    case 29: return "not seekable";
    case 34: return "wrong size";
    case 36: return "name too long";
    case 39: return "directory not empty";
    case 40: return "too many symbolic links";
    case 122: return "quota exceeded";
    case 306: return "sync complete";
    case 0x40000002: return "bad sequence number";
    case 0x40000003: return "bad directory handle";
    case 0x40000006: return "path too long";
    case 0x40000007: return "no free directory slot on the module";
    case 0x40000009: return "no free file slot on the module";
    case 0x4000000B: return "not a NAND device";
    case 0x4000000C: return "bad query kind";
    default: {
        char b[48];
        std::snprintf(b, sizeof b, "error %u", e);
        return b;
    }
    }
}

int fs_command(const std::vector<std::string> &args, const Link &link, FILE *out, FILE *err) {
    if (args.empty() || !is_fs_command(args[0])) return 1;
    const std::string &c = args[0];
    const size_t want = c == "pull" || c == "push" ? 3 : c == "df" ? 1 : 2;
    if (args.size() != want && !(c == "df" && args.size() == 2)) {
        std::fprintf(err, "diag_client: %s takes %s\n", c.c_str(),
                     c == "pull"   ? "REMOTE LOCAL"
                     : c == "push" ? "LOCAL REMOTE"
                     : c == "df"   ? "[PATH]"
                                   : "PATH");
        return 1;
    }
    Run r{link, out, err};
    if (!r.hello()) return r.status;
    if (c == "ls") return r.ls(args[1]);
    if (c == "pull") return r.pull(args[1], args[2]);
    if (c == "push") return r.push(args[1], args[2]);
    if (c == "rm") return r.simple(kUnlink, Out{}.str(args[1]).b, args[1]);
    if (c == "mkdir") return r.simple(kMkdir, Out{}.u16(0755).str(args[1]).b, args[1]);
    if (c == "stat") return r.stat(args[1]);
    if (c == "df") return r.df(args.size() == 2 ? args[1] : "/");
    return r.md5(args[1]);
}

// Each response is queued as its request goes; a request without one finds
// nothing on the line.
int fs_command(const std::vector<std::string> &args, const Exchange &exchange, FILE *out, FILE *err) {
    std::deque<Bytes> answered;
    Link link;
    link.send = [&](const Bytes &req) {
        Bytes rsp;
        if (exchange(req, &rsp)) answered.push_back(std::move(rsp));
        return true;
    };
    link.next = [&](int, Bytes *p) {
        if (answered.empty()) return false;
        *p = std::move(answered.front());
        answered.pop_front();
        return true;
    };
    return fs_command(args, link, out, err);
}

}  // namespace diag_client
