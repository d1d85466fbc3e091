#include "session/outages.h"

#include <algorithm>

namespace velmor::session::outages {
namespace {

std::vector<formats::TimeSpan> spans_of(const std::vector<capture::InputOutage>& outages,
                                        std::uint64_t now_ms) {
  std::vector<formats::TimeSpan> spans;
  for (const auto& outage : outages) {
    const std::uint64_t to = outage.to_ms.value_or(std::max(now_ms, outage.from_ms));
    if (outage.from_ms < to) spans.push_back({outage.from_ms, to});
  }
  return spans;
}

std::vector<formats::TimeSpan> overlap(const std::vector<formats::TimeSpan>& a,
                                       const std::vector<formats::TimeSpan>& b) {
  std::vector<formats::TimeSpan> out;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const std::uint64_t from = std::max(a[i].from_ms, b[j].from_ms);
    const std::uint64_t to = std::min(a[i].to_ms, b[j].to_ms);
    if (from < to) out.push_back({from, to});
    if (a[i].to_ms < b[j].to_ms) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

}  // namespace

std::vector<formats::TimeSpan> without_input(const std::vector<std::vector<capture::InputOutage>>& tracks,
                                             std::uint64_t now_ms) {
  if (tracks.empty()) return {};
  std::vector<formats::TimeSpan> common = spans_of(tracks.front(), now_ms);
  for (std::size_t t = 1; t < tracks.size(); ++t) common = overlap(common, spans_of(tracks[t], now_ms));
  return common;
}

}  // namespace velmor::session::outages
