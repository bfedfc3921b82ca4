"""A fake Home Assistant on loopback, scripted per test.

One port serves Home Assistant's WebSocket API at /api/websocket (handshake and frames written by
hand, framing from python3-websockets, so that a test can also script a broken server), the REST
backup download and the notify service (the standard library's HTTP server). Everything a client
sends is recorded in `requests` and `commands`.

Used in-process by the black-box tests (FakeHomeAssistant(scenario)), or on its own:
    python3 home_assistant.py --scenario scenario.json [--port N]
which prints the port and serves until interrupted.

Scenario keys (all optional):
  token                the token that authenticates (default "secret-token")
  status_line          the upgrade's status line (default "HTTP/1.1 101 Switching Protocols")
  upgrade              send "Upgrade: websocket" (default true)
  accept               "right", "wrong" or "none" (default "right")
  endless_header       send a header line that never ends
  first_message        the first message (default {"type": "auth_required"})
  first_raw            the first message's text as it is (not JSON, say)
  auth_delay           seconds to wait before answering the token ("auth_ok late")
  never_confirm        never answer the token: ping every 0.2 s instead, reading each pong
  never_answer         a command type answered only with such pings, without end
  auth_invalid_message the message of auth_invalid (null leaves it out)
  mask                 mask the server's frames
  fragments            split each message into this many frames
  ping_between         a ping between fragments
  noise                before each reply, an event and a result for another id
  agents               agent ids (default ["backup.local", "hassio.local"])
  refuse               {command type: {"code": ..., "message": ...}}
  polls                a list of {"state": ..., "last_action_event": ...} answered in turn
                       (the last repeats; default [{"state": "idle"}])
  appear_after         the poll at which the backup is listed (1 = the first; null = never)
  backup_id            default "abc123"
  protected            the backup is protected
  no_agent_entry       list the backup without the chosen agent under "agents"
  size                 announced size: null leaves it out; default the body's length
  body                 "tar" (default, one tar record) or "small" (a 100-byte non-archive)
  short_by             send this many bytes fewer than announced
  endless_body         send the announced bytes, pause 0.5 s, then go on sending (without a
                       Content-Length) until the client hangs up, 64 MiB at most; the bytes
                       sent land in `download_sent`, and `download_cut` tells the hang-up
  download_status      a status for the download (default 200)
  oversize             answer the first command with a frame longer than 64 MiB
  garbage              answer the first command with text that is not JSON
  binary               answer the first command with a binary frame
  notify_status        the notify service's status (default 200)
"""
import argparse
import io
import itertools
import json
import os
import socket
import sys
import tarfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

from websockets.frames import Frame, Opcode
from websockets.utils import accept_key


def tar_bytes(size=2048):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as t:
        data = b"homeassistant" * 20
        info = tarfile.TarInfo("backup.json")
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
    out = buf.getvalue()
    return out + b"\0" * max(0, size - len(out))


class FakeHomeAssistant:
    def __init__(self, scenario=None):
        self.scenario = dict(scenario or {})
        self.lock = threading.Lock()
        self.requests = []   # every HTTP request: method, path, headers, body
        self.commands = []   # every WebSocket command, parsed
        self.frames = []     # every client frame: opcode, masked, mask key, payload
        self.deleted = []
        self.generated = None
        self.poll_count = 0
        self.commands_answered = 0
        self.download_sent = 0
        self.download_cut = False
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def record(self, body=b""):
                with fake.lock:
                    fake.requests.append({"method": self.command, "path": self.path,
                                          "headers": dict(self.headers.items()),
                                          "body": body.decode("utf-8", "replace")})

            def do_GET(self):
                self.record()
                url = urlparse(self.path)
                if url.path.endswith("/api/websocket"):
                    fake.websocket(self)
                elif "/api/backup/download/" in url.path:
                    fake.download(self, url)
                else:
                    self.send_error(404)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                self.record(body)
                status = fake.scenario.get("notify_status", 200)
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    # ---- the download ------------------------------------------------------------------------

    def body(self):
        if self.scenario.get("body") == "small":
            return b"x" * 100
        return tar_bytes()

    def announced_size(self):
        if "size" in self.scenario:
            return self.scenario["size"]
        return len(self.body())

    def download(self, h, url):
        status = self.scenario.get("download_status", 200)
        if h.headers.get("Authorization") != "Bearer " + self.scenario.get("token", "secret-token"):
            status = 401
        if status != 200:
            h.send_response(status)
            h.send_header("Content-Length", "0")
            h.end_headers()
            return
        body = self.body()
        if self.scenario.get("endless_body"):
            self.endless_download(h, body)
            return
        cut = self.scenario.get("short_by", 0)
        if cut > 0:
            body = body[:len(body) - cut]
        elif cut < 0:
            body = body + b"\0" * -cut
        h.send_response(200)
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)

    def endless_download(self, h, body):
        h.send_response(200)
        h.send_header("Connection", "close")
        h.end_headers()
        h.close_connection = True
        try:
            h.wfile.write(body)
            self.download_sent = len(body)
            time.sleep(0.5)
            chunk = b"\0" * 65536
            while self.download_sent < len(body) + 64 * 1024 * 1024:
                h.wfile.write(chunk)
                self.download_sent += len(chunk)
        except OSError:
            self.download_cut = True

    # ---- the WebSocket API -------------------------------------------------------------------

    def ping_forever(self, conn, rfile):
        """Keeps the connection busy without ever answering: a ping, its pong, and again."""
        for n in itertools.count():
            time.sleep(0.2)
            self.send(conn, b"still-here-%d" % n, Opcode.PING)
            self.read_frame(rfile)

    def send(self, conn, payload, opcode=Opcode.TEXT):
        """One message, fragmented and masked as the scenario says, in one write."""
        data = payload.encode() if isinstance(payload, str) else payload
        n = max(1, self.scenario.get("fragments", 1)) if opcode == Opcode.TEXT else 1
        mask = bool(self.scenario.get("mask"))
        out = b""
        step = max(1, -(-len(data) // n))
        pieces = [data[i:i + step] for i in range(0, len(data), step)] or [b""]
        for i, piece in enumerate(pieces):
            op = opcode if i == 0 else Opcode.CONT
            out += Frame(op, piece, fin=(i == len(pieces) - 1)).serialize(mask=mask)
            if self.scenario.get("ping_between") and i < len(pieces) - 1:
                out += Frame(Opcode.PING, b"are-you-there-%d" % i).serialize(mask=mask)
        conn.sendall(out)

    def read_frame(self, rfile):
        def read_exact(n):
            data = rfile.read(n)
            if len(data) < n:
                raise EOFError
            return data
            yield  # a generator, as Frame.parse wants

        head = rfile.read(2)
        if len(head) < 2:
            raise EOFError
        length = head[1] & 0x7F
        ext = b""
        if length == 126:
            ext = rfile.read(2)
        elif length == 127:
            ext = rfile.read(8)
        key = rfile.read(4) if head[1] & 0x80 else b""
        size = int.from_bytes(ext, "big") if ext else length
        masked_payload = rfile.read(size)
        raw = head + ext + key + masked_payload
        reader = io.BytesIO(raw)

        def exact(n):
            data = reader.read(n)
            if len(data) < n:
                raise EOFError
            return data
            yield

        gen = Frame.parse(lambda n: exact(n), mask=True, max_size=None)
        try:
            next(gen)
        except StopIteration as done:
            frame = done.value
        with self.lock:
            self.frames.append({"opcode": int(frame.opcode), "header": raw[:2 + len(ext)].hex(),
                                "key": key.hex(), "length": size, "payload": frame.data})
        return frame

    def receive(self, rfile):
        while True:
            frame = self.read_frame(rfile)
            if frame.opcode == Opcode.TEXT:
                return frame.data.decode()

    def websocket(self, h):
        s = self.scenario
        conn = h.connection
        key = h.headers.get("Sec-WebSocket-Key", "")
        head = s.get("status_line", "HTTP/1.1 101 Switching Protocols") + "\r\n"
        if s.get("endless_header"):
            conn.sendall(head.encode() + b"X-Endless: ")
            try:
                for _ in range(64):
                    conn.sendall(b"a" * 4096)
            except OSError:
                pass
            time.sleep(2)
            h.close_connection = True
            return
        if s.get("upgrade", True):
            head += "Upgrade: websocket\r\nConnection: Upgrade\r\n"
        accept = s.get("accept", "right")
        if accept == "right":
            head += f"Sec-WebSocket-Accept: {accept_key(key)}\r\n"
        elif accept == "wrong":
            head += f"Sec-WebSocket-Accept: {accept_key(key + 'x')}\r\n"
        head += "\r\n"
        first = json.dumps(s.get("first_message", {"type": "auth_required",
                                                    "ha_version": "2025.1.0"}))
        if "first_raw" in s:
            first = s["first_raw"]
        mask = bool(s.get("mask"))
        # The 101 and the first frame go out in one write, so they arrive together.
        conn.sendall(head.encode() + Frame(Opcode.TEXT, first.encode()).serialize(mask=mask))
        h.close_connection = True
        if not head.startswith("HTTP/1.1 101"):
            return
        rfile = h.rfile
        try:
            auth = json.loads(self.receive(rfile))
            with self.lock:
                self.commands.append(auth)
            if s.get("auth_delay"):
                time.sleep(s["auth_delay"])
            if s.get("never_confirm"):
                self.ping_forever(conn, rfile)
            if auth.get("access_token") == s.get("token", "secret-token"):
                self.send(conn, json.dumps({"type": "auth_ok", "ha_version": "2025.1.0"}))
            else:
                msg = {"type": "auth_invalid"}
                if s.get("auth_invalid_message", "Invalid access token or password") is not None:
                    msg["message"] = s.get("auth_invalid_message",
                                           "Invalid access token or password")
                self.send(conn, json.dumps(msg))
                return
            while True:
                text = self.receive(rfile)
                command = json.loads(text)
                with self.lock:
                    self.commands.append(command)
                    first_answer = self.commands_answered == 0
                    self.commands_answered += 1
                if command.get("type") == s.get("never_answer"):
                    self.ping_forever(conn, rfile)
                if first_answer and s.get("oversize"):
                    conn.sendall(bytes([0x81, 127]) + (64 * 1024 * 1024 + 1).to_bytes(8, "big"))
                    time.sleep(2)
                    return
                if first_answer and s.get("garbage"):
                    self.send(conn, "this is {not json")
                    continue
                if first_answer and s.get("binary"):
                    self.send(conn, b"\x00\x01", Opcode.BINARY)
                    continue
                if s.get("noise"):
                    self.send(conn, json.dumps({"id": command["id"], "type": "event",
                                                "event": {"manager_state": "create_backup"}}))
                    self.send(conn, json.dumps({"id": command["id"] + 1000, "type": "result",
                                                "success": True, "result": None}))
                self.send(conn, json.dumps(self.answer(command)))
        except (EOFError, ConnectionError, OSError, json.JSONDecodeError):
            return

    def answer(self, command):
        s = self.scenario
        kind = command.get("type")
        reply = {"id": command["id"], "type": "result"}
        refused = s.get("refuse", {}).get(kind)
        if refused is not None:
            reply.update(success=False)
            if refused:
                reply["error"] = refused
            return reply
        result = None
        if kind == "backup/agents/info":
            result = {"agents": [{"agent_id": a} for a in s.get("agents",
                                                                 ["backup.local", "hassio.local"])]}
        elif kind == "backup/generate":
            with self.lock:
                self.generated = command
                self.poll_count = 0
            result = {"backup_job_id": "job-1"}
        elif kind == "backup/info":
            with self.lock:
                self.poll_count += 1
                count = self.poll_count
            polls = s.get("polls", [{"state": "idle"}])
            result = dict(polls[min(count, len(polls)) - 1])
            backups = []
            appear = s.get("appear_after", 1)
            if self.generated and appear is not None and count >= appear:
                agent = self.generated["agent_ids"][0]
                entry = {"protected": bool(s.get("protected"))}
                if self.announced_size() is not None:
                    entry["size"] = self.announced_size()
                agents = {} if s.get("no_agent_entry") else {agent: entry}
                backups.append({"backup_id": s.get("backup_id", "abc123"),
                                "name": self.generated["name"], "agents": agents})
            result["backups"] = backups
        elif kind == "backup/delete":
            with self.lock:
                self.deleted.append(command.get("backup_id"))
        reply.update(success=True, result=result)
        return reply


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scenario", help="a JSON file of scenario keys")
    args = parser.parse_args()
    scenario = {}
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            scenario = json.load(f)
    fake = FakeHomeAssistant(scenario)
    print(fake.port, flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        fake.close()


if __name__ == "__main__":
    main()
