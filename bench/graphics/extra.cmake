# The converter benchmark reads the shaders staged into the build tree's data
# directory, and measures libswscale doing the same conversion in the same run.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SWSCALE_PEER REQUIRED IMPORTED_TARGET libswscale libavutil)
target_link_libraries(vt_bench_graphics PRIVATE vt::video PkgConfig::SWSCALE_PEER)
add_dependencies(vt_bench_graphics vt_graphics_shaders)
