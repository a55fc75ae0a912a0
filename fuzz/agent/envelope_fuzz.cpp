// Decodes arbitrary bytes as a command request, then its payload as every payload record, as the
// agent's command server does with what arrives on its socket. Nothing may crash or hang; a
// decoded envelope or record encodes to text that decodes back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/protocol/envelope.h"
#include "agent/protocol/records.h"

namespace {

using base::json::Encode;

template <class P>
void payloadRoundTrip(const base::json::RawJson& raw) {
  P payload{};
  if (!protocol::DecodeCommandPayload(raw, payload)) return;
  const std::string encoded = Encode(payload);
  P again{};
  if (!protocol::DecodeCommandPayload(base::json::RawJson{encoded}, again)) abort();
  if (Encode(again) != encoded) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto request = protocol::DecodeCommandRequest(body);
  if (!request) return 0;
  const std::string encoded = Encode(*request);
  auto again = protocol::DecodeCommandRequest(encoded);
  if (!again || Encode(*again) != encoded) abort();

  const base::json::RawJson& raw = request->payload;
  payloadRoundTrip<protocol::CreateNodePayload>(raw);
  payloadRoundTrip<protocol::UpdateNodePayload>(raw);
  payloadRoundTrip<protocol::NodeRefPayload>(raw);
  payloadRoundTrip<protocol::NodeServiceActionPayload>(raw);
  payloadRoundTrip<protocol::GetNodeLogsPayload>(raw);
  payloadRoundTrip<protocol::ApplyNATPayload>(raw);
  payloadRoundTrip<protocol::RollbackNATPayload>(raw);
  payloadRoundTrip<protocol::ApplyNetworkAccessPayload>(raw);
  payloadRoundTrip<protocol::EmptyPayload>(raw);
  return 0;
}
