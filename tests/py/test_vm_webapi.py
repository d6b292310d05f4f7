"""The VM routes of the built host's web API on a private libvirtd for
qemu:///system (QEMU under TCG), reached through the test build's
VANTOREL_VM_* variables: a VM created, listed, started in console mode,
stopped with its identity and deleted with its disk, each seen in libvirt and
in the image directory; and a SIGTERM while a GPU start's worker waits for
its VM to shut down."""
import json
import os
import re
import stat
import time
import uuid

import pytest
import requests
import urllib3

from libvirtd import PrivateLibvirtd, require_libvirtd

urllib3.disable_warnings()

OWNER, OWNER_PASSWORD = "owner", "owner-pass-1"
GPU, AUDIO = "0000:03:00.0", "0000:03:00.1"
FORCED_SHUTDOWN_BOUND = 10  # seconds: the host forces its end after these


@pytest.fixture(scope="module")
def libvirtd(tmp_path_factory):
    require_libvirtd()
    root = tmp_path_factory.mktemp("libvirtd")
    os.chmod(root, 0o755)
    daemon = PrivateLibvirtd(str(root))
    try:
        daemon.start()
        # The daemon's only network: an isolated "default" (no DHCP, no firewall).
        with open(os.path.join(str(root), "net.xml"), "w") as f:
            f.write("<network><name>default</name><bridge name='virbr0'/></network>")
        daemon.virsh("net-define", os.path.join(str(root), "net.xml"))
        daemon.virsh("net-start", "default")
        daemon.virsh("net-autostart", "default")
        yield daemon
    except BaseException:
        print(daemon.log()[-4000:])
        raise
    finally:
        daemon.close()


def executable(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + text + "\n")
    os.chmod(path, 0o755)


class VmHost:
    """The host with the VM side on, its fixed system paths under a test root."""

    def __init__(self, host_factory, libvirtd, tmp_path):
        os.chmod(tmp_path, 0o755)
        self.libvirtd = libvirtd
        self.root = str(tmp_path / "root")
        self.images = str(tmp_path / "images")
        self.sudo_calls = str(tmp_path / "sudo.calls")
        os.makedirs(os.path.join(self.root, "var/lib/vantorel"))
        os.makedirs(os.path.join(self.root, "sys/devices/virtual/net/virbr0"))
        os.makedirs(os.path.join(self.root, "usr/bin"))
        os.symlink("/usr/bin/virsh", os.path.join(self.root, "usr/bin/virsh"))
        executable(os.path.join(self.root, "usr/bin/python3"), 'shift\nexec /bin/sh "$@"')
        executable(os.path.join(self.root, "usr/bin/sudo"), 'echo "$*" >> \'%s\'' % self.sudo_calls)
        self.answer_preflight(None)
        env = {"VANTOREL_VM_LIBVIRT_URI": libvirtd.uri, "VANTOREL_VM_DOMAIN_TYPE": "qemu",
               "VANTOREL_VM_TEST_ROOT": self.root}
        self.host = host_factory("vm_enabled=enabled", "vm_image_dir=" + self.images,
                                 "vm_iso_dir=" + os.path.join(self.images, "isos"), "vm_gpu_pci_id=" + GPU,
                                 "vm_gpu_audio_pci_id=" + AUDIO, env=env)
        self.base = "https://127.0.0.1:%d" % (self.host.port + 1)
        body = {"newUsername": OWNER, "newPassword": OWNER_PASSWORD, "confirmNewPassword": OWNER_PASSWORD}
        reply = requests.post(self.base + "/api/password", json=body, verify=False, timeout=30)
        assert reply.json() == {"status": True}, reply.text
        # The identity that the host's replies carry: its unique id.
        info = requests.get("http://127.0.0.1:%d/serverinfo" % self.host.port, timeout=30).text
        self.host_uuid = re.search(r"<uniqueid>([^<]+)</uniqueid>", info).group(1)

    def answer_preflight(self, reply):
        """The GPU preflight script's reply (None: a refusal)."""
        if reply is None:
            reply = {"protocol": 1, "status": False, "code": "x", "message": "No GPU here.", "next_action": "None."}
        executable(os.path.join(self.root, "usr/libexec/vantorel/gpu_preflight.py"),
                   "cat <<'EOF'\n" + json.dumps(reply) + "\nEOF")

    def call(self, method, path, body=None):
        reply = requests.request(method, self.base + path, json=body, auth=(OWNER, OWNER_PASSWORD), verify=False,
                                 timeout=60)
        assert reply.status_code == 200, (path, reply.status_code, reply.text)
        return reply.json()

    def listed(self, name):
        vms = self.call("GET", "/api/vms")["vms"]
        return next((vm for vm in vms if vm["name"] == name), None)

    def virsh(self, *args, check=True):
        return self.libvirtd.virsh(*args, check=check)

    def state(self, name):
        return self.virsh("domstate", name).stdout.strip()

    def wait_for_state(self, name, state):
        deadline = time.monotonic() + 60
        while self.state(name) != state:
            assert time.monotonic() < deadline, "%s never became %s: %s" % (name, state, self.state(name))
            time.sleep(0.05)

    def create(self, name):
        made = self.call("POST", "/api/vms", {"name": name, "cpu_cores": 1, "ram_mb": 256, "disk_size_gb": 1})
        assert made == {"status": True, "name": name, "vm_id": made.get("vm_id")}, made
        return made["vm_id"]

    def make_startable(self, name):
        """Takes out what QEMU under TCG here cannot run: the host CPU model,
        the sound back-end and the AppArmor label."""
        xml = self.virsh("dumpxml", "--inactive", name).stdout
        for pattern in (r"<cpu .*?</cpu>", r"<sound .*?</sound>", r"<audio [^>]*/>", r"<seclabel [^>]*/>"):
            xml, found = re.subn(pattern, "", xml, count=1, flags=re.S)
            assert found, pattern
        path = os.path.join(self.root, name + ".xml")
        with open(path, "w") as f:
            f.write(xml)
        self.virsh("define", path)

    def console_start(self, vm_id, name):
        started = self.call("POST", "/api/vms/%d/start?gpu=false" % vm_id, {"host_uuid": self.host_uuid})
        assert started == {"status": True, "vm_id": vm_id, "message": "VM start initiated (console mode)"}, started
        self.wait_for_state(name, "running")
        return self.virsh("domuuid", name).stdout.strip()


@pytest.fixture
def vm_host(host_factory, libvirtd, tmp_path):
    return VmHost(host_factory, libvirtd, tmp_path)


def test_create_list_start_stop_and_delete_with_its_disk(vm_host):
    name = "web-vm"
    vm_id = vm_host.create(name)
    image = os.path.join(vm_host.images, name + ".qcow2")
    assert stat.S_ISREG(os.stat(image).st_mode)
    assert vm_host.state(name) == "shut off"
    entry = vm_host.listed(name)
    assert (entry["vm_id"], entry["status"], entry["cpu_cores"], entry["ram_mb"], entry["disk_size_gb"]) == \
        (vm_id, "stopped", 1, 256, 1), entry

    vm_host.make_startable(name)
    vm_uuid = vm_host.console_start(vm_id, name)
    assert vm_host.listed(name)["status"] == "running"
    nvram = os.path.join(vm_host.libvirtd.dir, "lib/qemu/nvram", name + "_VARS.fd")
    assert os.path.exists(nvram)

    # A stop for another host changes nothing; with this host's identity it acts.
    stop = "/api/vms/%d/force-stop" % vm_id
    assert vm_host.call("POST", stop, {"vm_uuid": vm_uuid, "host_uuid": str(uuid.uuid4())}) == \
        {"status": False, "error": "Host/VM identity missing or changed; no stop performed"}
    assert vm_host.state(name) == "running"
    assert vm_host.call("POST", stop, {"vm_uuid": vm_uuid, "host_uuid": vm_host.host_uuid}) == \
        {"status": True, "vm_id": vm_id, "vm_uuid": vm_uuid}
    assert vm_host.state(name) == "shut off"
    assert vm_host.listed(name)["status"] == "stopped"

    assert vm_host.call("DELETE", "/api/vms/%d?delete_disk=true" % vm_id) == {"status": True, "vm_id": vm_id}
    assert vm_host.virsh("dominfo", name, check=False).returncode != 0, "the domain is gone"
    assert not os.path.exists(image)
    assert not os.path.exists(nvram)
    assert vm_host.listed(name) is None
    assert not os.path.exists(vm_host.sudo_calls)

    # Only the parameter itself deletes the disk, not one whose name ends in it.
    kept = vm_host.create("kept-disk-vm")
    image = os.path.join(vm_host.images, "kept-disk-vm.qcow2")
    assert vm_host.call("DELETE", "/api/vms/%d?keep_delete_disk=true" % kept) == {"status": True, "vm_id": kept}
    assert vm_host.virsh("dominfo", "kept-disk-vm", check=False).returncode != 0
    assert os.path.exists(image)


def test_sigterm_while_a_gpu_start_waits_for_the_shutdown_ends_the_host_in_order(vm_host):
    name = "gpu-vm"
    vm_id = vm_host.create(name)
    vm_host.make_startable(name)
    vm_uuid = vm_host.console_start(vm_id, name)
    # Ready once the VM running without its GPU is shut down.
    vm_host.answer_preflight({"protocol": 1, "status": True, "code": "ok", "message": "Ready.", "next_action": "Start.",
                              "vm_uuid": vm_uuid, "unit_instance": "%s_%s_%s" % (vm_uuid, GPU, AUDIO),
                              "vm_name": name, "requires_vm_restart": True})
    start = "/api/vms/%d/start" % vm_id
    identity = {"vm_uuid": vm_uuid, "host_uuid": vm_host.host_uuid}
    refused = vm_host.call("POST", start, identity)
    assert (refused["status"], refused["code"], refused["vm_uuid"], refused["host_uuid"]) == \
        (False, "vm_restart_required", vm_uuid, vm_host.host_uuid), refused
    assert vm_host.call("POST", start, dict(identity, allow_vm_restart=True)) == \
        {"status": True, "vm_id": vm_id, "message": "VM start initiated (GPU passthrough)"}
    # The firmware without a system ignores the graceful shutdown: the worker
    # polls, a second apart, for the VM to go off.
    host = vm_host.host
    assert host.wait_for("VM %d is running without the GPU; stopping it for passthrough start" % vm_id, 60)

    started = time.monotonic()
    host.proc.send_signal(15)
    code = host.proc.wait(60)
    elapsed = time.monotonic() - started
    print("SIGTERM to exit: %.3f s" % elapsed)
    host.stop()  # the output to its end
    assert code == 0, host.output[-4000:]
    assert elapsed < FORCED_SHUTDOWN_BOUND
    for text in ("Forcing shutdown", "VM start worker failed", "Sanitizer", "did not shut down gracefully"):
        assert text not in host.output, text
    # The worker ended without acting: neither forced off nor handed over.
    assert vm_host.state(name) == "running"
    assert not os.path.exists(vm_host.sudo_calls)
    vm_host.virsh("destroy", name)
