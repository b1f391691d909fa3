# dirod_library(NAME SOURCES a.cpp ... [DEPS lib ...])
#   One static library per package folder, named dirod_NAME; the repository root is the
#   include root, so headers are included as "common/<pkg>/<pkg>.h".
function(dirod_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(dirod_${name} STATIC ${A_SOURCES})
  target_include_directories(dirod_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(dirod_${name} PUBLIC ${A_DEPS})
endfunction()

# dirod_test(NAME SOURCES a_test.cpp ... [LIBS lib ...])
#   A GoogleTest binary registered with ctest under its name.
function(dirod_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  # Time layouts must be checked away from UTC.
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "TZ=Asia/Kolkata")
endfunction()
