"""Requests to the host: plain HTTP on the base port, HTTPS on base port - 5.

Every GameStream reply is HTTP 200 with an XML document whose root carries the
outcome in status_code; reply() turns it into a small record.
"""
import hashlib
import urllib.parse
import warnings
import xml.etree.ElementTree as ET

import requests
from requests.adapters import HTTPAdapter

HTTPS_OFFSET = -5


class Reply:
    def __init__(self, http_status, body):
        self.http_status = http_status
        self.body = body
        # A route that answers JSON (display matching) has no XML root.
        self.root = ET.fromstring(body) if body.lstrip().startswith("<") else None

    @property
    def status_code(self):
        if self.root is None:
            return None
        value = self.root.get("status_code")
        return int(value) if value is not None else None

    @property
    def status_message(self):
        return None if self.root is None else self.root.get("status_message")

    def text(self, name):
        if self.root is None:
            return None
        element = self.root.find(name)
        return None if element is None else element.text

    def __repr__(self):
        return "Reply(%s, %r)" % (self.http_status, self.body[:200])


class _PinnedAdapter(HTTPAdapter):
    """Accepts exactly the host certificate with this SHA-256 fingerprint."""

    def __init__(self, fingerprint, **kwargs):
        self._fingerprint = fingerprint
        super().__init__(**kwargs)

    def init_poolmanager(self, *args, **kwargs):
        kwargs["assert_fingerprint"] = self._fingerprint
        super().init_poolmanager(*args, **kwargs)


class Host:
    """One host at an address and base port.

    Before pairing the host's certificate is unknown and HTTPS is used without
    checking it; once pin_host_cert() is called every HTTPS request insists on
    that certificate.
    """

    def __init__(self, address="127.0.0.1", port=47989, timeout=30):
        self.address = address
        self.port = port
        self.timeout = timeout
        self.client_cert = None  # (crt path, key path)
        self.host_fingerprint = None

    def pin_host_cert(self, cert):
        from cryptography.hazmat.primitives import serialization
        der = cert.public_bytes(serialization.Encoding.DER)
        self.host_fingerprint = hashlib.sha256(der).hexdigest()

    def url(self, path, https):
        port = self.port + HTTPS_OFFSET if https else self.port
        return "%s://%s:%d%s" % ("https" if https else "http", self.address, port, path)

    def request(self, method, path, body=None, https=True, headers=None, use_cert=True):
        """One request whose reply is kept as it came: (HTTP status, header fields, body text)."""
        session = requests.Session()
        kwargs = {"timeout": self.timeout, "headers": headers or {}, "verify": False}
        if https:
            if self.host_fingerprint:
                session.mount("https://", _PinnedAdapter(self.host_fingerprint))
            if use_cert and self.client_cert:
                kwargs["cert"] = self.client_cert
        if body is not None:
            kwargs["data"] = body
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            response = session.request(method, self.url(path, https), **kwargs)
        session.close()
        return response.status_code, response.headers, response.text

    def get(self, path, args=None, https=False, headers=None, use_cert=True, raw_query=None):
        """GET path with args percent-encoded (or raw_query exactly as given)."""
        url = self.url(path, https)
        if raw_query is not None:
            url += "?" + raw_query
        elif args:
            url += "?" + urllib.parse.urlencode(args, quote_via=urllib.parse.quote)
        session = requests.Session()
        kwargs = {"timeout": self.timeout, "headers": headers or {}}
        if https:
            if self.host_fingerprint:
                session.mount("https://", _PinnedAdapter(self.host_fingerprint))
            kwargs["verify"] = False
            if use_cert and self.client_cert:
                kwargs["cert"] = self.client_cert
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            response = session.get(url, **kwargs)
        session.close()
        return Reply(response.status_code, response.text)
