#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "api/http.h"

namespace velmor::api::client {

inline constexpr std::chrono::milliseconds kDownloadConnectTimeout{20'000};

// A fresh HTTP client for the speech-model download: 20 s to connect, none of the device API's
// headers, and the streaming form's read time-out instead of a limit on the whole transfer.
// `ca_file` replaces the system's certificates; only tests set it.
std::unique_ptr<http::Client> download_client(std::string ca_file = {});

}  // namespace velmor::api::client
