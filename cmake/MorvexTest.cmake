# The sanitizer build's environment for a test, also for tests that are scripts: leaks
# inside Qt's and Samba's own libraries, listed and explained in the file. Those
# libraries have no frame pointers: the slow unwinder gives the whole allocating stack,
# which the suppressions need to tell a library's leak from ours.
function(morvex_sanitizer_environment name)
  if(MORVEX_SANITIZE)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/reliability/lsan-suppressions.txt:print_suppressions=0"
      "ASAN_OPTIONS=fast_unwind_on_malloc=0")
  endif()
endfunction()

# morvex_add_test(NAME source... [LIBS lib...] [TIMEOUT seconds] [LABELS label...])
# Every test runs offscreen and gets a generous time limit that only catches hangs.
function(morvex_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE morvex_worker Qt5::Test ${T_LIBS})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;MORVEX_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR};MORVEX_HISTORY=${CMAKE_BINARY_DIR}/test-history/${name}.sqlite")
  morvex_sanitizer_environment(${name})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
