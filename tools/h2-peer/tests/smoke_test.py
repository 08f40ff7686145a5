#!/usr/bin/python3
"""Drives h2_peer.py with an independent HTTP/2 client (python3-h2 over ssl)
and checks what each scenario puts on the wire."""

import json
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

import h2.config
import h2.connection
import h2.events
import zstandard

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "..", "h2_peer.py")
LIMIT = 4 * 1024 * 1024


def make_certs(directory):
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", "key.pem", "-out", "cert.pem", "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
        cwd=directory, check=True, capture_output=True)
    return os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")


class Peer:
    def __init__(self, cert, key, *args):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", PEER, "--port", "0", "--tls-cert", cert, "--tls-key", key, *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not m:
            self.proc.kill()
            raise RuntimeError("peer did not start: %r %s" % (line, self.proc.stderr.read()))
        self.port = int(m.group(1))

    def line(self, prefix, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            if line.startswith(prefix + " "):
                return json.loads(line[len(prefix) + 1:])
        raise AssertionError("no %s line" % prefix)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self.proc.returncode


def frame(payload, flag=0):
    return bytes([flag]) + len(payload).to_bytes(4, "big") + payload


def split_frames(body):
    out = []
    while body:
        flag, length = body[0], int.from_bytes(body[1:5], "big")
        out.append((flag, length, body[5:5 + length]))
        body = body[5 + length:]
    return out


class Client:
    def __init__(self, port, cafile, alpn=("h2",)):
        ctx = ssl.create_default_context(cafile=cafile)
        ctx.set_alpn_protocols(list(alpn))
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock = ctx.wrap_socket(raw, server_hostname="localhost")
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.h2.initiate_connection()
        self.h2.increment_flow_control_window(64 * 1024 * 1024)
        self.sock.sendall(self.h2.data_to_send())

    def call(self, path, messages=(b"",), end=True, reset=None, headers=()):
        sid = self.h2.get_next_available_stream_id()
        self.h2.send_headers(sid, [(":method", "POST"), (":scheme", "https"), (":authority", "localhost"),
                                   (":path", path), ("content-type", "application/grpc"), ("te", "trailers"),
                                   *headers])
        body = b"".join(frame(m) for m in messages)
        self.h2.send_data(sid, body, end_stream=end)
        if reset is not None:
            self.h2.reset_stream(sid, reset)
        self.sock.sendall(self.h2.data_to_send())
        result = {"headers": None, "data": b"", "trailers": None, "reset": None, "goaway": None, "closed": False}
        if reset is not None:
            return result
        done = False
        while not done:
            try:
                data = self.sock.recv(1 << 20)
            except (ConnectionError, ssl.SSLError):
                data = b""
            if not data:
                result["closed"] = True
                break
            for ev in self.h2.receive_data(data):
                if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == sid:
                    result["headers"] = dict(ev.headers)
                elif isinstance(ev, h2.events.DataReceived) and ev.stream_id == sid:
                    result["data"] += ev.data
                    self.h2.acknowledge_received_data(ev.flow_controlled_length, sid)
                elif isinstance(ev, h2.events.TrailersReceived) and ev.stream_id == sid:
                    result["trailers"] = dict(ev.headers)
                elif isinstance(ev, h2.events.StreamEnded) and ev.stream_id == sid:
                    done = True
                elif isinstance(ev, h2.events.StreamReset) and ev.stream_id == sid:
                    result["reset"] = int(ev.error_code)
                    done = True
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    result["goaway"] = (int(ev.error_code), ev.last_stream_id)
                    done = True
            self.sock.sendall(self.h2.data_to_send())
        return result


class H2PeerSmoke(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.cert, cls.key = make_certs(cls.dir.name)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def peer(self, *args):
        p = Peer(self.cert, self.key, *args)
        self.addCleanup(p.stop)
        return p

    def client(self, peer):
        c = Client(peer.port, self.cert)
        self.addCleanup(c.sock.close)
        return c

    def test_echo_and_record(self):
        p = self.peer()
        r = self.client(p).call("/EchoService/Unary", [b"\x0a\x03abc"], headers=[("tev-client", "smoke")])
        self.assertEqual(r["headers"][":status"], "200")
        self.assertEqual(split_frames(r["data"]), [(0, 5, b"\x0a\x03abc")])
        self.assertEqual(r["trailers"]["grpc-status"], "0")
        rec = p.line("record")
        self.assertEqual(rec["end"], "end_stream")
        self.assertEqual(rec["messages"], 1)
        self.assertIn(["tev-client", "smoke"], rec["headers"])

    def test_zstd_reply_decompresses(self):
        p = self.peer("--scenario", "zstd-reply", "--reply-hex", "0801")
        r = self.client(p).call("/TevStableNetworkApi/GetCompressionConfig")
        self.assertEqual(r["headers"]["grpc-encoding"], "zstd")
        [(flag, _, payload)] = split_frames(r["data"])
        self.assertEqual(flag, 1)
        self.assertEqual(zstandard.ZstdDecompressor().decompress(payload), b"\x08\x01")

    def test_sizes_at_the_limit(self):
        for scenario, size in (("size-4mib", LIMIT), ("size-4mib-plus-1", LIMIT + 1)):
            with self.subTest(scenario):
                p = self.peer("--scenario", scenario)
                r = self.client(p).call("/Any/Method")
                [(flag, length, payload)] = split_frames(r["data"])
                self.assertEqual((flag, length, len(payload)), (0, size, size))
                self.assertEqual(payload[:1], b"\x0a")

    def test_compressed_past_the_limit(self):
        for scenario, size in (("zstd-4mib", LIMIT), ("zstd-bomb", LIMIT + 1)):
            with self.subTest(scenario):
                p = self.peer("--scenario", scenario, "--zstd-content-size", "no")
                r = self.client(p).call("/Any/Method")
                [(flag, length, payload)] = split_frames(r["data"])
                self.assertEqual(flag, 1)
                self.assertLess(length, 100000)
                out = zstandard.ZstdDecompressor().decompressobj().decompress(payload)
                self.assertEqual(len(out), size)

    def test_trailers_only_and_empty_body(self):
        p = self.peer("--route", "/A/Fail=trailers-only", "--route", "/A/Empty=empty-ok",
                      "--grpc-status", "16", "--grpc-message", "Invalid session")
        c = self.client(p)
        r = c.call("/A/Fail")
        self.assertEqual(r["headers"]["grpc-status"], "16")
        self.assertEqual(r["headers"]["grpc-message"], "Invalid session")
        self.assertIsNone(r["trailers"])
        self.assertEqual(r["data"], b"")
        r = c.call("/A/Empty")
        self.assertEqual(r["data"], b"")
        self.assertEqual(r["trailers"]["grpc-status"], "0")  # always OK: the body just has no message

    def test_routes_pick_the_scenario_per_path(self):
        p = self.peer("--route", "/TevStableNetworkApi/GetCompressionConfig=reply-hex:",
                      "--route", "/X/Config=reply-hex:0801", "--scenario", "trailers-only")
        c = self.client(p)
        self.assertEqual(split_frames(c.call("/TevStableNetworkApi/GetCompressionConfig")["data"]), [(0, 0, b"")])
        self.assertEqual(split_frames(c.call("/X/Config")["data"]), [(0, 2, b"\x08\x01")])
        self.assertEqual(c.call("/X/Other")["headers"]["grpc-status"], "13")

    def test_route_headers_go_into_the_first_header_block(self):
        p = self.peer("--route", "/A/Fail=trailers-only", "--route-header", "/A/Fail=session_id:f",
                      "--route-header", "/A/Echo=session_id:s\u00e9", "--route-header", "/A/Echo=x-two:2")
        c = self.client(p)
        r = c.call("/A/Fail")
        self.assertEqual((r["headers"]["session_id"], r["headers"]["grpc-status"]), ("f", "13"))
        r = c.call("/A/Echo", [b""])
        self.assertEqual(r["headers"]["session_id"], "s\u00e9")
        self.assertEqual(r["headers"]["x-two"], "2")
        self.assertNotIn("session_id", r["trailers"])
        self.assertNotIn("session_id", c.call("/A/Other", [b""])["headers"])

    def test_early_answer_resets_the_rest(self):
        p = self.peer("--early", "--scenario", "trailers-only", "--grpc-status", "8")
        c = self.client(p)
        r = c.call("/A/Upload", [b"part"], end=False)
        self.assertEqual(r["headers"]["grpc-status"], "8")
        self.assertEqual(p.line("record")["end"], "server_finished_early")

    def test_unaccepted_encoding(self):
        p = self.peer("--scenario", "unaccepted-encoding", "--reply-hex", "0a0178")
        r = self.client(p).call("/A/B")
        self.assertEqual(r["headers"]["grpc-encoding"], "gzip")
        self.assertEqual(split_frames(r["data"])[0][0], 1)

    def test_refused_stream_then_echo(self):
        p = self.peer("--scenario", "refused-stream", "--times", "1")
        c = self.client(p)
        self.assertEqual(c.call("/A/B")["reset"], 7)
        self.assertEqual(c.call("/A/B", [b"xy"])["trailers"]["grpc-status"], "0")

    def test_goaway_before_processing(self):
        p = self.peer("--scenario", "goaway")
        r = self.client(p).call("/A/B")
        self.assertEqual(r["goaway"], (0, 0))

    def test_drop_after_request(self):
        p = self.peer("--scenario", "drop")
        r = self.client(p).call("/A/B", [b"abc"])
        self.assertTrue(r["closed"])
        self.assertIsNone(r["headers"])

    def test_drop_once_then_serve(self):
        p = self.peer("--scenario", "drop", "--times", "1")
        self.assertTrue(self.client(p).call("/A/B", [b"abc"])["closed"])
        r = self.client(p).call("/A/B", [b"abc"])
        self.assertEqual(split_frames(r["data"]), [(0, 3, b"abc")])
        self.assertEqual([p.line("record")["end"] for _ in range(2)], ["server_dropped", "end_stream"])

    def test_reset_client_stream_is_recorded(self):
        p = self.peer()
        c = self.client(p)
        c.call("/EchoService/ClientStream", [b"one", b"two"], end=False, reset=8)
        rec = p.line("record")
        self.assertEqual((rec["end"], rec["reset_code"], rec["messages"]), ("reset", 8, 2))

    def test_zstd_request_is_decompressed_and_echoed_compressed(self):
        p = self.peer()
        c = self.client(p)
        sid = c.h2.get_next_available_stream_id()
        payload = zstandard.ZstdCompressor().compress(b"hello hello hello")
        c.h2.send_headers(sid, [(":method", "POST"), (":scheme", "https"), (":authority", "localhost"),
                                (":path", "/A/B"), ("content-type", "application/grpc"),
                                ("grpc-encoding", "zstd"), ("grpc-accept-encoding", "zstd")])
        c.h2.send_data(sid, frame(payload, 1), end_stream=True)
        c.sock.sendall(c.h2.data_to_send())
        rec = p.line("record")
        self.assertEqual((rec["compressed"], rec["sizes"], rec["grpc_encoding"]), ([1], [17], "zstd"))

    def test_silent_tls_never_answers(self):
        p = self.peer("--scenario", "silent-tls")
        raw = socket.create_connection(("127.0.0.1", p.port), timeout=1)
        ctx = ssl.create_default_context(cafile=self.cert)
        self.addCleanup(raw.close)
        with self.assertRaises((socket.timeout, TimeoutError)):
            ctx.wrap_socket(raw, server_hostname="localhost")

    def test_no_alpn(self):
        p = self.peer("--scenario", "no-alpn")
        ctx = ssl.create_default_context(cafile=self.cert)
        ctx.set_alpn_protocols(["h2"])
        with ctx.wrap_socket(socket.create_connection(("127.0.0.1", p.port), timeout=5),
                             server_hostname="localhost") as s:
            self.assertIsNone(s.selected_alpn_protocol())

    def test_stops_on_sigterm(self):
        p = Peer(self.cert, self.key)
        self.assertEqual(p.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
