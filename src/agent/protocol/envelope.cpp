/*
 * Takes the first JSON value of a body, then decodes it leniently into the envelope; either
 * failure returns early.
 */
#include "agent/protocol/envelope.h"

namespace protocol {

base::Result<CommandRequest> DecodeCommandRequest(std::string_view body) {
  ASSIGN_OR_RETURN(base::json::Value value, base::json::ParseFirst(body));
  CommandRequest req;
  RETURN_IF_ERROR(base::json::DecodeValue(value, req, base::json::Mode::kLenient));
  return req;
}

}  // namespace protocol
