// apps.ctl "secure": the convention, the download-mode register and the
// loaded secure applications; "secure seal TEXT" has the firmware's key
// manager make a key blob and encrypt TEXT under it with a nonce from the
// secure world's generator, and "secure unseal BLOB SEALED" decrypts it
// again, in this boot or a later one of the same run directory. The key
// itself never leaves the secure world: the blob is what a caller keeps.
// "secure run PATH" loads the test application whose image is the file
// PATH, runs its steps through its object on a kernel thread and prints
// the listeners' answers.
#include "ctl_secure.h"

#include <stdio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ctl_kernel.h"
#include "memheap.h"
#include "sim_tz.h"
#include "sim_tz_image.h"
#include "ssl_km_ta.h"
#include "ssl_tzcrypto_services.h"
#include "zvtee_invoke.h"

namespace {

// Sealed text: the nonce, the ciphertext, the tag. A text that fits one
// control line sealed, with its blob, as hex.
constexpr size_t kMaxText = 1024;
constexpr char kUsage[] = "usage: secure [seal TEXT | unseal BLOB SEALED | run PATH]\n";
// The answers a run may return: the response's room after its table; the
// bytes shown of each.
constexpr size_t kAnswerRoom = 4096 - 32;
constexpr size_t kShownBytes = 64;
constexpr int kRunBoundMs = 30000;

std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

bool unhex(const std::string &s, std::vector<uint8_t> &out) {
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (s.empty() || s.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        const int hi = nibble(s[i]), lo = nibble(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(uint8_t(hi << 4 | lo));
    }
    return true;
}

// What a job on the firmware's worker gives back; the job owns it, since
// it may still run after the socket has given up on it.
struct Sealing {
    std::string text;
    std::vector<uint8_t> blob, sealed;
    int result = SSL_KM_EFAILURE;
    const char *step = "";
};

void seal(Sealing &s) {
    uint8_t *blob = nullptr, *out = nullptr;
    uint32_t blob_len = 0, out_len = 0;
    uint8_t nonce[SSL_KM_NONCE_SIZE];
    s.step = "key blob";
    s.result = ssl_km_ta_generate_key_blob(&blob, &blob_len);
    if (s.result != 0) return;
    s.blob.assign(blob, blob + blob_len);
    sys_free(blob);
    s.step = "nonce";
    s.result = ssl_tz_get_prng_data(sizeof nonce, nonce);
    if (s.result != 0) return;
    s.step = "encryption";
    s.result = ssl_km_ta_crypt(s.blob.data(), uint32_t(s.blob.size()), SSL_KM_ENCRYPT, nonce,
                               reinterpret_cast<const uint8_t *>(s.text.data()), uint32_t(s.text.size()), &out,
                               &out_len);
    if (s.result != 0) return;
    s.sealed.assign(nonce, nonce + sizeof nonce);
    s.sealed.insert(s.sealed.end(), out, out + out_len);
    sys_free(out);
}

void unseal(Sealing &s) {
    uint8_t *out = nullptr;
    uint32_t out_len = 0;
    s.step = "decryption";
    s.result = ssl_km_ta_crypt(s.blob.data(), uint32_t(s.blob.size()), SSL_KM_DECRYPT, s.sealed.data(),
                               s.sealed.data() + SSL_KM_NONCE_SIZE,
                               uint32_t(s.sealed.size() - SSL_KM_NONCE_SIZE), &out, &out_len);
    if (s.result != 0) return;
    s.text.assign(reinterpret_cast<const char *>(out), out_len);
    sys_free(out);
}

bool run(void (*step)(Sealing &), const std::shared_ptr<Sealing> &s, std::string &out) {
    if (!ctl_run_in_kernel([s, step] { step(*s); }, 10000)) {
        out += "the firmware did not answer\n";
        return false;
    }
    if (s->result != 0) {
        char line[96];
        snprintf(line, sizeof line, "key manager %s failed: %d\n", s->step, s->result);
        out += line;
        return false;
    }
    return true;
}

bool run_app(const std::string &path, std::string &out) {
    // The job owns its text: one that did not end in time may still run.
    auto text = std::make_shared<std::string>();
    if (!ctl_run_in_kernel([text, path] { *text = secure_run_report(path); }, kRunBoundMs)) {
        out += "the firmware did not answer\n";
        return false;
    }
    out += *text;
    return true;
}

bool secure_command(const std::string &args, std::string &out) {
    if (args.empty()) {
        out += sim_tz::describe();
        return true;
    }
    char path[256] = {}, more = 0;
    if (sscanf(args.c_str(), "run %255s %c", path, &more) == 1) return run_app(path, out);
    auto s = std::make_shared<Sealing>();
    if (args.rfind("seal ", 0) == 0) {
        s->text = args.substr(5);
        if (s->text.size() > kMaxText) {
            out += "the text is longer than 1024 bytes\n";
            return false;
        }
        if (!run(seal, s, out)) return false;
        out += "blob " + hex(s->blob.data(), s->blob.size()) + "\n";
        out += "sealed " + hex(s->sealed.data(), s->sealed.size()) + "\n";
        return true;
    }
    char blob[4096] = {}, sealed[4096] = {}, extra = 0;
    if (sscanf(args.c_str(), "unseal %4095s %4095s %c", blob, sealed, &extra) == 2) {
        if (!unhex(blob, s->blob) || s->blob.size() > SSL_KM_BLOB_MAX || !unhex(sealed, s->sealed) ||
            s->sealed.size() <= SSL_KM_NONCE_SIZE + SSL_KM_TAG_SIZE) {
            out += "BLOB and SEALED are hex, as seal gave them\n";
            return false;
        }
        if (!run(unseal, s, out)) return false;
        out += "text " + s->text + "\n";
        return true;
    }
    out += kUsage;
    return false;
}

}  // namespace

std::string secure_run_report(const std::string &path) {
    zvtee_object ctl{}, app{};
    char line[160];
    int32_t r = zvtee_get_app_object(path.c_str(), &ctl, &app);
    if (r != ZVTEE_OK) {
        snprintf(line, sizeof line, "secure run: %s does not load (%d)\n", path.c_str(), int(r));
        return line;
    }
    std::vector<uint8_t> out(kAnswerRoom);
    zvtee_arg a[1] = {};
    a[0].b = {out.data(), out.size()};
    r = zvtee_object_invoke(app, 0, a, ZVTEE_COUNTS(0, 1, 0, 0));
    zvtee_object_release(app);
    zvtee_object_release(ctl);
    snprintf(line, sizeof line, "result %d\n", int(r));
    std::string text = line;
    std::vector<sim_tz::TestAnswer> answers;
    if (r != 0 || !sim_tz::parse_test_answers(out.data(), a[0].b.size, answers)) return text;
    for (size_t i = 0; i < answers.size(); ++i) {
        const sim_tz::TestAnswer &ans = answers[i];
        snprintf(line, sizeof line, "answer %zu: status %d, %zu bytes:", i, int(ans.status), ans.bytes.size());
        text += line;
        for (size_t j = 0; j < ans.bytes.size() && j < kShownBytes; ++j) {
            snprintf(line, sizeof line, " %02x", ans.bytes[j]);
            text += line;
        }
        text += ans.bytes.size() > kShownBytes ? " ...\n" : "\n";
    }
    return text;
}

void add_secure_commands(SimControlSocket &ctl) {
    ctl.add("secure",
            "the secure world: convention, download-mode register, version, common library, listeners, loaded "
            "applications; secure seal TEXT, secure unseal BLOB SEALED through the key manager; secure run PATH: "
            "the test application at PATH, its answers",
            secure_command);
}
