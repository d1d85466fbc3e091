#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/http.h"
#include "endpoints/url.h"

// Whether the server answers as a healthy server of ours, asked before a browser sign-in.
namespace velmor::auth::reach {

// An HTTP client for health checks: `limit` is both its connection time-out and the total time
// of each check; redirects are never followed.
struct HealthClient {
  std::shared_ptr<const api::http::Client> http;
  std::chrono::milliseconds limit;
};

// `ca_file` replaces the system's certificates (tests only).
HealthClient http_client(std::chrono::milliseconds limit, std::string ca_file = {});

// The health answer holds at most this many bytes; a longer one is not ours.
inline constexpr std::size_t kMaxHealthBytes = 4096;

// Blocks for at most the client's limit; every failure is false and one Info log line.
bool check(const HealthClient& client, const endpoints::Url& address);

// The address without query and fragment, with "api" and "health" appended.
endpoints::Url health_url(const endpoints::Url& address);

// Status exactly 200, a JSON object, "ok" the boolean true and "release" a string.
bool parse_health(std::uint16_t status, std::string_view body);

}  // namespace velmor::auth::reach
