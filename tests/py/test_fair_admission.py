"""Paired clients keep their way in while strangers flood the built host's
ports from loopback addresses of their own (127.0.0.2 and up).

The figures (tries served, time to serve, descriptors, bytes answered per
byte received) are printed into the test log.
"""
import os
import statistics
import time

import pytest
import requests
import urllib3

from conftest import open_fds, rss_kib
from floods import Flood, raise_descriptor_limit, sources
from refclient.launch import cancel, launch
from refclient.pairing import Pairing

urllib3.disable_warnings()

OWNER, OWNER_PASSWORD = "owner", "owner-pass-1"
TRIES = 20
SANITIZED = bool(os.environ.get("VT_SANITIZE"))
# Seconds for a try to count as served; a sanitizer makes the host several times slower.
SERVED_WITHIN = 2.0 * (3 if SANITIZED else 1)


def timed(attempt, within=SERVED_WITHIN):
    """(served, seconds): served when the attempt returned true (within `within` seconds, when given)."""
    started = time.monotonic()
    try:
        ok = bool(attempt())
    except Exception as e:  # a refused connection, a reply that did not come, an assertion: not served
        print("  a try failed: %r" % e)
        ok = False
    elapsed = time.monotonic() - started
    return ok and (within is None or elapsed <= within), elapsed


def settled_fds(pid, target=None, timeout=30):
    """The host's descriptor count once it stops falling (or reaches `target`)."""
    deadline = time.monotonic() + timeout
    last = open_fds(pid)
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = open_fds(pid)
        if (target is not None and now <= target) or (target is None and now == last):
            return now
        last = now
    return last


def report(kind, results):
    served = sum(1 for ok, _ in results if ok)
    times = sorted(elapsed for _, elapsed in results)
    print("%-11s served %2d of %d; time to serve median %.3f s, slowest %.3f s"
          % (kind, served, len(results), statistics.median(times), times[-1]))
    return served


def test_paired_clients_pair_list_launch_and_log_in_beside_floods_on_every_listener(
        host_factory, identity_factory, tmp_path, x_display):
    # Three floods of 1,000 connections each, and the host's own bound of
    # 1,000 per listener, need room in both processes' descriptor tables.
    if not raise_descriptor_limit(8192):
        pytest.skip("needs 8192 descriptors; the hard limit is lower here")
    host = host_factory("-0", env={"DISPLAY": x_display})
    pid = host.proc.pid
    web = "https://127.0.0.1:%d" % (host.port + 1)
    reply = requests.post(web + "/api/password", json={"newUsername": OWNER, "newPassword": OWNER_PASSWORD,
                                                       "confirmNewPassword": OWNER_PASSWORD}, verify=False, timeout=30)
    assert reply.json() == {"status": True}

    def client_with(identity, name):
        net = host.client()
        net.timeout = 10
        net.client_cert = identity.save(str(tmp_path / name))
        return net

    identity = identity_factory()
    paired = client_with(identity, "paired")
    pairing = Pairing(paired, identity)
    assert pairing.run("1234").paired
    # A client of its own for each pairing, made before the clock runs.
    newcomers = [identity_factory() for _ in range(TRIES + 1)]

    def pair(i):
        result = Pairing(client_with(newcomers[i], "new%d" % i), newcomers[i]).run("1234")
        return result.paired and result.pairchallenge == "1"

    def list_apps():
        return paired.get("/applist", {"uniqueid": pairing.uniqueid}, https=True).status_code == 200

    def launch_app():
        return launch(paired, pairing.uniqueid).ok

    def log_in():
        return requests.get(web + "/api/clients/list", auth=(OWNER, OWNER_PASSWORD), verify=False,
                            timeout=10).status_code == 200

    def cancelled():
        for _ in range(3):
            try:
                if cancel(paired).status_code == 200:
                    return True
            except (OSError, requests.RequestException):
                pass
        return False

    # Once each without a flood: the host's working set, then its baseline.
    assert pair(TRIES) and list_apps() and log_in()
    assert launch_app() and cancelled()
    baseline_fds = settled_fds(pid)
    baseline_rss = rss_kib(pid)

    strangers = sources(20)
    floods = [Flood(host.port, strangers, 50, b"GET /serverinfo HTTP/1.1\r\nHost: x\r\n"),
              Flood(host.port - 5, strangers, 50),
              Flood(host.port + 1, strangers, 50)]
    results = {"pair": [], "list": [], "launch": [], "web login": []}
    try:
        for flood in floods:
            assert flood.wait_ready(), "the flood could not open its connections"
        during_fds = []
        for i in range(TRIES):
            during_fds.append(open_fds(pid))
            results["pair"].append(timed(lambda: pair(i)))
            results["list"].append(timed(list_apps))
            results["launch"].append(timed(launch_app))
            assert cancelled()
            results["web login"].append(timed(log_in))
    finally:
        stats = [flood.stop() for flood in floods]
    after_fds = settled_fds(pid, baseline_fds)
    after_rss = rss_kib(pid)

    print("Beside 3 floods of 20 addresses x 50 slow connections, renewed (HTTP, HTTPS, web):")
    served = {kind: report(kind, tries) for kind, tries in results.items()}
    for port_name, s in zip(("HTTP", "HTTPS", "web"), stats):
        print("  flood on %-5s: %d connections opened, %d closed by the host; %d bytes sent, %d answered "
              "(%.2f bytes answered per byte received)"
              % (port_name, s.get("opened", 0), s.get("closed_by_host", 0), s.get("bytes_sent", 0),
                 s.get("bytes_received", 0), s.get("bytes_received", 0) / max(1, s.get("bytes_sent", 0))))
    print("Host descriptors: %d before, %d to %d during, %d after; RSS %d KiB before, %d KiB after"
          % (baseline_fds, min(during_fds), max(during_fds), after_fds, baseline_rss, after_rss))
    for kind, count in served.items():
        assert count >= TRIES - 1, "%s: %d of %d tries served within %.0f s" % (kind, count, TRIES, SERVED_WITHIN)
    assert max(during_fds) >= baseline_fds + 2000, "the floods did not hold their connections"
    assert after_fds <= baseline_fds + 4
    assert SANITIZED or after_rss <= baseline_rss * 5 // 4 + 8192


def test_streams_start_and_a_second_control_connection_is_answered_beside_rtsp_and_enet_strangers(
        host_factory, identity_factory, client_dir, x_display, pulse):
    from refclient import control, rtsp
    from streams import ANNOUNCE, PairedClient, cancel_while_serving, first_datagram
    from floods import EnetConnects

    host = host_factory("-0", env={"DISPLAY": x_display, "PULSE_SERVER": pulse})
    client = PairedClient(host, identity_factory, client_dir)

    def negotiate():
        launched = launch(client.net, client.pairing.uniqueid)
        assert launched.ok, launched.reply
        replies = rtsp.Client(launched.url, launched.key).negotiate(ANNOUNCE)
        assert all(r.text.startswith(b"RTSP/1.0 200 OK") for r in replies), [r.text[:40] for r in replies]
        return launched, replies[2].header("X-SS-Ping-Payload"), int(replies[4].header("X-SS-Connect-Data"))

    def connect_control(launched, connect_data):
        """The control connection, once the host has matched it to its session
        (which ends the launch's wait), and how long the host took to answer it."""
        matched = host.output.count("CLIENT CONNECTED")
        started = time.monotonic()
        peer = control.Control(host.port + 10, connect_data, launched.key)
        assert peer.service_until(lambda: peer.connected or peer.disconnected) and peer.connected
        answered_in = time.monotonic() - started
        assert peer.service_until(lambda: host.output.count("CLIENT CONNECTED") > matched, 1000)
        return peer, answered_in

    def stream_starts():
        launched, ping_payload, connect_data = negotiate()
        peer, _ = connect_control(launched, connect_data)
        video = control.Pinger(host.port + 9, ping_payload)
        try:
            assert first_datagram(video, peer) is not None, "no video"
        finally:
            video.close()
        assert cancel_while_serving(client.net, peer)[0] == 200
        return host.wait_for("Session ended", 10)

    log_before = len(host.output)
    rtsp_stranger = Flood(host.port + 21, ["127.0.0.2"], 32, renew_per_second=500)
    enet_stranger = EnetConnects(host.port + 10, "127.0.0.3", 30)
    started = time.monotonic()
    starts, second_client = [], []
    try:
        assert rtsp_stranger.wait_ready() and enet_stranger.wait_ready()
        for _ in range(TRIES):
            before = host.output.count("Session ended")
            ok, elapsed = timed(stream_starts, within=None)
            starts.append(ok and host.output.count("Session ended") > before)
            print("  stream %d started and ended: %s (%.2f s)" % (len(starts), starts[-1], elapsed))
        # While a stream runs, and the stranger has sent it more connects
        # than the host has peer slots (128), a second client's control
        # connection.
        first, first_payload, first_data = negotiate()
        running, _ = connect_control(first, first_data)
        mark = enet_stranger.progress()
        while enet_stranger.progress(0.02) < mark + 160:
            running.service(1, 0)
        for _ in range(3):
            second, _, second_data = negotiate()
            peer, answered_in = connect_control(second, second_data)
            second_client.append(answered_in)
            peer.disconnect()
            running.service(5, 10)
        cancel_while_serving(client.net, running)
    finally:
        rtsp_stats, enet_stats = rtsp_stranger.stop(), enet_stranger.stop()
    seconds = time.monotonic() - started
    log = host.output[log_before:]
    rtsp_lines = [line for line in log.splitlines() if "RTSP: 32 connections open" in line]

    print("Beside an RTSP stranger renewing 32 connections and 30 unanswered ENet connects a second:")
    print("  streams started: %d of %d" % (sum(starts), len(starts)))
    print("  a second client's control connection answered in %s s"
          % ", ".join("%.3f" % t for t in second_client))
    print("  RTSP stranger: %d connections opened, %d closed by the host; %d log lines about it in %.0f s"
          % (rtsp_stats.get("opened", 0), rtsp_stats.get("closed_by_host", 0), len(rtsp_lines), seconds))
    print("  ENet stranger: %d connects (%d bytes), %d replies (%d bytes): %.2f bytes answered per byte received"
          % (enet_stats.get("connects", 0), enet_stats.get("bytes_sent", 0), enet_stats.get("replies", 0),
             enet_stats.get("bytes_received", 0),
             enet_stats.get("bytes_received", 0) / max(1, enet_stats.get("bytes_sent", 0))))
    assert sum(starts) == TRIES
    assert max(second_client) <= SERVED_WITHIN
    assert enet_stats.get("connects", 0) >= 30 and enet_stats.get("bytes_received", -1) == 0
    assert rtsp_stats.get("closed_by_host", 0) > 0, "the RTSP stranger never met the host"
    # Refusals are logged once a minute per address, with a count.
    assert len(rtsp_lines) <= 2 * (int(seconds / 60) + 1)
    assert "Control: datagrams from 127.0.0.3 dropped" in log

