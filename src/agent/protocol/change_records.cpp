#include "agent/protocol/change_records.h"

namespace protocol {

using base::json::F;
using base::json::Fields;
using enum base::json::Presence;

const Fields<ConfirmApplyPayload>& ConfirmApplyPayload::JsonFields() {
  static const Fields<ConfirmApplyPayload> f = {
      F("change_id", &ConfirmApplyPayload::change_id, kOmitEmpty),
  };
  return f;
}

const Fields<WaitingChange>& WaitingChange::JsonFields() {
  static const Fields<WaitingChange> f = {
      F("change_id", &WaitingChange::change_id),
      F("kind", &WaitingChange::kind),
      F("armed_at", &WaitingChange::armed_at),
      F("revert_at", &WaitingChange::revert_at),
      F("backup_path", &WaitingChange::backup_path, kOmitEmpty),
      F("state", &WaitingChange::state),
  };
  return f;
}

const Fields<ChangeOutcome>& ChangeOutcome::JsonFields() {
  static const Fields<ChangeOutcome> f = {
      F("change_id", &ChangeOutcome::change_id),
      F("kind", &ChangeOutcome::kind),
      F("outcome", &ChangeOutcome::outcome),
      F("at", &ChangeOutcome::at, kOmitEmpty),
      F("message", &ChangeOutcome::message, kOmitEmpty),
  };
  return f;
}

const Fields<PendingChangeResult>& PendingChangeResult::JsonFields() {
  static const Fields<PendingChangeResult> f = {
      F("waiting", &PendingChangeResult::waiting, kOmitEmpty),
      F("last", &PendingChangeResult::last, kOmitEmpty),
  };
  return f;
}

const Fields<ListeningSocket>& ListeningSocket::JsonFields() {
  static const Fields<ListeningSocket> f = {
      F("protocol", &ListeningSocket::protocol),
      F("address", &ListeningSocket::address),
      F("port", &ListeningSocket::port),
  };
  return f;
}

}  // namespace protocol
