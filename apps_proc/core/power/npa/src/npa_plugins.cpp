// The standard aggregation plugins: each folds the client's new request (in
// its inactive slot) into the resource's class aggregates and returns the
// request state.
#include <cstring>

#include "npa_internal.h"

namespace npa {

// Turns one client's changed request into a resource's new request state, by a rule that differs
// per plugin. An update reads the new value from the pending slot and the old one from the active
// slot, so it must run before the two change roles. Class 0 and 1 aggregates meet in combined,
// while class 2 mostly joins only the returned value. Sum and binary adjust running totals and so
// need exactly one call per request; maximum, minimum, or and and can walk the client list again.
// Clients outside the three classes leave the class aggregates of these plugins alone.
uint32_t client_class(npa_client_type type) {
    switch (type) {
    case NPA_CLIENT_REQUIRED: return 0;
    case NPA_CLIENT_SUPPRESSIBLE: return 1;
    case NPA_CLIENT_SUPPRESSIBLE2: return 2;
    default: NPA_FATAL(type, 0, 0);
    }
}

namespace {

bool is_class(npa_client_type t) {
    return t == NPA_CLIENT_REQUIRED || t == NPA_CLIENT_SUPPRESSIBLE || t == NPA_CLIENT_SUPPRESSIBLE2;
}

// When set, c->type is already the new type, while the active request was still counted under the
// old one.
bool type_changed(const npa_client *c) { return (c->request_attr & NPA_REQUEST_CHANGED_TYPE) != 0; }

// With a type change: the class the vote left, and that class's client type.
uint32_t other_class(const npa_client *c) { return c->type == NPA_CLIENT_REQUIRED ? 1 : 0; }
npa_client_type other_type(const npa_client *c) {
    return c->type == NPA_CLIENT_REQUIRED ? NPA_CLIENT_SUPPRESSIBLE : NPA_CLIENT_REQUIRED;
}

// n refers to the slot itself, so the replaced maximum is stored in the request. Sum depends on
// this: it later subtracts the stored value, which must equal what it added.
npa_resource_state new_request(npa_resource *r, npa_client *c, bool replace_max) {
    npa_resource_state &n = NPA_PENDING_REQUEST(c).state;
    if (replace_max && n == NPA_MAX_STATE) n = r->definition->max;
    return n;
}

// Folds fold(acc, request) over the clients of one type (except `skip`).
template <typename F>
npa_resource_state fold_type(npa_resource *r, npa_client_type type, const npa_client *skip,
                             npa_resource_state acc, F fold) {
    // Other clients count with their active requests. The caller skips the client being updated,
    // whose active slot still holds the old value, and passes its new value as acc.
    for (npa_client *o = r->clients; o != nullptr; o = o->next)
        if (o != skip && o->type == type) acc = fold(acc, NPA_ACTIVE_REQUEST(o).state);
    return acc;
}

npa_resource_state max2(npa_resource_state a, npa_resource_state b) { return a > b ? a : b; }
// The smaller nonzero value; 0 when both are 0.
npa_resource_state min_nz(npa_resource_state a, npa_resource_state b) {
    if (a == 0) return b;
    if (b == 0) return a;
    return a < b ? a : b;
}

// Maximum and minimum: the client's class aggregate takes n when n wins
// over it; when the client held the aggregate it is folded again; a type
// change folds the class the vote left.
template <typename Takes, typename Fold>
npa_resource_state extremum_update(npa_resource *r, npa_client *c, Takes takes, Fold fold) {
    npa_resource_internal_state &s = r->internal_state;
    const npa_resource_state n = new_request(r, c, true);
    if (is_class(c->type)) {
        const npa_resource_state o = NPA_ACTIVE_REQUEST(c).state;
        npa_resource_state &agg = s.aggregate[client_class(c->type)];
        // Example for maximum with votes 5 and 3: when the 5 drops to 2, it does not win over 5
        // but held the aggregate, so the fold starts at 2 and finds 3. If the 3 drops instead,
        // neither branch runs and no list walk is needed.
        if (takes(n, agg)) agg = n;
        else if (agg == o && !type_changed(c)) agg = fold_type(r, c->type, c, n, fold);
        // The old vote mattered to the class it left only if it equalled that aggregate. The fold
        // starts at 0, so a class left without clients ends at 0.
        if (type_changed(c) && s.aggregate[other_class(c)] == o)
            s.aggregate[other_class(c)] = fold_type(r, other_type(c), c, 0, fold);
    }
    s.combined = fold(s.aggregate[0], s.aggregate[1]);
    return fold(s.combined, s.aggregate[2]);
}

npa_resource_state max_update(npa_resource *r, npa_client *c) {
    return extremum_update(r, c, [](npa_resource_state n, npa_resource_state agg) { return n > agg; }, max2);
}

// A request of 0 is no vote.
npa_resource_state min_update(npa_resource *r, npa_client *c) {
    // An aggregate of 0 means no vote yet, so any n replaces it. With votes 200 and 300,
    // withdrawing the 200 by requesting 0 folds again from 0, and min_nz skips that 0 and gives
    // 300.
    return extremum_update(
        r, c, [](npa_resource_state n, npa_resource_state agg) { return (n != 0 && n < agg) || agg == 0; }, min_nz);
}

npa_resource_state sum_update(npa_resource *r, npa_client *c) {
    npa_resource_internal_state &s = r->internal_state;
    const npa_resource_state n = new_request(r, c, true);
    if (is_class(c->type)) {
        const npa_resource_state o = NPA_ACTIVE_REQUEST(c).state;
        const uint32_t k = client_class(c->type);
        s.aggregate[k] += n;
        // With a class total of 10, a change from 4 to 7 gives 10 + 7 - 4 = 13. After a type
        // change the new class gains n and the old class loses o.
        s.aggregate[type_changed(c) ? other_class(c) : k] -= o;
    }
    s.combined = s.aggregate[0] + s.aggregate[1];
    return s.combined + s.aggregate[2];
}

npa_resource_state binary_update(npa_resource *r, npa_client *c) {
    npa_resource_internal_state &s = r->internal_state;
    const npa_resource_state n = new_request(r, c, false);
    if (is_class(c->type)) {
        const npa_resource_state o = NPA_ACTIVE_REQUEST(c).state;
        const uint32_t k = client_class(c->type);
        const uint32_t from = type_changed(c) ? other_class(c) : k;
        // nonzero counts the clients voting on in each class. The old vote is taken off before the
        // new one is added, so an unchanged on vote leaves the count as it was; the zero test
        // keeps the count from wrapping.
        if (o != 0 && s.nonzero[from] != 0) --s.nonzero[from];
        if (n != 0) ++s.nonzero[k];
        // Both classes are rewritten because either count may have moved; without a type change
        // the two lines set the same entry.
        s.aggregate[from] = s.nonzero[from] != 0 ? r->active_max : 0;
        s.aggregate[k] = s.nonzero[k] != 0 ? r->active_max : 0;
    }
    s.combined = max2(s.aggregate[0], s.aggregate[1]);
    return max2(s.combined, s.aggregate[2]);
}

npa_resource_state or_update(npa_resource *r, npa_client *c) {
    npa_resource_internal_state &s = r->internal_state;
    const npa_resource_state n = new_request(r, c, false);
    auto bit_or = [](npa_resource_state a, npa_resource_state b) { return a | b; };
    if (is_class(c->type)) {
        // A bit cleared by this client may still be held by another, so the class is folded afresh
        // each time.
        s.aggregate[client_class(c->type)] = fold_type(r, c->type, c, n, bit_or);
        if (type_changed(c)) s.aggregate[other_class(c)] = fold_type(r, other_type(c), c, 0, bit_or);
    }
    s.combined = s.aggregate[0] | s.aggregate[1];
    return s.combined | s.aggregate[2];
}

npa_resource_state and_update(npa_resource *r, npa_client *c) {
    npa_resource_internal_state &s = r->internal_state;
    // 1 is the neutral value of a logical and. A class without votes left at 0 would hold the
    // whole result at 0.
    if (r->sequence < kSequenceStep) s.aggregate[0] = s.aggregate[1] = s.aggregate[2] = 1;
    const npa_resource_state n = new_request(r, c, false);
    auto all = [](npa_resource_state a, npa_resource_state b) -> npa_resource_state { return a && b != 0; };
    if (is_class(c->type)) {
        // n != 0 reduces the request to 0 or 1, so votes 4 and 2 give 1, not the bitwise 0.
        s.aggregate[client_class(c->type)] = fold_type(r, c->type, c, n != 0, all);
        if (type_changed(c)) s.aggregate[other_class(c)] = fold_type(r, other_type(c), c, 1, all);
    }
    s.combined = s.aggregate[0] && s.aggregate[1];
    // Class 2 takes part only on resources with vector state; elsewhere its aggregate is kept but
    // does not affect the result.
    if (r->definition->attributes & NPA_RESOURCE_VECTOR_STATE) return s.combined && s.aggregate[2];
    return s.combined;
}

// Nothing is folded here: the latest request replaces the state of its class, whatever other
// clients ask for.
npa_resource_state identity_update(npa_resource *r, npa_client *c) {
    npa_resource_internal_state &s = r->internal_state;
    const npa_work_request &w = NPA_PENDING_REQUEST(c);
    if ((r->definition->attributes & NPA_RESOURCE_VECTOR_STATE) && (c->type & kVectorTypes)) {
        const npa_resource_state n = w.state;
        // For vector requests the state is the element count. Checking it first bounds the copy
        // below by the resource's maximum.
        if (n > r->definition->max) NPA_FATAL(n, r->definition->max, 0);
        r->request_state = n;
        r->active_max = n;
        npa_resource_state *target = c->type == NPA_CLIENT_VECTOR              ? r->required_state_vector
                                     : c->type == NPA_CLIENT_SUPPRESSIBLE_VECTOR ? r->suppressible_state_vector
                                                                                 : r->suppressible2_state_vector;
        if (target != nullptr && w.pointer != nullptr && n != 0) memcpy(target, w.pointer, n * sizeof *target);
        r->state_vector = target;
        // A suppressible2 vector becomes state_vector but leaves the overall vector at the last
        // required or suppressible one.
        if (c->type != NPA_CLIENT_SUPPRESSIBLE2_VECTOR) r->overall_state_vector = target;
        return n;
    }
    const npa_resource_state n = w.state;
    switch (c->type) {
    case NPA_CLIENT_REQUIRED: s.aggregate[0] = s.combined = n; break;
    case NPA_CLIENT_SUPPRESSIBLE: s.aggregate[1] = s.combined = n; break;
    // combined stays untouched, as it covers only the required and suppressible classes.
    case NPA_CLIENT_SUPPRESSIBLE2: s.aggregate[2] = n; break;
    default: break;
    }
    return n;
}

npa_resource_state always_max_update(npa_resource *r, npa_client *) {
    npa_resource_internal_state &s = r->internal_state;
    s.aggregate[0] = s.aggregate[1] = s.aggregate[2] = s.combined = r->active_max;
    return r->active_max;
}

// An impulse carries no level to aggregate, so the request state stays as it is.
npa_resource_state impulse_update(npa_resource *r, npa_client *) { return r->request_state; }

// The plugin's client type mask is 0, so reaching an update is a fatal misuse.
npa_resource_state no_client_update(npa_resource *, npa_client *) { NPA_FATAL(0, 0, 0); }

void no_client_create(npa_client *c) {
    c->resource = nullptr;
    c->resource_data = nullptr;
}

}  // namespace

}  // namespace npa

using namespace npa;

extern "C" {

const npa_resource_plugin npa_binary_plugin = {binary_update, NPA_CLIENT_STANDARD_TYPES, nullptr, nullptr, nullptr, nullptr};
const npa_resource_plugin npa_min_plugin = {min_update, NPA_CLIENT_STANDARD_TYPES, nullptr, nullptr, nullptr, nullptr};
const npa_resource_plugin npa_max_plugin = {max_update, NPA_CLIENT_STANDARD_TYPES, nullptr, nullptr, nullptr, nullptr};
const npa_resource_plugin npa_sum_plugin = {sum_update, NPA_CLIENT_STANDARD_TYPES, nullptr, nullptr, nullptr, nullptr};
const npa_resource_plugin npa_identity_plugin = {identity_update, 0xFFFFFFFFu, nullptr, nullptr, nullptr, nullptr};
const npa_resource_plugin npa_always_on_plugin = {always_max_update, NPA_CLIENT_STANDARD_TYPES, nullptr, nullptr, nullptr, nullptr};
const npa_resource_plugin npa_impulse_plugin = {impulse_update, NPA_CLIENT_IMPULSE, nullptr, nullptr, nullptr, nullptr};
const npa_resource_plugin npa_or_plugin = {or_update, NPA_CLIENT_STANDARD_TYPES, nullptr, nullptr, nullptr, nullptr};
const npa_resource_plugin npa_and_plugin = {and_update, NPA_CLIENT_STANDARD_TYPES, nullptr, nullptr, nullptr, nullptr};
const npa_resource_plugin npa_no_client_plugin = {no_client_update, 0, no_client_create, nullptr, nullptr, nullptr};

// The entries are copies, so their addresses differ from those of the named plugins above.
// Reordering them changes which plugin an index selects.
const npa_resource_plugin npa_standard_plugins[NPA_STANDARD_PLUGINS] = {
    npa_binary_plugin, npa_min_plugin,      npa_max_plugin, npa_sum_plugin, npa_identity_plugin,
    npa_always_on_plugin, npa_impulse_plugin, npa_or_plugin, npa_and_plugin, npa_no_client_plugin,
};

}  // extern "C"
