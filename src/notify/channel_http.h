// What the two alert channels share: the HTTP client they post with (the snapshot backend's
// kind: a time limit per call, answers read up to 64 KiB, https:// verified against the given
// trust store), the check of their addresses, and how an answer's status is judged.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/client.h"

namespace notify {

inline constexpr std::chrono::seconds kDefaultTimeout{10};

std::unique_ptr<net::Client> newClient(std::chrono::nanoseconds timeout,
                                       const std::string& ca_file);

// Why `url` cannot be posted to, or Ok. `what` names the setting ("alert webhook URL"); the
// text names the URL's parts, never the URL.
base::Status checkURL(std::string_view what, const std::string& url, const net::Client& http,
                      bool query_allowed);

// "https://host:port" of `url`: what a log may show of it.
std::string whereOf(const std::string& url);

// A failed answer with `status`: worth another try (408, 429, 5xx), or a refusal for good.
bool retryable(int status);

// At most `max_chars` characters of `text`, cut on a character's boundary, with "..." when cut.
std::string cutText(std::string_view text, size_t max_chars);

}  // namespace notify
