// Decoding of a command's envelope and payload, exactly as the agent's command server reads
// them. Both are lenient: members a record does not have are ignored; a member of the wrong JSON
// type fails. The error texts are the decoder's and go back to the caller unchanged.
#pragma once

#include <string_view>

#include "agent/protocol/records.h"
#include "base/json_codec.h"
#include "base/result.h"

namespace protocol {

// The first JSON value of `body` as a CommandRequest; text after that value is ignored. An empty
// body, or a value that is not an object of the envelope's shape, fails.
base::Result<CommandRequest> DecodeCommandRequest(std::string_view body);

// A command's raw payload as its record. A missing payload (empty raw text) fails; null gives a
// record whose members are all empty.
template <class P>
base::Status DecodeCommandPayload(const base::json::RawJson& raw, P& out) {
  return base::json::DecodeInto(raw.text, out, base::json::Mode::kLenient);
}

}  // namespace protocol
