"""A guest VM's own copy of the host, found by the host's guest discovery and
then registering itself. Host and guest run in a network namespace of the
test's own, the guest on 127.0.0.2 at the default ports; libvirt's test driver
holds the domain g1 from a node file, and a fake virsh under the test root
reports it running with the lease 127.0.0.2/8."""
import json
import os
import socket
import stat
import subprocess
import uuid

import pytest

from conftest import HostProcess, add_netns, binary, fake_virsh_script, wait_until

GUEST_UUID = str(uuid.uuid4())
PROXY_BASE = 48100  # the proxy's default range; VM 0 has its first block
LOGIN = ("owner", "guest-pass-1")


@pytest.fixture
def netns():
    name = "vtg-%d-%s" % (os.getpid(), uuid.uuid4().hex[:6])
    add_netns(name)
    try:
        yield name
    finally:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)


def fake_virsh(root):
    path = root / "usr/bin/virsh"
    path.parent.mkdir(parents=True)
    path.write_text(fake_virsh_script(GUEST_UUID, "127.0.0.2/8"))
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def node_file(path):
    path.write_text("<node><domain type='test'><name>g1</name><uuid>%s</uuid><memory>65536</memory>"
                    "<os><type>hvm</type></os></domain></node>" % GUEST_UUID)


def curl(ns, url, *args):
    r = subprocess.run(["ip", "netns", "exec", ns, "curl", "-q", "-k", "-s", "--noproxy", "*", "--max-time", "20"]
                       + list(args) + [url], capture_output=True, timeout=60)
    return r.stdout.decode(errors="replace")


def parsed(text):
    try:
        return json.loads(text)
    except ValueError:  # "Initializing" while the host starts
        return {}


def guest_post(ns, host, path, body):
    return json.loads(curl(ns, "https://127.0.0.1:%d%s" % (host.port + 1, path), "--interface", "127.0.0.2",
                           "-H", "Content-Type: application/json", "--data-binary", json.dumps(body)))


def ports_free(ns, ports):
    check = ("import socket, sys\n"
             "for p in map(int, sys.argv[1:]):\n"
             "    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('0.0.0.0', p))\n")
    return subprocess.run(["ip", "netns", "exec", ns, "python3", "-c", check] + [str(p) for p in ports],
                          capture_output=True).returncode == 0


def test_a_guest_is_discovered_then_registers_beats_and_leaves(tmp_path, netns):
    prefix = ["ip", "netns", "exec", netns]
    guest = HostProcess(str(tmp_path / "guest"), extra_env={"VANTOREL_VM_GUEST": "1"})
    guest.port = 47989  # the default layout, which discovery probes
    with open(os.path.join(guest.config_dir, "vantorel.conf"), "w") as f:
        f.write("port = 47989\n")
    guest.prefix = prefix

    fake_virsh(tmp_path / "root")
    node_file(tmp_path / "node.xml")
    host = HostProcess(str(tmp_path / "host"), ["vm_enabled=enabled"],
                       {"VANTOREL_VM_LIBVIRT_URI": "test://%s" % (tmp_path / "node.xml"),
                        "VANTOREL_VM_TEST_ROOT": str(tmp_path / "root"), "VANTOREL_VM_DOMAIN_TYPE": "qemu"})
    host.prefix = prefix
    env = dict(os.environ, HOME=host.home, XDG_CONFIG_HOME=os.path.join(host.home, ".config"))
    subprocess.run([binary(), "--creds"] + list(LOGIN), env=env, check=True, capture_output=True, timeout=60)
    try:
        guest.start()
        host.start()
        assert "  VM id=0 name=g1" in host.output, host.output

        # Found without registering: the first pass runs at the worker's second tick.
        assert host.wait_for("Guest discovery: VM 0 (g1) responding", 90), host.output
        assert host.wait_for("Guest proxy ready: VM 0 session ", 30), host.output
        info = curl(netns, "https://127.0.0.1:%d/serverinfo" % (PROXY_BASE + 4))
        assert "<uniqueid>" in info and 'status_code="200"' in info, info

        # The web interface answers once the host is ready.
        token_url = "https://127.0.0.1:%d/api/vms/trust-token?vm_id=0" % (host.port + 1)
        issued = {}
        assert wait_until(lambda: (issued.update(parsed(curl(netns, token_url, "-u", ":".join(LOGIN)))),
                                   "token" in issued)[1], 60), issued
        assert issued["vm_id"] == 0

        registration = {"vm_id": 0, "vm_name": "inside", "internal_ip": "127.0.0.2", "token": issued["token"],
                        "codecs": ["h264"]}
        accepted = guest_post(netns, host, "/api/vm/register", registration)
        assert accepted["status"] is True, accepted
        assert accepted["proxy_ready"] is True
        assert (accepted["proxy_https_port"], accepted["proxy_http_port"]) == (PROXY_BASE + 4, PROXY_BASE + 5)
        identity = {"vm_id": 0, "token": issued["token"]}
        assert guest_post(netns, host, "/api/vm/heartbeat", identity) == {"status": True}
        guest.stop()  # no later pass finds it again
        assert guest_post(netns, host, "/api/vm/deregister", identity) == {"status": True}
        assert wait_until(lambda: ports_free(netns, range(PROXY_BASE, PROXY_BASE + 6)), 30)
        assert guest_post(netns, host, "/api/vm/heartbeat", identity) == {"error": "Invalid VM identity",
                                                                         "status": False}
    finally:
        host.stop()
        guest.stop()
