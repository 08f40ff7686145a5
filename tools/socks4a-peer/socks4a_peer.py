#!/usr/bin/python3
"""A small SOCKS4 / SOCKS4a proxy for the connection tests.

dante, the packaged SOCKS server the tests use, does not resolve host names
sent in the SOCKS4a form; this relay does. It accepts CONNECT requests,
resolves a 4a host name itself, relays bytes both ways, and prints
"listening on 127.0.0.1:PORT" once it accepts connections. Each request line
it served is printed as "connect HOST:PORT" so tests can see what the client
asked for.
"""
import asyncio
import socket
import sys


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


async def read_cstring(reader, limit=1024):
    out = bytearray()
    while True:
        b = await reader.readexactly(1)
        if b == b"\0":
            return bytes(out)
        out += b
        if len(out) > limit:
            raise ValueError("string too long")


async def handle(reader, writer):
    try:
        head = await reader.readexactly(8)
        version, command = head[0], head[1]
        port = int.from_bytes(head[2:4], "big")
        ip = head[4:8]
        await read_cstring(reader)  # user id
        if ip[:3] == b"\0\0\0" and ip[3] != 0:
            host = (await read_cstring(reader)).decode()
        else:
            host = socket.inet_ntoa(ip)
        if version != 4 or command != 1:
            writer.write(b"\0\x5b" + b"\0" * 6)
            await writer.drain()
            writer.close()
            return
        print(f"connect {host}:{port}", flush=True)
        try:
            up_reader, up_writer = await asyncio.open_connection(host, port)
        except OSError:
            writer.write(b"\0\x5b" + b"\0" * 6)
            await writer.drain()
            writer.close()
            return
        writer.write(b"\0\x5a" + b"\0" * 6)
        await writer.drain()
        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))
    except (asyncio.IncompleteReadError, ValueError, ConnectionError):
        writer.close()


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    print(f"listening on 127.0.0.1:{port}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
