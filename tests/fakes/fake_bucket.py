"""A small S3-style server for what a real S3-compatible test server will not do: refuse a
DELETE, send multipart-style or missing ETags, answer slowly, or answer with garbage, a redirect or
a 500. Standard library only; it runs in a thread of the test process.

    with FakeBucket() as fake:
        fake.behaviour["refuse_delete"] = True
        ... endpoint fake.endpoint ...
        fake.requests   # [(method, path, headers)] in the order received

It keeps PUT bodies in memory under their request paths and checks no signatures (the real
server's tests do that); it records each request's headers so a test can see what was signed. A
PUT whose Content-MD5 does not match its body is refused with BadDigest, as S3 refuses it (the
real test server does not check it).
Behaviours (all off unless set):
    refuse_delete     DELETE answers 403 AccessDenied
    fail_delete       DELETE answers 500 InternalError
    etag              HEAD answers this ETag header value; None leaves the header out
    get_body          GET answers these bytes instead of the stored ones
    fail_get          GET answers 500 InternalError
    delay             seconds to wait before answering anything
    status            (code, body bytes, extra headers) answered to every request
    garbage           bytes written in place of an HTTP answer
    on_request        called with (method, path) as each request arrives, before it is answered
"""
import base64
import binascii
import hashlib
import http.server
import threading
import time

_UNSET = object()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self, code, body=b"", headers=None, head=False):
        self.send_response(code)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def _error(self, code, s3_code, message="", head=False):
        body = (f'<?xml version="1.0" encoding="UTF-8"?><Error><Code>{s3_code}</Code>'
                f"<Message>{message}</Message></Error>").encode()
        self._answer(code, body, {"Content-Type": "application/xml"}, head)

    def _handle(self, method):
        fake = self.server.fake
        body = b""
        length = int(self.headers.get("Content-Length") or 0)
        b = fake.behaviour
        if method == "PUT" and length:
            body = self.rfile.read(length)
        with fake.lock:
            fake.requests.append((method, self.path, dict(self.headers)))
        if b.get("on_request"):
            b["on_request"](method, self.path)
        if b.get("delay"):
            time.sleep(b["delay"])
        if b.get("garbage") is not None:
            self.wfile.write(b["garbage"])
            self.wfile.flush()
            self.close_connection = True
            return
        if b.get("status"):
            code, sbody, headers = b["status"]
            self._answer(code, sbody, headers, head=method == "HEAD")
            return
        path = self.path
        if method == "PUT":
            # As S3 does: a Content-MD5 that does not match the body received stores nothing.
            sent = self.headers.get("Content-MD5")
            if sent is not None:
                try:
                    digest = base64.b64decode(sent, validate=True)
                except binascii.Error:
                    digest = b""
                if len(digest) != 16:
                    self._error(400, "InvalidDigest", "The Content-MD5 you specified was invalid.")
                    return
                if digest != hashlib.md5(body).digest():
                    self._error(400, "BadDigest",
                                "The Content-MD5 you specified did not match what we received.")
                    return
            fake.objects[path] = body
            self._answer(200, b"", {"ETag": '"' + hashlib.md5(body).hexdigest() + '"'})
        elif method == "HEAD":
            if path not in fake.objects:
                self._answer(404, b"", head=True)
                return
            etag = b.get("etag", _UNSET)
            headers = {}
            if etag is _UNSET:
                headers["ETag"] = '"' + hashlib.md5(fake.objects[path]).hexdigest() + '"'
            elif etag is not None:
                headers["ETag"] = etag
            self._answer(200, b"", headers, head=True)
        elif method == "GET":
            if b.get("fail_get"):
                self._error(500, "InternalError", "We encountered an internal error.")
            elif path not in fake.objects:
                self._error(404, "NoSuchKey", "The specified key does not exist.")
            else:
                data = b.get("get_body")
                self._answer(200, fake.objects[path] if data is None else data)
        elif method == "DELETE":
            if b.get("refuse_delete"):
                self._error(403, "AccessDenied", "Access Denied")
            elif b.get("fail_delete"):
                self._error(500, "InternalError", "We encountered an internal error.")
            else:
                fake.objects.pop(path, None)
                self._answer(204)

    def do_PUT(self):
        self._handle("PUT")

    def do_HEAD(self):
        self._handle("HEAD")

    def do_GET(self):
        self._handle("GET")

    def do_DELETE(self):
        self._handle("DELETE")


class FakeBucket:
    def __init__(self):
        self.behaviour = {}
        self.objects = {}
        self.requests = []
        self.lock = threading.Lock()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.server.daemon_threads = True
        self.server.fake = self
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    @property
    def endpoint(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
