include(GoogleTest)

# vexa_module(<name> SOURCES ... DEPS ...): one static library per module, target vx_<name>.
function(vexa_module name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(vx_${name} STATIC ${A_SOURCES})
  add_library(vx::${name} ALIAS vx_${name})
  target_include_directories(vx_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vx_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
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
  # separate arguments), so the labels are set again from the discovered test list.
  list(LENGTH A_LABELS nlabels)
  if(nlabels GREATER 1)
    set(labelsFile ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labelsFile}
      "if(DEFINED ${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${A_LABELS}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labelsFile})
  endif()
endfunction()
