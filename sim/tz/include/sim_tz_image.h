/*
 * Secure application images as the secure world takes them: a header
 * {magic "ZVSI", u32 kind, char name[32] (NUL-padded), u32 body size}, the
 * body, then the ECDSA P-256 signature (DER, over SHA-256 of header and body)
 * to the end of the file. Little-endian.
 */
#pragma once

#include <cstdint>

namespace sim_tz {

constexpr char kImageMagic[4] = {'Z', 'V', 'S', 'I'};
constexpr uint32_t kImageHeaderSize = 44;
constexpr uint32_t kImageNameSize = 32;
constexpr uint32_t kImageMaxSignature = 72;

enum class ImageKind : uint32_t { key_manager = 1, common_library = 2, test_application = 3 };

/* The key pair for images in the secure world's storage folder (secure/ of
 * the run directory): the public key it trusts, and the private key the run
 * command signs the seeded images with (readable by its owner only). */
constexpr char kTrustedKeyFile[] = "image_key.pem";
constexpr char kSigningKeyFile[] = "image_signing_key.pem";

/* A test application's body is a list of raw listener requests: {u32 magic
 * "ZVTS", u32 flags, u32 step count}, then per step {u32 listener, u32 step
 * flags, u32 request length, u32 answer offset, u32 answer length, the
 * request padded to 4 bytes}. A step writes its request into the listener's
 * shared buffer, names the listener to this side and, once answered, keeps
 * the window [answer offset, + answer length) of the listener's buffer.
 * The steps run when command 1 loads the image (with kTestRunAtLoad) and
 * when operation 0 of the application's object is invoked, whose input
 * buffer, when given and not empty, holds steps of its own in the same form.
 * The object's output buffer gets per step {i32 the status this side
 * answered with, u32 length, the answer padded to 4 bytes}. */
constexpr uint32_t kTestStepsMagic = 0x5354565Au;   // "ZVTS"
constexpr uint32_t kTestRunAtLoad = 1u;
constexpr uint32_t kTestStepBusy = 1u;    // the listener first looks busy (answer 2)
constexpr uint32_t kTestMaxSteps = 256u;
constexpr uint32_t kTestMaxRequest = 0x80000u;

}  // namespace sim_tz

#include <string>
#include <vector>

namespace sim_tz {

/* A new ECDSA P-256 key pair: the private key (PEM, mode 0600) and the
 * public key (PEM). 0, or -1 with the reason in *why. */
int make_key_pair(const std::string &private_pem, const std::string &public_pem, std::string *why);
/* An image of the body signed with the private key (PEM file). 0, or -1
 * with the reason in *why. */
int make_image(const std::string &private_pem, const std::string &name, ImageKind kind,
               const std::vector<uint8_t> &body, std::vector<uint8_t> &out, std::string *why);
/* 0 when the signature over data verifies with the public key (PEM file);
 * 1 it does not; -1 the key cannot be read. */
int verify_signature(const std::string &public_pem, const uint8_t *data, size_t len, const uint8_t *sig,
                     size_t sig_len);
/* The same over a SHA-256 digest the caller made. */
int verify_digest(const std::string &public_pem, const uint8_t digest[32], const uint8_t *sig, size_t sig_len);

/* A test application's steps and answers (layout above). */
struct TestStep {
    uint32_t listener = 0;
    uint32_t flags = 0;
    std::vector<uint8_t> request;
    uint32_t answer_offset = 0;
    uint32_t answer_length = 0;
};
std::vector<uint8_t> test_steps(const std::vector<TestStep> &steps, uint32_t flags = 0);
/* false when the bytes do not hold together (nothing else is checked). */
bool parse_test_steps(const uint8_t *p, size_t len, std::vector<TestStep> &steps, uint32_t *flags);
struct TestAnswer {
    int32_t status = 0;
    std::vector<uint8_t> bytes;
};
bool parse_test_answers(const uint8_t *p, size_t len, std::vector<TestAnswer> &answers);

}  // namespace sim_tz
