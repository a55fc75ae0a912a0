// Runs arbitrary bytes through the restore's reader of configuration documents as the restore
// does: the version first, then the strict decode, then every record's checks. Nothing may crash
// or hang, and what is read must be a fixed point: its encoding reads back into a document of
// the same bytes, and the history's store of it (its records apart, put together again) gives
// exactly those bytes, whose hash the entry carries.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "usecase/history/state.h"
#include "usecase/recovery/document.h"
#include "usecase/recovery/record_checks.h"
#include "usecase/system/snapshot.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = usecase::recovery::ReadDocument(text);
  if (!doc) return 0;
  (void)usecase::recovery::CheckRecords(*doc);

  const std::string encoded = usecase::recovery::EncodeDocument(*doc);
  auto again = usecase::recovery::ReadDocument(encoded);
  require(again.has_value());
  require(usecase::recovery::EncodeDocument(*again) == encoded);

  domain::ConfigHistoryEntry entry;
  entry.ID = "hist_0000000000000000001";
  entry.CreatedAt = doc->created_at;
  entry.Hash = usecase::system::snapshotHash(encoded);
  entry.Reason = doc->meta.reason;
  entry.InstallationID = doc->installation_id;
  entry.Revision = doc->revision;
  auto kept = usecase::history::DocumentText(entry, usecase::history::StateOf(*doc));
  // Two records of one id are one record in the history; the restore refuses such a document.
  if (kept) require(*kept == encoded);
  return 0;
}
