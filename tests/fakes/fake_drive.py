"""A fake cloud drive for the black-box tests: the drive's REST calls, its OAuth token endpoint
and its sign-in page, served over HTTPS on 127.0.0.1 with a certificate from a throwaway
certificate authority made for the test. Standard library, plus python3-cryptography for the
certificates.

Each test scripts it through attributes (see FakeDrive.__init__) and reads back what it was
sent from `requests` and what it holds from `folders` and `files`.
"""
import base64
import datetime
import hashlib
import http.server
import ipaddress
import json
import re
import socket
import ssl
import threading
import urllib.parse

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

FOLDER_MIME = "application/vnd.google-apps.folder"


def make_certificates(folder):
    """A CA and a server certificate for localhost and 127.0.0.1 signed by it; returns the
    paths (ca.pem, server.pem, server.key)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "TuckVault test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(hours=1))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False,
                                       encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = (folder / "ca.pem", folder / "server.pem", folder / "server.key")
    paths[0].write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    paths[1].write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    paths[2].write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return paths


def unquote_query_text(text):
    return re.sub(r"\\(.)", r"\1", text)


QUOTED = r"'((?:[^'\\]|\\.)*)'"
FOLDER_SEARCH = re.compile(r"^name = " + QUOTED + r" and mimeType = " + QUOTED +
                           r" and trashed = false$")
FILE_SEARCH = re.compile(r"^" + QUOTED + r" in parents and name = " + QUOTED +
                         r" and trashed = false$")


class FakeDrive:
    def __init__(self, folder):
        self.ca_file, cert, key = (str(p) for p in make_certificates(folder))
        # --- script ---
        self.token_reply = None        # (status, body text) for the refresh grant, else a token
        self.files_reply = None        # body text for every GET of /drive/v3/files
        self.upload_status = None      # status of a multipart upload, else 200
        self.session_location = "default"  # None: no location header; text: that header
        self.chunk_status = {}         # chunk index -> status instead of the usual
        self.give_refresh_token = True
        self.exchange_reply = None     # (status, body text) for the code exchange
        self.auth_error = None         # e.g. "access_denied": the sign-in page answers so
        self.auth_code = "4/0Ab+c/d=e&f"  # a code full of characters that need escaping
        self.refresh_token = None      # when set, the one refresh token the token grant accepts
        # --- record ---
        self.requests = []
        self.connections = 0
        self.folders = []              # [{"id", "name"}] in creation order
        self.files = {}                # id -> {"name", "parents", "md5", "size"}
        self.sessions = {}
        self.auth_requests = []
        self.pending_codes = {}        # code -> the sign-in page's query
        self.next_id = 0
        self.lock = threading.Lock()

        drive = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                with drive.lock:
                    drive.connections += 1

            def log_message(self, *args):
                pass

            def do_GET(self):
                drive.handle(self, "GET")

            def do_POST(self):
                drive.handle(self, "POST")

            def do_PUT(self):
                drive.handle(self, "PUT")

            def do_PATCH(self):
                drive.handle(self, "PATCH")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.url = f"https://localhost:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def options(self, **extra):
        """The test settings that point the program here."""
        opts = {"api_url": self.url, "oauth_url": self.url, "accounts_url": self.url,
                "client_id": "test-client.apps", "client_secret": "test-secret",
                "ca_file": self.ca_file}
        opts.update(extra)
        return opts

    def new_id(self, prefix):
        with self.lock:
            self.next_id += 1
            return f"{prefix}{self.next_id}"

    # ---- one request ----
    def handle(self, h, method):
        url = urllib.parse.urlsplit(h.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        length = int(h.headers.get("Content-Length") or 0)
        md5 = hashlib.md5()
        kept = bytearray()
        left = length
        while left:
            piece = h.rfile.read(min(left, 1 << 20))
            if not piece:
                break
            md5.update(piece)
            if len(kept) < (8 << 20):
                kept += piece
            left -= len(piece)
        rec = {"method": method, "path": url.path, "query": query, "raw_query": url.query,
               "headers": {k.lower(): v for k, v in h.headers.items()},
               "body": bytes(kept), "length": length, "md5": md5.hexdigest()}
        with self.lock:
            self.requests.append(rec)
        try:
            status, headers, body = self.route(rec)
        except Exception as e:  # a fault of the fake shows in the test as a 500 with its text
            status, headers, body = 500, {}, f"fake drive: {e!r}"
        data = body.encode() if isinstance(body, str) else body
        h.send_response(status)
        for k, v in headers.items():
            h.send_header(k, v)
        h.send_header("Content-Length", str(len(data)))
        h.end_headers()
        h.wfile.write(data)

    def authorized(self, rec):
        return rec["headers"].get("authorization", "").startswith("Bearer ")

    def route(self, rec):
        path, method = rec["path"], rec["method"]
        if path == "/token" and method == "POST":
            return self.token(rec)
        if path == "/o/oauth2/v2/auth" and method == "GET":
            return self.auth_page(rec)
        if path == "/drive/v3/files":
            if not self.authorized(rec):
                return 401, {}, '{"error":"no token"}'
            if method == "GET":
                return self.search(rec)
            if method == "POST":
                meta = json.loads(rec["body"])
                fid = self.new_id("folder-")
                self.folders.append({"id": fid, "name": meta["name"]})
                return 200, {}, json.dumps({"kind": "drive#file", "id": fid, "name": meta["name"]})
        if path.startswith("/upload/drive/v3/files"):
            if not self.authorized(rec):
                return 401, {}, '{"error":"no token"}'
            replace = path[len("/upload/drive/v3/files/"):] or None
            kind = rec["query"].get("uploadType")
            if kind == "multipart":
                return self.multipart(rec, replace)
            if kind == "resumable":
                return self.start_session(rec, replace)
        if path.startswith("/session/") and method == "PUT":
            return self.chunk(rec, path[len("/session/"):])
        return 404, {}, "not found"

    def token(self, rec):
        form = dict(urllib.parse.parse_qsl(rec["body"].decode()))
        if form.get("grant_type") == "refresh_token":
            if self.token_reply:
                return self.token_reply[0], {}, self.token_reply[1]
            if self.refresh_token is not None and form.get("refresh_token") != self.refresh_token:
                return 400, {}, json.dumps({"error": "invalid_grant",
                                            "error_description": "Bad refresh token"})
            return 200, {"Content-Type": "application/json"}, json.dumps(
                {"access_token": "at-" + form.get("refresh_token", ""), "expires_in": 3599,
                 "scope": "drive.file", "token_type": "Bearer"})
        if form.get("grant_type") == "authorization_code":
            if self.exchange_reply:
                return self.exchange_reply[0], {}, self.exchange_reply[1]
            asked = self.pending_codes.pop(form.get("code"), None)
            if asked is None:
                return 400, {}, json.dumps({"error": "invalid_grant",
                                            "error_description": "Bad code"})
            challenge = base64.urlsafe_b64encode(
                hashlib.sha256(form["code_verifier"].encode()).digest()).rstrip(b"=").decode()
            if challenge != asked["code_challenge"] or form["redirect_uri"] != asked["redirect_uri"]:
                return 400, {}, json.dumps({"error": "invalid_grant",
                                            "error_description": "PKCE or redirect mismatch"})
            reply = {"access_token": "at-signin", "expires_in": 3599, "token_type": "Bearer"}
            if self.give_refresh_token:
                reply["refresh_token"] = "rt-signed-in"
            return 200, {"Content-Type": "application/json"}, json.dumps(reply)
        return 400, {}, json.dumps({"error": "unsupported_grant_type"})

    def auth_page(self, rec):
        q = rec["query"]
        self.auth_requests.append(rec)
        target = q["redirect_uri"]
        if self.auth_error:
            back = {"error": self.auth_error}
        else:
            self.pending_codes[self.auth_code] = q
            back = {"state": q["state"], "code": self.auth_code, "scope": q.get("scope", "")}
        return 302, {"Location": target + "?" + urllib.parse.urlencode(back)}, ""

    def search(self, rec):
        if self.files_reply is not None:
            return 200, {}, self.files_reply
        q = rec["query"].get("q", "")
        m = FOLDER_SEARCH.match(q)
        if m:
            name = unquote_query_text(m.group(1))
            found = [{"id": f["id"]} for f in self.folders if f["name"] == name]
            return 200, {}, json.dumps({"files": found})
        m = FILE_SEARCH.match(q)
        if m:
            parent, name = unquote_query_text(m.group(1)), unquote_query_text(m.group(2))
            found = [{"id": i, "md5Checksum": f["md5"]} for i, f in self.files.items()
                     if f["name"] == name and parent in f["parents"]]
            return 200, {}, json.dumps({"files": found})
        return 400, {}, json.dumps({"error": {"message": "Invalid query " + q}})

    def store(self, meta, replace, md5, size):
        if replace:
            f = self.files[replace]
            f.update(md5=md5, size=size)
            return replace
        fid = self.new_id("file-")
        self.files[fid] = {"name": meta["name"], "parents": meta["parents"], "md5": md5,
                           "size": size}
        return fid

    def multipart(self, rec, replace):
        if self.upload_status:
            return self.upload_status, {}, '{"error":"scripted"}'
        boundary = rec["headers"]["content-type"].split("boundary=", 1)[1]
        parts = rec["body"].split(b"--" + boundary.encode())
        meta, data = None, None
        for part in parts[1:-1]:
            head, _, content = part[2:].partition(b"\r\n\r\n")
            content = content[:-2]
            if b'name="metadata"' in head:
                meta = json.loads(content)
            elif b'name="file"' in head:
                data = content
        fid = self.store(meta, replace, hashlib.md5(data).hexdigest(), len(data))
        rec["parts"] = {"metadata": meta, "file_size": len(data)}
        return 200, {}, json.dumps({"id": fid})

    def start_session(self, rec, replace):
        sid = self.new_id("s")
        self.sessions[sid] = {"meta": json.loads(rec["body"]), "replace": replace,
                              "total": int(rec["headers"]["x-upload-content-length"]),
                              "received": 0, "md5": hashlib.md5(), "chunks": 0}
        headers = {}
        if self.session_location == "default":
            headers["Location"] = f"{self.url}/session/{sid}"
        elif self.session_location is not None:
            headers["Location"] = self.session_location
        return 200, headers, ""

    def chunk(self, rec, sid):
        s = self.sessions[sid]
        first, last, total = map(int, re.match(r"bytes (\d+)-(\d+)/(\d+)$",
                                              rec["headers"]["content-range"]).groups())
        assert first == s["received"] and last - first + 1 == rec["length"] and total == s["total"]
        s["md5"].update(rec["body"])
        s["received"] = last + 1
        index = s["chunks"]
        s["chunks"] += 1
        rec["body"] = b""  # the bytes are in the session's digest
        if index in self.chunk_status:
            return self.chunk_status[index], {}, "scripted reply"
        if s["received"] < total:
            return 308, {"Range": f"bytes=0-{last}"}, ""
        fid = self.store(s["meta"], s["replace"], s["md5"].hexdigest(), total)
        return 200, {}, json.dumps({"id": fid})


class SilentServer:
    """Accepts connections and never says a word: a drive that never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.url = f"https://127.0.0.1:{self.port}"
        self.held = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()
