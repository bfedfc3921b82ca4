"""A TCP relay on loopback that damages what a client sends: the first byte of each request's
body (the first byte after the end of the headers on a connection) reaches the server with one
bit flipped; everything else passes unchanged both ways. It stands for a link that damages an
upload on its way. Standard library only; it runs in threads of the test process.

    with FlippingProxy(upstream_port) as proxy:
        ... endpoint proxy.endpoint ...
        proxy.flipped   # how many bodies were damaged
"""
import socket
import threading

_HEADERS_END = b"\r\n\r\n"


class FlippingProxy:
    def __init__(self, upstream_port):
        self.upstream = ("127.0.0.1", upstream_port)
        self.flipped = 0
        self.lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)

    @property
    def endpoint(self):
        return f"http://127.0.0.1:{self.port}"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.listener.close()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(self.upstream)
            threading.Thread(target=self._to_server, args=(client, server), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client), daemon=True).start()

    def _to_server(self, client, server):
        seen = b""  # the headers so far, until their end is found
        damaged = False
        try:
            while data := client.recv(65536):
                if not damaged:
                    seen += data
                    end = seen.find(_HEADERS_END)
                    at = end + len(_HEADERS_END) - (len(seen) - len(data)) if end >= 0 else -1
                    if 0 <= at < len(data):
                        data = data[:at] + bytes([data[at] ^ 0x01]) + data[at + 1:]
                        damaged = True
                        with self.lock:
                            self.flipped += 1
                server.sendall(data)
        except OSError:
            pass
        finally:
            _close_both(client, server)

    @staticmethod
    def _pump(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        finally:
            _close_both(source, sink)


def _close_both(a, b):
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()
