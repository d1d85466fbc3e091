#include "api/download_client.h"

namespace velmor::api::client {

std::unique_ptr<http::Client> download_client(std::string ca_file) {
  http::ClientOptions options;
  options.connect_timeout = kDownloadConnectTimeout;
  options.ca_file = std::move(ca_file);
  return std::make_unique<http::Client>(std::move(options));
}

}  // namespace velmor::api::client
