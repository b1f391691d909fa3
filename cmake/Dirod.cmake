# dirod_library(NAME SOURCES a.cpp ... [DEPS lib ...])
#   One static library per package folder, named dirod_NAME; the repository root is the
#   include root, so headers are included as "common/<pkg>/<pkg>.h".
#   A source that is not there ends the configure step with its path: a package is built whole
#   or the build stops, never left out quietly.
function(_dirod_check_sources what)
  if(NOT ARGN)
    message(FATAL_ERROR "${what}: no sources given")
  endif()
  foreach(_s IN LISTS ARGN)
    if(NOT IS_ABSOLUTE ${_s})
      set(_s ${CMAKE_CURRENT_SOURCE_DIR}/${_s})
    endif()
    if(NOT EXISTS ${_s})
      message(FATAL_ERROR "${what}: source ${_s} is missing")
    endif()
  endforeach()
endfunction()

function(dirod_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  _dirod_check_sources(dirod_${name} ${A_SOURCES})
  add_library(dirod_${name} STATIC ${A_SOURCES})
  target_include_directories(dirod_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(dirod_${name} PUBLIC ${A_DEPS})
endfunction()

# dirod_test(NAME SOURCES a_test.cpp ... [LIBS lib ...])
#   A GoogleTest binary registered with ctest under its name; a missing source ends the
#   configure step like a library's.
function(dirod_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  _dirod_check_sources(${name} ${A_SOURCES})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  # Time layouts must be checked away from UTC.
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "TZ=Asia/Kolkata")
endfunction()
