// The credential caches: a stored credential read and decrypted once, its
// plaintext shared by every TLS object that loads the name, held by
// reference and wiped when the last reference goes. One cache per kind and
// one for session files. The reading runs outside the cache's mutex; other
// users of the same name wait for it on the entry's signal.
#include <string.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "ssl_internal.h"
#include "zvrt_guard.h"

namespace net_ssl {
namespace {

struct Entry {
    std::string path;
    std::vector<uint8_t> data;
    int refs = 1;
    bool ready = false;      // the reading is over (data, or empty on failure)
    bool detached = false;   // the file was written or deleted since: new users read it anew
    osport_event loaded{};
};

struct Cache {
    zvrt::LazyMutex mu;
    std::list<std::unique_ptr<Entry>> entries;
};

Cache g_cache[kCacheCount];

Cache *cache_of(int cache) { return cache >= 1 && cache < kCacheCount ? &g_cache[cache] : nullptr; }

void wipe_free(Entry *e) {
    volatile uint8_t *p = e->data.data();
    for (size_t i = 0; i < e->data.size(); ++i) p[i] = 0;
    osport_event_destroy(&e->loaded);
}

// Drops one reference (cache mutex held); at zero the entry goes.
void drop(Cache &c, std::list<std::unique_ptr<Entry>>::iterator it) {
    if (--(*it)->refs > 0) return;
    wipe_free(it->get());
    c.entries.erase(it);
}

}  // namespace

int ssl_cert_cache_get(int cache, const char *path, const uint8_t **data, size_t *len) {
    Cache *c = cache_of(cache);
    if (c == nullptr || path == nullptr || data == nullptr || len == nullptr) return -2;
    Entry *e = nullptr;
    bool reader = false;
    {
        zvrt::MutexGuard g(c->mu.get());
        for (auto &x : c->entries) {
            if (!x->detached && x->path == path) {
                e = x.get();
                ++e->refs;
                break;
            }
        }
        if (e == nullptr) {
            auto n = std::make_unique<Entry>();
            n->path = path;
            if (osport_event_build(&n->loaded) != 0) return -4;
            e = n.get();
            c->entries.push_back(std::move(n));
            reader = true;
        }
    }
    if (reader) {
        std::vector<uint8_t> plain;
        const bool ok = ssl_store_decrypt_file(path, &plain) == 0 && !plain.empty();
        {
            zvrt::MutexGuard g(c->mu.get());
            if (ok) e->data = std::move(plain);
            e->ready = true;
        }
        osport_event_set(&e->loaded, OSPORT_EVENT_WAKE);
    } else {
        // wait for the reader; each waiter passes the wake-up on
        for (;;) {
            {
                zvrt::MutexGuard g(c->mu.get());
                if (e->ready) break;
            }
            osport_event_wait(&e->loaded, -1);
        }
        osport_event_set(&e->loaded, OSPORT_EVENT_WAKE);
    }
    zvrt::MutexGuard g(c->mu.get());
    if (e->data.empty()) {
        for (auto it = c->entries.begin(); it != c->entries.end(); ++it)
            if (it->get() == e) {
                drop(*c, it);
                break;
            }
        return reader ? -4 : -2;
    }
    *data = e->data.data();
    *len = e->data.size();
    return 0;
}

void ssl_cert_cache_release(int cache, const uint8_t *data) {
    Cache *c = cache_of(cache);
    if (c == nullptr || data == nullptr) return;
    zvrt::MutexGuard g(c->mu.get());
    for (auto it = c->entries.begin(); it != c->entries.end(); ++it) {
        if ((*it)->data.data() == data) {
            drop(*c, it);
            return;
        }
    }
}

void ssl_cert_cache_forget(const char *path) {
    for (int i = 1; i < kCacheCount; ++i) {
        zvrt::MutexGuard g(g_cache[i].mu.get());
        for (auto &x : g_cache[i].entries)
            if (x->path == path) x->detached = true;
    }
}

}  // namespace net_ssl
