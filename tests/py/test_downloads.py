"""Downloads against the built host: a paired client browses the download
root, takes a snapshot, reads it in chunks across a host restart and
releases it; the store lives in the configuration directory."""
import base64
import hashlib
import json
import os
import socket
import ssl

from test_transfer import pair_by_pin


def download_host(host_factory, tmp_path):
    offered = tmp_path / "offered"
    offered.mkdir()
    host = host_factory("-0", "file_download_enable=enabled", "file_download_dir=" + str(offered))
    host.offered = offered
    return host


def command(host, cert, method, target, body=b"", content_type=None):
    """One request of the resumable protocol over TLS -> (status, JSON)."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.load_cert_chain(cert[0], cert[1])
    with context.wrap_socket(socket.create_connection(("127.0.0.1", host.port - 5), timeout=60)) as sock:
        head = "%s /api/transfer/v2/%s HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" % (method, target)
        if method == "POST":
            head += "Content-Length: %d\r\n" % len(body)
        if content_type:
            head += "Content-Type: %s\r\n" % content_type
        sock.sendall(head.encode() + b"\r\n" + body)
        reply = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            reply += chunk
    status_line, _, rest = reply.partition(b"\r\n")
    _, _, payload = rest.partition(b"\r\n\r\n")
    return int(status_line.split()[1]), json.loads(payload)


def test_a_snapshot_is_browsed_read_in_chunks_across_a_restart_and_released(
        host_factory, identity_factory, client_dir, tmp_path):
    host = download_host(host_factory, tmp_path)
    cert = pair_by_pin(host, identity_factory, client_dir)
    content = os.urandom(700000)
    (host.offered / "movie.bin").write_bytes(content)

    status, listing = command(host, cert, "GET", "browse")
    assert status == 200, listing
    entry = listing["entries"][0]
    assert (entry["path"], entry["kind"], entry["bytes"]) == ("movie.bin", "file", 700000)
    assert listing["next"] is None and listing["omitted"] == 0

    request = json.dumps({"request_id": "py-1", "path": entry["path"], "version": entry["version"]}).encode()
    status, snapshot = command(host, cert, "POST", "download", request, "application/json")
    assert status == 200, snapshot
    assert snapshot["state"] == "ready" and snapshot["sha256"] == hashlib.sha256(content).hexdigest()
    sid = snapshot["id"]

    status, first = command(host, cert, "GET", "%s/read?offset=0" % sid)
    assert status == 200 and len(base64.b64decode(first["data"])) == snapshot["chunk_bytes"]

    # The host restarts, the source goes: the snapshot still serves every chunk.
    host.stop()
    (host.offered / "movie.bin").unlink()
    host.start()
    received = b""
    while True:
        status, chunk = command(host, cert, "GET", "%s/read?offset=%d" % (sid, len(received)))
        assert status == 200, chunk
        data = base64.b64decode(chunk["data"])
        assert chunk["chunk_sha256"] == hashlib.sha256(data).hexdigest()
        if not data:
            break
        received += data
    assert received == content

    state = os.path.join(host.config_dir, ".quellaris-download-state")
    assert stat_mode(state) == 0o700
    status, released = command(host, cert, "POST", "%s/release" % sid)
    assert (status, released["state"]) == (200, "released")
    assert set(os.listdir(state)) == {"format", "store.lock", sid + ".json"}
    assert command(host, cert, "GET", "%s/read?offset=0" % sid) == (
        409, {"error": "Download snapshot is not available", "status": False})


def stat_mode(path):
    return os.stat(path).st_mode & 0o7777
