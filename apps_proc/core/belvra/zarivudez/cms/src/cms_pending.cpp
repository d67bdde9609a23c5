// Stand-in for the configuration store until it is built: the keys live in
// memory for the life of the program (there are no files yet), at most 32.
#include <iterator>
#include <string>

#include "cms.h"
#include "cms_testing.h"

namespace {

struct Entry {
    std::string path, key;
    int value;
};

struct CmsState {
    Entry entries[32];
    size_t count;
};
CmsState g_cms;

Entry *find(const char *path, const char *key) {
    for (size_t i = 0; i < g_cms.count; ++i)
        if (g_cms.entries[i].path == path && g_cms.entries[i].key == key) return &g_cms.entries[i];
    return nullptr;
}

}  // namespace

extern "C" {

int cms_get_int(const char *path, const char *key, int *value) {
    if (path == nullptr || key == nullptr || value == nullptr) return -1;
    const Entry *e = find(path, key);
    if (e == nullptr) return -1;
    *value = e->value;
    return 0;
}

int cms_set_int(const char *path, const char *key, int value) {
    if (path == nullptr || key == nullptr) return -1;
    if (Entry *e = find(path, key)) {
        e->value = value;
        return 0;
    }
    if (g_cms.count == std::size(g_cms.entries)) return -1;
    g_cms.entries[g_cms.count++] = {path, key, value};
    return 0;
}

}  // extern "C"

void cms_pending_clear() { g_cms.count = 0; }
