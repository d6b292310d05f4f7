"""Host display matching end to end: the built host on Xorg with the dummy
driver (real 60 Hz modes; xrandr tells what the screen shows), a paired
reference client that reads the display's state and asks for its own mode,
a client the host does not know, and then a launch that names the matched
display and streams it at that size."""
import os
import select
import shutil
import subprocess
import time

import pytest

from refclient import display_matching
from refclient.launch import launch
from refclient.media import VideoReceiver
from streams import PairedClient, cancel_while_serving, desktop_announce, stream_for
from test_stream_video import XWindow, decode_video, near, pixel, whole_frames

PACKET_SIZE = 1392  # the announce's
# A window near the bottom right of a 1280x720 screen. Streamed at the
# screen's own size it is where it is on the screen; a 1920x1080 screen scaled
# down to the stream would show it two thirds as far from the origin.
WINDOW = {"x": 1100, "y": 600, "width": 120, "height": 80, "colour": (230, 40, 200)}

DUMMY_CONFIG = """Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
EndSection
Section "Device"
  Identifier "dev0"
  Driver "dummy"
  VideoRam 65536
EndSection
Section "Monitor"
  Identifier "mon0"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Option "ReducedBlanking"
  Modeline "1280x720_60"   74.25 1280 1390 1430 1650  720  725  730  750 +hsync +vsync
  Modeline "1920x1080_60" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
  Modeline "2560x1440_60" 244.80 2560 2608 2640 2720 1440 1443 1448 1500 +hsync -vsync
EndSection
Section "Screen"
  Identifier "scr0"
  Device "dev0"
  Monitor "mon0"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 2560 1440
    Modes "1920x1080_60" "1280x720_60" "2560x1440_60"
  EndSubSection
EndSection
"""


def unavailable(why):
    if os.environ.get("REQUIRE_SERVICES") == "1":
        pytest.fail(why)
    pytest.skip(why)


class DummyXorg:
    """Xorg with the dummy driver on a display number of its own choosing."""

    def __init__(self, root):
        xorg, self.xrandr_program = shutil.which("Xorg"), shutil.which("xrandr")
        if not xorg or not self.xrandr_program:
            unavailable("Xorg or xrandr is not installed")
        if os.geteuid() != 0:
            unavailable("Xorg takes a configuration file of our own only from root")
        config = root / "dummy.conf"
        config.write_text(DUMMY_CONFIG)
        self.log = root / "xorg.log"
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen([xorg, "-displayfd", str(write_end), "-config", str(config), "-logfile",
                                      str(self.log), "-noreset", "-nolisten", "tcp", "-novtswitch", "-sharevts"],
                                     pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n") and time.monotonic() < deadline and self.proc.poll() is None:
            ready, _, _ = select.select([read_end], [], [], 0.1)
            if ready:
                chunk = os.read(read_end, 16)
                if not chunk:
                    break
                number += chunk
        os.close(read_end)
        if not number.strip().isdigit():
            self.stop()
            raise RuntimeError("Xorg did not start: see %s" % self.log)
        self.display = ":" + number.strip().decode()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def xrandr(self, *args):
        done = subprocess.run([self.xrandr_program, "-display", self.display] + list(args), capture_output=True,
                              text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        return done.stdout

    def geometry(self, output):
        """"WxH+X+Y" of the output, as xrandr lists it."""
        for line in self.xrandr("--query").splitlines():
            if line.startswith(output + " connected"):
                return next((w for w in line.split() if "+" in w and "x" in w), None)
        return None

    def screen_size(self):
        line = self.xrandr("--query").splitlines()[0]
        return line.split("current ")[1].split(",")[0]

    def output_id(self, output):
        """The output's XRandR id, from the verbose listing's "Identifier: 0x..."."""
        inside = False
        for line in self.xrandr("--verbose").splitlines():
            if not line[:1].isspace():
                inside = line.startswith(output + " ")
            elif inside and line.strip().startswith("Identifier:"):
                return int(line.split()[1], 16)
        return None


@pytest.fixture(scope="module")
def xorg(tmp_path_factory):
    server = DummyXorg(tmp_path_factory.mktemp("xorg"))
    yield server
    server.stop()


def expect_xml_refusal(answer):
    assert answer.http_status == 200 and answer.xml is not None, answer
    assert answer.xml.status_code == 401 and answer.xml.status_message == "Client certificate required", answer


def test_a_paired_client_matches_the_display_and_then_streams_at_its_size(host_factory, identity_factory, client_dir,
                                                                          xorg, pulse, tmp_path):
    window = XWindow(xorg.display, WINDOW["x"], WINDOW["y"], WINDOW["width"], WINDOW["height"], WINDOW["colour"])
    try:
        host = host_factory("-0", env={"DISPLAY": xorg.display, "PULSE_SERVER": pulse})
        client = PairedClient(host, identity_factory, client_dir)

        # The state of the one display the host would change.
        before = display_matching.status(client.net)
        assert before.ok, before
        assert before.headers["Content-Type"] == "application/json"
        assert before.headers["Cache-Control"] == "no-store"
        state = before.doc
        device_id = "x11:DUMMY0:%d" % xorg.output_id("DUMMY0")
        assert state["available"] is True and state["busy"] is False and state["message"] == ""
        assert state["device_id"] == device_id and state["name"] == "DUMMY0" and state["protocol"] == 1
        assert state["current"] == {"height": 1080, "refresh": 60, "width": 1920}
        sizes = [(m["width"], m["height"]) for m in state["modes"]]
        assert sizes == sorted(set(sizes)) and all(m["refresh"] == 60 for m in state["modes"])
        assert {(1280, 720), (1920, 1080), (2560, 1440)} <= set(sizes)

        # A client the host does not know, with a certificate of its own or none.
        stranger = host.client()
        stranger.client_cert = identity_factory().save(str(tmp_path / "stranger"))
        request = display_matching.mode_request(state, 1280, 720)
        for net, use_cert in ((stranger, True), (client.net, False)):
            expect_xml_refusal(display_matching.status(net, use_cert=use_cert))
            expect_xml_refusal(display_matching.post(net, request, use_cert=use_cert))
        # What a web page could send in the paired client's browser.
        for headers, content_type in (({"Origin": "https://games.example"}, "application/json"),
                                      ({}, "text/plain"), ({}, "application/json; charset=utf-8")):
            refused = display_matching.post(client.net, request, content_type=content_type, headers=headers)
            assert (refused.http_status, refused.body) == (400, ""), refused
        assert xorg.geometry("DUMMY0") == "1920x1080+0+0"

        # The client's own mode.
        answer = display_matching.set_mode(client.net, state, 1280, 720)
        assert answer.ok and answer.doc["matched"] is True and answer.doc["changed"] is True, answer
        assert answer.doc["current"] == {"height": 720, "refresh": 60, "width": 1280}
        assert answer.doc["revision"] != state["revision"]
        assert xorg.geometry("DUMMY0") == "1280x720+0+0"
        assert xorg.screen_size() == "1280 x 720"
        assert host.wait_for("Display matching: DUMMY0 set to 1280x720 at 60 Hz", 5), host.output[-2000:]
        stale = display_matching.set_mode(client.net, state, 1920, 1080)
        assert stale.doc["code"] == "changed", stale

        # A launch naming the display is refused at a mode it does not show.
        refused = launch(client.net, client.pairing.uniqueid, mode="1920x1080x60", displaymatch=device_id)
        assert refused.reply.status_code == 409, refused.reply
        assert refused.reply.status_message == ("The matched Host display changed before streaming. "
                                                "Recheck Display Setup and try again.")

        stream = client.start(desktop_announce(1280, 720), mode="1280x720x60", displaymatch=device_id)
        # While the stream owns capture, its display keeps its mode.
        busy = display_matching.set_mode(client.net, answer.doc, 1920, 1080)
        assert busy.doc["code"] == "busy", busy
        ctl, video, _ = stream_for(host, stream, 1)
        assert cancel_while_serving(client.net, ctl)[:2] == (200, 1)
        assert xorg.geometry("DUMMY0") == "1280x720+0+0"

        receiver = VideoReceiver(PACKET_SIZE, stream.launched.key)
        for datagram in whole_frames(video):
            receiver.feed(datagram)
        frames = receiver.frames_after_loss(lambda *block: [], keep_data=True)
        assert receiver.errors == [] and frames, host.output[-3000:]
        picture = decode_video("h264", frames)[-1]  # 1280x720 pictures, or the decode fails
        w = WINDOW
        inside = [(w["x"] + dx, w["y"] + dy) for dx in (4, w["width"] // 2, w["width"] - 5)
                  for dy in (4, w["height"] // 2, w["height"] - 5)]
        assert all(near(pixel(picture, x, y), w["colour"]) for x, y in inside), [
            pixel(picture, x, y) for x, y in inside]
        scaled = (w["x"] * 2 // 3 + w["width"] // 3, w["y"] * 2 // 3 + w["height"] // 3)
        assert not near(pixel(picture, *scaled), w["colour"]), "the stream is a scaled picture"
    finally:
        window.close()
