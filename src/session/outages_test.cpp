#include "session/outages.h"

#include <gtest/gtest.h>

namespace velmor::session::outages {
namespace {

using capture::InputOutage;
using formats::TimeSpan;

TEST(Outages, AStretchWithoutInputIsWhereEveryTrackHadNone) {
  struct Case {
    const char* name;
    std::vector<std::vector<InputOutage>> tracks;
    std::vector<TimeSpan> want;
  };
  const std::vector<Case> cases = {
      {"no track", {}, {}},
      {"one track, ended and lasting", {{{10, 20}, {50, std::nullopt}}}, {{10, 20}, {50, 100}}},
      {"both tracks, overlapping", {{{10, 40}}, {{20, 60}}}, {{20, 40}}},
      {"one track only", {{{10, 40}}, {}}, {}},
      {"apart", {{{10, 20}}, {{20, 30}}}, {}},
      {"one long, two short", {{{0, 100}}, {{10, 20}, {30, std::nullopt}}}, {{10, 20}, {30, 100}}},
      {"both lasting", {{{70, std::nullopt}}, {{60, std::nullopt}}}, {{70, 100}}},
      {"empty and begun after now", {{{30, 30}, {120, std::nullopt}}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(without_input(c.tracks, 100), c.want) << c.name;
}

}  // namespace
}  // namespace velmor::session::outages
