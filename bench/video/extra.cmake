# The stream benchmark captures an Xvfb of its own (the test kit's launcher)
# through the X11 back-end, hands the packets to the streaming packetizer, and
# paints the desktop with a small xcb client (this program with --paint).
find_package(PkgConfig REQUIRED)
pkg_check_modules(XCB_PAINTER REQUIRED IMPORTED_TARGET xcb)
target_link_libraries(vt_bench_${name} PRIVATE vt::capture_x11 vt::streaming vt::test_kit PkgConfig::XCB_PAINTER)
