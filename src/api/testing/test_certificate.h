#pragma once
// A self-signed certificate for 127.0.0.1, made with openssl for a test's HTTPS server and
// handed to clients as their CA file. Test code only.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tools/devserver/devserver.h"

namespace velmor::api::testing {

struct TestCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// Empty paths when openssl failed.
inline TestCertificate make_test_certificate(const std::filesystem::path& folder) {
  TestCertificate made{folder / "cert.pem", folder / "key.pem"};
  std::filesystem::create_directories(folder);
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
      made.key.string() + "' -out '" + made.cert.string() + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return {};
  return made;
}

// A devserver over https with `cert`, its data in `data`.
inline devserver::Options https_server_options(const std::filesystem::path& data, const TestCertificate& cert) {
  devserver::Options options;
  options.data_dir = data;
  options.cert_file = cert.cert;
  options.key_file = cert.key;
  return options;
}

}  // namespace velmor::api::testing
