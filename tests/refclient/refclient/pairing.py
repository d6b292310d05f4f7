"""The pairing exchange as a client runs it.

  1 getservercert   salt + our certificate  -> the host certificate (plaincert)
  2 clientchallenge AES(challenge)          -> AES(hash ++ server challenge)
  3 serverchallengeresp AES(our hash)       -> server secret ++ its signature
  4 clientpairingsecret secret ++ signature -> paired 1 or 0 (+ pairingtoken)
  5 pairchallenge over HTTPS with our certificate -> paired 1

The AES-128-ECB key is the first 16 bytes of SHA-256(salt ++ PIN). The host
proves it holds the key of plaincert by signing its secret; a signature that
does not verify means someone else answered ("MITM attack detected").
"""
import base64
import hashlib
import os
import uuid

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


class PairingError(Exception):
    def __init__(self, message, reply=None):
        super().__init__(message)
        self.reply = reply


def derive_key(salt, pin):
    return hashlib.sha256(salt + pin.encode()).digest()[:16]


def aes_ecb(key, data, encrypt):
    cipher = Cipher(algorithms.AES(key), modes.ECB())
    op = cipher.encryptor() if encrypt else cipher.decryptor()
    return op.update(data) + op.finalize()


def hex_of(data):
    return data.hex().upper()


def credentials_phrase(user, password):
    return "userpass:" + base64.b64encode((user + ":" + password).encode()).decode()


class PairingResult:
    def __init__(self):
        self.paired = False
        self.token = None
        self.host_cert = None
        self.pin_matched = None     # our phase-2 check of the host's hash
        self.pairchallenge = None   # the phase-5 reply's paired value
        self.replies = []


class Pairing:
    """One pairing attempt of `identity` with `host` (a transport.Host)."""

    def __init__(self, host, identity, uniqueid=None, https=False):
        self.host = host
        self.identity = identity
        self.uniqueid = uniqueid or uuid.uuid4().hex[:16].upper()
        self.https = https  # phases 1 to 4 over HTTPS (required for credentials)
        self.key = None
        self.host_cert = None
        self.challenge = None
        self.server_challenge = None
        self.server_hash = None
        self.client_secret = None

    def request(self, **args):
        return self.host.get("/pair", dict(uniqueid=self.uniqueid, **args), https=self.https)

    # --- phase 1 ---
    def getservercert(self, pin=None, credentials=None, salt=None):
        """Asks for the host certificate. With credentials (user, password) the
        host uses its credential PIN, which must then be given as pin."""
        salt = salt if salt is not None else os.urandom(16)
        phrase = credentials_phrase(*credentials) if credentials else "getservercert"
        reply = self.request(devicename="refclient", updateState="1", phrase=phrase,
                             salt=hex_of(salt), clientcert=hex_of(self.identity.cert_pem))
        if reply.status_code == 200 and reply.text("paired") == "1":
            self.key = derive_key(salt, pin)
            self.host_cert = x509.load_pem_x509_certificate(bytes.fromhex(reply.text("plaincert")))
        return reply

    # --- phase 2 ---
    def clientchallenge(self):
        self.challenge = os.urandom(16)
        reply = self.request(clientchallenge=hex_of(aes_ecb(self.key, self.challenge, True)))
        if reply.status_code == 200:
            plain = aes_ecb(self.key, bytes.fromhex(reply.text("challengeresponse")), False)
            self.server_hash, self.server_challenge = plain[:32], plain[32:48]
        return reply

    # --- phase 3 ---
    def serverchallengeresp(self):
        self.client_secret = os.urandom(16)
        client_hash = hashlib.sha256(self.server_challenge + self.identity.cert.signature +
                                     self.client_secret).digest()
        reply = self.request(serverchallengeresp=hex_of(aes_ecb(self.key, client_hash, True)))
        if reply.status_code == 200:
            secret = bytes.fromhex(reply.text("pairingsecret"))
            server_secret, signature = secret[:16], secret[16:]
            try:
                self.host_cert.public_key().verify(signature, server_secret, padding.PKCS1v15(), hashes.SHA256())
            except InvalidSignature:
                raise PairingError("MITM attack detected", reply)
            expected = hashlib.sha256(self.challenge + self.host_cert.signature + server_secret).digest()
            self.pin_matched = expected == self.server_hash
        return reply

    # --- phase 4 ---
    def clientpairingsecret(self):
        signed = self.client_secret + self.identity.sign(self.client_secret)
        return self.request(clientpairingsecret=hex_of(signed))

    # --- phase 5 ---
    def pairchallenge(self):
        return self.host.get("/pair", {"uniqueid": self.uniqueid, "phrase": "pairchallenge"}, https=True)

    def run(self, pin, credentials=None, on_waiting=None):
        """Every phase in order; phases 2 to 4 run even when the PIN differs,
        so that the host's verdict in phase 4 is seen. Raises PairingError
        when a phase is refused or the host fails its proof."""
        result = PairingResult()
        reply = self.getservercert(pin, credentials)
        result.replies.append(reply)
        if self.key is None:
            raise PairingError("getservercert refused: %s" % reply.status_message, reply)
        result.host_cert = self.host_cert
        for phase in (self.clientchallenge, self.serverchallengeresp):
            reply = phase()
            result.replies.append(reply)
            if reply.status_code != 200:
                raise PairingError("%s refused: %s" % (phase.__name__, reply.status_message), reply)
        result.pin_matched = self.pin_matched
        reply = self.clientpairingsecret()
        result.replies.append(reply)
        if reply.status_code != 200:
            raise PairingError("clientpairingsecret refused: %s" % reply.status_message, reply)
        result.paired = reply.text("paired") == "1"
        result.token = reply.text("pairingtoken")
        if result.paired:
            self.host.pin_host_cert(self.host_cert)
            reply = self.pairchallenge()
            result.replies.append(reply)
            result.pairchallenge = reply.text("paired")
        return result
