// Packing a host directory tree: the module's own file system, mounted on
// an in-memory NAND of the module's geometry, filled and streamed out.
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "fs_device_testing.h"
#include "fs_efs2.h"
#include "fs_factory_reader.h"
#include "fs_image.h"
#include "fs_vnode.h"

namespace fs_image {

namespace {

namespace fsys = std::filesystem;

// A name in a directory as a lookup state; holds its references.
struct Name {
    // Declared ahead of s, because s.name points into this string's buffer and must not outlive
    // it.
    std::string name;
    fs_lookup_state s = {};
    // Takes its own reference on dir, so the directory stays held for as long as the lookup state
    // refers to it. The destructor gives it back.
    Name(fs_vnode *dir, const std::string &n) : name(n) {
        s.dir = dir;
        vnode_ref(dir);
        s.name = name.c_str();
        s.name_length = uint32_t(name.size());
    }
    ~Name() {
        // An operation that finds or makes a vnode leaves it in s.found, and this object then owns
        // that reference. Callers that use s.found must keep the Name alive.
        if (s.found != nullptr) vnode_release(s.found);
        vnode_release(s.dir);
    }
    // A copy would release both references twice, and its s.name would still point into the other
    // object's string.
    Name(const Name &) = delete;
    Name &operator=(const Name &) = delete;
};

// Drops the sign of r, so -28 and 28 both read "error 28".
std::string error_of(const std::string &what, const fsys::path &p, int32_t r) {
    return what + " " + p.string() + ": error " + std::to_string(r < 0 ? -r : r);
}

// The host file is opened before anything is created, so an unreadable source leaves no entry
// behind.
bool copy_file(fs_vnode *dir, const fsys::path &from, const std::string &name, uint32_t mode, std::string *message) {
    std::ifstream in(from, std::ios::binary);
    if (!in) {
        *message = "cannot read " + from.string();
        return false;
    }
    Name n(dir, name);
    const int32_t r = dir->ops->create(&n.s, mode);
    if (r != 0 || n.s.found == nullptr) {
        *message = error_of("cannot create", from, r);
        return false;
    }
    // Borrowed from n, which releases it when the function returns; no release is needed here.
    fs_vnode *f = n.s.found;
    std::vector<char> buf(16 * 2048);
    uint64_t at = 0;
    while (in) {
        // The last read usually comes up short and fails the stream, but gcount still tells how
        // much arrived, so that tail is written before the loop tests the stream again. A file of
        // 40000 bytes goes as 32768 and then 7232; an empty one makes a single pass that writes
        // nothing.
        in.read(buf.data(), std::streamsize(buf.size()));
        const size_t got = size_t(in.gcount());
        size_t done = 0;
        while (done < got) {
            // A write may take fewer bytes than offered, so offset and buffer both move on by what
            // was taken. A result of 0 counts as a failure, since the loop would otherwise never
            // end.
            const int32_t w = f->ops->write(f, at + done, buf.data() + done, uint32_t(got - done), 0);
            if (w <= 0) {
                *message = error_of("cannot write", from, w) + " (the file system is full?)";
                return false;
            }
            done += size_t(w);
        }
        at += got;
    }
    return true;
}

// Recurses depth first: a directory is made, looked up and filled before its next sibling. The
// first failure ends the whole copy, with its reason in *message.
bool copy_tree(fs_vnode *dir, const fsys::path &from, std::string *message) {
    std::vector<fsys::directory_entry> entries;
    std::error_code ec;
    for (const auto &e : fsys::directory_iterator(from, ec)) entries.push_back(e);
    if (ec) {
        *message = "cannot list " + from.string() + ": " + ec.message();
        return false;
    }
    // The order of directory_iterator is unspecified. Sorting makes the order of creation depend
    // on the names alone.
    std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) { return a.path() < b.path(); });
    for (const fsys::directory_entry &e : entries) {
        const std::string name = e.path().filename().string();
        struct stat st;
        // lstat does not follow links, so a symbolic link is copied as a link and not as the file
        // or tree it points to.
        if (lstat(e.path().c_str(), &st) != 0) {
            *message = "cannot read " + e.path().string();
            return false;
        }
        // Keeps the permission, set-id and sticky bits and drops the file type.
        const uint32_t mode = st.st_mode & 07777;
        if (S_ISDIR(st.st_mode)) {
            {
                // The scope ends this lookup state before a fresh one looks the new directory up,
                // so nothing here relies on what mkdir leaves in s.found.
                Name n(dir, name);
                const int32_t r = dir->ops->mkdir(&n.s, mode);
                if (r != 0) {
                    *message = error_of("cannot make directory", e.path(), r);
                    return false;
                }
            }
            Name n(dir, name);
            if (dir->ops->lookup(&n.s) != 0 || n.s.found == nullptr) {
                *message = "cannot find the directory made for " + e.path().string();
                return false;
            }
            // n holds the child directory's reference throughout the recursion.
            if (!copy_tree(n.s.found, e.path(), message)) return false;
        } else if (S_ISREG(st.st_mode)) {
            if (!copy_file(dir, e.path(), name, mode, message)) return false;
        } else if (S_ISLNK(st.st_mode)) {
            const std::string target = fsys::read_symlink(e.path(), ec).string();
            Name n(dir, name);
            // A link that cannot be read on the host is given -1 and takes the same error path as
            // a failed symlink.
            const int32_t r = ec ? -1 : dir->ops->symlink(&n.s, target.c_str());
            if (r != 0) {
                *message = error_of("cannot make symbolic link", e.path(), r);
                return false;
            }
        } else {
            *message = e.path().string() + ": neither a directory, a regular file nor a symbolic link";
            return false;
        }
    }
    return true;
}

// The blocks of "0:EFS2APPS" on the module's part.
uint32_t partition_blocks() {
    const sim_nand::Geometry g;
    // An entry of length kToEnd gets what remains of the part: starting at block 352 of 512, it
    // has 160 blocks. A table without the entry yields 0.
    for (const sim_nand::Partition &p : sim_nand::project_partitions())
        if (strcmp(p.name, "0:EFS2APPS") == 0) return p.length == sim_nand::kToEnd ? g.blocks - p.first_block : p.length;
    return 0;
}

}  // namespace

int pack(const std::string &dir, std::vector<uint8_t> *image, std::string *message) {
    std::error_code ec;
    if (!fsys::is_directory(dir, ec)) {
        *message = dir + " is not a directory";
        return -1;
    }
    fs_device_testing::Options o;
    // The in-memory NAND gets exactly the partition's size, since write() refuses an image whose
    // block count differs from that of its target.
    o.blocks = partition_blocks();
    bool ok = false;
    fs_device_testing::run(o, [&](fs_device_testing::Fixture &) {
        // The order matters: the vnode layer is reset, then the file system type registered, then
        // mounted by that name. An early return from the lambda leaves ok false, which makes pack
        // fail.
        fs_vnode_reset();
        efs2_register();
        if (fs_mount_root("EFS2", nullptr) != 0) {
            *message = "the file system does not mount on the in-memory NAND";
            return;
        }
        fs_vnode *root = fs_root_vnode();
        ok = copy_tree(root, dir, message);
        if (ok) {
            image->clear();
            // The request carries the position of the stream from one call to the next, so it is
            // zeroed once and then left to raw_read.
            fs_factory_request r = {};
            uint8_t chunk[FS_FACTORY_CHUNK];
            for (;;) {
                if (root->ops->raw_read(root, &r, chunk) != 0) {
                    *message = "the file system's raw read failed";
                    ok = false;
                    break;
                }
                // The state coming back to FS_FACTORY_HEADER marks the end, and the chunk of that
                // call is not part of the image. The test therefore stands before the append.
                if (r.state == FS_FACTORY_HEADER) break;
                image->insert(image->end(), chunk, chunk + sizeof chunk);
            }
        }
        // Given back on success and failure alike, while the fixture and its NAND still exist.
        vnode_release(root);
    });
    if (ok) *message = "packed " + dir + ": " + std::to_string(image->size()) + " bytes";
    return ok ? 0 : -1;
}

int pack_file(const std::string &dir, const std::string &image_path, std::string *message) {
    // The image is complete in memory before the output is opened, so a failed pack does not
    // truncate a file already at image_path.
    std::vector<uint8_t> image;
    if (pack(dir, &image, message) != 0) return -1;
    std::ofstream out(image_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(image.data()), std::streamsize(image.size()));
    // Closing flushes the buffered tail, so the test below also catches an error that appears only
    // then.
    out.close();
    if (!out) {
        *message = "cannot write " + image_path;
        return -1;
    }
    return 0;
}

}  // namespace fs_image
