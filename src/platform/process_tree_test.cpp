#include "platform/process_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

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

// A process table that changes between listings as a desktop's does: processes start and end,
// an ended one's children move to the reaper (at once, or only after the next listing, so that
// meanwhile they name a parent that is not listed), pids are taken again by new processes, and a
// process may end between the listing and the read of its parent. Sometimes the listing is not by
// pid or names a process twice. After each update the kept links answer what the table says.
TEST(ParentLinks, AnswersAsTheTableDoesWhileItChanges) {
  std::mt19937 random(49);
  auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random); };
  struct Process {
    std::uint64_t generation = 0;
    std::uint32_t parent = 0;
  };
  std::map<std::uint32_t, Process> table{{1, {1, 0}}};
  std::uint64_t generation = 2;
  std::set<std::uint32_t> orphaned_by;  // ended pids whose children still name them
  auto alive = [&] {
    auto at = table.begin();
    std::advance(at, pick(static_cast<std::uint32_t>(table.size())));
    return at->first;
  };
  auto end = [&](std::uint32_t pid, bool move_children) {
    table.erase(pid);
    for (auto& [child, p] : table) {
      if (p.parent == pid && move_children) p.parent = 1;
    }
    if (!move_children) orphaned_by.insert(pid);
  };
  auto read = [&](std::uint32_t pid) -> std::optional<std::uint32_t> {
    const auto found = table.find(pid);
    if (found == table.end()) return std::nullopt;
    return found->second.parent;
  };

  ParentLinks links;
  for (int round = 0; round < 600; ++round) {
    for (const auto pid : orphaned_by) {
      for (auto& [child, p] : table) {
        if (p.parent == pid) p.parent = 1;
      }
    }
    orphaned_by.clear();
    for (std::uint32_t change = 0, n = pick(6); change < n; ++change) {
      const std::uint32_t pid = 2 + pick(40);
      if (!table.contains(pid) && !orphaned_by.contains(pid)) {
        const auto parent = alive();
        table[pid] = {generation++, parent};
      } else if (table.contains(pid)) {
        end(pid, pick(4) != 0);
      }
    }
    Listing listing;
    for (const auto& [pid, p] : table) listing.push_back({pid, p.generation});
    if (pick(10) == 0) std::shuffle(listing.begin(), listing.end(), random);
    if (pick(10) == 0) listing.push_back(listing[pick(static_cast<std::uint32_t>(listing.size()))]);
    const bool raced = table.size() > 2 && pick(8) == 0;
    if (raced) {
      std::uint32_t pid = alive();
      if (pid != 1) end(pid, true);
    }
    links.update(listing, read);
    if (raced) continue;  // what was read then is answered right after the next listing

    std::vector<ProcessEntry> entries;
    for (const auto& [pid, p] : table) {
      entries.push_back({std::nullopt, pid, p.parent});
      ASSERT_EQ(links.parent(pid), p.parent) << "round " << round << ", pid " << pid;
    }
    for (int query = 0; query < 4; ++query) {
      std::vector<std::uint32_t> roots{pick(44)};
      if (pick(2) == 0) roots.push_back(pick(44));
      std::vector<std::uint32_t> want;
      for (const auto& p : descendants_in(entries, roots)) want.push_back(p.pid);
      std::sort(want.begin(), want.end());
      ASSERT_EQ(links.descendants(roots), want) << "round " << round;
    }
    // Listed again unchanged, only the links whose parent is not listed are read.
    std::size_t unsettled = 0;
    for (const auto& [pid, p] : table) unsettled += p.parent != 0 && !table.contains(p.parent);
    ASSERT_EQ(links.update(listing, read), unsettled) << "round " << round;
  }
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
