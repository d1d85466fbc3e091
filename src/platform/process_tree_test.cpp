#include "platform/process_tree.h"

#include <gtest/gtest.h>

#include <map>

namespace velmor::platform {
namespace {

using Listing = std::vector<ParentLinks::Listed>;

// A process table that answers parents and counts how often it was asked.
struct Table {
  std::map<std::uint32_t, std::uint32_t> parents;
  std::vector<std::uint32_t> asked;
  std::size_t update(ParentLinks& links, const Listing& listing) {
    asked.clear();
    return links.update(listing, [&](std::uint32_t pid) -> std::optional<std::uint32_t> {
      asked.push_back(pid);
      const auto found = parents.find(pid);
      if (found == parents.end()) return std::nullopt;
      return found->second;
    });
  }
};

TEST(ParentLinks, ReadsAParentAgainOnlyWhenItMayHaveChanged) {
  ParentLinks links;
  Table table{{{1, 0}, {10, 1}, {11, 10}, {12, 11}}, {}};
  EXPECT_EQ(table.update(links, {{1, 100}, {10, 110}, {11, 111}, {12, 112}}), 4u);
  EXPECT_EQ(table.update(links, {{1, 100}, {10, 110}, {11, 111}, {12, 112}}), 0u)
      << "a steady desktop reads nothing";

  // A new process is read; the others stay.
  table.parents[13] = 10;
  EXPECT_EQ(table.update(links, {{1, 100}, {10, 110}, {11, 111}, {12, 112}, {13, 113}}), 1u);
  EXPECT_EQ(table.asked, std::vector<std::uint32_t>{13});
  EXPECT_EQ(links.descendants(std::vector<std::uint32_t>{10}), (std::vector<std::uint32_t>{11, 12, 13}));

  // 11 ends and its child moves to the reaper: the child is read again.
  table.parents.erase(11);
  table.parents[12] = 1;
  table.update(links, {{1, 100}, {10, 110}, {12, 112}, {13, 113}});
  EXPECT_EQ(table.asked, std::vector<std::uint32_t>{12});
  EXPECT_EQ(links.parent(12), 1u);
  EXPECT_EQ(links.descendants(std::vector<std::uint32_t>{10}), std::vector<std::uint32_t>{13});

  // Another process gets pid 10: it and every child that named the old 10 are read again.
  table.parents[10] = 1;
  table.parents[13] = 1;
  table.update(links, {{1, 100}, {10, 210}, {12, 112}, {13, 113}});
  EXPECT_EQ(table.asked, (std::vector<std::uint32_t>{10, 13}));
  EXPECT_EQ(links.descendants(std::vector<std::uint32_t>{10}), std::vector<std::uint32_t>{});

  // A process that ended between the listing and the read is left out.
  table.update(links, {{1, 100}, {10, 210}, {12, 112}, {13, 113}, {14, 114}});
  EXPECT_EQ(links.parent(14), std::nullopt);
}

TEST(ParentLinks, AParentThatWasNotListedIsAskedAgainEachTime) {
  // The parent had ended before the listing, so the child may move to a reaper any moment.
  ParentLinks links;
  Table table{{{1, 0}, {30, 20}}, {}};
  table.update(links, {{1, 100}, {30, 130}});
  table.update(links, {{1, 100}, {30, 130}});
  EXPECT_EQ(table.asked, std::vector<std::uint32_t>{30});
  table.parents[30] = 1;
  table.update(links, {{1, 100}, {30, 130}});
  table.update(links, {{1, 100}, {30, 130}});
  EXPECT_TRUE(table.asked.empty());
  EXPECT_EQ(links.descendants(std::vector<std::uint32_t>{1}), std::vector<std::uint32_t>{30});
}

TEST(ProcessTree, WalksUpAndDownWithoutLoopingForever) {
  const std::vector<ProcessEntry> processes = {{"init", 1, 0}, {"a", 2, 1}, {"b", 3, 2}, {"c", 4, 3},
                                               {"d", 5, 2},    {"x", 6, 7}, {"y", 7, 6}, {"z", 8, 8}};
  auto pids = [](const std::vector<ProcessEntry>& list) {
    std::vector<std::uint32_t> out;
    for (const auto& p : list) out.push_back(p.pid);
    return out;
  };
  EXPECT_EQ(pids(lineage_in(processes, std::vector<std::uint32_t>{4, 5, 9})),
            (std::vector<std::uint32_t>{4, 3, 2, 1, 5}));
  EXPECT_EQ(pids(lineage_in(processes, std::vector<std::uint32_t>{6, 8})),
            (std::vector<std::uint32_t>{6, 7, 8}));
  EXPECT_EQ(pids(descendants_in(processes, std::vector<std::uint32_t>{2})),
            (std::vector<std::uint32_t>{3, 4, 5}));
  EXPECT_EQ(pids(descendants_in(processes, std::vector<std::uint32_t>{6, 8})),
            (std::vector<std::uint32_t>{6, 7}));
  EXPECT_EQ(pids(descendants_in(processes, std::vector<std::uint32_t>{4})), std::vector<std::uint32_t>{});
}

}  // namespace
}  // namespace velmor::platform
