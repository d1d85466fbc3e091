#include "pieces/recover.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "pieces/opus_ogg.h"
#include "pieces/testing/ogg_reader.h"

namespace velmor::pieces::recover {
namespace {

namespace fs = std::filesystem;
using testing::decoded_samples;
using testing::read_bytes;
using testing::read_stream;
using testing::write_bytes;

class RecoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Memory-backed when there is one: the repair syncs every file it writes, and one test writes a
    // thousand of them.
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir_ = base / ("pieces-recover-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A finished piece of `samples`: a short tone, the rest silence (cheap to encode, many pages).
  std::string make_piece(std::size_t samples, std::uint32_t serial = 0x1234) {
    const fs::path path = dir_ / "source.opus";
    fs::remove(path);
    auto piece = opus_ogg::open_piece(path, serial, 28000);
    EXPECT_TRUE(piece.has_value());
    std::vector<float> audio = testing::tone(std::min<std::size_t>(samples, 9600));
    audio.resize(samples, 0.0f);
    EXPECT_TRUE((*piece)->add_samples(audio).has_value());
    EXPECT_TRUE(opus_ogg::finish_piece(std::move(*piece)).has_value());
    std::string bytes = read_bytes(path);
    fs::remove(path);
    return bytes;
  }

  // Sets the file's times far into the past, so that any later write shows.
  static void age(const fs::path& path) {
    const timespec times[2] = {{1'000'000, 0}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  static bool untouched(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && info.st_mtim.tv_sec == 1'000'000;
  }

  fs::path dir_;
};

std::uint32_t pre_skip_of(const std::string& bytes) {
  const auto head = read_stream(bytes).packets.at(0);
  return static_cast<unsigned char>(head[10]) | (static_cast<unsigned char>(head[11]) << 8);
}

TEST_F(RecoverTest, TruncatedAtEveryOffsetDecodesOrIsLeftAloneAndASecondScanWritesNothing) {
  const std::string whole = make_piece(48000 + 4800);  // two audio pages
  ASSERT_EQ(read_stream(whole).pages.size(), 4u);
  const fs::path path = dir_ / "0000.opus";
  std::map<std::string, long long> decoded;  // by checksum: many cuts give the same repaired file
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    write_bytes(path, whole.substr(0, cut));
    auto first = scan(path);
    ASSERT_TRUE(first.has_value()) << cut << ": " << first.error().text();
    ASSERT_TRUE(std::holds_alternative<RepairedPiece>(*first)) << cut;
    const auto repaired = std::get<RepairedPiece>(*first);
    const std::string bytes = read_bytes(path);
    ASSERT_EQ(repaired.bytes, bytes.size()) << cut;
    ASSERT_LE(bytes.size(), std::max<std::size_t>(cut, 1000)) << cut;
    ASSERT_EQ(repaired.sha256, opus_ogg::sha256_base64(bytes)) << cut;
    auto [it, fresh] = decoded.try_emplace(repaired.sha256, 0);
    if (fresh) it->second = decoded_samples(bytes);
    ASSERT_GE(it->second, 0) << cut << ": the repaired file does not decode";
    ASSERT_EQ(static_cast<long long>(repaired.duration_ms), it->second / 48) << cut;

    age(path);
    auto second = scan(path);
    ASSERT_TRUE(second.has_value()) << cut;
    ASSERT_EQ(std::get<RepairedPiece>(*second), repaired) << cut;
    ASSERT_TRUE(untouched(path)) << cut << ": the second scan wrote to the file";
  }
  // Silence of serial K, silence of the piece's serial, the first audio page, the whole piece.
  EXPECT_EQ(decoded.size(), 4u);
}

TEST_F(RecoverTest, CutInsideThe20thAudioPageKeeps21Pages) {
  const std::string whole = make_piece(48000 * 21);
  const auto stream = read_stream(whole);
  ASSERT_GE(stream.pages.size(), 23u);
  const auto& page22 = stream.pages[21];  // head, tags, audio pages 1..19, then the 20th
  const fs::path path = dir_ / "0004.opus";
  write_bytes(path, whole.substr(0, page22.start + page22.size / 2));

  auto outcome = scan(path);
  ASSERT_TRUE(outcome.has_value());
  const auto repaired = std::get<RepairedPiece>(*outcome);
  const std::string bytes = read_bytes(path);
  const auto after = read_stream(bytes);
  ASSERT_TRUE(after.whole);
  EXPECT_EQ(after.pages.size(), 21u);
  EXPECT_TRUE(after.pages.back().eos);
  EXPECT_EQ(repaired.duration_ms, (19u * 50 * 960 - pre_skip_of(whole)) / 48);
  EXPECT_EQ(decoded_samples(bytes), 19LL * 50 * 960 - pre_skip_of(whole));
}

// A hand-made stream: the two headers, one audio page, then a packet that starts on one page
// (which therefore completes no packet) and ends on the next.
std::string stream_with_split_packet(std::size_t* split_page_start) {
  ogg_stream_state stream;
  ogg_stream_init(&stream, 77);
  std::string bytes;
  auto flush = [&] {
    ogg_page page;
    while (ogg_stream_flush(&stream, &page) != 0) {
      bytes.append(reinterpret_cast<const char*>(page.header), page.header_len);
      bytes.append(reinterpret_cast<const char*>(page.body), page.body_len);
    }
  };
  auto packet = [&](std::string data, std::int64_t granule, long number, bool bos) {
    ogg_packet p{};
    p.packet = reinterpret_cast<unsigned char*>(data.data());
    p.bytes = static_cast<long>(data.size());
    p.b_o_s = bos;
    p.granulepos = granule;
    p.packetno = number;
    ogg_stream_packetin(&stream, &p);
    flush();
  };
  const auto head = opus_ogg::opus_head(312);
  const auto tags = opus_ogg::opus_tags();
  packet(std::string(head.begin(), head.end()), 0, 0, true);
  packet(std::string(tags.begin(), tags.end()), 0, 1, false);
  packet(std::string(40, '\x08'), 960, 2, false);  // a small audio page
  *split_page_start = bytes.size();
  packet(std::string(70'000, '\x08'), 1920, 3, false);  // spans two pages
  ogg_stream_clear(&stream);
  return bytes;
}

TEST_F(RecoverTest, PageThatEndsNoPacketIsCut) {
  std::size_t split = 0;
  const std::string bytes = stream_with_split_packet(&split);
  const auto pages = read_stream(bytes).pages;
  ASSERT_EQ(pages.size(), 5u);
  ASSERT_EQ(pages[3].granule, -1);
  const fs::path path = dir_ / "0002.opus";
  // Keep the page that completes nothing, lose the one that would complete the packet.
  write_bytes(path, bytes.substr(0, pages[4].start + 10));
  auto outcome = scan(path);
  ASSERT_TRUE(outcome.has_value());
  const auto after = read_stream(read_bytes(path));
  EXPECT_EQ(after.pages.size(), 3u);
  EXPECT_TRUE(after.pages.back().eos);
  EXPECT_EQ(read_bytes(path).size(), split);
  EXPECT_EQ(std::get<RepairedPiece>(*outcome).duration_ms, (960u - 312u) / 48);
}

TEST_F(RecoverTest, TooLittleLeftBecomesSilence) {
  const std::string whole = make_piece(48000);
  const auto pages = read_stream(whole).pages;
  std::string bad_crc = whole;
  bad_crc[30] ^= 0x55;
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t serial;
  };
  const Case cases[] = {
      {"headers only", whole.substr(0, pages[1].start + pages[1].size), 0x1234},
      {"headers and half a page", whole.substr(0, pages[2].start + 40), 0x1234},
      {"empty", "", opus_ogg::kSerialBase},
      {"Og", "Og", opus_ogg::kSerialBase},
      {"first page fails its CRC", bad_crc, opus_ogg::kSerialBase},
  };
  for (const auto& c : cases) {
    const fs::path path = dir_ / "0001.opus";
    write_bytes(path, c.bytes);
    auto outcome = scan(path);
    ASSERT_TRUE(outcome.has_value()) << c.name;
    const auto repaired = std::get<RepairedPiece>(*outcome);
    EXPECT_EQ(repaired.duration_ms, 20u) << c.name;
    const std::string bytes = read_bytes(path);
    EXPECT_EQ(bytes, *opus_ogg::write_silent_piece(c.serial)) << c.name;
    EXPECT_EQ(repaired.sha256, opus_ogg::sha256_base64(bytes)) << c.name;
  }
}

TEST_F(RecoverTest, ForeignFilesAreLeftAlone) {
  // An Ogg stream whose first packet is not an Opus head.
  ogg_stream_state stream;
  ogg_stream_init(&stream, 5);
  std::string vorbis = "\x01vorbis-and-more-bytes";
  ogg_packet p{};
  p.packet = reinterpret_cast<unsigned char*>(vorbis.data());
  p.bytes = static_cast<long>(vorbis.size());
  p.b_o_s = 1;
  ogg_stream_packetin(&stream, &p);
  ogg_page page;
  std::string ogg_vorbis;
  while (ogg_stream_flush(&stream, &page) != 0) {
    ogg_vorbis.append(reinterpret_cast<const char*>(page.header), page.header_len);
    ogg_vorbis.append(reinterpret_cast<const char*>(page.body), page.body_len);
  }
  ogg_stream_clear(&stream);

  for (const std::string& bytes : {std::string("RIFF....WAVEfmt "), std::string("Ox"), ogg_vorbis}) {
    const fs::path path = dir_ / "0005.opus";
    write_bytes(path, bytes);
    age(path);
    auto outcome = scan(path);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(std::holds_alternative<LeftAlone>(*outcome)) << bytes;
    EXPECT_EQ(read_bytes(path), bytes);
    EXPECT_TRUE(untouched(path));
  }
}

TEST_F(RecoverTest, ClosedPieceIsKeptAndStrayBytesAreCut) {
  const std::string whole = make_piece(48000 * 2);
  const fs::path path = dir_ / "0006.opus";
  write_bytes(path, whole);
  age(path);
  auto intact = scan(path);
  ASSERT_TRUE(intact.has_value());
  EXPECT_TRUE(untouched(path));
  EXPECT_EQ(std::get<RepairedPiece>(*intact).sha256, opus_ogg::sha256_base64(whole));
  EXPECT_EQ(std::get<RepairedPiece>(*intact).bytes, whole.size());
  EXPECT_EQ(std::get<RepairedPiece>(*intact).duration_ms, 2000u);

  write_bytes(path, whole + "OggS stray bytes");
  auto stray = scan(path);
  ASSERT_TRUE(stray.has_value());
  EXPECT_EQ(read_bytes(path), whole);
  EXPECT_EQ(std::get<RepairedPiece>(*stray), std::get<RepairedPiece>(*intact));
}

TEST_F(RecoverTest, CreateSilentNeverOverwrites) {
  const fs::path path = dir_ / "call" / "0003.opus";
  auto made = create_silent(path);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(read_bytes(path), *opus_ogg::write_silent_piece(opus_ogg::kSerialBase));
  EXPECT_EQ(made->duration_ms, 20u);
  EXPECT_EQ(decoded_samples(read_bytes(path)), 960);

  write_bytes(path, "someone else's");
  auto again = create_silent(path);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), WriterError::Kind::Io);
  EXPECT_EQ(read_bytes(path), "someone else's");
}

TEST_F(RecoverTest, MissingFileIsAnError) {
  auto outcome = scan(dir_ / "0009.opus");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().io_code(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace velmor::pieces::recover
