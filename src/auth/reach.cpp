#include "auth/reach.h"

#include "formats/json/value.h"
#include "util/log.h"

namespace velmor::auth::reach {
namespace {
constexpr log::Target kLog{"velmor_desktop_lib::auth::reach"};
}  // namespace

HealthClient http_client(std::chrono::milliseconds limit, std::string ca_file) {
  return HealthClient{
      std::make_shared<const api::http::Client>(api::http::ClientOptions{limit, std::move(ca_file)}), limit};
}

endpoints::Url health_url(const endpoints::Url& address) {
  return address.without_query_and_fragment().with_segments({"api", "health"});
}

bool parse_health(std::uint16_t status, std::string_view body) {
  if (status != 200) return false;
  auto value = formats::parse_value(body);
  if (!value || !value->is_object()) return false;
  const formats::Value* ok = value->find("ok");
  const formats::Value* release = value->find("release");
  return ok != nullptr && ok->kind() == formats::Value::Kind::boolean && ok->as_bool() &&
         release != nullptr && release->is_string();
}

bool check(const HealthClient& client, const endpoints::Url& address) {
  api::http::Request request;
  request.method = api::http::Method::get;
  request.url = health_url(address).text();
  request.headers = {"Accept: application/json"};
  request.timeout = client.limit;
  request.max_body = kMaxHealthBytes;
  const api::http::Exchange answer = client.http->perform(request);
  if (!answer.head_received) {
    // A certificate that is not accepted is an answer of a kind: the log names it, so a wrong
    // address or a missing trust anchor is not taken for a server that is down.
    log::info(kLog, "the server's health could not be read: {}",
              answer.timed_out            ? "timed out"
              : answer.certificate_failed ? "the server's certificate could not be verified"
                                          : "no answer");
    return false;
  }
  if (answer.too_large) {
    log::info(kLog, "the server's health answer is too long to be Velmor's ({})", answer.status);
    return false;
  }
  if (!answer.complete) {
    log::info(kLog, "the server's health answer could not be read ({})", answer.status);
    return false;
  }
  if (!parse_health(answer.status, answer.body)) {
    log::info(kLog, "the server did not answer as Velmor's health ({})", answer.status);
    return false;
  }
  return true;
}

}  // namespace velmor::auth::reach
