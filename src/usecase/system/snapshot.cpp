#include "usecase/system/snapshot.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <optional>

#include "base/strings.h"
#include "storage/repository/errors.h"

namespace usecase::system {
namespace {

using base::json::Codec;

// Writes two digits a byte, high half first: 0x0f becomes "0f", so leading zeros are kept and the
// length is 2n.
std::string hexLower(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

template <class T>
void member(base::json::Writer& w, std::string_view key, const T& value) {
  w.Key(key);
  Codec<T>::Write(w, value);
}

}  // namespace

base::Status readSnapshotContent(const base::ContextPtr& ctx, repository::Store& store,
                                 usecase::port::SnapshotPublishRequest& out) {
  return store.View(ctx, [&](repository::Tx& tx) { return readSnapshotContentIn(ctx, tx, out); });
}

base::Status readSnapshotContentIn(const base::ContextPtr& ctx, repository::Tx& tx,
                                   usecase::port::SnapshotPublishRequest& out) {
  // In ascending order of the node ids, as the store lists them.
  auto nodes = tx.NodeAggregates().List(ctx);
  if (!nodes) return base::Wrap("list nodes", nodes.error());
  out.nodes.clear();
  out.nodes.reserve(nodes->size());
  for (domain::NodeAggregate& a : *nodes) {
    out.nodes.push_back({.node = std::move(a.node),
                         .service = std::move(a.service),
                         .route = std::move(a.route),
                         .monitor_policy = std::move(a.monitor)});
  }
  auto rules = tx.NATRules().List(ctx);
  if (!rules) return base::Wrap("list nat rules", rules.error());
  std::sort(rules->begin(), rules->end(),
            [](const domain::NATRule& a, const domain::NATRule& b) { return a.ID < b.ID; });
  out.nat_rules = std::move(*rules);
  auto policy = tx.NetworkAccessPolicies().Get(ctx);
  if (policy) {
    out.network_access_policy = std::move(*policy);
  } else if (base::Is(policy.error(), repository::ErrNotFound)) {
    out.network_access_policy = domain::NetworkAccessPolicy{};
  } else {
    return base::Wrap("get network policy", policy.error());
  }
  return base::Ok();
}

// Key order is part of what gets hashed: swapping two member calls changes the hash of the same
// content.
std::string encodeSnapshotDocument(const usecase::port::SnapshotPublishRequest& r,
                                   std::string_view reason) {
  base::json::Writer w;
  w.BeginObject();
  member(w, "installation_id", r.installation_id);
  member(w, "revision", r.revision);
  member(w, "created_at", r.created_at);
  member(w, "version", r.version);
  member(w, "network_access_policy", r.network_access_policy);
  member(w, "nodes", r.nodes);
  member(w, "nat_rules", r.nat_rules);
  w.Key("meta");
  w.BeginObject();
  w.Key("reason");
  w.String(reason);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

std::string snapshotHash(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hexLower(digest, sizeof digest);
}

std::string signSnapshotHash(std::string_view hash, std::string_view key) {
  std::string_view k = base::TrimSpace(key);
  if (k.empty()) return "";
  std::string_view h = base::TrimSpace(hash);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The message is the hex text, not the raw digest bytes. `len` comes back as 32, giving 64
  // digits.
  HMAC(EVP_sha256(), k.data(), static_cast<int>(k.size()),
       reinterpret_cast<const unsigned char*>(h.data()), h.size(), mac, &len);
  return hexLower(mac, len);
}

}  // namespace usecase::system
