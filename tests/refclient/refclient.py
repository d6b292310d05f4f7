#!/usr/bin/python3
"""Command line of the reference client.

  refclient.py --port 47989 --dir ~/.refclient pair --pin 1234
  refclient.py --port 47989 --dir ~/.refclient pair --user u --password p --pin 0000
  refclient.py --port 47989 --dir ~/.refclient get /applist [--https]
  refclient.py --port 47989 --dir ~/.refclient stream [--appid 1] [--plain] [--announce file]
  refclient.py --port 47989 --dir ~/.refclient display [--set 1280x720]

pair prints the host's verdict; stream launches the application and runs the
RTSP negotiation (OPTIONS, DESCRIBE, SETUP audio/video/control, ANNOUNCE,
PLAY), printing each answer, then cancels; display prints the host display's
matching state, and with --set asks for that mode at 60 Hz on it; --dir keeps the client's identity (client.crt,
client.key, uniqueid, host.crt) between runs.
"""
import argparse
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import serialization

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from refclient import display_matching, rtsp  # noqa: E402
from refclient.identity import ClientIdentity  # noqa: E402
from refclient.launch import cancel, launch  # noqa: E402
from refclient.pairing import Pairing, PairingError  # noqa: E402
from refclient.transport import Host  # noqa: E402


def load_state(directory):
    os.makedirs(directory, exist_ok=True)
    if os.path.exists(os.path.join(directory, "client.crt")):
        identity = ClientIdentity.load(directory)
    else:
        identity = ClientIdentity.create()
        identity.save(directory)
    uniqueid_path = os.path.join(directory, "uniqueid")
    if os.path.exists(uniqueid_path):
        uniqueid = open(uniqueid_path).read().strip()
    else:
        uniqueid = os.urandom(8).hex().upper()
        with open(uniqueid_path, "w") as f:
            f.write(uniqueid)
    return identity, uniqueid


def host_for(args, identity, directory):
    host = Host(args.address, args.port, timeout=args.timeout)
    host.client_cert = (os.path.join(directory, "client.crt"), os.path.join(directory, "client.key"))
    host_crt = os.path.join(directory, "host.crt")
    if os.path.exists(host_crt):
        host.pin_host_cert(x509.load_pem_x509_certificate(open(host_crt, "rb").read()))
    return host


def cmd_pair(args, identity, uniqueid, host):
    credentials = (args.user, args.password) if args.user is not None else None
    pairing = Pairing(host, identity, uniqueid, https=args.https or credentials is not None)
    try:
        result = pairing.run(args.pin, credentials)
    except PairingError as e:
        print("pairing failed: %s" % e)
        return 2
    print("paired=%d pin_matched=%s pairchallenge=%s" % (result.paired, result.pin_matched, result.pairchallenge))
    if result.token:
        print("token=%s" % result.token)
    if result.paired:
        with open(os.path.join(args.dir, "host.crt"), "wb") as f:
            f.write(result.host_cert.public_bytes(serialization.Encoding.PEM))
    return 0 if result.paired else 1


def cmd_get(args, identity, uniqueid, host):
    query = dict(kv.split("=", 1) for kv in args.arg)
    query.setdefault("uniqueid", uniqueid)
    reply = host.get(args.path, query, https=args.https)
    print(reply.body)
    return 0


def cmd_stream(args, identity, uniqueid, host):
    launched = launch(host, uniqueid, appid=args.appid, corever=None if args.plain else 1)
    if not launched.ok:
        print("launch refused: %s %s" % (launched.reply.status_code, launched.reply.status_message))
        return 1
    print("session %s" % launched.url)
    with open(args.announce, "rb") as f:
        payload = f.read()
    try:
        for reply in rtsp.Client(launched.url, launched.key, timeout=args.timeout).negotiate(payload):
            print(reply.text.decode(errors="replace"))
    except rtsp.RtspError as e:
        print("rtsp failed: %s" % e)
        return 2
    finally:
        cancel(host)
    return 0


def cmd_display(args, identity, uniqueid, host):
    state = display_matching.status(host)
    print(state.body)
    if not args.set or not state.ok:
        return 0 if state.ok else 1
    width, height = (int(n) for n in args.set.split("x"))
    answer = display_matching.set_mode(host, state.doc, width, height)
    print(answer.body)
    return 0 if answer.ok else 1


def main(argv=None):
    parser = argparse.ArgumentParser(description="Reference GameStream client")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=47989, help="the host's base port")
    parser.add_argument("--dir", default=os.path.expanduser("~/.refclient"))
    parser.add_argument("--timeout", type=float, default=60)
    sub = parser.add_subparsers(dest="command", required=True)
    pair = sub.add_parser("pair")
    pair.add_argument("--pin", required=True)
    pair.add_argument("--user")
    pair.add_argument("--password")
    pair.add_argument("--https", action="store_true", help="phases 1 to 4 over HTTPS")
    get = sub.add_parser("get")
    get.add_argument("path")
    get.add_argument("arg", nargs="*", help="name=value query arguments")
    get.add_argument("--https", action="store_true")
    stream = sub.add_parser("stream")
    stream.add_argument("--appid", default="")
    stream.add_argument("--plain", action="store_true", help="plain RTSP instead of encrypted frames")
    stream.add_argument("--announce", help="the ANNOUNCE payload",
                        default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "py", "fixtures",
                                             "announce.sdp"))
    display = sub.add_parser("display")
    display.add_argument("--set", help="WIDTHxHEIGHT to ask for at 60 Hz")
    args = parser.parse_args(argv)
    identity, uniqueid = load_state(args.dir)
    host = host_for(args, identity, args.dir)
    return {"pair": cmd_pair, "get": cmd_get, "stream": cmd_stream, "display": cmd_display}[args.command](args, identity, uniqueid, host)


if __name__ == "__main__":
    sys.exit(main())
