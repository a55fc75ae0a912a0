/*
 * Fills a store that holds no nodes from a JSON inventory. The count, the file read and the
 * decoding come first, so an unreadable or malformed file fails before the write transaction
 * begins. Each listed unit is then mapped to an aggregate and saved step by step, node first and
 * companions after it, all units in the same transaction and with the same time stamp.
 */
#include "usecase/node/bootstrap_service.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

namespace usecase::node {
namespace {

using base::json::F;

// Lets unique_ptr close the file on every return path; it does not call the deleter for a null
// pointer, so fclose gets an open file.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The whole file, or std::nullopt when it does not exist.
base::Result<std::optional<std::string>> readIfExists(const std::string& path) {
  // Cleared so that an ENOENT left by an earlier call cannot make another failure look like a
  // missing file.
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    // A missing file is a success with no value; other failures, such as EACCES, become errors.
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail("open " + path + ": " + std::strerror(errno));
  }
  std::string text;
  char buf[64 * 1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
  // fread returns 0 both at the end of the file and on an error, so ferror has to tell a complete
  // text from a truncated one.
  if (std::ferror(f.get())) return base::Fail("read " + path + ": " + std::strerror(errno));
  return std::optional<std::string>(std::move(text));
}

// One listed unit's records, saved record by record in the order the seeding writes them, so
// that a failure names the record it failed on.
base::Status seed(const base::ContextPtr& ctx, repository::Tx& tx, const discoveryService& d,
                  const base::Time& now) {
  const discoveryAggregate a = mapDiscoveryService(d, now);
  // Tracks what the store holds so far: the node alone at first, then one more companion after
  // each successful add.
  domain::NodeAggregate saved{.node = a.node};
  auto wrap = [&](std::string_view what, const base::Status& st) -> base::Status {
    if (st) return st;
    return base::Wrap("save discovered " + std::string(what) + " " + d.service_name, st.error());
  };
  RETURN_IF_ERROR(wrap("node", tx.NodeAggregates().Save(ctx, nullptr, saved)));
  // Saves one companion as the step from saved to saved plus that member. A unit without a route
  // thus gets its node, then whichever of service, runtime and monitor policy it has, and the
  // route step writes nothing.
  auto add = [&](std::string_view what, auto member) -> base::Status {
    if (!(a.*member)) return base::Ok();
    domain::NodeAggregate next = saved;
    next.*member = a.*member;
    RETURN_IF_ERROR(wrap(what, tx.NodeAggregates().Save(ctx, &saved, next)));
    saved = std::move(next);
    return base::Ok();
  };
  using A = domain::NodeAggregate;
  RETURN_IF_ERROR(add("node service", &A::service));
  // The store keeps no route without a subnet (the subnet is its unique key): the aggregate
  // has none then, rather than failing the whole start-up over a unit that has no route.
  RETURN_IF_ERROR(add("node route", &A::route));
  RETURN_IF_ERROR(add("node runtime", &A::runtime));
  return add("monitor policy", &A::monitor);
}

}  // namespace

const base::json::Fields<discoveryInventory>& discoveryInventory::JsonFields() {
  static const base::json::Fields<discoveryInventory> f = {
      F("services", &discoveryInventory::services),
  };
  return f;
}

discoveryAggregate mapDiscoveryService(const discoveryService& d, const base::Time& now) {
  return domain::NodeAggregate::FromDiscovery(d, now);
}

BootstrapService::BootstrapService(std::shared_ptr<repository::Store> store,
                                   std::shared_ptr<const base::Clock> clock)
    : store_(std::move(store)), clock_(std::move(clock)) {}

base::Status BootstrapService::SeedFromDiscoveryIfEmpty(const base::ContextPtr& ctx,
                                                        const std::string& path) {
  std::int64_t count = 0;
  RETURN_IF_ERROR(store_->View(ctx, [&](repository::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(count, tx.Nodes().Count(ctx));
    return base::Ok();
  }));
  // The count is taken before the path is looked at, so a store error is reported even when no
  // inventory is configured.
  if (count > 0 || path.empty()) return base::Ok();

  // Works on the text alone, without asking the file system: "/etc/app/../inv.json" becomes
  // "/etc/inv.json". The open and read errors quote this form.
  const std::string cleaned = std::filesystem::path(path).lexically_normal().string();
  auto text = readIfExists(cleaned);
  if (!text) return base::Wrap("read discovery inventory", text.error());
  if (!text->has_value()) return base::Ok();

  auto inventory = base::json::Decode<discoveryInventory>(**text, base::json::Mode::kLenient);
  if (!inventory) return base::Wrap("decode discovery inventory", inventory.error());

  const base::Time now = clock_->Now();
  return store_->Update(ctx, [&](repository::Tx& tx) -> base::Status {
    // If the third unit fails, the first two are not kept either, because the error ends the
    // shared transaction.
    for (const discoveryService& d : inventory->services) RETURN_IF_ERROR(seed(ctx, tx, d, now));
    return base::Ok();
  });
}

}  // namespace usecase::node
