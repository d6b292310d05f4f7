"""UPnP port mapping of the built host, run in a "lan" namespace behind
miniupnpd in a gateway namespace, or with no gateway at all."""
import re

import pytest

from lan import lan, listed, start_in_lan, streaming_rows, thread_names, upnp_host  # noqa: F401  (fixture)


@pytest.mark.parametrize("origin,web_ui", [("lan", False), ("pc", False), ("wan", True)])
def test_the_gateway_holds_the_forwardings_until_shutdown(lan, tmp_path, origin, web_ui):
    lan.start("igd")
    host = upnp_host(tmp_path, "origin_web_ui_allowed=" + origin)
    # This host's forwarding with a short lease left is renewed.
    rtsp = host.port + 21
    lan.run_in("LAN_NS", "upnpc", "-e", "Vantorel - RTSP", "-a", "10.232.0.2", str(rtsp), str(rtsp), "TCP", "600")
    assert listed(lan)[("TCP", rtsp, "Vantorel - RTSP")][1] <= 600
    start_in_lan(lan, host)
    try:
        assert host.wait_for("Completed UPnP port mappings to 10.232.0.2 via http://10.232.0.1:", 30), host.output
        assert re.search(r"Mapping entry found for %d \(\d+ seconds remaining\)" % rtsp, host.output), host.output
        held = listed(lan)
        expected = streaming_rows(host.port, web_ui)
        assert sorted(held) == sorted(expected)
        for (client, lease) in held.values():
            assert client == "10.232.0.2"
            assert 600 < lease <= 3600
        for protocol, port, _ in expected:
            assert "Successfully mapped %s %d" % (protocol, port) in host.output
        assert "IPv6" not in host.output  # address_family ipv4: no pinholes
        names = thread_names(host.proc.pid)
        assert names.count("vt-upnp-map") == 1 and names.count("vantorel") == 1, names
    finally:
        host.stop()
    assert "Unmapping UPNP ports..." in host.output
    assert host.output.count("Successfully unmapped ") == len(expected), host.output
    assert listed(lan) == {}


def test_a_forwarding_held_by_another_address_is_taken_over(lan, tmp_path):
    lan.start("igd", "secure_mode=no")
    host = upnp_host(tmp_path, "origin_web_ui_allowed=lan")
    rtsp = host.port + 21
    out = lan.run_in("LAN_NS", "upnpc", "-e", "someone else", "-a", "10.232.0.77", str(rtsp), str(rtsp), "TCP", "3600")
    assert ("TCP", rtsp, "someone else") in listed(lan), out
    start_in_lan(lan, host)
    try:
        assert host.wait_for("Completed UPnP port mappings", 30), host.output
        assert "UPnP conflict detected with: 10.232.0.77" in host.output
        assert listed(lan)[("TCP", rtsp, "Vantorel - RTSP")][0] == "10.232.0.2"
    finally:
        host.stop()


def test_without_a_gateway_a_warning_and_nothing_removed(lan, tmp_path):
    lan.start("bare")
    host = upnp_host(tmp_path)
    start_in_lan(lan, host)
    try:
        assert host.wait_for("Couldn't discover any IPv4 UPNP devices", 60), host.output
    finally:
        host.stop()
    assert host.output.count("Couldn't discover any IPv4 UPNP devices") == 1
    assert "Unmapping UPNP ports..." not in host.output
