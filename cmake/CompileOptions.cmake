# Compile options shared by every target of the project.
add_library(quill_options INTERFACE)
target_compile_options(quill_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
target_compile_definitions(quill_options INTERFACE
  QT_NO_CAST_TO_ASCII QT_NO_URL_CAST_FROM_STRING
  QT_NO_CAST_FROM_BYTEARRAY QT_USE_QSTRINGBUILDER)

# The sanitizers of the checked builds and of the fuzz targets.
set(QUILL_SANITIZER_FLAGS
  -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

option(QUILL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(QUILL_SANITIZE)
  target_compile_options(quill_options INTERFACE ${QUILL_SANITIZER_FLAGS})
  target_link_options(quill_options INTERFACE ${QUILL_SANITIZER_FLAGS})
endif()
