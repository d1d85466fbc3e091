# An install of another whisper.cpp version, as its package configuration announces it.
set(WHISPER_VERSION 1.8.3)
add_library(whisper INTERFACE IMPORTED)
