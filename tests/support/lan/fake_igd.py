#!/usr/bin/env python3
"""A small UPnP Internet gateway for tests, run inside a test's namespace.

It answers SSDP searches, serves a root description with one WANIPConnection
service, and answers the port-mapping actions from a table of mappings. The
configuration (a JSON file) makes it give error replies:

  {"journal": path,                      every action, one JSON object a line
   "lookup_errors": {"PORT/PROTO": code}, GetSpecificPortMappingEntry replies
   "delete_errors": {"PORT/PROTO": code}, DeletePortMapping replies
   "add_errors":    {"PORT/PROTO": code}, AddPortMapping replies (any lease)
   "refuse_leased": code,                 AddPortMapping with a lease other than 0
   "mappings": {"PORT/PROTO": {"client": ip, "lease": n, "description": text}},
   "not_a_gateway": true,                 serves a plain device with no WAN services
   "disconnected": true,                  reports its WAN connection as down
   "hold": "PORT/PROTO", "hold_file": path,  the lookup of that forwarding writes path + ".held"
                                          and answers once path exists
   "ipv6": {"address": ULA, "interface": name,   also answers IPv6 searches there and
            "firewall_enabled": 0|1, "pinholes_allowed": 0|1, offers IPv6 firewall control
            "pinhole_errors": {"PORT/PROTO": code}}}

Usage: fake_igd.py CONFIG ADDRESS PORT_FILE
"""
import json
import os
import re
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

config = json.load(open(sys.argv[1]))
address = sys.argv[2]
port_file = sys.argv[3]
lock = threading.Lock()
mappings = dict(config.get("mappings", {}))

IP_SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"
CIF_SERVICE = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1"
FC6_SERVICE = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1"
ipv6 = config.get("ipv6")


def root_description():
    return """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><friendlyName>test gateway</friendlyName>
<UDN>uuid:11111111-2222-3333-4444-555555555555</UDN><serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>
<serviceId>urn:upnp-org:serviceId:L3Forwarding1</serviceId><controlURL>/ctl/L3F</controlURL><eventSubURL>/evt/L3F</eventSubURL><SCPDURL>/L3F.xml</SCPDURL></service></serviceList>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><friendlyName>WAN</friendlyName>
<UDN>uuid:11111111-2222-3333-4444-555555555556</UDN><serviceList><service><serviceType>%s</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><friendlyName>WAN connection</friendlyName>
<UDN>uuid:11111111-2222-3333-4444-555555555557</UDN><serviceList><service><serviceType>%s</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service>%s</serviceList>
</device></deviceList></device></deviceList></device></root>""" % (CIF_SERVICE, IP_SERVICE, firewall_service())


def plain_description():
    return """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType><friendlyName>not a gateway</friendlyName>
<UDN>uuid:11111111-2222-3333-4444-666666666666</UDN></device></root>"""


def firewall_service():
    if not ipv6:
        return ""
    return ("<service><serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:WANIPv6Firewall1</serviceId>"
            "<controlURL>/ctl/IP6FCtl</controlURL><eventSubURL>/evt/IP6FCtl</eventSubURL><SCPDURL>/WANIP6FC.xml"
            "</SCPDURL></service>" % FC6_SERVICE)


def argument(body, name):
    m = re.search(r"<%s>([^<]*)</%s>" % (name, name), body)
    return m.group(1) if m else ""


def hold():
    path = config["hold_file"]
    open(path + ".held", "w").close()
    for _ in range(3000):
        if os.path.exists(path):
            return
        time.sleep(0.02)


def journal(entry):
    path = config.get("journal")
    if path:
        with lock, open(path, "a") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, kind="text/xml"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind + '; charset="utf-8"')
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_GET(self):
        if self.path == "/rootDesc.xml":
            self.reply(200, plain_description() if config.get("not_a_gateway") else root_description())
        else:
            self.reply(404, "")

    def soap(self, action, service, values):
        args = "".join("<%s>%s</%s>" % (k, v, k) for k, v in values)
        self.reply(200, '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                   's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                   '<u:%sResponse xmlns:u="%s">%s</u:%sResponse></s:Body></s:Envelope>' % (action, service, args, action))

    def fault(self, code):
        self.reply(500, '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                   's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault>'
                   '<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
                   '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
                   '<errorDescription>test error</errorDescription></UPnPError></detail></s:Fault></s:Body>'
                   '</s:Envelope>' % code)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode(errors="replace")
        soap_action = self.headers.get("SOAPAction", "").strip('"')
        service, _, action = soap_action.partition("#")
        key = "%s/%s" % (argument(body, "NewExternalPort"), argument(body, "NewProtocol"))
        entry = {"action": action, "key": key}
        if action == "AddPinhole":
            key = "%s/%s" % (argument(body, "InternalPort"), argument(body, "Protocol"))
            entry = {"action": action, "key": key, "client": argument(body, "InternalClient"),
                     "lease": argument(body, "LeaseTime"), "remote_host": argument(body, "RemoteHost"),
                     "remote_port": argument(body, "RemotePort")}
        if action == "AddPortMapping":
            entry.update(lease=argument(body, "NewLeaseDuration"), client=argument(body, "NewInternalClient"),
                         description=argument(body, "NewPortMappingDescription"))
        journal(entry)
        if action == "GetStatusInfo":
            status = "Disconnected" if config.get("disconnected") else "Connected"
            return self.soap(action, service, [("NewConnectionStatus", status),
                                               ("NewLastConnectionError", "ERROR_NONE"), ("NewUptime", "100")])
        if action == "GetExternalIPAddress":
            return self.soap(action, service, [("NewExternalIPAddress", "100.63.77.1")])
        if action == "GetFirewallStatus":
            return self.soap(action, service, [("FirewallEnabled", str(ipv6.get("firewall_enabled", 1))),
                                               ("InboundPinholeAllowed", str(ipv6.get("pinholes_allowed", 1)))])
        if action == "AddPinhole":
            code = ipv6.get("pinhole_errors", {}).get(key)
            if code:
                return self.fault(code)
            return self.soap(action, service, [("UniqueID", "7")])
        if action == "GetSpecificPortMappingEntry":
            if key == config.get("hold"):
                hold()
            code = config.get("lookup_errors", {}).get(key)
            if code:
                return self.fault(code)
            with lock:
                m = mappings.get(key)
            if not m:
                return self.fault(714)
            return self.soap(action, service, [("NewInternalPort", key.split("/")[0]),
                                               ("NewInternalClient", m["client"]), ("NewEnabled", "1"),
                                               ("NewPortMappingDescription", m.get("description", "")),
                                               ("NewLeaseDuration", str(m.get("lease", 0)))])
        if action == "AddPortMapping":
            code = config.get("add_errors", {}).get(key)
            if not code and entry["lease"] not in ("", "0"):
                code = config.get("refuse_leased")
            if code:
                return self.fault(code)
            with lock:
                mappings[key] = {"client": entry["client"], "lease": int(entry["lease"] or 0),
                                 "description": entry["description"]}
            return self.soap(action, service, [])
        if action == "DeletePortMapping":
            code = config.get("delete_errors", {}).get(key)
            if code:
                return self.fault(code)
            with lock:
                found = mappings.pop(key, None)
            return self.soap(action, service, []) if found else self.fault(714)
        return self.fault(401)


def ssdp(sock, location):
    while True:
        data, peer = sock.recvfrom(4096)
        text = data.decode(errors="replace")
        if not text.startswith("M-SEARCH"):
            continue
        st = re.search(r"(?im)^ST:\s*(.+?)\s*$", text)
        st = st.group(1) if st else "upnp:rootdevice"
        reply = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\n"
                 "USN: uuid:11111111-2222-3333-4444-555555555555::%s\r\nEXT:\r\nSERVER: test/1.0 UPnP/1.1 test/1.0\r\n"
                 "LOCATION: %s\r\n\r\n" % (st, st, location))
        sock.sendto(reply.encode(), peer)


def ssdp_v4(http_port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 1900))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton("239.255.255.250") + socket.inet_aton(address))
    ssdp(s, "http://%s:%d/rootDesc.xml" % (address, http_port))


def ssdp_v6(http_port):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind(("::", 1900))
    index = socket.if_nametoindex(ipv6["interface"])
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                 socket.inet_pton(socket.AF_INET6, "ff02::c") + struct.pack("@I", index))
    ssdp(s, "http://[%s]:%d/rootDesc.xml" % (ipv6["address"], http_port))


class Server6(ThreadingHTTPServer):
    address_family = socket.AF_INET6


def main():
    server = ThreadingHTTPServer((address, 0), Handler)
    port = server.server_address[1]
    threading.Thread(target=ssdp_v4, args=(port,), daemon=True).start()
    if ipv6:
        server6 = Server6((ipv6["address"], 0), Handler)
        threading.Thread(target=server6.serve_forever, daemon=True).start()
        threading.Thread(target=ssdp_v6, args=(server6.server_address[1],), daemon=True).start()
    with open(port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
