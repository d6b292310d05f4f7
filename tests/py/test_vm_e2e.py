"""A VM application streamed end to end. The guest is a second copy of the
host (VANTOREL_VM_GUEST set) in a network namespace of its own, joined to the
host's namespace by a veth pair and routed through the host as on a VM
network, capturing the test's Xvfb with sound from a PulseAudio null sink.
The host runs on libvirt's test driver with the domain from a node file, a
fake virsh under the test root reporting the guest's lease, and a fake sysfs
where the configured GPU is on vfio-pci. The reference client, in the host's
namespace, pairs with the host, lists and launches the VM and streams from it
through the guest proxy's relay."""
import ctypes
import hashlib
import json
import os
import socket
import ssl
import stat
import subprocess
import threading
import time
import uuid
import xml.etree.ElementTree as ET

import pytest

from conftest import HostProcess, add_netns, binary, fake_virsh_script, wait_until
from refclient import clipboard, control, rtsp
from refclient.launch import launch
from refclient.media import AudioReceiver, VideoReceiver
from streams import (PACKET_DURATION_MS, PairedClient, cancel_while_serving, decode_opus, desktop_announce,
                     require)

GUEST_UUID = str(uuid.uuid4())
HOST_IP, GUEST_IP = "10.233.41.1", "10.233.41.2"
GPU = "0000:03:00.0"
RELAY = 48100  # the proxy's default range; VM 0 has its first block
CLONE_NEWNET = 0x40000000
STREAM_SECONDS = 10
LOGIN = ("owner", "vm-e2e-pass-1")

_libc = ctypes.CDLL(None, use_errno=True)


def enter_netns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")


def run(*args):
    subprocess.run(list(args), check=True, capture_output=True)


@pytest.fixture
def vm_network():
    """Two namespaces joined by a veth pair, the guest's default route through
    the host; the test itself (and the host it starts) runs in the host's."""
    tag = "%d-%s" % (os.getpid(), uuid.uuid4().hex[:6])
    host_ns, guest_ns = "vte-h-" + tag, "vte-g-" + tag
    made = []
    original = os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    try:
        for name in (host_ns, guest_ns):
            add_netns(name)
            made.append(name)
        run("ip", "link", "add", "vh", "netns", host_ns, "type", "veth", "peer", "name", "vg", "netns", guest_ns)
        run("ip", "-n", host_ns, "addr", "add", HOST_IP + "/24", "dev", "vh")
        run("ip", "-n", guest_ns, "addr", "add", GUEST_IP + "/24", "dev", "vg")
        run("ip", "-n", host_ns, "link", "set", "vh", "up")
        run("ip", "-n", guest_ns, "link", "set", "vg", "up")
        run("ip", "-n", guest_ns, "route", "add", "default", "via", HOST_IP)
        target = os.open("/run/netns/" + host_ns, os.O_RDONLY | os.O_CLOEXEC)
        try:
            enter_netns(target)
        finally:
            os.close(target)
        yield host_ns, guest_ns
    finally:
        enter_netns(original)
        os.close(original)
        for name in made:
            subprocess.run(["ip", "netns", "del", name], capture_output=True)


def executable(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def fake_host_root(root):
    """virsh reporting the running domain g1 and its lease; the GPU on vfio-pci."""
    executable(root / "usr/bin/virsh", fake_virsh_script(GUEST_UUID, GUEST_IP + "/24"))
    device = root / "sys/bus/pci/devices" / GPU
    device.mkdir(parents=True)
    for name, value in (("class", "0x030000"), ("vendor", "0x1002"), ("device", "0x73bf")):
        (device / name).write_text(value + "\n")
    (root / "sys/bus/pci/drivers/vfio-pci").mkdir(parents=True)
    os.symlink("../../drivers/vfio-pci", device / "driver")


def app_of(applist, app_id):
    for app in ET.fromstring(applist).findall("App"):
        if app.findtext("ID") == str(app_id):
            return {child.tag: child.text for child in app}
    return None


class Media(threading.Thread):
    """Receives the video and audio datagrams through the relay, pinging both
    every 100 ms from the sockets that receive, and services the control
    connection meanwhile (one thread: ENet is not thread-safe)."""

    def __init__(self, ctl, video, audio):
        super().__init__(daemon=True)
        self.ctl, self.video_pinger, self.audio_pinger = ctl, video, audio
        self.video, self.audio = [], []
        self.arrived = {"video": [], "audio": []}  # monotonic arrival times, for a failure's report
        self.running = True
        self.lock = threading.Lock()
        self.start()

    def run(self):
        last_ping = 0
        while self.running:
            if time.monotonic() - last_ping > 0.1:
                self.video_pinger.ping()
                self.audio_pinger.ping()
                # The control stream's own periodic ping, as a client sends it.
                self.ctl.send(control.PERIODIC_PING)
                last_ping = time.monotonic()
            with self.lock:
                self.ctl.service(1, 0)
            for pinger, kept, times in ((self.video_pinger, self.video, self.arrived["video"]),
                                        (self.audio_pinger, self.audio, self.arrived["audio"])):
                while True:
                    datagram = pinger.receive(0.005)
                    if datagram is None:
                        break
                    kept.append(datagram)
                    times.append(time.monotonic())

    def stop(self):
        self.running = False
        self.join()


def audio_report(media, sound, packets, guest_output):
    """What a short audio stream looked like on arrival: where it began
    against the video, its pauses, the receiver's complaints, the guest's
    audio lines."""
    video, audio = media.arrived["video"], media.arrived["audio"]
    if not (video and audio and packets):
        return "%d packets; %d video and %d audio datagrams" % (len(packets), len(video), len(audio))
    pauses = [(round(a - audio[0], 2), round(b - a, 2)) for a, b in zip(audio, audio[1:]) if b - a > 0.1]
    lines = [line for line in guest_output.splitlines() if "audio" in line.lower() or "sink" in line.lower()]
    return ("%d packets, sequences %d-%d; audio from %.3f s after the first video datagram, for %.2f s "
            "(video for %.2f s); pauses over 0.1 s (at, length): %s; receiver: %s; guest: %s" % (
                len(packets), packets[0]["sequence"], packets[-1]["sequence"], audio[0] - video[0],
                audio[-1] - audio[0], video[-1] - video[0], pauses[:20], sound.errors[:10], lines[-20:]))


def curl_json(url, *args, prefix=()):
    r = subprocess.run(list(prefix) + ["curl", "-q", "-k", "-s", "--noproxy", "*", "--max-time", "20"] + list(args)
                       + [url], capture_output=True, timeout=60)
    try:
        return json.loads(r.stdout.decode(errors="replace"))
    except ValueError:  # "Initializing" while the host starts
        return {}


def cert_sha256(pem_path):
    with open(pem_path, "rb") as f:
        der = ssl.PEM_cert_to_DER_cert(f.read().decode())
    return hashlib.sha256(der).hexdigest()


def register_with_token(host, guest, guest_ns):
    """The guest's own registration with a trust token from the web interface;
    the guest then knows its host by that token. Returns the guest's environment."""
    issued = {}
    url = "https://127.0.0.1:%d/api/vms/trust-token?vm_id=0" % (host.port + 1)
    assert wait_until(lambda: (issued.update(curl_json(url, "-u", ":".join(LOGIN))), "token" in issued)[1], 60), issued
    guest.extra_env["VANTOREL_VM_GUEST_TOKEN"] = issued["token"]
    guest.start()
    registration = {"vm_id": 0, "vm_name": "inside", "internal_ip": GUEST_IP, "token": issued["token"],
                    "codecs": ["h264"],
                    "cert_sha256": cert_sha256(os.path.join(guest.config_dir, "credentials", "cacert.pem"))}
    accepted = curl_json("https://%s:%d/api/vm/register" % (HOST_IP, host.port + 1), "--interface", GUEST_IP,
                         "-H", "Content-Type: application/json", "--data-binary", json.dumps(registration),
                         prefix=("ip", "netns", "exec", guest_ns))
    assert accepted.get("status") is True and accepted.get("proxy_ready") is True, (accepted, host.output[-3000:])


# How the guest knows its host: by its default gateway (discovery finds the
# guest and pins its certificate), or by the token it registered with.
@pytest.mark.parametrize("known_by", ["gateway", "token"])
def test_a_vm_application_streams_through_the_relay(known_by, tmp_path, vm_network, x_display, pulse, opus,
                                                    identity_factory, client_dir):
    require("ffmpeg", "ffmpeg")
    host_ns, guest_ns = vm_network
    guest = HostProcess(str(tmp_path / "guest"),
                        extra_env={"VANTOREL_VM_GUEST": "1", "DISPLAY": x_display, "PULSE_SERVER": pulse})
    guest.port = 47989  # the default layout, which discovery probes
    with open(os.path.join(guest.config_dir, "vantorel.conf"), "w") as f:
        f.write("port = 47989\n")
    with open(os.path.join(guest.config_dir, "apps.json"), "w") as f:
        f.write('{"env":{},"apps":[{"name":"Desktop"}]}')
    guest.prefix = ["ip", "netns", "exec", guest_ns]

    fake_host_root(tmp_path / "root")
    (tmp_path / "node.xml").write_text(
        "<node><domain type='test'><name>g1</name><uuid>%s</uuid><memory>65536</memory>"
        "<os><type>hvm</type></os></domain></node>" % GUEST_UUID)
    host = HostProcess(str(tmp_path / "host"), ["-0", "vm_enabled=enabled", "vm_gpu_pci_id=" + GPU],
                       {"VANTOREL_VM_LIBVIRT_URI": "test://%s" % (tmp_path / "node.xml"),
                        "VANTOREL_VM_TEST_ROOT": str(tmp_path / "root"), "VANTOREL_VM_DOMAIN_TYPE": "qemu"})
    env = dict(os.environ, HOME=host.home, XDG_CONFIG_HOME=os.path.join(host.home, ".config"))
    subprocess.run([binary(), "--creds"] + list(LOGIN), env=env, check=True, capture_output=True, timeout=60)
    try:
        if known_by == "gateway":
            guest.start()
            host.start()
            # Found by discovery (which pins the guest's certificate) at the worker's second tick.
            assert host.wait_for("Guest proxy ready: VM 0 session ", 120), host.output[-4000:]
        else:
            host.start()
            register_with_token(host, guest, guest_ns)
        client = PairedClient(host, identity_factory, client_dir)
        net = client.net

        entry = app_of(net.get("/applist", https=True).body, 10000)
        assert entry is not None, host.output[-3000:]
        assert (entry["AppTitle"], entry["AppType"], entry["VmId"], entry["VmUuid"]) == (
            "g1 (VM)", "vm", "0", GUEST_UUID)
        assert (entry["GuestDetected"], entry["ProxyReady"], entry["VmStatus"]) == ("1", "1", "running")
        assert (entry["ProxyHttpsPort"], entry["ProxyHttpPort"]) == (str(RELAY + 4), str(RELAY + 5))

        # The launch: the guest's Desktop, a plain RTSP URL on the relay.
        launched = launch(net, client.pairing.uniqueid, appid="10000", corever=1, mode="1280x720x60", clipboard="1")
        assert launched.ok, (launched.reply, host.output[-3000:], guest.output[-6000:])
        assert launched.url == "rtsp://127.0.0.1:%d" % RELAY
        assert launched.reply.text("gamesession") == "1"
        assert host.wait_for("VM launch proxied: vm_id=0 session=", 30)
        assert guest.wait_for("corever -- 0", 30), guest.output[-3000:]
        assert guest.wait_for("Executing [Desktop]", 30) and "appid -- 10000\n" not in guest.output
        # The launch named the guest's registration to it; the guest's log masks the token.
        assert "X-Vantorel-Guest-Token -- [redacted]" in guest.output
        if known_by == "token":
            assert guest.extra_env["VANTOREL_VM_GUEST_TOKEN"] not in guest.output

        replies = rtsp.Client(launched.url, launched.key).negotiate(desktop_announce(1280, 720))
        assert replies[5].text.startswith(b"RTSP/1.0 200 OK"), replies[5].text
        for reply, port in zip(replies[2:5], (RELAY + 2, RELAY + 1, RELAY + 3)):  # audio, video, control
            assert b"server_port=%d" % port in reply.text, reply.text
        payload = replies[2].header("X-SS-Ping-Payload")
        connect_data = int(replies[4].header("X-SS-Connect-Data"))

        ctl = control.Control(RELAY + 3, connect_data, launched.key)
        assert ctl.service_until(lambda: ctl.connected), guest.output[-3000:]
        video = control.Pinger(RELAY + 1, payload, buffer_bytes=16 << 20)
        audio = control.Pinger(RELAY + 2, payload, buffer_bytes=4 << 20)
        media = Media(ctl, video, audio)
        stranger = None
        try:
            seen = VideoReceiver(1392, launched.key)
            fed = [0]

            def video_seconds():
                """Seconds of video by the frames' own clock, first frame to the last but one."""
                datagrams = media.video[fed[0]:]
                fed[0] += len(datagrams)
                for datagram in datagrams:
                    seen.feed(datagram)
                if len(seen.order) < 3:
                    return 0
                first, last = seen.frames[seen.order[0]]["timestamp"], seen.frames[seen.order[-2]]["timestamp"]
                return ((last - first) & 0xFFFFFFFF) / 90000

            assert wait_until(lambda: len(media.video) > 0, 120), guest.output[-3000:]
            # A third address sends to the video port: ignored, the stream goes on.
            stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            stranger.bind(("127.0.0.3", 0))
            for _ in range(20):
                stranger.sendto(b"\x00" * 64, ("127.0.0.1", RELAY + 1))
            count = len(media.video)
            assert wait_until(lambda: len(media.video) > count + 10, 60)

            # The clipboard frame reaches the guest, which sets its desktop's clipboard.
            session_id = bytes.fromhex(launched.reply.text("ClipboardSession"))
            assert launched.reply.text("ClipboardProtocol") == "1"
            status, body = clipboard.post(net, clipboard.request(launched.key, session_id, 1, b"through the VM"))
            assert status == 200, (status, body, host.output[-2000:])
            assert clipboard.read_reply(launched.key, session_id, body) == (1, "applied", 1)

            assert wait_until(lambda: video_seconds() >= STREAM_SECONDS, 180), guest.output[-3000:]
        finally:
            media.stop()
            if stranger is not None:
                stranger.close()
        # /cancel at the host ends the guest's stream, and the proxy session.
        assert cancel_while_serving(net, ctl)[2], guest.output[-3000:]
        assert guest.wait_for("Session ended", 60), guest.output[-3000:]
        assert host.wait_for("VM cancel: vm_id=0 status=200", 30), host.output[-3000:]

        receiver = VideoReceiver(1392, launched.key)
        for datagram in media.video:
            receiver.feed(datagram)
        frames = receiver.frames_after_loss(lambda *_: (), keep_data=True)
        assert frames and frames[0]["type"] == 2
        bitstream = b"".join(f["data"] for f in frames)
        done = subprocess.run(["ffmpeg", "-v", "error", "-f", "h264", "-i", "pipe:0", "-f", "null", "-"],
                              input=bitstream, capture_output=True, timeout=120)
        assert done.returncode == 0 and not done.stderr, done.stderr.decode(errors="replace")[-2000:]
        sound = AudioReceiver(PACKET_DURATION_MS, launched.key, launched.key_id)
        for datagram in media.audio:
            sound.feed(datagram)
        packets, _ = sound.packets_after_loss(lambda base, has_parity: ())
        assert len(packets) * PACKET_DURATION_MS >= STREAM_SECONDS * 1000 * 0.9, audio_report(
            media, sound, packets, guest.output)
        counts, _ = decode_opus(opus, [bytes.fromhex(p["data"]) for p in packets])
        assert all(n > 0 for n in counts)

        # A resume goes to the guest as a launch.
        launches = guest.output.count("corever -- 0")
        resumed = launch(net, client.pairing.uniqueid, appid="10000", corever=1, mode="1280x720x60", path="/resume")
        assert resumed.ok, (resumed.reply, host.output[-3000:])
        assert resumed.reply.text("gamesession") == "1" and resumed.reply.text("resume") is None
        assert guest.wait_for("corever -- 0", 30, launches + 1)
        net.get("/cancel", https=True)

        for process in (host, guest):
            assert "Hang detected!" not in process.output
    finally:
        host.stop()
        guest.stop()
        for name, process in (("host", host), ("guest", guest)):
            (tmp_path / (name + ".log")).write_text(process.output)
        print("logs in", tmp_path)
