// The modem's remote file get and put service and its file store.
#include <ctype.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "modem_efs.h"
#include "sim_control.h"
#include "zvmi_service_ids.h"

namespace modem_svc {

namespace {

// Serves get and put requests on a set of small files held in memory, keyed by absolute path in
// files_. Requests, console commands and direct calls all work on that map under mu_, and
// lock-free steps such as disk writes and callbacks use copies taken from it. Once set_store_dir
// has succeeded, each later write is also saved to a directory, one flat file per path. A write to
// the IMEI item that decodes properly is passed to a listener. A mode setting makes the service
// answer with a chosen errno, omit the data or withdraw altogether.
constexpr uint8_t kManualSearchOn = 1, kFeatureControl = 0, kNv5153 = 0, kAutoselectOff = 0;
constexpr const char *kImeiItem = "/nvm/num/550";

// {u16 count, bytes}: the bytes, or nothing when the count overruns the item.
std::optional<std::vector<uint8_t>> counted(const Tlv *t) {
    if (t == nullptr || t->value.size() < 2) return std::nullopt;
    // The count is sent low byte first: bytes 05 01 mean 5 + 256 = 261.
    const size_t n = size_t(t->value[0]) | size_t(t->value[1]) << 8;
    // The count must match exactly, so leftover bytes are refused as well as missing ones.
    if (n != t->value.size() - 2) return std::nullopt;
    return std::vector<uint8_t>(t->value.begin() + 2, t->value.end());
}

// Writes the layout that counted() reads: 300 bytes get the count 2C 01. The count has 16 bits, so
// the caller must keep the data below 65,536 bytes.
Tlvs counted_tlv(uint8_t type, const std::vector<uint8_t> &bytes) {
    std::vector<uint8_t> v = {uint8_t(bytes.size()), uint8_t(bytes.size() >> 8)};
    v.insert(v.end(), bytes.begin(), bytes.end());
    return Tlvs().add(type, v.data(), v.size());
}

// The path of a request: its bytes end with the one zero, 1..1,023
// characters before it.
std::optional<std::string> path_of(const Request &req, int32_t *err) {
    // *err is set to kEINVAL before the checks and stays so even on success. Callers must look at
    // the returned path first and set err themselves when there is one.
    const auto bytes = counted(req.tlv(ZVMI_EFS_TLV_PATH));
    *err = EfsService::kEINVAL;
    // Two bytes is the least that can hold one character and the ending zero.
    if (!bytes || bytes->size() < 2 || bytes->back() != 0) return std::nullopt;
    const std::string p(bytes->begin(), bytes->end() - 1);
    // A zero inside the path would make it end early for code that reads it as a C string, so it
    // is refused.
    if (p.find('\0') != std::string::npos) return std::nullopt;
    if (p.size() >= ZVMI_EFS_PATH_MAX) {
        *err = EfsService::kENAMETOOLONG;
        return std::nullopt;
    }
    return p;
}

// A stored file's name in the store directory: the path with every byte
// other than letters, digits, '.', '_' and '-' as %XX.
std::string escaped(const std::string &path) {
    // "/nvm/num/550" becomes "%2Fnvm%2Fnum%2F550", which keeps every file in one directory without
    // subdirectories. A percent sign becomes %25, so unescaped() can restore the exact path.
    std::string out;
    // The unsigned type keeps bytes above 127 valid for isalnum and makes them print as two hex
    // digits, which with the percent sign and ending zero fill hex exactly.
    for (unsigned char c : path) {
        if (isalnum(c) || c == '.' || c == '_' || c == '-') {
            out += char(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::optional<std::string> unescaped(const std::string &name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            out += name[i];
            continue;
        }
        unsigned v = 0;
        // Two characters must follow the percent sign: in "a%2" it is at index 1 of 3, and 1 + 2
        // >= 3 refuses the name.
        if (i + 2 >= name.size() || sscanf(name.substr(i + 1, 2).c_str(), "%2x", &v) != 1) return std::nullopt;
        out += char(v);
        i += 2;
    }
    return out;
}

}  // namespace

// Packs 15 digits into 9 bytes: the length 8, the first digit above a low nibble of A, then pairs
// with the earlier digit in the low nibble. "123456789012345" gives 08 1A 32 54 76 98 10 32 54.
// Any other length or a non-digit gives an empty item.
std::vector<uint8_t> imei_item(const std::string &d) {
    if (d.size() != 15 || d.find_first_not_of("0123456789") != std::string::npos) return {};
    std::vector<uint8_t> out = {0x08, uint8_t((d[0] - '0') << 4 | 0xA)};
    for (size_t i = 1; i < 15; i += 2) out.push_back(uint8_t((d[i] - '0') | (d[i + 1] - '0') << 4));
    return out;
}

// Undoes imei_item and returns an empty string for anything that does not have its form.
std::string imei_of_item(const std::vector<uint8_t> &item) {
    if (item.size() != 9 || item[0] != 0x08 || (item[1] & 0x0F) != 0xA) return {};
    std::string d(1, char('0' + (item[1] >> 4)));
    for (size_t i = 2; i < 9; ++i) {
        d += char('0' + (item[i] & 0x0F));
        d += char('0' + (item[i] >> 4));
    }
    // A nibble above 9 turns into a character past '9', such as 12 into '<', so this one search
    // rejects all bad nibbles.
    return d.find_first_not_of("0123456789") == std::string::npos ? d : std::string();
}

// Registering does not report the current IMEI; the listener hears of it at the next valid write
// or set_store_dir. It is called without mu_ held, so it may call back into this class.
void EfsService::set_imei_listener(std::function<void(const std::string &)> listener) {
    std::lock_guard<std::mutex> g(mu_);
    imei_listener_ = std::move(listener);
}

// Makes "nvm/num/550" and "/nvm/num/550" the same key, and turns an empty path into "/". Nothing
// else is rewritten, so other spellings stay separate keys.
std::string EfsService::normal(const std::string &path) { return path.empty() || path[0] != '/' ? "/" + path : path; }

EfsService::EfsService(modem_router::RouterFar &router, const std::string &imei) {
    // The map is filled without the lock because the Service, and with it the first request, does
    // not exist yet. An IMEI that is not 15 digits leaves this item empty.
    files_[kImeiItem] = imei_item(imei);
    files_["/nvm/num/5153"] = {kNv5153};
    files_["/nv/item_files/modem/nas/conn_mode_manual_search"] = {kManualSearchOn};
    files_["/nv/item_files/gps/cgps/ulp/tle/gnss_vornt_feature_control"] = {kFeatureControl};
    files_["/nv/item_files/mcfg/mcfg_autoselect_by_uim"] = {kAutoselectOff};
    ServiceDef def;
    def.name = "efs";
    def.service_id = ZVMI_EFS_SERVICE_ID;
    def.idl_version = ZVMI_EFS_IDL_MAJOR;
    def.instance = ZVMI_EFS_INSTANCE;
    def.messages = {
        {ZVMI_EFS_GET_REQ,
         [this](Service &, const Request &req, Reply reply) {
             int32_t err = 0;
             const std::optional<std::string> p = path_of(req, &err);
             // Without a size field the client gets as much as one answer may carry.
             uint32_t want = ZVMI_EFS_DATA_MAX;
             const Tlv *size = req.tlv(ZVMI_EFS_TLV_SIZE);
             if (size != nullptr && !get_u32(size, &want)) {
                 reply.fail(kErrMalformed);
                 return;
             }
             std::unique_lock<std::mutex> g(mu_);
             ++requests_;
             // The chosen errno overrides a path error too, so in this mode every well-formed get
             // is answered alike.
             if (mode_ == Mode::errno_answer) err = errno_;
             else if (p) err = 0;
             // The lock is released before each reply, so that sending never runs under mu_.
             if (!p || mode_ == Mode::errno_answer) {
                 g.unlock();
                 reply.ok(Tlvs().u32(ZVMI_EFS_TLV_ERRNO, uint32_t(err)));
                 return;
             }
             auto f = files_.find(normal(*p));
             if (f == files_.end()) {
                 g.unlock();
                 reply.ok(Tlvs().u32(ZVMI_EFS_TLV_ERRNO, uint32_t(kENOENT)));
                 return;
             }
             // Tested after the lookup, so a file that does not exist still gives kENOENT in this
             // mode.
             if (mode_ == Mode::no_data) {
                 g.unlock();
                 reply.ok();
                 return;
             }
             // The answer is cut to the smallest of the requested size, the file size and the
             // limit, without any sign that it was cut. A request for 0 bytes gets an empty data
             // field.
             const size_t n = std::min<size_t>({want, f->second.size(), ZVMI_EFS_DATA_MAX});
             // The bytes are copied while locked, since a put could replace them as soon as the
             // lock is released.
             const std::vector<uint8_t> data(f->second.begin(), f->second.begin() + ptrdiff_t(n));
             g.unlock();
             reply.ok(counted_tlv(ZVMI_EFS_TLV_GET_DATA, data));
         }},
        {ZVMI_EFS_PUT_REQ,
         [this](Service &, const Request &req, Reply reply) {
             int32_t err = 0;
             const std::optional<std::string> p = path_of(req, &err);
             const auto data = counted(req.tlv(ZVMI_EFS_TLV_DATA));
             uint32_t flags = 0, mode = 0;
             // Flags and mode have to be readable, but their values do not affect how the file is
             // stored.
             if (!data || !get_u32(req.tlv(ZVMI_EFS_TLV_FLAGS), &flags) ||
                 !get_u32(req.tlv(ZVMI_EFS_TLV_MODE), &mode)) {
                 reply.fail(kErrMalformed);
                 return;
             }
             std::unique_lock<std::mutex> g(mu_);
             ++requests_;
             // The order decides which error wins: the chosen errno, then a bad path, then too
             // much data, then a missing directory.
             if (mode_ == Mode::errno_answer) {
                 err = errno_;
             } else if (p && data->size() > ZVMI_EFS_DATA_MAX) {
                 err = kEINVAL;
             } else if (p) {
                 // The file's directory must exist: "/" or one that holds a file.
                 const std::string path = normal(*p);
                 // "/nvm/num/550" gives "/nvm/num/". The slash at the end matters below: "/nv/"
                 // does not match files under "/nvm/".
                 const std::string dir = path.substr(0, path.rfind('/') + 1);
                 bool found = dir == "/";
                 for (const auto &[name, bytes] : files_)
                     if (name.compare(0, dir.size(), dir) == 0) found = true;
                 // A path that ends in a slash names a directory and has no file name to write.
                 if (!found || path.back() == '/') {
                     err = kENOENT;
                 } else {
                     files_[path] = *data;
                     // The directory, IMEI and listener are copied out while locked, because
                     // save() takes mu_ itself and the listener may call back in. The reply is
                     // sent after both have run.
                     const std::string d = dir_;
                     const std::string imei = path == kImeiItem ? imei_of_item(*data) : std::string();
                     const auto listener = imei_listener_;
                     g.unlock();
                     if (!d.empty()) save(path, *data);
                     if (!imei.empty() && listener) listener(imei);
                     reply.ok();
                     return;
                 }
             }
             g.unlock();
             reply.ok(Tlvs().u32(ZVMI_EFS_TLV_ERRNO, uint32_t(err)));
         }},
    };
    svc_ = std::make_unique<Service>(router, def);
}

// Adopts a directory as the store: its files replace those of the same path in memory, then the
// merged set is written back. If it cannot be opened, the result is false and the store is
// unchanged.
bool EfsService::set_store_dir(const std::string &dir) {
    // The result is ignored because the directory may already exist; opendir decides whether it
    // can be used.
    mkdir(dir.c_str(), 0755);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return false;
    std::map<std::string, std::vector<uint8_t>> found;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::optional<std::string> path = unescaped(name);
        // Names that do not decode to an absolute path are not store files and are left alone.
        if (!path || path->empty() || (*path)[0] != '/') continue;
        std::ifstream in(dir + "/" + name, std::ios::binary);
        found[*path] = std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    closedir(d);
    std::map<std::string, std::vector<uint8_t>> all;
    std::function<void(const std::string &)> listener;
    {
        std::lock_guard<std::mutex> g(mu_);
        dir_ = dir;
        // Files on disk win over those in memory, so values saved earlier replace the built-in
        // ones.
        for (auto &[p, b] : found) files_[p] = b;
        all = files_;
        listener = imei_listener_;
    }
    for (auto &[p, b] : all) save(p, b);
    // The listener hears of the merged IMEI even when it has not changed.
    const std::string imei = imei_of_item(all[kImeiItem]);
    if (!imei.empty() && listener) listener(imei);
    return true;
}

// Call this without mu_ held and only after a store directory is set. The file is rewritten in
// full.
void EfsService::save(const std::string &path, const std::vector<uint8_t> &data) {
    std::string dir;
    {
        std::lock_guard<std::mutex> g(mu_);
        dir = dir_;
    }
    std::ofstream out(dir + "/" + escaped(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

// An empty file gives an empty vector, while a missing one gives no value.
std::optional<std::vector<uint8_t>> EfsService::file(const std::string &path) {
    std::lock_guard<std::mutex> g(mu_);
    auto f = files_.find(normal(path));
    if (f == files_.end()) return std::nullopt;
    return f->second;
}

// Writes directly, without the directory check, size limit, failure modes or request count that
// apply to a put request. Saving and the IMEI callback still happen, after the lock is released.
void EfsService::put(const std::string &path, const std::vector<uint8_t> &data) {
    std::string dir;
    std::function<void(const std::string &)> listener;
    {
        std::lock_guard<std::mutex> g(mu_);
        files_[normal(path)] = data;
        dir = dir_;
        listener = imei_listener_;
    }
    if (!dir.empty()) save(normal(path), data);
    const std::string imei = normal(path) == kImeiItem ? imei_of_item(data) : std::string();
    if (!imei.empty() && listener) listener(imei);
}

std::vector<std::string> EfsService::paths() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const auto &[p, b] : files_) out.push_back(p);
    return out;
}

// The service is withdrawn or published only when the mode enters or leaves unavailable, so
// repeating a mode does nothing to the router. Both calls are made after mu_ is released. err
// matters only to errno_answer.
void EfsService::set_mode(Mode m, int32_t err) {
    bool withdraw = false, publish = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        withdraw = m == Mode::unavailable && mode_ != Mode::unavailable;
        publish = m != Mode::unavailable && mode_ == Mode::unavailable;
        mode_ = m;
        errno_ = err;
    }
    if (withdraw) svc_->withdraw();
    if (publish) svc_->publish();
}

EfsService::Mode EfsService::mode() {
    std::lock_guard<std::mutex> g(mu_);
    return mode_;
}

// Counts gets and puts that passed the malformed checks, including those answered with an errno.
uint32_t EfsService::requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

namespace {

std::string hex(const std::vector<uint8_t> &b) {
    std::string out;
    char h[4];
    for (size_t i = 0; i < b.size(); ++i) {
        snprintf(h, sizeof h, i == 0 ? "%02X" : " %02X", b[i]);
        out += h;
    }
    return out;
}

// Spaces may stand anywhere, so "0A ff" and "0Aff" are equal. An odd number of digits is refused,
// and an empty string gives no bytes.
std::optional<std::vector<uint8_t>> unhex(const std::string &s) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : s)
        if (!isspace(static_cast<unsigned char>(c))) digits += c;
    if (digits.size() % 2 != 0) return std::nullopt;
    for (size_t i = 0; i < digits.size(); i += 2) {
        unsigned v = 0;
        // Both digits are tested because sscanf alone would take "1G" as 1.
        if (!isxdigit(static_cast<unsigned char>(digits[i])) || !isxdigit(static_cast<unsigned char>(digits[i + 1])) ||
            sscanf(digits.substr(i, 2).c_str(), "%2x", &v) != 1)
            return std::nullopt;
        out.push_back(uint8_t(v));
    }
    return out;
}

}  // namespace

void add_efs_commands(SimControlSocket &ctl, EfsService &efs) {
    ctl.add("efs",
            "the modem's own files: efs ls; efs get PATH (its bytes in hex); efs put PATH HEX; "
            "efs fail ERRNO (every get and put answered with it, 0-30) | nodata (gets answered without "
            "their data) | unavailable (the service withdrawn) | off",
            [&efs](const std::string &args, std::string &out) {
                std::istringstream in(args);
                std::string verb, arg;
                in >> verb >> arg;
                std::string rest;
                std::getline(in, rest);
                if (verb == "ls" && arg.empty()) {
                    // No method removes an entry from files_, so each listed path still has a file
                    // to measure.
                    for (const std::string &p : efs.paths())
                        out += p + " " + std::to_string(efs.file(p)->size()) + "\n";
                    return true;
                }
                if (verb == "get" && !arg.empty() && rest.empty()) {
                    const auto f = efs.file(arg);
                    if (!f) {
                        out += "no such file\n";
                        return false;
                    }
                    out += hex(*f) + "\n";
                    return true;
                }
                if (verb == "put" && !arg.empty()) {
                    // With no hex after the path this gives an empty vector, so the command stores
                    // an empty file.
                    const auto bytes = unhex(rest);
                    if (!bytes || bytes->size() > ZVMI_EFS_DATA_MAX) {
                        out += "usage: efs put PATH HEX\n";
                        return false;
                    }
                    efs.put(arg, *bytes);
                    return true;
                }
                if (verb == "fail" && !arg.empty() && rest.empty()) {
                    if (arg == "off") efs.set_mode(EfsService::Mode::normal);
                    else if (arg == "nodata") efs.set_mode(EfsService::Mode::no_data);
                    else if (arg == "unavailable") efs.set_mode(EfsService::Mode::unavailable);
                    else {
                        char *end = nullptr;
                        const long e = strtol(arg.c_str(), &end, 10);
                        // A word that is not a number stops strtol at its first letter and is
                        // refused here.
                        if (*end != '\0' || e < 0 || e > 30) {
                            out += "usage: efs fail ERRNO(0-30)|nodata|unavailable|off\n";
                            return false;
                        }
                        efs.set_mode(EfsService::Mode::errno_answer, int32_t(e));
                    }
                    return true;
                }
                out += "usage: efs ls | get PATH | put PATH HEX | fail ERRNO|nodata|unavailable|off\n";
                return false;
            });
}

}  // namespace modem_svc
