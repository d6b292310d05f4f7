"""The resumable upload protocol against the built host, spoken by a small
client written here with python3-requests and a paired client certificate:
plan, create, chunks and complete; keep-both numbering, skip and replace;
folder uploads under each policy; a host killed between chunks."""
import hashlib
import json
import os
import warnings

import pytest

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import requests
    import urllib3

from test_transfer import pair_by_pin, transfer_host

urllib3.disable_warnings()
EMPTY_SHA = hashlib.sha256(b"").hexdigest()


class Client:
    def __init__(self, host, cert):
        self.base = "https://127.0.0.1:%d/api/transfer/v2/" % (host.port - 5)
        # One session for the whole client, as a real one keeps: the host
        # ends every transfer reply with "Connection: close", which tells the
        # session to open a new connection for the next request.
        self.session = requests.Session()
        self.session.cert, self.session.verify, self.session.trust_env = cert, False, False
        self.requests = 0

    def call(self, method, path, json_body=None, data=None, params=None):
        headers = {"Connection": "close"}
        if json_body is not None:
            data = json.dumps(json_body).encode()
            headers["Content-Type"] = "application/json"
        elif data is not None:
            headers["Content-Type"] = "application/octet-stream"
        elif method == "POST":
            data = b""
        reply = self.session.request(method, self.base + path, data=data, headers=headers, params=params, timeout=60)
        assert reply.headers.get("Connection") == "close"
        return reply.status_code, reply.json()

    def plan(self, **body):
        return self.call("POST", "plan", json_body=body)

    def create(self, name, content, **extra):
        self.requests += 1
        body = {"request_id": "py-%d" % self.requests, "name": name, "bytes": len(content),
                "sha256": hashlib.sha256(content).hexdigest()}
        body.update(extra)
        return self.call("POST", "create", json_body=body)

    def chunk(self, tid, offset, data):
        return self.call("POST", tid + "/chunk", data=data, params={"offset": str(offset)})

    def complete(self, tid):
        return self.call("POST", tid + "/complete")

    def status(self, tid):
        return self.call("GET", tid)

    def upload(self, name, content, step=3, **extra):
        status, record = self.create(name, content, **extra)
        assert status == 200, record
        if record["state"] != "uploading":
            return record
        for at in range(0, len(content), step):
            status, _ = self.chunk(record["id"], at, content[at:at + step])
            assert status == 200
        status, record = self.complete(record["id"])
        assert status == 200, record
        return record


@pytest.fixture
def resumable(host_factory, identity_factory, client_dir, tmp_path):
    host = transfer_host(host_factory, tmp_path)
    os.makedirs(host.transfer_root, exist_ok=True)
    cert = pair_by_pin(host, identity_factory, client_dir)
    yield host, Client(host, cert)
    host.stop()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, content):
    with open(path, "wb") as f:
        f.write(content)


def test_keep_both_skip_and_replace(resumable):
    host, client = resumable
    root = host.transfer_root
    write(os.path.join(root, "a.txt"), b"old")
    status, review = client.plan(name="a.txt")
    assert (status, review["action"], review["expected"]) == (200, "keep-both", {"exists": True, "bytes": 3})
    assert client.upload("a.txt", b"first new")["saved_as"] == "a (1).txt"
    assert client.upload("a.txt", b"second new")["saved_as"] == "a (2).txt"

    _, review = client.plan(name="a.txt", conflict="skip")
    assert review["action"] == "skip"
    assert client.upload("a.txt", b"ignored", conflict="skip", expected=review["expected"])["state"] == "skipped"

    _, review = client.plan(name="a.txt", conflict="replace")
    assert review["expected"]["sha256"] == hashlib.sha256(b"old").hexdigest()
    record = client.upload("a.txt", b"replacement", conflict="replace", expected=review["expected"])
    assert record["state"] == "complete"
    assert read(os.path.join(root, "a.txt")) == b"replacement"
    backup = os.path.join(root, ".quellaris-transfer-state", record["id"] + ".swap")
    assert read(backup) == b"old"
    assert read(os.path.join(root, "a (1).txt")) == b"first new"


def test_folder_uploads_under_each_policy(resumable):
    host, client = resumable
    root = host.transfer_root
    os.makedirs(os.path.join(root, "Photos"))
    write(os.path.join(root, "Photos", "x.txt"), b"existing")
    group = {"group_id": "keep", "group_name": "Photos", "conflict": "keep-both"}
    top = client.upload("Photos", b"", kind="directory", sha256=EMPTY_SHA, **group)
    assert (top["state"], top["saved_as"]) == ("complete", "Photos (1)")
    client.upload("x.txt", b"nested", relative_path="sub/x.txt", **group)
    assert read(os.path.join(root, "Photos (1)", "sub", "x.txt")) == b"nested"

    for policy, expect in (("skip", b"existing"), ("replace", b"replaced")):
        group = {"group_id": policy, "group_name": "Photos", "conflict": policy}
        _, review = client.plan(name="x.txt", relative_path="x.txt", **group)
        assert review["action"] == policy
        client.upload("x.txt", b"replaced", relative_path="x.txt", expected=review["expected"], **group)
        assert read(os.path.join(root, "Photos", "x.txt")) == expect
    assert sorted(os.listdir(root)) == [".quellaris-transfer-state", "Photos", "Photos (1)"]


def test_a_host_killed_between_chunks_resumes(resumable):
    host, client = resumable
    content = os.urandom(5000)
    status, record = client.create("big.bin", content)
    assert status == 200
    tid = record["id"]
    assert client.chunk(tid, 0, content[:2000])[0] == 200
    host.proc.kill()
    host.proc.wait()
    host.start()
    status, record = client.status(tid)
    assert (status, record["state"], record["offset"]) == (200, "uploading", 2000)
    # The last chunk again is acknowledged without a write; a wrong offset is refused.
    assert client.chunk(tid, 0, content[:2000])[1]["offset"] == 2000
    status, refused = client.chunk(tid, 1000, content[1000:2000])
    assert (status, refused["error"]) == (409, "Chunk offset does not match Host status")
    assert client.chunk(tid, 2000, content[2000:])[0] == 200
    status, record = client.complete(tid)
    assert (status, record["state"]) == (200, "complete")
    assert read(os.path.join(host.transfer_root, "big.bin")) == content
