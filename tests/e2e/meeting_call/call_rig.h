#pragma once
// The rig of the scenarios that run the real program through a call of the stand-in meeting app
// "zoom": the harness's stack (Xvfb with openbox, a private D-Bus session, an unlocked
// gnome-keyring, PulseAudio and the devserver on the port the program's build talks to), the
// development account signed in as `make run` does it (velmor-dev-sign-in), prefs.json saying the
// first run is done, and the program, the app and a player started and stopped by their pids.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/lib/harness.h"

namespace velmor::e2e {

struct PieceRow {
  std::string meeting;
  std::string track;
  int n = 0;
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::uint64_t start_ms = 0;
  std::uint64_t duration_ms = 0;
  std::string state;
};

// The program's journal, read-only beside the running program.
class Journal {
 public:
  explicit Journal(std::filesystem::path file) : file_(std::move(file)) {}

  std::map<std::string, std::string> meeting_states() const;
  std::vector<PieceRow> pieces() const;
  // The server id of the meeting being recorded, once the server has created it.
  std::optional<std::string> recording_server_id() const;

 private:
  static std::string text(sqlite3_stmt* row, int column);
  template <typename Each>
  void query(const char* sql, Each each) const;

  std::filesystem::path file_;
};

// The port of the server address the program was built with ("http://127.0.0.1:47800/").
int server_port();

class CallRig : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The program, with `extra` over the rig's environment.
  Spawned start_velmor(bool autostarted = true, const Env& extra = {});
  // The stand-in meeting app in its "Zoom Meeting", with `args` after the title.
  Spawned start_zoom(const std::vector<std::string>& args);

  // The meetings of the journal that are still being recorded.
  std::vector<std::string> recording() const;
  bool all_done() const;
  // The mode stays manual until the server's settings are known: a settings request that the
  // devserver answered.
  bool settings_read() const { return settings_answers() > 0; }
  // How many such requests the devserver has answered (each start of the program makes one).
  std::size_t settings_answers() const;
  // A tray page probe's report in the program's log: the page answers with a text whose JSON object
  // follows a lead word. The first report, or the `last` one when a probe reports more than once.
  std::optional<nlohmann::json> tray_report(bool last = false) const;
  // The piece files in the queue folder now.
  std::vector<std::filesystem::path> piece_files() const;

  std::unique_ptr<Scenario> scenario_;
  std::filesystem::path root_;
  std::filesystem::path data_;
  std::unique_ptr<Journal> journal_;
  pid_t velmor_ = -1;
  Spawned zoom_;
  pid_t player_ = -1;
};

}  // namespace velmor::e2e
