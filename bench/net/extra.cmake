# The ENet library itself is the peer: its host against ours, with its client.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_ENET REQUIRED IMPORTED_TARGET libenet)
target_link_libraries(vt_bench_${name} PRIVATE PkgConfig::BENCH_ENET)
