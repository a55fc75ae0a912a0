// Which local users may send commands to the agent: root, the agent's own user, and the users
// named in a comma-separated list (names or numeric uids; "*" lets every user in). A peer is
// judged by the credentials the kernel gives for its Unix socket connection, never by anything
// it sends. Immutable once built; safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace agent {

class PeerPolicy {
 public:
  // Builds the policy from the list. Names that are no user of this host are left out and
  // returned in `unknown`, so the caller can say so; they never make the policy fail.
  static PeerPolicy Parse(std::string_view list, std::vector<std::string>* unknown);

  bool Allows(const net::PeerCredentials& peer) const;
  bool AllowsEveryone() const { return everyone_; }

 private:
  bool everyone_ = false;
  std::vector<uid_t> uids_;
};

}  // namespace agent
