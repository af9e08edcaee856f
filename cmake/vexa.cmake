include(GoogleTest)

# Unity batches: a target's C++ sources are compiled a few at a time, each batch one translation
# unit, so the heavy headers (nlohmann/json, fmt, yaml-cpp, GoogleTest, cpp-httplib) are parsed
# and their templates instantiated once per batch instead of once per file. The batch files name
# their sources relative to the tree, so the compiler cache shares them between build folders and
# clones. A source can opt out with the source property VEXA_NO_UNITY.
option(VEXA_UNITY "Compile each target's sources in batches" ON)
# An unoptimised build (Debug: the sanitizer presets) spends its compile time on parsing and
# instantiating rather than optimising, so twice the batch saves more there: user CPU of vx_node
# and core_test with the ASan flags, 54.1 s and 62.4 s in batches of 8, 46.3 s and 48.9 s in 16.
# Optimised builds keep 8.
set(vexa_unity_batch_help "Sources per unity batch; empty: 16 in Debug builds, 8 otherwise")
get_property(vexa_unity_batch_old CACHE VEXA_UNITY_BATCH PROPERTY HELPSTRING)
if(vexa_unity_batch_old STREQUAL "Sources per unity batch")
  # Written by an older tree as a fixed 8: let the build type choose again.
  unset(VEXA_UNITY_BATCH CACHE)
endif()
set(VEXA_UNITY_BATCH "" CACHE STRING "${vexa_unity_batch_help}")
if(VEXA_UNITY_BATCH)
  set(vexa_unity_batch ${VEXA_UNITY_BATCH})
elseif(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(vexa_unity_batch 16)
else()
  set(vexa_unity_batch 8)
endif()

function(vexa_unity target)
  if(NOT VEXA_UNITY)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(srcDir ${target} SOURCE_DIR)
  set(batchable "")
  foreach(src IN LISTS srcs)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${srcDir} NORMALIZE OUTPUT_VARIABLE abs)
    get_source_file_property(optOut ${abs} VEXA_NO_UNITY)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${abs} NORMALIZE inTree)
    if(optOut OR NOT inTree OR NOT EXISTS ${abs})
      continue()
    endif()
    list(APPEND batchable ${abs})
  endforeach()
  list(LENGTH batchable count)
  if(count LESS 2)
    return()
  endif()
  list(SORT batchable)
  set(batch 0)
  set(inBatch 0)
  set(content "")
  set(outputs "")
  foreach(abs IN LISTS batchable)
    cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR inBatch "${inBatch} + 1")
    if(inBatch EQUAL vexa_unity_batch)
      set(out ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${batch}.cpp)
      file(CONFIGURE OUTPUT ${out} CONTENT "// Generated unity batch of ${target}.\n${content}")
      list(APPEND outputs ${out})
      math(EXPR batch "${batch} + 1")
      set(inBatch 0)
      set(content "")
    endif()
  endforeach()
  if(inBatch GREATER 0)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${batch}.cpp)
    file(CONFIGURE OUTPUT ${out} CONTENT "// Generated unity batch of ${target}.\n${content}")
    list(APPEND outputs ${out})
  endif()
  # The sources stay listed (for dependencies and editors) but are compiled only through a batch.
  set_source_files_properties(${batchable} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${outputs})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  # GCC takes every source of a batch for a header and warns when a type of the file (a test
  # fixture derived in the anonymous namespace, say) reaches one with internal linkage; inside
  # one translation unit that is harmless.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# vexa_module(<name> SOURCES ... DEPS ...): one static library per module, target vx_<name>.
# The program stays resident and mostly waits, so optimised builds compile its code for size: a
# third less code, and about 1 MB less resident at "RUN", for 4 to 13 % more CPU time in the
# compute-bound benchmarks (template rendering, log encoding). Test programs have their own
# options below.
set(VEXA_PRODUCT_COMPILE_OPTIONS "-Os" CACHE STRING
    "Options added to the program and its libraries in optimised builds")
# vexa_product_options(<target>): those options on one of the program's own targets.
function(vexa_product_options target)
  if(VEXA_PRODUCT_COMPILE_OPTIONS AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE ${VEXA_PRODUCT_COMPILE_OPTIONS})
  endif()
endfunction()

function(vexa_module name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(vx_${name} STATIC ${A_SOURCES})
  add_library(vx::${name} ALIAS vx_${name})
  target_include_directories(vx_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vx_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  vexa_product_options(vx_${name})
  vexa_unity(vx_${name})
endfunction()

# Sanitizer runtime options for every test of the build, one "NAME=options" entry per variable
# (the tsan preset sets TSAN_OPTIONS). They go in front of what the variable already holds when
# the test runs, so options given on the command line win.
# Test programs are compiled for compile time, not speed: in an optimised build (-O2 -g) most of
# their compile time goes to optimising and describing GoogleTest's and GoogleMock's templates,
# and nothing a test checks depends on it. The libraries under test are the program's own, built
# as it ships (VEXA_PRODUCT_COMPILE_OPTIONS above).
set(VEXA_TEST_COMPILE_OPTIONS "-O1;-g1" CACHE STRING
    "Options added to the test programs of optimised builds")
# The same for every target of a folder of test support (stand-ins, fuzz replays).
macro(vexa_test_folder_options)
  if(VEXA_TEST_COMPILE_OPTIONS AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    add_compile_options(${VEXA_TEST_COMPILE_OPTIONS})
  endif()
endmacro()

set(VEXA_SANITIZER_OPTIONS "" CACHE STRING "NAME=options entries put in front of each test's sanitizer variables")

# vexa_sanitizer_environment(<out> [TSAN_SUPPRESSIONS <file>]): VEXA_SANITIZER_OPTIONS as
# ENVIRONMENT_MODIFICATION values, with ThreadSanitizer's suppressions (tests/tsan.supp unless
# another file, which must include those, is named).
function(vexa_sanitizer_environment out)
  cmake_parse_arguments(A "" "TSAN_SUPPRESSIONS" "" ${ARGN})
  if(NOT A_TSAN_SUPPRESSIONS)
    set(A_TSAN_SUPPRESSIONS ${PROJECT_SOURCE_DIR}/tests/tsan.supp)
  endif()
  set(mods "")
  foreach(opt IN LISTS VEXA_SANITIZER_OPTIONS)
    if(NOT opt MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(.+)$")
      message(FATAL_ERROR "VEXA_SANITIZER_OPTIONS: '${opt}' is not NAME=options")
    endif()
    list(APPEND mods "${CMAKE_MATCH_1}=string_prepend:${CMAKE_MATCH_2}:")
  endforeach()
  # ThreadSanitizer reads one suppressions file, the last one named: appended, so that a test's
  # own file, set after these, is the one read.
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
    list(APPEND mods "TSAN_OPTIONS=string_append::suppressions=${A_TSAN_SUPPRESSIONS}")
  endif()
  set(${out} "${mods}" PARENT_SCOPE)
endfunction()

# vexa_test(<name> LABELS ... SOURCES ... DEPS ...): a GoogleTest binary whose cases are
# registered one by one with CTest, carrying the given labels.
function(vexa_test name)
  cmake_parse_arguments(A "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS;FIXTURES" ${ARGN})
  set(registered ON)
  if("integration" IN_LIST A_LABELS AND NOT VEXA_BUILD_INTEGRATION_TESTS)
    set(registered OFF)
  endif()
  if(registered)
    add_executable(${name} ${A_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(VEXA_TEST_COMPILE_OPTIONS AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${name} PRIVATE ${VEXA_TEST_COMPILE_OPTIONS})
  endif()
  vexa_unity(${name})
  if(NOT registered)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(GET A_LABELS 0 firstLabel)
    list(APPEND props LABELS "${firstLabel}")
  endif()
  if(A_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED "${A_FIXTURES}")
  endif()
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ${props}
    DISCOVERY_TIMEOUT 60)
  # Test properties given through discovery lose list values (several labels collapse into
  # separate arguments), so the labels and the sanitizer environment are set from the
  # discovered test list.
  list(LENGTH A_LABELS nlabels)
  vexa_sanitizer_environment(envMods)
  set(later "")
  if(nlabels GREATER 1)
    string(APPEND later "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${A_LABELS}\")\n")
  endif()
  if(envMods)
    string(APPEND later
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT_MODIFICATION \"${envMods}\")\n")
  endif()
  if(later)
    set(laterFile ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
    file(WRITE ${laterFile} "if(DEFINED ${name}_TESTS)\n${later}endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${laterFile})
  endif()
endfunction()

# Paths a test needs (programs of the build, files of the tree) reach it at run time, never as
# compile definitions: an object that names no folder of the build or the clone is the same in
# every clone, so the compiler cache shares it. Tests and benchmarks read them through
# tests/test_env.hpp (vexa::test::Path).
#
# vexa_test_environment(<target> NAME=value ...): environment variables CTest sets for every
# test of the GoogleTest program <target> (made by vexa_test). Values may hold generator
# expressions ($<TARGET_FILE:...>); several calls add up.
function(vexa_test_environment target)
  vexa_path_entries(${target} VEXA_TEST_ENVIRONMENT ${ARGN})
  get_target_property(written ${target} VEXA_TEST_ENVIRONMENT_FILE)
  if(written)
    return()
  endif()
  # Discovered tests take properties only after discovery, from a file CTest includes then.
  set(envFile ${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake)
  file(GENERATE OUTPUT ${envFile} CONTENT "if(DEFINED ${target}_TESTS)
  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT \"$<GENEX_EVAL:$<TARGET_PROPERTY:${target},VEXA_TEST_ENVIRONMENT>>\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${envFile})
  set_property(TARGET ${target} PROPERTY VEXA_TEST_ENVIRONMENT_FILE ${envFile})
endfunction()

# vexa_program_paths(<target> NAME=value ...): the same for a program run by hand (benchmarks,
# the fault suite): written to <program>.paths beside it, read when the variable is not set.
function(vexa_program_paths target)
  vexa_path_entries(${target} VEXA_PROGRAM_PATHS ${ARGN})
  get_target_property(written ${target} VEXA_PROGRAM_PATHS_FILE)
  if(written)
    return()
  endif()
  file(GENERATE OUTPUT $<TARGET_FILE:${target}>.paths
       CONTENT "$<JOIN:$<GENEX_EVAL:$<TARGET_PROPERTY:${target},VEXA_PROGRAM_PATHS>>,\n>\n")
  set_property(TARGET ${target} PROPERTY VEXA_PROGRAM_PATHS_FILE ON)
endfunction()

# vexa_path_entries(<target> <property> NAME=value ...): checks the entries and adds them to the
# target's property.
function(vexa_path_entries target property)
  foreach(entry IN LISTS ARGN)
    if(NOT entry MATCHES "^[A-Za-z_][A-Za-z0-9_]*=.")
      message(FATAL_ERROR "${target}: '${entry}' is not NAME=value")
    endif()
    set_property(TARGET ${target} APPEND PROPERTY ${property} "${entry}")
  endforeach()
endfunction()
