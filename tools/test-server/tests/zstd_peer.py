"""Sends one CreateCommit request as a zstd-compressed gRPC message over
plain HTTP/2 (grpc++ cannot compress with zstd), and prints the status and
whether the reply echoes the commit text. Usage: zstd_peer.py PORT COMPRESS"""
import base64
import socket
import struct
import sys

import h2.config
import h2.connection
import h2.events
import zstandard

port, compress = int(sys.argv[1]), sys.argv[2] == "1"
# Long and repetitive, so that the zstd frame does not hold the text as is.
text = b"compressed commit text " * 20
msg = b"\x0a" + bytes([len(text) & 0x7F | 0x80, len(text) >> 7]) + text  # CreateCommitRequest {1: text}
payload = zstandard.ZstdCompressor().compress(msg) if compress else msg
frame = bytes([1 if compress else 0]) + struct.pack(">I", len(payload)) + payload

sock = socket.create_connection(("127.0.0.1", port), timeout=20)
conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
conn.initiate_connection()
sock.sendall(conn.data_to_send())
conn.send_headers(1, [
    (":method", "POST"), (":scheme", "http"), (":path", "/TevStableCommitsApi/CreateCommit"),
    (":authority", "127.0.0.1"), ("content-type", "application/grpc"), ("te", "trailers"),
    ("grpc-encoding", "zstd" if compress else "identity"), ("grpc-accept-encoding", "zstd"),
    ("tev-client", "tev-stable-client"), ("tev-client-version", "3.18.1"),
    ("authorization", "Basic " + base64.b64encode(b"tester:secret").decode()),
])
conn.send_data(1, frame, end_stream=True)
sock.sendall(conn.data_to_send())
status, body, done = None, b"", False
while not done:
    data = sock.recv(65535)
    if not data:
        break
    for ev in conn.receive_data(data):
        if isinstance(ev, (h2.events.ResponseReceived, h2.events.TrailersReceived)):
            for k, v in ev.headers:
                if k == b"grpc-status":
                    status = v.decode()
        elif isinstance(ev, h2.events.DataReceived):
            body += ev.data
            conn.acknowledge_received_data(len(ev.data), 1)
        elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)):
            done = True
    sock.sendall(conn.data_to_send())
print(f"status={status} echoed={text in body}")
