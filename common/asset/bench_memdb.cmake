# The index benchmark (bench/memdb_bench.cpp); include from bench/CMakeLists.txt or the root.
if(TARGET benchmark::benchmark)
  add_executable(memdb_bench ${CMAKE_SOURCE_DIR}/bench/memdb_bench.cpp)
  target_include_directories(memdb_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(memdb_bench PRIVATE dirod_asset dirod_migrations dirod_cmd
                        benchmark::benchmark)
  target_compile_definitions(memdb_bench PRIVATE
                             DIROD_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
