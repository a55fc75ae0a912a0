#include "usecase/recovery/document.h"

#include <utility>

#include "base/json.h"
#include "usecase/system/snapshot.h"

namespace usecase::recovery {
namespace {

using base::json::F;

port::SnapshotPublishRequest asSnapshot(const ConfigDocument& doc) {
  port::SnapshotPublishRequest r;
  r.installation_id = doc.installation_id;
  r.revision = doc.revision;
  r.created_at = doc.created_at;
  r.version = doc.version;
  r.network_access_policy = doc.network_access_policy;
  r.nodes = doc.nodes;
  r.nat_rules = doc.nat_rules;
  return r;
}

// The top-level "version" of a document object, read without decoding the rest; empty when
// there is none.
base::Result<std::string> versionOf(std::string_view json) {
  base::json::Reader r(json);
  RETURN_IF_ERROR(r.Begin());
  ASSIGN_OR_RETURN(base::json::Value::Kind kind, r.Peek());
  if (kind != base::json::Value::Kind::kObject) return base::Fail("document must be a JSON object");
  RETURN_IF_ERROR(r.BeginObject());
  std::string version;
  std::string scratch;
  for (;;) {
    std::string_view key;
    ASSIGN_OR_RETURN(bool more, r.NextMember(scratch, key));
    if (!more) break;
    if (key != "version") {
      RETURN_IF_ERROR(r.Skip());
      continue;
    }
    ASSIGN_OR_RETURN(kind, r.Peek());
    if (kind != base::json::Value::Kind::kString)
      return base::Fail("document version must be a text");
    std::string value_scratch;
    ASSIGN_OR_RETURN(std::string_view value, r.String(value_scratch));
    version.assign(value);
  }
  return version;
}

}  // namespace

const base::Error ErrUnsupportedVersion("this controller reads version \"v1\"");

const base::json::Fields<DocumentMeta>& DocumentMeta::JsonFields() {
  static const base::json::Fields<DocumentMeta> f = {F("reason", &DocumentMeta::reason)};
  return f;
}

const base::json::Fields<ConfigDocument>& ConfigDocument::JsonFields() {
  using D = ConfigDocument;
  static const base::json::Fields<D> f = {
      F("installation_id", &D::installation_id),
      F("revision", &D::revision),
      F("created_at", &D::created_at),
      F("version", &D::version),
      F("network_access_policy", &D::network_access_policy),
      F("nodes", &D::nodes),
      F("nat_rules", &D::nat_rules),
      F("meta", &D::meta),
  };
  return f;
}

std::string EncodeDocument(const ConfigDocument& doc) {
  return system::encodeSnapshotDocument(asSnapshot(doc), doc.meta.reason);
}

SealedDocument Seal(const ConfigDocument& doc, std::string_view signing_key) {
  SealedDocument sealed;
  sealed.text = EncodeDocument(doc);
  sealed.hash = system::snapshotHash(sealed.text);
  sealed.signature = system::signSnapshotHash(sealed.hash, signing_key);
  return sealed;
}

base::Result<ConfigDocument> ReadDocument(std::string_view json) {
  ASSIGN_OR_RETURN(std::string version, versionOf(json));
  if (version != system::kSnapshotVersion) {
    return base::Fail(
        base::Wrap("document version \"" + version + "\" is not supported", ErrUnsupportedVersion));
  }
  ConfigDocument doc;
  RETURN_IF_ERROR(base::json::DecodeInto(json, doc, base::json::Mode::kStrict));
  return doc;
}

base::Result<ConfigDocument> ReadConfiguration(const base::ContextPtr& ctx, repository::Tx& tx,
                                               std::string_view installation_id,
                                               const base::Time& now, std::string_view reason) {
  port::SnapshotPublishRequest content;
  RETURN_IF_ERROR(system::readSnapshotContentIn(ctx, tx, content));
  ConfigDocument doc;
  doc.installation_id = std::string(installation_id);
  doc.revision = "snapshot_" + std::to_string(now.UnixNano());
  doc.created_at = now;
  doc.version = std::string(system::kSnapshotVersion);
  doc.network_access_policy = std::move(content.network_access_policy);
  doc.nodes = std::move(content.nodes);
  doc.nat_rules = std::move(content.nat_rules);
  doc.meta.reason = std::string(reason);
  return doc;
}

bool SameDigest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace usecase::recovery
