// The secrets of named API tokens: made from the system's random source, kept only as their
// SHA-256 digest, and compared in constant time.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace usecase::token {

using Digest = std::array<unsigned char, 32>;

// A new token: "vpd_" and 43 characters of base64url (32 random bytes). Fails only when the
// system's random source does.
base::Result<std::string> NewSecret();
Digest DigestOf(std::string_view secret);
// 64 lower-case hex digits, and back (nullopt for anything else).
std::string DigestHex(const Digest& digest);
std::optional<Digest> ParseDigestHex(std::string_view hex);
// Looks at every byte whatever the first difference, so the time taken tells nothing.
bool SameDigest(const Digest& a, const Digest& b);

}  // namespace usecase::token
