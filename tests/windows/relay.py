"""A WebSocket relay over TLS on 127.0.0.1 for the Windows smoke suite (standard library
only). It accepts connections on its own thread, records each TLS failure and each
upgraded connection, and lets the suite read the client's text messages and send its own.
"""
import base64
import hashlib
import queue
import socket
import ssl
import struct
import threading
import time

_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class Connection:
    def __init__(self, sock, request):
        self.sock = sock
        self.request = request  # the upgrade request's head, as text
        self.messages = queue.Queue()
        self._write = threading.Lock()
        threading.Thread(target=self._read_loop, daemon=True).start()

    def _read_exact(self, n):
        data = b""
        while len(data) < n:
            piece = self.sock.recv(n - len(data))
            if not piece:
                raise EOFError
            data += piece
        return data

    def _read_loop(self):
        try:
            while True:
                b0, b1 = self._read_exact(2)
                opcode, masked, length = b0 & 0x0F, b1 & 0x80, b1 & 0x7F
                if length == 126:
                    (length,) = struct.unpack("!H", self._read_exact(2))
                elif length == 127:
                    (length,) = struct.unpack("!Q", self._read_exact(8))
                mask = self._read_exact(4) if masked else b"\0\0\0\0"
                payload = bytes(c ^ mask[i % 4] for i, c in enumerate(self._read_exact(length)))
                if opcode == 1:
                    self.messages.put(payload.decode("utf-8", "replace"))
                elif opcode == 8:
                    break
                elif opcode == 9:
                    self._frame(10, payload)
        except (OSError, EOFError, ValueError):
            pass
        self.messages.put(None)

    def _frame(self, opcode, payload):
        head = bytes([0x80 | opcode])
        if len(payload) < 126:
            head += bytes([len(payload)])
        elif len(payload) < 65536:
            head += bytes([126]) + struct.pack("!H", len(payload))
        else:
            head += bytes([127]) + struct.pack("!Q", len(payload))
        with self._write:
            self.sock.sendall(head + payload)

    def send(self, text):
        self._frame(1, text.encode())

    def next(self, timeout):
        """The next text message, or None when none comes in time or the link ended."""
        try:
            return self.messages.get(timeout=timeout)
        except queue.Empty:
            return None

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class TlsRelay:
    def __init__(self, certfile, keyfile):
        self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._ctx.load_cert_chain(certfile, keyfile)
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(8)
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self.tls_failures = []  # texts of failed handshakes
        self.connections = []
        self._cond = threading.Condition()
        self._stopping = False
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    def url(self):
        return "wss://127.0.0.1:%d/ws" % self.port

    def _accept_loop(self):
        while not self._stopping:
            try:
                raw, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _serve(self, raw):
        raw.settimeout(30)
        try:
            sock = self._ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as e:
            with self._cond:
                self.tls_failures.append(str(e))
                self._cond.notify_all()
            raw.close()
            return
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                piece = sock.recv(4096)
                if not piece:
                    raise EOFError
                head += piece
            text = head.decode("latin-1")
            key = ""
            for line in text.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "sec-websocket-key":
                    key = value.strip()
            accept = base64.b64encode(hashlib.sha1(key.encode() + _GUID).digest()).decode()
            sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
            sock.settimeout(None)
        except (OSError, EOFError):
            sock.close()
            return
        with self._cond:
            self.connections.append(Connection(sock, text))
            self._cond.notify_all()

    def wait(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
            return True

    def stop(self):
        self._stopping = True
        self._listener.close()
        self._thread.join(5)
        for c in self.connections:
            c.close()
