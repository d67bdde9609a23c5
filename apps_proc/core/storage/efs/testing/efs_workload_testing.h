// A seeded file workload through the public file calls, with its own model
// of the tree, for the power-loss campaign (fs_powerloss), the benchmarks
// and the damaged-image fuzz target:
//
//   efs_workload::Workload w = efs_workload::generate(seed, 120);
//   efs_workload::Runner run;
//   for (size_t i = 0; i < w.ops.size(); ++i) run.apply(w.ops[i]);   // on the chip
//   efs_workload::Tree t = w.model_after(w.ops.size());             // what must be there
//   std::string why;
//   bool same = efs_workload::matches(efs_workload::read_tree(), t, &why);
//
// Every op is one public call, so "the calls that returned" is a prefix of
// the list. Settings files are rewritten with efs_put, item files grow past
// the item size, a large file is written in 16 KiB calls and later
// truncated to 0, files are renamed over others, directories come and go.
// Everything lives under kRoot.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "efs.h"

namespace efs_workload {

constexpr const char *kRoot = "/t";
constexpr uint32_t kItemMax = 128;   // larger: a file with data pages

enum class Kind : uint8_t { Mkdir, Rmdir, Put, Open, Write, Close, Truncate, Rename, Unlink, Sync };

struct Op {
    Kind kind;
    std::string path, path2;   // rename: from path to path2
    uint32_t flags = 0;        // open, put
    uint32_t size = 0;         // write/put bytes, truncate length
    uint32_t fill = 0;         // the bytes' seed
};

struct Node {
    bool dir = false;
    std::string data;
};
using Tree = std::map<std::string, Node>;   // full path -> node, kRoot included

inline uint32_t mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return uint32_t(s >> 16);
    }
    uint32_t below(uint32_t n) { return n == 0 ? 0 : next() % n; }
    bool chance(uint32_t percent) { return below(100) < percent; }
};

// The bytes an op writes: the same for the same fill anywhere.
inline std::string bytes(uint32_t fill, uint32_t n) {
    std::string b(n, '\0');
    uint32_t x = mix(fill + 1);
    for (uint32_t i = 0; i < n; ++i) {
        if ((i & 3) == 0) x = mix(x + i);
        b[i] = char(x >> ((i & 3) * 8));
    }
    return b;
}

inline std::string parent_of(const std::string &p) { return p.substr(0, p.rfind('/')); }

// What an op does to the tree (the generator only makes ops that succeed).
// fds: the open file's path and position, by the single descriptor slot.
struct FdModel {
    std::string path;
    uint32_t position = 0;
    bool append = false;
    bool open = false;
};

inline void apply(Tree &t, FdModel &fd, const Op &op) {
    switch (op.kind) {
    case Kind::Mkdir: t[op.path] = Node{true, {}}; break;
    case Kind::Rmdir: t.erase(op.path); break;
    case Kind::Put: t[op.path] = Node{false, bytes(op.fill, op.size)}; break;
    case Kind::Open:
        fd = FdModel{op.path, 0, (op.flags & EFS_O_APPEND) != 0, true};
        if ((op.flags & EFS_O_TRUNC) || t.find(op.path) == t.end()) t[op.path] = Node{false, {}};
        break;
    case Kind::Write: {
        std::string &d = t[fd.path].data;
        if (fd.append) fd.position = uint32_t(d.size());
        const std::string b = bytes(op.fill, op.size);
        if (d.size() < fd.position + b.size()) d.resize(fd.position + b.size(), '\0');
        d.replace(fd.position, b.size(), b);
        fd.position += uint32_t(b.size());
        break;
    }
    case Kind::Close: fd = FdModel{}; break;
    case Kind::Truncate: t[op.path].data.resize(op.size, '\0'); break;
    case Kind::Rename: {
        Node n = t[op.path];
        t.erase(op.path);
        t[op.path2] = n;
        break;
    }
    case Kind::Unlink: t.erase(op.path); break;
    case Kind::Sync: break;
    }
}

struct Workload {
    std::vector<Op> ops;
    // The tree once the first n ops have returned.
    Tree model_after(size_t n) const {
        Tree t;
        FdModel fd;
        for (size_t i = 0; i < n && i < ops.size(); ++i) apply(t, fd, ops[i]);
        return t;
    }
};

inline std::vector<std::string> files_in(const Tree &t) {
    std::vector<std::string> out;
    for (const auto &[p, n] : t)
        if (!n.dir) out.push_back(p);
    return out;
}

inline std::vector<std::string> dirs_in(const Tree &t) {
    std::vector<std::string> out;
    for (const auto &[p, n] : t)
        if (n.dir) out.push_back(p);
    return out;
}

inline bool empty_dir(const Tree &t, const std::string &d) {
    auto it = t.upper_bound(d);
    return it == t.end() || it->first.compare(0, d.size() + 1, d + "/") != 0;
}

// About `count` calls (a file's open, writes and close are generated
// together); `big` bounds the large file's size in 16 KiB writes.
inline Workload generate(uint32_t seed, uint32_t count, uint32_t big = 24) {
    Workload w;
    Rng r(seed);
    Tree t;
    FdModel fd;
    auto push = [&](Op op) {
        apply(t, fd, op);
        w.ops.push_back(std::move(op));
    };
    push(Op{Kind::Mkdir, kRoot});
    push(Op{Kind::Mkdir, std::string(kRoot) + "/cfg"});
    uint32_t names = 0;
    while (w.ops.size() < count) {
        const uint32_t pick = r.below(100);
        const std::vector<std::string> files = files_in(t), dirs = dirs_in(t);
        const std::string dir = dirs[r.below(uint32_t(dirs.size()))];
        if (pick < 14) {
            // A settings file rewritten whole.
            push(Op{Kind::Put, std::string(kRoot) + "/cfg/s" + std::to_string(r.below(5)), "", EFS_O_CREAT,
                    8 + r.below(100), r.next()});
        } else if (pick < 24) {
            // An item file that grows: past the item size it becomes a file.
            const std::string p = std::string(kRoot) + "/cfg/item" + std::to_string(r.below(3));
            const auto it = t.find(p);
            const uint32_t now = it == t.end() ? 0 : uint32_t(it->second.data.size());
            const uint32_t size = now >= 400 ? 20 : now + 20 + r.below(60);
            push(Op{Kind::Put, p, "", EFS_O_CREAT, size, r.next()});
        } else if (pick < 40) {
            // A new (or rewritten) file in a few writes.
            const std::string p = files.empty() || r.chance(60) ? dir + "/f" + std::to_string(names++)
                                                                 : files[r.below(uint32_t(files.size()))];
            push(Op{Kind::Open, p, "", EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC});
            for (uint32_t k = 1 + r.below(3); k > 0; --k)
                push(Op{Kind::Write, "", "", 0, 1 + r.below(r.chance(30) ? 9000 : 2500), r.next()});
            push(Op{Kind::Close});
        } else if (pick < 50 && !files.empty()) {
            // An append.
            const std::string p = files[r.below(uint32_t(files.size()))];
            push(Op{Kind::Open, p, "", EFS_O_WRONLY | EFS_O_APPEND});
            for (uint32_t k = 1 + r.below(2); k > 0; --k)
                push(Op{Kind::Write, "", "", 0, 1 + r.below(3000), r.next()});
            push(Op{Kind::Close});
        } else if (pick < 55) {
            // The large file: written, or truncated to 0.
            const std::string p = std::string(kRoot) + "/big";
            const auto it = t.find(p);
            if (it != t.end() && !it->second.data.empty() && r.chance(60)) {
                push(Op{Kind::Truncate, p, "", 0, 0});
            } else {
                push(Op{Kind::Open, p, "", EFS_O_WRONLY | EFS_O_CREAT | EFS_O_APPEND});
                for (uint32_t k = 4 + r.below(big); k > 0; --k) push(Op{Kind::Write, "", "", 0, 16384, r.next()});
                push(Op{Kind::Close});
            }
        } else if (pick < 63 && !files.empty()) {
            const std::string p = files[r.below(uint32_t(files.size()))];
            const uint32_t size = uint32_t(t[p].data.size());
            push(Op{Kind::Truncate, p, "", 0, r.chance(70) ? r.below(size + 1) : size + r.below(5000)});
        } else if (pick < 73 && !files.empty()) {
            // A rename: to a fresh name or over another file.
            const std::string from = files[r.below(uint32_t(files.size()))];
            std::string to = dir + "/r" + std::to_string(names++);
            if (files.size() > 1 && r.chance(40)) to = files[r.below(uint32_t(files.size()))];
            if (to != from && to.rfind(from + "/", 0) != 0) push(Op{Kind::Rename, from, to});
        } else if (pick < 81 && !files.empty()) {
            push(Op{Kind::Unlink, files[r.below(uint32_t(files.size()))]});
        } else if (pick < 88) {
            if (dirs.size() < 8) push(Op{Kind::Mkdir, dir + "/d" + std::to_string(names++)});
        } else if (pick < 94) {
            for (const std::string &d : dirs)
                if (d != kRoot && d != std::string(kRoot) + "/cfg" && empty_dir(t, d)) {
                    push(Op{Kind::Rmdir, d});
                    break;
                }
        } else {
            push(Op{Kind::Sync, "/"});
        }
    }
    if (fd.open) push(Op{Kind::Close});
    return w;
}

inline const char *kind_name(Kind k) {
    switch (k) {
    case Kind::Mkdir: return "mkdir";
    case Kind::Rmdir: return "rmdir";
    case Kind::Put: return "put";
    case Kind::Open: return "open";
    case Kind::Write: return "write";
    case Kind::Close: return "close";
    case Kind::Truncate: return "truncate";
    case Kind::Rename: return "rename";
    case Kind::Unlink: return "unlink";
    case Kind::Sync: return "sync";
    }
    return "?";
}

inline std::string describe(const Op &op) {
    std::string s = kind_name(op.kind);
    if (!op.path.empty()) s += " " + op.path;
    if (!op.path2.empty()) s += " -> " + op.path2;
    if (op.kind == Kind::Write || op.kind == Kind::Put || op.kind == Kind::Truncate)
        s += " " + std::to_string(op.size);
    return s;
}

// Runs ops on the chip's file system, one call each.
class Runner {
public:
    ~Runner() { close_open(); }
    // Closes the file a cut-short list of calls left open.
    void close_open() {
        if (fd_ >= 0) efs_close(fd_);
        fd_ = -1;
    }
    // The call's result: 0 (or the bytes written) on success, -errno else.
    int64_t apply(const Op &op) {
        int64_t r = -1;
        switch (op.kind) {
        case Kind::Mkdir: r = efs_mkdir(op.path.c_str(), 0755); break;
        case Kind::Rmdir: r = efs_rmdir(op.path.c_str()); break;
        case Kind::Put: {
            const std::string b = bytes(op.fill, op.size);
            r = efs_put(op.path.c_str(), b.data(), uint32_t(b.size()), op.flags, 0644);
            break;
        }
        case Kind::Open:
            fd_ = efs_open(op.path.c_str(), op.flags, 0644);
            r = fd_ < 0 ? -1 : 0;
            break;
        case Kind::Write: {
            const std::string b = bytes(op.fill, op.size);
            r = efs_write(fd_, b.data(), uint32_t(b.size()));
            if (r >= 0 && r != int64_t(b.size())) return -100000 - r;   // short: not what the model does
            if (r >= 0) r = 0;
            break;
        }
        case Kind::Close:
            r = efs_close(fd_);
            fd_ = -1;
            break;
        case Kind::Truncate: r = efs_truncate(op.path.c_str(), int32_t(op.size)); break;
        case Kind::Rename: r = efs_rename(op.path.c_str(), op.path2.c_str()); break;
        case Kind::Unlink: r = efs_unlink(op.path.c_str()); break;
        case Kind::Sync: r = efs_sync(op.path.c_str()); break;
        }
        return r < 0 ? -int64_t(efs_errno) : r;
    }

private:
    int fd_ = -1;
};

// A file's bytes, or false.
inline bool read_whole(const std::string &path, std::string *out) {
    out->clear();
    const int fd = efs_open(path.c_str(), EFS_O_RDONLY, 0);
    if (fd < 0) return false;
    char buf[4096];
    bool ok = true;
    for (;;) {
        const int32_t n = efs_read(fd, buf, sizeof buf);
        if (n < 0) ok = false;
        if (n <= 0) break;
        out->append(buf, size_t(n));
    }
    return efs_close(fd) == 0 && ok;
}

// The tree under root as the file system shows it (empty when root is
// missing); a node it cannot read is named in *error.
inline Tree read_tree(std::string *error = nullptr, const std::string &root = kRoot) {
    Tree t;
    efs_stat_info st;
    if (efs_stat(root.c_str(), &st) != 0) return t;
    std::vector<std::string> todo{root};
    t[root] = Node{true, {}};
    while (!todo.empty()) {
        const std::string d = todo.back();
        todo.pop_back();
        EFSDIR *dir = efs_opendir(d.c_str());
        if (dir == nullptr) {
            if (error) *error += "cannot list " + d + "; ";
            continue;
        }
        std::vector<std::string> names;
        while (efs_dir_entry *e = efs_readdir(dir)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        efs_closedir(dir);
        for (const std::string &n : names) {
            const std::string p = (d == "/" ? "" : d) + "/" + n;
            if (efs_lstat(p.c_str(), &st) != 0) {
                if (error) *error += "cannot stat " + p + "; ";
                continue;
            }
            if ((st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR) {
                t[p] = Node{true, {}};
                todo.push_back(p);
            } else {
                Node node;
                if (!read_whole(p, &node.data) && error) *error += "cannot read " + p + "; ";
                if (node.data.size() != st.st_size && error)
                    *error += p + " reads " + std::to_string(node.data.size()) + " bytes of its size " +
                              std::to_string(st.st_size) + "; ";
                t[p] = node;
            }
        }
    }
    return t;
}

// The first difference between what is there and what should be.
inline std::string difference(const Tree &have, const Tree &want) {
    for (const auto &[p, n] : want) {
        const auto it = have.find(p);
        if (it == have.end()) return p + " missing";
        if (it->second.dir != n.dir) return p + (n.dir ? " is not a directory" : " is a directory");
        if (it->second.data.size() != n.data.size())
            return p + " has " + std::to_string(it->second.data.size()) + " bytes, not " +
                   std::to_string(n.data.size());
        if (it->second.data != n.data) {
            size_t i = 0;
            while (it->second.data[i] == n.data[i]) ++i;
            return p + " differs at byte " + std::to_string(i);
        }
    }
    for (const auto &[p, n] : have)
        if (want.find(p) == want.end()) return p + " should not be there";
    return "";
}

}  // namespace efs_workload
