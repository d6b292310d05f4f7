"""Fifty streams one after another on one host: each launched, negotiated,
streaming and cancelled. Whatever a stream takes it gives back: the host's
threads, descriptors and memory stay where they were."""
import os
import statistics
import time

from conftest import open_fds, rss_kib
from sanitizer import memory_env
from streams import MODE_720P, PairedClient, cancel_while_serving, desktop_announce, stream_for

CYCLES = int(os.environ.get("VT_CYCLES", "50"))
SETTLED_AFTER = 5  # the first streams allocate what the host keeps (encoder libraries, pools)
# The host's log waits in memory until its reader takes it: at debug level,
# a reader slowed by a loaded machine would show as the host's growth.
ENDED = "Session stop: control ended."


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def settle(host, ended, baseline=None, timeout=60):
    """Waits until the host logged the end of `ended` sessions and its threads
    and descriptors have settled (a stream's last connections close a moment
    after its end): back to the baseline when there is one, else unchanged
    for a second. Then its threads, descriptors and RSS."""
    deadline = time.monotonic() + timeout
    pid = host.proc.pid
    last, since = None, time.monotonic()
    while time.monotonic() < deadline:
        now = (threads(pid), open_fds(pid))
        if now != last:
            last, since = now, time.monotonic()
        if host.output.count(ENDED) >= ended:
            if baseline is not None and now <= tuple(baseline[:2]):
                break
            if baseline is None and time.monotonic() - since >= 1:
                break
        time.sleep(0.05)
    return threads(pid), open_fds(pid), rss_kib(pid)


def test_fifty_streams_leave_the_host_as_they_found_it(host_factory, identity_factory, client_dir, x_display, pulse):
    env = dict(memory_env() or {}, DISPLAY=x_display, PULSE_SERVER=pulse)
    host = host_factory("-0", "min_log_level=info", env=env)
    client = PairedClient(host, identity_factory, client_dir)
    sdp = desktop_announce(1280, 720)
    samples = {}
    for cycle in range(1, CYCLES + 1):
        stream = client.start(sdp, mode=MODE_720P)
        ctl, video, _ = stream_for(host, stream, lambda received: received.whole_frames() >= 1)
        assert video, "cycle %d: no video" % cycle
        assert cancel_while_serving(client.net, ctl) == (200, 1, True), "cycle %d" % cycle
        if cycle % SETTLED_AFTER == 0:
            samples[cycle] = settle(host, cycle, samples.get(SETTLED_AFTER))
            assert host.output.count(ENDED) >= cycle, host.output[-3000:]
    print("after streams: threads, descriptors, RSS (KiB)")
    for cycle, (t, fds, rss) in sorted(samples.items()):
        print("%3d: %3d %4d %8d" % (cycle, t, fds, rss))
    threads0, fds0, _ = samples[SETTLED_AFTER]
    threads1, fds1, _ = samples[CYCLES]
    assert threads1 <= threads0 and fds1 <= fds0
    # The host's RSS moves by up to about 15 MB from one sample to the next
    # (the encoder's buffers sit on transparent huge pages, which a freed
    # buffer leaves in whole or not at all), so the halves' medians are
    # compared: a leak of a megabyte and a half or more per stream still shows.
    rss = [samples[c][2] for c in sorted(samples)]
    half = len(rss) // 2
    growth = statistics.median(rss[half:]) - statistics.median(rss[:half])
    print("RSS growth from the first half of the streams to the second: %d KiB" % growth)
    assert growth < 32 * 1024, rss
