#pragma once
// Records that exercise every kind of value the JSON core knows; shared by its tests and its
// fuzz target.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "formats/enums.h"
#include "formats/json/record.h"

namespace velmor::formats::testing {

struct Span {
  std::uint64_t from_ms = 0;
  std::uint64_t to_ms = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

struct Sample {
  std::string text;
  std::uint8_t small = 0;
  std::uint32_t count = 0;
  std::uint64_t bytes = 0;
  std::int32_t delta = 0;
  std::int64_t offset = 0;
  double seconds = 0;
  float level = 0;
  bool on = false;
  UtcTime at{};
  CallApp app = CallApp::teams;
  std::optional<Surface> surface;
  std::optional<std::string> title;
  std::vector<Track> tracks;
  std::vector<Span> spans;
  std::array<double, 2> window{};
  std::map<std::string, std::string> headers;
  Wire wire;
  std::vector<std::uint32_t> flagged;  // defaulted
  bool extra = true;                   // defaulted, true when missing
  friend bool operator==(const Sample&, const Sample&) = default;
};

// A key that can be left out, be null, or hold a time; one that is read but never written.
struct Update {
  std::optional<RecordMode> record_mode;
  std::optional<std::optional<UtcTime>> paused_until;
  std::optional<bool> on_device;
  std::uint32_t speed = 0;
  friend bool operator==(const Update&, const Update&) = default;
};

struct Located {
  std::filesystem::path path;
  friend bool operator==(const Located&, const Located&) = default;
};

struct ModeChange {
  RecordMode mode = RecordMode::auto_;
  friend bool operator==(const ModeChange&, const ModeChange&) = default;
};
struct AppChange {
  std::string app_id;
  bool on = false;
  friend bool operator==(const AppChange&, const AppChange&) = default;
};
struct NoChange {
  friend bool operator==(const NoChange&, const NoChange&) = default;
};
using Change = std::variant<ModeChange, AppChange, NoChange>;

}  // namespace velmor::formats::testing

namespace velmor::formats {

template <>
struct RecordOf<testing::Span> {
  static constexpr auto name = "Span";
  static constexpr auto keys =
      Keys{required("fromMs", &testing::Span::from_ms), required("toMs", &testing::Span::to_ms)};
};

template <>
struct RecordOf<testing::Sample> {
  using S = testing::Sample;
  static constexpr auto name = "Sample";
  static constexpr auto keys = Keys{
      required("text", &S::text),
      required("small", &S::small),
      required("count", &S::count),
      required("bytes", &S::bytes),
      required("delta", &S::delta),
      required("offset", &S::offset),
      required("seconds", &S::seconds),
      required("level", &S::level),
      required("on", &S::on),
      required("at", &S::at),
      required("app", &S::app),
      optional("surface", &S::surface),
      optional("title", &S::title),
      required("tracks", &S::tracks),
      required("spans", &S::spans),
      required("window", &S::window),
      required("headers", &S::headers),
      required("wire", &S::wire),
      defaulted("flagged", &S::flagged),
      defaulted("extra", &S::extra),
  };
};

template <>
struct RecordOf<testing::Update> {
  using U = testing::Update;
  static constexpr auto name = "Update";
  static constexpr auto keys = Keys{
      left_out_when_absent("recordMode", &U::record_mode),
      left_out_when_absent("pausedUntil", &U::paused_until),
      left_out_when_absent("onDevice", &U::on_device),
      read_only(defaulted("speed", &U::speed)),
  };
};

template <>
struct RecordOf<testing::Located> {
  static constexpr auto name = "Located";
  static constexpr auto keys = Keys{required("path", &testing::Located::path)};
};

template <>
struct RecordOf<testing::ModeChange> {
  static constexpr auto name = "ModeChange";
  static constexpr auto keys = Keys{required("mode", &testing::ModeChange::mode)};
};
template <>
struct RecordOf<testing::AppChange> {
  static constexpr auto name = "AppChange";
  static constexpr auto keys =
      Keys{required("appId", &testing::AppChange::app_id), required("on", &testing::AppChange::on)};
};
template <>
struct RecordOf<testing::NoChange> {
  static constexpr auto name = "NoChange";
  static constexpr auto keys = Keys{};
};
template <>
struct RecordOf<testing::Change> {
  static constexpr auto name = "Change";
  static constexpr auto tag = "kind";
  static constexpr auto forms = Forms{form<testing::ModeChange>("mode"), form<testing::AppChange>("app"),
                                      form<testing::NoChange>("none")};
};

}  // namespace velmor::formats
