#include "util/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace velmor {
namespace {

// The test program's own resident pages from /proc/self/smaps: those that are the file's (read-only
// and never written) and those it wrote (relocated constants, data), in kB.
struct OwnPages {
  long file_kb = 0;
  long written_kb = 0;
};

OwnPages own_pages() {
  std::string exe(4096, '\0');
  const auto length = readlink("/proc/self/exe", exe.data(), exe.size());
  exe.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  std::ifstream smaps("/proc/self/smaps");
  OwnPages out;
  bool own = false;
  bool writable = false;
  long rss = 0;
  std::string line;
  auto close_mapping = [&](long anonymous) {
    if (!own) return;
    if (anonymous == 0 && !writable) out.file_kb += rss;
    out.written_kb += anonymous;
  };
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string head;
    fields >> head;
    if (head == "Rss:") {
      fields >> rss;
    } else if (head == "Anonymous:") {
      long anonymous = 0;
      fields >> anonymous;
      close_mapping(anonymous);
    } else if (head.find('-') != std::string::npos && head.back() != ':') {
      std::string perms, offset, device, inode, path;
      fields >> perms >> offset >> device >> inode >> path;
      own = path == exe;
      writable = perms.find('w') != std::string::npos;
      rss = 0;
    }
  }
  return out;
}

int next_value() {
  static int value = 41;
  return ++value;
}

TEST(ReleaseStartUpMemory, DropsTheProgramsCodeAndKeepsWhatItWrote) {
  const OwnPages before = own_pages();
  ASSERT_GT(before.file_kb, 0);
  ASSERT_GT(before.written_kb, 0);  // at least the relocated constants
  release_start_up_memory();
  const OwnPages after = own_pages();
  EXPECT_LT(after.file_kb, before.file_kb);
  // Relocated pointers and data were the program's own copies; losing them would have sent the
  // calls below into the file's unrelocated bytes.
  EXPECT_GE(after.written_kb, before.written_kb);
  EXPECT_EQ(next_value(), 42);
  std::ostringstream text;
  text << "still " << 1.5;
  EXPECT_EQ(text.str(), "still 1.5");
}

}  // namespace
}  // namespace velmor
