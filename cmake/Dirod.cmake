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
  if(NOT DIROD_SANITIZE)
    # At the end of this folder, when the package's CMakeLists.txt has set all it sets (the
    # name is put in now: a deferred call reads its variables when it runs).
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _dirod_sanitized_library dirod_${name})")
  endif()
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

# ---- the daemon under the sanitizers, in the same tree ----------------------------------------
#
# Every library made by dirod_library gets an instrumented copy, dirod_X_asan: the same sources,
# include folders, definitions, options and links (the links to dirod_* libraries turned to their
# copies where there is one), compiled with AddressSanitizer and UndefinedBehaviorSanitizer.
# dirod_sanitized_copy makes the daemon's copy from them, so both daemons come from one
# configure step and one build. The copies are left out of the default build and built on
# request (their target names) only. Libraries made otherwise (the embedded schema, made at
# build time) are linked as they are. In a tree configured with DIROD_SANITIZE, which is
# instrumented as a whole, no copies are made. -O1 with line tables only: fast enough to run the
# whole end-to-end suite, a stack trace with files and lines, and less than half the compile
# time of the tree's own -O2 -g.
set(DIROD_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -O1 -g1)

function(_dirod_copy_properties from to)
  foreach(_p INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES COMPILE_DEFINITIONS
             INTERFACE_COMPILE_DEFINITIONS COMPILE_OPTIONS INTERFACE_COMPILE_OPTIONS
             COMPILE_FEATURES INTERFACE_COMPILE_FEATURES LINK_OPTIONS INTERFACE_LINK_OPTIONS)
    get_target_property(_v ${from} ${_p})
    if(_v)
      set_property(TARGET ${to} APPEND PROPERTY ${_p} ${_v})
    endif()
  endforeach()
endfunction()

# `out`: the link items of `target` with each dirod_* library replaced by its copy, when it has
# one (decided when the build is generated: the copy may be made in a later folder).
function(_dirod_sanitized_links target out)
  get_target_property(_links ${target} LINK_LIBRARIES)
  set(_mapped "")
  foreach(_l IN LISTS _links)
    if(_l MATCHES "^dirod_[A-Za-z0-9_]+$")
      set(_l "$<IF:$<TARGET_EXISTS:${_l}_asan>,${_l}_asan,${_l}>")
    endif()
    list(APPEND _mapped "${_l}")
  endforeach()
  set(${out} "${_mapped}" PARENT_SCOPE)
endfunction()

function(_dirod_sanitized_library lib)
  get_target_property(_srcs ${lib} SOURCES)
  add_library(${lib}_asan STATIC EXCLUDE_FROM_ALL ${_srcs})
  _dirod_copy_properties(${lib} ${lib}_asan)
  target_compile_options(${lib}_asan PRIVATE ${DIROD_SANITIZER_FLAGS})
  _dirod_sanitized_links(${lib} _mapped)
  target_link_libraries(${lib}_asan PUBLIC ${_mapped})
endfunction()

# dirod_sanitized_copy(TARGET NAME)
#   NAME: executable TARGET built under the sanitizers, next to it in the build tree. Call it
#   after TARGET's folder has been added; TARGET's links must be visible where it is called.
function(dirod_sanitized_copy target name)
  get_target_property(_dir ${target} SOURCE_DIR)
  get_target_property(_srcs ${target} SOURCES)
  set(_abs "")
  foreach(_s IN LISTS _srcs)
    if(NOT IS_ABSOLUTE ${_s})
      set(_s ${_dir}/${_s})
    endif()
    list(APPEND _abs ${_s})
  endforeach()
  add_executable(${name} EXCLUDE_FROM_ALL ${_abs})
  _dirod_copy_properties(${target} ${name})
  target_compile_options(${name} PRIVATE ${DIROD_SANITIZER_FLAGS})
  target_link_options(${name} PRIVATE -fsanitize=address,undefined)
  _dirod_sanitized_links(${target} _mapped)
  target_link_libraries(${name} PRIVATE ${_mapped})
  get_target_property(_out ${target} BINARY_DIR)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${_out})
endfunction()
