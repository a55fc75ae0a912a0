#include "usecase/token/secret.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

#include "base/strings.h"

namespace usecase::token {
namespace {

constexpr std::string_view kPrefix = "vpd_";
constexpr std::string_view kBase64URL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64URL(const unsigned char* bytes, size_t n) {
  std::string out;
  unsigned bits = 0;
  int held = 0;
  for (size_t i = 0; i < n; ++i) {
    bits = (bits << 8) | bytes[i];
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += kBase64URL[(bits >> held) & 63];
    }
  }
  if (held > 0) out += kBase64URL[(bits << (6 - held)) & 63];
  return out;
}

}  // namespace

base::Result<std::string> NewSecret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return base::Fail("new api token: the system's random source failed");
  }
  std::string secret = std::string(kPrefix) + base64URL(bytes, sizeof bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return secret;
}

Digest DigestOf(std::string_view secret) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), d.data());
  return d;
}

std::string DigestHex(const Digest& digest) {
  return base::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::optional<Digest> ParseDigestHex(std::string_view hex) {
  auto raw = base::HexDecode(hex);
  if (!raw || raw->size() != Digest{}.size()) return std::nullopt;
  Digest d{};
  std::memcpy(d.data(), raw->data(), d.size());
  return d;
}

bool SameDigest(const Digest& a, const Digest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace usecase::token
