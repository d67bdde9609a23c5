// Look-ups in the start-up table.
#include <cstring>

#include "rcinit_internal.h"
#include "rcnode.h"

namespace rcinit_internal {
namespace {

constexpr uint8_t fold(uint8_t c) { return (c >= 'A' && c <= 'Z') ? uint8_t(c - 'A' + 'a') : c; }

// Compares the key with a name over the key's length plus its terminator,
// letters without regard to case: <0, 0, >0 as the name sorts below, equal
// to or above the key.
int rcinit_name_compare(const char *name, const char *key) {
    // Counting the key's terminator makes the match exact: for the key "rcinit" seven bytes are
    // compared, so "rcinit_worker" differs at the seventh ('_' against 0) and sorts above. A
    // shorter name differs at its own terminator, so nothing past its end is read.
    const size_t n = std::strlen(key) + 1;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t a = fold(uint8_t(name[i])), b = fold(uint8_t(key[i]));
        if (a != b) return a < b ? -1 : 1;
        if (a == 0) break;
    }
    return 0;
}

template <typename Entry>
const Entry *search(const Entry *entries, uint32_t count, const char *key) {
    if (!key) return nullptr;
    // The range still open is [lo, hi). With 5 entries the first probe is 2; a name below the key
    // moves lo to 3, one above it moves hi to 2, and lo == hi means not found.
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const int c = rcinit_name_compare(entries[mid].name, key);
        if (c == 0) return &entries[mid];
        if (c < 0) lo = mid + 1;
        else hi = mid;
    }
    return nullptr;
}

bool same_entry(const rcinit_info *r, rcinit_init_fn fn) {
    // The kind tells which member of the entry union is in use. The casts serve only to compare
    // addresses; nothing is called through them.
    if (r->kind == RCINIT_KIND_INITFN) return r->entry.init == fn;
    if (r->kind == RCINIT_KIND_POLICYFN)
        return reinterpret_cast<rcinit_init_fn>(r->entry.policy) == fn;
    return reinterpret_cast<rcinit_init_fn>(r->entry.task) == fn;
}

// Without a table every look-up finds nothing.
constexpr rcinit_policy_name kNoPolicyNames[1] = {};
// One empty policy although the count is 0, because current_policy() falls back to element 0 and
// needs it to exist.
constexpr rcinit_policy kNoPolicies[1] = {};
constexpr const char *kNoPolicyNameList[] = {nullptr};
constexpr Table kNoTable = {nullptr, 0, kNoPolicyNames, 0, kNoPolicies, kNoPolicyNameList};

const Policy &current_policy() {
    const Table &t = table();
    // An index outside the table in use falls back to policy 0.
    return t.policies[g_rcinit.policy < t.policy_count ? g_rcinit.policy : 0];
}

}  // namespace

const Table &table() { return g_rcinit.table ? *g_rcinit.table : kNoTable; }

}  // namespace rcinit_internal

using namespace rcinit_internal;

extern "C" {

const rcinit_info *rcinit_lookup(const char *name) {
    const IndexEntry *e = search(table().index, table().count, name);
    return e ? e->record : nullptr;
}

int32_t rcinit_lookup_prio(const char *name) {
    const rcinit_info *r = rcinit_lookup(name);
    return r ? r->priority : 0;
}

uint32_t rcinit_lookup_stksz(const char *name) {
    const rcinit_info *r = rcinit_lookup(name);
    return r ? r->stksz : 0;
}

rcinit_entry rcinit_lookup_entry(const char *name) {
    const rcinit_info *r = rcinit_lookup(name);
    return r ? r->entry : rcinit_entry{.init = nullptr};
}

uint32_t rcinit_lookup_attribute(const char *name) {
    const rcinit_info *r = rcinit_lookup(name);
    return r ? r->attribute : 0;
}

// Searches only the current policy, so a record that is in the index but in none of this policy's
// groups gives RCINIT_GROUP_NONE. A record listed twice reports its lowest group.
uint32_t rcinit_lookup_group(const char *name) {
    if (!name) return RCINIT_GROUP_NONE;
    const Policy &p = current_policy();
    for (uint32_t g = 0; g < RCINIT_GROUP_MAX; ++g)
        for (GroupList l = p.groups[g]; l && *l; ++l)
            if (rcinit_name_compare((*l)->name, name) == 0) return g;
    return RCINIT_GROUP_NONE;
}

uint32_t rcinit_lookup_group_by_entry(rcinit_init_fn fn) {
    // Records may have no entry of their own, and a null fn would match the first of them.
    if (!fn) return RCINIT_GROUP_NONE;
    const Policy &p = current_policy();
    for (uint32_t g = 0; g < RCINIT_GROUP_MAX; ++g)
        for (GroupList l = p.groups[g]; l && *l; ++l)
            if (same_entry(*l, fn)) return g;
    return RCINIT_GROUP_NONE;
}

int32_t rcinit_lookup_policy(const char *policy_name) {
    const PolicyName *e = search(table().policy_names, table().policy_count, policy_name);
    return e ? int32_t(e->index) : -1;
}

uint32_t rcinit_current_group(void) { return group(); }

uint32_t rcinit_current_policy(void) { return g_rcinit.policy; }

uint32_t rcinit_name_hash(const char *name) { return rcnode_name_hash(name); }

void rcinit_table_use(const rcinit_table *t) { g_rcinit.table = t; }

}  // extern "C"
