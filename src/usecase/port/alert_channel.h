// What the alerts need of the places an alert goes: a channel delivers one alert (the webhook
// posts it as JSON, the Telegram bot sends it as a message). The clients in src/notify implement
// it over HTTP(S); tests give channels of their own. A delivery that the receiver refused for
// good (a retry would be refused again: a bad address, a token it does not know) fails with
// ErrAlertRefused wrapped; any other failure is worth another try. Error texts hold no
// credential and no secret part of an address: they are logged. Safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_codec.h"
#include "base/result.h"
#include "base/time.h"

namespace usecase::port {

// One alert, as the webhook posts it (keys in this order).
struct Alert {
  std::string ID;        // "alert_" and the time it was raised in nanoseconds
  std::string Kind;      // one of alert_kind
  std::string Severity;  // "info", "warning" or "error"
  std::string NodeID;    // the node it is about; left out when it is about none
  std::string Title;
  std::string Message;
  base::Time At;  // when what it tells began
  static const base::json::Fields<Alert>& JsonFields();
};

namespace alert_kind {
inline constexpr std::string_view kNodeDown = "node_down";
inline constexpr std::string_view kNodeRecovered = "node_recovered";
inline constexpr std::string_view kNodeFlapping = "node_flapping";
inline constexpr std::string_view kRestartLimitReached = "restart_limit_reached";
inline constexpr std::string_view kApplyFailed = "apply_failed";
inline constexpr std::string_view kAgentUnreachable = "agent_unreachable";
inline constexpr std::string_view kAgentReachable = "agent_reachable";
inline constexpr std::string_view kUplinkDown = "uplink_down";
inline constexpr std::string_view kUplinkBack = "uplink_back";
inline constexpr std::string_view kUplinkFlapping = "uplink_flapping";
}  // namespace alert_kind

// "alert refused by the receiver"
extern const base::Error ErrAlertRefused;

class AlertChannel {
 public:
  virtual ~AlertChannel() = default;
  // "webhook", "telegram": for the log.
  virtual std::string Name() const = 0;
  virtual base::Status Deliver(const base::ContextPtr& ctx, const Alert& alert) = 0;
};

}  // namespace usecase::port
