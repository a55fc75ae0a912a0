// Decodes arbitrary bytes as the body of every API request that carries one, strictly, as the
// router does with what a client sends. Nothing may crash or hang; a body that decodes encodes
// to text that decodes strictly back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_codec.h"
#include "httpapi/router/requests.h"

namespace {

std::string write(const base::json::Value& value) {
  base::json::Writer w;
  w.Value(value);
  return w.Take();
}

template <class T>
void roundTrip(const base::json::Value& value) {
  T record{};
  if (!base::json::DecodeValue(value, record, base::json::Mode::kStrict)) return;
  const std::string encoded = base::json::Encode(record);
  auto reparsed = base::json::ParseFirst(encoded);
  if (!reparsed) std::abort();
  T again{};
  if (!base::json::DecodeValue(*reparsed, again, base::json::Mode::kStrict)) std::abort();
  if (base::json::Encode(again) != encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto value = base::json::ParseFirst(body);
  if (!value) return 0;
  // Every value the reader accepts writes out and reads back as itself.
  const std::string written = write(*value);
  auto again = base::json::Parse(written);
  if (!again || write(*again) != written) std::abort();

  roundTrip<router::createNodeRequest>(*value);
  roundTrip<router::updateNodeRequest>(*value);
  roundTrip<router::archiveRequest>(*value);
  return 0;
}
