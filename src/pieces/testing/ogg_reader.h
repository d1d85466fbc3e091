#pragma once
// Test-only readers of piece files: their pages and packets through libogg, their audio through opusfile.
#include <ogg/ogg.h>
#include <opus/opusfile.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

namespace velmor::pieces::testing {

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct PageInfo {
  std::size_t start = 0;
  std::size_t size = 0;
  std::int64_t granule = 0;
  bool bos = false;
  bool eos = false;
  std::uint32_t serial = 0;
  int packets = 0;  // packets that end on this page
  int segments = 0;
};

struct StreamInfo {
  std::vector<PageInfo> pages;
  std::vector<std::string> packets;
  bool whole = false;  // every byte belongs to an intact page
};

inline StreamInfo read_stream(const std::string& bytes) {
  StreamInfo info;
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), buffer);
  ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
  ogg_stream_state stream;
  bool stream_ready = false;
  std::size_t offset = 0;
  ogg_page page;
  for (;;) {
    const long found = ogg_sync_pageseek(&sync, &page);
    if (found <= 0) break;
    PageInfo p;
    p.start = offset;
    p.size = static_cast<std::size_t>(found);
    p.granule = ogg_page_granulepos(&page);
    p.bos = ogg_page_bos(&page) != 0;
    p.eos = ogg_page_eos(&page) != 0;
    p.serial = static_cast<std::uint32_t>(ogg_page_serialno(&page));
    p.packets = ogg_page_packets(&page);
    p.segments = page.header[26];
    offset += p.size;
    if (!stream_ready) {
      ogg_stream_init(&stream, ogg_page_serialno(&page));
      stream_ready = true;
    }
    ogg_stream_pagein(&stream, &page);
    ogg_packet packet;
    while (ogg_stream_packetout(&stream, &packet) == 1) {
      info.packets.emplace_back(reinterpret_cast<const char*>(packet.packet),
                                static_cast<std::size_t>(packet.bytes));
    }
    info.pages.push_back(p);
  }
  info.whole = offset == bytes.size();
  if (stream_ready) ogg_stream_clear(&stream);
  ogg_sync_clear(&sync);
  return info;
}

// The samples a player plays (pre-skip dropped, end trimmed), or -1 when opusfile refuses the file.
inline long long decoded_samples(const std::string& bytes, std::vector<float>* audio = nullptr) {
  int error = 0;
  OggOpusFile* file =
      op_open_memory(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &error);
  if (!file) return -1;
  long long total = 0;
  std::vector<float> buffer(5760);
  for (;;) {
    const int n = op_read_float(file, buffer.data(), static_cast<int>(buffer.size()), nullptr);
    if (n < 0) {
      op_free(file);
      return -1;
    }
    if (n == 0) break;
    if (audio) audio->insert(audio->end(), buffer.begin(), buffer.begin() + n);
    total += n;
  }
  op_free(file);
  return total;
}

inline std::vector<float> tone(std::size_t samples, double hz = 440.0, double rate = 48000.0,
                               float level = 0.5f, std::size_t from = 0) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    out[i] = level *
             static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i + from) / rate));
  }
  return out;
}

}  // namespace velmor::pieces::testing
