"""Clipboard frames as a client builds and reads them, written from the wire format.

A launch with clipboard=1 answers ClipboardProtocol 1 and ClipboardSession (the
16-byte session id as hex). Both directions are sealed with AES-256-GCM under
keys derived from the launch's rikey:

    request_key = HMAC-SHA256(rikey, REQUEST_LABEL + session_id)
    reply_key   = HMAC-SHA256(rikey, REPLY_LABEL + session_id)

    frame = magic(4) | session_id(16) | nonce(12) | tag(16) | ciphertext
    AAD   = magic | session_id

A request ("KCB1") carries an 8-byte big-endian sequence number and the UTF-8
text; a reply ("KCA1") the sequence number, a status byte and a detail byte.

Run as a program it answers one command per line on standard input with hex
in and hex out ("-" for no bytes), so that tests in other languages can check against it:

    keys RIKEY ID                      -> REQUEST_KEY REPLY_KEY
    seal MAGIC RIKEY ID NONCE PLAIN    -> FRAME
    open MAGIC RIKEY ID FRAME          -> PLAIN, or "refused"
"""
import hashlib
import hmac
import os
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

REQUEST_LABEL = b"vantorel clipboard request key"
REPLY_LABEL = b"vantorel clipboard response key"
REQUEST_MAGIC = b"KCB1"
REPLY_MAGIC = b"KCA1"
STATUS_NAMES = ["applied", "failed", "unsupported", "too_many_helpers", "stale_sequence", "invalid_text"]


def keys(rikey, session_id):
    return (hmac.new(rikey, REQUEST_LABEL + session_id, hashlib.sha256).digest(),
            hmac.new(rikey, REPLY_LABEL + session_id, hashlib.sha256).digest())


def _key_for(magic, rikey, session_id):
    request_key, reply_key = keys(rikey, session_id)
    return request_key if magic == REQUEST_MAGIC else reply_key


def seal(magic, rikey, session_id, plaintext, nonce=None):
    nonce = os.urandom(12) if nonce is None else nonce
    aad = magic + session_id
    sealed = AESGCM(_key_for(magic, rikey, session_id)).encrypt(nonce, plaintext, aad)
    ciphertext, tag = sealed[:-16], sealed[-16:]
    return aad + nonce + tag + ciphertext


def open_frame(magic, rikey, session_id, frame):
    """The plaintext, or None when the frame does not authenticate."""
    if len(frame) < 48 or frame[:4] != magic or frame[4:20] != session_id:
        return None
    nonce, tag, ciphertext = frame[20:32], frame[32:48], frame[48:]
    try:
        return AESGCM(_key_for(magic, rikey, session_id)).decrypt(nonce, ciphertext + tag, frame[:20])
    except InvalidTag:
        return None


def request(rikey, session_id, sequence, text):
    return seal(REQUEST_MAGIC, rikey, session_id, struct.pack(">Q", sequence) + text)


def read_reply(rikey, session_id, frame):
    """(sequence, status name, detail), or None when the reply does not open."""
    plain = open_frame(REPLY_MAGIC, rikey, session_id, frame)
    if plain is None or len(plain) != 10:
        return None
    sequence, status, detail = struct.unpack(">QBB", plain)
    name = STATUS_NAMES[status] if status < len(STATUS_NAMES) else str(status)
    return sequence, name, detail


def post(host, frame, content_type="application/octet-stream"):
    """POST a frame to /api/clipboard/v1 with the host's client certificate: (HTTP status, body bytes)."""
    import warnings

    import requests

    from .transport import _PinnedAdapter

    session = requests.Session()
    if host.host_fingerprint:
        session.mount("https://", _PinnedAdapter(host.host_fingerprint))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        response = session.post(host.url("/api/clipboard/v1", https=True), data=frame, verify=False,
                                cert=host.client_cert, timeout=host.timeout,
                                headers={"Content-Type": content_type})
    session.close()
    return response.status_code, response.content


def _serve(lines, out):
    for line in lines:
        words = line.split()
        if not words:
            continue
        args = [b"" if w == "-" else bytes.fromhex(w) for w in words[1:]]
        if words[0] == "keys":
            out.write("%s %s\n" % tuple(k.hex() for k in keys(*args)))
        elif words[0] == "seal":
            magic, rikey, session_id, nonce, plain = args
            out.write(seal(magic, rikey, session_id, plain, nonce).hex() + "\n")
        elif words[0] == "open":
            plain = open_frame(*args)
            out.write(("refused" if plain is None else plain.hex()) + "\n")
        else:
            out.write("unknown command\n")
        out.flush()


if __name__ == "__main__":
    _serve(sys.stdin, sys.stdout)
