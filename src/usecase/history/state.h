// A configuration document as a history state and back. The state holds each record as the
// document encodes it: "n:" + node id -> the snapshot node, "r:" + port forward id -> the rule,
// "p" -> the policy. The document's text is put together again from those bytes and the entry's
// own values (installation id, revision, time, reason), so it is the very text whose hash the
// entry carries, whatever a later build reads differently. Pure.
#pragma once

#include <string>

#include "base/result.h"
#include "domain/config_history.h"
#include "storage/repository/config_history_repository.h"
#include "usecase/recovery/document.h"

namespace usecase::history {

repository::HistoryState StateOf(const recovery::ConfigDocument& doc);

// The document text of `entry`, taken of `state`. Fails when the state has no policy record or
// the text's hash is not the entry's ("history entry <id> does not match its hash").
base::Result<std::string> DocumentText(const domain::ConfigHistoryEntry& entry,
                                       const repository::HistoryState& state);

}  // namespace usecase::history
