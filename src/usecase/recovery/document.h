// The configuration document: what an export answers, a restore reads and the history keeps.
// It is the snapshot document (usecase/system/snapshot.h) that the snapshot publisher hashes,
// byte for byte: installation_id, revision, created_at, version ("v1"), network_access_policy,
// nodes (with service, route and monitor policy, ordered by node id), nat_rules (by id) and meta
// {reason}, compact JSON, secrets included. Its hash is the SHA-256 of those bytes, its signature
// the HMAC-SHA-256 of the hash under the controller's signing key. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_codec.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/nat_rule.h"
#include "domain/network_access.h"
#include "storage/repository/store.h"
#include "usecase/port/backend.h"

namespace usecase::recovery {

struct DocumentMeta {
  std::string reason;
  static const base::json::Fields<DocumentMeta>& JsonFields();
};

struct ConfigDocument {
  std::string installation_id;
  std::string revision;
  base::Time created_at;
  std::string version;
  domain::NetworkAccessPolicy network_access_policy;
  std::vector<port::SnapshotNode> nodes;
  std::vector<domain::NATRule> nat_rules;
  DocumentMeta meta;

  static const base::json::Fields<ConfigDocument>& JsonFields();
};

// The document's bytes, hash and signature (empty without a signing key).
struct SealedDocument {
  std::string text;
  std::string hash;
  std::string signature;
};

// A document of another schema version: "document version \"v2\" is not supported: this
// controller reads version \"v1\"".
extern const base::Error ErrUnsupportedVersion;

// The bytes that are hashed, as the snapshot publisher writes them.
std::string EncodeDocument(const ConfigDocument& doc);
SealedDocument Seal(const ConfigDocument& doc, std::string_view signing_key);

// Reads a document strictly: a key no record has, a value of the wrong type or a malformed text
// fails with the reader's message; a version other than "v1" fails first with
// ErrUnsupportedVersion, naming the version, whatever else the document holds.
base::Result<ConfigDocument> ReadDocument(std::string_view json);

// The configuration the transaction sees, as a document of `installation_id`, dated `now`
// (revision "snapshot_<ns>"), with `reason` in its meta. Store errors as readSnapshotContent's.
base::Result<ConfigDocument> ReadConfiguration(const base::ContextPtr& ctx, repository::Tx& tx,
                                               std::string_view installation_id,
                                               const base::Time& now, std::string_view reason);

// Compares two lower-case hex digests in time that does not depend on where they differ.
bool SameDigest(std::string_view a, std::string_view b);

}  // namespace usecase::recovery
