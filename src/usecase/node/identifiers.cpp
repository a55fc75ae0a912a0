/*
 * Maps a node code to a systemd unit name and a unit name to a node id, and builds the job and
 * audit records of a command. The id of a code is derived by way of its unit name, so the two
 * functions have to stay in step: the capitals that one writes are the word breaks that the other
 * reads.
 */
#include "usecase/node/identifiers.h"

#include <vector>

#include "base/strings.h"
#include "domain/values.h"

namespace usecase::node {
namespace {

constexpr std::string_view kUnitPrefix = "sstp";
constexpr std::string_view kUnitSuffix = ".service";
constexpr std::string_view kNodeIDPrefix = "sstp_";

char AsciiUpperByte(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

std::string newID(std::string_view prefix, const base::Time& t) {
  // Uniqueness rests on the instant alone: the same prefix and the same nanosecond give the same
  // id.
  return std::string(prefix) + "_" + std::to_string(t.UnixNano());
}

std::string normalizeRequestedCode(std::string_view code) {
  // Trimming comes before the replacement, so outer blanks vanish instead of turning into
  // underscores.
  std::string out = base::TrimSpaceCopy(base::AsciiLower(code));
  for (char& c : out) {
    if (c == '-' || c == ' ') c = '_';
  }
  return out;
}

std::string systemdUnitNameFromCode(std::string_view code) {
  if (code.starts_with(kNodeIDPrefix)) code.remove_prefix(kNodeIDPrefix.size());
  std::string joined;
  for (std::string piece : base::Split(code, "_")) {
    // Empty pieces are dropped, so "a__b" and "a_b" both give "sstpAB.service".
    if (piece.empty()) continue;
    piece[0] = AsciiUpperByte(piece[0]);
    joined += piece;
  }
  return std::string(kUnitPrefix) + joined + std::string(kUnitSuffix);
}

std::string canonicalNodeIDFromUnitName(std::string_view unitName) {
  std::string_view rest = base::TrimSpace(unitName);
  if (rest.ends_with(kUnitSuffix)) rest.remove_suffix(kUnitSuffix.size());
  if (rest.starts_with(kUnitPrefix)) rest.remove_prefix(kUnitPrefix.size());
  // Codes such as "sstp_" end here: their unit is "sstp.service", which leaves nothing once both
  // ends are cut.
  if (rest.empty()) return "sstp_unknown";
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    // The check on i keeps a leading capital from opening an empty first word. A digit opens no
    // word, so the codes "hq_2" and "hq2" both give "sstpHq2.service" and "sstp_hq2".
    if (i > 0 && c >= 'A' && c <= 'Z') pieces.emplace_back();
    pieces.back() += c;
  }
  // Lower-casing has to wait until the split is done, because the capitals mark the word breaks.
  for (std::string& piece : pieces) piece = base::AsciiLower(piece);
  return std::string(kNodeIDPrefix) + base::Join(pieces, "_");
}

std::string canonicalNodeIDFromCode(std::string_view code) {
  return canonicalNodeIDFromUnitName(systemdUnitNameFromCode(code));
}

domain::Job newJob(std::string_view jobType, std::string_view nodeID, const base::Time& now) {
  domain::Job job;
  job.ID = newID("job", now);
  job.JobType = jobType;
  job.TargetType = domain::kTargetNode;
  job.TargetID = nodeID;
  job.Status = domain::kJobPending;
  job.CreatedAt = now;
  job.UpdatedAt = now;
  job.Version = 1;
  return job;
}

domain::AuditLog newAuditLog(std::string_view action, std::string_view nodeID,
                             const base::Time& now) {
  domain::AuditLog entry;
  entry.ID = newID("audit", now);
  entry.Action = action;
  entry.ObjectType = domain::kObjectNode;
  entry.ObjectID = nodeID;
  entry.Result = domain::kAuditAccepted;
  entry.CreatedAt = now;
  return entry;
}

}  // namespace usecase::node
