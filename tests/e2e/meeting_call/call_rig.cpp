#include "tests/e2e/meeting_call/call_rig.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "endpoints/endpoints.h"
#include "paths/paths.h"
#include "settings/prefs.h"
#include "util/clock.h"

namespace velmor::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

std::map<std::string, std::string> Journal::meeting_states() const {
  std::map<std::string, std::string> out;
  query("SELECT local_id, state FROM meetings", [&](sqlite3_stmt* row) { out[text(row, 0)] = text(row, 1); });
  return out;
}

std::vector<PieceRow> Journal::pieces() const {
  std::vector<PieceRow> out;
  query(
      "SELECT local_id, track, n, path, bytes, sha256, start_offset_ms, duration_ms, state FROM pieces "
      "ORDER BY local_id, track, n",
      [&](sqlite3_stmt* row) {
        out.push_back({text(row, 0), text(row, 1), sqlite3_column_int(row, 2), text(row, 3),
                       static_cast<std::uint64_t>(sqlite3_column_int64(row, 4)), text(row, 5),
                       static_cast<std::uint64_t>(sqlite3_column_int64(row, 6)),
                       static_cast<std::uint64_t>(sqlite3_column_int64(row, 7)), text(row, 8)});
      });
  return out;
}

std::string Journal::text(sqlite3_stmt* row, int column) {
  const auto* value = sqlite3_column_text(row, column);
  return value ? reinterpret_cast<const char*>(value) : "";
}

template <typename Each>
void Journal::query(const char* sql, Each each) const {
  if (!fs::exists(file_)) return;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return;
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) each(statement);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

std::optional<std::string> Journal::recording_server_id() const {
  std::optional<std::string> out;
  query("SELECT server_id FROM meetings WHERE state = 'recording' AND server_id IS NOT NULL",
        [&](sqlite3_stmt* row) { out = text(row, 0); });
  return out;
}

int server_port() {
  const std::string address(endpoints::builtin_address_text());
  const auto colon = address.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(address.c_str() + colon + 1);
}

void CallRig::SetUp() {
  const int port = server_port();
  ScenarioOptions options{.display = true,
                          .window_manager = true,
                          .dbus = true,
                          .keyring = true,
                          .pulse = true,
                          .devserver = true,
                          .devserver_port = port};
  scenario_ = std::make_unique<Scenario>(options);
  ASSERT_TRUE(scenario_->ok()) << scenario_->failure() << " (the program's build talks to port " << port
                               << " only)";
  root_ = scenario_->root();
  data_ = scenario_->data_home() / paths::kAppId;
  journal_ = std::make_unique<Journal>(data_ / "queue.sqlite3");

  std::string said;
  ASSERT_EQ(run({VELMOR_DEV_SIGN_IN, "--server", scenario_->devserver_address()}, &said), 0) << said;
  ASSERT_TRUE(settings::prefs::update(data_ / "prefs.json", *SystemClock::shared(),
                                      [](formats::LocalPrefs& prefs) { prefs.first_run_done = true; }));
}

void CallRig::TearDown() {
  for (pid_t pid : {player_, zoom_.pid, velmor_}) {
    if (pid > 0) stop(pid, 10s);
  }
  if (zoom_.fd3 >= 0) ::close(zoom_.fd3);
  if (HasFailure() && scenario_) {
    std::cout << "program log:\n" << read_text(scenario_->program_log()) << "\n";
    std::cout << "zoom log:\n" << read_text(root_ / "zoom.log") << "\n";
  }
  scenario_.reset();
}

Spawned CallRig::start_velmor(bool autostarted, const Env& extra) {
  SpawnOptions options;
  options.env = {{"NO_AT_BRIDGE", "1"}, {"GTK_A11Y", "none"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
  for (const auto& [name, value] : extra) options.env[name] = value;
  std::vector<std::string> argv{VELMOR_BINARY};
  if (autostarted) argv.push_back("--autostarted");
  return spawn(argv, options);
}

Spawned CallRig::start_zoom(const std::vector<std::string>& args) {
  SpawnOptions options;
  // The app's mute button is read over the accessibility bus.
  options.env["NO_AT_BRIDGE"] = "0";
  options.log = root_ / "zoom.log";
  std::vector<std::string> argv{VELMOR_E2E_ZOOM, "--title", "Zoom Meeting"};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn(argv, options);
}

std::vector<std::string> CallRig::recording() const {
  std::vector<std::string> out;
  for (const auto& [id, state] : journal_->meeting_states()) {
    if (state == "recording") out.push_back(id);
  }
  return out;
}

bool CallRig::all_done() const {
  const auto states = journal_->meeting_states();
  if (states.empty()) return false;
  for (const auto& [id, state] : states) {
    if (state != "done") return false;
  }
  return true;
}

std::size_t CallRig::settings_answers() const {
  std::size_t answers = 0;
  std::istringstream lines(read_text(scenario_->devserver_data() / "requests.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    const auto request = Json::parse(line, nullptr, false);
    if (request.is_object() && request.value("method", "") == "GET" &&
        request.value("path", "").ends_with("/settings") && request.value("status", 0) == 200)
      ++answers;
  }
  return answers;
}

std::vector<fs::path> CallRig::piece_files() const {
  std::vector<fs::path> out;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(data_ / "queue", error); !error && it != fs::end(it);
       it.increment(error)) {
    if (it->path().extension() == ".opus") out.push_back(it->path());
  }
  return out;
}

std::optional<nlohmann::json> CallRig::tray_report(bool last) const {
  const std::string mark = "page probe tray: ";
  std::istringstream lines(read_text(scenario_->program_log()));
  std::optional<nlohmann::json> found;
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(mark + "\"");
    if (at == std::string::npos) continue;
    auto answer = nlohmann::json::parse(line.substr(at + mark.size()), nullptr, false);
    if (!answer.is_string()) continue;
    const std::string text = answer.get<std::string>();
    const auto start = text.find('{');
    if (start == std::string::npos) continue;
    auto json = nlohmann::json::parse(text.substr(start), nullptr, false);
    if (json.is_discarded()) continue;
    found = std::move(json);
    if (!last) break;
  }
  return found;
}

}  // namespace velmor::e2e
