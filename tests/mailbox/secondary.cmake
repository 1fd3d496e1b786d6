# Tests of the mailbox's secondary windows: the arrival-sound dialog, the
# About box with the pictures, and the help window. Included from this
# folder's CMakeLists.txt.
quill_add_test(tst_secondary_sound
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_secondary_sound.cpp
  LIBS qub_core quill_testsupport Qt6::Test
  LABELS window)

quill_add_test(tst_secondary_about
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_secondary_about.cpp
  LIBS qub_core quill_testsupport Qt6::Test
  LABELS window)

quill_add_test(tst_secondary_help
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_secondary_help.cpp
  LIBS qub_core quill_testsupport Qt6::Test
  LABELS window)
# Reads the help file that the build puts beside the programs.
target_compile_definitions(tst_secondary_help PRIVATE
  QUB_HLP_PATH="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/QUB.HLP")
