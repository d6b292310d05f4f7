"""One-shot file upload against the built host: curl with a paired client
certificate (paired by PIN over the reference client), raw TLS sockets for
uploads held half-way, a bearer token from password pairing."""
import glob
import hashlib
import json
import os
import socket
import ssl
import subprocess
import threading
import time
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt
import sqlite3

import pytest

from conftest import rss_kib
from refclient.pairing import Pairing
from sanitizer import memory_env

MIB = 1 << 20
BUSY = {"error": "Host is busy receiving files; retry later", "status": False}


def transfer_host(host_factory, tmp_path, *extra):
    root = str(tmp_path / "incoming")
    env = memory_env()
    host = host_factory("-0", "file_transfer_enable=enabled", "file_transfer_dir=" + root,
                        "file_transfer_max_mb=2048", *extra, env=env)
    host.transfer_root = root
    return host


def pair_by_pin(host, identity_factory, client_dir):
    identity = identity_factory()
    net = host.client()
    net.client_cert = identity.save(client_dir)
    result = Pairing(net, identity).run("1234")
    assert result.paired
    return net.client_cert


def curl_upload(host, source, name, cert=None, headers=(), query=""):
    """POST of the file (streamed by curl, with its length) -> (status, JSON or text)."""
    args = ["curl", "-sS", "-k", "--noproxy", "*", "--max-time", "600", "-X", "POST", "-T", source,
            "-H", "Content-Type: application/octet-stream", "-H", "Expect:", "-w", "\n%{http_code}"]
    if cert:
        args += ["--cert", cert[0], "--key", cert[1]]
    for header in headers:
        args += ["-H", header]
    args.append("https://127.0.0.1:%d/api/transfer/upload?name=%s%s" % (host.port - 5, name, query))
    run = subprocess.run(args, capture_output=True, timeout=660)
    assert run.returncode == 0, run.stderr
    body, _, status = run.stdout.rpartition(b"\n")
    try:
        body = json.loads(body)
    except ValueError:
        pass
    return int(status), body


def temporary_files(host):
    return glob.glob(os.path.join(host.transfer_root, ".quellaris-transfer-state", ".upload-*"))


def visible_files(host):
    return sorted(n for n in os.listdir(host.transfer_root) if not n.startswith("."))


def wait_until(condition, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.02)


def write_source(path, blocks):
    """`blocks` MiB of varied bytes; returns their SHA-256 text."""
    digest = hashlib.sha256()
    seed = os.urandom(MIB)
    with open(path, "wb") as f:
        for i in range(blocks):
            block = i.to_bytes(8, "little") + seed[8:]
            digest.update(block)
            f.write(block)
    return digest.hexdigest()


def sha256_of_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            digest.update(block)
    return digest.hexdigest()


def held_upload(host, cert, name, size, first):
    """A raw TLS upload that sends its header and `first` body bytes, then waits."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.load_cert_chain(cert[0], cert[1])
    sock = context.wrap_socket(socket.create_connection(("127.0.0.1", host.port - 5), timeout=30))
    sock.sendall(("POST /api/transfer/upload?name=%s HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                  "Content-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n" % (name, size)).encode()
                 + b"x" * first)
    return sock


class RssSampler(threading.Thread):
    """The host's resident memory, sampled until stopped."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak = rss_kib(pid)
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            self.peak = max(self.peak, rss_kib(self.pid))
            time.sleep(0.02)

    def stop(self):
        self.done.set()
        self.join()
        return self.peak


def test_a_gigabyte_streams_through_flat_memory(host_factory, identity_factory, client_dir, tmp_path):
    host = transfer_host(host_factory, tmp_path)
    cert = pair_by_pin(host, identity_factory, client_dir)
    source = str(tmp_path / "big.bin")
    expected = write_source(source, 1024)

    # Warm the TLS and upload paths first, so the baseline holds what any
    # upload needs.
    small = str(tmp_path / "small.bin")
    write_source(small, 1)
    assert curl_upload(host, small, "warm.bin", cert)[0] == 200

    published = os.path.join(host.transfer_root, "big.bin")
    try:
        baseline = rss_kib(host.proc.pid)
        sampler = RssSampler(host.proc.pid)
        sampler.start()
        status, reply = curl_upload(host, source, "big.bin", cert, ["X-File-SHA256: " + expected])
        peak = sampler.stop()
        print("host RSS during a 1 GiB upload: baseline %d KiB, peak %d KiB, growth %d KiB"
              % (baseline, peak, peak - baseline))
        assert status == 200, reply
        assert reply["bytes"] == 1024 * MIB and reply["sha256"] == expected and reply["saved_as"] == "big.bin"
        assert sha256_of_file(published) == expected
        # The body goes through one 64 KiB buffer: growth stays far below the
        # upload's size.
        assert peak - baseline < 48 * 1024
        assert temporary_files(host) == []
    finally:
        # Two gigabytes are too much to leave behind in the kept test folders.
        for path in (source, published):
            if os.path.exists(path):
                os.remove(path)


def test_mismatch_strangers_and_bearer_tokens(host_factory, identity_factory, client_dir, tmp_path):
    host = transfer_host(host_factory, tmp_path)
    cert = pair_by_pin(host, identity_factory, client_dir)
    source = str(tmp_path / "one.bin")
    expected = write_source(source, 1)

    status, reply = curl_upload(host, source, "one.bin", cert, ["X-File-SHA256: " + "0" * 64])
    assert status == 500
    assert reply == {"error": "Upload could not be verified or saved; check source, destination space and permissions",
                     "status": False}
    assert visible_files(host) == [] and temporary_files(host) == []

    stranger = identity_factory().save(str(tmp_path / "stranger"))
    for who in (stranger, None):
        status, reply = curl_upload(host, source, "one.bin", who)
        assert (status, reply) == (401, {"error": "Pair with this Host before transferring files", "status": False})

    # A token from password pairing admits a client without a certificate.
    with sqlite3.connect(host.users_db) as db:
        db.execute("INSERT INTO users (username, password_hash) VALUES (?, ?)",
                   ("alice", crypt.crypt("s3cret pass", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16))))
    identity = identity_factory()
    net = host.client()
    net.client_cert = identity.save(str(tmp_path / "token-client"))
    pairing = Pairing(net, identity, https=True)
    result = pairing.run("0000", credentials=("alice", "s3cret pass"))
    assert result.paired and result.token
    status, reply = curl_upload(host, source, "one.bin", None, ["Authorization: Bearer " + result.token],
                                "&uniqueid=" + pairing.uniqueid)
    assert status == 200, reply
    assert reply["sha256"] == expected
    status, _ = curl_upload(host, source, "one.bin", None, ["Authorization: Bearer " + result.token],
                            "&uniqueid=someone-else")
    assert status == 401
    assert visible_files(host) == ["one.bin"]


def test_three_uploads_at_once_get_one_busy_reply_and_a_disconnect_frees_its_slot(
        host_factory, identity_factory, client_dir, tmp_path):
    host = transfer_host(host_factory, tmp_path)
    cert = pair_by_pin(host, identity_factory, client_dir)
    source = str(tmp_path / "one.bin")
    write_source(source, 1)

    first = held_upload(host, cert, "first.bin", 4 * MIB, 1000)
    wait_until(lambda: len(temporary_files(host)) == 1)
    second = held_upload(host, cert, "second.bin", 4 * MIB, 1000)
    wait_until(lambda: len(temporary_files(host)) == 2)
    assert curl_upload(host, source, "third.bin", cert) == (429, BUSY)

    # The first client goes away mid-upload: no file stays and its slot is free.
    first.close()
    wait_until(lambda: len(temporary_files(host)) == 1)
    assert curl_upload(host, source, "third.bin", cert)[0] == 200
    second.close()
    wait_until(lambda: temporary_files(host) == [])
    assert visible_files(host) == ["third.bin"]
