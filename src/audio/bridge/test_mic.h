// The web interface's microphone test: records the bridge microphone (or the
// best other source the host knows) on a thread of its own and publishes the
// signal's level, 0 to 1, for every 10 ms of audio. At most one test runs.
#pragma once

namespace sonobus {

// Stops a running test, then starts one: false (logged) when no source is
// known or it cannot be recorded. The source, first hit wins: the bridge
// microphone's monitor (with isolated routing on), the connected route's
// source (while the server has it), sonobus_default_source, the virtual stereo sink's monitor, the
// configured output device's monitor (or the device), the default source.
bool test_mic_start();
// Stops and joins the test; harmless when none runs.
void test_mic_stop();
// Readable from any thread without waiting.
bool test_mic_active();
float test_mic_level();

} // namespace sonobus
