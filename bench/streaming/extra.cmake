# The FEC benchmark measures ISA-L's erasure coder in the same run as the peer.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
target_link_libraries(vt_bench_streaming PRIVATE PkgConfig::ISAL)
