"""The client's identity: an RSA-2048 key and a self-signed certificate.

Clients pair with serial number 0, which the cryptography package refuses to
write, so the certificate itself is made by the openssl program from our key.
"""
import os
import subprocess
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

OPENSSL = "/usr/bin/openssl"


class ClientIdentity:
    def __init__(self, key, cert):
        self.key = key
        self.cert = cert

    @classmethod
    def create(cls, common_name="refclient"):
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        with tempfile.TemporaryDirectory() as tmp:
            key_path = os.path.join(tmp, "key.pem")
            cert_path = os.path.join(tmp, "cert.pem")
            with open(key_path, "wb") as f:
                f.write(key_pem_of(key))
            subprocess.run([OPENSSL, "req", "-new", "-x509", "-key", key_path, "-out", cert_path,
                            "-set_serial", "0", "-days", "7300", "-sha256", "-subj", "/CN=" + common_name],
                           check=True, capture_output=True)
            with open(cert_path, "rb") as f:
                cert = x509.load_pem_x509_certificate(f.read())
        return cls(key, cert)

    @classmethod
    def load(cls, directory):
        with open(os.path.join(directory, "client.key"), "rb") as f:
            key = serialization.load_pem_private_key(f.read(), password=None)
        with open(os.path.join(directory, "client.crt"), "rb") as f:
            cert = x509.load_pem_x509_certificate(f.read())
        return cls(key, cert)

    def save(self, directory):
        """Writes client.crt and client.key; returns their paths (for TLS)."""
        os.makedirs(directory, exist_ok=True)
        crt = os.path.join(directory, "client.crt")
        key = os.path.join(directory, "client.key")
        with open(crt, "wb") as f:
            f.write(self.cert_pem)
        fd = os.open(key, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(key_pem_of(self.key))
        return crt, key

    @property
    def cert_pem(self):
        return self.cert.public_bytes(serialization.Encoding.PEM)

    def sign(self, data):
        return self.key.sign(data, padding.PKCS1v15(), hashes.SHA256())


def key_pem_of(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())
