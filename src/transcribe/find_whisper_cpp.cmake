# Finds the installed whisper.cpp for the speech engine's adapter: its package configuration brings
# the imported target `whisper` with ggml, its CPU backend and OpenMP. scripts/install-deps builds
# the pinned version into the user's cache and links it at VELMOR_WHISPER_CPP_PREFIX.
set(VELMOR_WHISPER_CPP_VERSION 1.9.1)

function(velmor_find_whisper_cpp)
  # The library's version file has a name that find_package never reads, so a version argument
  # would always fail: the version is checked by hand below. Its package configuration looks for
  # ggml through a variable it never sets, so ggml is found through the prefix path.
  list(PREPEND CMAKE_PREFIX_PATH ${VELMOR_WHISPER_CPP_PREFIX})
  find_package(whisper CONFIG QUIET)
  if(NOT whisper_FOUND OR NOT TARGET whisper)
    message(FATAL_ERROR "VELMOR_WITH_WHISPER_CPP is on, but whisper.cpp was not found (looked in "
                        "${VELMOR_WHISPER_CPP_PREFIX}). Run scripts/install-deps, point "
                        "VELMOR_WHISPER_CPP_PREFIX at an install of whisper.cpp ${VELMOR_WHISPER_CPP_VERSION}, "
                        "or configure with -DVELMOR_WITH_WHISPER_CPP=OFF to build without the engine.")
  endif()
  if(NOT WHISPER_VERSION STREQUAL VELMOR_WHISPER_CPP_VERSION)
    message(FATAL_ERROR "whisper.cpp ${WHISPER_VERSION} was found in ${whisper_DIR}, but this program is "
                        "built against whisper.cpp ${VELMOR_WHISPER_CPP_VERSION} only. Run "
                        "scripts/install-deps, or point VELMOR_WHISPER_CPP_PREFIX at an install of "
                        "${VELMOR_WHISPER_CPP_VERSION}.")
  endif()
endfunction()
