#include "domain/pending_change.h"

namespace domain {

using base::json::F;
using base::json::Fields;
using enum base::json::Presence;

const Fields<PendingChange>& PendingChange::JsonFields() {
  static const Fields<PendingChange> f = {
      F("job_id", &PendingChange::JobID),
      F("job_type", &PendingChange::JobType),
      F("kind", &PendingChange::Kind),
      F("status", &PendingChange::Status),
      F("confirm_within_sec", &PendingChange::ConfirmWithinSec),
      F("created_at", &PendingChange::CreatedAt),
      F("revert_at", &PendingChange::RevertAt, kNullWhenAbsent),
  };
  return f;
}

const Fields<ChangeRevert>& ChangeRevert::JsonFields() {
  static const Fields<ChangeRevert> f = {
      F("job_id", &ChangeRevert::JobID),
      F("reverted_job_id", &ChangeRevert::RevertedJobID),
      F("kind", &ChangeRevert::Kind),
      F("outcome", &ChangeRevert::Outcome),
      F("reverted_at", &ChangeRevert::RevertedAt),
      F("message", &ChangeRevert::Message, kOmitEmpty),
      F("held_policy_version", &ChangeRevert::HeldPolicyVersion, kOmitEmpty),
  };
  return f;
}

const Fields<PendingChangeView>& PendingChangeView::JsonFields() {
  static const Fields<PendingChangeView> f = {
      F("change", &PendingChangeView::Change, kNullWhenAbsent),
      F("seconds_left", &PendingChangeView::SecondsLeft),
      F("last_revert", &PendingChangeView::LastRevert, kNullWhenAbsent),
      F("now", &PendingChangeView::Now),
  };
  return f;
}

const Fields<ConfirmedChange>& ConfirmedChange::JsonFields() {
  static const Fields<ConfirmedChange> f = {
      F("job_id", &ConfirmedChange::JobID),
      F("kind", &ConfirmedChange::Kind),
      F("confirmed_at", &ConfirmedChange::ConfirmedAt),
  };
  return f;
}

}  // namespace domain
