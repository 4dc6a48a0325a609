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

# The headers every test compiles, compiled once for all of them (a test's own file then
# costs about its own lines). The test programs share its compile options: each links the
# same Qt modules, so that the same macros are defined where the headers are read.
function(morvex_test_headers)
  # The engine tests' recorder of a worker's events (the network fixture's too).
  add_library(morvex_runrecorder STATIC ${PROJECT_SOURCE_DIR}/tests/runrecorder.cpp ${PROJECT_SOURCE_DIR}/tests/runrecorder.h)
  target_include_directories(morvex_runrecorder PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(morvex_runrecorder PUBLIC morvex_worker)
  add_library(morvex_testmain STATIC ${PROJECT_SOURCE_DIR}/tests/testmain.cpp ${PROJECT_SOURCE_DIR}/tests/testmain.h
            ${PROJECT_SOURCE_DIR}/tests/timing.cpp ${PROJECT_SOURCE_DIR}/tests/timing.h)
  target_include_directories(morvex_testmain PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(morvex_testmain PUBLIC morvex_worker morvex_runrecorder Qt5::Test Qt5::Widgets Qt5::Network)
  target_precompile_headers(morvex_testmain PRIVATE <QtTest> <QApplication> <QProcess> <QTemporaryDir> <QJsonArray>
                            <QJsonDocument> <QJsonObject> <QTcpSocket> <QUdpSocket>)
endfunction()

# Where the tests that run morvex-cli keep every JSON line it printed, one file a test
# (MORVEX_JSON_LOG), for the schema test that runs after them (tests/CMakeLists.txt).
set(MORVEX_JSON_LINES ${CMAKE_BINARY_DIR}/json-lines)
file(MAKE_DIRECTORY ${MORVEX_JSON_LINES})

# morvex_add_test(NAME source... [LIBS lib...] [TIMEOUT seconds] [LABELS label...] [COST seconds])
# The tests of one folder are one program, morvex-tests-FOLDER (one link and one code
# generation step for the folder, not one for each test); CTest runs each test as that
# program with the test's name first. Every test runs offscreen and gets a generous time
# limit that only catches hangs. COST, about the seconds it runs, lets tests that run side
# by side start with the longest (a fresh build has no times of earlier runs).
function(morvex_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT;COST" "LIBS;LABELS" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(program morvex-tests-${folder})
  if(NOT TARGET ${program})
    add_executable(${program})
    target_link_libraries(${program} PRIVATE morvex_testmain)
    target_precompile_headers(${program} REUSE_FROM morvex_testmain)
  endif()
  target_sources(${program} PRIVATE ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${program} PRIVATE ${T_LIBS})
  add_test(NAME ${name} COMMAND ${program} ${name})
  set_property(GLOBAL APPEND PROPERTY MORVEX_TESTS ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;MORVEX_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR};MORVEX_HISTORY=${CMAKE_BINARY_DIR}/test-history/${name}.sqlite;MORVEX_JSON_LOG=${MORVEX_JSON_LINES}/${name}.jsonl")
  morvex_sanitizer_environment(${name})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_COST)
    set_tests_properties(${name} PROPERTIES COST ${T_COST})
  endif()
endfunction()
