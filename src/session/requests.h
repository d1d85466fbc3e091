#pragma once
// The two device API bodies that the recording side builds from its facts.
#include "formats/device_api.h"
