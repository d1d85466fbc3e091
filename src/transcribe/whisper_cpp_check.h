#pragma once
// The structure of a whisper.cpp model file, read before the library sees it: the library takes a
// file that is cut short for an empty "model for testing", traps on zero heads, aborts on an
// unknown storage type, allocates whatever a token length says, keeps the weight buffer of every
// file it refuses, and loads weights of a type its operations do not take (an all-f32 model), which
// then abort the program at its first pass, and ends the process on a header whose sizes are far
// from every released model's. Only a file that passes here reaches it.
#include <filesystem>
#include <optional>
#include <string>

namespace velmor::transcribe::whisper {

// What is wrong with the file (for the log; refusal_of gives the user's reason), or none when the
// library can load it.
std::optional<std::string> model_file_fault(const std::filesystem::path& model_file);

}  // namespace velmor::transcribe::whisper
