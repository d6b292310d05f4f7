"""Pairing against the built host with the reference client."""
import base64
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt
import json
import os
import signal
import socket
import sqlite3
import threading

import pytest

from conftest import open_fds, rss_kib, wait_until
from refclient.pairing import Pairing, PairingError, credentials_phrase, hex_of

GATED = "/api/display-matching"  # behind the identity gate on every host


def named_devices(host):
    if not os.path.exists(host.state_file):
        return []
    devices = json.load(open(host.state_file))["root"].get("named_devices", "")
    return devices if isinstance(devices, list) else []


def paired_client(host, identity, client_dir, https=False, **kw):
    net = host.client()
    net.client_cert = identity.save(client_dir)
    pairing = Pairing(net, identity, https=https)
    return net, pairing


def gate_status(net, **kw):
    return net.get(GATED, {"uniqueid": kw.pop("uniqueid", "x")}, https=True, **kw).status_code


def add_user(host, name, password):
    # The host made the tables at start-up; the hash is libcrypt's bcrypt.
    with sqlite3.connect(host.users_db) as db:
        db.execute("INSERT INTO users (username, password_hash) VALUES (?, ?)",
                   (name, crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16))))


# --- PIN from standard input -------------------------------------------------

def test_stdin_pin_pairs_and_survives_restart(host_factory, identity_factory, client_dir):
    host = host_factory("-0")
    identity = identity_factory()
    net, pairing = paired_client(host, identity, client_dir)
    assert gate_status(net) == 401

    result = pairing.run("1234")
    assert result.paired and result.pin_matched
    assert result.pairchallenge == "1"
    assert result.token is None
    devices = named_devices(host)
    assert [d["uniqueid"] for d in devices] == [pairing.uniqueid]
    assert devices[0]["cert"].strip() == identity.cert_pem.decode().strip()
    assert gate_status(net, uniqueid=pairing.uniqueid) != 401
    assert gate_status(net, use_cert=False) == 401

    host.stop()
    host.start()
    assert pairing.pairchallenge().text("paired") == "1"
    assert gate_status(net) != 401


def test_wrong_pin_ends_unpaired_and_changes_nothing(host_factory, identity_factory, client_dir):
    host = host_factory("-0")
    host.stdin_pin = "4321"
    net, pairing = paired_client(host, identity_factory(), client_dir)
    result = pairing.run("1234")
    assert not result.paired and result.pin_matched is False
    last = result.replies[-1]
    assert (last.http_status, last.status_code) == (200, 200)
    assert named_devices(host) == []
    # The session is gone.
    assert pairing.clientpairingsecret().status_message == "Invalid uniqueid"
    assert gate_status(net) == 401
    assert "4321" not in host.output.replace("Please insert pin: ", "")


def test_a_shutdown_while_the_console_pin_is_awaited_ends_in_order(host_factory, identity_factory, client_dir):
    host = host_factory("-0")
    host.stdin_pin = None  # the prompt stays unanswered
    net, pairing = paired_client(host, identity_factory(), client_dir)
    replies = []

    def phase_one():
        try:
            replies.append(pairing.getservercert("1234"))
        except Exception as e:  # the connection may end unanswered
            replies.append(e)
    waiting = threading.Thread(target=phase_one, daemon=True)
    waiting.start()
    assert host.wait_for(host.PROMPT, 10), host.output[-2000:]
    host.proc.send_signal(signal.SIGTERM)
    # A wait that does not end runs into the forced shutdown after 10 s,
    # which ends the process by SIGTRAP.
    assert host.proc.wait(30) == 0, host.output[-3000:]
    assert "Forcing shutdown" not in host.output
    waiting.join(10)
    assert not waiting.is_alive()
    assert isinstance(replies[0], Exception) or replies[0].text("paired") != "1"
    assert named_devices(host) == []


def test_out_of_order_and_salt_rows(host_factory, identity_factory, client_dir):
    host = host_factory("-0")
    net, pairing = paired_client(host, identity_factory(), client_dir)
    assert pairing.request(clientchallenge="00" * 16).status_message == "Invalid uniqueid"

    assert pairing.getservercert("1234").text("paired") == "1"
    assert pairing.clientchallenge().status_code == 200
    twice = pairing.request(clientchallenge="00" * 16)
    assert (twice.status_code, twice.status_message, twice.text("paired")) == \
        (400, "Out of order call to clientchallenge", "0")
    assert pairing.request(clientchallenge="00" * 16).status_message == "Invalid uniqueid"

    short = pairing.getservercert("1234", salt=b"\x01" * 15 + b"\x02")  # 32 digits: fine
    assert short.text("paired") == "1"
    other = Pairing(net, pairing.identity)
    reply = other.request(phrase="getservercert", salt="A" * 31, clientcert=hex_of(pairing.identity.cert_pem))
    assert (reply.status_code, reply.status_message) == (400, "Salt too short")


@pytest.mark.parametrize("args,message", [
    ({"phrase": "getservercert", "salt": "00" * 16}, "Missing clientcert parameter"),
    ({"phrase": "getservercert", "clientcert": "00"}, "Missing salt parameter"),
    ({}, "Invalid uniqueid"),
])
def test_phase_one_arguments(host_factory, args, message):
    host = host_factory("-0")
    reply = host.client().get("/pair", dict(uniqueid="U1", **args))
    assert (reply.http_status, reply.status_code, reply.status_message) == (200, 400, message)
    assert host.client().get("/pair", {"phrase": "getservercert"}).status_message == "Missing uniqueid parameter"


def test_bad_input_in_later_phases(host_factory, identity_factory, client_dir):
    host = host_factory("-0")
    identity = identity_factory()
    net, _ = paired_client(host, identity, client_dir)

    def at_phase(n):
        p = Pairing(net, identity)
        p.getservercert("1234")
        if n >= 2:
            p.clientchallenge()
        if n >= 3:
            p.serverchallengeresp()
        return p

    # Garbage and wrong-length hex decrypt to wrong bytes: the host's verdict is paired 0.
    for bad in ("zz" * 16, "ABC", "00" * 17, "00" * 4000):
        p = at_phase(2)
        assert p.request(serverchallengeresp=bad).status_code == 200
        p.client_secret = os.urandom(16)
        assert p.clientpairingsecret().text("paired") == "0"
    p = at_phase(3)
    short = p.request(clientpairingsecret="00" * 16)
    assert (short.status_code, short.status_message) == (400, "Client pairing secret too short")
    p = at_phase(3)
    bad_sig = p.request(clientpairingsecret=hex_of(p.client_secret + os.urandom(256)))
    assert (bad_sig.status_code, bad_sig.text("paired")) == (200, "0")
    # A certificate that does not parse fails the last phase.
    p = Pairing(net, identity)
    p.request(phrase="getservercert", salt="00" * 16, clientcert=hex_of(b"-----BEGIN CERTIFICATE-----\nxx\n"))
    p.key = bytes(16)  # unused; the host fails before any key matters
    reply = p.request(clientchallenge="00" * 16)
    assert reply.status_code == 200
    p.request(serverchallengeresp="00" * 32)
    bad_cert = p.request(clientpairingsecret="00" * 48)
    assert (bad_cert.status_code, bad_cert.status_message) == (400, "Invalid client certificate")
    assert p.request(phrase="nonsense").status_message == "Invalid uniqueid"
    assert named_devices(host) == []


def test_no_phase_argument(host_factory, identity_factory, client_dir):
    host = host_factory("-0")
    net, pairing = paired_client(host, identity_factory(), client_dir)
    pairing.getservercert("1234")
    reply = pairing.request(devicename="x")
    assert (reply.status_code, reply.status_message) == (404, "Invalid pairing request")
    assert pairing.clientchallenge().status_code == 200  # the session stayed


# --- user name and password ------------------------------------------------------

def test_credentials_pair_and_token_passes_gate(host_factory, identity_factory, client_dir):
    host = host_factory()
    add_user(host, "alice", "s3cret pass")
    net, pairing = paired_client(host, identity_factory(), client_dir, https=True)
    result = pairing.run("0000", credentials=("alice", "s3cret pass"))
    assert result.paired and result.pairchallenge == "1"
    assert len(result.token) == 64 and result.token == result.token.upper()
    int(result.token, 16)
    assert "expires=never" in host.output
    assert result.token not in host.output and "s3cret" not in host.output

    bearer = {"Authorization": "Bearer " + result.token}
    assert gate_status(net, uniqueid=pairing.uniqueid, headers=bearer, use_cert=False) != 401
    assert gate_status(net, uniqueid="someone-else", headers=bearer, use_cert=False) == 401


@pytest.mark.parametrize("user,password,code,message", [
    ("alice", "wrong", 401, "Invalid credentials"),
    ("bob", "s3cret", 401, "Invalid credentials"),
])
def test_credentials_refused(host_factory, identity_factory, client_dir, user, password, code, message):
    host = host_factory()
    add_user(host, "alice", "s3cret")
    net, pairing = paired_client(host, identity_factory(), client_dir, https=True)
    reply = pairing.getservercert("0000", credentials=(user, password))
    assert (reply.http_status, reply.status_code, reply.status_message) == (200, code, message)
    assert pairing.request(clientchallenge="00" * 16).status_message == "Invalid uniqueid"


def test_credential_rows_without_database(host_factory, identity_factory, client_dir):
    host = host_factory()
    add_user(host, "alice", "a+b?c>")
    identity = identity_factory()
    net, pairing = paired_client(host, identity, client_dir, https=True)
    phrase = credentials_phrase("alice", "a+b?c>")
    assert "+" in phrase
    common = "uniqueid=%s&salt=%s&clientcert=%s" % (pairing.uniqueid, "00" * 16, hex_of(identity.cert_pem))
    # A bare '+' in the query is a blank, which Base64 skips: the password comes out wrong.
    raw = net.get("/pair", raw_query=common + "&phrase=" + phrase, https=True)
    assert (raw.status_code, raw.status_message) == (401, "Invalid credentials")
    escaped = net.get("/pair", raw_query=common + "&phrase=" + phrase.replace("+", "%2B"), https=True)
    assert (escaped.status_code, escaped.text("paired")) == (200, "1")

    other = Pairing(net, identity, https=True)
    no_colon = other.request(phrase="userpass:" + base64.b64encode(b"alice").decode(), salt="00" * 16,
                             clientcert="00")
    assert (no_colon.status_code, no_colon.status_message) == (400, "Malformed credentials")
    plain = Pairing(net, identity, https=False).getservercert("0000", credentials=("alice", "a+b?c>"))
    assert plain.status_code == 400 and plain.text("plaincert") is None


def test_auth_method_pin_refuses_credentials(host_factory, identity_factory, client_dir):
    host = host_factory("auth_method=pin")
    net, pairing = paired_client(host, identity_factory(), client_dir, https=True)
    reply = pairing.getservercert("0000", credentials=("alice", "whatever"))
    assert (reply.status_code, reply.status_message) == (400, "Password auth disabled")


def test_pairchallenge_over_https_needs_a_paired_cert(host_factory, identity_factory, client_dir):
    host = host_factory()
    net, pairing = paired_client(host, identity_factory(), client_dir)
    assert pairing.pairchallenge().text("paired") == "0"
    assert net.get("/pair", {"uniqueid": "x", "phrase": "pairchallenge"}).text("paired") == "1"


# --- abandoned sessions ---------------------------------------------------------

def test_abandoned_getservercert_requests_stay_bounded(host_factory):
    host = host_factory()
    pid = host.proc.pid
    fds_before, rss_before = open_fds(pid), rss_kib(pid)
    cert = "AB" * 600
    held = []
    for i in range(1000):
        s = socket.create_connection(("127.0.0.1", host.port))
        s.sendall(("GET /pair?uniqueid=ghost%d&phrase=getservercert&salt=%s&clientcert=%s HTTP/1.1\r\n"
                   "Host: x\r\n\r\n" % (i, "00" * 16, cert)).encode())
        held.append(s)
        if len(held) > 100:  # every tenth client leaves without closing
            for old in held[:90]:
                old.close()
            held = held[90:]
    reply = host.client().get("/serverinfo")
    assert reply.http_status == 200
    # The host lets go of the departed clients' connections as it gets to them.
    assert wait_until(lambda: open_fds(pid) <= fds_before + 32 + 16), open_fds(pid)
    assert rss_kib(pid) - rss_before < 64 * 1024
    for s in held:
        s.close()
