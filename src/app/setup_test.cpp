#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "app/commands.h"
#include "app/journal_notice.h"
#include "app/ports.h"
#include "app/setup.h"
#include "app/start.h"
#include "app/testing/program_windows.h"
#include "auth/keychain.h"
#include "auth/session.h"
#include "auth/testing/fake_device_api.h"
#include "config/config.h"
#include "ipc/testing/call.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/memory_credentials.h"
#include "queue/db.h"
#include "queue/queue.h"
#include "runtime/account.h"
#include "runtime/handle.h"
#include "runtime/testing/idle_core.h"
#include "settings/sync.h"
#include "util/task_threads.h"
#include "util/testing/log_lines.h"
#include "util/uuid.h"

namespace velmor::app {
namespace {

using platform::fake::FakeDesktop;
using Calls = std::vector<std::string>;

class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmor-setup-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~TempHome() { std::filesystem::remove_all(root_); }
  paths::Environment env() const {
    return [root = root_](const std::string& name) -> std::optional<std::string> {
      if (name == "HOME") return root.string();
      if (name == "XDG_DATA_HOME") return (root / "data").string();
      if (name == "XDG_STATE_HOME") return (root / "state").string();
      return std::nullopt;
    };
  }
  paths::Paths paths() const { return *paths::resolve(env()); }

 private:
  std::filesystem::path root_;
};

SessionPtr test_session(std::shared_ptr<const Clock> clock) {
  return auth::session::Session::create(
      auth::session::Session::Config{"5f0c6a4e-1b2d-4c3e-8f9a-0b1c2d3e4f5a", {}, std::chrono::milliseconds(10)},
      std::make_shared<auth::keychain::SecretStore>(std::make_shared<platform::fake::MemoryCredentials>()), clock,
      [](std::weak_ptr<api::AccessTokenSource>) { return std::make_shared<auth::testing::UnusedDeviceApi>(); });
}

// Records each step in order and builds just enough for the next one.
class RecordingSteps : public SetupSteps {
 public:
  explicit RecordingSteps(const TempHome& home) : paths_(home.paths()) {}

  SessionPtr make_api_client(platform::Desktop& desktop) override {
    note("make_api_client");
    tray_made_first = dynamic_cast<platform::fake::FakeTrayHost&>(desktop.tray()).icon("velmor") != nullptr;
    return test_session(clock);
  }
  QueuePtr open_queue(platform::Desktop& desktop, const SessionPtr& session) override {
    note("open_queue");
    if (!journal_opens) return nullptr;
    auto opened = queue::db::open(paths_.queue_db, paths_.queue_dir, session->shared_api(), clock, std::nullopt);
    if (!opened) return nullptr;
    desktop.state().put(*opened);
    return *opened;
  }
  TranscriberPtr start_transcription(platform::Desktop&, const SessionPtr&, const QueuePtr&) override {
    note("start_transcription");
    return nullptr;
  }
  AccountsPtr load_account_store(platform::Desktop&) override {
    note("load_account_store");
    return std::make_shared<runtime::account::AccountStore>(std::nullopt, clock, std::nullopt);
  }
  HandlePtr start_recording_controller(platform::Desktop&, const SessionPtr&, const QueuePtr&,
                                       const AccountsPtr&) override {
    note("start_recording_controller");
    runtime::RuntimeInputs inputs;
    inputs.clock = clock;
    return std::make_shared<runtime::RuntimeHandle>(std::move(inputs));
  }
  void watch_power(platform::Desktop& desktop, const HandlePtr&) override {
    note("watch_power");
    handle_stored_first = desktop.state().get<runtime::RuntimeHandle>() != nullptr;
  }
  void load_seen_store(platform::Desktop&, const HandlePtr&) override { note("load_seen_store"); }
  SettingsPtr install_settings(platform::Desktop&, const SessionPtr& session, const AccountsPtr&,
                               const HandlePtr& handle) override {
    note("install_settings");
    return settings::sync::install({std::nullopt, clock, handle, session->shared_api(),
                                    [] { return std::optional<std::string>(); }, formats::Platform::windows});
  }
  void start_settings_refresh(const SettingsPtr&, const NoticePtr&) override { note("start_settings_refresh"); }
  void start_status_watch(platform::Desktop& desktop, const HandlePtr&) override {
    note("start_status_watch");
    first_run_state_stored_first = desktop.state().get<FirstRunTestState>() != nullptr &&
                                   desktop.state().get<settings::sync::SettingsSync>() != nullptr;
  }
  void sync_input_device(platform::Desktop&, const HandlePtr&) override { note("sync_input_device"); }
  void sync_account(const HandlePtr&) override { note("sync_account"); }
  void recover_journal(const HandlePtr&) override { note("recover_journal"); }
  void wake_snapshot_sender(const HandlePtr&) override { note("wake_snapshot_sender"); }
  void start_call_detection(const HandlePtr&) override { note("start_call_detection"); }
  void start_snapshot_sender(platform::Desktop&, const HandlePtr&) override { note("start_snapshot_sender"); }
  void start_recent_meetings(platform::Desktop&, const HandlePtr&, const SessionPtr&, const AccountsPtr&) override {
    note("start_recent_meetings");
  }
  void start_updater(platform::Desktop&, const HandlePtr&, const TranscriberPtr&) override { note("start_updater"); }
  void install_badge_handler(platform::Desktop&) override { note("install_badge_handler"); }
  void sync_login_item(platform::Desktop&) override { note("sync_login_item"); }
  void start_sign_in_resume(platform::Desktop&, const SessionPtr& session, const QueuePtr&, const HandlePtr&,
                            const AccountsPtr& accounts, const NoticePtr& notice) override {
    note("start_sign_in_resume");
    resume_had_everything = session && accounts && notice;
  }
  void open_start_window_later(platform::Desktop&) override { note("open_start_window_later"); }

  void note(std::string step) { calls.push_back(std::move(step)); }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000);
  bool journal_opens = true;
  Calls calls;
  bool tray_made_first = false;
  bool handle_stored_first = false;
  bool first_run_state_stored_first = false;
  bool resume_had_everything = false;

 protected:
  paths::Paths paths_;
};

using ipc::testing::Outcome;

class SetupTest : public ::testing::Test {
 protected:
  Result<void, std::string> run_setup(std::shared_ptr<SetupSteps> steps) {
    SetupOptions options;
    options.env = home_.env();
    options.read_theme = [] { return false; };
    options.steps = std::move(steps);
    return setup(desktop_, options);
  }

  Outcome call(std::string_view command, std::string args = "{}") {
    return ipc::testing::call_and_wait(*dispatcher_, desktop_, {"tray", std::string(command), std::move(args)})
        .value_or(Outcome{false, "not handled"});
  }

  TempHome home_;
  FakeDesktop desktop_{program_windows()};
  TaskThreads tasks_{"setup-test"};
  std::unique_ptr<ipc::Dispatcher> dispatcher_ = make_dispatcher(tasks_);
};

const Outcome kStillStarting{false, "\"the app is still starting\""};

TEST_F(SetupTest, StepsRunInTheirOrder) {
  auto steps = std::make_shared<RecordingSteps>(home_);
  ASSERT_TRUE(run_setup(steps));
  EXPECT_EQ(steps->calls, (Calls{"make_api_client", "open_queue", "start_transcription", "load_account_store",
                                 "start_recording_controller", "watch_power", "load_seen_store", "install_settings",
                                 "start_settings_refresh", "start_status_watch", "sync_input_device", "sync_account",
                                 "recover_journal", "wake_snapshot_sender", "start_call_detection",
                                 "start_snapshot_sender", "start_recent_meetings", "wake_snapshot_sender",
                                 "start_updater", "install_badge_handler", "sync_login_item", "start_sign_in_resume",
                                 "open_start_window_later"}));
  EXPECT_TRUE(steps->tray_made_first);
  EXPECT_TRUE(steps->handle_stored_first);
  EXPECT_TRUE(steps->first_run_state_stored_first);
  EXPECT_TRUE(steps->resume_had_everything);
  auto& store = desktop_.state();
  EXPECT_TRUE(store.get<auth::session::Session>());
  EXPECT_TRUE(store.get<queue::Queue>());
  EXPECT_TRUE(store.get<runtime::account::AccountStore>());
  EXPECT_TRUE(store.get<SettingsRefreshNotice>());
  EXPECT_TRUE(store.get<ControllerPort>());
  EXPECT_FALSE(store.get<TranscriptionPort>());
  EXPECT_NE(call("get_snapshot"), kStillStarting);
}

TEST_F(SetupTest, WithoutAJournalNothingThatHangsOnTheControllerRuns) {
  auto steps = std::make_shared<RecordingSteps>(home_);
  steps->journal_opens = false;
  ASSERT_TRUE(run_setup(steps));
  EXPECT_EQ(steps->calls, (Calls{"make_api_client", "open_queue", "load_account_store", "start_updater",
                                 "install_badge_handler", "sync_login_item", "start_sign_in_resume",
                                 "open_start_window_later"}));
  EXPECT_TRUE(steps->resume_had_everything);
  EXPECT_FALSE(desktop_.state().get<runtime::RuntimeHandle>());
  EXPECT_FALSE(desktop_.state().get<settings::sync::SettingsSync>());
  // No transcription either: no Transcriber, so no worker thread and no "processing" event.
  EXPECT_FALSE(desktop_.state().get<TranscriptionPort>());
  EXPECT_EQ(call("get_snapshot"), kStillStarting);
  EXPECT_EQ(call("set_badge_visible", R"({"visible":true})"), kStillStarting);
  EXPECT_EQ(call("get_settings_view"), kStillStarting);
  // The sign-in needs only the session, which is there.
  EXPECT_NE(call("sign_in_cancel"), kStillStarting);
}

// A journal that opens only on a later try, handed over when the test says.
class LateJournalSteps : public RecordingSteps {
 public:
  using RecordingSteps::RecordingSteps;
  bool reopen_queue_later(platform::Desktop&, const SessionPtr&,
                          std::function<void(QueuePtr)> opened) override {
    note("reopen_queue_later");
    this->opened = std::move(opened);
    return true;
  }
  std::function<void(QueuePtr)> opened;
};

TEST_F(SetupTest, AJournalThatOpensLateStartsTheRecordingSideAndOnlyThenTheUpdater) {
  auto steps = std::make_shared<LateJournalSteps>(home_);
  steps->journal_opens = false;
  ASSERT_TRUE(run_setup(steps));
  EXPECT_EQ(steps->calls, (Calls{"make_api_client", "open_queue", "load_account_store", "reopen_queue_later",
                                 "install_badge_handler", "sync_login_item", "start_sign_in_resume",
                                 "open_start_window_later"}));
  EXPECT_EQ(call("get_snapshot"), kStillStarting);
  ASSERT_TRUE(steps->opened);

  steps->calls.clear();
  steps->journal_opens = true;
  steps->opened(steps->open_queue(desktop_, desktop_.state().get<auth::session::Session>()));
  EXPECT_EQ(steps->calls,
            (Calls{"open_queue", "start_transcription", "start_recording_controller", "watch_power",
                   "load_seen_store", "install_settings", "start_settings_refresh", "start_status_watch",
                   "sync_input_device", "sync_account", "recover_journal", "wake_snapshot_sender",
                   "start_call_detection", "start_snapshot_sender", "start_recent_meetings",
                   "wake_snapshot_sender", "start_updater"}));
  EXPECT_TRUE(desktop_.state().get<ControllerPort>());
  EXPECT_NE(call("get_snapshot"), kStillStarting);
}

// The real controller start, with a thread that cannot be made.
class FailingControllerSteps : public RecordingSteps {
 public:
  using RecordingSteps::RecordingSteps;
  HandlePtr start_recording_controller(platform::Desktop& desktop, const SessionPtr& session, const QueuePtr& queue,
                                       const AccountsPtr& accounts) override {
    note("start_recording_controller");
    ControllerStart start;
    start.paths = paths_;
    start.app_version = "0.1.0";
    start.clock = clock;
    start.sources = capture::build_sources({});
    start.start_thread = [](std::string, std::function<void(std::stop_token)>) -> NamedThread {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    return app::start_recording_controller(desktop, std::move(start), session, queue, accounts);
  }
};

TEST_F(SetupTest, AControllerWithoutItsThreadIsStillInTheStore) {
  auto steps = std::make_shared<FailingControllerSteps>(home_);
  velmor::testing::LogLines logs;
  ASSERT_TRUE(run_setup(steps));
  EXPECT_EQ(steps->calls.size(), 23u) << "every step still runs";
  auto handle = desktop_.state().get<runtime::RuntimeHandle>();
  ASSERT_TRUE(handle);
  EXPECT_EQ(logs.count("the recording controller could not start its thread: Resource temporarily unavailable"), 1);
  const auto before = logs.count("the recording controller is not running");
  runtime::send_command(*handle, runtime::command::Tick{});
  EXPECT_EQ(logs.count("the recording controller is not running"), before + 1);
  EXPECT_NE(call("get_snapshot"), kStillStarting);
}

class SystemStepsTest : public ::testing::Test {
 protected:
  SystemSteps steps(Neighbours neighbours = {}, std::shared_ptr<ServiceThreads> tasks = nullptr) {
    StartConfig config;
    config.env = home_.env();
    config.tasks = std::move(tasks);
    config.app_version = "0.1.0";
    config.neighbours = std::move(neighbours);
    config.neighbours.credentials = [] { return std::make_shared<platform::fake::MemoryCredentials>(); };
    return SystemSteps(std::move(config));
  }
  HandlePtr bare_handle() {
    runtime::RuntimeInputs inputs;
    inputs.clock = std::make_shared<ManualClock>(1'000);
    return std::make_shared<runtime::RuntimeHandle>(std::move(inputs));
  }

  TempHome home_;
  FakeDesktop desktop_{program_windows()};
};

TEST_F(SystemStepsTest, WithoutAnUpdaterTheSnapshotSaysUpdatesAreOff) {
  auto handle = bare_handle();
  velmor::testing::LogLines logs;
  steps().start_updater(desktop_, handle, nullptr);
  EXPECT_EQ(runtime::build_status(*handle).update.state, formats::UpdateState::updates_off);
  EXPECT_FALSE(handle->update_link().attached()) << "no HoldStarts without an updater";
  EXPECT_FALSE(desktop_.state().get<runtime::Updater>());
  EXPECT_TRUE(logs.lines().empty()) << "a service this build does not have logs nothing";

  struct Updater : runtime::Updater {
    bool installing() override { return false; }
    void request_check(runtime::UpdateTrigger) override {}
  };
  Neighbours with_updater;
  with_updater.setup_updater = [](platform::Desktop&, const HandlePtr& handle, const TranscriberPtr&) {
    auto updater = std::make_shared<Updater>();
    runtime::hold_starts_while(*handle, updater);
    return updater;
  };
  auto other = bare_handle();
  steps(with_updater).start_updater(desktop_, other, nullptr);
  EXPECT_TRUE(other->update_link().attached());
  EXPECT_TRUE(desktop_.state().get<runtime::Updater>()) << "registered for the update command";
  EXPECT_NE(runtime::build_status(*other).update.state, formats::UpdateState::updates_off);
}

TEST_F(SystemStepsTest, AnUnreadablePrefsFileGivesOneTemporaryInstallIdAndAFirstRunNotDone) {
  std::filesystem::create_directories(home_.paths().prefs_file);  // a folder where the file belongs
  auto system = steps();
  velmor::testing::LogLines logs;
  auto session = system.make_api_client(desktop_);
  ASSERT_TRUE(session);
  EXPECT_TRUE(is_lower_uuid(session->install_id()));
  EXPECT_EQ(session->credential_entry(), "refresh:" + session->install_id());
  std::size_t lines = 0;
  for (const auto& line : logs.lines()) lines += line.starts_with("prefs.json could not be used: ");
  EXPECT_EQ(lines, 1u);
  EXPECT_TRUE(std::filesystem::is_directory(home_.paths().prefs_file)) << "the file keeps its own";

  auto queue = system.open_queue(desktop_, session);
  ASSERT_TRUE(queue);
  auto accounts = system.load_account_store(desktop_);
  auto handle = system.start_recording_controller(desktop_, session, queue, accounts);
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->policy().first_run_done) << "an unreadable prefs.json is a first run not done";
  lines = 0;
  for (const auto& line : logs.lines()) lines += line.starts_with("prefs.json could not be used: ");
  EXPECT_EQ(lines, 1u) << "logged once for the whole run";
}

// What the program tells the user, in order.
struct ToldUser {
  std::vector<platform::ErrorBox> boxes;
  Neighbours neighbours() {
    Neighbours n;
    n.tell_user = [this](platform::Desktop&, const platform::ErrorBox& box) { boxes.push_back(box); };
    return n;
  }
};

TEST_F(SystemStepsTest, ADamagedJournalIsSetAsideOnceAndTheProgramRecordsWithAFreshOne) {
  const auto journal = home_.paths().queue_db;
  std::filesystem::create_directories(journal.parent_path());
  std::ofstream(journal) << std::string(4096, 'x');
  ToldUser told;
  auto tasks = std::make_shared<ServiceThreads>();
  auto system = steps(told.neighbours(), tasks);
  auto session = system.make_api_client(desktop_);
  auto queue = system.open_queue(desktop_, session);
  ASSERT_TRUE(queue) << "a damaged journal does not leave the program without a queue";
  ASSERT_EQ(told.boxes.size(), 1u);
  const std::string aside = *queue->set_aside_journal();
  EXPECT_TRUE(aside.starts_with("queue.sqlite3.corrupt-")) << aside;
  EXPECT_NE(told.boxes[0].body.find(aside), std::string::npos) << told.boxes[0].body;
  EXPECT_EQ(std::filesystem::file_size(journal.parent_path() / aside), 4096u) << "the damaged file is kept";
  auto handle = system.start_recording_controller(desktop_, session, queue, system.load_account_store(desktop_));
  ASSERT_TRUE(handle);

  // A clean quit closes the journal: no side files stay, and the next start tells nothing.
  handle.reset();
  tasks->stop_all(std::chrono::seconds(5));
  EXPECT_FALSE(std::filesystem::exists(journal.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(journal.string() + "-shm"));
  queue.reset();
  ToldUser again;
  auto tasks2 = std::make_shared<ServiceThreads>();
  auto next = steps(again.neighbours(), tasks2);
  ASSERT_TRUE(next.open_queue(desktop_, next.make_api_client(desktop_)));
  EXPECT_TRUE(again.boxes.empty());
  tasks2->stop_all(std::chrono::seconds(5));
}

TEST_F(SystemStepsTest, ANewerJournalIsLeftAloneAndTheUserIsToldWhyNothingRecords) {
  const auto journal = home_.paths().queue_db;
  std::filesystem::create_directories(journal.parent_path());
  {
    auto db = queue::sqlite::Connection::open(journal);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->exec("CREATE TABLE later (x); PRAGMA user_version = 7;"));
  }
  const auto size = std::filesystem::file_size(journal);
  ToldUser told;
  auto system = steps(told.neighbours());
  velmor::testing::LogLines logs;
  EXPECT_FALSE(system.open_queue(desktop_, system.make_api_client(desktop_)));
  EXPECT_EQ(logs.count("the upload queue could not start: the queue journal is version 7, this app reads up to 2"), 1);
  ASSERT_EQ(told.boxes.size(), 1u);
  EXPECT_NE(told.boxes[0].body.find("newer version"), std::string::npos) << told.boxes[0].body;
  EXPECT_EQ(std::filesystem::file_size(journal), size);
  for (const auto& entry : std::filesystem::directory_iterator(journal.parent_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("queue.sqlite3.")) << entry.path();

  // Only a newer version can go on: no tries again, and the tray says why nothing records.
  EXPECT_FALSE(system.reopen_queue_later(desktop_, nullptr, [](QueuePtr) {}));
  auto notice = journal_notice_snapshot(desktop_);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->attention, std::vector{formats::AttentionCode::journal_newer});
  EXPECT_EQ(desktop_.events().back().event, "snapshot");
  EXPECT_NE(desktop_.events().back().payload.find("\"attention\":[\"journal_newer\"]"), std::string::npos)
      << desktop_.events().back().payload;
}

TEST_F(SystemStepsTest, AJournalThatCannotBeOpenedYetIsToldAndTriedAgainUntilItOpens) {
  // Where the queue folder belongs there is a file, as a folder that cannot be written to makes
  // the open fail.
  const auto blocker = home_.paths().queue_dir;
  std::filesystem::create_directories(blocker.parent_path());
  std::ofstream(blocker) << "x";
  ToldUser told;
  auto tasks = std::make_shared<ServiceThreads>();
  StartConfig config;
  config.env = home_.env();
  config.tasks = tasks;
  config.app_version = "0.1.0";
  config.neighbours = told.neighbours();
  config.neighbours.credentials = [] { return std::make_shared<platform::fake::MemoryCredentials>(); };
  config.journal_retry = JournalRetry(std::chrono::milliseconds(10), std::chrono::milliseconds(40));
  SystemSteps system(std::move(config));
  velmor::testing::LogLines logs;
  auto session = system.make_api_client(desktop_);
  desktop_.state().put(session);
  EXPECT_FALSE(system.open_queue(desktop_, session));
  ASSERT_EQ(told.boxes.size(), 1u);
  EXPECT_EQ(told.boxes[0].title, "Velmor cannot record meetings yet");
  EXPECT_NE(told.boxes[0].body.find("queue files: "), std::string::npos) << told.boxes[0].body;
  EXPECT_NE(told.boxes[0].body.find(home_.paths().data_dir.string()), std::string::npos)
      << told.boxes[0].body;
  auto notice = journal_notice_snapshot(desktop_);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->attention, std::vector{formats::AttentionCode::journal_unavailable});

  std::promise<QueuePtr> opened;
  ASSERT_TRUE(system.reopen_queue_later(desktop_, session, [&](QueuePtr queue) { opened.set_value(queue); }));
  ASSERT_TRUE(velmor::testing::eventually([&] {
    return logs.count("the upload queue could not start: ") >= 3;
  })) << "tried again on its back-off";
  std::filesystem::remove(blocker);
  auto future = opened.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto queue = future.get();
  ASSERT_TRUE(queue);
  EXPECT_EQ(desktop_.state().get<queue::Queue>(), queue);
  EXPECT_FALSE(journal_notice_snapshot(desktop_)) << "the notice goes once the journal is there";
  EXPECT_EQ(logs.count("the upload queue started"), 1);
  EXPECT_EQ(told.boxes.size(), 1u) << "told once, not at every try";
  tasks->stop_all(std::chrono::seconds(5));
}

// A controller core that only notes what reached it, in order.
class NotingCore final : public runtime::testing::IdleCore {
 public:
  explicit NotingCore(std::shared_ptr<std::vector<std::string>> notes) : notes_(std::move(notes)) {}
  void set_mic_device(std::optional<std::string>) override { note("SetMicDevice"); }
  void set_recording_context(const runtime::RecordingContext& context) override {
    note("SetRecordingContext:" + context.user_id);
  }
  void recover_journal() override { note("RecoverJournal"); }

 private:
  void note(std::string text) {
    std::lock_guard lock(mutex_);
    notes_->push_back(std::move(text));
  }
  std::mutex mutex_;
  std::shared_ptr<std::vector<std::string>> notes_;
};

TEST_F(SystemStepsTest, TheRememberedAccountReachesTheControllerBeforeItsRecovery) {
  auto notes = std::make_shared<std::vector<std::string>>();
  runtime::RuntimeInputs inputs;
  inputs.clock = std::make_shared<ManualClock>(1'000);
  inputs.account_reader = [] {
    runtime::account::AccountInfo account;
    account.user_id = "user-7";
    return std::optional(account);
  };
  auto handle = runtime::start_controller_with(std::move(inputs), std::make_unique<NotingCore>(notes));
  auto system = steps();
  system.sync_input_device(desktop_, handle);
  system.sync_account(handle);
  system.recover_journal(handle);
  ASSERT_TRUE(runtime::ask_with_reply(*handle, std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  const auto context = std::find(notes->begin(), notes->end(), "SetRecordingContext:user-7");
  const auto recovery = std::find(notes->begin(), notes->end(), "RecoverJournal");
  ASSERT_NE(context, notes->end());
  ASSERT_NE(recovery, notes->end());
  EXPECT_LT(context, recovery);
}

}  // namespace
}  // namespace velmor::app

namespace velmor::app {
namespace {

TEST(Resources, TheFolderBesideTheProgramAndAMissingFile) {
  EXPECT_EQ(resource_dir().filename(), "resources");
  EXPECT_TRUE(std::filesystem::is_directory(resource_dir())) << "the build makes the folder";
  const auto missing = resource_path("resources/no-such-sound.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the resource resources/no-such-sound.wav is not in " + resource_dir().string());
}

}  // namespace
}  // namespace velmor::app
