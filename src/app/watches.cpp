#include "app/watches.h"

#include "mute/reader.h"
#include "platform/accessibility.h"
#include "platform/power.h"

namespace velmor::app {

std::shared_ptr<session::MuteReaderFactory> mute_readers(std::shared_ptr<const Clock> clock) {
  return std::make_shared<mute::Readers>(std::move(clock), [] { return platform::atspi_accessibility(); });
}

std::unique_ptr<power::PowerWatch> watch_power(std::shared_ptr<runtime::RuntimeHandle> handle,
                                               std::shared_ptr<ThreadPool> pool,
                                               std::shared_ptr<const Clock> clock) {
  return power::watch(power::runtime_sink(std::move(handle)), std::move(pool), std::move(clock),
                      [](platform::PowerCallback on_notice, platform::PowerFailure on_failure) {
                        return platform::logind_power_notices(std::move(on_notice), std::move(on_failure));
                      });
}

}  // namespace velmor::app
