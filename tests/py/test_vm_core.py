"""The host's VM manager against libvirt: a private libvirtd for qemu:///system
(QEMU under TCG), reached through the test build's VANTOREL_VM_* variables."""
import json
import re
import signal
import time
import uuid

import pytest

from conftest import wait_until
from lan import thread_names
from libvirtd import PrivateLibvirtd, require_libvirtd
from refclient.launch import launch
from streams import PairedClient

STALE = "libvirt connection is stale (libvirtd restarted?); reconnecting"
VM_APP_BASE = 10000


def domain_xml(name):
    return ("<domain type='qemu'><name>%s</name><memory unit='MiB'>64</memory>"
            "<os><type arch='x86_64' machine='pc'>hvm</type></os>"
            "<devices><emulator>/usr/bin/qemu-system-x86_64</emulator></devices></domain>" % name)


def vm_env(tmp_path, uri):
    return {"VANTOREL_VM_LIBVIRT_URI": uri, "VANTOREL_VM_TEST_ROOT": str(tmp_path / "root"),
            "VANTOREL_VM_DOMAIN_TYPE": "qemu"}


def vm_lines(output):
    return sorted(re.findall(r"  VM id=(\d+) name=(\S+)", output))


def has_vm_worker(pid):
    # The worker names itself once it runs, which may be just after the host
    # says it is ready.
    return wait_until(lambda: "vt-vm-worker" in thread_names(pid), 30)


@pytest.fixture
def libvirtd(tmp_path):
    require_libvirtd()
    daemon = PrivateLibvirtd(str(tmp_path))
    try:
        daemon.start()
        yield daemon
    except BaseException:
        print(daemon.log()[-4000:])
        raise
    finally:
        daemon.close()


def test_domains_keep_their_ids_and_a_libvirtd_restart_reconnects(tmp_path, libvirtd, host_factory,
                                                                    identity_factory, client_dir):
    names = ["vtc-%s-%s" % (uuid.uuid4().hex[:6], n) for n in ("a", "b")]
    for name in names:
        path = tmp_path / (name + ".xml")
        path.write_text(domain_xml(name))
        libvirtd.virsh("define", str(path))

    host = host_factory("-0", "vm_enabled=enabled", env=vm_env(tmp_path, libvirtd.uri))
    assert "VM subsystem initialized with 2 domain(s)" in host.output, host.output
    ids = vm_lines(host.output)
    assert sorted(name for _, name in ids) == sorted(names)
    assert sorted(vm_id for vm_id, _ in ids) == ["0", "1"]
    registry = tmp_path / "root/var/lib/vantorel/vm_ids.json"
    text = registry.read_bytes()
    assert json.loads(text) == {"map": {vm_id: name for vm_id, name in ids}, "next_id": 2}
    assert not text.endswith(b"\n")
    assert has_vm_worker(host.proc.pid)

    # A restarted host gives the same ids and leaves the file as it was.
    host.stop()
    host.start()
    assert vm_lines(host.output) == ids
    assert registry.read_bytes() == text

    # libvirtd restarts under the running host: the next operation that
    # needs libvirt (here a paired client's launch of a VM application)
    # notices once and reconnects.
    client = PairedClient(host, identity_factory, client_dir)
    launch(client.net, client.pairing.uniqueid, appid=str(VM_APP_BASE))
    assert host.output.count("Connected to libvirt") == 1
    libvirtd.restart()
    mark = len(host.output)
    launch(client.net, client.pairing.uniqueid, appid=str(VM_APP_BASE))
    assert logged_after(host, mark, "Connected to libvirt"), host.output[mark:]
    after = host.output[mark:]
    assert after.count(STALE) == 1
    assert after.index(STALE) < after.index("Connected to libvirt")
    launch(client.net, client.pairing.uniqueid, appid=str(VM_APP_BASE))
    assert host.output[mark:].count(STALE) == 1
    assert "Failed to connect to libvirt" not in host.output


def logged_after(host, mark, text, seconds=30):
    """Waits until the host has logged the text after the mark."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if text in host.output[mark:]:
            return True
        time.sleep(0.05)
    return False


def stop_seconds(host):
    start = time.monotonic()
    host.proc.send_signal(signal.SIGTERM)
    code = host.proc.wait(20)
    elapsed = time.monotonic() - start
    host.stop()
    return code, elapsed


def test_without_libvirtd_the_host_starts_serves_and_stops_within_a_tick(tmp_path, host_factory):
    uri = "qemu+unix:///system?socket=" + str(tmp_path / "no-daemon" / "libvirt-sock")
    host = host_factory("vm_enabled=enabled", env=vm_env(tmp_path, uri))
    assert "VM subsystem initialized with 0 domain(s)" in host.output, host.output
    assert "Failed to connect to libvirt (%s)" % uri in host.output
    assert host.client().get("/serverinfo").status_code == 200
    assert has_vm_worker(host.proc.pid)
    code, with_vm = stop_seconds(host)
    assert code == 0, host.output

    plain = host_factory("vm_enabled=disabled", env=vm_env(tmp_path, uri))
    assert "VM subsystem" not in plain.output
    code, without_vm = stop_seconds(plain)
    assert code == 0, plain.output
    # The worker's wait ends with its stop token, not with its 5-second tick.
    assert with_vm < without_vm + 5, (with_vm, without_vm)
