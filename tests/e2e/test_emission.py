"""The agent posting its batches to a local backend."""
import json
import os
import signal
import socket
import ssl
import subprocess
import time
import unittest

from harness import NOTICE, TIME_UTC_SECONDS, AgentTestCase, RawServer, answer_200, free_port

TOKEN = "s3cr3t-T0ken"
PROXY_PASSWORD = "S3cretPass"


class Emission(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.cred = self.write("agent.cred", json.dumps({"agent_id": "agent-1", "token": TOKEN}))

    def config(self, url, flush_sec=1, timeout_sec=10, extra=""):
        return self.write("agent.yaml", "api:\n  base_url: %s\n  timeout_sec: %d\n"
                          "pipeline:\n  batch_flush_sec: %d\n%s" % (url, timeout_sec, flush_sec, extra))

    def assertNoToken(self, agent):
        for line in agent.lines:
            self.assertNotIn(TOKEN.encode(), line)
        self.assertNotIn(TOKEN.encode(), agent.stderr)

    def msgs(self, agent):
        return [r.get("msg") for r in agent.records()]

    def test_once_posts_one_batch(self):
        backend = self.backend([200])
        agent = self.start("-once", "-config", self.config(backend.url), "-cred", self.cred)
        self.assertEqual(agent.finish(), 0)
        self.assertEqual(self.msgs(agent), ["halvorne agent starting", "loaded agent credential",
                                            "emitted batch", "agent once complete"])
        self.assertEqual(agent.records()[1]["agent_id"], "agent-1")
        self.assertEqual(agent.records()[2]["n"], 1)
        self.assertEqual(len(backend.requests), 1)
        req = backend.requests[0]
        self.assertEqual((req["method"], req["path"]), ("POST", "/v1/agent/events"))
        h = req["headers"]
        self.assertEqual(h["content-type"], "application/json")
        self.assertEqual(h["authorization"], "Bearer " + TOKEN)
        self.assertEqual(h["accept-encoding"], "gzip")
        self.assertEqual(int(h["content-length"]), len(req["body"]))
        self.assertNotIn("transfer-encoding", h)
        body = req["body"]
        self.assertRegex(body, rb'^\{"agent_id":"agent-1","sent_at":"[^"]+","events":\[\{"host":')
        batch = json.loads(body)
        self.assertRegex(batch["sent_at"], "^" + TIME_UTC_SECONDS + "$")
        (event,) = batch["events"]
        self.assertEqual(list(event), ["host", "raw", "severity", "source", "time", "type"])
        self.assertRegex(event["time"], "^" + TIME_UTC_SECONDS + "$")
        self.assertEqual((event["type"], event["source"]), ("host.inventory", "inventory"))
        self.assertNoToken(agent)

    def test_once_against_a_failing_backend_logs_and_exits_0(self):
        backend = self.backend([500])
        agent = self.start("-once", "-config", self.config(backend.url), "-cred", self.cred)
        self.assertEqual(agent.finish(), 0)
        failed = agent.records()[2]
        self.assertEqual((failed["level"], failed["msg"]), ("ERROR", "emit batch"))
        self.assertEqual(list(failed.items())[3:],
                         [("error", "emit: post events: status 500"), ("n", 1)])
        self.assertEqual(self.msgs(agent)[-1], "agent once complete")

    def test_failed_batch_is_posted_again_at_the_next_flush(self):
        backend = self.backend([503, 200])
        agent = self.start("-config", self.config(backend.url), "-cred", self.cred)
        agent.wait_msg("emit batch")
        agent.wait_msg("emitted batch")
        agent.signal()
        self.assertEqual(agent.finish(), 0)
        first, second = backend.batches()[:2]
        self.assertEqual(first["events"], second["events"])
        self.assertEqual(self.msgs(agent)[-1], "agent shutting down")

    def test_signal_cancels_a_hanging_post_and_the_final_flush_delivers(self):
        backend = self.backend([self.hang_then_release, 200])
        self.backend_ref = backend
        agent = self.start("-config", self.config(backend.url, timeout_sec=60), "-cred", self.cred)
        self.assertTrue(backend.wait_requests(1))
        sent = time.monotonic()
        agent.signal(signal.SIGTERM)
        failed = agent.wait_msg("emit batch")
        self.assertLess(time.monotonic() - sent, 3, "the post was not cancelled at once")
        self.assertIn("emit: post events: ", failed["error"])
        agent.wait_msg("emitted batch")
        self.assertEqual(agent.finish(), 0)
        self.assertEqual(self.msgs(agent)[-1], "agent shutting down")
        batches = backend.batches()
        self.assertEqual(batches[0]["events"], batches[1]["events"])

    def hang_then_release(self, handler):
        self.backend_ref.release.wait(timeout=30)

    def test_burst_of_signals_during_the_final_flush_does_not_cut_it_short(self):
        def slow_ok(handler):
            time.sleep(1.5)
            handler.send_response(200)
            handler.send_header("Content-Length", "0")
            handler.end_headers()
        backend = self.backend([slow_ok])
        agent = self.start("-config", self.config(backend.url, flush_sec=60), "-cred", self.cred)
        agent.wait_msg("agent running")
        agent.signal(signal.SIGTERM)
        self.assertTrue(backend.wait_requests(1))
        for _ in range(25):  # the post takes 1.5 s: all of these land during it
            agent.signal(signal.SIGINT)
            agent.signal(signal.SIGTERM)
        self.assertEqual(agent.finish(), 0)
        self.assertEqual(self.msgs(agent), ["halvorne agent starting", "loaded agent credential",
                                            "agent running", "emitted batch", "agent shutting down"])


class Credentials(AgentTestCase):
    def run_once_with(self, cred, base_url="http://127.0.0.1:9"):
        args = ["-once", "-cred", cred]
        if base_url:
            args += ["-config", self.write("agent.yaml", "api: {base_url: %s}\n" % base_url)]
        agent = self.start(*args)
        self.assertEqual(agent.finish(), 0)
        return agent

    def test_outcomes(self):
        os.mkdir(os.path.join(self.dir, "a-directory"))
        cases = [
            ("missing", self.missing_cred, None),
            ("directory", os.path.join(self.dir, "a-directory"), "credential load"),
            ("incomplete", self.write("inc.cred", '{"agent_id":"a"}'), "credential load"),
            ("not json", self.write("bad.cred", "agent_id=a"), "credential load"),
        ]
        for name, path, record in cases:
            with self.subTest(name):
                agent = self.run_once_with(path)
                recs = agent.records()
                msgs = [r.get("msg") for r in recs]
                expected = ["halvorne agent starting"] + ([record] if record else []) + [
                    None, "agent once complete"]
                self.assertEqual(msgs, expected)  # None: the local print line
                if record:
                    self.assertEqual(recs[1]["level"], "WARN")
                    self.assertEqual(list(recs[1])[3:], ["error"])
                if name == "incomplete":
                    self.assertEqual(recs[1]["error"], "identity: incomplete credential file")
                if name == "not json":
                    self.assertTrue(recs[1]["error"].startswith("identity: parse cred: "))

    def test_valid_credential_without_base_url_prints_locally(self):
        cred = self.write("ok.cred", json.dumps({"agent_id": "agent-7", "token": TOKEN}))
        agent = self.start("-cred", cred)
        agent.wait_msg("agent running")
        agent.signal()
        self.assertEqual(agent.finish(), 0)
        msgs = [r.get("msg") for r in agent.records()]
        self.assertEqual(msgs, ["halvorne agent starting", "loaded agent credential", NOTICE,
                                "agent running", None, "agent shutting down"])


class Secrets(AgentTestCase):
    """Whatever fails, the token never reaches anything the agent writes."""

    def test_token_never_written(self):
        redirect_away = lambda h: (h.send_response(307), h.send_header(
            "Location", "http://localhost:%d/x" % h.server.port),
            h.send_header("Content-Length", "0"), h.end_headers())
        backend = self.backend([401, 403, redirect_away, 500])
        bad_tokens = [TOKEN, TOKEN + "\nX-Injected: 1", TOKEN + "\r"]
        urls = [backend.url, backend.url, "http://127.0.0.1:1", "ftp://127.0.0.1:1"]
        for token in bad_tokens:
            for url in urls:
                with self.subTest(token=token, url=url):
                    cred = self.write("t.cred", json.dumps({"agent_id": "a", "token": token}))
                    cfg = self.write("t.yaml", "api: {base_url: '%s', timeout_sec: 2}\n" % url)
                    agent = self.start("-once", "-config", cfg, "-cred", cred)
                    self.assertEqual(agent.finish(), 0)
                    for line in agent.lines + [agent.stderr]:
                        self.assertNotIn(TOKEN.encode(), line)
        for req in backend.requests:
            self.assertNotIn("x-injected", req["headers"])


    def run_failing_once(self, url, env=None):
        cred = self.write("t.cred", json.dumps({"agent_id": "a", "token": TOKEN}))
        cfg = self.write("t.yaml", "api: {base_url: '%s', timeout_sec: 2}\n" % url)
        agent = self.start("-once", "-config", cfg, "-cred", cred, env=env)
        self.assertEqual(agent.finish(), 0)
        failed = [r for r in agent.records() if r.get("msg") == "emit batch"]
        self.assertEqual(len(failed), 1, agent.lines)
        for line in agent.lines + [agent.stderr]:
            self.assertNotIn(TOKEN.encode(), line)
            self.assertNotIn(PROXY_PASSWORD.encode(), line)
        return failed[0]["error"]

    def test_token_never_written_when_the_transport_fails(self):
        hang = self.backend()
        hang.script = [hang.hang]
        refused = free_port()
        proxy_refuses = {"HTTPS_PROXY": "http://127.0.0.1:%d" % refused, "NO_PROXY": ""}
        proxy_denies = self.backend([403])
        cases = [
            ("time-out", hang.url, None, "timed out"),
            ("TLS failure", "https://127.0.0.1:%d" % self.tls_server("self-signed"), None,
             "certificate"),
            ("proxy refuses", "https://backend.invalid", proxy_refuses, ""),
            ("proxy denies CONNECT", "https://backend.invalid",
             {"HTTPS_PROXY": proxy_denies.url, "NO_PROXY": ""}, ""),
            # libcurl quotes a proxy setting it cannot use, password and all.
            ("proxy setting with a trailing space", "https://backend.invalid",
             {"HTTPS_PROXY": "http://svc:%s@127.0.0.1:%d " % (PROXY_PASSWORD, refused)},
             "Unsupported proxy syntax in 'http://***@127.0.0.1:%d '" % refused),
        ]
        for name, url, env, text in cases:
            with self.subTest(name):
                error = self.run_failing_once(url, env)
                self.assertIn(text, error)

    def tls_server(self, kind):
        pki = getattr(self, "pki", None) or PKI(self.dir)
        self.pki = pki
        server = tls_server(pki.chain(kind))
        self.addCleanup(server.close)
        return server.port



class PKI:
    """A private CA and server certificates made by the openssl command: one
    good for 127.0.0.1, and the three kinds a client must refuse."""

    def __init__(self, dir):
        self.dir = os.path.join(dir, "pki")
        os.makedirs(os.path.join(self.dir, "db"))
        self.ca = self._path("ca.pem")
        self._openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                      "-subj", "/CN=agent test CA", "-keyout", self._path("ca.key"),
                      "-out", self.ca)
        open(self._path("db/index.txt"), "w").close()
        with open(self._path("ca.cnf"), "w") as f:
            f.write(CA_CONFIG % {"dir": self.dir})

    def _path(self, name):
        return os.path.join(self.dir, name)

    def _openssl(self, *args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)

    def chain(self, kind):
        """(certificate file, key file) for one kind of server."""
        cert, key = self._path(kind + ".pem"), self._path(kind + ".key")
        if os.path.exists(cert):
            return cert, key
        host = "other.example" if kind == "wrong-host" else "127.0.0.1"
        san = "DNS:%s" % host if kind == "wrong-host" else "IP:127.0.0.1"
        if kind == "self-signed":
            self._openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                          "-subj", "/CN=" + host, "-addext", "subjectAltName=" + san,
                          "-keyout", key, "-out", cert)
            return cert, key
        csr = self._path(kind + ".csr")
        self._openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + host,
                      "-keyout", key, "-out", csr)
        with open(self._path(kind + ".ext"), "w") as f:
            f.write("subjectAltName=%s\n" % san)
        dates = (["-startdate", "20200101000000Z", "-enddate", "20200102000000Z"]
                 if kind == "expired" else ["-days", "2"])
        self._openssl("ca", "-batch", "-config", self._path("ca.cnf"), "-in", csr, "-out", cert,
                      "-extfile", self._path(kind + ".ext"), "-notext", *dates)
        return cert, key


CA_CONFIG = """[ca]
default_ca = test
[test]
dir = %(dir)s
database = $dir/db/index.txt
new_certs_dir = $dir/db
serial = $dir/db/serial
certificate = $dir/ca.pem
private_key = $dir/ca.key
default_md = sha256
policy = anything
unique_subject = no
rand_serial = yes
[anything]
commonName = supplied
"""


def tls_server(chain):
    """HTTPS on 127.0.0.1 answering 200 to every request that got through a
    completed handshake."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*chain)
    return RawServer(answer_200, tls=context)


def openssl_verifies(cert, env):
    """The judge of what the agent may trust: whether the host's `openssl
    verify -purpose sslserver` accepts `cert` for 127.0.0.1 with these trust
    variables (the others as the tests run)."""
    full_env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    full_env.update(env)
    done = subprocess.run(["openssl", "verify", "-purpose", "sslserver", "-verify_ip",
                           "127.0.0.1", cert], env=full_env, capture_output=True, timeout=60)
    return done.returncode == 0


class TLSVerification(AgentTestCase):
    """Only a chain to a trusted root that names the host is good enough;
    on any other the post fails and no request is sent. What the agent
    trusts is what the host's OpenSSL trusts with the same SSL_CERT_FILE and
    SSL_CERT_DIR."""

    def once(self, port, env=None, extra="", records=None):
        cred = self.write("t.cred", json.dumps({"agent_id": "a", "token": TOKEN}))
        cfg = self.write("t.yaml", "api: {base_url: 'https://127.0.0.1:%d', timeout_sec: 5}\n%s"
                         % (port, extra))
        agent = self.start("-once", "-config", cfg, "-cred", cred,
                           env={"SSL_CERT_FILE": self.pki.ca, "SSL_CERT_DIR": self.dir,
                                **(env or {})})
        self.assertEqual(agent.finish(), 0)
        for line in agent.lines + [agent.stderr]:
            self.assertNotIn(TOKEN.encode(), line)
        if records is not None:
            records.extend(agent.records())
        return [r for r in agent.records() if r.get("msg") in ("emit batch", "emitted batch")]

    def assertJudgedByOpenSSL(self, cert, env, server, trusted):
        """One post in `env`: it goes through exactly when openssl verify
        accepts `cert` there, and that judgement is `trusted`."""
        judged = openssl_verifies(cert, env)
        self.assertEqual(judged, trusted, "openssl verify disagrees with the row")
        before = len(server.requests)
        (outcome,) = self.once(server.port, env)
        self.assertEqual(outcome["msg"], "emitted batch" if judged else "emit batch", outcome)
        self.assertEqual(len(server.requests), before + (1 if judged else 0))
        if not judged:
            self.assertTrue(outcome["error"].startswith("emit: post events: SSL"), outcome)

    def test_verification(self):
        self.pki = PKI(self.dir)
        env = {"SSL_CERT_FILE": self.pki.ca, "SSL_CERT_DIR": self.dir}
        cases = [("trusted", True), ("self-signed", False), ("wrong-host", False),
                 ("expired", False)]
        for kind, trusted in cases:
            with self.subTest(kind):
                cert, _ = self.pki.chain(kind)
                server = tls_server(self.pki.chain(kind))
                self.addCleanup(server.close)
                self.assertJudgedByOpenSSL(cert, env, server, trusted)

    def test_insecure_skip_verify_is_refused_aloud(self):
        # The setting loads, is said at start not to be obeyed, and is not:
        # a certificate nobody trusts still fails the post, with no request.
        self.pki = PKI(self.dir)
        server = tls_server(self.pki.chain("self-signed"))
        self.addCleanup(server.close)
        records = []
        (outcome,) = self.once(server.port, extra="tls: {insecure_skip_verify: true}\n",
                               records=records)
        self.assertEqual(outcome["msg"], "emit batch", outcome)
        self.assertTrue(outcome["error"].startswith("emit: post events: SSL"), outcome)
        self.assertEqual(server.requests, [])
        self.assertEqual([r["msg"] for r in records],
                         ["halvorne agent starting",
                          "tls.insecure_skip_verify is set; verification stays on",
                          "loaded agent credential", "emit batch", "agent once complete"])
        self.assertEqual(list(records[1].items())[1:],
                         [("level", "WARN"),
                          ("msg", "tls.insecure_skip_verify is set; verification stays on")])

    def test_pinned_public_key(self):
        # tls.pin_sha256 as the manual says to make it, from the certificate.
        self.pki = PKI(self.dir)
        server = tls_server(self.pki.chain("trusted"))
        self.addCleanup(server.close)

        def pin_of(cert):
            made = subprocess.run(
                ["sh", "-c", "openssl x509 -in \"$1\" -pubkey -noout | openssl pkey -pubin "
                 "-outform der | openssl dgst -sha256 -binary | base64", "sh", cert],
                check=True, capture_output=True, text=True, timeout=60)
            return "sha256//" + made.stdout.strip()

        ours = pin_of(self.pki.chain("trusted")[0])
        theirs = pin_of(self.pki.chain("self-signed")[0])
        cases = [
            ("the server's key", ours, None),
            ("another key", theirs,
             "emit: post events: the server's public key does not match the pinned one"),
            ("not a pin", ours[len("sha256//"):], "emit: post events: public key pin is not "),
        ]
        for name, pin, failure in cases:
            with self.subTest(name):
                before = len(server.requests)
                (outcome,) = self.once(server.port, extra="tls: {pin_sha256: '%s'}\n" % pin)
                if failure is None:
                    self.assertEqual(outcome["msg"], "emitted batch", outcome)
                    self.assertEqual(len(server.requests), before + 1)
                else:
                    self.assertEqual(outcome["msg"], "emit batch", outcome)
                    self.assertTrue(outcome["error"].startswith(failure), outcome)
                    self.assertEqual(len(server.requests), before)

    def test_trust_roots_as_openssl_reads_them(self):
        # Directories as operators make them: `openssl rehash` names each
        # root after its subject's hash, and only those names are read.
        self.pki = PKI(self.dir)
        cert, _ = self.pki.chain("trusted")
        server = tls_server(self.pki.chain("trusted"))
        self.addCleanup(server.close)
        digest = subprocess.run(["openssl", "x509", "-noout", "-subject_hash", "-in", self.pki.ca],
                                check=True, capture_output=True, text=True, timeout=60)
        hashed = digest.stdout.strip() + ".0"

        def directory(name, files, rehash=False):
            path = os.path.join(self.dir, name)
            os.makedirs(path)
            for file_name, content in files.items():
                with open(os.path.join(path, file_name), "w") as f:
                    f.write(content)
            if rehash:
                subprocess.run(["openssl", "rehash", path], check=True, capture_output=True,
                               timeout=60)
            return path

        def trust_form(*flags):
            return subprocess.run(["openssl", "x509", "-in", self.pki.ca, *flags, "-trustout"],
                                  check=True, capture_output=True, text=True, timeout=60).stdout

        with open(self.pki.ca) as f:
            ca = f.read()
        rehashed = directory("rehashed", {"agent-ca.pem": ca}, rehash=True)
        plain = directory("plain", {"agent-ca.pem": ca})
        rejected = directory("rejected", {hashed: trust_form("-addreject", "serverAuth"),
                                          "agent-ca.pem": ca})
        trusted = directory("trusted", {hashed: trust_form("-addtrust", "serverAuth")})
        negative = directory("negative", {hashed.replace(".0", ".-1"): ca})
        missing = os.path.join(self.dir, "missing.pem")
        cases = [
            ("the CA file", {"SSL_CERT_FILE": self.pki.ca, "SSL_CERT_DIR": plain}, True),
            ("file missing, a rehashed directory", {"SSL_CERT_FILE": missing,
                                                    "SSL_CERT_DIR": rehashed}, True),
            ("file missing, the root under another name only", {"SSL_CERT_FILE": missing,
                                                                "SSL_CERT_DIR": plain}, False),
            ("empty list entries around a rehashed directory",
             {"SSL_CERT_FILE": missing, "SSL_CERT_DIR": "::%s:" % rehashed}, True),
            ("refused for servers, hashed, a plain copy under another name beside it",
             {"SSL_CERT_FILE": missing, "SSL_CERT_DIR": rejected}, False),
            ("trusted for servers, hashed as a TRUSTED CERTIFICATE only",
             {"SSL_CERT_FILE": missing, "SSL_CERT_DIR": trusted}, True),
            ("under <hash>.-1", {"SSL_CERT_FILE": missing, "SSL_CERT_DIR": negative}, False),
        ]
        for name, env, expected in cases:
            with self.subTest(name):
                self.assertJudgedByOpenSSL(cert, env, server, expected)

    def test_no_tls_keys_are_written_on_request_of_the_environment(self):
        # SSLKEYLOGFILE is not among the variables the client honours: with
        # the session keys, anyone who can read the file reads the token in
        # captured traffic.
        self.pki = PKI(self.dir)
        server = tls_server(self.pki.chain("trusted"))
        self.addCleanup(server.close)
        keylog = os.path.join(self.dir, "keys.log")
        (outcome,) = self.once(server.port, env={"SSLKEYLOGFILE": keylog})
        self.assertEqual(outcome["msg"], "emitted batch", outcome)
        self.assertEqual(len(server.requests), 1)
        self.assertFalse(os.path.exists(keylog), "TLS keys were written to SSLKEYLOGFILE")


class Schemes(AgentTestCase):
    """No scheme but http and https is ever contacted, whatever the base URL."""

    def test_other_schemes_are_refused_without_a_connection(self):
        watcher = socket.socket()
        watcher.bind(("127.0.0.1", 0))
        watcher.listen(8)
        watcher.settimeout(0)
        self.addCleanup(watcher.close)
        port = watcher.getsockname()[1]
        cred = self.write("t.cred", json.dumps({"agent_id": "a", "token": TOKEN}))
        for scheme in ("ftp", "ftps", "file", "gopher", "dict", "telnet", "ldap", "smtp",
                       "imap", "tftp", "rtsp", "ws", "scp", "sftp", "mqtt", "HTTPX"):
            with self.subTest(scheme):
                url = "%s://127.0.0.1:%d" % (scheme, port)
                cfg = self.write("t.yaml", "api: {base_url: '%s', timeout_sec: 2}\n" % url)
                agent = self.start("-once", "-config", cfg, "-cred", cred)
                self.assertEqual(agent.finish(), 0)
                (failed,) = [r for r in agent.records() if r.get("msg") == "emit batch"]
                if scheme != "file":  # file: URLs already fail to parse
                    self.assertTrue(failed["error"].startswith("emit: post events: "), failed)
                with self.assertRaises(BlockingIOError):
                    watcher.accept()


if __name__ == "__main__":
    unittest.main()


class ResumptionCountingServer(RawServer):
    """HTTPS on 127.0.0.1 that answers 503 and closes each connection, so
    that the agent puts its batch back and posts it again a second later on
    a new connection; it offers TLS 1.3 session tickets (Python's default)
    and counts the handshakes that resumed a session."""

    def __init__(self, chain):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*chain)
        self.resumed = 0
        super().__init__(self._unavailable, tls=context, idle_timeout=10)

    def handle(self, conn, head, body):
        if conn.session_reused:
            with self._lock:
                self.resumed += 1
        return super().handle(conn, head, body)

    @staticmethod
    def _unavailable(conn, server):
        conn.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n")
        conn.close()
        return False


class TrustChangedWhileRunning(AgentTestCase):
    """The trust file rewritten under a running agent counts from its next
    connection: a root added is trusted, a root removed is refused, and no
    session that the removed root verified is resumed."""

    def test_a_root_added_then_removed(self):
        pki = PKI(self.dir)
        stranger, _ = pki.chain("self-signed")  # a root that signs nothing served
        with open(stranger) as f:
            stranger_pem = f.read()
        with open(pki.ca) as f:
            ca_pem = f.read()
        server = ResumptionCountingServer(pki.chain("trusted"))
        self.addCleanup(server.close)
        roots = self.write("roots.pem", stranger_pem)
        os.makedirs(os.path.join(self.dir, "no-roots"))
        cred = self.write("t.cred", json.dumps({"agent_id": "a", "token": TOKEN}))
        cfg = self.write("t.yaml", "api: {base_url: 'https://127.0.0.1:%d', timeout_sec: 5}\n"
                         "pipeline: {batch_flush_sec: 1}\n" % server.port)
        agent = self.start("-config", cfg, "-cred", cred,
                           env={"SSL_CERT_FILE": roots,
                                "SSL_CERT_DIR": os.path.join(self.dir, "no-roots")})

        def refused(rec):
            return (rec.get("msg") == "emit batch"
                    and rec["error"].startswith("emit: post events: SSL"))

        def answered(rec):
            return rec.get("msg") == "emit batch" and rec["error"].endswith("status 503")

        agent.wait_for(refused, timeout=15)
        self.assertEqual(len(server.requests), 0)

        # Added: the file replaced by a rename, as package tools write it.
        self.write("roots.pem.new", stranger_pem + ca_pem)
        os.replace(roots + ".new", roots)
        agent.wait_for(answered, timeout=15)
        deadline = time.monotonic() + 20
        while server.resumed < 2 and time.monotonic() < deadline:
            agent.wait_for(answered, timeout=15)
        self.assertGreaterEqual(server.resumed, 2, "reconnects resumed no session")

        # Removed: the file rewritten in place.
        with open(roots, "w") as f:
            f.write(stranger_pem)
        # A post under way as the file changed may still go through; the
        # next ones on new connections are refused, resumed or not.
        agent.wait_for(refused, timeout=15)
        requests, resumed = len(server.requests), server.resumed
        for _ in range(3):
            rec = agent.wait_for(lambda r: r.get("msg") == "emit batch", timeout=15)
            self.assertTrue(refused(rec), rec)
        self.assertEqual(len(server.requests), requests, "posted under the removed root")
        self.assertEqual(server.resumed, resumed)
        agent.signal()
        self.assertEqual(agent.finish(), 0)
