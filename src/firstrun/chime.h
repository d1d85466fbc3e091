#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The test chime: a short WAV file played once by the desktop's sound player.
namespace velmor::firstrun {

inline constexpr int kChimeDelayMs = 1000;

// Starts `paplay` with the path as an argument of its own (no shell ever sees it), after 1000 ms when
// `delayed`, and answers the player's process id at once; the call source can then listen to that
// very process. A detached thread reaps the player. Nothing when it could not be started (logged).
std::optional<std::uint32_t> play_test_chime(const std::string& path, bool delayed);

// The same with the player's program named (tests use a stand-in).
std::optional<std::uint32_t> play_with(const std::string& player, const std::string& path, bool delayed);
// The player with these arguments, the path among them.
std::optional<std::uint32_t> play_with_args(const std::string& player, std::vector<std::string> args,
                                            bool delayed);

}  // namespace velmor::firstrun
