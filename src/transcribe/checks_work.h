#pragma once
// The model checks and engine loads of this build, as the transcription worker asks for them.
#include <memory>

#include "transcribe/model_work.h"

namespace velmor::transcribe {

std::shared_ptr<ModelWork> checks_model_work();

}  // namespace velmor::transcribe
