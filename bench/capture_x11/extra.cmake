# The benchmark starts its own Xvfb through the test kit's launcher.
target_link_libraries(vt_bench_${name} PRIVATE vt::test_kit)
