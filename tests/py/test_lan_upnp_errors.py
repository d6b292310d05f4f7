"""UPnP port mapping of the built host against the fake gateway of
tests/support/lan/fake_igd.py: its error replies, its IPv6 firewall control,
a lookup it holds while shutdown is raised."""
import os
import signal
import time

import pytest

from lan import FakeGateway, lan, start_in_lan, streaming_rows, upnp_host  # noqa: F401  (fixture)


def test_each_gateway_error_takes_its_own_path(lan, tmp_path):
    host = upnp_host(tmp_path, "origin_web_ui_allowed=wan")
    p = host.port
    rtsp, video, audio, control, http, https, webui = (
        "%d/TCP" % (p + 21), "%d/UDP" % (p + 9), "%d/UDP" % (p + 11), "%d/UDP" % (p + 10), "%d/TCP" % p,
        "%d/TCP" % (p - 5), "%d/TCP" % (p + 1))
    gateway = FakeGateway(lan, tmp_path, {
        "lookup_errors": {rtsp: 606, video: 501},
        "add_errors": {video: 500, https: 718},
        "delete_errors": {control: 606},
        "mappings": {
            audio: {"client": "10.232.0.9", "lease": 600},
            control: {"client": "10.232.0.9", "lease": 600},
            http: {"client": "10.232.0.2", "lease": 0},
            https: {"client": "10.232.0.2", "lease": 600},
        },
    })
    start_in_lan(lan, host)
    try:
        assert host.wait_for("Completed UPnP port mappings to 10.232.0.2 via ", 30), host.output
    finally:
        host.stop()
    out = host.output

    def leases(key):
        return [c["lease"] for c in gateway.calls(key, "AddPortMapping")]

    # 606 on the lookup: added with a lease, and statically when that fails.
    assert "UPNP_GetSpecificPortMappingEntry() failed: 606" in out
    assert leases(rtsp) == ["3600"]
    # Any other lookup error: a static forwarding at once; its refusal is an error.
    assert "UPNP_GetSpecificPortMappingEntry() failed: 501" in out
    assert leases(video) == ["0"]
    assert "Failed to map UDP %d: 500" % (p + 9) in out
    # Another address holds the port: deleted and taken over.
    assert "UPnP conflict detected with: 10.232.0.9" in out
    assert [c["action"] for c in gateway.calls(audio)][1:3] == ["DeletePortMapping", "AddPortMapping"]
    assert gateway.calls(audio, "AddPortMapping")[0]["client"] == "10.232.0.2"
    # ... unless the gateway refuses the deletion.
    assert "Unable to delete conflicting UPnP port mapping: 606" in out
    assert leases(control) == []
    # This host's static forwarding stays untouched.
    assert "Static mapping entry found for %d" % p in out
    assert leases(http) == []
    # A leased one is renewed; 718 on both tries fails the entry.
    assert "Mapping entry found for %d (600 seconds remaining)" % (p - 5) in out
    assert "Trying static mapping after failure: 718" in out
    assert leases(https) == ["3600", "0"]
    assert "Failed to map TCP %d: 718" % (p - 5) in out
    # Not there yet (714): added with a lease.
    assert "Mapping entry not found for %d" % (p + 1) in out
    assert leases(webui) == ["3600"]
    # At shutdown every entry is deleted; one already gone (714) counts as removed.
    assert "Unmapping UPNP ports..." in out
    assert "Failed to unmap UDP %d: 606" % (p + 10) in out
    assert "Successfully unmapped UDP %d" % (p + 9) in out
    assert out.count("Successfully unmapped ") == 6, out


def test_a_gateway_that_refuses_leases_gets_static_forwardings(lan, tmp_path):
    host = upnp_host(tmp_path, "origin_web_ui_allowed=lan")
    gateway = FakeGateway(lan, tmp_path, {"refuse_leased": 725})
    start_in_lan(lan, host)
    try:
        assert host.wait_for("Completed UPnP port mappings", 30), host.output
    finally:
        host.stop()
    for protocol, port, _ in streaming_rows(host.port, False):
        key = "%d/%s" % (port, protocol)
        assert [c["lease"] for c in gateway.calls(key, "AddPortMapping")] == ["3600", "0"], key
        assert "Successfully mapped %s %d" % (protocol, port) in host.output
    assert host.output.count("Trying static mapping after failure: 725") == 6


@pytest.mark.parametrize("allowed", [1, 0], ids=["allowed", "refused"])
def test_with_both_families_pinholes_follow_the_forwardings(lan, tmp_path, allowed):
    host = upnp_host(tmp_path, "origin_web_ui_allowed=lan", "address_family=both")
    gateway = FakeGateway(lan, tmp_path, {"ipv6": {"address": "fd55::1", "interface": "lan0",
                                                   "firewall_enabled": 1, "pinholes_allowed": allowed}})
    start_in_lan(lan, host)
    try:
        assert host.wait_for("Completed UPnP port mappings", 30), host.output
        assert host.wait_for("UPnP IPv6 firewall control available. Firewall is enabled, pinhole is %s"
                             % ("allowed" if allowed else "disallowed"), 30), host.output
        if allowed:
            assert host.wait_for("Successfully opened IPv6 pinholes on the IGD", 30), host.output
    finally:
        host.stop()
    for protocol, port, _ in streaming_rows(host.port, False):
        number = {"TCP": "6", "UDP": "17"}[protocol]
        calls = gateway.calls("%d/%s" % (port, number), "AddPinhole")
        if allowed:
            assert calls == [{"action": "AddPinhole", "key": "%d/%s" % (port, number), "client": "fd55::2",
                              "lease": "3600", "remote_host": "", "remote_port": "0"}]
            assert "Successfully created pinhole for %s %d" % (protocol, port) in host.output
        else:
            assert calls == []
    if not allowed:
        assert "IPv6 pinholes are not allowed by the IGD" in host.output
        assert "Successfully opened IPv6 pinholes" not in host.output


def test_shutdown_in_the_middle_of_the_list_skips_the_rest_and_removes_every_forwarding(lan, tmp_path):
    host = upnp_host(tmp_path, "origin_web_ui_allowed=lan")
    rows = ["%d/%s" % (port, protocol) for protocol, port, _ in streaming_rows(host.port, False)]
    release = str(tmp_path / "release")
    gateway = FakeGateway(lan, tmp_path, {"hold": rows[2], "hold_file": release})
    start_in_lan(lan, host)
    try:
        deadline = time.monotonic() + 60
        while not os.path.exists(release + ".held"):
            if time.monotonic() > deadline:
                pytest.fail("the third lookup never came:\n" + host.output)
            time.sleep(0.02)
        # Shutdown is raised while the gateway holds the third lookup.
        host.proc.send_signal(signal.SIGTERM)
        assert host.wait_for("Terminate handler called", 60), host.output
        open(release, "w").close()
        assert host.proc.wait(20) == 0, host.output
    finally:
        host.stop()
    added = [k for k in rows if gateway.calls(k, "AddPortMapping")]
    assert added == rows[:3]
    # Every entry is removed; the ones never made are already gone (714).
    assert all(gateway.calls(k, "DeletePortMapping") for k in rows)
    assert "Unmapping UPNP ports..." in host.output
    assert host.output.count("Successfully unmapped ") == 6, host.output


def test_a_device_that_is_no_gateway_is_an_error_and_nothing_is_mapped(lan, tmp_path):
    host = upnp_host(tmp_path, "origin_web_ui_allowed=lan")
    gateway = FakeGateway(lan, tmp_path, {"not_a_gateway": True})
    start_in_lan(lan, host)
    try:
        assert host.wait_for("A UPnP device has been found,  but it wasn't recognized as an IGD", 30), host.output
    finally:
        host.stop()
    assert "Error: A UPnP device has been found,  but it wasn't recognized as an IGD" in host.output
    assert "Completed UPnP" not in host.output
    assert "Unmapping UPNP ports..." not in host.output
    key = "%d/TCP" % (host.port + 21)
    assert gateway.calls(key) == []


def test_a_gateway_whose_wan_side_is_down_is_still_used(lan, tmp_path):
    host = upnp_host(tmp_path, "origin_web_ui_allowed=lan")
    gateway = FakeGateway(lan, tmp_path, {"disconnected": True})
    start_in_lan(lan, host)
    try:
        assert host.wait_for("Completed UPnP port mappings to 10.232.0.2 via ", 30), host.output
    finally:
        host.stop()
    key = "%d/TCP" % (host.port + 21)
    assert [c["lease"] for c in gateway.calls(key, "AddPortMapping")] == ["3600"]
    assert "Unmapping UPNP ports..." in host.output
