// psm_list: the vote list, one entry per registered client with its current
// vote, the modem's own entry (-1) and the out-of-service entry (-2); from it
// the daemon learns whether all are ready, the largest active time and the PSM
// time. Used only in the daemon's event task.
#include <stdlib.h>

#include "psm_internal.h"

namespace {

// The entries are heap nodes that this list owns: add allocates them, and psm_list_remove_client
// and psm_list_clear free them.
struct ListState {
    psm_list_node *head = nullptr;
    uint32_t last_nw_status = 0;
};
ListState g;

// A vote counts only when both times are nonzero, so a fresh entry, which is all zeros, holds the
// system out of PSM until its client votes.
bool ready(const psm_list_node *n) { return n->start != 0 && n->end != 0; }

// Leaves the id, the link and the healthcheck flag alone: the client stays registered and a
// pending health check still waits for its answer.
void clear_vote(psm_list_node *n) {
    n->wakeup_type = 0;
    n->active_time = 0;
    n->start = n->end = 0;
    n->remaining_start = n->remaining_end = 0;
    n->arrival = 0;
}

uint32_t now_secs() {
    uint32_t now = 0;
    psm_rtc_get_time(&now);
    return now;
}

// Does not look for duplicates, so callers try psm_list_find first. The new entry goes to the
// head, which makes the list run from newest to oldest.
psm_list_node *add(int32_t id) {
    auto *n = static_cast<psm_list_node *>(calloc(1, sizeof(psm_list_node)));
    if (n == nullptr) return nullptr;
    n->client_id = id;
    n->next = g.head;
    g.head = n;
    return n;
}

// Creates or updates one of the daemon's own entries.
void own_entry(int32_t id, uint32_t seconds, uint32_t wakeup_type) {
    psm_list_node *n = psm_list_find(id);
    if (n == nullptr && (n = add(id)) == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "failed to allocate memory for newclient node");
        return;
    }
    // Start and end get the same value, a window of zero width, and the arrival time is taken
    // anew, so each update restarts the countdown.
    n->wakeup_type = wakeup_type;
    n->start = n->end = seconds;
    n->remaining_start = n->remaining_end = seconds;
    n->arrival = now_secs();
}

}  // namespace

psm_list_node *psm_list_find(int32_t id) {
    for (psm_list_node *n = g.head; n != nullptr; n = n->next)
        if (n->client_id == id) return n;
    return nullptr;
}

void psm_list_clear(void) {
    while (g.head != nullptr) {
        psm_list_node *n = g.head;
        g.head = n->next;
        free(n);
    }
    g = ListState{};
}

// A second registration of the same id succeeds and keeps the vote already there.
int psm_list_add_newclient(int32_t id) {
    if (psm_list_find(id) != nullptr) {
        MSG_LOG(MSG_LVL_MED, "client with client_fd - %d already exist", id);
        return 0;
    }
    if (add(id) == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "failed to allocate memory for newclient node");
        return -1;
    }
    return 0;
}

int psm_list_remove_client(int32_t id) {
    // p points at the link that leads to the entry rather than at the entry, so removing the head
    // needs no case of its own.
    for (psm_list_node **p = &g.head; *p != nullptr; p = &(*p)->next) {
        if ((*p)->client_id != id) continue;
        psm_list_node *n = *p;
        *p = n->next;
        free(n);
        return 0;
    }
    return -1;
}

void psm_list_add_auto_ready_info(uint32_t seconds) {
    MSG_LOG(MSG_LVL_HIGH, "Time in PSM recieved in indication is: %d", seconds);
    // An entry with zero times would count as not ready and block
    // psm_list_check_all_clients_ready, so a zero time removes the modem's entry instead.
    if (seconds == 0) {
        MSG_LOG(MSG_LVL_HIGH, "Zero PSM Time, Special case. Skip adding in list %d", seconds);
        psm_list_remove_client(PSM_LIST_AUTO_READY_ID);
        return;
    }
    own_entry(PSM_LIST_AUTO_READY_ID, seconds, 1);
}

void psm_list_add_oos_info(uint32_t seconds, uint32_t wakeup_type) {
    own_entry(PSM_LIST_OOS_ID, seconds, wakeup_type);
}

// Start and end are seconds counted from the arrival time stored here. Zero in either is accepted
// and leaves the client registered but not ready.
int psm_list_update_info(int32_t id, uint32_t active_time, uint32_t start, uint32_t end, uint32_t wakeup_type) {
    psm_list_node *n = psm_list_find(id);
    if (n == nullptr) return -1;
    n->wakeup_type = wakeup_type;
    n->active_time = active_time;
    n->start = start;
    n->end = end;
    n->remaining_start = start;
    n->remaining_end = end;
    n->arrival = now_secs();
    MSG_LOG(MSG_LVL_HIGH, "Updated active time %d, start_psm time %d end_psm_time %d arrival time %d", active_time,
            start, end, n->arrival);
    return 0;
}

// A reset vote also loses its remaining times, so that it never enters an
// interval group with a window that is no longer voted.
void psm_list_reset_timeinfo(int32_t id) {
    if (psm_list_node *n = psm_list_find(id)) clear_vote(n);
}

// The entries -1 and -2 are cleared too and stay in the list, where they count as not ready until
// they are set again.
void psm_list_reset_all_clients_timeinfo(void) {
    for (psm_list_node *n = g.head; n != nullptr; n = n->next) clear_vote(n);
}

// Works out the remaining times from the original vote, so repeated calls don't subtract twice.
// With arrival 1000, start 100 and end 160, a call at 1030 leaves 70 and 130; at 1100 the elapsed
// 100 is no longer below start and the vote is dropped.
int psm_list_adjust_psm_time(void) {
    if (g.head == nullptr) return -1;
    uint32_t now = 0;
    if (psm_rtc_get_time(&now) != 0) return -1;
    for (psm_list_node *n = g.head; n != nullptr; n = n->next) {
        if (!ready(n)) continue;
        // The subtraction is unsigned: a clock that reads 10 seconds before the arrival gives
        // 4294967286, which drops any vote with a smaller start or end.
        const uint32_t elapsed = now - n->arrival;
        if (elapsed < n->start && elapsed < n->end) {
            n->remaining_start = n->start - elapsed;
            n->remaining_end = n->end - elapsed;
        } else {
            clear_vote(n);
        }
    }
    return 0;
}

int psm_list_get_number_of_clients(int all) {
    int count = 0;
    // With all equal to 0 only ids from 0 up count, which leaves out the daemon's own entries.
    for (psm_list_node *n = g.head; n != nullptr; n = n->next) count += all != 0 || n->client_id >= 0;
    MSG_LOG(MSG_LVL_LOW, "Count of clients - %d", count);
    return count;
}

// Looks at every entry, ready or not; the result is 0 when none of them asks for active time.
int psm_list_get_max_active_time(uint32_t *out) {
    if (g.head == nullptr || out == nullptr) return -1;
    uint32_t max = 0;
    for (psm_list_node *n = g.head; n != nullptr; n = n->next)
        if (n->active_time > max) max = n->active_time;
    *out = max;
    MSG_LOG(MSG_LVL_HIGH, "max active time - %d", max);
    return 0;
}

int psm_list_check_all_clients_ready(void) {
    if (g.head == nullptr) {
        MSG_LOG(MSG_LVL_HIGH, "No clients registered... No need to enter PSM mode");
        return -1;
    }
    // Expired votes must be cleared first, or a client whose window has passed would still count
    // as ready. If the clock can't be read, the votes are judged as they stand.
    psm_list_adjust_psm_time();
    for (psm_list_node *n = g.head; n != nullptr; n = n->next) {
        if (!ready(n)) {
            MSG_LOG(MSG_LVL_HIGH, "client_fd - %d is not yet ready to enter PSM mode", n->client_id);
            return -1;
        }
    }
    return 0;
}

// Answers 1 for a valid vote and 0 otherwise, unlike the 0 and -1 of its neighbours. The
// adjustment it starts with can expire the votes of other clients as well.
int psm_list_check_client_voted(int32_t id) {
    psm_list_adjust_psm_time();
    psm_list_node *n = psm_list_find(id);
    if (n == nullptr || !ready(n)) return 0;
    MSG_LOG(MSG_LVL_HIGH, "client_fd - %d already voted valid PSM at %d", id, n->arrival);
    return 1;
}

void psm_list_send_psmstatus_to_allclients(psm_status status, psm_reject_reason reason) {
    if (g.head == nullptr) {
        MSG_LOG(MSG_LVL_MED, "No clients registered... No need to send psm status");
        return;
    }
    for (psm_list_node *n = g.head; n != nullptr; n = n->next) {
        // Negative ids are the daemon's own entries and have no client to tell.
        if (n->client_id < 0) continue;
        if (psm_core_send_psm_status(n->client_id, status, reason) != 0)
            MSG_LOG(MSG_LVL_ERROR, "Failed to update status to client with fd - %d", n->client_id);
    }
}

// On success the caller owns out->intervals and must free it; on failure out is not written. The
// remaining times are copied as they are, so psm_list_adjust_psm_time has to run before this.
// Entries without a vote go in as 0 to 0.
int psm_list_make_interval_group(psm_interval_group *out) {
    uint32_t count = 0;
    for (psm_list_node *n = g.head; n != nullptr; n = n->next) ++count;
    if (out == nullptr || count == 0) {
        MSG_LOG(MSG_LVL_ERROR, "failed to make interval group: no entries");
        return -1;
    }
    auto *iv = static_cast<psm_interval *>(calloc(count, sizeof(psm_interval)));
    if (iv == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "failed to allocate the interval group");
        return -1;
    }
    uint32_t i = 0;
    for (psm_list_node *n = g.head; n != nullptr; n = n->next, ++i) {
        iv[i].start_flag = iv[i].end_flag = 1;
        iv[i].start = n->remaining_start;
        iv[i].end = n->remaining_end;
        iv[i].wakeup_type = n->wakeup_type != 0 ? 1 : 0;
        MSG_LOG(MSG_LVL_LOW, "Client: %d, NW-Access: %d", n->client_id, iv[i].wakeup_type);
    }
    out->count = count;
    out->intervals = iv;
    return 0;
}

int psm_list_get_psm_time(uint32_t *seconds, uint32_t *wakeup_type) {
    // The adjustment comes first because the group is built from the remaining times, and it also
    // turns away an empty list.
    if (seconds == nullptr || wakeup_type == nullptr || psm_list_adjust_psm_time() != 0) return -1;
    psm_interval_group group{};
    if (psm_list_make_interval_group(&group) != 0) return -1;
    psm_interval window{};
    const psm_err r = psm_client_optimal_interval(-1, &group, &window, 0);
    MSG_LOG(MSG_LVL_MED, "PSM client get optimal interval return value %d", r);
    if (r != PSM_ERR_NONE) {
        free(group.intervals);
        return -1;
    }
    const psm_interval *next = nullptr;
    for (uint32_t i = 0; i < group.count && next == nullptr; ++i)
        if (group.intervals[i].start > window.start) next = &group.intervals[i];
    const uint64_t pull = uint64_t(uint32_t(psm_core_config().pull_default_duration));
    uint32_t t = window.start;
    if (next != nullptr) {
        MSG_LOG(MSG_LVL_MED, "Next wakeup interval start %u end %u", next->start, next->end);
        // If the next wakeup follows the window closely, sleep lasts until the window's end,
        // otherwise only until its start. With a window of 100 to 200 and a pull duration of 30, a
        // next start of 220 gives 200, while 300 gives 100. The sum is 64 bits wide so that a late
        // window end can't wrap.
        if (uint64_t(next->start) <= uint64_t(window.end) + pull) t = window.end;
    } else {
        MSG_LOG(MSG_LVL_MED, "No next wakeup interval");
    }
    // next points into this array, so it may be freed only after the comparison above.
    free(group.intervals);
    MSG_LOG(MSG_LVL_HIGH, "least psm time before bootup adjustment- %u", t);
    uint32_t now = 0;
    if (psm_rtc_get_time(&now) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to retrieve RTC time");
        return -1;
    }
    // Zero is refused, so a successful return means there is time to sleep.
    if (t == 0) {
        MSG_LOG(MSG_LVL_ERROR, "Adjusted psm time is negative");
        return -1;
    }
    *seconds = t;
    *wakeup_type = window.wakeup_type;
    return 0;
}

// Opens a health check round by marking entries with no vote. An answer lowers the mark through
// psm_list_client_healthcheck, and psm_list_handle_healthcheck treats the marks still set as
// failures.
void psm_list_reset_healthcheck_flag(void) {
    for (psm_list_node *n = g.head; n != nullptr; n = n->next)
        if (n->start == 0 && n->end == 0) n->healthcheck = 1;
}

void psm_list_client_healthcheck(int32_t id) {
    if (psm_list_node *n = psm_list_find(id)) n->healthcheck = 0;
}

int psm_list_healthcheck_failure(int32_t id) {
    if (psm_list_find(id) == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to find client with fd - %d", id);
        return -1;
    }
    // Votes in the silent client's place with the out-of-service duration as both start and end,
    // so that it doesn't keep the others awake. The vote is valid only if that duration is
    // nonzero.
    const uint32_t oos = psm_zvmi_get_oos_duration();
    return psm_list_update_info(id, 0, oos, oos, 1);
}

int psm_list_handle_healthcheck(void) {
    if (g.head == nullptr) {
        MSG_LOG(MSG_LVL_MED, "No clients registered...");
        return 0;
    }
    int result = 0;
    for (psm_list_node *n = g.head; n != nullptr; n = n->next) {
        // The round can mark the daemon's own entries too when their times are zero, so negative
        // ids must be passed over here.
        if (n->client_id < 0 || n->healthcheck != 1) continue;
        MSG_LOG(MSG_LVL_ERROR, "client_fd - %d health check failed", n->client_id);
        psm_list_healthcheck_failure(n->client_id);
        // One failure is enough for -1, but the loop goes on so that every silent client gets its
        // vote. The mark stays set until the client answers.
        result = -1;
    }
    return result;
}

// Kept for the callers and not used by the list itself; psm_list_clear sets it back to 0.
uint32_t psm_get_last_nw_status(void) { return g.last_nw_status; }
void psm_set_last_nw_status(uint32_t status) { g.last_nw_status = status; }
