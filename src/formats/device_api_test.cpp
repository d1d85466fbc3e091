#include "formats/device_api.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmor::formats {
namespace {

using namespace std::chrono;

const UtcTime kStart{sys_days{year{2025} / 3 / 1} + 9h + 30min};

FinishRequest sample_finish() {
  FinishRequest f;
  f.ended_at = kStart + 61'250ms;
  f.pieces = PieceCounts{3, 2};
  f.meta.app = CallApp::meet;
  f.meta.app_surface = Surface::browser;
  f.meta.app_switches = {AppSwitch{1000, CallApp::zoom, Surface::desktop}};
  f.meta.window_title = "Weekly \"sync\" \xC3\xA9";
  f.meta.started_at = kStart;
  f.meta.ended_at = f.ended_at;
  f.meta.mute_timeline = {TimeSpan{0, 1500}};
  f.meta.pauses = {};
  f.meta.gaps = {Gap{500, 900, GapWhy::sleep}, Gap{1000, 2000, GapWhy::app_switch}};
  f.meta.input_device = "Built-in Microphone";
  f.meta.app_version = "1.4.0";
  f.meta.os = DeviceOs{OsKind::windows, "10.0.19045"};
  return f;
}

DeviceTranscriptRequest sample_transcript() {
  DeviceTranscriptRequest t;
  t.track = Track::call;
  t.language = Language::ar;
  t.engine = DeviceEngineFacts{{}, "whisper.cpp", "large-v3", EngineKind::windows_cpu};
  t.segments = {Seg{0.0, 2.5, "hello", Language::en, -0.25, false},
                Seg{2.5, 4.0, "", std::nullopt, std::nullopt, false}};
  t.flagged = {1};
  t.loop_windows = {{12.5, 30.0}};
  t.recovered = {Seg{12.5, 13.0, "again", Language::ar, std::nullopt, true}};
  t.audio = TranscriptAudio{61'250, {TranscriptPiece{0, 0, 30'000, std::string(43, 'A') + "="}}};
  return t;
}

PieceLink sample_link() {
  PieceLink l;
  l.url = "https://store.example/p/0?sig=abc%2F";
  l.headers = {{"Content-Type", "audio/ogg"}, {"content-length", "1234"}, {"X-Extra", "1"}};
  l.key = "m/0.ogg";
  l.expires_at = kStart + 900s;
  l.server_time = kStart + 120ms;
  return l;
}

template <class T>
void expect_round_trip(const T& record, std::string_view label) {
  const std::string first = write_compact(record);
  auto back = read_record<T>(first);
  ASSERT_TRUE(back) << label << ": " << back.error().text() << "\n" << first;
  EXPECT_EQ(*back, record) << label;
  EXPECT_EQ(write_compact(*back), first) << label;
}

TEST(DeviceApi, RoundTripsAreByteIdentical) {
  expect_round_trip(sample_finish(), "finish");
  FinishRequest on_device = sample_finish();
  on_device.transcribe_on_device = true;
  expect_round_trip(on_device, "finish with transcribeOnDevice");
  expect_round_trip(sample_transcript(), "transcript");
  expect_round_trip(DeviceTranscriptRequest{}, "empty transcript");
  expect_round_trip(sample_link(), "link");
  for (const auto& update : {SettingsUpdate{}, SettingsUpdate{{}, {}, std::optional<UtcTime>{}, {}},
                             SettingsUpdate{{}, {}, std::optional<UtcTime>{kStart}, {}},
                             SettingsUpdate{RecordMode::ask, std::vector<ExtraApp>{}, {}, Language::ar}}) {
    expect_round_trip(update, write_compact(update));
  }
}

TEST(DeviceApi, WrittenForms) {
  const std::string finish = write_compact(sample_finish());
  EXPECT_TRUE(
      finish.starts_with(R"({"endedAt":"2025-03-01T09:31:01.250Z","pieces":{"mic":3,"call":2},"meta":)"))
      << finish;
  EXPECT_NE(finish.find(R"("gaps":[{"fromMs":500,"toMs":900,"why":"sleep"},)"), std::string::npos);
  FinishRequest on_device = sample_finish();
  on_device.transcribe_on_device = false;
  EXPECT_NE(write_compact(on_device).find(R"(Z","transcribeOnDevice":false,"pieces")"), std::string::npos);

  const std::string transcript = write_compact(sample_transcript());
  EXPECT_TRUE(transcript.starts_with(
      R"({"v":1,"track":"call","language":"ar","engine":{"kind":"device","provider":"whisper.cpp","model":"large-v3","deviceKind":"windows_cpu"},)"));
  EXPECT_NE(transcript.find(
                R"({"start":2.5,"end":4.0,"text":"","language":null,"avgLogprob":null,"recovered":false})"),
            std::string::npos);
  EXPECT_NE(transcript.find(R"("flagged":[1],"loopWindows":[[12.5,30.0]],)"), std::string::npos);
  Seg odd{1, 2, "x", std::nullopt, std::numeric_limits<double>::quiet_NaN(), false};
  EXPECT_EQ(write_compact(odd),
            R"({"start":1.0,"end":2.0,"text":"x","language":null,"avgLogprob":null,"recovered":false})");
  EXPECT_EQ(read_record<Seg>(write_compact(odd)).value().avg_logprob, std::nullopt);

  EXPECT_EQ(
      write_compact(sample_link()),
      R"({"url":"https://store.example/p/0?sig=abc%2F","method":"PUT","headers":{"Content-Type":"audio/ogg","X-Extra":"1","content-length":"1234"},"key":"m/0.ogg","expiresAt":"2025-03-01T09:45:00Z","serverTime":"2025-03-01T09:30:00.120Z"})");

  EXPECT_EQ(write_compact(SettingsUpdate{RecordMode::ask, {}, {}, {}}), R"({"recordMode":"ask"})");
  EXPECT_EQ(write_compact(SettingsUpdate{}), "{}");
  EXPECT_EQ(write_compact(SettingsUpdate{{}, {}, std::optional<UtcTime>{}, {}}), R"({"pausedUntil":null})");
  EXPECT_EQ(write_compact(SettingsUpdate{{}, std::vector<ExtraApp>{}, {}, {}}), R"({"extraApps":[]})");
  EXPECT_EQ(write_compact(SettingsUpdate{
                {}, std::vector<ExtraApp>{{Platform::windows, "known:zoom", "Zoom", false}}, {}, {}}),
            R"({"extraApps":[{"platform":"windows","appId":"known:zoom","name":"Zoom","on":false}]})");

  CreateMeetingRequest create;
  create.client_meeting_id = "0b6b0f6e-8f5e-4f7e-9a53-2f0e8f0c1d2e";
  create.started_at = kStart + 250ms;
  create.trigger = Trigger::auto_;
  create.app = CallApp::teams;
  create.tracks = {Track::mic, Track::call};
  create.app_version = "1.4.0";
  create.os = DeviceOs{OsKind::windows, "10.0.19045"};
  EXPECT_EQ(
      write_compact(create),
      R"({"clientMeetingId":"0b6b0f6e-8f5e-4f7e-9a53-2f0e8f0c1d2e","startedAt":"2025-03-01T09:30:00.250Z","trigger":"auto","app":"teams","appSurface":null,"windowTitle":null,"tracks":["mic","call"],"private":false,"appVersion":"1.4.0","os":{"name":"windows","version":"10.0.19045"}})");
  expect_round_trip(create, "create");
  EXPECT_EQ(write_compact(MeetingPrivacy{}), R"({"private":true})");
  EXPECT_EQ(write_compact(UploadLinkRequest{Track::call, 4, 1234, "h=", 60000, 30000}),
            R"({"track":"call","n":4,"bytes":1234,"sha256":"h=","startOffsetMs":60000,"durationMs":30000})");
  EXPECT_EQ(write_compact(PieceConfirmRequest{Track::mic, 0}), R"({"track":"mic","n":0})");

  TokenCodeRequest code{{},
                        "c0de",
                        "v3r",
                        "http://127.0.0.1:5000/cb",
                        DeviceInfo{"This computer", Platform::windows, "10.0.19045", "1.4.0", "id-1"}};
  EXPECT_EQ(
      write_compact(code),
      R"({"grant_type":"authorization_code","code":"c0de","code_verifier":"v3r","redirect_uri":"http://127.0.0.1:5000/cb","device":{"name":"This computer","platform":"windows","osVersion":"10.0.19045","appVersion":"1.4.0","installId":"id-1"}})");
  EXPECT_EQ(write_compact(TokenRefreshRequest{{}, "r", "id-1"}),
            R"({"grant_type":"refresh_token","refresh_token":"r","installId":"id-1"})");
}

constexpr std::string_view kTime = R"("2025-03-01T12:30:00+03:00")";

std::string with_time(std::string_view text) {
  std::string out(text);
  for (auto at = out.find("$T"); at != std::string::npos; at = out.find("$T")) out.replace(at, 2, kTime);
  return out;
}

template <class T>
std::string read_result(std::string_view text) {
  auto got = read_record<T>(with_time(text));
  return got ? write_compact(*got) : got.error().message;
}

TEST(DeviceApi, AnswersReadInObjectAndArrayForms) {
  struct Case {
    std::string_view input;
    std::string_view want;  // the record written back, or the failure message
  };
  const Case create[] = {
      {R"({"meetingId":"m1","status":"needs_review","pieceSeconds":30,"maxPieceBytes":5000000,"clockOffsetMs":-1500,"serverTime":$T,"extra":[1]})",
       R"({"meetingId":"m1","status":"needs_review","pieceSeconds":30,"maxPieceBytes":5000000,"clockOffsetMs":-1500,"serverTime":"2025-03-01T09:30:00Z"})"},
      {R"(["m1","ready",30,1,0,$T])",
       R"({"meetingId":"m1","status":"ready","pieceSeconds":30,"maxPieceBytes":1,"clockOffsetMs":0,"serverTime":"2025-03-01T09:30:00Z"})"},
      {R"(["m1","ready",30,1,0])", "invalid length 5, expected struct CreateMeetingResponse with 6 elements"},
      {R"({"meetingId":"m1","status":"done","pieceSeconds":30,"maxPieceBytes":1,"clockOffsetMs":0,"serverTime":$T})",
       "unknown variant `done`, expected one of `recording`, `uploading`, `processing`, `ready`, "
       "`needs_review`, `failed`"},
      {R"({"meetingId":"m1","status":"ready","pieceSeconds":30,"maxPieceBytes":1,"clockOffsetMs":1.5,"serverTime":$T})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"meetingId":"m1","meetingId":"m2"})", "duplicate field `meetingId`"},
      {R"({"status":"ready"})", "missing field `meetingId`"},
  };
  for (const auto& c : create) EXPECT_EQ(read_result<CreateMeetingResponse>(c.input), c.want) << c.input;

  const Case link[] = {
      {R"({"url":"u","method":"PUT","headers":{},"key":"k","expiresAt":$T,"serverTime":$T})",
       R"({"url":"u","method":"PUT","headers":{},"key":"k","expiresAt":"2025-03-01T09:30:00Z","serverTime":"2025-03-01T09:30:00Z"})"},
      {R"(["u","PUT",{"b":"2","a":"1","b":"3"},"k",$T,$T])",
       R"({"url":"u","method":"PUT","headers":{"a":"1","b":"3"},"key":"k","expiresAt":"2025-03-01T09:30:00Z","serverTime":"2025-03-01T09:30:00Z"})"},
      {R"({"url":"u","method":"put","headers":{},"key":"k","expiresAt":$T,"serverTime":$T})",
       "expected \"PUT\", got \"put\""},
      {R"({"url":"u","method":"POST"})", "expected \"PUT\", got \"POST\""},
      {R"({"url":"u","method":"PUT","headers":{"a":null}})", "invalid type: null, expected a string"},
      {R"({"url":"u","method":"PUT","headers":[]})", "invalid type: sequence, expected a map"},
      {R"({"url":"u","method":"PUT","headers":{},"expiresAt":$T,"serverTime":$T})", "missing field `key`"},
      {R"(["u","PUT",{}])", "invalid length 3, expected struct PieceLink with 6 elements"},
  };
  for (const auto& c : link) EXPECT_EQ(read_result<PieceLink>(c.input), c.want) << c.input;

  const Case confirm[] = {
      {R"({"confirmed":false,"received":{"mic":[],"call":[]},"serverTime":$T})",
       R"({"confirmed":false,"received":{"mic":[],"call":[]},"serverTime":"2025-03-01T09:30:00Z"})"},
      {R"([true,[[2,1,1],[0]],$T])",
       R"({"confirmed":true,"received":{"mic":[2,1,1],"call":[0]},"serverTime":"2025-03-01T09:30:00Z"})"},
      {R"({"confirmed":true,"received":{"mic":[-1],"call":[]},"serverTime":$T})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"confirmed":true,"received":{"mic":[]},"serverTime":$T})", "missing field `call`"},
      {R"([true,[[]]])", "invalid length 1, expected struct PiecesPerTrack with 2 elements"},
  };
  for (const auto& c : confirm) EXPECT_EQ(read_result<ConfirmResponse>(c.input), c.want) << c.input;

  const Case finish_answer[] = {
      {R"({"status":"processing","missing":{"mic":[],"call":[3]},"serverTime":$T})",
       R"({"status":"processing","missing":{"mic":[],"call":[3]},"serverTime":"2025-03-01T09:30:00Z"})"},
      {R"({"status":"processing","missing":{"mic":[],"call":[3]}})", "missing field `serverTime`"},
      {R"(["processing"])", "invalid length 1, expected struct FinishResponse with 3 elements"},
  };
  for (const auto& c : finish_answer) EXPECT_EQ(read_result<FinishResponse>(c.input), c.want) << c.input;

  const Case token[] = {
      {R"({"accessToken":"a","expiresIn":3600,"refreshToken":"r","deviceId":"d","x":{},"user":{"id":"u","name":"N","email":"e","locale":"ar","y":1},"workspace":{"id":"w","name":"W","role":"owner"}})",
       R"(["a",3600,"r","d",["u","N","e","ar"],["w","W","owner"]])"},
      {R"({"accessToken":"a","expiresIn":3600.0})", "invalid type: floating point `3600.0`, expected u32"},
      {R"({"accessToken":"a","expiresIn":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"accessToken":"a","expiresIn":1,"deviceId":"d","user":["u","N","e","en"],"workspace":["w","W","admin"]})",
       "missing field `refreshToken`"},
      {R"(["a",1,"r","d",["u","N","e","en-US"],["w","W","admin"]])",
       "unknown variant `en-US`, expected `ar` or `en`"},
      {R"(["a",1,"r","d",["u","N","e","en"],["w","W","guest"]])",
       "unknown variant `guest`, expected one of `owner`, `admin`, `member`"},
      {R"(["a",1,"r","d",["u","N","e"]])", "invalid length 3, expected struct UserRef with 4 elements"},
      {R"(["a",1,"r","d"])", "invalid length 4, expected struct TokenResponse with 6 elements"},
  };
  for (const auto& c : token) {
    auto got = read_record<TokenResponse>(c.input);
    if (got) {
      auto again = read_record<TokenResponse>(c.want);
      ASSERT_TRUE(again) << c.want;
      EXPECT_EQ(*got, *again) << c.input;
    } else {
      EXPECT_EQ(got.error().message, c.want) << c.input;
    }
  }

  const Case transcript_answer[] = {
      {R"({"status":"ignored","reason":"late","serverTime":$T})",
       R"({"status":"ignored","reason":"late","serverTime":"2025-03-01T09:30:00Z"})"},
      {R"({"status":"accepted","serverTime":$T})",
       R"({"status":"accepted","reason":null,"serverTime":"2025-03-01T09:30:00Z"})"},
      {R"(["accepted",null,$T])",
       R"({"status":"accepted","reason":null,"serverTime":"2025-03-01T09:30:00Z"})"},
      {R"({"status":"queued","serverTime":$T})",
       "unknown variant `queued`, expected `accepted` or `ignored`"},
      {R"({"status":"ignored","reason":"gone","serverTime":$T})",
       "unknown variant `gone`, expected one of `late`, `merged`, `turned_off`"},
      {R"({"status":"accepted"})", "missing field `serverTime`"},
      {R"(["accepted"])", "invalid length 1, expected struct DeviceTranscriptAnswer with 3 elements"},
  };
  for (const auto& c : transcript_answer)
    EXPECT_EQ(read_result<DeviceTranscriptAnswer>(c.input), c.want) << c.input;
}

TEST(DeviceApi, RecentMeetings) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"items":[],"serverTime":$T})", R"({"items":[],"serverTime":"2025-03-01T09:30:00Z"})"},
      {R"({"serverTime":$T})", "missing field `items`"},
      {R"({"items":[{"id":"1","title":"T","startedAt":$T,"durationMin":null,"status":"ready","step":null,"queue":null,"url":"https://x","sentTo":[],"new":{"a":[1]}}],"serverTime":$T})",
       R"({"items":[{"id":"1","title":"T","startedAt":"2025-03-01T09:30:00Z","durationMin":null,"status":"ready","step":null,"queue":null,"url":"https://x","sentTo":[]}],"serverTime":"2025-03-01T09:30:00Z"})"},
      {R"({"items":[{"id":"1","title":"T","startedAt":$T,"status":"processing","step":"deliver","queue":{"ahead":0,"running":true},"url":"u","sentTo":[{"type":"email","name":"a@b","status":"waiting_review"},{"type":"qzd","name":"Q","status":{"sent":null}}]}],"serverTime":$T})",
       R"({"items":[{"id":"1","title":"T","startedAt":"2025-03-01T09:30:00Z","durationMin":null,"status":"processing","step":"deliver","queue":{"ahead":0,"running":true,"etaSec":null},"url":"u","sentTo":[{"type":"email","name":"a@b","status":"waiting_review"},{"type":"qzd","name":"Q","status":"sent"}]}],"serverTime":"2025-03-01T09:30:00Z"})"},
      {R"({"items":[["1","T",$T,12,"ready",null,null,"u",[["webhook","H","filed"]]]],"serverTime":$T})",
       R"({"items":[{"id":"1","title":"T","startedAt":"2025-03-01T09:30:00Z","durationMin":12,"status":"ready","step":null,"queue":null,"url":"u","sentTo":[{"type":"webhook","name":"H","status":"filed"}]}],"serverTime":"2025-03-01T09:30:00Z"})"},
      {R"({"items":[{"startedAt":$T,"status":"ready","url":"u","sentTo":[]}],"serverTime":$T})",
       "missing field `id`"},
      {R"({"items":[{"id":"1","title":"T","startedAt":$T,"status":"ready","url":"u"}],"serverTime":$T})",
       "missing field `sentTo`"},
      {R"({"items":[{"id":"1","title":"T","startedAt":$T,"status":"ready","step":"archive","url":"u","sentTo":[]}],"serverTime":$T})",
       "unknown variant `archive`, expected one of `received`, `prepare`, `transcribe`, `speakers`, `clean`, "
       "`notes`, `deliver`"},
      {R"({"items":[{"id":"1","title":"T","startedAt":$T,"status":"ready","queue":{"running":true},"url":"u","sentTo":[]}],"serverTime":$T})",
       "missing field `ahead`"},
      {R"({"items":[{"id":"1","title":"T","startedAt":$T,"status":"ready","url":"u","sentTo":[{"type":"email","name":"a","status":"queued"}]}],"serverTime":$T})",
       "unknown variant `queued`, expected one of `pending`, `waiting_review`, `sending`, `sent`, `filed`, "
       "`failed`, `skipped`"},
      {R"({"items":[{"id":"1","title":"T","startedAt":$T,"durationMin":-1,"status":"ready","url":"u","sentTo":[]}],"serverTime":$T})",
       "invalid value: integer `-1`, expected u32"},
      {R"([[]])", "invalid length 1, expected struct RecentResponse with 2 elements"},
      {R"({"items":[["1","T",$T]],"serverTime":$T})",
       "invalid length 3, expected struct RecentItem with 9 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_result<RecentResponse>(c.input), c.want) << c.input;
}

TEST(DeviceApi, StoredRequestsReadBack) {
  struct Case {
    std::string input;
    std::string want;
  };
  const std::string meta =
      R"("meta":{"app":"meet","appSwitches":[],"startedAt":$T,"endedAt":$T,"muteTimeline":[],"pauses":[],"gaps":[],"echoCancelled":false,"inputDevice":"m","appVersion":"1","os":{"name":"windows","version":"10"}})";
  const std::string finish_ok = R"({"endedAt":$T,"pieces":{"mic":1,"call":0},)" + meta + R"(,"old":1})";
  const Case finish[] = {
      {finish_ok,
       R"({"endedAt":"2025-03-01T09:30:00Z","pieces":{"mic":1,"call":0},"meta":{"app":"meet","appSurface":null,"appSwitches":[],"windowTitle":null,"startedAt":"2025-03-01T09:30:00Z","endedAt":"2025-03-01T09:30:00Z","muteTimeline":[],"pauses":[],"gaps":[],"echoCancelled":false,"inputDevice":"m","appVersion":"1","os":{"name":"windows","version":"10"}}})"},
      {R"({"endedAt":$T,"transcribeOnDevice":null,"pieces":{"mic":1,"call":0},)" + meta + "}",
       R"({"endedAt":"2025-03-01T09:30:00Z","pieces":{"mic":1,"call":0},"meta":{"app":"meet","appSurface":null,"appSwitches":[],"windowTitle":null,"startedAt":"2025-03-01T09:30:00Z","endedAt":"2025-03-01T09:30:00Z","muteTimeline":[],"pauses":[],"gaps":[],"echoCancelled":false,"inputDevice":"m","appVersion":"1","os":{"name":"windows","version":"10"}}})"},
      {R"([$T])", "invalid length 2, expected struct FinishRequest with 4 elements"},
      {R"({"endedAt":$T,"pieces":{"mic":4294967296,"call":0}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"endedAt":$T,"pieces":{"mic":1,"call":0},"meta":{"appSurface":null}})", "missing field `app`"},
      {R"({"endedAt":$T,"pieces":{"mic":1,"call":0},"meta":{"app":"meet","appSwitches":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"endedAt":$T,"pieces":{"mic":1,"call":0},"meta":{"app":"meet","appSwitches":[{"atMs":1,"app":"zoom","surface":null}]}})",
       "expected value"},
      {R"({"endedAt":$T,"pieces":{"mic":1,"call":0},"meta":{"app":"meet","gaps":[{"fromMs":0,"toMs":1,"why":"Sleep"}]}})",
       "unknown variant `Sleep`, expected one of `sleep`, `crash`, `app_switch`"},
      {R"({"endedAt":$T,"pieces":{"mic":1,"call":0},"meta":{"app":"meet","startedAt":$T,"endedAt":$T,"muteTimeline":[],"pauses":[],"gaps":[],"echoCancelled":false,"inputDevice":"m","appVersion":"1","os":{"name":"windows","version":"10"}}})",
       "missing field `appSwitches`"},
  };
  for (const auto& c : finish) EXPECT_EQ(read_result<FinishRequest>(c.input), c.want) << c.input;

  const Case create[] = {
      {R"({"clientMeetingId":"x","startedAt":$T,"trigger":"asked","app":"zoom","tracks":[],"private":true,"appVersion":"1","os":{"name":"windows","version":"10"}})",
       R"({"clientMeetingId":"x","startedAt":"2025-03-01T09:30:00Z","trigger":"asked","app":"zoom","appSurface":null,"windowTitle":null,"tracks":[],"private":true,"appVersion":"1","os":{"name":"windows","version":"10"}})"},
      {R"({"clientMeetingId":"x","startedAt":$T,"trigger":"asked","app":"zoom","private":true,"appVersion":"1","os":{"name":"windows","version":"10"}})",
       "missing field `tracks`"},
      {R"({"clientMeetingId":"x","startedAt":$T,"trigger":"asked","app":"zoom","tracks":[],"private":true,"appVersion":"1","os":{"name":"windows"}})",
       "missing field `version`"},
      {R"({"os":{"name":"linux","version":"6"}})", "unknown variant `linux`, expected `macos` or `windows`"},
      {R"(["x",$T,"asked","zoom"])",
       "invalid length 4, expected struct CreateMeetingRequest with 10 elements"},
  };
  for (const auto& c : create) EXPECT_EQ(read_result<CreateMeetingRequest>(c.input), c.want) << c.input;

  const Case transcript[] = {
      {R"({"v":2,"track":"mic","language":"en","engine":["device","p","m","mac_metal"],"segments":[[0,1,"t",null,null,false]],"flagged":[],"loopWindows":[[1,2]],"recovered":[],"audio":[5,[]]})",
       R"({"v":2,"track":"mic","language":"en","engine":{"kind":"device","provider":"p","model":"m","deviceKind":"mac_metal"},"segments":[{"start":0.0,"end":1.0,"text":"t","language":null,"avgLogprob":null,"recovered":false}],"flagged":[],"loopWindows":[[1.0,2.0]],"recovered":[],"audio":{"durationMs":5,"pieces":[]}})"},
      {R"({"v":256})", "invalid value: integer `256`, expected u8"},
      {R"({"v":1,"engine":{"kind":"cloud"}})", "expected \"device\", got \"cloud\""},
      {R"({"v":1,"segments":[{"start":0,"end":1,"text":"t"}]})", "missing field `recovered`"},
      {R"({"v":1,"segments":[{"start":null}]})", "invalid type: null, expected f64"},
      {R"({"v":1,"loopWindows":[[12.5]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"v":1,"loopWindows":[[12.5,30.0,31.0]]})", "trailing characters"},
      {R"({"v":1,"track":"mic","language":"en","engine":["device","p","m","windows_cpu"],"segments":[],"loopWindows":[],"recovered":[],"audio":[5,[]]})",
       "missing field `flagged`"},
      {R"({"engine":["device","p","m","linux_cpu"]})",
       "unknown variant `linux_cpu`, expected `mac_metal` or `windows_cpu`"},
      {R"({"audio":{"durationMs":1,"pieces":[[0,0,1]]}})",
       "invalid length 3, expected struct TranscriptPiece with 4 elements"},
      {R"([1,"mic","en"])", "invalid length 3, expected struct DeviceTranscriptRequest with 9 elements"},
  };
  for (const auto& c : transcript)
    EXPECT_EQ(read_result<DeviceTranscriptRequest>(c.input), c.want) << c.input;
}

TEST(DeviceApi, ServerSettingsDefaultsAndWire) {
  const std::string base =
      R"("recordMode":"auto","extraApps":[{"platform":"mac","appId":"known:zoom","name":"Zoom","on":false}],"language":"ar","consentLine":{"en":"E","ar":"A"},"minAppVersion":"1.2.3","serverTime":$T)";
  auto read = read_record<ServerSettings>(with_time("{" + base + "}"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(read->private_allowed);
  EXPECT_FALSE(read->device_transcription);
  EXPECT_EQ(read->expected_languages, (std::vector<Language>{Language::ar, Language::en}));
  EXPECT_EQ(read->min_app_version, (Wire{"1.2.3", "1.2.3"}));
  const std::string pretty = write_pretty(*read);
  EXPECT_NE(pretty.find("  \"pausedUntil\": null,\n"), std::string::npos);
  EXPECT_NE(
      pretty.find("  \"minAppVersion\": {\n    \"mac\": \"1.2.3\",\n    \"windows\": \"1.2.3\"\n  },\n"),
      std::string::npos);
  EXPECT_NE(pretty.find("  \"privateAllowed\": true,\n  \"deviceTranscription\": false,\n"),
            std::string::npos);
  auto again = read_record<ServerSettings>(pretty);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *read);
  EXPECT_EQ(write_pretty(*again), pretty);

  struct Case {
    std::string extra;
    std::string want;  // empty: reads
  };
  const Case cases[] = {
      {R"(,"expectedLanguages":[])", ""},
      {R"(,"pausedUntil":null)", ""},
      {R"(,"expectedLanguages":null)", "invalid type: null, expected a sequence"},
      {R"(,"privateAllowed":null)", "invalid type: null, expected a boolean"},
      {R"(,"minAppVersion":"1")", "duplicate field `minAppVersion`"},
  };
  for (const auto& c : cases) {
    auto got = read_record<ServerSettings>(with_time("{" + base + c.extra + "}"));
    EXPECT_EQ(got ? std::string() : got.error().message, c.want) << c.extra;
  }
  EXPECT_EQ(read_record<ServerSettings>(with_time(R"({"language":"en"})")).error().message,
            "missing field `recordMode`");
  EXPECT_EQ(
      read_record<ServerSettings>(
          with_time(
              R"({"recordMode":"auto","extraApps":[],"language":"en","consentLine":["e","a"],"minAppVersion":{"mac":"1","windows":"2","linux":"3"}})"))
          .error()
          .message,
      "missing field `serverTime`");
  for (std::string_view wire : {R"({"mac":"1"})", "null", "5", R"(["1","2"])"}) {
    auto got = read_record<ServerSettings>(with_time(
        R"({"recordMode":"auto","extraApps":[],"language":"en","consentLine":["e","a"],"serverTime":$T,"minAppVersion":)" +
        std::string(wire) + "}"));
    ASSERT_FALSE(got) << wire;
    EXPECT_EQ(got.error().message, "data did not match any variant of untagged enum Wire") << wire;
  }
  auto macos = read_record<ServerSettings>(with_time(
      R"({"recordMode":"auto","extraApps":[["macos","a","n",true]],"language":"en","consentLine":["e","a"],"minAppVersion":"1","serverTime":$T})"));
  EXPECT_EQ(macos.error().message, "unknown variant `macos`, expected `mac` or `windows`");
  EXPECT_EQ(read_record<ServerSettings>(R"(["auto",[]])").error().message,
            "invalid length 2, expected struct ServerSettings with 10 elements");
  EXPECT_EQ(read_record<ServerSettings>(with_time(R"(["auto",[],null,"en",["e","a"],"1"])")).error().message,
            "invalid length 9, expected struct ServerSettings with 10 elements");
  EXPECT_EQ(read_record<ExtraApp>(R"(["mac","a","n"])").error().message,
            "invalid length 3, expected struct ExtraApp with 4 elements");
  EXPECT_EQ(read_record<ConsentLine>(R"(["e"])").error().message,
            "invalid length 1, expected struct ConsentLine with 2 elements");
}

TEST(DeviceApi, SecretsStayOutOfLoggableFailures) {
  auto token = read_record<TokenResponse>(R"({"accessToken":"a","expiresIn":"eyJ-secret"})");
  ASSERT_FALSE(token);
  EXPECT_NE(token.error().text().find("eyJ-secret"), std::string::npos);
  EXPECT_EQ(token.error().loggable().find("eyJ-secret"), std::string::npos);
  EXPECT_EQ(token.error().loggable(), "invalid type at line 1 column 43");
  auto link = read_record<PieceLink>(R"({"url":"https://s/?sig=SECRET","method":"GET"})");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().loggable(), "invalid value at line 1 column 45");
}

}  // namespace
}  // namespace velmor::formats
