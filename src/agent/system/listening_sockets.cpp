#include "agent/system/listening_sockets.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <tuple>

#include "agent/system/files.h"
#include "base/netaddr.h"
#include "base/strings.h"

namespace agent {

using protocol::ListeningSocket;

namespace {

constexpr std::string_view kListenState = "0A";

bool hexU32(std::string_view text, std::uint32_t& out) {
  if (text.empty() || text.size() > 8) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// The kernel prints each 32-bit word of the address as the number it holds in memory, so the
// number put back into memory gives the address's bytes in network order again.
bool addressOf(std::string_view hex, std::string_view protocol, std::string& out) {
  const bool v6 = protocol == "tcp6";
  const size_t words = v6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  std::array<std::uint8_t, 16> bytes{};
  for (size_t i = 0; i < words; ++i) {
    std::uint32_t word = 0;
    if (!hexU32(hex.substr(i * 8, 8), word)) return false;
    std::memcpy(bytes.data() + i * 4, &word, 4);
  }
  if (!v6) {
    out = base::IPAddr::V4(bytes[0], bytes[1], bytes[2], bytes[3]).ToString();
    return true;
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, bytes.data(), text, sizeof text) == nullptr) return false;
  out = text;
  return true;
}

}  // namespace

std::vector<ListeningSocket> parseListeningSockets(std::string_view text,
                                                   std::string_view protocol) {
  std::vector<ListeningSocket> out;
  for (const std::string& line : base::Split(text, "\n")) {
    // "   0: 00000000:0016 00000000:0000 0A …": slot, local address, remote address, state.
    const std::vector<std::string> fields = base::Fields(line);
    if (fields.size() < 4 || !fields[0].ends_with(':') || fields[3] != kListenState) continue;
    const std::string& local = fields[1];
    const size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    std::uint32_t port = 0;
    std::string address;
    if (!hexU32(std::string_view(local).substr(colon + 1), port) || port == 0 || port > 65535 ||
        !addressOf(std::string_view(local).substr(0, colon), protocol, address)) {
      continue;
    }
    out.push_back({.protocol = std::string(protocol),
                   .address = std::move(address),
                   .port = static_cast<std::int64_t>(port)});
  }
  return out;
}

base::Result<std::vector<ListeningSocket>> readListeningSockets(const std::string& proc_dir) {
  std::vector<ListeningSocket> all;
  for (std::string_view protocol : {"tcp", "tcp6"}) {
    const std::string path = proc_dir + "/net/" + std::string(protocol);
    auto text = readFile(path);
    if (!text) {
      if (protocol == "tcp6" && base::Is(text.error(), ErrNotExist)) continue;
      return base::Wrap("read listening sockets", text.error());
    }
    for (ListeningSocket& s : parseListeningSockets(*text, protocol)) all.push_back(std::move(s));
  }
  auto key = [](const ListeningSocket& s) { return std::tie(s.port, s.protocol, s.address); };
  std::sort(all.begin(), all.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  all.erase(std::unique(all.begin(), all.end(),
                        [&](const auto& a, const auto& b) { return key(a) == key(b); }),
            all.end());
  return all;
}

}  // namespace agent
