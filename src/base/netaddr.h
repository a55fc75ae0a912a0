// IPv4 and IPv6 addresses and prefixes: parsing, text form, masking and containment.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

class IPAddr {
 public:
  IPAddr() = default;
  // Dotted IPv4 ("10.0.0.1", no leading zeros) or IPv6 text ("fd00::1"); no zone.
  static Result<IPAddr> Parse(std::string_view text);
  static IPAddr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  int BitLen() const { return bits_; }
  // Network-order bytes; only the first 4 are used for IPv4.
  const std::array<std::uint8_t, 16>& Bytes() const { return bytes_; }
  std::string ToString() const;

  // The address with all bits after the first `bits` cleared.
  IPAddr Masked(int bits) const;

  auto operator<=>(const IPAddr&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
  int bits_ = 0;  // 0 when invalid
};

class IPPrefix {
 public:
  IPPrefix() = default;
  IPPrefix(IPAddr addr, int bits) : addr_(addr), bits_(bits) {}
  // "address/bits"; the address need not be the network address (see Masked).
  static Result<IPPrefix> Parse(std::string_view text);

  const IPAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid(); }
  // The prefix reduced to its network: host bits cleared.
  IPPrefix Masked() const { return IPPrefix(addr_.Masked(bits_), bits_); }
  // True when `a` is of the same family and inside the prefix.
  bool Contains(const IPAddr& a) const;
  // True when the two prefixes share at least one address.
  bool Overlaps(const IPPrefix& other) const;
  std::string ToString() const;

  auto operator<=>(const IPPrefix&) const = default;

 private:
  IPAddr addr_;
  int bits_ = 0;
};

}  // namespace base
