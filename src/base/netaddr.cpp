/*
 * Parses, prints and masks IP addresses and prefixes, leaving the address text itself to inet_pton
 * and inet_ntop. An address is its bytes in network order plus a width of 32 or 128, or 0 when
 * invalid. Containment and overlap both mask two addresses to one length and compare them, after
 * refusing differing widths.
 */
#include "base/netaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace base {

Result<IPAddr> IPAddr::Parse(std::string_view text) {
  std::string s(text);
  IPAddr a;
  // A colon decides the family, so each text is tried as one kind only.
  if (s.find(':') == std::string::npos) {
    if (::inet_pton(AF_INET, s.c_str(), a.bytes_.data()) == 1) {
      a.bits_ = 32;
      return a;
    }
  } else if (s.find('%') == std::string::npos &&
             ::inet_pton(AF_INET6, s.c_str(), a.bytes_.data()) == 1) {
    a.bits_ = 128;
    return a;
  }
  return Fail("ParseAddr(\"" + s + "\"): invalid IP address");
}

IPAddr IPAddr::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IPAddr ip;
  // The other twelve bytes become zero; the defaulted comparison covers the whole array and relies
  // on that.
  ip.bytes_ = {a, b, c, d};
  ip.bits_ = 32;
  return ip;
}

std::string IPAddr::ToString() const {
  if (!IsValid()) return "invalid IP";
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(Is4() ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

IPAddr IPAddr::Masked(int bits) const {
  IPAddr out = *this;
  bits = std::clamp(bits, 0, bits_);
  for (int i = 0; i < bits_ / 8; ++i) {
    // For 20 bits, bytes 0 and 1 keep 8 bits, byte 2 keeps 4 (0xFF00 >> 4 ends in 0xF0) and byte 3
    // keeps none.
    int keep = std::clamp(bits - i * 8, 0, 8);
    out.bytes_[i] &= static_cast<std::uint8_t>(0xFF00 >> keep);
  }
  return out;
}

Result<IPPrefix> IPPrefix::Parse(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail("netip.ParsePrefix(\"" + std::string(text) + "\"): " + std::string(why));
  };
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return bad("no '/'");
  auto addr = IPAddr::Parse(text.substr(0, slash));
  if (!addr) return bad(addr.error().Text());
  std::string_view bits_text = text.substr(slash + 1);
  // Refuses forms such as "/08"; three characters at most also keep the sum below far from
  // overflow.
  if (bits_text.empty() || bits_text.size() > 3 || (bits_text.size() > 1 && bits_text[0] == '0')) {
    return bad("bad bits after slash: \"" + std::string(bits_text) + "\"");
  }
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return bad("bad bits after slash: \"" + std::string(bits_text) + "\"");
    bits = bits * 10 + (c - '0');
  }
  if (bits > addr->BitLen()) return bad("prefix length out of range");
  return IPPrefix(*addr, bits);
}

bool IPPrefix::Contains(const IPAddr& a) const {
  if (!IsValid() || a.BitLen() != addr_.BitLen()) return false;
  return a.Masked(bits_) == addr_.Masked(bits_);
}

bool IPPrefix::Overlaps(const IPPrefix& other) const {
  if (!IsValid() || other.addr_.BitLen() != addr_.BitLen()) return false;
  int bits = std::min(bits_, other.bits_);
  return addr_.Masked(bits) == other.addr_.Masked(bits);
}

std::string IPPrefix::ToString() const { return addr_.ToString() + "/" + std::to_string(bits_); }

}  // namespace base
