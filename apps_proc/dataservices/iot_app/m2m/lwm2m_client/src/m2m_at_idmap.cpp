// The id map of the "+M2M" layer: the host's object and resource ids
// against the LwM2M ones, read from "/datatx/lwm2m_id_map.txt" and written
// line by line by "+M2MIDMAPCFG".
#include <string.h>

#include "efs.h"
#include "lwm2m_log.h"
#include "m2m_at_internal.h"

namespace m2m_at {

namespace {

// Translates ids in either direction by scanning one in-memory list, and passes ids the list
// doesn't know through unchanged. Loading runs from whole text to lines to number pairs and
// replaces the list only once every line has been accepted. Writing touches the file alone, so new
// lines affect translation only after a later idmap_load, which refuses to run while the list
// holds objects.
struct IdMap {
    std::vector<MapObj> objects;
    int write_fd = -1;
};
IdMap g_map;

// Applied to both sides of an object pair, but not to resource ids; 8 and 12 to 14 pass.
bool reserved(uint32_t id) { return id <= 7 || id == 9 || id == 10 || id == 11 || id == 15; }

// "a-b" into two numbers of 0..65535.
bool pair(const char *p, size_t n, uint32_t *a, uint32_t *b) {
    // Splits at the first dash; "1-2-3" fails because "2-3" is not a whole number.
    const char *dash = static_cast<const char *>(memchr(p, '-', n));
    if (dash == nullptr) return false;
    return parse_number(p, size_t(dash - p), 0xFFFF, a) &&
           parse_number(dash + 1, n - size_t(dash - p) - 1, 0xFFFF, b);
}

}  // namespace

int idmap_parse_line(const char *line, size_t length, MapObj *out) {
    std::string text;
    // Dropping carriage returns lets files with CRLF line ends parse.
    for (size_t i = 0; i < length; ++i)
        if (line[i] != '\r') text += line[i];
    const size_t colon = text.find(':');
    uint32_t host = 0, lw = 0;
    if (!pair(text.data(), colon == std::string::npos ? text.size() : colon, &host, &lw) || reserved(host) ||
        reserved(lw))
        return kErrMapLine;
    MapObj o{uint16_t(host), uint16_t(lw), {}};
    if (colon != std::string::npos) {
        size_t at = colon + 1;
        // "100-3300:1-5700,2-5701" gives object 100-3300 with two resource pairs. A trailing comma
        // or a bare colon leaves an empty item, which fails as kErrMapPair.
        for (;;) {
            const size_t comma = text.find(',', at);
            const size_t n = (comma == std::string::npos ? text.size() : comma) - at;
            uint32_t rh = 0, rl = 0;
            if (!pair(text.data() + at, n, &rh, &rl)) return kErrMapPair;
            bool known = false;
            // The first pair for a host id wins: "1-5,1-6" keeps 1-5. A repeated LwM2M id is kept.
            for (const auto &r : o.res) known = known || r.host == rh;
            if (!known) o.res.push_back({uint16_t(rh), uint16_t(rl)});
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
    }
    *out = std::move(o);
    return 0;
}

int idmap_parse_text(const char *text, size_t length, std::vector<MapObj> *out) {
    std::vector<MapObj> objects;
    size_t at = 0;
    while (at < length) {
        const char *nl = static_cast<const char *>(memchr(text + at, '\n', length - at));
        const size_t n = (nl != nullptr ? size_t(nl - text) : length) - at;
        bool blank = true;
        for (size_t i = 0; i < n; ++i) blank = blank && text[at + i] == '\r';
        if (!blank) {
            MapObj o;
            const int rc = idmap_parse_line(text + at, n, &o);
            if (rc != 0) return rc;
            objects.push_back(std::move(o));
        }
        // Steps over the newline; after an unterminated last line this passes length and ends the
        // loop.
        at += n + 1;
    }
    *out = std::move(objects);
    return 0;
}

int idmap_load() {
    if (!g_map.objects.empty()) return kErrNoHandle;
    const int fd = efs_open(kIdMapFile, EFS_O_RDONLY, 0);
    // Any failed open counts as no map, so ids then go through untranslated.
    if (fd < 0) {
        LWM2M_LOG_INFO("no id map file, no ids translated");
        return 0;
    }
    std::string text;
    char buf[128];
    for (;;) {
        const int32_t n = efs_read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, size_t(n));
    }
    efs_close(fd);
    std::vector<MapObj> objects;
    const int rc = idmap_parse_text(text.data(), text.size(), &objects);
    if (rc != 0) {
        LWM2M_LOG_ERROR("id map file refused (%d)", rc);
        return rc;
    }
    g_map.objects = std::move(objects);
    return 0;
}

void idmap_forget_for_tests() {
    g_map.objects.clear();
    if (g_map.write_fd >= 0) efs_close(g_map.write_fd);
    g_map.write_fd = -1;
}

namespace {

// The last entry whose id on the source side is id; -40 when only the
// target side knows it.
template <typename T>
int translate(const std::vector<T> &list, uint16_t id, Dir d, uint16_t *out, const T **found) {
    // The scan runs to the end, so a later duplicate overrides an earlier one.
    const T *hit = nullptr;
    bool other_side = false;
    for (const auto &e : list) {
        const uint16_t from = d == Dir::ToLwm2m ? e.host : e.lwm2m;
        const uint16_t to = d == Dir::ToLwm2m ? e.lwm2m : e.host;
        if (from == id) hit = &e;
        else if (to == id) other_side = true;
    }
    if (found != nullptr) *found = hit;
    if (hit != nullptr) {
        *out = d == Dir::ToLwm2m ? hit->lwm2m : hit->host;
        return 0;
    }
    // With 100-3300 towards LwM2M, 100 becomes 3300 and 200 stays 200, but 3300 is refused: passed
    // through, it would collide with the translation of 100.
    if (other_side) {
        LWM2M_LOG_ERROR("id %u belongs to the other side of the id map", unsigned(id));
        return kErrIdRefused;
    }
    *out = id;
    return 0;
}

}  // namespace

int idmap_object(uint16_t id, Dir d, uint16_t *out) {
    return translate<MapObj>(g_map.objects, id, d, out, nullptr);
}

int idmap_uri(Uri *u, Dir d) {
    if (u == nullptr || (u->flags & 1) == 0) return kErrParam;
    const MapObj *entry = nullptr;
    uint16_t obj = 0;
    const int rc = translate<MapObj>(g_map.objects, u->obj, d, &obj, &entry);
    if (rc != 0) return rc;
    // Resource ids belong to their object's entry, so those of an unlisted object stay as they
    // are.
    if ((u->flags & 4) != 0 && entry != nullptr) {
        uint16_t res = 0;
        const int rr = translate<MapRes>(entry->res, u->res, d, &res, nullptr);
        if (rr != 0) return rr;
        u->res = res;
    }
    // Both ids are stored only after every check, so a failed call leaves the URI untouched.
    u->obj = obj;
    return 0;
}

int idmap_values(uint16_t obj, lwm2m_data_t *values, uint16_t count, Dir d) {
    const MapObj *entry = nullptr;
    uint16_t unused = 0;
    const int rc = translate<MapObj>(g_map.objects, obj, d, &unused, &entry);
    if (rc != 0) return rc;
    for (uint16_t i = 0; i < count; ++i) {
        // Checked before the entry test, so containers are refused even for unlisted objects.
        if (values[i].type == LWM2M_TYPE_OBJECT || values[i].type == LWM2M_TYPE_OBJECT_INSTANCE) return kErrKind;
        if (entry == nullptr) continue;
        uint16_t id = 0;
        const int rr = translate<MapRes>(entry->res, values[i].id, d, &id, nullptr);
        if (rr != 0) return rr;
        // Rewritten in place: an error further on leaves the earlier values already translated.
        values[i].id = id;
    }
    return 0;
}

int idmap_write_line(const char *line, bool last) {
    // Counting stops at 129, enough to tell a line is too long; null takes the same error path.
    const size_t n = line != nullptr ? strnlen(line, kIdMapLineMax + 1) : kIdMapLineMax + 1;
    int rc = 0;
    if (n > kIdMapLineMax) {
        rc = kErrParam;
    } else {
        // The descriptor stays open between calls, so only the first line of a run truncates the
        // file.
        if (g_map.write_fd < 0) {
            // Others may read the map; only the firmware writes it.
            g_map.write_fd = efs_open(kIdMapFile, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
        }
        if (g_map.write_fd < 0 || efs_write(g_map.write_fd, line, uint32_t(n)) != int32_t(n) ||
            efs_write(g_map.write_fd, "\n", 1) != 1)
            rc = kErrWrite;
    }
    // An error also ends the run, so the next call truncates the file and starts afresh.
    if ((rc != 0 || last) && g_map.write_fd >= 0) {
        efs_close(g_map.write_fd);
        g_map.write_fd = -1;
    }
    return rc;
}

}  // namespace m2m_at
