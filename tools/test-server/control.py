"""Client of the test server's control service for Python test peers.

    from control import Control
    c = Control("127.0.0.1:PORT")            # or Control(addr, ca_pem=bytes) for TLS
    c("add_fault", method="/TevStableUserApi/ListOwners", code=14, message="down")
    calls = c("journal", method="/TevStableUserApi/ListOwners")

Runs with /usr/bin/python3 (python3-grpcio). The two messages are encoded by
hand: ControlRequest {1: command, 2: json}, ControlReply {1: json}.
"""
import json

import grpc


def _varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def _field(tag, text):
    data = text.encode()
    return bytes([tag << 3 | 2]) + _varint(len(data)) + data


def _reply_json(data):
    i, text = 0, ""
    while i < len(data):
        key = data[i]
        i += 1
        length, shift = 0, 0
        while True:
            b = data[i]
            i += 1
            length |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        if key == 0x0A:
            text = data[i:i + length].decode()
        i += length
    return json.loads(text) if text else None


class Control:
    def __init__(self, address, ca_pem=None):
        if ca_pem is None:
            self._channel = grpc.insecure_channel(address)
        else:
            self._channel = grpc.secure_channel(
                address, grpc.ssl_channel_credentials(root_certificates=ca_pem),
                options=[("grpc.ssl_target_name_override", "localhost")])
        self._call = self._channel.unary_unary("/TestControl/Command")

    def __call__(self, command, **args):
        request = _field(1, command) + _field(2, json.dumps(args))
        return _reply_json(self._call(request, timeout=30))

    def close(self):
        self._channel.close()
