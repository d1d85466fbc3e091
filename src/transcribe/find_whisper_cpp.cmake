# Finds an installed whisper.cpp (header and the whisper and ggml libraries) for the engine's
# adapter. Run as a script (cmake -P) with VELMOR_WITH_WHISPER_CPP on, it only does the search.
function(velmor_find_whisper_cpp)
  find_path(WHISPER_INCLUDE_DIR whisper.h)
  find_library(WHISPER_LIBRARY whisper)
  find_library(GGML_LIBRARY ggml)
  if(NOT WHISPER_INCLUDE_DIR OR NOT WHISPER_LIBRARY OR NOT GGML_LIBRARY)
    message(FATAL_ERROR "VELMOR_WITH_WHISPER_CPP is on, but whisper.cpp was not found (whisper.h: "
                        "${WHISPER_INCLUDE_DIR}, libwhisper: ${WHISPER_LIBRARY}, libggml: ${GGML_LIBRARY}). "
                        "Install whisper.cpp 1.8.3, or point WHISPER_INCLUDE_DIR, WHISPER_LIBRARY and "
                        "GGML_LIBRARY at it.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND VELMOR_WITH_WHISPER_CPP)
  velmor_find_whisper_cpp()
endif()
