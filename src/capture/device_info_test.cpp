#include "capture/device_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

namespace velmor::capture {
namespace {

class DeviceInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    release_ = std::filesystem::temp_directory_path() / ("velmor-os-release-" + std::to_string(::getpid()));
    write_release("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
  }
  void TearDown() override { std::filesystem::remove(release_); }
  void write_release(const std::string& text) { std::ofstream(release_) << text; }

  DeviceSources sources() {
    DeviceSources s;
    s.env = [this](const std::string& name) -> std::optional<std::string> {
      auto found = env_.find(name);
      if (found == env_.end()) return std::nullopt;
      return found->second;
    };
    s.host_name = [this] { return host_; };
    s.kernel_release = [this] { return kernel_; };
    s.os_release = release_;
    return s;
  }

  std::filesystem::path release_;
  std::map<std::string, std::string> env_;
  std::optional<std::string> host_ = "studio-pc";
  std::optional<std::string> kernel_ = "6.1.0-18-amd64";
};

TEST_F(DeviceInfoTest, NameFromComputerNameElseHostElseDefault) {
  struct Case {
    std::optional<std::string> computer_name;
    std::optional<std::string> host;
    std::string want;
  };
  const Case cases[] = {
      {" Reception ", "studio-pc", "Reception"},
      {std::nullopt, "studio-pc", "studio-pc"},
      {"  \t", "studio-pc", "studio-pc"},
      {std::nullopt, std::nullopt, "This computer"},
      {"", " \t ", "This computer"},
  };
  for (const auto& c : cases) {
    env_.clear();
    if (c.computer_name) env_["COMPUTERNAME"] = *c.computer_name;
    host_ = c.host;
    EXPECT_EQ(device_info("0.1.0", sources()).name, c.want) << c.computer_name.value_or("-");
  }
}

TEST_F(DeviceInfoTest, SystemInOneLine) {
  auto device = device_info("0.1.0", sources());
  EXPECT_EQ(device.os_version, "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64");
  EXPECT_EQ(device.app_version, "0.1.0");
  EXPECT_EQ(device.platform, formats::Platform::windows);

  kernel_ = std::nullopt;
  EXPECT_EQ(device_info("0.1.0", sources()).os_version, "Debian GNU/Linux 12 (bookworm)");
  write_release("ID=debian\n");
  EXPECT_EQ(device_info("0.1.0", sources()).os_version, "unknown");
  kernel_ = "6.1.0\nsecond line";
  EXPECT_EQ(device_info("0.1.0", sources()).os_version, "Linux 6.1.0");
  // The real system answers something in one line.
  auto real = device_info("0.1.0");
  EXPECT_FALSE(real.os_version.empty());
  EXPECT_EQ(real.os_version.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace velmor::capture
