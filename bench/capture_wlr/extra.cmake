# The benchmark runs the test compositor (vt::capture_wlr_test_support) and its
# peer, X11 shared-memory capture on an Xvfb started through the test kit.
target_link_libraries(vt_bench_capture_wlr PRIVATE vt::capture_wlr_test_support vt::capture_x11 vt::test_kit)
