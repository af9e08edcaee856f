include(GoogleTest)

# vexa_module(<name> SOURCES ... DEPS ...): one static library per module, target vx_<name>.
function(vexa_module name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(vx_${name} STATIC ${A_SOURCES})
  add_library(vx::${name} ALIAS vx_${name})
  target_include_directories(vx_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vx_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# Sanitizer runtime options for every test of the build, one "NAME=options" entry per variable
# (the tsan preset sets TSAN_OPTIONS). They go in front of what the variable already holds when
# the test runs, so options given on the command line win.
set(VEXA_SANITIZER_OPTIONS "" CACHE STRING "NAME=options entries put in front of each test's sanitizer variables")

# vexa_sanitizer_environment(<out>): VEXA_SANITIZER_OPTIONS as ENVIRONMENT_MODIFICATION values.
function(vexa_sanitizer_environment out)
  set(mods "")
  foreach(opt IN LISTS VEXA_SANITIZER_OPTIONS)
    if(NOT opt MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(.+)$")
      message(FATAL_ERROR "VEXA_SANITIZER_OPTIONS: '${opt}' is not NAME=options")
    endif()
    list(APPEND mods "${CMAKE_MATCH_1}=string_prepend:${CMAKE_MATCH_2}:")
  endforeach()
  set(${out} "${mods}" PARENT_SCOPE)
endfunction()

# vexa_test(<name> LABELS ... SOURCES ... DEPS ...): a GoogleTest binary whose cases are
# registered one by one with CTest, carrying the given labels.
function(vexa_test name)
  cmake_parse_arguments(A "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS;FIXTURES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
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
