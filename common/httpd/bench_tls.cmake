# The HTTPS upload benchmark (bench/https_upload_bench.cpp): plain TCP against TLS.
add_executable(https_upload_bench ${CMAKE_SOURCE_DIR}/bench/https_upload_bench.cpp)
target_link_libraries(https_upload_bench PRIVATE dirod_httpd dirod_cert)
