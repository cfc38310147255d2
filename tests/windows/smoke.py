#!/usr/bin/env python3
"""Smoke suite of qaro-connect.exe under Wine.

The Windows program runs under Debian's wine in a prefix of its own; the fake engine
(the Linux one, run natively) and a TLS WebSocket relay (relay.py) listen on 127.0.0.1
of this machine, which Windows programs under Wine reach as their own loopback.

  smoke.py --exe build/windows/qaro-connect.exe --fake-engine build/release/tests/support/fake-engine
           --work build/windows/smoke --prefix build/windows/wine

Every process it starts, the wineserver included, is stopped by its PID at the end; every
wait has a limit. The last line is "N passed, N failed".
"""
import argparse
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay import TlsRelay  # noqa: E402
from wine import Failure, Lines, Wine, check, stop_process  # noqa: E402

VERSION = "0.1.0-phase1"
CA_NAME = "QARO Smoke Test CA"
BUILTIN_PORTS = {"lmstudio": 1234, "vllm": 8000, "openai-8080": 8080, "openai-8081": 8081, "ollama": 11434}
MINGW_CC = "x86_64-w64-mingw32-gcc-posix"
HERE = os.path.dirname(os.path.abspath(__file__))


def winpath(path):
    """The Windows name of a Linux path under Wine (drive Z: is the Linux root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def free_closed_port():
    """A loopback port that nothing listens on (bound once, then released)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def http_request(port, method, target, headers=None, body=None, timeout=20):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read().decode("utf-8", "replace")
    finally:
        conn.close()


class Serve:
    """The program in serve mode: its console port and token from the banner and page."""

    def __init__(self, wine, exe, args, cwd=None):
        self.t0 = time.monotonic()
        self.proc = wine.popen([exe] + args, cwd=cwd)
        self.err = Lines(self.proc.stderr)
        m = self.err.wait_for(r"Local UI fallback: http://127\.0\.0\.1:(\d+)/", 60)
        if not m:
            stop_process(self.proc)
            raise Failure("no banner within 60 s; stderr:\n" + self.err.text())
        self.port = int(m.group(1))
        self.token = None

    def wait_healthy(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                status, _, body = http_request(self.port, "GET", "/healthz", timeout=2)
                if status == 200:
                    return time.monotonic() - self.t0, body
            except OSError:
                pass
            time.sleep(0.02)
        raise Failure("/healthz did not answer within %ds" % timeout)

    def load_token(self):
        status, _, page = http_request(self.port, "GET", "/")
        check(status == 200, "page: status %d" % status)
        m = re.search(r"[0-9a-f]{48}", page)
        check(m is not None, "no console token in the page")
        self.token = m.group(0)
        return page

    def api(self, method, target, body=None):
        headers = {"X-QARO-Token": self.token}
        if body is not None:
            headers["Content-Type"] = "application/json"
        return http_request(self.port, method, target, headers, body)

    def stop(self):
        stop_process(self.proc)


class Suite:
    def __init__(self, opts):
        self.opts = opts
        self.work = os.path.abspath(opts.work)
        self.exe = None
        self.results = []
        self.figures = {}
        self.fake = None
        self.fake_port = None
        self.relays = []
        self.serves = []
        env = {k: v for k, v in os.environ.items()
               if k.upper() not in ("HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "SSL_CERT_FILE",
                                    "SSL_CERT_DIR", "QARO_LOCAL_CONFIG", "DISPLAY", "WAYLAND_DISPLAY")}
        env.update(WINEDEBUG="-all", WINEARCH="win64", WINEDLLOVERRIDES="mscoree,mshtml=",
                   WINEPATH=winpath(os.path.join(self.work, "bin")))
        self.wine = Wine(opts.prefix, env)

    # ---- set-up -------------------------------------------------------------

    def prepare(self):
        shutil.rmtree(self.work, ignore_errors=True)
        for d in ("bin", "ca", "serve-cwd", "boot folder", "records"):
            os.makedirs(os.path.join(self.work, d))
        self.exe = winpath(self.opts.exe)
        # Small Windows programs: one records how it was started, one edits the ROOT store.
        for name, libs in (("launched", ["-lshell32"]), ("rootstore", ["-lshell32", "-lcrypt32"])):
            out = os.path.join(self.work, "bin", name + ".exe")
            subprocess.run([MINGW_CC, "-O2", "-s", "-static", "-o", out, os.path.join(HERE, name + ".c")] + libs,
                           check=True, timeout=120)
        # Found only in the program's current folder: must not be started.
        shutil.copy(os.path.join(self.work, "bin", "launched.exe"),
                    os.path.join(self.work, "serve-cwd", "cwdonly.exe"))
        self.make_certificates()
        self.figures["wine prefix ready (s)"] = round(self.wine.start(), 1)
        code, out, _ = self.wine.run(["cmd", "/c", "echo %LOCALAPPDATA%"], timeout=60)
        local = out.decode("utf-8", "replace").strip()
        check(code == 0 and local, "cannot read %LOCALAPPDATA% in the prefix")
        self.config_dir = os.path.join(self.wine.windows_path(local), "QARO")
        os.makedirs(self.config_dir, exist_ok=True)
        self.fake = subprocess.Popen([self.opts.fake_engine, "--models", "smoke-a,smoke-b", "--delay-ms", "150"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.fake.stdout.readline().decode().strip()
        check(line.isdigit(), "fake engine printed no port")
        self.fake_port = int(line)
        self.closed_port = free_closed_port()

    def make_certificates(self):
        ca = os.path.join(self.work, "ca")

        def openssl(*args):
            subprocess.run(["openssl"] + list(args), cwd=ca, check=True, timeout=60,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=" + CA_NAME,
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        openssl("x509", "-in", "ca.pem", "-outform", "der", "-out", "ca.der")
        with open(os.path.join(ca, "server.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
        openssl("req", *key, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
        openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
        openssl("req", "-x509", *key, "-keyout", "untrusted.key", "-out", "untrusted.pem", "-days", "2",
                "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost")

    def write_engines(self, text):
        with open(os.path.join(self.config_dir, "engines.json"), "w") as f:
            f.write(text)

    def engines_file(self):
        base = lambda port: "http://127.0.0.1:%d/v1" % port  # noqa: E731
        record = os.path.join(self.work, "records", "launched.txt")
        return json.dumps({"engines": [
            {"id": "smoke", "name": "Smoke engine", "base_url": base(self.fake_port), "port": self.fake_port},
            {"id": "smoke-stopped", "base_url": base(self.closed_port), "port": self.closed_port},
            {"id": "smoke-boot", "base_url": base(self.closed_port), "port": self.closed_port,
             "command": "launched", "work_dir": winpath(os.path.join(self.work, "boot folder")),
             "args": [winpath(record), "two words", "", 'quote"d', "back\\slash\\", "$HOME;x & y"]},
            {"id": "smoke-cwd-only", "base_url": base(self.closed_port), "port": self.closed_port,
             "command": "cwdonly"},
        ]})

    # ---- cases --------------------------------------------------------------

    def case(self, name, fn):
        t0 = time.monotonic()
        try:
            fn()
            self.results.append((name, None))
            print("ok    %-40s %5.1fs" % (name, time.monotonic() - t0), flush=True)
        except Failure as e:
            self.results.append((name, str(e)))
            print("FAIL  %-40s %5.1fs\n      %s" % (name, time.monotonic() - t0, str(e).replace("\n", "\n      ")),
                  flush=True)
        except Exception as e:  # a broken case must not stop the others
            self.results.append((name, repr(e)))
            print("FAIL  %-40s error: %r" % (name, e), flush=True)

    def test_version(self):
        t0 = time.monotonic()
        code, out, err = self.wine.run([self.exe, "-version"])
        self.figures["-version under Wine (s)"] = round(time.monotonic() - t0, 2)
        check(code == 0, "status %d" % code)
        check(out == (VERSION + "\n").encode(), "stdout %r" % out)

    def test_parse_failure(self):
        code, out, err = self.wine.run([self.exe, "-bogus"])
        text = err.decode("utf-8", "replace")
        check(code == 2, "status %d" % code)
        check(out == b"", "stdout %r" % out)
        check(text.startswith("flag provided but not defined: -bogus\nUsage of "), "stderr %r" % text[:200])
        for option in ("  -local-ui\n", "  -port int\n", "  -relay-url string\n", "  -scan-only\n", "  -version\n"):
            check(option in text, "usage lacks %r" % option)

    def scan_only(self):
        code, out, err = self.wine.run([self.exe, "-scan-only"], timeout=90)
        check(code == 0, "status %d; stderr %r" % (code, err[-400:]))
        check(out.endswith(b"}\n") and b"\r\n" not in out, "document not ended by one newline: %r" % out[-20:])
        doc = json.loads(out)
        check(list(doc) == ["engines", "version", "warnings"], "members %r" % list(doc))
        check(doc["version"] == VERSION, "version %r" % doc["version"])
        return doc

    def test_scan_only(self):
        self.write_engines(self.engines_file())
        doc = self.scan_only()
        check(doc["warnings"] is None, "warnings %r" % doc["warnings"])
        by_id = {e["id"]: e for e in doc["engines"]}
        smoke = by_id.get("smoke")
        check(smoke is not None, "no record of the fake engine")
        check(smoke["running"] is True and smoke["models"] == ["smoke-a", "smoke-b"], "fake engine: %r" % smoke)
        check(doc["engines"][0]["id"] == "smoke", "running engine not first")
        for eid in ("smoke-stopped", "smoke-boot", "smoke-cwd-only"):
            check(by_id[eid]["running"] is False, "%s: %r" % (eid, by_id[eid]))
        check(by_id["smoke-boot"]["launchable"] is True, "launched.exe not found by PATH and PATHEXT")
        check(by_id["smoke-cwd-only"]["launchable"] is False, "a program in the current folder counted")
        for eid, port in BUILTIN_PORTS.items():
            check(eid in by_id, "built-in %s missing" % eid)
            if not port_open(port):  # something of this machine's may listen there
                check(by_id[eid]["running"] is False and by_id[eid]["models"] is None, "%s: %r" % (eid, by_id[eid]))

    def test_malformed_engines(self):
        self.write_engines('{"engines": [')
        doc = self.scan_only()
        w = doc["warnings"]
        check(isinstance(w, list) and len(w) == 1 and "engines.json" in w[0], "warnings %r" % w)
        check({e["id"] for e in doc["engines"]} == set(BUILTIN_PORTS), "engines %r" % [e["id"] for e in doc["engines"]])
        self.write_engines(self.engines_file())

    def test_serve(self):
        serve = Serve(self.wine, self.exe, ["-no-browser", "-relay-url=", "-port", "0"],
                      cwd=os.path.join(self.work, "serve-cwd"))
        self.serves.append(serve)
        self.serve = serve
        took, body = serve.wait_healthy()
        self.figures["start-up to /healthz under Wine (s)"] = round(took, 2)
        check(json.loads(body) == {"ok": True, "version": VERSION}, "/healthz %r" % body)
        page = serve.load_token()
        check("<html" in page.lower(), "the page is no HTML page")
        status, _, body = http_request(serve.port, "GET", "/api/status")
        check(status == 403, "/api/status without the token: %d" % status)
        status, headers, body = serve.api("GET", "/api/status")
        check(status == 200, "/api/status: %d %s" % (status, body))
        check('"port":%d' % serve.port in body, "/api/status names another port: %s" % body[:300])

    def test_taken_port(self):
        # A port some other program listens on is skipped for the next one.
        for _ in range(20):
            held = socket.socket()
            held.bind(("127.0.0.1", 0))
            held.listen(1)
            port = held.getsockname()[1]
            if port < 65535 and not port_open(port + 1):
                break
            held.close()
        try:
            serve = Serve(self.wine, self.exe, ["-no-browser", "-relay-url=", "-port", str(port)])
            self.serves.append(serve)
            serve.stop()
            check(serve.port == port + 1, "bound %d with %d taken" % (serve.port, port))
        finally:
            held.close()

    def test_chat_stream(self):
        serve = self.serve
        body = json.dumps({"engine_id": "smoke", "model": "smoke-b", "messages": [{"role": "user", "content": "hi"}]})
        conn = http.client.HTTPConnection("127.0.0.1", serve.port, timeout=30)
        try:
            t0 = time.monotonic()
            conn.request("POST", "/api/chat", body=body,
                         headers={"X-QARO-Token": serve.token, "Content-Type": "application/json"})
            r = conn.getresponse()
            if r.status != 200:
                raise Failure("status %d: %s" % (r.status, r.read()[:300]))
            check(r.getheader("Content-Type") == "text/event-stream", "headers %r" % r.getheaders())
            first = r.read1(65536)
            t_first = time.monotonic() - t0
            rest = r.read()
            t_all = time.monotonic() - t0
        finally:
            conn.close()
        text = (first + rest).decode()
        check(text.count('"content":"word "') == 5 and text.rstrip().endswith("data: [DONE]"),
              "body %r; headers %r" % (text, r.getheaders()))
        # The engine sends six pieces 150 ms apart: the first must arrive long before the last.
        check(t_all - t_first > 0.4, "not streamed: first piece after %.2fs, all after %.2fs" % (t_first, t_all))

    def test_chat_refused(self):
        status, _, body = self.serve.api("POST", "/api/chat", json.dumps({"engine_id": "smoke-stopped"}))
        check(status == 409, "status %d" % status)
        check(json.loads(body) == {"error": "selected engine is not running", "ok": False}, "body %r" % body)

    def test_launch(self):
        record = os.path.join(self.work, "records", "launched.txt")
        status, _, body = self.serve.api("POST", "/api/launch", json.dumps({"id": "smoke-boot"}))
        check(status == 200 and '"message":"launch requested","ok":true' in body, "%d %s" % (status, body))
        deadline = time.monotonic() + 30
        text = ""
        while time.monotonic() < deadline:
            if os.path.exists(record):
                with open(record, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                if text.endswith("end\n"):
                    break
            time.sleep(0.1)
        check(text.endswith("end\n"), "launched.exe left no record within 30 s: %r" % text)
        want = ("arg [two words]\narg []\narg [quote\"d]\narg [back\\slash\\]\narg [$HOME;x & y]\n"
                "console none\nshow set 0\nstdin char\nstdout char\nstderr char\n"
                "cwd " + winpath(os.path.join(self.work, "boot folder")) + "\nend\n")
        check(text == want, "record:\n%s\nwanted:\n%s" % (text, want))
        status, _, body = self.serve.api("POST", "/api/launch", json.dumps({"id": "smoke-cwd-only"}))
        check(status == 409, "a program found only in the current folder: %d %s" % (status, body))

    def relay_serve(self, relay):
        return Serve(self.wine, self.exe, ["-no-browser", "-port", "0", "-relay-code", "smoke1",
                                           "-relay-url=" + relay.url()])

    def test_relay_trusted(self):
        ca = os.path.join(self.work, "ca")
        code, out, err = self.wine.run([winpath(os.path.join(self.work, "bin", "rootstore.exe")), "add",
                                        winpath(os.path.join(ca, "ca.der")), CA_NAME])
        check(code == 0, "could not add the test CA to the ROOT store: %r" % err)
        relay = TlsRelay(os.path.join(ca, "server.pem"), os.path.join(ca, "server.key"))
        self.relays.append(relay)
        serve = self.relay_serve(relay)
        self.serves.append(serve)
        try:
            check(relay.wait(lambda: relay.connections, 30),
                  "no upgraded relay connection; TLS failures %r; log:\n%s" % (relay.tls_failures, serve.err.text()))
            conn = relay.connections[0]
            check("code=SMOKE1" in conn.request.split("\r\n")[0] or "SMOKE1" in conn.request,
                  "the code is not in the upgrade request: %r" % conn.request[:200])
            hello = conn.next(15)
            check(hello is not None and json.loads(hello).get("type") == "hello", "first message %r" % hello)
            conn.send('{"type":"ping","id":"p1"}')
            pong = conn.next(15)
            check(pong is not None and json.loads(pong) == {"id": "p1", "type": "pong"}, "reply %r" % pong)
            check(serve.err.wait_for(r"relay: paired code SMOKE1", 10), "log:\n" + serve.err.text())
        finally:
            serve.stop()

    def test_relay_untrusted(self):
        ca = os.path.join(self.work, "ca")
        relay = TlsRelay(os.path.join(ca, "untrusted.pem"), os.path.join(ca, "untrusted.key"))
        self.relays.append(relay)
        serve = self.relay_serve(relay)
        self.serves.append(serve)
        try:
            check(relay.wait(lambda: relay.tls_failures, 30), "the client finished no handshake attempt")
            m = serve.err.wait_for(r"relay: .*(certificate|verify).*\(retry in", 15)
            check(m is not None, "no refusal logged:\n" + serve.err.text())
            check(not relay.connections, "an upgrade went through an untrusted certificate")
        finally:
            serve.stop()

    # ---- run ----------------------------------------------------------------

    def run(self):
        t0 = time.monotonic()
        leftovers = []
        try:
            self.prepare()
            self.case("version", self.test_version)
            self.case("parse failure: status 2 and usage", self.test_parse_failure)
            self.case("scan-only against a fake engine", self.test_scan_only)
            self.case("malformed engines.json: warning", self.test_malformed_engines)
            self.case("serve: healthz, page, status", self.test_serve)
            self.case("serve: a taken port is skipped", self.test_taken_port)
            if getattr(self, "serve", None):
                self.case("serve: streamed chat", self.test_chat_stream)
                self.case("serve: refused chat (409)", self.test_chat_refused)
                self.case("serve: launch, hidden, NUL streams", self.test_launch)
            self.case("relay: wss with the CA in ROOT", self.test_relay_trusted)
            self.case("relay: untrusted certificate refused", self.test_relay_untrusted)
        except (Failure, OSError, subprocess.SubprocessError) as e:
            self.results.append(("set-up", str(e)))
            print("FAIL  set-up: %s" % e, flush=True)
        finally:
            for s in self.serves:
                s.stop()
            for r in self.relays:
                r.stop()
            if self.fake is not None:
                try:
                    self.fake.stdin.close()
                except OSError:
                    pass
                stop_process(self.fake)
            if self.wine.server is not None:
                # Leave the prefix's ROOT store as it was.
                try:
                    self.wine.run([winpath(os.path.join(self.work, "bin", "rootstore.exe")), "remove", CA_NAME])
                except Failure:
                    pass
            leftovers = self.wine.stop()
        if leftovers:
            self.results.append(("clean stop", "processes left after the wineserver stopped: %r" % leftovers))
            print("FAIL  clean stop: %r" % leftovers)
        try:
            size = os.path.getsize(self.opts.exe)
            self.figures["exe size (bytes, stripped)"] = size
        except OSError:
            pass
        self.figures["suite (s)"] = round(time.monotonic() - t0, 1)
        for k, v in self.figures.items():
            print("figure: %s = %s" % (k, v))
        failed = sum(1 for _, e in self.results if e)
        print("%d passed, %d failed" % (len(self.results) - failed, failed))
        return 1 if failed else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--exe", required=True)
    ap.add_argument("--fake-engine", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--prefix", required=True)
    opts = ap.parse_args()
    for tool in ("wine", "wineserver", MINGW_CC, "openssl"):
        if shutil.which(tool) is None:
            print("smoke: %s not found (scripts/install-deps.sh windows installs it)" % tool)
            return 1
    return Suite(opts).run()


if __name__ == "__main__":
    sys.exit(main())
