// The snapshot of the desired configuration that goes to the remote configuration backend:
// what it holds, the document its hash is taken over, and how the hash is signed.
//
// The hashed document is the compact JSON of, in this key order: installation_id, revision,
// created_at, version ("v1"), network_access_policy, nodes, nat_rules, and meta {reason}. The
// request posted carries the same values without meta, with the hash and the signature after
// created_at (port/backend.h). Hash and signature are lower-case hexadecimal texts of 64 digits.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "storage/repository/store.h"
#include "usecase/port/backend.h"

namespace usecase::system {

inline constexpr std::string_view kSnapshotVersion = "v1";

// Everything a snapshot holds, read in one read transaction: every stored node (archived ones
// included) with its service, route and monitor policy, ordered by node id; every NAT rule,
// archived ones included, ordered by id; the access policy, or the empty record when none is
// stored. Store errors: "list nodes: …", "node service <id>: …", "node route <id>: …",
// "node monitor <id>: …", "list nat rules: …", "get network policy: …".
base::Status readSnapshotContent(const base::ContextPtr& ctx, repository::Store& store,
                                 usecase::port::SnapshotPublishRequest& out);
// The same inside a transaction the caller has open.
base::Status readSnapshotContentIn(const base::ContextPtr& ctx, repository::Tx& tx,
                                   usecase::port::SnapshotPublishRequest& out);

// The hashed document for `request` (its hash and signature are not part of it) and `reason`.
std::string encodeSnapshotDocument(const usecase::port::SnapshotPublishRequest& request,
                                   std::string_view reason);

// SHA-256 of `data`, as lower-case hex.
std::string snapshotHash(std::string_view data);
// HMAC-SHA-256 keyed with the trimmed `key` over the trimmed `hash` text, as lower-case hex;
// empty when the trimmed key is empty.
std::string signSnapshotHash(std::string_view hash, std::string_view key);

}  // namespace usecase::system
