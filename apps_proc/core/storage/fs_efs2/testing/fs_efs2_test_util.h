// EFS2 mounted at the root over the real page manager on the NAND model,
// and what its tests share: a name looked up in a directory as a lookup
// state, paths walked from the root, files written and read whole, stat
// and statvfs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fs_device_testing.h"
#include "fs_efs2.h"
#include "fs_vnode.h"

namespace efs2_testing {

using Bytes = std::string;

// A mount of the file system on the flash of the running fixture: a
// fresh partition is formatted, a used one mounted.
struct Fs {
    fs_vnode *root = nullptr;
    int32_t mounted = -1;

    Fs() {
        fs_malloc_open();
        fs_vnode_reset();
        efs2_register();
        mounted = fs_mount_root("EFS2", nullptr);
        if (mounted == 0) root = fs_root_vnode();
    }
    ~Fs() {
        if (root != nullptr) vnode_release(root);
    }
    Fs(const Fs &) = delete;
    Fs &operator=(const Fs &) = delete;
};

// name in dir as a lookup state: found when it exists. Holds its
// references until it goes.
struct Name {
    Bytes name;
    fs_lookup_state s = {};
    int32_t looked = 0;

    Name(fs_vnode *dir, const Bytes &n) : name(n) {
        s.dir = dir;
        vnode_ref(dir);
        s.name = name.c_str();
        s.name_length = uint32_t(name.size());
        looked = dir->ops->lookup(&s);
    }
    ~Name() {
        if (s.found != nullptr) vnode_release(s.found);
        vnode_release(s.dir);
    }
    Name(const Name &) = delete;
    Name &operator=(const Name &) = delete;
    fs_vnode *found() const { return s.found; }
};

// The node at a path of names below dir (no links followed): referenced,
// or null.
inline fs_vnode *walk(fs_vnode *dir, const Bytes &path) {
    vnode_ref(dir);
    fs_vnode *cur = dir;
    size_t at = 0;
    while (at < path.size()) {
        size_t slash = path.find('/', at);
        if (slash == Bytes::npos) slash = path.size();
        Name n(cur, path.substr(at, slash - at));
        vnode_release(cur);
        cur = n.found();
        if (cur == nullptr) return nullptr;
        vnode_ref(cur);
        at = slash + 1;
    }
    return cur;
}

// A referenced vnode released at scope end.
struct Ref {
    fs_vnode *v;
    explicit Ref(fs_vnode *p) : v(p) {}
    ~Ref() {
        if (v != nullptr) vnode_release(v);
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    fs_vnode *operator->() const { return v; }
    explicit operator bool() const { return v != nullptr; }
};

inline efs_stat_info stat_of(fs_vnode *v) {
    efs_stat_info st = {};
    EXPECT_EQ(v->ops->getstat(v, &st), 0);
    return st;
}

inline efs_statvfs_info statvfs_of(fs_vnode *v) {
    efs_statvfs_info st = {};
    EXPECT_EQ(v->ops->statvfs(v, &st), 0);
    return st;
}

inline uint32_t free_pages(fs_vnode *v) { return statvfs_of(v).f_bfree; }

// Creates name in dir as a file (an item at first): its vnode, referenced.
inline fs_vnode *create(fs_vnode *dir, const Bytes &name, uint32_t mode = 0644) {
    Name n(dir, name);
    if (n.s.dir->ops->create(&n.s, mode) != 0) return nullptr;
    fs_vnode *v = n.s.found;
    n.s.found = nullptr;
    return v;
}

inline int32_t mkdir(fs_vnode *dir, const Bytes &name, uint32_t mode = 0755) {
    Name n(dir, name);
    return dir->ops->mkdir(&n.s, mode);
}

// Writes all of data at position in calls of at most f_maxwrite bytes:
// the bytes written, or the first error.
inline int64_t write_all(fs_vnode *v, uint64_t position, const Bytes &data) {
    size_t done = 0;
    while (done < data.size()) {
        const int32_t r = v->ops->write(v, position + done, data.data() + done, uint32_t(data.size() - done), 0);
        if (r < 0) return r;
        if (r == 0) break;
        done += size_t(r);
    }
    return int64_t(done);
}

inline Bytes read_all(fs_vnode *v, uint64_t position, size_t count) {
    Bytes out;
    std::vector<char> buf(65536);
    while (out.size() < count) {
        const int32_t r = v->ops->read(v, position + out.size(), buf.data(), uint32_t(std::min(buf.size(), count - out.size())));
        if (r <= 0) break;
        out.append(buf.data(), size_t(r));
    }
    return out;
}

inline Bytes pattern(size_t n, uint32_t seed = 1) {
    Bytes b(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char &c : b) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return b;
}

// The names of a directory other than "." and "..", sorted.
inline std::vector<Bytes> names(fs_vnode *dir);

// The names of a directory in the iterator's order.
inline std::vector<Bytes> list(fs_vnode *dir) {
    std::vector<Bytes> names;
    void *h = dir->ops->opendir(dir);
    if (h == nullptr) return names;
    efs_dir_entry e;
    while (dir->ops->readdir(dir, h, &e) == 0) names.emplace_back(e.d_name);
    dir->ops->closedir(dir, h);
    return names;
}

inline std::vector<Bytes> names(fs_vnode *dir) {
    std::vector<Bytes> n;
    for (Bytes &e : list(dir))
        if (e != "." && e != "..") n.push_back(std::move(e));
    std::sort(n.begin(), n.end());
    return n;
}

}  // namespace efs2_testing
