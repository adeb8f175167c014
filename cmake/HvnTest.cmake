# hvn_test(NAME name SOURCES ... LIBS ... [LABELS ...] [FIXTURES ...] [ENV ...])
# One GoogleTest executable registered as one CTest test.
function(hvn_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;FIXTURES;ENV" ${ARGN})
  if(HVN_TEST_LABEL_FILTER AND NOT HVN_TEST_LABEL_FILTER IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${T_NAME} PRIVATE ${HVN_TEST_CODE_OPTIONS})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_color=no)
  set_property(GLOBAL APPEND PROPERTY HVN_TEST_TARGETS ${T_NAME})
  set(env "HVN_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "HVN_BINARY_DIR=${PROJECT_BINARY_DIR}" ${T_ENV})
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${env}")
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_FIXTURES)
    set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  if(T_TIMEOUT)
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()

# hvn_fuzz_target(NAME name SOURCES ... LIBS ... DEFINITIONS ... CORPUS dir)
# With HVN_FUZZ (clang): a libFuzzer executable `name`. Otherwise: the saved corpus is
# replayed through the same entry point as an ordinary test `name_corpus`.
# The fuzzer steers only by code built with -fsanitize=fuzzer(-no-link): a target lists the
# parser's own sources, or links a library that is built so under HVN_FUZZ.
function(hvn_fuzz_target)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  if(HVN_FUZZ)
    set(target ${F_NAME})
    add_executable(${target} ${F_SOURCES})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  elseif(HVN_TESTS AND NOT HVN_TEST_LABEL_FILTER)
    set(target ${F_NAME}_corpus)
    add_executable(${target} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    add_test(NAME ${target} COMMAND ${target} ${F_CORPUS})
  else()
    return()
  endif()
  target_link_libraries(${target} PRIVATE ${F_LIBS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src
                                               ${PROJECT_SOURCE_DIR}/src/libraries
                                               ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE ${F_DEFINITIONS})
endfunction()

# In a unity build each batch file includes our sources, which clang-tidy (run over such a
# build's compile commands by make test) would take for suspicious includes of .cpp files.
function(hvn_mark_unity_includes dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      set_property(TARGET ${target} PROPERTY UNITY_BUILD_CODE_BEFORE_INCLUDE
                                             "// NOLINTNEXTLINE(bugprone-suspicious-include)")
    endif()
  endforeach()
  get_property(folders DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(folder ${folders})
    hvn_mark_unity_includes(${folder})
  endforeach()
endfunction()

# Adds the named folders, relative to the current source folder. A folder that is named but
# missing, or has no CMakeLists.txt, stops the configuration: a silent skip would leave its
# code or its tests out of the build without anyone noticing.
function(hvn_add_folders)
  foreach(dir ${ARGN})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${dir} has no CMakeLists.txt")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()
