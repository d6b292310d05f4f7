"""mDNS publishing through an Avahi daemon on a private bus in a namespace."""
import os
import signal
import subprocess
import time

import pytest

from conftest import HostProcess
from lan import Lan, lan, thread_names  # noqa: F401  (fixture)


def browse(lan, wanted_name, tries=None, timeout=60):
    """avahi-browse's resolved IPv4 lines for the name: waits until one shows,
    for `timeout` seconds, or looks `tries` times (to see that none does)."""
    # The parsable output writes other characters as a backslash and three decimal digits.
    wanted_name = "".join(c if c.isalnum() or c in "-_" else "\\%03d" % ord(c) for c in wanted_name)
    deadline = time.monotonic() + timeout
    looks = 0
    while (looks < tries) if tries is not None else (time.monotonic() < deadline):
        looks += 1
        out = lan.run_in("MDNS_NS", "avahi-browse", "-rpt", "_nvstream._tcp")
        lines = [l for l in out.splitlines() if l.startswith("=;") and ";IPv4;" in l and
                 l.split(";")[3] == wanted_name]
        if lines:
            return lines
        time.sleep(0.1)
    return []


def mdns_host(lan, tmp_path, host_name, name="h"):
    env = {"DBUS_SYSTEM_BUS_ADDRESS": lan.env["DBUS_SYSTEM_BUS_ADDRESS"]}
    host = HostProcess(str(tmp_path / name), (), env)
    host.prefix = lan.host_prefix("MDNS_NS", host_name)
    return host


# Host name → published instance name. The kernel keeps at most 64 bytes of a
# host name, so the longest name that can be set stands for "too long".
NAMES = [
    ("Living Room PC", "Living-Room-PC"),
    ("my host.local", "my-host"),
    ("_private", "Vantorel"),
    ("b" * 64, "b" * 63),
]


@pytest.mark.parametrize("host_name,instance", NAMES, ids=["spaces", "dots", "underscore", "long"])
def test_service_carries_the_instance_name_the_base_port_and_no_txt(lan, tmp_path, host_name, instance):
    lan.start("avahi")
    host = mdns_host(lan, tmp_path, host_name)
    host.start()
    try:
        assert host.wait_for("Avahi service %s successfully established." % instance, 60), host.output
        lines = browse(lan, instance)
        assert lines, lan.run_in("MDNS_NS", "avahi-browse", "-rpt", "_nvstream._tcp")
        fields = lines[0].split(";")
        # =;interface;protocol;name;type;domain;host;address;port;txt
        assert fields[4] == "_nvstream._tcp"
        assert fields[8] == str(host.port)
        assert fields[9] == ""
        assert "Adding avahi service " + instance in host.output
        # Avahi's loop runs on a thread of its own name (src/core/host_threads.h).
        names = thread_names(host.proc.pid)
        assert names.count("vt-avahi") == 1 and names.count("vantorel") == 1, names
    finally:
        host.stop()


def test_a_name_taken_on_the_daemon_is_renamed_and_then_established(lan, tmp_path):
    lan.start("avahi")
    twin = publish_twin(lan, "Twin-Host")
    try:
        assert browse(lan, "Twin-Host"), "the twin was not published"
        host = mdns_host(lan, tmp_path, "Twin Host")
        host.start()
        try:
            assert host.wait_for("Avahi service Twin-Host #2 successfully established.", 60), host.output
            # The daemon refuses the name when it is added.
            assert "Info: Service name collision, renaming service to Twin-Host #2" in host.output, host.output
            assert browse(lan, "Twin-Host #2")
        finally:
            host.stop()
    finally:
        twin.terminate()
        twin.wait(10)


def publish_twin(lan, name):
    return subprocess.Popen(["ip", "netns", "exec", lan.env["MDNS_NS"], "avahi-publish", "-s", name,
                             "_nvstream._tcp", "1234"],
                            env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=lan.env["DBUS_SYSTEM_BUS_ADDRESS"]),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def test_a_twin_on_another_machine_makes_the_group_collide_and_the_service_renamed(lan, tmp_path):
    lan.start("avahi")
    peer = Lan(tmp_path / "peer")
    try:
        peer.start("avahi", "peerhost")
        # Each daemon in its namespace, joined by a link of their own.
        for args in (["ip", "link", "add", "m0", "netns", lan.env["MDNS_NS"], "type", "veth", "peer", "name", "m1",
                      "netns", peer.env["MDNS_NS"]],
                     ["ip", "-n", lan.env["MDNS_NS"], "addr", "add", "10.231.0.1/24", "dev", "m0"],
                     ["ip", "-n", peer.env["MDNS_NS"], "addr", "add", "10.231.0.2/24", "dev", "m1"],
                     ["ip", "-n", lan.env["MDNS_NS"], "link", "set", "m0", "up"],
                     ["ip", "-n", peer.env["MDNS_NS"], "link", "set", "m1", "up"]):
            subprocess.run(args, check=True)
        twin = publish_twin(peer, "Twin-Host")
        try:
            # The twin is seen from the host's side of the link before the host starts.
            deadline = time.monotonic() + 60
            while not any(";m0;" in l for l in browse(lan, "Twin-Host", tries=1)):
                if time.monotonic() > deadline:
                    pytest.fail("the twin never showed across the link")
            host = mdns_host(lan, tmp_path, "Twin Host")
            host.start()
            try:
                assert host.wait_for("Avahi service Twin-Host #2 successfully established.", 30), host.output
                # The name is taken on the network: probing makes the group collide.
                assert "Avahi service name collision, renaming service to Twin-Host #2" in host.output, host.output
                lines = browse(peer, "Twin-Host #2")
                assert lines and lines[0].split(";")[8] == str(host.port), lines
            finally:
                host.stop()
        finally:
            twin.terminate()
            twin.wait(10)
    finally:
        peer.stop()


def test_the_daemon_going_away_ends_publishing_and_the_host_runs_on(lan, tmp_path):
    lan.start("avahi")
    host = mdns_host(lan, tmp_path, "goneaway")
    host.start()
    try:
        assert host.wait_for("Avahi service goneaway successfully established.", 60), host.output
        os.kill(int(lan.env["AVAHI_PID"]), signal.SIGTERM)
        assert host.wait_for("Client failure: ", 60), host.output
        assert host.proc.poll() is None
        # Still serving: the GameStream HTTP port answers.
        out = lan.run_in("MDNS_NS", "curl", "-sS", "--max-time", "10", "--noproxy", "*",
                         "http://127.0.0.1:%d/serverinfo" % host.port)
        assert "<hostname>" in out, out
        host.proc.send_signal(signal.SIGTERM)
        assert host.proc.wait(20) == 0, host.output
    finally:
        host.stop()


def test_no_daemon_at_start_gives_the_client_error_and_nothing_else(lan, tmp_path):
    lan.start("bare")
    env = {"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=%s" % (tmp_path / "no-bus")}
    host = HostProcess(str(tmp_path / "h"), (), env)
    host.prefix = lan.host_prefix("LAN_NS")
    host.start()
    try:
        assert host.wait_for("Failed to create client: ", 60), host.output
        assert "Adding avahi service" not in host.output
    finally:
        host.stop()


def avahi_library_files():
    out = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True).stdout
    paths = set()
    for line in out.splitlines():
        for lib in ("libavahi-common.so", "libavahi-client.so"):
            if lib in line and "=>" in line:
                paths.add(os.path.realpath(line.split("=>")[1].strip()))
    return sorted(paths)


def test_without_the_avahi_libraries_the_host_starts_unannounced_and_says_so_once(lan, tmp_path):
    lan.start("avahi")
    files = avahi_library_files()
    assert files, "no Avahi libraries installed"
    # A private mount namespace in which the libraries are empty files.
    hide = " && ".join("mount --bind /dev/null %s" % f for f in files)
    host = mdns_host(lan, tmp_path, "nolibs")
    host.prefix += ["unshare", "-m", "--propagation", "private", "sh", "-c", hide + ' && exec "$@"', "sh"]
    host.start()
    missing = "Couldn't find any of the following libraries: [libavahi-common.so.3, libavahi-common.so]"
    try:
        assert host.wait_for("Starting main loop", 60)
        # The publisher starts beside the main loop, so its word may follow it.
        assert host.wait_for(missing, 60), host.output
        assert not browse(lan, "nolibs", tries=3)
    finally:
        host.stop()
    assert host.output.count("Couldn't find any of the following libraries: [libavahi") == 1, host.output
    assert "avahi service" not in host.output.lower()
