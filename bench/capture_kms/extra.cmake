# The scripted card, and the X11 shared-memory display on the test kit's Xvfb as the peer.
target_link_libraries(vt_bench_${name} PRIVATE vt::capture_kms_test_support vt::capture_x11 vt::platform vt::test_kit)
