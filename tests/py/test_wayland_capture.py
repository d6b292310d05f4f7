"""The host on a Wayland desktop (sway headless) with capture = wlr. sway's
screencopy offers shared memory only, and the system-memory path needs an EGL
that imports DMA-BUFs: the host finds the outputs and tries the Wayland
display for every encoder, finds none that works, refuses the client's launch
in words and goes on serving."""
import os
import pwd
import shutil
import subprocess
import tempfile
import time

import pytest

from refclient.launch import launch
from refclient.pairing import Pairing

PROBE_FAILED = "Failed to initialize video capture/encoding. Is a display connected and turned on?"


def require(tool):
    path = shutil.which(tool)
    if path:
        return path
    if os.environ.get("REQUIRE_SERVICES") == "1":
        pytest.fail("%s is not installed" % tool)
    pytest.skip("%s is not installed" % tool)


@pytest.fixture
def sway():
    """sway headless with one 1920x1080 output; the absolute path of its socket.
    Under root it runs as nobody (it refuses root), so its directory lies
    outside pytest's private one."""
    program = require("sway")
    root = tempfile.mkdtemp(prefix="vt-sway-")
    os.chmod(root, 0o755)
    run = os.path.join(root, "run")
    os.mkdir(run, 0o700)
    conf = os.path.join(root, "sway.conf")
    with open(conf, "w") as f:
        f.write("xwayland disable\noutput HEADLESS-1 mode 1920x1080@60Hz position 0 0\n")
    os.chmod(conf, 0o644)
    prefix = []
    if os.geteuid() == 0:
        nobody = pwd.getpwnam("nobody")
        os.chown(run, nobody.pw_uid, nobody.pw_gid)
        prefix = [require("setpriv"), "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid, "--clear-groups"]
    log = open(os.path.join(root, "sway.log"), "wb")
    proc = subprocess.Popen(prefix + ["/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + run,
                                      "XDG_RUNTIME_DIR=" + run, "WLR_BACKENDS=headless", "WLR_RENDERER=pixman",
                                      "WLR_LIBINPUT_NO_DEVICES=1", "WLR_HEADLESS_OUTPUTS=1", program, "-c", conf],
                            stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 20
        socket = None
        while socket is None:
            assert proc.poll() is None and time.monotonic() < deadline, "sway did not start: see %s" % log.name
            names = [n for n in os.listdir(run) if n.startswith("wayland-") and not n.endswith(".lock")]
            socket = os.path.join(run, names[0]) if names else None
            time.sleep(0.02)
        yield socket
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()
        shutil.rmtree(root, ignore_errors=True)


def test_a_wayland_desktop_without_dma_buf_refuses_the_launch_and_the_host_runs_on(host_factory, identity_factory,
                                                                                   client_dir, sway):
    host = host_factory("-0", "capture=wlr", env={"WAYLAND_DISPLAY": sway})
    output = host.output
    assert "[wlgrab] -------- Start of Wayland monitor list --------" in output, output[-3000:]
    assert "[wlgrab] Monitor 0 is HEADLESS-1: " in output, output[-3000:]
    assert "[wlgrab] --------- End of Wayland monitor list ---------" in output
    assert "Screencasting with Wayland's protocol" in output
    assert "Missing extension: [EGL_EXT_image_dma_buf_import]" in output

    net = host.client()
    identity = identity_factory()
    net.client_cert = identity.save(client_dir)
    pairing = Pairing(net, identity)
    assert pairing.run("1234").paired
    launched = launch(net, pairing.uniqueid, corever=1, mode="1920x1080x60")
    assert not launched.ok
    assert (launched.reply.status_code, launched.reply.status_message) == (503, PROBE_FAILED), launched.reply
    # The launch probed again, on the Wayland display once more.
    assert host.output.count("Screencasting with Wayland's protocol") > output.count(
        "Screencasting with Wayland's protocol")

    assert host.proc.poll() is None, host.output[-3000:]
    assert host.client().get("/serverinfo").http_status == 200
