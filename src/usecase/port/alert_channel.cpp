#include "usecase/port/alert_channel.h"

namespace usecase::port {

using base::json::F;
using enum base::json::Presence;

const base::Error ErrAlertRefused{"alert refused by the receiver"};

const base::json::Fields<Alert>& Alert::JsonFields() {
  static const base::json::Fields<Alert> f = {
      F("id", &Alert::ID),
      F("kind", &Alert::Kind),
      F("severity", &Alert::Severity),
      F("node_id", &Alert::NodeID, kOmitEmpty),
      F("title", &Alert::Title),
      F("message", &Alert::Message),
      F("at", &Alert::At),
  };
  return f;
}

}  // namespace usecase::port
