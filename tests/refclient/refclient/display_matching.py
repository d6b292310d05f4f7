"""Host display matching: the client reads the state of the display the host
would change and asks for its own screen's mode on it (HTTPS, our certificate).

GET /api/display-matching answers a JSON status document: "available",
"busy", "capabilities", "current" ({"height", "refresh", "width"}),
"device_id", "host_uuid", "message", "modes" (60 Hz modes, ascending), "name",
"protocol" (1), "revision" and "status" (true). A POST carries back the
"protocol", "host_uuid", "device_id" and "revision" it read, with the wanted
"width", "height" and "refresh" (integers); the answer is the status after
the request with "matched" and "changed", or an error document ("code",
"host_uuid", "message", "protocol", "status" false). Every such answer is
HTTP 200. A POST with an Origin or Sec-Fetch-Site header, another
Content-Type than exactly application/json, or a body over 4096 bytes gets a
bare HTTP 400. A client the host does not know gets the GameStream XML 401.

The device id is also the launch's "displaymatch" argument: a launch that
names it streams only while the display shows the launch's mode.
"""
import json

from .transport import Reply

PATH = "/api/display-matching"
PROTOCOL = 1


class Answer:
    """One reply: its HTTP status, header fields, the JSON document (None when
    the body is not JSON) and, for the host's XML refusals, the XML reply."""

    def __init__(self, http_status, headers, body):
        self.http_status = http_status
        self.headers = headers
        self.body = body
        try:
            self.doc = json.loads(body) if body else None
        except ValueError:
            self.doc = None
        self.xml = Reply(http_status, body) if body.startswith("<?xml") else None

    @property
    def ok(self):
        return self.http_status == 200 and isinstance(self.doc, dict) and self.doc.get("status") is True

    def __repr__(self):
        return "Answer(%s, %r)" % (self.http_status, self.body[:300])


def status(host, use_cert=True):
    """GET: the state of the display the host would change."""
    return Answer(*host.request("GET", PATH, use_cert=use_cert))


def mode_request(state, width, height, refresh=60):
    """The body that asks for a mode on the display a status document described."""
    return {"protocol": PROTOCOL, "host_uuid": state["host_uuid"], "device_id": state["device_id"],
            "revision": state["revision"], "width": width, "height": height, "refresh": refresh}


def post(host, body, content_type="application/json", headers=None, use_cert=True):
    """POST a body (a dict is sent as JSON) as it is."""
    if not isinstance(body, (str, bytes)):
        body = json.dumps(body)
    fields = dict(headers or {})
    if content_type is not None:
        fields["Content-Type"] = content_type
    return Answer(*host.request("POST", PATH, body=body, headers=fields, use_cert=use_cert))


def set_mode(host, state, width, height, refresh=60):
    """POST: asks for the mode on the display `state` (a status document) describes."""
    return post(host, mode_request(state, width, height, refresh))
