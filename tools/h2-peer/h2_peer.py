#!/usr/bin/python3
"""A scripted HTTP/2 gRPC server for the transport and connection tests.

It answers gRPC-style requests (POST, length-prefixed messages, status in
the trailers) the way a test asks for: compressed replies, replies in an
encoding the client never accepted, trailers-only errors, messages right at
and past the 4 MiB limit, bodies without a message, dropped connections,
GOAWAY and RST_STREAM, a TLS handshake that never comes, no ALPN "h2". It
also records what the client sent on every stream (headers, messages, and
whether the request ended with END_STREAM or was reset, with which code) as
one "record {json}" line on stdout.

Run it with /usr/bin/python3 (Debian's h2 and zstandard live there). See
README.md for the flags and the scenarios.
"""

import argparse
import asyncio
import gzip
import json
import os
import signal
import ssl
import sys

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings
import zstandard

LIMIT = 4 * 1024 * 1024  # the client's reply message limit

STREAM_SCENARIOS = {
    "echo", "reply", "reply-hex", "zstd-reply", "unaccepted-encoding", "trailers-only",
    "size-4mib", "size-4mib-plus-1", "zstd-4mib", "zstd-bomb", "empty-ok", "drop",
    "goaway", "refused-stream", "hang",
}
CONNECTION_SCENARIOS = {"silent-tls", "no-alpn"}
ALL_SCENARIOS = STREAM_SCENARIOS | CONNECTION_SCENARIOS


def say(kind, value=None):
    line = kind if value is None else kind + " " + json.dumps(value, sort_keys=True)
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def pattern(size):
    """ASCII bytes 'a'..'z' repeating: valid UTF-8, easy to check."""
    block = bytes(range(ord("a"), ord("z") + 1))
    return (block * (size // len(block) + 1))[:size]


def message_of_length(total):
    """A protobuf message of exactly `total` bytes: field 1, length-delimited,
    so it decodes as any message whose field 1 is bytes or string."""
    for key_and_len in range(2, 12):
        body = total - key_and_len
        varint = _varint(body)
        if 1 + len(varint) == key_and_len:
            return b"\x0a" + varint + pattern(body)
    raise ValueError("no message of length %d" % total)


def _varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def frame(payload, compressed=False):
    return bytes([1 if compressed else 0]) + len(payload).to_bytes(4, "big") + payload


def zstd_compress(data, content_size):
    return zstandard.ZstdCompressor(write_content_size=content_size).compress(data)


def percent_encode(text):
    out = []
    for b in text.encode("utf-8"):
        if 0x20 <= b <= 0x7E and b != 0x25:
            out.append(chr(b))
        else:
            out.append("%%%02X" % b)
    return "".join(out)


class Config:
    def __init__(self, args):
        self.args = args
        self.routes = {}
        for route in args.route:
            path, _, scenario = route.partition("=")
            self.routes[path] = scenario
        self.route_headers = {}
        for spec in args.route_header:
            path, _, header = spec.partition("=")
            name, _, value = header.partition(":")
            self.route_headers.setdefault(path, []).append((name, value))
        self.requests = 0
        self.connections = 0

    def stream_scenario(self, path):
        if path in self.routes:
            return self.routes[path]
        self.requests += 1
        scenario = self.args.scenario
        if scenario in CONNECTION_SCENARIOS:
            scenario = self.args.then
        elif self.args.times is not None and self.requests > self.args.times:
            scenario = self.args.then
        return scenario

    def connection_scenario(self):
        self.connections += 1
        if self.args.scenario not in CONNECTION_SCENARIOS:
            return None
        if self.args.times is not None and self.connections > self.args.times:
            return None
        return self.args.scenario


class Stream:
    def __init__(self, stream_id, headers, scenario, connection):
        self.id = stream_id
        self.headers = headers
        self.path = dict(headers).get(":path", "")
        self.scenario = scenario
        self.connection = connection
        self.buffer = bytearray()
        self.messages = 0
        self.bytes = 0
        self.sizes = []
        self.flags = []
        self.first_message = None
        self.encoding = dict(headers).get("grpc-encoding", "identity")
        self.accept = [e.strip() for e in dict(headers).get("grpc-accept-encoding", "").split(",") if e.strip()]
        self.bad_message = None
        self.ended = False
        self.reported = False
        self.answered = False
        self.outbox = []

    def take(self, data):
        """Splits the body into length-prefixed messages as it arrives."""
        self.buffer += data
        complete = 0
        while len(self.buffer) >= 5:
            length = int.from_bytes(self.buffer[1:5], "big")
            if len(self.buffer) < 5 + length:
                break
            flag = self.buffer[0]
            payload = bytes(self.buffer[5:5 + length])
            del self.buffer[:5 + length]
            if flag == 1:
                try:
                    if self.encoding == "zstd":
                        payload = zstandard.ZstdDecompressor().decompressobj().decompress(payload)
                    elif self.encoding == "gzip":
                        payload = gzip.decompress(payload)
                    else:
                        raise ValueError("compressed message without a known grpc-encoding: " + self.encoding)
                except Exception as e:  # noqa: BLE001 - reported to the test
                    self.bad_message = str(e)
            if self.messages < 64:
                self.sizes.append(len(payload))
                self.flags.append(flag)
            if self.first_message is None:
                self.first_message = payload
            self.messages += 1
            self.bytes += len(payload)
            complete += 1
        return complete

    def record(self, end, reset_code=None):
        if self.reported:
            return
        self.reported = True
        say("record", {
            "connection": self.connection,
            "stream": self.id,
            "path": self.path,
            "scenario": self.scenario,
            "headers": [[k, v] for k, v in self.headers],
            "grpc_encoding": self.encoding,
            "messages": self.messages,
            "bytes": self.bytes,
            "sizes": self.sizes,
            "compressed": self.flags,
            "first_message_hex": (self.first_message or b"")[:256].hex(),
            "leftover_bytes": len(self.buffer),
            "bad_message": self.bad_message,
            "end": end,
            "reset_code": reset_code,
        })


class Connection:
    def __init__(self, config, index, reader, writer):
        self.config = config
        self.args = config.args
        self.index = index
        self.reader = reader
        self.writer = writer
        self.h2 = h2.connection.H2Connection(
            config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.streams = {}
        self.closing = False
        # --ping-on-request: PINGs sent and the DATA bytes received by then.
        self.data_bytes = 0
        self.pings = {}

    async def run(self):
        self.h2.initiate_connection()
        # Large windows: client streams of hundreds of MiB should not crawl.
        self.h2.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 8 * 1024 * 1024})
        self.h2.increment_flow_control_window(64 * 1024 * 1024)
        await self.send()
        try:
            while not self.closing:
                data = await self.reader.read(1 << 20)
                if not data:
                    break
                try:
                    events = self.h2.receive_data(data)
                except h2.exceptions.ProtocolError as e:
                    say("protocol-error", {"connection": self.index, "error": str(e)})
                    await self.send()
                    break
                for event in events:
                    if self.args.trace:
                        sys.stderr.write("trace connection %d: %r\n" % (self.index, event))
                        sys.stderr.flush()
                    self.on_event(event)
                    if self.closing:
                        break
                self.flush()
                await self.send()
        except (ConnectionError, ssl.SSLError):
            pass
        finally:
            for stream in self.streams.values():
                if not stream.ended:
                    stream.record("connection_lost")
            if not self.writer.is_closing():
                self.writer.close()

    async def send(self):
        data = self.h2.data_to_send()
        if data and not self.writer.is_closing():
            self.writer.write(data)
            try:
                await self.writer.drain()
            except ConnectionError:
                pass

    def on_event(self, event):
        if isinstance(event, h2.events.RequestReceived):
            scenario = self.config.stream_scenario(dict(event.headers).get(":path", ""))
            stream = Stream(event.stream_id, event.headers, scenario, self.index)
            self.streams[event.stream_id] = stream
            self.on_request(stream)
        elif isinstance(event, h2.events.DataReceived):
            self.data_bytes += len(event.data)
            self.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            stream = self.streams.get(event.stream_id)
            if stream is None:
                return
            complete = stream.take(event.data)
            if complete and stream.scenario == "drop":
                self.drop(stream)
        elif isinstance(event, h2.events.StreamEnded):
            stream = self.streams.get(event.stream_id)
            if stream is None:
                return
            stream.ended = True
            stream.record("end_stream")
            if stream.scenario == "drop":
                self.drop(stream)
            elif not stream.answered and stream.scenario != "hang":
                self.answer(stream)
        elif isinstance(event, h2.events.StreamReset):
            stream = self.streams.get(event.stream_id)
            if stream is not None:
                stream.ended = True
                stream.outbox.clear()
                stream.record("reset", int(event.error_code))
        elif isinstance(event, h2.events.PingAckReceived):
            sent = self.pings.pop(bytes(event.ping_data), None)
            if sent is not None:
                stream_id, data_bytes = sent
                stream = self.streams.get(stream_id)
                say("ping-answered", {"connection": self.index, "stream": stream_id,
                                      "bytes_before_answer": self.data_bytes - data_bytes,
                                      "request_ended": bool(stream and stream.ended)})
        elif isinstance(event, h2.events.WindowUpdated):
            pass  # flush() after the batch sends what now fits
        elif isinstance(event, h2.events.ConnectionTerminated):
            say("goaway-received", {"connection": self.index, "error_code": int(event.error_code),
                                    "last_stream_id": event.last_stream_id})

    def on_request(self, stream):
        scenario = stream.scenario
        if self.args.ping_on_request:
            opaque = stream.id.to_bytes(8, "big")
            self.pings[opaque] = (stream.id, self.data_bytes)
            self.h2.ping(opaque)
        if scenario == "goaway":
            last = max(stream.id - 2, 0)
            self.h2.close_connection(error_code=self.args.goaway_code, last_stream_id=last)
            stream.ended = True
            stream.record("server_goaway")
            self.closing = True
            asyncio.get_running_loop().create_task(self.send_and_close())
        elif scenario == "refused-stream":
            self.h2.reset_stream(stream.id, error_code=self.args.rst_code)
            stream.ended = True
            stream.record("server_reset", self.args.rst_code)
        elif self.args.early and scenario not in ("drop", "hang"):
            self.answer(stream)

    async def send_and_close(self):
        await self.send()
        self.writer.close()

    def drop(self, stream):
        stream.ended = True
        stream.record("server_dropped")
        self.closing = True
        self.writer.transport.abort()

    # Replies -------------------------------------------------------------

    def reply_headers(self, encoding=None):
        headers = [(":status", "200"), ("content-type", "application/grpc"),
                   ("grpc-accept-encoding", "identity,zstd")]
        if encoding:
            headers.append(("grpc-encoding", encoding))
        return headers

    def status_headers(self, code, message):
        headers = [("grpc-status", str(code))]
        if message:
            headers.append(("grpc-message", percent_encode(message)))
        return headers

    def error_status(self):
        code = self.args.grpc_status if self.args.grpc_status is not None else 13
        message = self.args.grpc_message if self.args.grpc_message is not None else "h2-peer failure"
        return code, message

    def ok_status(self):
        code = self.args.grpc_status if self.args.grpc_status is not None else 0
        return code, self.args.grpc_message or ""

    def reply_message(self, stream):
        if self.args.reply_hex is not None:
            return bytes.fromhex(self.args.reply_hex)
        if self.args.reply_size is not None:
            return message_of_length(self.args.reply_size) if self.args.reply_size >= 2 else pattern(
                self.args.reply_size)
        return stream.first_message or b""

    def answer(self, stream):
        stream.answered = True
        scenario = stream.scenario
        args = self.args
        out = stream.outbox
        if stream.bad_message is not None:
            out.append(("headers", self.reply_headers() + self.status_headers(13, stream.bad_message), True))
        elif scenario == "echo":
            message = stream.first_message or b""
            compress = stream.encoding == "zstd" and "zstd" in stream.accept
            body = frame(zstd_compress(message, True), True) if compress else frame(message)
            out.append(("headers", self.reply_headers("zstd" if compress else None), False))
            out.append(("data", body, False))
            # Always status 0: --grpc-status and --grpc-message shape the
            # failing scenarios, not the echo that --then or a route gives.
            out.append(("headers", self.status_headers(0, ""), True))
        elif scenario in ("reply", "zstd-reply") or scenario.startswith("reply-hex"):
            if scenario.startswith("reply-hex:"):
                message = bytes.fromhex(scenario.split(":", 1)[1])
            else:
                message = self.reply_message(stream)
            encoding = "zstd" if scenario == "zstd-reply" else args.reply_encoding
            if encoding in (None, "", "identity"):
                body = frame(message)
                encoding = None
            elif encoding == "zstd":
                body = frame(zstd_compress(message, args.zstd_content_size == "yes"), True)
            else:
                body = frame(gzip.compress(message), True)
            out.append(("headers", self.reply_headers(encoding), False))
            for _ in range(args.reply_count):
                out.append(("data", body, False))
            out.append(("headers", self.status_headers(*self.ok_status()), True))
        elif scenario == "unaccepted-encoding":
            encoding = args.reply_encoding if args.reply_encoding not in (None, "", "identity", "zstd") else "gzip"
            message = self.reply_message(stream)
            out.append(("headers", self.reply_headers(encoding), False))
            out.append(("data", frame(gzip.compress(message), True), False))
            out.append(("headers", self.status_headers(*self.ok_status()), True))
        elif scenario == "trailers-only":
            out.append(("headers", self.reply_headers() + self.status_headers(*self.error_status()), True))
        elif scenario in ("size-4mib", "size-4mib-plus-1"):
            size = LIMIT if scenario == "size-4mib" else LIMIT + 1
            out.append(("headers", self.reply_headers(), False))
            out.append(("data", frame(message_of_length(size)), False))
            out.append(("headers", self.status_headers(0, ""), True))
        elif scenario in ("zstd-4mib", "zstd-bomb"):
            size = LIMIT if scenario == "zstd-4mib" else args.bomb_size
            compressed = zstd_compress(message_of_length(size), args.zstd_content_size == "yes")
            out.append(("headers", self.reply_headers("zstd"), False))
            out.append(("data", frame(compressed, True), False))
            out.append(("headers", self.status_headers(0, ""), True))
        elif scenario == "empty-ok":
            out.append(("headers", self.reply_headers(), False))
            out.append(("headers", self.status_headers(0, ""), True))
        else:
            out.append(("headers", self.reply_headers() + self.status_headers(12, "unknown scenario " + scenario),
                        True))
        extra = self.config.route_headers.get(stream.path)
        if extra:
            # Into the reply's first header block (the only one of a
            # trailers-only reply).
            for i, (kind, value, end) in enumerate(out):
                if kind == "headers":
                    out[i] = (kind, value[:1] + extra + value[1:], end)
                    break
        if args.early and not stream.ended:
            out.append(("reset", h2.errors.ErrorCodes.NO_ERROR, True))

    def flush(self):
        """Sends what flow control allows; the rest waits for WINDOW_UPDATE."""
        for stream in list(self.streams.values()):
            out = stream.outbox
            while out:
                kind, value, end = out[0]
                try:
                    if kind == "headers":
                        self.h2.send_headers(stream.id, value, end_stream=end)
                        out.pop(0)
                    elif kind == "reset":
                        if not stream.ended:
                            self.h2.reset_stream(stream.id, error_code=value)
                            stream.record("server_finished_early")
                        out.pop(0)
                    else:
                        window = min(self.h2.local_flow_control_window(stream.id), self.h2.max_outbound_frame_size)
                        if window <= 0:
                            break
                        chunk, rest = value[:window], value[window:]
                        self.h2.send_data(stream.id, chunk, end_stream=end and not rest)
                        if rest:
                            out[0] = (kind, rest, end)
                        else:
                            out.pop(0)
                except h2.exceptions.StreamClosedError:
                    out.clear()


# Client hellos read a TLS connection (by its SSL object): two when the
# server asked the client to say hello again with another key share.
CLIENT_HELLOS = {}


def count_client_hello(conn, direction, version, content_type, msg_type, data):
    if direction == "read" and msg_type == ssl._TLSMessageType.CLIENT_HELLO:
        CLIENT_HELLOS[id(conn)] = CLIENT_HELLOS.get(id(conn), 0) + 1


def tls_context(args, alpn):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.tls_cert, args.tls_key)
    ctx.set_alpn_protocols(alpn)
    if args.tls_group:
        # The only key-exchange group the server takes.
        ctx.set_ecdh_curve(args.tls_group)
    ctx._msg_callback = count_client_hello
    return ctx


async def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--tls-group", help="the only key-exchange group taken (an OpenSSL curve name)")
    parser.add_argument("--scenario", default="echo", choices=sorted(ALL_SCENARIOS))
    parser.add_argument("--route", action="append", default=[], metavar="PATH=SCENARIO",
                        help="scenario for one request path; reply-hex:HEX answers with those message bytes")
    parser.add_argument("--times", type=int, help="apply --scenario to the first N requests (or connections)")
    parser.add_argument("--then", default="echo", choices=sorted(STREAM_SCENARIOS),
                        help="scenario after --times is used up (default echo)")
    parser.add_argument("--early", action="store_true",
                        help="answer as soon as the request headers arrive, then reset the rest with NO_ERROR")
    parser.add_argument("--reply-hex", help="reply message bytes for reply/zstd-reply/unaccepted-encoding")
    parser.add_argument("--reply-size", type=int, help="reply message of this many bytes (protobuf field 1)")
    parser.add_argument("--reply-count", type=int, default=1)
    parser.add_argument("--reply-encoding", help="grpc-encoding of the reply scenario: identity, zstd, gzip")
    parser.add_argument("--grpc-status", type=int)
    parser.add_argument("--grpc-message")
    parser.add_argument("--goaway-code", type=int, default=0)
    parser.add_argument("--rst-code", type=int, default=int(h2.errors.ErrorCodes.REFUSED_STREAM))
    parser.add_argument("--bomb-size", type=int, default=LIMIT + 1,
                        help="decompressed size of the zstd-bomb message")
    parser.add_argument("--route-header", action="append", default=[], metavar="PATH=NAME:VALUE",
                        help="response header added to every reply for PATH (UTF-8 value)")
    parser.add_argument("--trace", action="store_true", help="print every HTTP/2 event received on stderr")
    parser.add_argument("--ping-on-request", action="store_true",
                        help="send a PING when a request's headers arrive and report its answer")
    parser.add_argument("--zstd-content-size", choices=["yes", "no"], default="yes",
                        help="write the decompressed size into zstd frames")
    args = parser.parse_args()
    if os.environ.get("H2_PEER_TRACE", "") not in ("", "0"):
        args.trace = True
    for route in args.route:
        path, sep, scenario = route.partition("=")
        name = scenario.split(":", 1)[0]
        if not sep or not path.startswith("/") or name not in STREAM_SCENARIOS:
            parser.error("bad --route " + route)
        if name == "reply-hex" and ":" in scenario:
            bytes.fromhex(scenario.split(":", 1)[1])
    for spec in args.route_header:
        path, sep, header = spec.partition("=")
        if not sep or not path.startswith("/") or ":" not in header or not header.split(":", 1)[0]:
            parser.error("bad --route-header " + spec)
    if args.reply_hex is not None:
        bytes.fromhex(args.reply_hex)
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    if args.scenario in CONNECTION_SCENARIOS and not args.tls_cert:
        parser.error(args.scenario + " needs TLS")

    config = Config(args)
    h2_tls = tls_context(args, ["h2"]) if args.tls_cert else None
    http1_tls = tls_context(args, ["http/1.1"]) if args.tls_cert else None
    open_connections = set()

    async def handle(reader, writer):
        task = asyncio.current_task()
        open_connections.add(task)
        index = config.connections + 1
        scenario = config.connection_scenario()
        try:
            if scenario == "silent-tls":
                # Take the ClientHello and never answer.
                say("connection", {"connection": index, "scenario": scenario})
                while await reader.read(65536):
                    pass
                return
            if h2_tls is not None:
                try:
                    await writer.start_tls(http1_tls if scenario == "no-alpn" else h2_tls)
                except (ssl.SSLError, ConnectionError, OSError) as e:
                    CLIENT_HELLOS.clear()  # an id is reused once its object is gone
                    say("tls-failed", {"connection": index, "error": str(e)})
                    return
                ssl_object = writer.get_extra_info("ssl_object")
                alpn = ssl_object.selected_alpn_protocol()
                say("connection", {"connection": index, "alpn": alpn, "scenario": scenario,
                                   "resumed": ssl_object.session_reused,
                                   "client_hellos": CLIENT_HELLOS.pop(id(ssl_object), 0)})
                if alpn != "h2":
                    while await reader.read(65536):
                        pass
                    return
            else:
                say("connection", {"connection": index, "alpn": None, "scenario": scenario})
            await Connection(config, index, reader, writer).run()
        except (ConnectionError, ssl.SSLError):
            pass
        finally:
            open_connections.discard(task)
            if not writer.is_closing():
                writer.close()

    # Signal handlers first: a test may stop us as soon as it sees the line.
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    server = await asyncio.start_server(handle, "127.0.0.1", args.port)
    port = server.sockets[0].getsockname()[1]
    say("listening on 127.0.0.1:%d" % port)
    await stop.wait()
    server.close()
    for task in list(open_connections):
        task.cancel()


if __name__ == "__main__":
    asyncio.run(main())
