// NAND controller model: registers, operations on the array, faults.
#include "sim_nand_ctrl.h"

#include "sim_chip.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <sstream>

namespace {

// regs_ holds this window as 0x1000 / 4 = 1024 words of 32 bits.
constexpr uint32_t kWindowBase = 0x30000, kWindowSize = 0x1000;
// Registers are named by full address, the form in which bam_reg_read() and bam_reg_write()
// receive them; reg() turns an address into an index. kLocations and kLastLocations each start a
// run of four consecutive words.
constexpr uint32_t kCmd = 0x30000, kAddr0 = 0x30004, kAddr1 = 0x30008, kExec = 0x30010,
                   kStatus = 0x30014, kCfg0 = 0x30020, kEccCfg = 0x30028,
                   kId = 0x30040, kNandStatus = 0x30044, kErased = 0x300EC,
                   kLocations = 0x30F20, kLastLocations = 0x30F40;
constexpr uint32_t kDone = 0x20, kUncorrectable = 0x10, kCtrlError = 0x100,
                   kProgramFailed = 0x80000, kEraseFailed = 0x40000;
constexpr uint32_t kErasedBit = 0x40;
// 'O' is in the lowest byte, so the word is 0x49464E4F and its bytes in little-endian order spell
// the signature.
constexpr uint32_t kOnfiSignature = 'O' | 'N' << 8 | 'F' << 16 | uint32_t('I') << 24;

// Every step can be undone, so two different inputs never give the same result, and the same input
// gives the same result on each run. Seeded faults rely on that to be repeatable.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

// The two register views reach the controller through a raw pointer to this object, so it must
// keep its address for as long as they are in use.
SimNandController::SimNandController() : regs_(kWindowSize / 4, 0) {
    window_.c = this;
    version_.c = this;
}

uint32_t SimNandController::Version::read32(uint32_t) {
    std::lock_guard<std::mutex> g(c->mu_);
    return c->config_.version;
}

// Puts registers, queues, faults and counters back to their start values. The array is kept by
// pointer and used by later operations, so it must stay alive until another reset replaces it. A
// null array is allowed: execute_locked() then does nothing.
void SimNandController::reset(sim_nand::Array *array, const Config &config) {
    std::lock_guard<std::mutex> g(mu_);
    array_ = array;
    config_ = config;
    std::fill(regs_.begin(), regs_.end(), 0);
    cw_ = 0;
    busy_ = lost_ = lose_next_ = program_waiting_ = program_fails_ = false;
    out_.clear();
    in_.clear();
    page_raw_.clear();
    read_raw_.clear();
    out_at_ = 0;
    fail_program_.clear();
    fail_erase_.clear();
    fail_next_program_.clear();
    wear_seed_ = endurance_ = 0;
    // One counter per block. Without an array the vector is empty, and the bounds checks in
    // erase_count() and block_fails_locked() cover that.
    erase_counts_.assign(array ? array->geometry().blocks : 0, 0);
    programs_ = erases_ = reprograms_ = 0;
    reprogrammed_.clear();
    ops_.clear();
    cut_ = Cut::None;
    cut_at_ = cut_seed_ = cut_count_ = 0;
}

// The caller must hold mu_. The two lowest address bits are dropped, so an unaligned address
// reaches the word that contains it.
uint32_t &SimNandController::reg(uint32_t addr) {
    if (addr < kWindowBase || addr >= kWindowBase + kWindowSize) {
        nowhere_ = 0;  // no register: writes vanish, reads give 0
        return nowhere_;
    }
    return regs_[(addr - kWindowBase) / 4];
}

// The page number straddles two registers: its low 16 bits are the upper half of kAddr0, whose
// lower half is the column, and the rest comes from kAddr1. With kAddr0 = 0x00400000 and kAddr1 =
// 0 the page is 0x40, or 64.
uint32_t SimNandController::page_locked() const {
    return (regs_[(kAddr0 - kWindowBase) / 4] >> 16) | (regs_[(kAddr1 - kWindowBase) / 4] << 16);
}

// Bits 6 to 8 hold the count minus one, so the result runs from 1 to 8; a field of 3 means 4
// codewords.
uint32_t SimNandController::codewords_locked() const {
    return ((regs_[(kCfg0 - kWindowBase) / 4] >> 6) & 7u) + 1;
}

// The bit is a disable bit: a register left at 0 by reset() means ECC is on.
bool SimNandController::ecc_on_locked() const { return (regs_[(kEccCfg - kWindowBase) / 4] & 1u) == 0; }

// The configured size is capped at kEccData because program_codeword_locked() copies that many
// bytes into a buffer of kEccData. Without ECC the size field is ignored and the whole raw
// codeword counts.
uint32_t SimNandController::user_bytes_locked() const {
    const uint32_t ud = (regs_[(kCfg0 - kWindowBase) / 4] >> 9) & 0x3FFu;
    return ecc_on_locked() ? std::min(ud, sim_nand::kEccData) : sim_nand::kCodeword;
}

// ---- faults -----------------------------------------------------------------

void SimNandController::fail_program(uint32_t block, bool fail) {
    std::lock_guard<std::mutex> g(mu_);
    if (fail) fail_program_.insert(block);
    else fail_program_.erase(block);
}

// Arms a single failure. The blocks are kept as a set, so asking twice before the block is
// programmed still gives one failure.
void SimNandController::fail_next_program(uint32_t block) {
    std::lock_guard<std::mutex> g(mu_);
    fail_next_program_.insert(block);
}

void SimNandController::fail_erase(uint32_t block, bool fail) {
    std::lock_guard<std::mutex> g(mu_);
    if (fail) fail_erase_.insert(block);
    else fail_erase_.erase(block);
}

void SimNandController::set_wear(uint32_t seed, uint32_t endurance) {
    std::lock_guard<std::mutex> g(mu_);
    wear_seed_ = seed;
    endurance_ = endurance;
}

// Inverts one stored bit. Programming NAND can only clear bits, so a 1 is cleared by programming a
// mask with a single zero (bit 3 gives 0xF7, leaving its neighbours alone), while a 0 needs
// set_bits().
void SimNandController::flip(uint32_t page, uint32_t column, uint32_t bit) {
    std::lock_guard<std::mutex> g(mu_);
    if (array_ == nullptr) return;
    uint8_t b = 0xFF;
    array_->read(page, column, &b, 1);
    const uint8_t m = uint8_t(1u << (bit & 7u));
    if (b & m) {
        const uint8_t v = uint8_t(~m);
        array_->program(page, column, &v, 1);
    } else {
        array_->set_bits(page, column, &m, 1);
    }
}

// Affects the next operation only; execute_locked() consumes the flag.
void SimNandController::lose_completion() {
    std::lock_guard<std::mutex> g(mu_);
    lose_next_ = true;
}

// The cut comes at the n-th operation of the given kind counted from this call, since the count
// restarts here. An n of 0 disarms it.
void SimNandController::set_power_cut(Cut kind, uint32_t n, uint32_t seed) {
    std::lock_guard<std::mutex> g(mu_);
    cut_ = n == 0 ? Cut::None : kind;
    cut_at_ = n;
    cut_seed_ = seed;
    cut_count_ = 0;
}

// A fault set by hand wins over wear. The wear test is skipped when endurance is 0 or the block
// has no erase counter.
bool SimNandController::block_fails_locked(uint32_t block, bool erase) const {
    if ((erase ? fail_erase_ : fail_program_).count(block)) return true;
    if (endurance_ == 0 || block >= erase_counts_.size()) return false;
    // Each block gets its own fixed life between endurance / 2 and endurance / 2 + endurance; for
    // an endurance of 100 that is 50 to 150 erases. The seed fills the upper 32 bits and the block
    // the lower, so no two pairs share an input.
    const uint32_t life = endurance_ / 2 + uint32_t(mix(uint64_t(wear_seed_) << 32 | block) % (endurance_ + 1));
    return erase_counts_[block] >= life;
}

// The meaning of the argument depends on the kind of cut: a page number for a program, a block
// number for an erase. For a program page_raw_ must already hold the complete page.
void SimNandController::cut_locked(uint32_t at) {
    const sim_nand::Geometry &geo = array_->geometry();
    // The same seed and count give the same cut point. Below, the remainder is taken modulo the
    // size plus one, so both nothing done and everything done are possible outcomes.
    const uint64_t r = mix(uint64_t(cut_seed_) << 32 | cut_at_);
    if (cut_ == Cut::Program) {
        // The page was being programmed: a seeded leading part of it made it.
        const uint32_t done = uint32_t(r % (page_raw_.size() + 1));
        array_->program(at, reg(kAddr0) & 0xFFFFu, page_raw_.data(), done);
    } else {
        const uint64_t block_bytes = uint64_t(geo.pages_per_block) * geo.raw_page();
        array_->erase_partly(at, r % (block_bytes + 1));
    }
    sim_chip_reset("power cut");
}

// ---- what happened ------------------------------------------------------------

uint32_t SimNandController::erase_count(uint32_t block) {
    std::lock_guard<std::mutex> g(mu_);
    return block < erase_counts_.size() ? erase_counts_[block] : 0;
}

uint32_t SimNandController::programs() {
    std::lock_guard<std::mutex> g(mu_);
    return programs_;
}

uint32_t SimNandController::reprograms() {
    std::lock_guard<std::mutex> g(mu_);
    return reprograms_;
}

std::vector<uint32_t> SimNandController::reprogrammed_pages() {
    std::lock_guard<std::mutex> g(mu_);
    return reprogrammed_;
}

// Must run before the page is programmed, while the array still shows its earlier state. The count
// goes on growing, but the list keeps only the latest 64 pages, dropping the oldest first.
void SimNandController::check_erased_locked(uint32_t page) {
    if (array_->page_erased(page)) return;
    ++reprograms_;
    if (reprogrammed_.size() == 64) reprogrammed_.erase(reprogrammed_.begin());
    reprogrammed_.push_back(page);
}

uint32_t SimNandController::erases() {
    std::lock_guard<std::mutex> g(mu_);
    return erases_;
}

std::vector<uint32_t> SimNandController::bad_blocks() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<uint32_t> bad;
    if (array_ == nullptr) return bad;
    for (uint32_t b = 0; b < array_->geometry().blocks; ++b) {
        if (sim_nand::marked_bad(*array_, b)) bad.push_back(b);
    }
    return bad;
}

std::vector<SimNandController::Operation> SimNandController::operations() {
    std::lock_guard<std::mutex> g(mu_);
    return ops_;
}

// Words 0 to 2 start at kCfg0, so word 2 is kEccCfg at 0x30028.
uint32_t SimNandController::config_word(uint32_t n) {
    std::lock_guard<std::mutex> g(mu_);
    return n < 3 ? reg(kCfg0 + 4 * n) : 0;
}

std::string SimNandController::describe() {
    // bad_blocks() locks mu_ itself and the mutex is not recursive, so the call has to come before
    // the guard below.
    const std::vector<uint32_t> bad = bad_blocks();
    std::lock_guard<std::mutex> g(mu_);
    std::ostringstream o;
    if (array_ == nullptr) return "nand: no array\n";
    const sim_nand::Geometry &geo = array_->geometry();
    char id[32];
    snprintf(id, sizeof id, "%02x %02x", config_.id[0], config_.id[1]);
    o << "nand: id " << id << ", " << geo.blocks << " blocks of " << geo.pages_per_block << " pages of "
      << geo.page_size << "+" << geo.spare_size << " bytes\n";
    o << "bad blocks:";
    for (uint32_t b : bad) o << " " << b;
    o << (bad.empty() ? " none\n" : "\n");
    o << "erase counts:";
    bool any = false;
    for (uint32_t b = 0; b < erase_counts_.size(); ++b) {
        if (erase_counts_[b] == 0) continue;
        o << " " << b << ":" << erase_counts_[b];
        any = true;
    }
    o << (any ? "\n" : " none\n");
    o << "programs " << programs_ << ", erases " << erases_ << ", pages programmed twice without an erase "
      << reprograms_ << "\n";
    o << "faults:";
    for (uint32_t b : fail_program_) o << " fail-program " << b;
    for (uint32_t b : fail_erase_) o << " fail-erase " << b;
    if (endurance_) o << " wear seed " << wear_seed_ << " endurance " << endurance_;
    if (lose_next_ || lost_) o << " lose-completion";
    if (cut_ != Cut::None)
        o << " cut " << (cut_ == Cut::Program ? "program " : "erase ") << cut_at_ << " seed " << cut_seed_ << " ("
          << cut_count_ << " so far)";
    if (fail_program_.empty() && fail_erase_.empty() && !endurance_ && !lose_next_ && !lost_ && cut_ == Cut::None)
        o << " none";
    o << "\n";
    return o.str();
}

// Runs one text command and appends the resulting state to out. Wrong arguments append the usage
// text instead and return false, with no fault changed.
bool SimNandController::control(const std::string &args, std::string &out) {
    std::istringstream in(args);
    std::string what;
    in >> what;
    // Accepts a whole word only, in decimal, hexadecimal with 0x or octal with a leading 0, so 010
    // is 8. Trailing characters or a value above 32 bits are refused and leave *v as it was.
    auto number = [&](uint32_t *v) {
        std::string s;
        if (!(in >> s)) return false;
        char *end = nullptr;
        unsigned long x = strtoul(s.c_str(), &end, 0);
        if (end == s.c_str() || *end != '\0' || x > 0xFFFFFFFFul) return false;
        *v = uint32_t(x);
        return true;
    };
    auto bad_usage = [&]() {
        out += "usage: nand [fail-program|fail-erase BLOCK [off] | wear SEED ENDURANCE | flip PAGE COLUMN BIT |"
               " lose-completion | cut program|erase N [SEED] | mark-bad BLOCK]\n";
        return false;
    };
    const uint32_t blocks = array_ ? array_->geometry().blocks : 0;
    uint32_t a = 0, b = 0, c = 0;
    // An empty command changes nothing and falls through to the description.
    if (what.empty()) {
    } else if (what == "fail-program" || what == "fail-erase") {
        if (!number(&a) || a >= blocks) return bad_usage();
        // Only the word off clears the fault; a missing word sets it.
        std::string off;
        in >> off;
        if (what == "fail-program") fail_program(a, off != "off");
        else fail_erase(a, off != "off");
    } else if (what == "wear") {
        if (!number(&a) || !number(&b)) return bad_usage();
        set_wear(a, b);
    } else if (what == "flip") {
        // The column may lie in the spare area too, as the limit is the raw page size.
        if (!number(&a) || !number(&b) || !number(&c) || c > 7 || !array_ || a >= array_->geometry().pages() ||
            b >= array_->geometry().raw_page())
            return bad_usage();
        flip(a, b, c);
    } else if (what == "lose-completion") {
        lose_completion();
    } else if (what == "cut") {
        std::string kind;
        in >> kind;
        if ((kind != "program" && kind != "erase") || !number(&a)) return bad_usage();
        // The seed is optional and defaults to 0.
        if (!number(&b)) b = 0;
        set_power_cut(kind == "program" ? Cut::Program : Cut::Erase, a, b);
    } else if (what == "mark-bad") {
        if (!number(&a) || a >= blocks) return bad_usage();
        // The guard ends with this branch, so mu_ is free again when describe() takes it. array_
        // cannot be null here: without an array blocks is 0 and the check above refuses every
        // number.
        std::lock_guard<std::mutex> g(mu_);
        const uint8_t zero = 0;
        const sim_nand::Geometry &geo = array_->geometry();
        // The bad mark is a zero in the first spare byte of the block's first page.
        array_->program(a * geo.pages_per_block, geo.page_size, &zero, 1);
    } else {
        return bad_usage();
    }
    out += describe();  // takes the lock itself
    return true;
}

// ---- the page without the BAM (benchmarks) -------------------------------------

void SimNandController::program_page_direct(uint32_t page, const uint8_t *main, const uint8_t *spare16) {
    // Goes straight to the array: registers, injected faults, power cuts and the programs_ count
    // play no part, but programming a page that is not erased is still recorded. An array must be
    // present.
    std::lock_guard<std::mutex> g(mu_);
    std::vector<uint8_t> raw(array_->geometry().raw_page());
    sim_nand::page_encode(array_->geometry(), main, spare16, raw.data());
    check_erased_locked(page);
    array_->program(page, 0, raw.data(), uint32_t(raw.size()));
}

// The result is what page_decode() returns for the whole page. An array must be present.
int SimNandController::read_page_direct(uint32_t page, uint8_t *main, uint8_t *spare16) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<uint8_t> raw(array_->geometry().raw_page());
    array_->read(page, 0, raw.data(), uint32_t(raw.size()));
    return sim_nand::page_decode(array_->geometry(), raw.data(), main, spare16);
}

// ---- operations ---------------------------------------------------------------

void SimNandController::read_codeword_locked(bool parameter_page) {
    const uint32_t n = codewords_locked();
    uint32_t &status = reg(kStatus);
    // Asking for more codewords than configured is an error until the address is written again or
    // the command or read pipe is reset.
    if (cw_ >= n) {
        status = kCtrlError;
        return;
    }
    const sim_nand::Geometry &geo = array_->geometry();
    uint8_t raw[sim_nand::kCodeword];
    memset(raw, 0xFF, sizeof raw);
    if (parameter_page) {
        // The parameter page is served in codeword-sized slices, and whatever lies past its end
        // stays 0xFF.
        const size_t at = size_t(cw_) * sim_nand::kCodeword;
        if (at < config_.parameter_page.size())
            memcpy(raw, config_.parameter_page.data() + at,
                   std::min<size_t>(sizeof raw, config_.parameter_page.size() - at));
    } else {
        if (cw_ == 0) {
            // The part reads the page into its register once.
            read_raw_.assign(size_t(n) * sim_nand::kCodeword, 0xFF);
            array_->read(page_locked(), reg(kAddr0) & 0xFFFFu, read_raw_.data(), uint32_t(read_raw_.size()));
        }
        memcpy(raw, read_raw_.data() + size_t(cw_) * sim_nand::kCodeword, sizeof raw);
    }
    const bool erased = sim_nand::all_ones(raw, sizeof raw);
    uint8_t user[sim_nand::kCodeword];
    const uint8_t *buf = raw;
    uint32_t buf_len = sim_nand::kCodeword;
    uint32_t st = kDone | (cw_ << 12);
    // A parameter page is passed on raw, even with ECC on.
    if (ecc_on_locked() && !parameter_page) {
        buf = user;
        buf_len = user_bytes_locked();
        // A blank codeword has no valid ECC, so it is reported as uncorrectable with its data all
        // 0xFF. The erased bit in kErased, set below, lets the reader tell it from real damage.
        if (erased) {
            memset(user, 0xFF, sizeof user);
            st |= kUncorrectable;
        } else {
            // The last codeword is treated differently only when the full page is being read. For
            // a 2048-byte page that is codeword 3 of 4; a read of a single codeword has no last
            // one.
            const bool last = cw_ + 1 == n && n == geo.page_size / 512;
            if (sim_nand::codeword_decode(raw, last, user) < 0) st |= kUncorrectable;
        }
    }
    status = st;
    reg(kErased) = erased ? kErasedBit : 0;
    // From version 0x20000000 on, the last codeword takes its locations from a separate set of
    // registers.
    const uint32_t set = (cw_ + 1 == n && config_.version >= 0x20000000u) ? kLastLocations : kLocations;
    out_.clear();
    out_at_ = 0;
    // Each location word holds an offset in bits 0 to 9, a count in bits 16 to 25 and a stop flag
    // in bit 31. 0x82000000 means 512 bytes from offset 0, and no further location.
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t w = reg(set + 4 * i);
        const uint32_t off = w & 0x3FFu, count = (w >> 16) & 0x3FFu;
        // Bytes past the codeword's user bytes read erased.
        const size_t at = out_.size();
        out_.resize(at + count, 0xFF);
        // The offset test keeps buf_len - off from wrapping below zero. With 516 user bytes, 16
        // bytes from offset 512 give 4 real bytes and 12 of 0xFF.
        if (off < buf_len) memcpy(out_.data() + at, buf + off, std::min(count, buf_len - off));
        if (w & 0x80000000u) break;
    }
    // The operation stays busy until bam_offer() has drained out_; with nothing to transfer it is
    // complete at once.
    busy_ = !out_.empty();
    ++cw_;
}

// Entered first from execute_locked() and again from bam_take() whenever bytes arrive while it
// waits. program_waiting_ marks the second case, so the checks and the setup run once per
// codeword.
void SimNandController::program_codeword_locked() {
    const uint32_t n = codewords_locked();
    uint32_t &status = reg(kStatus);
    if (!program_waiting_) {
        if (cw_ >= n) {
            status = kCtrlError;
            return;
        }
        if (cw_ == 0) {
            page_raw_.assign(size_t(n) * sim_nand::kCodeword, 0xFF);
            const uint32_t block = page_locked() / array_->geometry().pages_per_block;
            // Decided once for the whole page. A one-shot failure is used up only if the block
            // would not have failed anyway, because the second test is then skipped.
            program_fails_ = block_fails_locked(block, false) || fail_next_program_.erase(block) != 0;
        }
        program_waiting_ = true;
    }
    const uint32_t ud = user_bytes_locked();
    if (in_.size() < ud) {
        busy_ = true;  // the codeword's bytes are still to come on the write pipe
        return;
    }
    uint8_t *cw = page_raw_.data() + size_t(cw_) * sim_nand::kCodeword;
    if (ecc_on_locked()) {
        uint8_t user[sim_nand::kEccData];
        // User bytes beyond the configured size are encoded as 0xFF.
        memset(user, 0xFF, sizeof user);
        memcpy(user, in_.data(), ud);
        const bool last = cw_ + 1 == n && n == array_->geometry().page_size / 512;
        sim_nand::codeword_encode(user, last, cw);
    } else {
        memcpy(cw, in_.data(), sim_nand::kCodeword);
    }
    // Surplus bytes stay queued for the next codeword, so a whole page may be sent ahead of its
    // execute commands.
    in_.erase(in_.begin(), in_.begin() + ud);
    status = kDone | (cw_ << 12) | (program_fails_ ? kProgramFailed : 0);
    program_waiting_ = false;
    busy_ = false;
    // Codewords before the last are only collected in page_raw_; the array is written once, when
    // the page is complete.
    if (++cw_ < n) return;
    const uint32_t page = page_locked();
    ++programs_;
    check_erased_locked(page);
    // The count moves only while a program cut is armed, because the kind is tested first.
    if (cut_ == Cut::Program && ++cut_count_ == cut_at_) cut_locked(page);
    // A failed program leaves the array unchanged, although it has been counted.
    if (!program_fails_) array_->program(page, reg(kAddr0) & 0xFFFFu, page_raw_.data(), uint32_t(page_raw_.size()));
    // The two values differ in bit 0, which is set on failure.
    reg(kNandStatus) = program_fails_ ? 0xE1 : 0xE0;
}

void SimNandController::erase_locked() {
    // Any page of the block selects it: with 64 pages per block, page 130 gives block 2.
    const uint32_t block = page_locked() / array_->geometry().pages_per_block;
    uint32_t &status = reg(kStatus);
    if (block >= array_->geometry().blocks) {
        status = kCtrlError;
        return;
    }
    // Failed erases count here, while the wear counter below grows only on success.
    ++erases_;
    if (cut_ == Cut::Erase && ++cut_count_ == cut_at_) cut_locked(block);
    if (block_fails_locked(block, true)) {
        status = kDone | kEraseFailed;
        reg(kNandStatus) = 0xE1;
        return;
    }
    array_->erase(block);
    ++erase_counts_[block];
    status = kDone;
    reg(kNandStatus) = 0xE0;
}

void SimNandController::execute_locked() {
    if (array_ == nullptr) return;
    // The log stays bounded: at 4096 entries the older half is dropped, so the newest operations
    // are kept.
    if (ops_.size() >= 4096) ops_.erase(ops_.begin(), ops_.begin() + 2048);
    ops_.push_back(Operation{reg(kCmd) & 0xFFu, reg(kAddr0)});
    if (lose_next_) {
        // The operation starts and its completion never comes.
        lose_next_ = false;
        // Both flags stay set until the command or read pipe is reset; until then bam_done()
        // reports the command pipe as unfinished.
        lost_ = busy_ = true;
        return;
    }
    switch (reg(kCmd) & 0xFFu) {
    case 0x0D: reg(kStatus) = kDone; break;
    case 0x0B:
        // Address 0x20 asks for the ONFI signature, which is given only if a parameter page is
        // configured; other addresses return the ID bytes, the first in the lowest byte.
        if ((reg(kAddr0) & 0xFFu) == 0x20) {
            reg(kId) = config_.parameter_page.empty() ? 0 : kOnfiSignature;
        } else {
            reg(kId) = config_.id[0] | config_.id[1] << 8 | config_.id[2] << 16 | uint32_t(config_.id[3]) << 24;
        }
        reg(kStatus) = kDone;
        break;
    case 0x35: read_codeword_locked(true); break;
    case 0x32:
    case 0x33:
    case 0x34: read_codeword_locked(false); break;
    case 0x36:
    case 0x39: program_codeword_locked(); break;
    case 0x3A: erase_locked(); break;
    default: reg(kStatus) = kCtrlError; break;
    }
}

// ---- the BAM's view -------------------------------------------------------------

uint32_t SimNandController::bam_take(uint32_t pipe, const uint8_t *data, uint32_t len, bool) {
    // The data is always taken in full. Each delivery completes at most one codeword, the one
    // being waited for; bytes on pipes other than the write pipe are dropped.
    std::lock_guard<std::mutex> g(mu_);
    if (pipe != kPipeWrite) return len;
    if (len != 0) in_.insert(in_.end(), data, data + len);
    if (program_waiting_ && !lost_) program_codeword_locked();
    return len;
}

uint32_t SimNandController::bam_offer(uint32_t pipe, uint8_t *data, uint32_t len, bool *end) {
    std::lock_guard<std::mutex> g(mu_);
    *end = false;
    if (pipe != kPipeRead || out_at_ >= out_.size()) return 0;
    const uint32_t n = uint32_t(std::min<size_t>(len, out_.size() - out_at_));
    memcpy(data, out_.data() + out_at_, n);
    out_at_ += n;
    // Taking the last byte is what completes a read. A lost operation or a program still waiting
    // for data stays busy.
    if (out_at_ == out_.size() && !lost_ && !program_waiting_) busy_ = false;
    return n;
}

uint32_t SimNandController::bam_reg_read(uint32_t addr) {
    std::lock_guard<std::mutex> g(mu_);
    return reg(addr);
}

void SimNandController::bam_reg_write(uint32_t addr, uint32_t value, uint32_t mask) {
    std::lock_guard<std::mutex> g(mu_);
    uint32_t &r = reg(addr);
    // Only bits in the mask change: 0xFF00 written with 0x12 under mask 0xFF becomes 0xFF12.
    r = (r & ~mask) | (value & mask);
    // Even rewriting the same address restarts the codeword count, so it must be written before
    // each page.
    if (addr == kAddr0) cw_ = 0;
    // The operation runs inside this write, so command, address and configuration have to be in
    // place before it.
    if (addr == kExec && (value & mask & 1u)) execute_locked();
}

bool SimNandController::bam_done(uint32_t pipe) {
    std::lock_guard<std::mutex> g(mu_);
    // Only the command pipe waits for the operation; the data pipes always report done.
    return pipe != kPipeCommand || !busy_;
}

// The way out of a lost completion. Resetting the write pipe alone discards queued bytes but
// leaves the operation waiting.
void SimNandController::bam_pipe_reset(uint32_t pipe) {
    std::lock_guard<std::mutex> g(mu_);
    if (pipe == kPipeWrite) in_.clear();
    if (pipe == kPipeRead) {
        out_.clear();
        out_at_ = 0;
    }
    if (pipe == kPipeCommand || pipe == kPipeRead) {
        // Whatever the operation waited for is gone.
        busy_ = lost_ = program_waiting_ = false;
        cw_ = 0;
    }
}
