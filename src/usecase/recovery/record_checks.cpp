#include "usecase/recovery/record_checks.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string_view>

#include "base/strings.h"
#include "domain/node_identity.h"
#include "domain/values.h"
#include "usecase/nat/validation.h"
#include "usecase/network/policy.h"
#include "usecase/network/validation.h"
#include "usecase/node/validation.h"

namespace usecase::recovery {
namespace {

constexpr size_t kMaxRuleIDBytes = 128;
constexpr size_t kMaxLabelChars = 64;  // open value sets of the service record

// Collects the problems of one record under its place.
class Problems {
 public:
  Problems(std::vector<std::string>& out, std::string place)
      : out_(out), place_(std::move(place)) {}
  void Add(std::string_view what) { out_.push_back(place_ + ": " + std::string(what)); }
  void Check(const base::Status& st) {
    if (!st) Add(st.error().Text());
  }
  void Require(bool ok, std::string_view what) {
    if (!ok) Add(what);
  }

 private:
  std::vector<std::string>& out_;
  std::string place_;
};

bool oneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

bool ruleIDByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':';
}

void checkNode(const domain::Node& n, Problems& p) {
  p.Require(domain::IsAgentNodeID(n.ID),
            "id must be \"sstp_\" followed by lower-case letters, digits and \"_\"");
  p.Require(domain::normalizeRequestedCode(n.Code) == n.Code,
            "code must be in its normal form (lower case, \"_\" for \"-\" and blanks)");
  p.Check(node::checkCode(n.Code));
  // What the create route derives from the code; nodes taken from the host keep the host's.
  if (n.SourceOfTruthStatus == domain::kSourceUIDesiredState) {
    const std::string derived = domain::canonicalNodeIDFromCode(n.Code);
    p.Require(n.ID == derived, "id must be " + base::Quote(derived) + ", as code " +
                                   base::Quote(n.Code) + " gives it");
  }
  p.Require(!base::TrimSpace(n.DisplayName).empty(), "display_name is required");
  p.Check(node::checkTextLength("display_name", n.DisplayName, node::kMaxDisplayNameChars));
  p.Check(node::checkHost(n.Host));
  p.Check(node::checkSSTPPort(n.SSTPPort));
  p.Check(node::checkUsername(n.Username));
  p.Check(node::checkPassword(n.Password));
  p.Check(node::checkTextLength("description", n.Description, node::kMaxDescriptionChars));
  p.Require(
      oneOf(n.LifecycleStatus, {domain::kNodePlanned, domain::kNodeActive, domain::kNodeInactive,
                                domain::kNodeDisabled, domain::kNodeArchived}),
      "lifecycle_status must be planned, active, inactive, disabled or archived");
  p.Require(oneOf(n.SourceOfTruthStatus,
                  {domain::kSourceUIDesiredState, domain::kSourceImportedUnverified,
                   domain::kSourceImportedLive, domain::kSourceLiveHost}),
            "source_of_truth_status must be ui_desired_state, imported_unverified, "
            "imported_live or live_host");
}

void checkService(const domain::Node& n, const domain::NodeService& s, Problems& p) {
  p.Require(s.ID == domain::ServiceID(n.ID),
            "service.id must be " + base::Quote(domain::ServiceID(n.ID)));
  p.Require(s.NodeID == n.ID, "service.node_id must be the node's id");
  p.Require(domain::IsAgentUnitName(s.SystemdUnitName),
            "service.systemd_unit_name must be \"sstp\", letters, digits, \"_\", \".\" or \"-\", "
            "and \".service\"");
  if (n.SourceOfTruthStatus == domain::kSourceUIDesiredState) {
    const std::string unit = domain::systemdUnitNameFromCode(n.Code);
    p.Require(s.SystemdUnitName == unit, "service.systemd_unit_name must be " + base::Quote(unit) +
                                             ", as code " + base::Quote(n.Code) + " gives it");
  }
  p.Require(oneOf(s.DesiredState, {domain::kDesiredRunning, domain::kDesiredStopped}),
            "service.desired_state must be running or stopped");
  p.Check(node::checkUnitWord("service.startup_policy", s.StartupPolicy));
  p.Check(node::checkTextLength("service.startup_policy", s.StartupPolicy, kMaxLabelChars));
  p.Check(node::checkTextLength("service.unit_template_version", s.UnitTemplateVersion,
                                kMaxLabelChars));
  p.Check(node::checkTextLength("service.generation_source", s.GenerationSource, kMaxLabelChars));
}

void checkRoute(const domain::Node& n, const domain::NodeRoute& r, Problems& p) {
  p.Require(r.ID == domain::RouteID(n.ID),
            "route.id must be " + base::Quote(domain::RouteID(n.ID)));
  p.Require(r.NodeID == n.ID, "route.node_id must be the node's id");
  p.Require(!r.RemoteSubnet.empty(), "route.remote_subnet is required when the node has a route");
  p.Check(node::checkRemoteSubnet(r.RemoteSubnet));
  p.Check(node::checkRemoteGateway(r.RemoteGateway));
  p.Check(node::checkRouteFamilies(r.RemoteSubnet, r.RemoteGateway));
  p.Check(
      node::checkTextLength("route_apply_mode", r.RouteApplyMode, node::kMaxRouteApplyModeChars));
}

void checkMonitor(const domain::Node& n, const domain::MonitorPolicy& m, Problems& p) {
  p.Require(m.ID == domain::MonitorID(n.ID),
            "monitor_policy.id must be " + base::Quote(domain::MonitorID(n.ID)));
  p.Require(m.NodeID == n.ID, "monitor_policy.node_id must be the node's id");
  // 0 is what an update leaves on a policy it made without an interval: the default applies.
  if (m.BaseIntervalSec != 0)
    p.Check(node::checkMonitorSeconds("base_interval_sec", m.BaseIntervalSec));
  p.Check(node::checkMonitorSeconds("failure_backoff_1_sec", m.FailureBackoff1Sec));
  p.Check(node::checkMonitorSeconds("failure_backoff_2_sec", m.FailureBackoff2Sec));
  p.Check(node::checkMonitorSeconds("failure_backoff_3_sec", m.FailureBackoff3Sec));
  p.Check(node::checkRestartAttempts(m.MaxRestartAttempts));
}

void checkRule(const domain::NATRule& r, Problems& p) {
  p.Require(!r.ID.empty() && r.ID.size() <= kMaxRuleIDBytes &&
                std::all_of(r.ID.begin(), r.ID.end(), ruleIDByte),
            "id must be 1 to 128 bytes of letters, digits, \"_\", \"-\", \".\" and \":\"");
  p.Check(nat::checkPorts(r.ExternalPort, r.DestinationPort));
  p.Require(base::AsciiLower(r.Protocol) == r.Protocol, "protocol must be in lower case");
  p.Check(nat::checkProtocolToken(r.Protocol));
  p.Check(nat::checkExternalIPToken(r.ExternalIP));
  p.Check(nat::checkDestinationIP(r.DestinationIP));
  p.Check(nat::checkDestinationIPv4(r.DestinationIP));
  if (!r.OriginalExternalIP.empty()) {
    p.Check(nat::checkExternalIPToken(r.OriginalExternalIP));
  }
  if (!r.OriginalProtocol.empty()) p.Check(nat::checkProtocolToken(r.OriginalProtocol));
  p.Check(nat::checkName(r.Name));
  p.Check(nat::checkComment(r.Comment));
  p.Check(nat::checkPurpose(r.Purpose));
  p.Require(oneOf(r.LifecycleStatus, {domain::kRuleActive, domain::kRuleArchived}),
            "lifecycle_status must be active or archived");
  p.Require(oneOf(r.VerificationStatus,
                  {domain::kVerifyPendingApply, domain::kVerifyApplied, domain::kVerifyDrift}),
            "verification_status must be pending_apply, applied or drift");
  // An archived forward may outlive its node; an active one needs it (checked with the store).
  if (r.LifecycleStatus != domain::kRuleArchived)
    p.Require(!r.NodeID.empty(), "node_id is required");
}

// Each value once: a second holder is a problem of the later record.
class Once {
 public:
  explicit Once(std::string what) : what_(std::move(what)) {}
  void See(const std::string& value, const std::string& place, Problems& p) {
    auto [it, fresh] = first_.emplace(value, place);
    if (!fresh) p.Add(what_ + " " + base::Quote(value) + " is also that of " + it->second);
  }

 private:
  std::string what_;
  std::map<std::string, std::string> first_;
};

}  // namespace

std::string NodePlace(size_t index, const port::SnapshotNode& node) {
  return "nodes[" + std::to_string(index) + "] (" + node.node.ID + ")";
}

std::string RulePlace(size_t index, const domain::NATRule& rule) {
  return "nat_rules[" + std::to_string(index) + "] (" + rule.ID + ")";
}

std::vector<std::string> CheckRecords(const ConfigDocument& doc) {
  std::vector<std::string> out;
  Once ids("id"), units("service.systemd_unit_name"), subnets("route.remote_subnet");
  for (size_t i = 0; i < doc.nodes.size(); ++i) {
    const port::SnapshotNode& sn = doc.nodes[i];
    const std::string place = NodePlace(i, sn);
    Problems p(out, place);
    checkNode(sn.node, p);
    ids.See(sn.node.ID, place, p);
    if (sn.service) {
      checkService(sn.node, *sn.service, p);
      units.See(sn.service->SystemdUnitName, place, p);
    }
    if (sn.route) {
      checkRoute(sn.node, *sn.route, p);
      subnets.See(sn.route->RemoteSubnet, place, p);
    }
    if (sn.monitor_policy) checkMonitor(sn.node, *sn.monitor_policy, p);
  }
  Once rule_ids("id");
  for (size_t i = 0; i < doc.nat_rules.size(); ++i) {
    const std::string place = RulePlace(i, doc.nat_rules[i]);
    Problems p(out, place);
    checkRule(doc.nat_rules[i], p);
    rule_ids.See(doc.nat_rules[i].ID, place, p);
  }
  // The empty record stands for "no policy stored".
  const domain::NetworkAccessPolicy& policy = doc.network_access_policy;
  if (!policy.ID.empty()) {
    Problems p(out, "network_access_policy");
    p.Require(policy.ID == domain::kNetworkAccessPolicyID, "id must be \"network_access_policy\"");
    p.Check(network::validatePolicy(network::normalizePolicy(policy, doc.created_at)));
  }
  return out;
}

}  // namespace usecase::recovery
