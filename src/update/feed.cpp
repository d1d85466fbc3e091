#include "update/feed.h"

#include <fmt/format.h>

#include <algorithm>

#include "formats/json/datetime.h"
#include "formats/json/value.h"
#include "update/minisign.h"
#include "update/version.h"
#include "util/text.h"

namespace velmor::update {
namespace {

using formats::Value;

constexpr std::string_view kUserAgent = "velmor-updater/1.0";

std::string_view skip_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool has_header(const std::vector<std::string>& headers, std::string_view name) {
  const std::string want = lower_ascii(name) + ":";
  return std::any_of(headers.begin(), headers.end(),
                     [&](const std::string& line) { return lower_ascii(line).rfind(want, 0) == 0; });
}

std::string status_text(std::uint16_t status) {
  static const std::pair<std::uint16_t, std::string_view> kReasons[] = {
      {400, "Bad Request"},         {401, "Unauthorized"},          {403, "Forbidden"},
      {404, "Not Found"},           {408, "Request Timeout"},       {410, "Gone"},
      {429, "Too Many Requests"},   {500, "Internal Server Error"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return std::to_string(status);
}

const std::string* text_of(const Value& object, std::string_view key) {
  const Value* value = object.find(key);
  return value && value->is_string() ? &value->as_string() : nullptr;
}

struct Document {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::vector<std::pair<std::string, std::pair<std::string, std::string>>>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// A release document, or the reader's reason why the JSON is not one.
Result<Document, std::string> read_document(const Value& json) {
  if (!json.is_object()) return unexpected(std::string("invalid type: expected a release document"));
  Document doc;
  const Value* version = json.find("version");
  if (!version) version = json.find("name");
  if (!version) return unexpected(std::string("missing field `version`"));
  if (!version->is_string()) return unexpected(std::string("invalid type: `version` is not a string"));
  const std::string_view bare = skip_v(version->as_string());
  if (!parse_version(bare))
    return unexpected(std::string("invalid value for `version`: not a semantic version"));
  doc.version = std::string(bare);
  if (const Value* notes = json.find("notes"); notes && !notes->is_null()) {
    if (!notes->is_string()) return unexpected(std::string("invalid type: `notes` is not a string"));
    doc.notes = notes->as_string();
  }
  if (const Value* date = json.find("pub_date"); date && !date->is_null()) {
    if (!date->is_string()) return unexpected(std::string("invalid type: `pub_date` is not a string"));
    if (auto parsed = formats::parse_time(date->as_string()); !parsed) {
      return unexpected("invalid value for `pub_date`: " + parsed.error());
    }
    doc.pub_date = date->as_string();
  }
  if (const Value* platforms = json.find("platforms"); platforms && !platforms->is_null()) {
    if (!platforms->is_object()) return unexpected(std::string("invalid type: `platforms` is not an object"));
    doc.platforms.emplace();
    for (const auto& member : platforms->as_object()) {
      if (!member.value.is_object())
        return unexpected(std::string("invalid type: a platform is not an object"));
      const std::string* url = text_of(member.value, "url");
      const std::string* signature = text_of(member.value, "signature");
      if (!url) return unexpected(std::string("missing field `url`"));
      if (!signature) return unexpected(std::string("missing field `signature`"));
      doc.platforms->push_back({member.key, {*url, *signature}});
    }
  } else {
    const std::string* url = text_of(json, "url");
    const std::string* signature = text_of(json, "signature");
    if (!url) return unexpected(std::string("the `url` field was not set on the updater response"));
    if (!signature)
      return unexpected(std::string("the `signature` field was not set on the updater response"));
    doc.url = *url;
    doc.signature = *signature;
  }
  return doc;
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

Result<UpdaterConfig, std::string> read_updater_config(std::string_view json) {
  auto parsed = formats::parse_value(json);
  if (!parsed) return unexpected(parsed.error().text());
  if (!parsed->is_object()) return unexpected(std::string("the updater entry is not an object"));
  UpdaterConfig config;
  if (const Value* endpoints = parsed->find("endpoints")) {
    if (!endpoints->is_array()) return unexpected(std::string("`endpoints` is not an array"));
    for (const Value& endpoint : endpoints->as_array()) {
      if (!endpoint.is_string()) return unexpected(std::string("an endpoint is not a string"));
      config.endpoints.push_back(endpoint.as_string());
    }
  }
  if (const Value* key = parsed->find("pubkey")) {
    if (!key->is_string()) return unexpected(std::string("`pubkey` is not a string"));
    config.pubkey = key->as_string();
  }
  if (const Value* required = parsed->find("requireSignedVersion")) {
    if (required->kind() != Value::Kind::boolean)
      return unexpected(std::string("`requireSignedVersion` is not a boolean"));
    config.require_signed_version = required->as_bool();
  }
  if (const Value* windows = parsed->find("windows"); windows && windows->is_object()) {
    if (const std::string* mode = text_of(*windows, "installMode")) config.install_mode = *mode;
  }
  return config;
}

std::string fill_endpoint(std::string address, const std::string& version, const std::string& target,
                          const std::string& arch, const std::string& bundle_type) {
  replace_all(address, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(address, "%7B%7Btarget%7D%7D", target);
  replace_all(address, "%7B%7Barch%7D%7D", arch);
  replace_all(address, "%7B%7Bbundle_type%7D%7D", bundle_type);
  replace_all(address, "{{current_version}}", version);
  replace_all(address, "{{target}}", target);
  replace_all(address, "{{arch}}", arch);
  replace_all(address, "{{bundle_type}}", bundle_type);
  return address;
}

FeedSteps::FeedSteps(FeedOptions options, std::shared_ptr<api::http::Client> http,
                     std::shared_ptr<platform::InstallerLauncher> launcher)
    : options_(std::move(options)), http_(std::move(http)), launcher_(std::move(launcher)) {}

PendingUpdate FeedSteps::slot() {
  std::lock_guard lock(mutex_);
  return slot_;
}

// Feed and package travel over https only; the signature guards the content, the transport keeps
// what the computer asks for and fetches private. Tests may use http on a loopback host.
bool FeedSteps::allowed_address(std::string_view url) const {
  const std::string low = lower_ascii(url.substr(0, 8));
  auto host_after = [&](std::size_t prefix) {
    std::string_view rest = url.substr(prefix);
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (authority.find('@') != std::string_view::npos) return std::string_view{};
    if (!authority.empty() && authority.front() == '[') return authority.substr(0, authority.find(']') + 1);
    return authority.substr(0, authority.find(':'));
  };
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  if (low.rfind("https://", 0) == 0) return !host_after(8).empty();
  if (options_.allow_loopback_http && low.rfind("http://", 0) == 0) return is_loopback_host(host_after(7));
  return false;
}

Result<std::optional<std::string>, std::string> FeedSteps::check() {
  const UpdaterConfig& config = options_.config;
  if (config.endpoints.empty()) return unexpected(std::string("Updater does not have any endpoints set."));
  std::vector<std::string> headers{fmt::format("User-Agent: {}", kUserAgent)};
  if (!has_header(headers, "Accept")) headers.push_back("Accept: application/json");
  const std::string kind = options_.package_kind.empty() ? "unknown" : options_.package_kind;

  std::optional<std::string> remembered;
  std::optional<Document> document;
  for (const std::string& endpoint : config.endpoints) {
    const std::string url =
        fill_endpoint(endpoint, options_.current_version, options_.os, options_.arch, kind);
    if (!allowed_address(url)) return unexpected(std::string("the update endpoint is not an https address"));
    api::http::Request request;
    request.url = url;
    request.headers = headers;
    request.timeout = options_.check_timeout;
    request.max_body = 1024 * 1024;
    const auto answer = http_->perform(request);
    if (!answer.complete) {
      remembered = answer.failure;
      continue;
    }
    if (answer.status == 204) return std::optional<std::string>{};
    if (answer.status < 200 || answer.status > 299) continue;
    auto json = formats::parse_value(answer.body);
    if (!json) return unexpected("error decoding response body: " + json.error().text());
    auto read = read_document(*json);
    if (!read) {
      remembered = read.error();
      continue;
    }
    remembered.reset();
    document = std::move(*read);
    break;
  }
  if (!document)
    return unexpected(remembered.value_or("Could not fetch a valid release JSON from the remote"));

  // Build metadata does not make a release newer than the running build.
  const auto offered = parse_version(document->version);
  const auto running = parse_version(skip_v(options_.current_version));
  if (!offered || !running || compare(*offered, *running) <= 0) return std::optional<std::string>{};

  std::vector<std::string> candidates;
  if (!options_.package_kind.empty()) {
    candidates.push_back(fmt::format("{}-{}-{}", options_.os, options_.arch, options_.package_kind));
  }
  candidates.push_back(fmt::format("{}-{}", options_.os, options_.arch));
  Release release;
  release.version = document->version;
  release.notes = document->notes;
  release.pub_date = document->pub_date;
  bool chosen = false;
  for (const std::string& key : candidates) {
    if (document->platforms) {
      for (const auto& [name, entry] : *document->platforms) {
        if (name != key) continue;
        release.url = entry.first;
        release.signature = entry.second;
        chosen = true;
        break;
      }
    } else {
      release.url = *document->url;
      release.signature = *document->signature;
      chosen = true;
    }
    if (chosen) {
      release.platform_key = key;
      break;
    }
  }
  if (!chosen) {
    return unexpected(
        fmt::format("None of the fallback platforms `{}` were found in the response `platforms` object",
                    fmt::format("[\"{}\"]", fmt::join(candidates, "\", \""))));
  }
  std::lock_guard lock(mutex_);
  slot_.update = release;
  return std::optional<std::string>(release.version);
}

Result<void, std::string> FeedSteps::download() {
  std::optional<Release> release;
  {
    std::lock_guard lock(mutex_);
    release = slot_.update;
    if (release && slot_.downloaded && slot_.downloaded->version == release->version) return {};
  }
  if (!release) return unexpected(std::string("no update was found"));
  if (!allowed_address(release->url))
    return unexpected(std::string("the update package address is not https"));
  api::http::Request request;
  request.url = release->url;
  request.headers = {fmt::format("User-Agent: {}", kUserAgent), "Accept: application/octet-stream"};
  // No overall limit: a large package on a slow line may take long, but a stalled one fails.
  request.timeout = std::chrono::milliseconds(0);
  request.low_speed_bytes = options_.low_speed_bytes;
  request.low_speed_time = options_.low_speed_time;
  request.follow_https_redirects = true;
  request.max_body = options_.max_package_bytes;
  // The package goes to disk as it arrives; only the file is verified, never a copy in memory.
  std::shared_ptr<PackageFile> file = TRY(PackageFile::create(options_.installer.temp_root));
  request.success_sink = [&file](std::string_view piece) { return file->append(piece); };
  auto answer = http_->perform(request);
  if (!answer.complete) {
    if (answer.too_large) return unexpected(std::string("the update package is larger than allowed"));
    if (file->failure()) return unexpected(*file->failure());
    return unexpected(answer.failure);
  }
  if (answer.status < 200 || answer.status > 299) {
    return unexpected(fmt::format("`Download request failed with status: {}`", status_text(answer.status)));
  }
  TRY(file->finish());
  const auto mapped = TRY(MappedFile::open(file->path()));
  TRY(check_package(mapped.bytes(), *release));
  std::lock_guard lock(mutex_);
  slot_.downloaded = PendingUpdate::Downloaded{release->version, std::move(file)};
  return {};
}

Result<void, std::string> FeedSteps::check_package(std::span<const unsigned char> bytes,
                                                   const Release& release) const {
  return verify_package(bytes, options_.config.pubkey, release.signature,
                        options_.config.require_signed_version, release.version);
}

Result<void, std::string> FeedSteps::install() {
  std::optional<Release> release;
  std::optional<PendingUpdate::Downloaded> package;
  {
    std::lock_guard lock(mutex_);
    release = slot_.update;
    package = slot_.downloaded;
  }
  auto fail = [&](std::string text) -> Result<void, std::string> {
    // After a failed install the next check and download start afresh.
    std::lock_guard lock(mutex_);
    slot_ = PendingUpdate{};
    return unexpected(std::move(text));
  };
  if (!release) return fail("no update was found");
  if (!package) return fail("nothing was downloaded");
  if (package->version != release->version)
    return fail("the downloaded update is not the one the feed names");
  // One mapping for the check and the start, so the installer started is the one just checked.
  auto mapped = MappedFile::open(package->package->path());
  if (!mapped) return fail(mapped.error());
  if (auto verified = check_package(mapped->bytes(), *release); !verified) return fail(verified.error());
  if (!launcher_) return fail("no installer can be started on this computer");
  if (auto started = launch_installer(mapped->bytes(), options_.installer, *launcher_); !started) {
    return fail(started.error());
  }
  return {};
}

}  // namespace velmor::update
