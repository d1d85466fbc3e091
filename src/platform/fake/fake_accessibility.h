#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility.h"

// An accessibility tree in memory. Tests build it, change labels while a reader runs, and count how
// often the tree was walked.
namespace velmor::platform::fake {

struct FakeNode {
  std::optional<std::string> name;
  std::optional<std::string> description;
  AccessibleRole role = AccessibleRole::other;
  bool role_fails = false;
  std::vector<std::shared_ptr<FakeNode>> children;
};

inline std::shared_ptr<FakeNode> node(std::optional<std::string> name,
                                      AccessibleRole role = AccessibleRole::other,
                                      std::vector<std::shared_ptr<FakeNode>> children = {}) {
  auto n = std::make_shared<FakeNode>();
  n->name = std::move(name);
  n->role = role;
  n->children = std::move(children);
  return n;
}

// What the tree is and how it was used; shared between the test and the reader thread.
struct FakeTree {
  std::mutex mutex;
  std::uint32_t pid = 0;
  std::vector<std::shared_ptr<FakeNode>> windows;
  std::optional<std::string> connect_error;
  int connects = 0;
  int walks = 0;          // calls of windows()
  int cached_reads = 0;   // names read during walks
  int current_reads = 0;  // names read live
  int current_description_reads = 0;
};

class FakeElement final : public AccessibleElement {
 public:
  FakeElement(std::shared_ptr<FakeTree> tree, std::shared_ptr<FakeNode> node)
      : tree_(std::move(tree)), node_(std::move(node)) {}
  std::optional<std::string> name() override {
    std::lock_guard lock(tree_->mutex);
    ++tree_->cached_reads;
    return node_->name;
  }
  std::optional<std::string> description() override {
    std::lock_guard lock(tree_->mutex);
    return node_->description;
  }
  Result<AccessibleRole, std::string> role() override {
    std::lock_guard lock(tree_->mutex);
    if (node_->role_fails) return unexpected(std::string("no role"));
    return node_->role;
  }
  std::vector<std::unique_ptr<AccessibleElement>> children() override {
    std::lock_guard lock(tree_->mutex);
    std::vector<std::unique_ptr<AccessibleElement>> out;
    for (const auto& child : node_->children) out.push_back(std::make_unique<FakeElement>(tree_, child));
    return out;
  }
  std::optional<std::string> current_name() override {
    std::lock_guard lock(tree_->mutex);
    ++tree_->current_reads;
    return node_->name;
  }
  std::optional<std::string> current_description() override {
    std::lock_guard lock(tree_->mutex);
    ++tree_->current_description_reads;
    return node_->description;
  }

 private:
  std::shared_ptr<FakeTree> tree_;
  std::shared_ptr<FakeNode> node_;
};

class FakeAccessibility final : public Accessibility {
 public:
  explicit FakeAccessibility(std::shared_ptr<FakeTree> tree) : tree_(std::move(tree)) {}
  Result<void, std::string> connect() override {
    std::lock_guard lock(tree_->mutex);
    ++tree_->connects;
    if (tree_->connect_error) return unexpected(*tree_->connect_error);
    return {};
  }
  std::vector<std::unique_ptr<AccessibleElement>> windows(std::uint32_t pid) override {
    std::lock_guard lock(tree_->mutex);
    ++tree_->walks;
    std::vector<std::unique_ptr<AccessibleElement>> out;
    if (pid != tree_->pid) return out;
    for (const auto& window : tree_->windows) out.push_back(std::make_unique<FakeElement>(tree_, window));
    return out;
  }

 private:
  std::shared_ptr<FakeTree> tree_;
};

}  // namespace velmor::platform::fake
