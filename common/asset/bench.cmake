# The upload benchmark of the asset store (bench/asset_upload_bench.cpp); never run by ctest.
if(TARGET benchmark::benchmark)
  add_executable(asset_upload_bench ${CMAKE_SOURCE_DIR}/bench/asset_upload_bench.cpp)
  target_link_libraries(asset_upload_bench PRIVATE dirod_asset Threads::Threads)
endif()
