// A page manager on the 64-block partition for tests: logical pages with
// contents that say which page and which version they are, transactions
// in one call, and checks of the maps.
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fs_pm.h"
#include "fs_pm_test_util.h"

namespace fs_pm_test {

// The bytes of a logical page at a version.
inline void fill(uint8_t *p, uint32_t logical, uint32_t version) {
    for (uint32_t i = 0; i < kPageSize; i += 4) {
        const uint32_t w = (logical * 2654435761u) ^ (version * 40503u) ^ (i * 2246822519u);
        memcpy(p + i, &w, 4);
    }
    memcpy(p, &logical, 4);
    memcpy(p + 4, &version, 4);
}

struct Pm {
    fs_device_t dev = nullptr;
    fs_pm *pm = nullptr;
    uint8_t *out = nullptr, *in = nullptr;

    explicit Pm(bool read_only = false) {
        dev = open_device();
        out = page_buffer();
        in = page_buffer();
        memset(static_cast<void *>(&fs_pm_object), 0, sizeof fs_pm_object);
        pm = read_only ? fs_pm_init_read_only(&fs_pm_object, dev) : fs_pm_init(&fs_pm_object, dev);
    }
    void txn(const std::function<void()> &f) {
        pm->ops->start_transaction(pm);
        f();
        pm->ops->end_transaction(pm);
    }
    void write(uint32_t logical, uint32_t version, uint32_t group = 1) {
        fill(out, logical, version);
        pm->ops->write(pm, logical, out, group);
    }
    // The version a logical page holds: -1 erased (0xFF), -2 anything else.
    int64_t version(uint32_t logical) {
        pm->ops->read(pm, logical, in);
        bool ff = true;
        for (uint32_t i = 0; i < kPageSize && ff; ++i) ff = in[i] == 0xFF;
        if (ff) return -1;
        uint32_t v;
        memcpy(&v, in + 4, 4);
        fill(out, logical, v);
        return memcmp(in, out, kPageSize) == 0 ? int64_t(v) : -2;
    }
    int32_t forward(uint32_t logical) { return pm->ptable.ops->get_forward(&pm->ptable, logical); }
    int32_t reverse(uint32_t page, uint32_t *group = nullptr) {
        return pm->ptable.ops->get_reverse(&pm->ptable, page, group);
    }
    uint32_t data_pages() const { return pm->region_end; }
    // Forward and reverse maps agree: every mapped logical page's physical
    // page names it, and every page that names a logical page is its copy.
    std::string maps_disagree(uint32_t logical_count) {
        std::ostringstream o;
        for (uint32_t l = 0; l < logical_count; ++l) {
            const int32_t p = forward(l);
            if (p < 0) continue;
            if (uint32_t(p) >= data_pages()) o << "L" << l << " at " << p << " outside; ";
            else if (reverse(uint32_t(p)) != int32_t(l)) o << "L" << l << " at " << p << " reverse " << reverse(uint32_t(p)) << "; ";
        }
        for (uint32_t p = 0; p < data_pages(); ++p) {
            const int32_t r = reverse(p);
            if (r >= 0 && forward(uint32_t(r)) != int32_t(p))
                o << "page " << p << " says L" << r << " at " << forward(uint32_t(r)) << "; ";
        }
        return o.str();
    }
};

}  // namespace fs_pm_test
