#pragma once
// What a scenario that transcribes on this computer starts from, in one place for every scenario:
// a tiny WhisperKit model folder in the Hugging Face cache of the test's HOME, state.json saying
// "this computer" with that model in use and its check passed, and the account's settings at the
// devserver asking for transcripts on this computer in English. The stand-in speech program
// (pocketsphinx behind the Core ML helper's protocol) does the listening.
#include <filesystem>
#include <optional>
#include <string>

namespace velmor::e2e {

// Why this computer cannot transcribe (the program's own reason, "needs_memory" say), or none.
std::optional<std::string> transcription_unqualified();

// The built stand-in speech program, for VELMOR_COREML_HELPER.
std::filesystem::path speech_helper_program();

struct SeededTranscription {
  std::filesystem::path model_folder;
  std::string model_identity;  // "coreml-…", as the model search names the folder
};

// Writes the model folder below `home` and state.json in `data_dir`/transcribe; answers nothing
// (with `failure` set) when something could not be written.
std::optional<SeededTranscription> seed_device_transcription(const std::filesystem::path& home,
                                                             const std::filesystem::path& data_dir,
                                                             std::string* failure = nullptr);

// The program's own downloaded model, whisper.cpp's: `model_file` copied into the models folder of
// `data_dir`/transcribe under its own file name, and state.json saying "this computer" with the
// check of that file passed. The program is then started with that file as its download source.
// Answers the file's SHA-256 (nothing, with `failure` set, when something could not be written).
std::optional<std::string> seed_whisper_transcription(const std::filesystem::path& data_dir,
                                                      const std::filesystem::path& model_file,
                                                      std::string* failure = nullptr);

// The account's settings at the devserver on 127.0.0.1:`port`: `deviceTranscription` true and
// `expectedLanguages` ["en"].
bool seed_account_settings(int port, std::string* failure = nullptr);

}  // namespace velmor::e2e
