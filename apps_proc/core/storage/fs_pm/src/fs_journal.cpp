// The journal: a red-black tree over preallocated arrays.
#include "fs_journal.h"

#include <string.h>

#include <initializer_list>

#include "err.h"
#include "fs_malloc.h"

namespace {

// Keeps a sorted map from (level, key) to a value and a tag in a red-black tree whose links are
// 16-bit indices into parallel arrays, allocated once by the create call. Insertion takes nodes
// from a free list threaded through the left links, and removal by one of the two walks gives them
// back. Both walks store their next node in advance, and a removal corrects both, so either walk
// can delete entries while the other is under way. Creation has to come before other calls, and a
// walk's start before its next.
constexpr const char *kFile = "fs_journal";
// Index 0 stands for "no node", so slot 0 holds no entry and a capacity of N gives N - 1 usable
// ones.
constexpr uint16_t kNil = 0;

// One bit per node: node 13 is bit 5 of byte 1. Nil counts as black, which the fix-ups below rely
// on.
bool is_red(const fs_journal *j, uint16_t n) { return n != kNil && (j->red[n >> 3] >> (n & 7) & 1) != 0; }
void set_red(fs_journal *j, uint16_t n, bool red) {
    if (n == kNil) return;
    if (red) j->red[n >> 3] = uint8_t(j->red[n >> 3] | (1u << (n & 7)));
    else j->red[n >> 3] = uint8_t(j->red[n >> 3] & ~(1u << (n & 7)));
}

// (level, key) order.
int compare(const fs_journal *j, uint16_t n, uint8_t level, uint32_t key) {
    // The level decides first: node (1, 50) sorts before (2, 3) although its key is larger.
    if (j->level[n] != level) return j->level[n] < level ? -1 : 1;
    if (j->key[n] != key) return j->key[n] < key ? -1 : 1;
    return 0;
}

uint16_t minimum(const fs_journal *j, uint16_t n) {
    while (j->left[n] != kNil) n = j->left[n];
    return n;
}

uint16_t successor(const fs_journal *j, uint16_t n) {
    if (j->right[n] != kNil) return minimum(j, j->right[n]);
    uint16_t p = j->parent[n];
    // Without a right subtree, the next entry is the first ancestor reached from its left side.
    // Climbing past the root gives nil, so the last entry has no successor.
    while (p != kNil && n == j->right[p]) {
        n = p;
        p = j->parent[p];
    }
    return p;
}

uint16_t first(const fs_journal *j) { return j->root == kNil ? kNil : minimum(j, j->root); }

// Needs a right child at x. The order of entries stays the same; y takes x's place and x becomes
// its left child.
void rotate_left(fs_journal *j, uint16_t x) {
    const uint16_t y = j->right[x];
    j->right[x] = j->left[y];
    // The guard keeps nil's own parent link from being written.
    if (j->left[y] != kNil) j->parent[j->left[y]] = x;
    j->parent[y] = j->parent[x];
    if (j->parent[x] == kNil) j->root = y;
    else if (x == j->left[j->parent[x]]) j->left[j->parent[x]] = y;
    else j->right[j->parent[x]] = y;
    j->left[y] = x;
    j->parent[x] = y;
}

void rotate_right(fs_journal *j, uint16_t x) {
    const uint16_t y = j->left[x];
    j->left[x] = j->right[y];
    if (j->right[y] != kNil) j->parent[j->right[y]] = x;
    j->parent[y] = j->parent[x];
    if (j->parent[x] == kNil) j->root = y;
    else if (x == j->right[j->parent[x]]) j->right[j->parent[x]] = y;
    else j->left[j->parent[x]] = y;
    j->right[y] = x;
    j->parent[x] = y;
}

void insert_fixup(fs_journal *j, uint16_t z) {
    // A red node may not have a red parent. The loop ends at the root, whose parent is nil and so
    // black; a red parent is not the root, so the grandparent g exists.
    while (is_red(j, j->parent[z])) {
        const uint16_t p = j->parent[z], g = j->parent[p];
        const bool left = p == j->left[g];
        const uint16_t uncle = left ? j->right[g] : j->left[g];
        // With a red uncle, recolouring is enough here, but g is now red and may clash with its
        // own parent, so the check moves up to g.
        if (is_red(j, uncle)) {
            set_red(j, p, false);
            set_red(j, uncle, false);
            set_red(j, g, true);
            z = g;
            continue;
        }
        // An inner grandchild is first turned to the outside, because the rotation at the
        // grandparent repairs only the outer shape.
        if (z == (left ? j->right[p] : j->left[p])) {
            z = p;
            left ? rotate_left(j, z) : rotate_right(j, z);
        }
        // Read again, since z may have changed above. Inserting keys 1, 2, 3 at one level gets
        // here with z = 3: 2 turns black, 1 red, and the left rotation at 1 makes 2 the root.
        const uint16_t p2 = j->parent[z], g2 = j->parent[p2];
        set_red(j, p2, false);
        set_red(j, g2, true);
        left ? rotate_right(j, g2) : rotate_left(j, g2);
    }
    // Recolouring may have reached the root and made it red.
    set_red(j, j->root, false);
}

// Replaces the subtree at u by the one at v (v may be nil; xp tracks the
// parent where v lands, for the fix-up).
void transplant(fs_journal *j, uint16_t u, uint16_t v) {
    const uint16_t p = j->parent[u];
    if (p == kNil) j->root = v;
    else if (u == j->left[p]) j->left[p] = v;
    else j->right[p] = v;
    // Nil has no parent recorded, which is why callers carry xp separately.
    if (v != kNil) j->parent[v] = p;
}

// The paths through x are one black node short. xp is passed in because x may be nil and then
// cannot name its parent.
void delete_fixup(fs_journal *j, uint16_t x, uint16_t xp) {
    while (x != j->root && !is_red(j, x)) {
        const bool left = x == j->left[xp];
        // The sibling w is not nil: its side holds at least one more black node than x's. That
        // also makes the left test above work when x is nil.
        uint16_t w = left ? j->right[xp] : j->left[xp];
        // A red sibling is rotated above xp, which leaves x with a black sibling for the cases
        // below.
        if (is_red(j, w)) {
            set_red(j, w, false);
            set_red(j, xp, true);
            left ? rotate_left(j, xp) : rotate_right(j, xp);
            w = left ? j->right[xp] : j->left[xp];
        }
        const uint16_t near = left ? j->left[w] : j->right[w], far = left ? j->right[w] : j->left[w];
        // Making w red shortens its side as well, so the shortage now belongs to xp's whole
        // subtree and moves up.
        if (!is_red(j, near) && !is_red(j, far)) {
            set_red(j, w, true);
            x = xp;
            xp = j->parent[x];
            continue;
        }
        // Only the near child is red here; the rotation turns it into a black sibling with a red
        // far child, which the final rotation needs.
        if (!is_red(j, far)) {
            set_red(j, near, false);
            set_red(j, w, true);
            left ? rotate_right(j, w) : rotate_left(j, w);
            w = left ? j->right[xp] : j->left[xp];
        }
        set_red(j, w, is_red(j, xp));
        set_red(j, xp, false);
        set_red(j, left ? j->right[w] : j->left[w], false);
        left ? rotate_left(j, xp) : rotate_right(j, xp);
        x = j->root;
        break;
    }
    // A red x takes up the missing black; for nil this does nothing.
    set_red(j, x, false);
}

// Removes entry z; entries keep their numbers, so the walks stay valid.
void remove_entry(fs_journal *j, uint16_t z) {
    // Done before relinking, while successor can still follow z's links. Clearing current stops a
    // removed entry from being read or removed a second time.
    for (fs_journal_walk *w : {&j->tag_walk, &j->range_walk}) {
        if (w->next == z) w->next = successor(j, z);
        if (w->current == z) w->current = kNil;
    }
    uint16_t y = z, x, xp;
    bool y_red = is_red(j, y);
    if (j->left[z] == kNil) {
        x = j->right[z];
        xp = j->parent[z];
        transplant(j, z, x);
    } else if (j->right[z] == kNil) {
        x = j->left[z];
        xp = j->parent[z];
        transplant(j, z, x);
    } else {
        // With two children, the successor y is linked into z's place rather than copied over it,
        // so y's entry keeps its index.
        y = minimum(j, j->right[z]);
        y_red = is_red(j, y);
        x = j->right[y];
        if (j->parent[y] == z) {
            xp = y;
        } else {
            xp = j->parent[y];
            transplant(j, y, x);
            j->right[y] = j->right[z];
            j->parent[j->right[y]] = y;
        }
        transplant(j, z, y);
        j->left[y] = j->left[z];
        j->parent[j->left[y]] = y;
        // y takes z's colour, so the colour lost to the tree is the one at y's old place, saved in
        // y_red.
        set_red(j, y, is_red(j, z));
    }
    // Taking out a red node changes no black count, so no repair is needed.
    if (!y_red) delete_fixup(j, x, xp);
    j->left[z] = j->free_head;
    j->right[z] = j->parent[z] = kNil;
    set_red(j, z, false);
    j->free_head = z;
    --j->count;
}

uint16_t find_entry(const fs_journal *j, uint32_t key, uint8_t level) {
    uint16_t n = j->root;
    while (n != kNil) {
        const int c = compare(j, n, level, key);
        if (c == 0) return n;
        n = c > 0 ? j->left[n] : j->right[n];
    }
    return kNil;
}

// The first entry not below (level, key).
uint16_t lower_bound(const fs_journal *j, uint8_t level, uint32_t key) {
    uint16_t n = j->root, best = kNil;
    while (n != kNil) {
        if (compare(j, n, level, key) >= 0) {
            // A candidate, though a smaller one may lie to the left. With 20 over 10 and 30, a
            // search for 15 notes 20, goes to 10, then right to nil, and returns 20.
            best = n;
            n = j->left[n];
        } else {
            n = j->right[n];
        }
    }
    return best;
}

void get(const fs_journal *j, uint16_t n, uint32_t *key, uint8_t *level, int32_t *value, uint8_t *tag) {
    // Reached when a walk is read before its first step, after its end or after its current entry
    // was removed.
    if (n == kNil) ERR_FATAL_IN(kFile, 0, 0, 0);
    if (key) *key = j->key[n];
    if (level) *level = j->level[n];
    if (value) *value = j->value[n];
    if (tag) *tag = j->tag[n];
}

template <typename T>
T *array(uint32_t n) {
    return static_cast<T *>(fs_malloc(n * uint32_t(sizeof(T)), alignof(T)));
}

}  // namespace

extern "C" {

void fs_journal_create(fs_journal *j, uint32_t capacity) {
    // Two is the least that leaves one usable slot beside nil, and 0x10000 the most that 16-bit
    // indices can address.
    if (capacity < 2 || capacity > 0x10000) ERR_FATAL_IN(kFile, capacity, 0, 0);
    *j = fs_journal{};
    j->capacity = capacity;
    j->key = array<uint32_t>(capacity);
    j->value = array<int32_t>(capacity);
    j->level = array<uint8_t>(capacity);
    j->tag = array<uint8_t>(capacity);
    j->left = array<uint16_t>(capacity);
    j->right = array<uint16_t>(capacity);
    j->parent = array<uint16_t>(capacity);
    j->red = array<uint8_t>((capacity + 7) / 8);
    if (!j->key || !j->value || !j->level || !j->tag || !j->left || !j->right || !j->parent || !j->red)
        ERR_FATAL_IN(kFile, capacity, fs_malloc_used(), 0);
    memset(j->red, 0, (capacity + 7) / 8);
    // Counting down puts node 1 at the head of the free list, so nodes are handed out in rising
    // order.
    for (uint32_t n = capacity - 1; n >= 1; --n) {
        j->left[n] = j->free_head;
        j->right[n] = j->parent[n] = kNil;
        j->free_head = uint16_t(n);
    }
    j->left[kNil] = j->right[kNil] = j->parent[kNil] = kNil;
}

// A pair already present gets the new value and tag, and the count stays. Walks are not adjusted:
// an entry added between a walk's current and next is passed over.
uint32_t fs_journal_insert(fs_journal *j, uint32_t key, uint8_t level, int32_t value, uint8_t tag) {
    uint16_t parent = kNil, n = j->root;
    int c = 0;
    while (n != kNil) {
        c = compare(j, n, level, key);
        if (c == 0) {
            j->value[n] = value;
            j->tag[n] = tag;
            return j->count;
        }
        parent = n;
        n = c > 0 ? j->left[n] : j->right[n];
    }
    const uint16_t z = j->free_head;
    // The free list is empty once capacity - 1 entries are in use.
    if (z == kNil) ERR_FATAL_IN(kFile, j->count, key, level);
    j->free_head = j->left[z];
    j->key[z] = key;
    j->level[z] = level;
    j->value[z] = value;
    j->tag[z] = tag;
    j->left[z] = j->right[z] = kNil;
    j->parent[z] = parent;
    if (parent == kNil) j->root = z;
    else if (c > 0) j->left[parent] = z;
    else j->right[parent] = z;
    set_red(j, z, true);
    insert_fixup(j, z);
    return ++j->count;
}

int fs_journal_find(const fs_journal *j, uint32_t key, uint8_t level, int32_t *value, uint8_t *tag) {
    const uint16_t n = find_entry(j, key, level);
    if (n == kNil) return 0;
    get(j, n, nullptr, nullptr, value, tag);
    return 1;
}

void fs_journal_walk_tag_start(fs_journal *j, uint8_t tag) {
    j->walk_tag = tag;
    j->tag_walk = fs_journal_walk{first(j), kNil};
}

int fs_journal_walk_tag_next(fs_journal *j, int remove_previous) {
    // The removal may move next, so next is read afterwards.
    if (remove_previous && j->tag_walk.current != kNil) remove_entry(j, j->tag_walk.current);
    uint16_t n = j->tag_walk.next;
    while (n != kNil && j->tag[n] != j->walk_tag) n = successor(j, n);
    j->tag_walk.current = n;
    j->tag_walk.next = n == kNil ? kNil : successor(j, n);
    return n != kNil;
}

void fs_journal_walk_get(const fs_journal *j, uint32_t *key, uint8_t *level, int32_t *value, uint8_t *tag) {
    get(j, j->tag_walk.current, key, level, value, tag);
}

void fs_journal_range_start(fs_journal *j, uint8_t level, uint32_t low, uint32_t high) {
    j->range_level = level;
    j->range_low = low;
    j->range_high = high;
    j->range_walk = fs_journal_walk{lower_bound(j, level, low), kNil};
}

int fs_journal_range_next(fs_journal *j, int remove_previous) {
    if (remove_previous && j->range_walk.current != kNil) remove_entry(j, j->range_walk.current);
    const uint16_t n = j->range_walk.next;
    // Both bounds are inclusive. For level 1 and keys 10 to 20, the walk ends at key 21 or at the
    // first entry of level 2.
    if (n == kNil || j->level[n] != j->range_level || j->key[n] > j->range_high) {
        j->range_walk = fs_journal_walk{kNil, kNil};
        return 0;
    }
    j->range_walk.current = n;
    j->range_walk.next = successor(j, n);
    return 1;
}

void fs_journal_range_get(const fs_journal *j, uint32_t *key, uint8_t *level, int32_t *value, uint8_t *tag) {
    get(j, j->range_walk.current, key, level, value, tag);
}

// The extra 1 is the nil slot: capacity 8 with 3 entries leaves 4.
uint32_t fs_journal_free_count(const fs_journal *j) { return j->capacity - j->count - 1; }
uint32_t fs_journal_capacity(const fs_journal *j) { return j->capacity; }
uint32_t fs_journal_count(const fs_journal *j) { return j->count; }

}  // extern "C"
