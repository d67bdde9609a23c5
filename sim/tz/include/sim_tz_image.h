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

}  // namespace sim_tz
