"""Launch, resume and cancel as a client asks for them (HTTPS, our certificate).

The reply's sessionUrl0 names the RTSP server: "rtsp://host:port", or
"rtspenc://host:port" when corever is 1 or more, in which case every RTSP
message is framed and encrypted under rikey (see rtsp.py).
"""
import os
import uuid


class Launch:
    """The host's reply and the stream key (rikey) and key id (rikeyid, a
    signed 32-bit number) the client chose for it."""

    def __init__(self, reply, key, key_id):
        self.reply = reply
        self.key = key
        self.key_id = key_id
        self.url = reply.text("sessionUrl0")

    @property
    def ok(self):
        return self.reply.status_code == 200 and self.url is not None


def launch(host, uniqueid, appid="", corever=1, mode="1920x1080x60", path="/launch", **extra):
    """A real client's launch (or resume, with path="/resume"); a new stream key each time."""
    key = os.urandom(16)
    key_id = int.from_bytes(os.urandom(4), "big") - 2**31
    args = {
        "uniqueid": uniqueid, "uuid": str(uuid.uuid4()), "appid": appid, "mode": mode, "additionalStates": "1",
        "sops": "0", "rikey": key.hex().upper(), "rikeyid": str(key_id),
        "localAudioPlayMode": "0", "surroundAudioInfo": "196610", "remoteControllersBitmap": "1", "gcmap": "1",
    }
    if corever is not None:
        args["corever"] = str(corever)
    args.update(extra)
    return Launch(host.get(path, args, https=True), key, key_id)


def cancel(host):
    return host.get("/cancel", https=True)
