/*
 * Builds backup file names from a kind, a time and a label; the label passes an allow-list, so no
 * slash or dot from it reaches the name, while the kind goes in as given.
 */
#include "agent/system/backup_names.h"

#include <time.h>

#include <cstdio>

#include "base/strings.h"

namespace agent {

std::string sanitizeSnapshotSuffix(std::string_view snapshot_id) {
  std::string lowered = base::AsciiLower(base::TrimSpace(snapshot_id));
  std::string kept;
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') kept += c;
  }
  // Stripping after the filter also catches separators that the dropped characters had hidden:
  // "/-a-/" becomes "-a-", then "a". A label with nothing left gives "", and backupFileName then
  // adds no hyphen either.
  size_t first = kept.find_first_not_of("-_");
  if (first == std::string::npos) return "";
  size_t last = kept.find_last_not_of("-_");
  return kept.substr(first, last - first + 1);
}

std::string backupStamp(base::Time t) {
  time_t seconds = static_cast<time_t>(t.UnixSeconds());
  struct tm utc {};
  ::gmtime_r(&seconds, &utc);
  char buf[96];  // room for any int the format could print
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%09dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(t.Nanos()));
  return buf;
}

std::string backupFileName(std::string_view kind, base::Time t, std::string_view snapshot_id) {
  std::string name = std::string(kind) + "-" + backupStamp(t);
  std::string suffix = sanitizeSnapshotSuffix(snapshot_id);
  if (!suffix.empty()) name += "-" + suffix;
  return name + ".rules";
}

}  // namespace agent
