// libFuzzer target for the JSON reader: any input must be read or refused without a crash, and
// whatever is read must write and read back to the same thing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/json/testing/sample.h"

using namespace velmor::formats;

namespace {

template <class T>
void round_trip(std::string_view input) {
  auto first = read_record<T>(input);
  if (!first) {
    if (first.error().message.empty()) std::abort();
    return;
  }
  const std::string compact = write_compact(*first);
  auto again = read_record<T>(compact);
  if (!again || write_compact(*again) != compact) std::abort();
  const std::string pretty = write_pretty(*first);
  auto from_pretty = read_record<T>(pretty);
  if (!from_pretty || write_compact(*from_pretty) != compact) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto value = parse_value(input)) {
    const std::string compact = write_compact(*value);
    auto again = parse_value(compact);
    if (!again || !(*again == *value)) std::abort();
    (void)read_record<testing::Change>(*value);
    (void)read_enum_argument<Language>(*value);
  }
  round_trip<testing::Sample>(input);
  round_trip<testing::Update>(input);
  round_trip<testing::Change>(input);
  round_trip<std::vector<testing::Span>>(input);
  return 0;
}
