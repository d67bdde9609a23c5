// "LocTestEx": the rows through which a tester drives the location demo,
// their keyword/value words, and the geofence buffers.
#include <string.h>

#include "location_demo.h"
#include "location_demo_state.h"
#include "time_of_day.h"

namespace {

using loc_demo::line;
using loc_demo::say;

// Turns the typed rows of the "LocTestEx" group into location calls and prints the outcome. A
// handler with keywords wraps its words in a loc_args, looks up the word after each keyword,
// converts it and makes the call, usually for the active client in g_group. Geofences take two
// steps: the addto rows collect entries in g_group.gf, then locaddgf or locmodifygf sends them and
// empties the buffers on success. A missing required keyword returns 2 before any call is made.
// Registration has to come first, since all printing uses the handle it stores.
constexpr uint32_t kKeywordCompare = 20;
// Also the size of the id array in ids_row, so the two limits cannot drift apart.
constexpr uint32_t kIdsMax = 5;
// Largest id that print_started reports as a started session; anything above it is reported as
// suspicious.
constexpr uint32_t kValidIdMax = 1000;

struct GroupState {
    // Client index handed to the session and geofence calls. It starts at 0, and setactive moves
    // it only to an index that is in range and inited.
    uint32_t active = 0;
    // Serves both the add and the modify rows: they share count and options, while data belongs to
    // the former and ids to the latter.
    loc_gf_buffers gf{};
};
GroupState g_group;

// Converts with clamping, because casting a double outside the target's range is undefined in C++.
// The fraction is dropped: 12.9 gives 12, -3 gives 0 and 5000000000 gives 4294967295.
uint32_t to_u32(double v) {
    // Written as a negated comparison so that NaN, which compares false with everything, also ends
    // up as 0.
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(v);
}

// The keyword's value as an unsigned number, or false after printing the
// missing line.
bool number(const loc_args &a, const char *keyword, const char *missing, uint32_t *out) {
    // Null covers both an absent keyword and one typed as the last word with nothing after it. In
    // either case *out keeps its old value.
    const char *v = loc_args_value_of(&a, keyword);
    if (v == nullptr) {
        line(missing);
        return false;
    }
    *out = to_u32(loc_parse_double(v));
    return true;
}

// Reads a client index as whole digits only, so "1.5" is not accepted as 1 but parses to 0.
uint32_t client_word(const char *text) {
    const uint64_t v = loc_parse_u64(text);
    // Clamps instead of truncating: 4294967296 would otherwise wrap to 0 and select a real client,
    // whereas the clamped value fails the range check in setactive.
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// Assigns a fresh value in place, so references to g_group.gf held by the callers stay valid.
// Entries, count and both the add and modify marks are reset together.
void clear_buffers() { g_group.gf = loc_gf_buffers{}; }

// "%s%d.%d" parts: whole part and |value x 10^7| mod 10^7.
loc_demo::Fixed seven(double v) { return loc_demo::fixed(v, 10000000); }

// Tells ids from errors by range. The cast turns a negative result into a large number, so -1
// becomes 4294967295 and takes the suspicious branch without a separate sign test.
void print_started(int32_t id, const char *started, const char *call) {
    const uint32_t u = static_cast<uint32_t>(id);
    if (u <= kValidIdMax) say(started, u);
    else say("%s() returned suspicious ID (%u), check logs for failure !\n", call, u);
}

void print_success(int32_t r, const char *call) {
    if (r == 0) say("%s() returned success\n", call);
    else say("%s() returned failure !\n", call);
}

// ---- rows -----------------------------------------------------------------------------

int32_t enable_verbose(uint32_t, zvcli_parameter *) {
    location_demo_verbose_set(1);
    return 0;
}
int32_t disable_verbose(uint32_t, zvcli_parameter *) {
    location_demo_verbose_set(0);
    return 0;
}

// Both keywords must be present before anything is initialised. A failed init is only printed; the
// row still returns 0, keeping 2 for missing words.
int32_t locinit(uint32_t n, zvcli_parameter *p) {
    loc_args a;
    loc_args_init(&a, p, n);
    const char *client = loc_args_value_of(&a, "client");
    if (client == nullptr) {
        line("client arg missing\n");
        return 2;
    }
    uint32_t mask = 0;
    if (!number(a, "cbmask", "cbmask arg missing\n", &mask)) return 2;
    // The mask is a sum of the bits in the usage text: "cbmask 5" is 1 + 4, which asks for TRK and
    // GF.
    const int32_t r = loc_demo::location_init(client_word(client), mask);
    line(r == 0 ? "Location Init Success\n" : "Location Init Failure !\n");
    return 0;
}

// Reads the index through number(), so a fraction is cut off here ("1.9" gives 1), unlike in
// locinit and setactive.
int32_t locdeinit(uint32_t n, zvcli_parameter *p) {
    loc_args a;
    loc_args_init(&a, p, n);
    uint32_t client = 0;
    if (!number(a, "client", "client arg missing\n", &client)) return 2;
    const int32_t r = loc_demo::location_deinit(client);
    line(r == 0 ? "Location Deinit Success\n" : "Location Deinit Failure !\n");
    return 0;
}

int32_t setactive(uint32_t n, zvcli_parameter *p) {
    loc_args a;
    loc_args_init(&a, p, n);
    const char *text = loc_args_value_of(&a, "client");
    if (text == nullptr) {
        line("client arg missing\n");
        return 2;
    }
    const uint32_t client = client_word(text);
    // The range is tested before the inited state is asked for, so location_demo_inited is called
    // only with an index below LOC_DEMO_CLIENTS.
    if (client >= LOC_DEMO_CLIENTS) {
        say("Invalid Client Index, should be between 0 and %d\n", static_cast<int>(LOC_DEMO_CLIENTS - 1));
    } else if (!location_demo_inited(client)) {
        say("Client at idx %d is not inited, first invoke Loc Init\n", static_cast<int>(client));
    } else {
        // The one place where the active client changes; a rejected index leaves the previous
        // choice in force.
        g_group.active = client;
        say("Active client index has been set to %d\n", static_cast<int>(client));
    }
    return 0;
}

// The keywords' texts in order, or false after the first missing one's line.
bool texts(const loc_args &a, const char *const *keys, uint32_t n, const char **out) {
    for (uint32_t i = 0; i < n; ++i) {
        // The results point at the words of the command itself and are not copies, so they are
        // valid only as long as the parameters are.
        out[i] = loc_args_value_of(&a, keys[i]);
        if (out[i] == nullptr) {
            say("%s arg missing !\n", keys[i]);
            return false;
        }
    }
    return true;
}

// Shared by the add and modify rows, so both read the three options by the same rules: malformed
// or negative text becomes 0.
zvapi_Geofence_Option_t option_of(const char *mask, const char *res, const char *dwell) {
    zvapi_Geofence_Option_t o{};
    // The narrowing cast keeps the low eight bits of the mask, so 3 stays 3.
    o.breachTypeMask = static_cast<uint8_t>(to_u32(loc_parse_double(mask)));
    o.responsiveness = to_u32(loc_parse_double(res));
    o.dwellTime = to_u32(loc_parse_double(dwell));
    return o;
}

int32_t addtogfbuf(uint32_t n, zvcli_parameter *p) {
    loc_gf_buffers &gf = g_group.gf;
    // Tested before parsing, so count is a valid index into the arrays when the entry is stored
    // below.
    if (gf.count >= LOC_GF_BUFFER_MAX) {
        line("No space to store more GF, Add now\n");
        return 0;
    }
    line("Parsing arguments..\n");
    loc_args a;
    loc_args_init(&a, p, n);
    static const char *const kKeys[] = {"lat", "long", "rad", "mask", "res", "dwell"};
    const char *t[6];
    // Nothing has been written to the buffer yet, so a missing keyword leaves the earlier entries
    // and the count as they were.
    if (!texts(a, kKeys, 6, t)) return 2;
    // Echoes the words as typed; the second print further down shows what they were parsed to,
    // which makes a word that was read as 0 visible.
    say("Geofence Data:\nLatitude: %s, Longitude: %s Radius %s\n", t[0], t[1], t[2]);
    say("Geofence Options:\nMask %s, Responsiveness %s, Dwell Time %s\n", t[3], t[4], t[5]);
    zvapi_Geofence_Info_t d{};
    d.latitude = loc_parse_double(t[0]);
    d.longitude = loc_parse_double(t[1]);
    d.radius = loc_parse_double(t[2]);
    const zvapi_Geofence_Option_t o = option_of(t[3], t[4], t[5]);
    const loc_demo::Fixed la = seven(d.latitude), lo = seven(d.longitude), ra = seven(d.radius);
    say("Parsed arguments:\nLatitude: %s%d.%d Longitude: %s%d.%d Radius: %s%d.%d metres\nBreachTypeMask: 0x%x "
        "Responsiveness: %d ms Dwell Time %d sec\n",
        la.sign, la.whole, la.fraction, lo.sign, lo.whole, lo.fraction, ra.sign, ra.whole, ra.fraction,
        static_cast<unsigned>(o.breachTypeMask), static_cast<int>(o.responsiveness), static_cast<int>(o.dwellTime));
    // Data and options of one geofence go to the same index, because locaddgf passes them on as
    // parallel arrays with a single count.
    gf.data[gf.count] = d;
    gf.options[gf.count] = o;
    gf.count++;
    line("Added Geofence to Buffer, use 'locaddgf' to pass buffer to Loc API\n");
    // Marks that the buffer holds entries from this row; locaddgf refuses to run without it.
    gf.add = 1;
    return 0;
}

// Works like addtogfbuf, but stores an existing geofence's id in place of its position and radius.
// The entry takes the next slot of the same count, so both rows draw on the one LOC_GF_BUFFER_MAX
// limit.
int32_t addtogfmodifybuf(uint32_t n, zvcli_parameter *p) {
    loc_gf_buffers &gf = g_group.gf;
    if (gf.count >= LOC_GF_BUFFER_MAX) {
        line("No space to store more GF options\n");
        return 0;
    }
    line("Parsing arguments..\n");
    loc_args a;
    loc_args_init(&a, p, n);
    static const char *const kKeys[] = {"id", "mask", "res", "dwell"};
    const char *t[4];
    if (!texts(a, kKeys, 4, t)) return 2;
    say("Geofence Options:\nID %s, Mask %s, Responsiveness %s, Dwell Time %s\n", t[0], t[1], t[2], t[3]);
    const uint32_t id = to_u32(loc_parse_double(t[0]));
    const zvapi_Geofence_Option_t o = option_of(t[1], t[2], t[3]);
    say("Parsed Arguments:\nID %d, BreachTypeMask: 0x%x Responsiveness: %d ms Dwell Time %d sec\n",
        static_cast<int>(id), static_cast<unsigned>(o.breachTypeMask), static_cast<int>(o.responsiveness),
        static_cast<int>(o.dwellTime));
    // The id and its options share an index, since locmodifygf hands both arrays over with one
    // count.
    gf.ids[gf.count] = id;
    gf.options[gf.count] = o;
    gf.count++;
    line("Added Geofence ID and Options to buf, use 'locmodifygf' to modify GF with new options\n");
    // The counterpart of add: it opens the way for locmodifygf, and clear_buffers takes it back.
    gf.modify = 1;
    return 0;
}

// Empties the add and the modify entries alike, since both live in g_group.gf.
int32_t resetgfbuf(uint32_t, zvcli_parameter *) {
    line("Clearing all GF Buffers !\n");
    clear_buffers();
    return 0;
}

int32_t printgfbuf(uint32_t, zvcli_parameter *) {
    const loc_gf_buffers &gf = g_group.gf;
    if (gf.count == 0) {
        line("No GF in buffer !\n");
        return 0;
    }
    line("Below geofences will be used for locaddgf cmd\n");
    // Walks the slots in the order they were added, which is also the order in which locaddgf
    // sends them.
    for (uint32_t i = 0; i < gf.count; ++i) {
        const loc_demo::Fixed la = seven(gf.data[i].latitude), lo = seven(gf.data[i].longitude),
                              ra = seven(gf.data[i].radius);
        say("GF[%d]: Latitude: %s%d.%d Longitude: %s%d.%d Radius: %s%d.%d metres BreachTypeMask: 0x%x "
            "Responsiveness: %d ms Dwell Time %d sec \n\n",
            static_cast<int>(i), la.sign, la.whole, la.fraction, lo.sign, lo.whole, lo.fraction, ra.sign, ra.whole,
            ra.fraction, static_cast<unsigned>(gf.options[i].breachTypeMask),
            static_cast<int>(gf.options[i].responsiveness), static_cast<int>(gf.options[i].dwellTime));
        line("---\n");
    }
    return 0;
}

int32_t printgfmodifybuf(uint32_t, zvcli_parameter *) {
    const loc_gf_buffers &gf = g_group.gf;
    if (gf.count == 0) {
        line("No GF in buffer !\n");
        return 0;
    }
    line("Below geofence options will be used for locmodifygf cmd\n");
    for (uint32_t i = 0; i < gf.count; ++i) {
        say("GF[%d]: ID %d, BreachTypeMask: 0x%x Responsiveness: %d ms Dwell Time %d sec \n", static_cast<int>(i),
            static_cast<int>(gf.ids[i]), static_cast<unsigned>(gf.options[i].breachTypeMask),
            static_cast<int>(gf.options[i].responsiveness), static_cast<int>(gf.options[i].dwellTime));
        line("---\n");
    }
    return 0;
}

// Sends what addtogfbuf collected to the active client. Nothing is sent when the buffer is empty
// or was not filled by that row.
int32_t locaddgf(uint32_t, zvcli_parameter *) {
    loc_gf_buffers &gf = g_group.gf;
    if (!gf.add || gf.count == 0) {
        line("No Geofence added to Add GF buffer\n");
        return 0;
    }
    say("There are %d GF in buffer, invoking Loc API (will block until modem responds)..\n",
        static_cast<int>(gf.count));
    // Success is judged by a non-null id array. On null the buffers are kept, so the tester can
    // run the row again without typing the geofences anew.
    if (location_add_geofences(g_group.active, gf.count, gf.options, gf.data) == nullptr) {
        line("NULL ID Array returned, Failure !\n");
        return 0;
    }
    line("Added Geofences successfully.\n");
    line("Clearing all GF Buffers !\n");
    // Done only after success; otherwise a second locaddgf would add the same geofences again.
    clear_buffers();
    return 0;
}

// Sends the collected ids and options to the active client, and empties the buffers only when the
// call returns 0.
int32_t locmodifygf(uint32_t, zvcli_parameter *) {
    loc_gf_buffers &gf = g_group.gf;
    if (!gf.modify || gf.count == 0) {
        line("No Geofence added to Modify GF buffer\n");
        return 0;
    }
    say("There are %d GF in buffer, invoking Loc API (will block until modem responds)..\n",
        static_cast<int>(gf.count));
    if (location_modify_geofences(g_group.active, gf.count, gf.ids, gf.options) != 0) {
        line("Failed to modify geofences !\n");
        // A failed call returns 1 here, where locaddgf prints its failure and returns 0. The
        // entries stay buffered for another try.
        return 1;
    }
    line("Modify Geofences successful.\n");
    line("Now clearing all GF Buffers !\n");
    clear_buffers();
    return 0;
}

// "locremovegf", "locpausegf", "locresumegf": the words are the ids.
int32_t ids_row(uint32_t n, const zvcli_parameter *p, const char *verb,
                int32_t (*op)(uint32_t, size_t, const uint32_t *)) {
    // The pointer is tested along with the count, since the loop below reads p for each word.
    if (n == 0 || p == nullptr) {
        say("Enter at least one ID to %s.\n", verb);
        return 2;
    }
    // Has to precede the loop, which writes one element of ids per word: a sixth id would fall
    // outside the array.
    if (n > kIdsMax) {
        say("Only up to %d IDs supported.\n", static_cast<int>(kIdsMax));
        return 0;
    }
    uint32_t ids[kIdsMax];
    for (uint32_t i = 0; i < n; ++i) {
        // All ids are checked before op is called, so one bad word means that none of them is
        // acted on. Rejecting negatives also keeps the cast below from turning -1 into 4294967295.
        if (p[i].value_valid == 0 || p[i].value < 0) {
            line("Invalid args.\n");
            return 2;
        }
        ids[i] = static_cast<uint32_t>(p[i].value);
    }
    // The verb completes the printed name: "pause" gives location_pause_geofences().
    if (op(g_group.active, n, ids) == 0) say("Invoked location_%s_geofences() with specified IDs\n", verb);
    else say("location_%s_geofences() returned failure\n", verb);
    return 0;
}

int32_t locremovegf(uint32_t n, zvcli_parameter *p) { return ids_row(n, p, "remove", location_remove_geofences); }
int32_t locpausegf(uint32_t n, zvcli_parameter *p) { return ids_row(n, p, "pause", location_pause_geofences); }
int32_t locresumegf(uint32_t n, zvcli_parameter *p) { return ids_row(n, p, "resume", location_resume_geofences); }

// These texts are shared by the start and update rows, so the same missing keyword reads alike in
// both.
constexpr const char *kTbfMissing = "tbf arg missing, specify tbf 0 if you want only distance based tracking\n";
constexpr const char *kDbtMissing = "dbt arg missing, specify dbt 0 if you want time based tracking\n";
constexpr const char *kIdMissing = "id arg missing\n";

// Rows of one request id ("id"): stop and cancel.
int32_t id_request_row(uint32_t n, const zvcli_parameter *p, int32_t (*op)(uint32_t, uint32_t), const char *call) {
    loc_args a;
    loc_args_init(&a, p, n);
    uint32_t id = 0;
    // Without an id there is nothing to stop, so the row ends before op is called.
    if (!number(a, "id", kIdMissing, &id)) return 2;
    print_success(op(g_group.active, id), call);
    return 0;
}

// Rows that start a session with "tbf" and "dbt".
int32_t start_row(uint32_t n, const zvcli_parameter *p, int32_t (*op)(uint32_t, uint32_t, uint32_t),
                  const char *started, const char *call, bool show_interval) {
    loc_args a;
    loc_args_init(&a, p, n);
    uint32_t tbf = 0, dbt = 0;
    // The || stops at the first missing keyword, so the tester sees one message at a time, tbf
    // before dbt.
    if (!number(a, "tbf", kTbfMissing, &tbf) || !number(a, "dbt", kDbtMissing, &dbt)) return 2;
    // Requested by locstarttracking only; locstartbatching passes false.
    if (show_interval) say("mininterval: %d\n", static_cast<int>(tbf));
    // op returns the new session's id, which the tester needs for the matching stop and update
    // rows.
    print_started(op(g_group.active, tbf, dbt), started, call);
    return 0;
}

// Rows that change a session's options: "id", "tbf", "dbt".
int32_t update_row(uint32_t n, const zvcli_parameter *p, int32_t (*op)(uint32_t, uint32_t, uint32_t, uint32_t),
                   const char *call) {
    loc_args a;
    loc_args_init(&a, p, n);
    uint32_t id = 0, tbf = 0, dbt = 0;
    // All three values are required, so an update replaces both tbf and dbt; a value that should
    // stay the same has to be typed again.
    if (!number(a, "id", kIdMissing, &id) || !number(a, "tbf", kTbfMissing, &tbf) ||
        !number(a, "dbt", kDbtMissing, &dbt))
        return 2;
    // Zero is success here, unlike in start_row, where the result is an id.
    say(op(g_group.active, id, tbf, dbt) == 0 ? "%s() returned success\n" : "%s() returned failure\n", call);
    return 0;
}

int32_t locstartbatching(uint32_t n, zvcli_parameter *p) {
    return start_row(n, p, location_start_batching, "Batching started, ID = %u\n", "location_start_batching", false);
}
int32_t locstopbatching(uint32_t n, zvcli_parameter *p) {
    return id_request_row(n, p, location_stop_batching, "location_stop_batching");
}

int32_t locgetbatched(uint32_t n, zvcli_parameter *p) {
    loc_args a;
    loc_args_init(&a, p, n);
    uint32_t id = 0, count = 0;
    if (!number(a, "id", kIdMissing, &id) ||
        !number(a, "count", "count arg missing, number of batched loc to fetch ?\n", &count))
        return 2;
    // Only a failure is printed here; success leaves no line from this row.
    if (location_get_batched_locations(g_group.active, id, count) != 0) line("Get batched location failure !\n");
    return 0;
}

int32_t locupdatebatching(uint32_t n, zvcli_parameter *p) {
    return update_row(n, p, location_update_batching_options, "location_update_batching_options");
}
int32_t locstarttracking(uint32_t n, zvcli_parameter *p) {
    return start_row(n, p, location_start_tracking, "Tracking started, ID = %u\n", "location_start_tracking", true);
}
int32_t locstoptracking(uint32_t n, zvcli_parameter *p) {
    return id_request_row(n, p, location_stop_tracking, "location_stop_tracking");
}
int32_t locupdatetracking(uint32_t n, zvcli_parameter *p) {
    return update_row(n, p, location_update_tracking_options, "location_update_tracking_options");
}

// Only lpl is required. Each other keyword has a default, announced by the line that number()
// prints when it is missing, so "lpl 0" alone asks for one session with accuracy 0, timeout 0 and
// interval 60.
int32_t locgetsingleshot(uint32_t n, zvcli_parameter *p) {
    loc_args a;
    loc_args_init(&a, p, n);
    uint32_t lpl = 0, acc = 0, timeout = 0, cnt = 1, interval = 60;
    if (!number(a, "lpl", "lpl arg missing\n", &lpl)) return 2;
    // The message is the notice of the default and not an error, so the row carries on.
    if (!number(a, "acc", "assume accuracy (acc) = 0 (unknown)\n", &acc)) acc = 0;
    if (!number(a, "timeout", "assume timeout = 0 (use system default)\n", &timeout)) timeout = 0;
    if (!number(a, "cnt", "cnt arg missing, using default count of sessions 1\n", &cnt)) cnt = 1;
    if (!number(a, "int", "int arg missing, using default interval 60 seconds\n", &interval)) interval = 60;
    // Power level and accuracy are narrowed to eight bits for the call; the values listed in the
    // usage text run from 0 to 3.
    print_started(location_get_single_shot(g_group.active, static_cast<uint8_t>(lpl), static_cast<uint8_t>(acc),
                                           timeout, cnt, interval),
                  "Single shot session started, ID = %u\n", "location_get_single_shot");
    return 0;
}

int32_t loccancelsingleshot(uint32_t n, zvcli_parameter *p) {
    return id_request_row(n, p, location_cancel_single_shot, "location_cancel_single_shot");
}

// Takes no notice of its words. The call blocks until the control response arrives, so the prompt
// is held for that long.
int32_t locenablewpnwwan(uint32_t, zvcli_parameter *) {
    print_success(location_enable_wpn_wwan(), "location_enable_wpn_wwan");
    return 0;
}
int32_t locdisablewpnwwan(uint32_t, zvcli_parameter *) {
    print_success(location_disable_wpn_wwan(), "location_disable_wpn_wwan");
    return 0;
}

// Needs only the active client. The id printed on success is what locstopgetgnssdata expects after
// "id".
int32_t locstartgetgnssdata(uint32_t, zvcli_parameter *) {
    print_started(location_start_get_gnss_data(g_group.active), "Get GNSS Data started, ID = %u\n",
                  "location_start_get_gnss_data");
    return 0;
}

int32_t locstopgetgnssdata(uint32_t n, zvcli_parameter *p) {
    return id_request_row(n, p, location_stop_get_gnss_data, "location_stop_get_gnss_data");
}

int32_t locgetbackofftime(uint32_t, zvcli_parameter *) {
    print_started(location_get_backoff_time(g_group.active),
                  "location_get_backoff_time() request successful, ID = %u\n", "location_get_backoff_time");
    return 0;
}

int32_t locgetbestavailpos(uint32_t, zvcli_parameter *) {
    print_started(location_get_best_avail_pos(g_group.active),
                  "location_get_best_avail_pos() request successful, ID = %u\n", "location_get_best_avail_pos");
    return 0;
}

int32_t locgetgnssenergyconsumed(uint32_t, zvcli_parameter *) {
    print_started(static_cast<int32_t>(loctest_locapi_get_gnss_energy_consumed()),
                  "loctest_locapi_get_gnss_energy_consumed() request successful, ID = %u\n",
                  "loctest_locapi_get_gnss_energy_consumed");
    return 0;
}

// Blocks like the other aiding-data rows. A failure is reported only when the control instance
// could not be created.
int32_t locdelaidingdatacold(uint32_t, zvcli_parameter *) {
    print_success(loctest_locapi_deleteAidingData_cold(), "loctest_locapi_deleteAidingData_cold");
    return 0;
}
int32_t locdelaidingdatawarm(uint32_t, zvcli_parameter *) {
    print_success(loctest_locapi_deleteAidingData_warm(), "loctest_locapi_deleteAidingData_warm");
    return 0;
}
int32_t locdelcachedloc(uint32_t, zvcli_parameter *) {
    line("loctest_locapi_delete_cached_location()\n");
    print_success(loctest_locapi_delete_cached_location(), "loctest_locapi_delete_cached_location");
    return 0;
}
// Does not wait for a response: success printed here means that the download setting was
// requested.
int32_t locenablevorn(uint32_t, zvcli_parameter *) {
    line("LocTest_location_enable_vorn()\n");
    print_success(LocTest_location_enable_vorn(), "LocTest_location_enable_vorn");
    return 0;
}
int32_t locdisablevorn(uint32_t, zvcli_parameter *) {
    line("LocTest_location_disable_vorn()\n");
    print_success(LocTest_location_disable_vorn(), "LocTest_location_disable_vorn");
    return 0;
}

int32_t getsystemtime(uint32_t, zvcli_parameter *) {
    line("LocTest_get_system_time()\n");
    uint64_t t = 0;
    time_get_ms(&t);
    // The 64-bit time is split into two 32-bit halves, high half first, to suit the %x
    // conversions.
    say("Timestamp: 0x%x%x\n", static_cast<unsigned>(t >> 32), static_cast<unsigned>(t));
    // Milliseconds become whole seconds, then a time of day: 3725000 ms is 3725 s and prints
    // 01:02:05. Taking the hours modulo 24 drops the full days.
    const uint64_t s = t / 1000;
    say("Timestamp (HH:MM:SS): %02d:%02d:%02d\n", static_cast<int>((s / 3600) % 24), static_cast<int>((s / 60) % 60),
        static_cast<int>(s % 60));
    return 0;
}

// Declared ahead because the table below refers to lochelp, while its body walks that table.
int32_t lochelp(uint32_t, zvcli_parameter *);

// Each row ties a handler to the name, usage and description that lochelp prints, in the order
// listed here. A name may differ from its handler: locdelcachedloc is reached as
// "locdelaidingdatCachedLoc".
const zvcli_command_row kRows[] = {
    {enable_verbose, 0, "enableverboselogging", "enableverboselogging", "Enable ZVCLI Verbose Logging", nullptr},
    {disable_verbose, 0, "disableverboselogging", "disableverboselogging", "Disable ZVCLI Verbose Logging", nullptr},
    {locinit, 0, "locinit",
     "client <client_number: in [0,3]> cbmask <5 bit mask value in [1,31] 1:TRK 2:BAT 4:GF 8:SS 16:GD>",
     "Location API Init for specified client", nullptr},
    {locdeinit, 0, "locdeinit", "client <client_number: in [0,3]>", "Location API Deinit for specified client",
     nullptr},
    {setactive, 0, "setactiveclientidx", "client <client_number: in [0,3]>", "Set Active Client Index", nullptr},
    {addtogfbuf, 0, "addtogfbuf",
     "lat <latitude> long <longitude> rad <radius_metres> mask <breachMask> res <responsiveness_ms> dwell "
     "<dwellTime_sec>",
     "Save Geofence to buffer, used in locaddgf", nullptr},
    {addtogfmodifybuf, 0, "addtogfmodifybuf",
     "id <GF id to modify> mask <breachMask> res <responsiveness_ms> dwell <dwellTime_sec>",
     "Save Geofence Options to modify buffer, used in locmodifygf", nullptr},
    {resetgfbuf, 0, "resetgfbuf", "resetgfbuf",
     "Remove all values added to Geofence buffers via addtogfbuf or addtogfmodifybuf", nullptr},
    {printgfbuf, 0, "printgfbuf", "printgfbuf", "Print all values added to Geofence buffer to be used for addtogfbuf",
     nullptr},
    {printgfmodifybuf, 0, "printgfmodifybuf", "printgfmodifybuf",
     "Print all values added to Geofence buffer to be used for addtogfmodifybuf", nullptr},
    {locaddgf, 0, "locaddgf", "locaddgf", "Invoke Loc API to add GF in buffer", nullptr},
    {locmodifygf, 0, "locmodifygf", "locmodifygf", "Invoke Loc API to modify GF with GF Options in buffer", nullptr},
    {locremovegf, 0, "locremovegf", "<id1> <id2> <id3> ...", "Invoke Loc API to remove Geofences with specified IDs",
     nullptr},
    {locpausegf, 0, "locpausegf", "<id1> <id2> <id3> ...", "Invoke Loc API to pause Geofences with specified IDs",
     nullptr},
    {locresumegf, 0, "locresumegf", "<id1> <id2> <id3> ...", "Invoke Loc API to resume Geofences with specified IDs",
     nullptr},
    {locstartbatching, 0, "locstartbatching", "tbf <minInterval_ms> dbt <minDistance_metres>",
     "Invoke Loc API to start batching", nullptr},
    {locstopbatching, 0, "locstopbatching", "id <id>", "Invoke Loc API to stop batching for specified ID", nullptr},
    {locgetbatched, 0, "locgetbatched", "id <id> count <number of batched loc to get>",
     "Invoke Loc API to get specified number of batched locations", nullptr},
    {locupdatebatching, 0, "locupdatebatching", "id <id> tbf <minInterval_ms> dbt <minDistance_metres>",
     "Invoke Loc API to update batching options", nullptr},
    {locstarttracking, 0, "locstarttracking", "tbf <minInterval_ms> dbt <minDistance_metres>",
     "Invoke Loc API to start tracking", nullptr},
    {locstoptracking, 0, "locstoptracking", "id <id>", "Invoke Loc API to stop tracking for specified ID", nullptr},
    {locupdatetracking, 0, "locupdatetracking", "id <id> tbf <minInterval_ms> dbt <minDistance_metres>",
     "Invoke Loc API to update tracking options", nullptr},
    {locgetsingleshot, 0, "locgetsingleshot",
     "lpl <powerLevel> (HIGH=0 LOW=1 MED=2) acc <accuracy> (LOW=1 MED=2 HIGH=3) timeout <timeout_millis> cnt "
     "<count> int <Interval>",
     "Invoke Loc API to get single shot", nullptr},
    {loccancelsingleshot, 0, "loccancelsingleshot", "id <id>", "Invoke Loc API to cancel single shot", nullptr},
    {locenablewpnwwan, 0, "locenablewpnwwan", "id <id>", "Enable WPN WWAN", nullptr},
    {locdisablewpnwwan, 0, "locdisablewpnwwan", "id <id>", "Disable WPN WWAN", nullptr},
    {locstartgetgnssdata, 0, "locstartgetgnssdata", "locstartgetgnssdata", "Invoke Loc API to start get GNSS Data",
     nullptr},
    {locstopgetgnssdata, 0, "locstopgetgnssdata", "id <id>", "Invoke Loc API to stop get GNSS Data for specified ID",
     nullptr},
    {locgetbackofftime, 0, "locgetbackofftime", "locgetbackofftime",
     "Invoke Loc API to get Backoff time from GNSS engine", nullptr},
    {locgetbestavailpos, 0, "locgetbestavailpos", "locgetbestavailpos",
     "Invoke Loc API to get Best Available position from GNSS engine", nullptr},
    {locgetgnssenergyconsumed, 0, "locgetgnssenergyconsumed", "locgetgnssenergyconsumed",
     "Invoke Loc API to get Energy Consumed from GNSS engine", nullptr},
    {locdelaidingdatacold, 0, "locdelaidingdatacold", "locdelaidingdatacold",
     "Invoke Loc API to delete aiding data for cold start", nullptr},
    {locdelaidingdatawarm, 0, "locdelaidingdatawarm", "locdelaidingdatawarm",
     "Invoke Loc API to delete aiding data for warm start", nullptr},
    {locdelcachedloc, 0, "locdelaidingdatCachedLoc", "locdelaidingdatCachedLoc",
     "Invoke Loc API to delete cached location", nullptr},
    {locenablevorn, 0, "locEnableVorn", "locEnableVorn", "Invoke Loc control API to enable vorn", nullptr},
    {locdisablevorn, 0, "locDisableVorn", "locDisableVorn", "Invoke Loc control API to disable vorn", nullptr},
    {getsystemtime, 0, "getsystemtime", "getsystemtime", "Invoke system time API to fetch time", nullptr},
    {lochelp, 0, "lochelp", "lochelp", "Print info about all location commands", nullptr},
};
constexpr uint32_t kRowCount = sizeof kRows / sizeof kRows[0];
// Stops the build when a row is added or dropped without updating this number, so the table cannot
// change size unnoticed.
static_assert(kRowCount == 38);

// Refers to kRows without copying it. Both have static storage, so the pointers stay valid after
// registration.
const zvcli_command_group kGroup = {"LocTestEx", kRowCount, kRows};

int32_t lochelp(uint32_t, zvcli_parameter *) {
    say("Loc Cmd List size: %u\n\n", kRowCount);
    // Iterates over the table itself, so a new row shows up in the help with no change here.
    for (const zvcli_command_row &r : kRows) {
        say("Command: %s\n", r.name);
        say("Usage: %s\n", r.usage);
        say("Description: %s\n\n", r.description);
    }
    return 0;
}

// Compares against the ASCII range directly, which avoids the locale and the negative-char
// pitfalls of isdigit.
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

extern "C" {

// Stores the handle before printing anything, because line() and say() print through print_group.
// If the group could not be added, the handle is null and the confirmation is left out.
void loctest_group_register(void) {
    loc_demo_state.print_group = zvcli_group_add(nullptr, &kGroup);
    if (loc_demo_state.print_group != nullptr) line("LocTest Registered !\n");
}

const zvcli_command_group *loctest_group(void) { return &kGroup; }
// Gives a read-only view of the live buffers and not a snapshot: later rows change what the
// pointer shows.
const loc_gf_buffers *loctest_gf_buffers(void) { return &g_group.gf; }
uint32_t loctest_active_client(void) { return g_group.active; }

// Prepares a reader over the caller's words without copying them, so params must outlive it.
void loc_args_init(loc_args *s, const zvcli_parameter *params, uint32_t count) {
    s->params = params;
    // A null array counts as empty whatever the count says, so the other loc_args functions never
    // index it.
    s->count = params != nullptr ? count : 0;
    s->cursor = 0;
}

int loc_args_has_more(const loc_args *s) { return s->cursor < s->count ? 1 : 0; }

// Takes the next word as a number and steps past it. At the end, or on a word that is not a
// number, it returns -1 and the cursor stays put. A typed -1 gives the same result, so
// loc_args_has_more is needed to tell the end apart.
int32_t loc_args_next_int(loc_args *s) {
    if (s->cursor >= s->count || s->params[s->cursor].value_valid == 0) return -1;
    return s->params[s->cursor++].value;
}

// Finds a value by its keyword, wherever the pair stands, and leaves the cursor alone. In "client
// 2 cbmask 5", "cbmask" matches at index 2 and "5" at index 3 is returned.
const char *loc_args_value_of(const loc_args *s, const char *keyword) {
    for (uint32_t i = 0; i < s->count; ++i) {
        const char *w = s->params[i].text;
        // Words without text are skipped. The comparison includes the terminator for keywords
        // shorter than the limit, so "id" does not match "idx".
        if (w == nullptr || strncmp(w, keyword, kKeywordCompare) != 0) continue;
        // The first match decides, even with nothing after it: a keyword typed last yields null,
        // which callers treat as missing.
        return i + 1 < s->count ? s->params[i + 1].text : nullptr;
    }
    return nullptr;
}

// Accepts an optional minus, digits and at most one point. Anything else, such as a plus sign, a
// space or an exponent, makes the whole result 0, so callers cannot tell bad text from a typed
// zero.
double loc_parse_double(const char *text) {
    if (text == nullptr) return 0;
    const char *c = text;
    const bool negative = *c == '-';
    if (negative) ++c;
    // Catches the empty text and a lone "-".
    if (*c == '\0') return 0;
    double v = 0, scale = 1;
    bool point = false;
    for (; *c != '\0'; ++c) {
        if (*c == '.') {
            // A second point rejects the text as a whole, so "1.2.3" gives 0 and not 1.2.
            if (point) return 0;
            point = true;
            continue;
        }
        if (!digit(*c)) return 0;
        if (point) {
            // Each fraction digit weighs a tenth of the one before: "1.25" goes from 1 to 1.2 with
            // scale 0.1, then to 1.25 with scale 0.01.
            scale /= 10;
            v += (*c - '0') * scale;
        } else {
            v = v * 10 + (*c - '0');
        }
    }
    // The sign is applied last, so the digits are added up as a positive number and "-0.5" keeps
    // its minus although its whole part is 0.
    return negative ? -v : v;
}

// Strict whole-number parser: any character other than a digit, a sign included, gives 0.
uint64_t loc_parse_u64(const char *text) {
    if (text == nullptr) return 0;
    const size_t n = strlen(text);
    // Nineteen digits is the longest length that always fits: 9999999999999999999 is below 2^64,
    // while some 20-digit numbers are not. The loop therefore needs no overflow check. Leading
    // zeros count towards the length.
    if (n == 0 || n > 19) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!digit(text[i])) return 0;
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    return v;
}

}  // extern "C"
