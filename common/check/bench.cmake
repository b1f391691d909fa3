# The consistency check over a large library (bench/ccheck_bench.cpp); never run by ctest.
add_executable(ccheck_bench ${CMAKE_SOURCE_DIR}/bench/ccheck_bench.cpp)
target_link_libraries(ccheck_bench PRIVATE dirod_check OpenSSL::Crypto Threads::Threads)
