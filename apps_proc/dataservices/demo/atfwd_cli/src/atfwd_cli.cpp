// "atfwd_cli_app" and "version_cli_app": AT forwarding by hand with a
// callback that answers a set of test commands, and version records.
#include "atfwd_cli.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "atfwd.h"
#include "blv_shell.h"
#include "multi_app.h"
#include "socket.h"
#include "zvapi_version.h"

namespace {

// Both handles are null until the register functions at the end fill them in. The print macros and
// queue_row pass them on to choose the console group that the text belongs to.
zvcli_group_handle g_atfwd_handle;
zvcli_group_handle g_version_handle;
// Changed only by at_fwd_callback, when the service confirms a registration or removal. The "reg"
// and "dereg" commands do not touch it themselves.
volatile int32_t atfwd_registered_count;

#define ATFWD_PRINTF(...) zvcli_printf(g_atfwd_handle, __VA_ARGS__)
#define VERSION_PRINTF(...) zvcli_printf(g_version_handle, __VA_ARGS__)

// Each id is used twice: to install the work with multi_app_work_set and to mark the queued
// command in queue_row. Both uses must agree, or the application task would not find the work for
// the command.
constexpr uint8_t kAtfwdId = 64, kVersionId = 109;
constexpr uint32_t kVersionCategoryMax = 4;
// Tells at_fwd_callback to print no outcome at all. It must differ from -1, which still prints the
// general failure line.
constexpr int kNothingToReport = -100;

// The row functions name these tables and the tables name the row functions, so the tables are
// declared first. The extern is required, because a const array cannot be declared without its
// contents otherwise.
extern const zvcli_command_row kAtfwdRows[1];
extern const zvcli_command_row kVersionRows[1];

// Releases the words' texts when the work returns.
struct WordsRelease {
    uint32_t count;
    zvcli_parameter *params;
    // Runs on every way out of the work function, including early returns for bad words. Only the
    // texts are freed, not the array holding them, and each pointer is cleared so that it cannot
    // be freed twice through the array. A null array is skipped.
    ~WordsRelease() {
        for (uint32_t i = 0; params != nullptr && i < count; ++i) {
            free(params[i].text);
            params[i].text = nullptr;
        }
    }
};

// Gives an empty text for a missing one, so the string functions below are not handed null. The
// index is not checked, so callers must compare it with the word count first.
const char *word(const zvcli_parameter *params, uint32_t i) {
    return params[i].text != nullptr ? params[i].text : "";
}

// Console side of both commands. It sorts the words by their "-app" option, tags the result with
// the id and row table, and queues it. The work itself runs later on an application task, so the
// value returned here only tells whether queueing succeeded.
int32_t queue_row(uint32_t count, zvcli_parameter *params, uint8_t id, const zvcli_command_row *rows,
                  zvcli_group_handle handle) {
    multi_app_split *split = multi_app_parse_app_option(count, params, 0);
    if (split == nullptr) {
        zvcli_printf(handle, "Unable to parse given command");
        return 1;
    }
    split->cmd_id = id;
    split->row_table = rows;
    split->row_number = 4;
    // The split is handed over here and must not be used afterwards, since a task may already be
    // working on it.
    return multi_app_queue_split_cmd(split);
}

int32_t atfwd_row(uint32_t count, zvcli_parameter *params) {
    return queue_row(count, params, kAtfwdId, kAtfwdRows, g_atfwd_handle);
}
int32_t version_row(uint32_t count, zvcli_parameter *params) {
    return queue_row(count, params, kVersionId, kVersionRows, g_version_handle);
}

const zvcli_command_row kAtfwdRows[1] = {
    {atfwd_row, 0, "atfwd",
     " [-app <app_id: 0/1>] reg <at_cmds>\n [-app <app_id: 0/1>] dereg <at_cmds>\n [-app <app_id: 0/1>] sendresp "
     "<atcmd_name> <response_buf> <result>\n [-app <app_id: 0/1>] sendurc <atcmd_name> <response_buf>\n",
     "Perform ATFWD operations", nullptr}};
const zvcli_command_row kVersionRows[1] = {
    {version_row, 0, "getversion", "[-app <app_id: 0/1>] [-cat <category>]\n", "get kernel versions ", nullptr}};
// The 1 is the number of rows in the table and must be raised together with the array size when a
// command is added.
const zvcli_command_group kAtfwdGroup = {"atfwd_cli_app", 1, kAtfwdRows};
const zvcli_command_group kVersionGroup = {"version_cli_app", 1, kVersionRows};

// The text of exactly n characters: n, a hyphen, then the alphabet over
// and over.
std::string long_text(int n) {
    std::string t = std::to_string(n) + "-";
    // The counter follows the letters, not the position in the text, so the alphabet starts at "a"
    // right after the hyphen. For 81 the prefix "81-" takes 3 characters and the remaining 78 are
    // the alphabet three times over.
    for (int i = 0; int(t.size()) < n; ++i) t += char('a' + i % 26);
    // Matters only when the prefix is already longer than n: for n = 1 the text "1-" is cut to
    // "1".
    t.resize(size_t(n));
    return t;
}

struct Canned {
    const char *name;
    int length;   // of the long text; 0 empty, -1 the error text
    int result;
};
// Fixed answers looked up by name in answer(). "+ex5" gets a text of 81 characters with result 1,
// while "+ex13" gets the error text with result 0. A new entry needs no other code, as long as its
// name is not one that answer() handles earlier.
const Canned kCanned[] = {
    {"+ex3", 0, 0},   {"+ex4", 0, 1},   {"+ex5", 81, 1},   {"+ex6", 97, 1},   {"+ex7", 98, 1},   {"+ex8", 108, 1},
    {"+ex9", 196, 1}, {"+ex10", 197, 1}, {"+ex11", 212, 1}, {"+ex12", 394, 1}, {"+ex13", -1, 0}, {"+ex14", 498, 1},
    {"+ex15", 0, 0},  {"+ex16", 0, 1},  {"+ex17", -1, 0},  {"+ex18", 0, 0},   {"+ex19", -1, 0},  {"+ex20", 0, 0},
};

// Names compared ignoring case.
bool same_name(const char *received, const char *known) {
    const size_t n = strlen(received);
    // The lengths must match as well, otherwise "+ex1" would also be taken for "+ex10". Upper and
    // lower case count as equal, so "+EX1" matches "+ex1".
    return n == strlen(known) && strncasecmp(received, known, n) == 0;
}

// Translates the outcome of atfwd_send_resp into console text. The default branch also takes the
// -1 that answer() returns when it has sent nothing.
void print_outcome(int rc, const char *name) {
    switch (rc) {
        case 0: ATFWD_PRINTF("Successfully sent response\n"); break;
        case ATFWD_BAD_ARGUMENT:
            ATFWD_PRINTF("Failed to send response as the result type is unsupported\n");
            ATFWD_PRINTF("Please send the response with supported result type : Supported are 0, 1\n");
            break;
        case ATFWD_NOT_PENDING:
            ATFWD_PRINTF("Failed to send response\n");
            ATFWD_PRINTF("Trying to send response for %s when not expected\n", name);
            break;
        case ATFWD_NOT_REGISTERED:
            ATFWD_PRINTF("Please send the response for the AT Cmd %s from the ZVCLI\n", name);
            break;
        default: ATFWD_PRINTF("Failed to send response\n"); break;
    }
}

int answer_createsock(const char *name, const char *params, int mask) {
    // Only mask 11 carries parameters, and the family is needed to open a socket. Other forms get
    // an empty response with result 0.
    if (mask != 11) {
        ATFWD_PRINTF("Received AT+CREATESOCK without parameters which is not supported\n");
        ATFWD_PRINTF("Sending an Error Response...\n");
        return atfwd_send_resp(name, "", 0);
    }
    ATFWD_PRINTF("Successfully received callback of Atcmd %s\n", name);
    ATFWD_PRINTF("The parameters received are %s\n", params);
    static const char *const kFamilies[] = {"0", "2", "3", "4"};
    for (const char *f : kFamilies) {
        // The whole parameter text must equal one of the listed families, so "02" or "2,1" ends in
        // the error response below. It also means that atoi only sees a single digit.
        if (strcmp(params, f) != 0) continue;
        char *resp = static_cast<char *>(malloc(100));
        if (resp == nullptr) {
            ATFWD_PRINTF("Memory allocation failure for at_resp\n");
            // No response has been sent at this point and the reason is already printed, so the
            // callback is told to stay quiet.
            return kNothingToReport;
        }
        // The prefix takes 11 characters and a 32-bit number at most 11 more, so 100 bytes leave
        // ample room.
        snprintf(resp, 100, "SOCKETFD = %d", int(zvapi_socket(atoi(f), 2, 0)));
        // The outcome is kept in a variable so that the buffer can be freed before returning. The
        // buffer must live until the send call is done.
        const int rc = atfwd_send_resp(name, resp, 1);
        free(resp);
        return rc;
    }
    ATFWD_PRINTF("Received AT+CREATESOCK with invalid parameters\n");
    ATFWD_PRINTF("Sending an Error Response...\n");
    return atfwd_send_resp(name, "", 0);
}

// A forwarded command: its answer's outcome (-1 when none was sent).
int answer(const char *name, const char *params, int mask) {
    if (same_name(name, "+createsock")) return answer_createsock(name, params, mask);
    if (same_name(name, "+ex1")) {
        ATFWD_PRINTF("Successfully received callback of Atcmd %s\n", name);
        // The mask tells which form of the command arrived, and each form gets its own text so
        // that a tester can see which was recognised. Unlisted masks send nothing and return -1.
        switch (mask) {
            case 1: return atfwd_send_resp(name, "Received AT cmd +ex1 with Only Name", 1);
            case 5: return atfwd_send_resp(name, "Received AT cmd +ex1 with ? ", 1);
            case 7: return atfwd_send_resp(name, "Received AT cmd +ex1 with =? ", 1);
            case 11:
                ATFWD_PRINTF("The parameters received are %s\n", params);
                return atfwd_send_resp(name, "Received AT cmd +ex1 with Arguments", 1);
            default: return -1;
        }
    }
    if (same_name(name, "+ex2")) {
        // the console answers it with "sendresp"
        ATFWD_PRINTF("Successfully received callback of Atcmd %s\n", name);
        return -1;
    }
    for (const Canned &c : kCanned) {
        if (!same_name(name, c.name)) continue;
        ATFWD_PRINTF("Successfully received callback of Atcmd %s\n", name);
        // The sign of the length picks the text: positive for the generated one, negative for the
        // error text, 0 for an empty one. The string object keeps the characters alive during the
        // send call.
        const std::string text =
            c.length > 0 ? long_text(c.length) : c.length < 0 ? "at error with response as complete" : "";
        return atfwd_send_resp(name, text.c_str(), c.result);
    }
    // A registered name without a prepared answer is left to the user, who can reply with
    // "sendresp".
    ATFWD_PRINTF("Please send the response for the AT Cmd %s from the ZVCLI\n", name);
    return -1;
}

}  // namespace

extern "C" void at_fwd_callback(int registered, const char *name, const char *params, int mask, int number) {
    // Null texts become empty ones, since the code below compares and prints both without further
    // checks.
    if (name == nullptr) name = "";
    if (params == nullptr) params = "";
    ATFWD_PRINTF("In at_fwd_callback\n");
    if (registered == 0) {
        if (mask == 0) {
            // Each removal callback stands for one command, so the count drops by one whatever
            // number says.
            atfwd_registered_count = atfwd_registered_count - 1;
            ATFWD_PRINTF("De-registered AT cmd\n");
            ATFWD_PRINTF("Remaining AT cmds reg with this callback %d\n", int(atfwd_registered_count));
        } else {
            ATFWD_PRINTF("Unsuccessful Registeration\n");
            ATFWD_PRINTF("Trying to register : More than limit OR Unsupported Cmds OR Already Registered Cmds\n");
        }
        return;
    }
    // A confirmation must be caught before the answering code, because it also has the registered
    // flag set and only its zero mask tells it apart. The count grows by number: with 2 already
    // registered, a confirmation for 3 makes it 5.
    if (mask == 0) {
        ATFWD_PRINTF("Last registered AT cmd %s\n", name);
        atfwd_registered_count = atfwd_registered_count + number;
        ATFWD_PRINTF("Total Registered AT cmds in ATFwDwith this callback %d \n", int(atfwd_registered_count));
        return;
    }
    ATFWD_PRINTF("Atcmd %s is registered\n", name);
    const int rc = answer(name, params, mask);
    if (rc != kNothingToReport) print_outcome(rc, name);
}

extern "C" int32_t atfwd_cli_registered_count(void) { return atfwd_registered_count; }

// Work run by the application task for a queued "atfwd". It returns 0 when the service accepted
// the request, 1 when the service refused it and 2 when the words do not fit the command.
extern "C" int32_t atfwd_command(uint32_t count, zvcli_parameter *params, uint32_t) {
    // Declared before the first check so that the texts are freed on the early returns too. The
    // pointers obtained from word() stay valid until the function returns.
    WordsRelease release{count, params};
    if (count == 0 || params == nullptr) return 2;
    const char *sub = word(params, 0);
    // Only the first three characters are compared, so "register" works as well. "dereg" is not
    // caught here, as it starts differently.
    if (strncmp(sub, "reg", 3) == 0) {
        if (count != 2) return 2;
        ATFWD_PRINTF("Received registeration request\n");
        // Success means only that the request was taken. Which names were registered or refused is
        // reported through at_fwd_callback.
        if (atfwd_reg_cmds(word(params, 1), at_fwd_callback) == 0) {
            ATFWD_PRINTF("Completed Processing the received Registeration Request\n");
            return 0;
        }
        ATFWD_PRINTF("Unable to Process the received Registeration Request\n");
        return 1;
    }
    if (strncmp(sub, "dereg", 5) == 0) {
        if (count != 2) return 2;
        ATFWD_PRINTF("Received De-registeration request\n");
        if (atfwd_dereg_cmds(word(params, 1)) == 0) {
            ATFWD_PRINTF("Completed Processing the received De-Registeration Request\n");
            return 0;
        }
        ATFWD_PRINTF("Unable to Process the received De-Registeration Request\n");
        return 1;
    }
    if (strncmp(sub, "sendresp", 8) == 0) {
        const char *text = "";
        int32_t result = 0;
        // With three words the last one is the result and the response text is empty: "sendresp
        // +ex2 1" answers "+ex2" with result 1. A last word that is not a number is rejected.
        if (count == 3) {
            if (params[2].value_valid == 0) return 2;
            result = params[2].value;
        } else if (count == 4) {
            text = word(params, 2);
            // In the four-word form a result that is not a number counts as 0 instead of being
            // rejected.
            result = params[3].value_valid != 0 ? params[3].value : 0;
        } else {
            return 2;
        }
        const int rc = atfwd_send_resp(word(params, 1), text, result);
        // the console's own answer: a name not forwarded is a plain failure
        print_outcome(rc == ATFWD_NOT_REGISTERED ? -1 : rc, word(params, 1));
        return rc == 0 ? 0 : 1;
    }
    if (strncmp(sub, "sendurc", 7) == 0) {
        if (count != 3) return 2;
        if (atfwd_send_urc(word(params, 1), word(params, 2)) == 0) {
            ATFWD_PRINTF("Successfully sent response\n");
            return 0;
        }
        ATFWD_PRINTF("Failed to send response\n");
        return 1;
    }
    ATFWD_PRINTF("Invalid subcommand: %s\n", sub);
    return 2;
}

// Reads the category and prints its version record. The words are only read here, so freeing their
// texts stays with the caller, as getversion_command does.
extern "C" int32_t getversion_query(uint32_t count, zvcli_parameter *params) {
    uint32_t category = 0;
    for (uint32_t i = 0; params != nullptr && i < count; ++i) {
        // A "-cat" that comes last or has no number after it is skipped like an unknown word,
        // which leaves category 0. If the option is repeated, the last usable one counts.
        if (strncmp(word(params, i), "-cat", 4) != 0 || i + 1 >= count || params[i + 1].value_valid == 0) continue;
        // The step forward keeps the number from being looked at as an option of its own. A
        // negative one turns into a very large unsigned value, so -1 fails the range check below
        // and is still printed as -1.
        category = uint32_t(params[++i].value);
    }
    if (category > kVersionCategoryMax) {
        VERSION_PRINTF("category %d is out of range [0~%d]\n", int(category), int(kVersionCategoryMax));
        return 2;
    }
    zvapi_version v{};
    const int32_t rc = ver_get_kernel_version(category, &v);
    if (rc != 0) {
        VERSION_PRINTF("get kernel version failed, return value is %d.\n", int(rc));
        return 1;
    }
    // Guarantees an end to the text before it is printed with %s, even if the record fills the
    // whole field.
    v.text[sizeof v.text - 1] = 0;
    VERSION_PRINTF("kernel version for category %d is: %d.%d.%d, version string is: %s\n", int(category),
                   int(uint8_t(v.major)), int(v.minor), int(v.patch), v.text);
    return 0;
}

extern "C" int32_t getversion_command(uint32_t count, zvcli_parameter *params, uint32_t) {
    WordsRelease release{count, params};
    if (count == 0 || params == nullptr) return 2;
    return getversion_query(count, params);
}

extern "C" void atfwd_cli_register(void) {
    // The work is installed before the group appears on the console, so a command typed right away
    // already finds it.
    multi_app_work_set(kAtfwdId, atfwd_command);
    g_atfwd_handle = blv_shell_register_group(nullptr, &kAtfwdGroup);
    // The greeting is printed through the new handle, so it is left out when registration fails.
    if (g_atfwd_handle != nullptr) ATFWD_PRINTF("Atfwd_Cli_App Registered\n");
}

extern "C" void version_cli_register(void) {
    multi_app_work_set(kVersionId, getversion_command);
    g_version_handle = blv_shell_register_group(nullptr, &kVersionGroup);
    if (g_version_handle != nullptr) VERSION_PRINTF("Version_Cli_App Registered\n");
}
