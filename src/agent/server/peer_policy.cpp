/*
 * Resolves the list to a set of uids once, so that a later check is a plain search with no user
 * lookup; `*` and uid 0 are settled before that search.
 */
#include "agent/server/peer_policy.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/strings.h"

namespace agent {
namespace {

// Digits are taken as a uid without asking whether such a user exists: `1000` gives 1000, while
// `1000x` or a number too large for uid_t is looked up as a name.
std::optional<uid_t> lookUp(const std::string& item) {
  uid_t numeric = 0;
  auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), numeric);
  if (ec == std::errc() && end == item.data() + item.size()) return numeric;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwnam_r(item.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->pw_uid;
}

}  // namespace

PeerPolicy PeerPolicy::Parse(std::string_view list, std::vector<std::string>* unknown) {
  PeerPolicy policy;
  policy.uids_.push_back(::geteuid());
  for (std::string_view raw : base::Split(list, ",")) {
    std::string item(base::TrimSpace(raw));
    if (item.empty()) continue;
    if (item == "*") {
      // The loop goes on, so unknown names after `*` are still reported.
      policy.everyone_ = true;
      continue;
    }
    std::optional<uid_t> uid = lookUp(item);
    if (!uid) {
      if (unknown != nullptr) unknown->push_back(item);
      continue;
    }
    if (std::find(policy.uids_.begin(), policy.uids_.end(), *uid) == policy.uids_.end()) {
      policy.uids_.push_back(*uid);
    }
  }
  return policy;
}

bool PeerPolicy::Allows(const net::PeerCredentials& peer) const {
  if (everyone_ || peer.uid == 0) return true;
  return std::find(uids_.begin(), uids_.end(), peer.uid) != uids_.end();
}

}  // namespace agent
