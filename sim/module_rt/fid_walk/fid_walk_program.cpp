// The every-id test module: its start function calls each function id of
// the device application's module interface once (the heap block first,
// so that large records have room, and its free last), keeps the results
// and writes them to FID_WALK_FILE through the module file calls.
#include "fid_walk_program.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "my_module_layout.h"
#include "sim_module_rt.h"

namespace {

using namespace my_module;

// Runs a table of module calls in order from inside a module and records what each returned. The
// start function fills the module's data area with strings and a time, then for each row turns
// placeholder arguments into module addresses, makes the call and appends a line with the id and
// result. After the last row the collected text is written to a file with the same kind of calls,
// and the module sleeps for good. The two functions at the end hand out the program descriptor and
// the list of ids.
constexpr uint32_t kFidFirst = 0x20000;
constexpr uint32_t kRecordBytes = 12288;

// Arguments that stand for addresses in the module's memory.
enum : uint32_t {
    // The placeholders run from 0xF0000001 upwards. A plain number in that range would be replaced
    // by an address, so literal arguments in the table must stay out of it.
    kPathArg = 0xF0000001u,   // "/walk/none.txt", a file that is not there
    kPath2Arg,                // "/walk/other.txt"
    kVersionArg,              // "1.0"
    kDottedArg,               // "127.0.0.1"
    kVarArg,                  // "fid_walk_var"
    kUrlArg,                  // a package list's URL
    kOutArg,                  // out words, zeroed
    kOut4Arg,
    kOut8Arg,
    kRecordArg,               // a large zeroed record in the module's heap
    kTimeArg,                 // a 64-bit time, 2026-01-01
    kHandlerArg,              // the module's callback function
    kLast
};

// Data area layout (past the image's initialised data).
constexpr uint32_t kPathVa = kScratch, kPath2Va = kScratch + 0x20, kVersionVa = kScratch + 0x40,
                   kDottedVa = kScratch + 0x50, kVarVa = kScratch + 0x60, kUrlVa = kScratch + 0x80,
                   kWordsVa = kScratch + 0xC0, kOutVa = kScratch + 0xE0, kTimeVa = kScratch + 0x100,
                   kFileVa = kScratch + 0x110, kChunkVa = kScratch + 0x140, kCountVa = kScratch + 0x1C0,
                   kFdVa = kScratch + 0x1C4, kFallbackRecordVa = kScratch + 0x200;
// The chunk buffer starts at kScratch + 0x140 and 128 bytes end it exactly at kCountVa, so a
// larger chunk would overwrite the count unless the layout moves.
constexpr uint32_t kChunkBytes = 128;

// The first two arguments are passed directly; the other four are copied into module memory and
// passed by address. Entries left out of a row are zero.
struct Step {
    uint16_t id;
    uint32_t word1, word2;
    uint32_t words[4];
};

// Socket numbers, descriptors and pins that name nothing, so that no row
// acts on what another part of the system holds.
constexpr uint32_t kNoSocket = 9, kNoFile = 0xFFFF, kNoPin = 0xFFFF;

// Rows run from top to bottom, not by id: 322 comes after 326. Row 141 must stay ahead of every
// row using kRecordArg, and 142 behind them, since it gives that memory back.
const Step kSteps[] = {
    {141, kRecordBytes, 0, {}},
    {21, 0, 0, {}},
    {22, kRecordArg, 0, {}},
    {23, kRecordArg, 0, {}},
    {24, kRecordArg, kOutArg, {}},
    {25, 0, 0, {}},
    {26, 2, 0, {}},
    {27, kRecordArg, 0, {}},
    {28, kOutArg, 0, {}},
    {29, kRecordArg, 0, {}},
    {30, kRecordArg, 0, {}},
    {31, kRecordArg, 0, {}},
    {32, kRecordArg, 0, {}},
    {33, 0, 0, {}},
    {34, 1, 0, {}},
    {35, 0, 0, {}},
    {36, 0, 0, {}},
    {37, 0, 0, {0}},
    {38, kOutArg, kOut4Arg, {kOut8Arg}},
    {39, kRecordArg, 0, {}},
    {41, 0, 0, {}},
    {42, 0, 0, {}},
    {43, 0, 0, {}},
    {61, kPathArg, 0, {}},
    {62, kOutArg, kPathArg, {0}},
    {63, kNoFile, 0, {}},
    {64, kRecordArg, 1, {kOutArg, kNoFile}},
    {65, kRecordArg, 1, {kOutArg, kNoFile}},
    {66, kNoFile, 0, {0}},
    {67, kNoFile, kOutArg, {}},
    {68, kPathArg, 0, {}},
    {69, kPathArg, kPath2Arg, {}},
    {70, kPathArg, kOutArg, {}},
    {71, kPathArg, 0, {}},
    {72, 0, 0, {}},
    {73, 0, 0, {}},
    {74, 0, 0, {}},
    {75, kNoFile, 0, {}},
    {81, kUrlArg, 0, {}},
    {82, 0, 0, {}},
    {101, 0, 0, {}},
    {102, 0, 0, {}},
    {103, 0, 0, {}},
    {104, 0, 0, {}},
    {105, 0, 0, {}},
    {106, 0, 0, {}},
    {107, 0, 0, {}},
    {108, 0, 0, {}},
    {109, kOutArg, kOut4Arg, {}},
    {110, kRecordArg, 0, {}},
    {111, kRecordArg, 0, {}},
    {112, kRecordArg, 0, {}},
    {113, kRecordArg, 0, {}},
    {121, 0, kPathArg, {kUrlArg, 0, 0}},
    {122, 0, 0, {}},
    {123, kOutArg, 0, {}},
    {124, 0, kRecordArg, {0, 0}},
    {125, 0, 0, {}},
    {161, kHandlerArg, kHandlerArg, {}},
    {162, 0, 0, {}},
    {163, 0, 0, {}},
    {181, kNoSocket, 0, {0, 0}},
    {182, kNoSocket, 0, {}},
    {183, kNoSocket, kRecordArg, {0}},
    {184, kNoSocket, kRecordArg, {0}},
    {185, kNoSocket, kDottedArg, {9}},
    {186, 0, 0, {}},
    {187, 0, 0, {}},
    {188, 0, 0, {}},
    {189, kNoSocket, 0, {0, 0}},
    {190, kNoSocket, 0, {}},
    {191, kNoSocket, kRecordArg, {0}},
    {192, kDottedArg, 0, {}},
    {201, kRecordArg, 0, {}},
    {202, 0, 0, {}},
    {203, kRecordArg, kOutArg, {}},
    {204, kTimeArg, 0, {}},
    {205, kTimeArg, 0, {}},
    {221, 0, 0, {}},
    {222, 0, 0, {}},
    {223, kNoPin, 0, {}},
    {224, kNoPin, 0, {}},
    {225, kNoPin, 0, {}},
    {226, 0, 0, {}},
    {227, 0, 0, {}},
    {228, 0, 0, {}},
    {229, 0, 0, {kRecordArg, 0, 0}},
    {230, 0, 0, {kRecordArg, 0, 0}},
    {231, 0, 0, {}},
    {232, 0, 0, {}},
    {233, 0, 0, {}},
    {234, 0, 0, {}},
    {235, 0, kRecordArg, {0}},
    {241, 0, 0, {}},
    {242, 0, 0, {}},
    {261, 0, kHandlerArg, {kHandlerArg}},
    {262, 0, 0, {}},
    {263, 0, 10, {}},
    {264, 0, 0, {}},
    {281, 0, 0, {}},
    {282, 0, 0, {}},
    {283, kRecordArg, 0, {}},
    {284, 0, 0, {0}},
    {285, 0, 0, {}},
    {286, 0, 0, {}},
    {287, 0, 0, {}},
    {288, kRecordArg, 0, {}},
    {289, 0, 0, {}},
    {301, kRecordArg, 0, {}},
    {321, 0, 0, {}},
    {323, 0, 0, {}},
    {324, 60, 0, {}},
    {325, 0, 0, {}},
    {326, 0, 0, {}},
    {322, 0, 0, {}},
    {341, kVersionArg, kVersionArg, {}},
    {361, 0, 0, {}},
    {362, 0, 0, {}},
    {363, kPathArg, kVarArg, {kRecordArg}},
    {364, 0, 0, {}},
    {365, kRecordArg, 4, {kOutArg, 4}},
    {381, 9, 0, {}},
    {402, 9, kRecordArg, {32}},
    {421, 0, 0, {}},
    {422, 0, 0, {}},
    {423, 0, 0, {}},
    {424, 0, 0, {}},
    {425, kNoSocket, 0, {}},
    {426, kNoSocket, 0, {}},
    {427, kNoSocket, kRecordArg, {0}},
    {428, 0, 0, {}},
    {441, 0, 0, {}},
    {442, 0, 0, {}},
    {443, kRecordArg, 1, {1}},
    {444, kVersionArg, 3, {}},
    {445, 115200, 0, {}},
    {446, 1, 0, {}},
    {447, 0, 0, {}},
    {448, 0, 0, {}},
    {449, kVersionArg, 3, {}},
    {480, 1, 0, {}},
    {502, kVarArg, kRecordArg, {64}},
    {503, kVarArg, 7, {}},
    {504, kVarArg, kVersionArg, {}},
    {505, kVarArg, 5, {}},
    {506, 0, 0, {}},
    {507, 0, 0, {}},
    {521, 0, 0, {}},
    {522, 0, 0, {}},
    {523, 0, 0, {}},
    {541, 0, 0, {}},
    {542, 0, 0, {}},
    {543, kNoPin, 0, {0}},
    {544, kNoPin, kOutArg, {kOut4Arg}},
    {545, kNoPin, 0, {}},
    {546, kNoPin, 0, {}},
    {547, 0, 0, {}},
    {561, kRecordArg, 0, {}},
    {562, kRecordArg, 0, {}},
    {563, kRecordArg, kOutArg, {}},
    {564, kRecordArg, kOutArg, {}},
    {601, 0, 0, {}},
    {142, 0, 0, {}},   // the block of the first step
};
constexpr uint32_t kStepCount = sizeof kSteps / sizeof kSteps[0];

uint16_t g_ids[kStepCount];
// The flag's initialiser exists to fill g_ids before main. Another file's static initialiser may
// run earlier and would still see zeros.
const bool g_ids_made = [] {
    for (uint32_t i = 0; i < kStepCount; ++i) g_ids[i] = kSteps[i].id;
    return true;
}();

// The terminating zero is copied too, so "1.0" takes 4 bytes; a text must fit in the gap before
// the next address of the layout.
void put_text(uint32_t va, const char *text) { module_write(va, text, uint32_t(std::strlen(text) + 1)); }

// The table's ids are offsets from the first function id: 141 becomes 0x2008D. The last argument
// is an address in module memory, not a host pointer.
int32_t call(uint32_t id, uint32_t word1, uint32_t word2, uint32_t words) {
    return module_call(kFidFirst + id, word1, word2, words);
}

// Placeholders become addresses and anything else passes through unchanged, so kOut4Arg gives
// kScratch + 0xE4 while 60 stays 60. The record is a parameter because its place changes once the
// heap block exists.
uint32_t resolve(uint32_t arg, uint32_t record) {
    switch (arg) {
    case kPathArg: return kPathVa;
    case kPath2Arg: return kPath2Va;
    case kVersionArg: return kVersionVa;
    case kDottedArg: return kDottedVa;
    case kVarArg: return kVarVa;
    case kUrlArg: return kUrlVa;
    case kOutArg: return kOutVa;
    case kOut4Arg: return kOutVa + 4;
    case kOut8Arg: return kOutVa + 8;
    case kRecordArg: return record;
    case kTimeArg: return kTimeVa;
    case kHandlerArg: return kOnCallback;
    default: return arg;
    }
}

// The results through the module's own file calls, a chunk at a time.
void write_results(const std::string &text) {
    put_text(kFileVa, FID_WALK_FILE);
    const uint32_t create[1] = {3};
    module_write(kWordsVa, create, sizeof create);
    // This call leaves the descriptor at kFdVa. On failure there is nothing to close and the
    // results are dropped.
    if (call(62, kFdVa, kFileVa, kWordsVa) != 0) return;
    const uint32_t fd = module_read32(kFdVa);
    // A text of 300 bytes goes out as 128, 128 and 44.
    for (size_t at = 0; at < text.size(); at += kChunkBytes) {
        const uint32_t n = uint32_t(std::min<size_t>(kChunkBytes, text.size() - at));
        module_write(kChunkVa, text.data() + at, n);
        // The count is passed by address, so it is set afresh for each chunk.
        module_write32(kCountVa, n);
        const uint32_t words[2] = {kCountVa, fd};
        module_write(kWordsVa, words, sizeof words);
        // Leaving the loop rather than returning lets the descriptor still be closed below.
        if (call(65, kChunkVa, 1, kWordsVa) != 0) break;
    }
    call(63, fd, 0, 0);
}

}  // namespace

uint32_t fid_walk_main(const uint32_t *args, uint32_t count) {
    const bool whole_chip = count >= 1 && args[0] == FID_WALK_APPLICATION_ID;
    put_text(kPathVa, "/walk/none.txt");
    put_text(kPath2Va, "/walk/other.txt");
    put_text(kVersionVa, "1.0");
    put_text(kDottedVa, "127.0.0.1");
    put_text(kVarVa, "fid_walk_var");
    put_text(kUrlVa, "http://127.0.0.1:9/Packages");
    const uint64_t when = 1767225600;   // 2026-01-01 00:00:00 UTC
    module_write(kTimeVa, &when, sizeof when);
    std::string out;
    // Until row 141 succeeds, record arguments point into the data area, so the walk can go on
    // without a heap block.
    uint32_t record = kFallbackRecordVa, block = 0;
    for (const Step &s : kSteps) {
        // A skipped id still gets a line, so the output has one line per row in either mode.
        if (whole_chip && (s.id == 321 || s.id == 325 || s.id == 326)) {
            out += std::to_string(s.id) + " skipped\n";
            continue;
        }
        // Clears the out words so that no call sees what an earlier one left there.
        module_write(kOutVa, std::string(16, '\0').data(), 16);
        uint32_t words[4];
        for (int k = 0; k < 4; ++k) words[k] = resolve(s.words[k], record);
        module_write(kWordsVa, words, sizeof words);
        // Row 142 takes block, not record: if the allocation failed it passes 0 instead of the
        // fallback address, which never came from the heap.
        const uint32_t word1 = s.id == 142 ? block : resolve(s.word1, record);
        const int32_t result = call(s.id, word1, resolve(s.word2, record), kWordsVa);
        // The result is an address held in a signed number, so one with the top bit set looks
        // negative; only 0 counts as failure.
        if (s.id == 141 && result != 0) record = block = uint32_t(result);
        // The longest line, such as "65535 -2147483648", needs 19 bytes with its newline and
        // terminating zero.
        char line[32];
        std::snprintf(line, sizeof line, "%u %d\n", unsigned(s.id), int(result));
        out += line;
    }
    // Marks a complete walk, which lets a reader of the file notice a text that was cut short.
    out += "end\n";
    // Nothing is written before this point, so a row whose call does not return leaves no results
    // from this run.
    write_results(out);
    // The start function never returns; the loop keeps the module alive after its work is done.
    for (;;) module_call(SIM_MODULE_REQ_SLEEP, 100, 0, 0);
}

namespace {

uint32_t on_callback(const uint32_t *, uint32_t) { return 0; }

const sim_module_function kFunctions[] = {
    {kShell, sim_module_lib_shell},
    {kStart, fid_walk_main},
    {kCallbackLoop, sim_module_lib_callback_loop},
    {kOnCallback, on_callback},
};
// The number must match the rows of kFunctions and change with them.
sim_module_program g_program = {"", kFunctions, 4};

}  // namespace

// There is a single descriptor, so a second call with another name also renames the one handed out
// before.
const sim_module_program *fid_walk_program(const char *name) {
    g_program.name = name;
    return &g_program;
}

// The ids come in call order, 141 first and 142 last, and include those skipped in whole-chip
// mode. The array is static, so the caller must not free it.
uint32_t fid_walk_ids(const uint16_t **ids) {
    (void)g_ids_made;
    *ids = g_ids;
    return kStepCount;
}
