"""A control-stream session run from standard input, for tests that drive the
host's side: it connects, then sends each input line as one input packet and
prints every message the host sends, with the gamepad feedback read out.

  python3 -m refclient.control_session --port 47999 --connect-data 7 --key 00112233...

Input lines are those of refclient.input ("NAME KIND ARG=VALUE ..."); each
one is answered by "sent NAME". It prints "connected" once the host has taken
the connection, "message HEX" for each host-built message (opened when the
stream is encrypted) and, for gamepad feedback, "feedback TEXT" right after
it. At the end of its input it disconnects and exits.
"""
import argparse
import os
import select
import sys

from refclient import control
from refclient import input as packets


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def report(client, shown):
    messages = client.messages()
    for message in messages[shown:]:
        say("message " + message.hex())
        text = control.feedback(message)
        if text is not None:
            say("feedback " + text)
    return len(messages)


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--connect-data", type=int, default=0)
    parser.add_argument("--key", help="the launch's AES key in hexadecimal: an encrypted control stream")
    args = parser.parse_args(argv)
    key = bytes.fromhex(args.key) if args.key else None
    client = control.Control(args.port, args.connect_data, key)
    if not client.service_until(lambda: client.connected or client.disconnected, 3000):
        say("not connected")
        return 1
    say("connected" if client.connected else "refused")
    shown = 0
    pending = b""
    stdin = sys.stdin.fileno()
    while not client.disconnected:
        ready, _, _ = select.select([stdin], [], [], 0.005)
        if ready:
            chunk = os.read(stdin, 65536)
            if not chunk:
                break
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                if line.strip():
                    name, data = packets.build(line.decode())
                    client.send(control.INPUT_DATA, data)
                    say("sent " + name)
        client.service(1, 5)
        shown = report(client, shown)
    if not client.disconnected:
        client.disconnect()
    report(client, shown)
    return 0


if __name__ == "__main__":
    sys.exit(main())
