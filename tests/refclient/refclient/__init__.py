"""An independent GameStream client for tests of the host.

Written from the wire description alone; it shares no code with the host, so
a mistake made on one side is not hidden by the same mistake on the other.

Modules:
  identity  the client's own RSA-2048 key and certificate (serial number 0)
  transport HTTP and HTTPS requests to the host's two ports and XML replies
  pairing   the five-phase pairing exchange (PIN or user name and password)
  launch    launch, resume and cancel
  rtsp      RTSP negotiation in plain text and in encrypted frames
  input     input packets of every kind, as the control stream carries them, generic-device frames included
  display_matching the host display's state, and a mode asked for on it
  control   UDP pings and the ENet control stream, with the host's gamepad feedback and generic-device
            frames read out
  control_session  a control stream driven from standard input, for tests of the host's side
"""
