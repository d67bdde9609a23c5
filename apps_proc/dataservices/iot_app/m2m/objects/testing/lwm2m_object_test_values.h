// Value records and file contents for the standard objects' tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "efs.h"
#include "lwm2m_data.h"

namespace lwm2m_object_test {

inline lwm2m_data_t int_value(uint16_t id, int64_t v) {
    lwm2m_data_t d{};
    d.id = id;
    lwm2m_data_encode_int(v, &d);
    return d;
}
inline lwm2m_data_t bool_value(uint16_t id, bool v) {
    lwm2m_data_t d{};
    d.id = id;
    lwm2m_data_encode_bool(v, &d);
    return d;
}
inline lwm2m_data_t text_value(uint16_t id, const std::string &t) {
    lwm2m_data_t d{};
    d.id = id;
    lwm2m_data_encode_counted_string(t.data(), t.size(), &d);
    return d;
}
inline lwm2m_data_t bytes_value(uint16_t id, const std::string &t) {
    lwm2m_data_t d{};
    d.id = id;
    lwm2m_data_encode_opaque(reinterpret_cast<const uint8_t *>(t.data()), t.size(), &d);
    return d;
}
inline lwm2m_data_t link_value(uint16_t id, uint32_t link) {
    lwm2m_data_t d{};
    d.id = id;
    lwm2m_data_encode_objlink(link, &d);
    return d;
}

// Records of one request; their buffers go with it.
struct Values : std::vector<lwm2m_data_t> {
    using std::vector<lwm2m_data_t>::vector;
    Values(const Values &) = delete;
    ~Values() {
        for (auto &d : *this)
            if (d.type == LWM2M_TYPE_STRING || d.type == LWM2M_TYPE_OPAQUE) lwm2m_free(d.value.buffer.data);
    }
};

// The file's bytes, none when it is missing.
inline std::vector<uint8_t> file_bytes(const char *path) {
    std::vector<uint8_t> b(8192);
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) return {};
    const int32_t n = efs_read(fd, b.data(), uint32_t(b.size()));
    efs_close(fd);
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
}

// Replaces the file with the bytes: true when all were written.
inline bool put_file(const char *path, const std::vector<uint8_t> &b) {
    const int fd = efs_open(path, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    if (fd < 0) return false;
    const bool ok = b.empty() || efs_write(fd, b.data(), uint32_t(b.size())) == int32_t(b.size());
    efs_close(fd);
    return ok;
}

}  // namespace lwm2m_object_test
