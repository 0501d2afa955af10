"""The feedback operations through the real pennoak-bridge: the draft file read back by
Python's email package, SMTP to a local aiosmtpd with STARTTLS and AUTH on a certificate made
here, certificates that must be refused, a password a server echoes, the Teams shapes to a
local HTTP server (and through a proxy), PNG captures of a real X display, the image picker,
and a machine without the component."""
import base64
import ctypes
import datetime
import email
import email.policy
import email.utils
import http.server
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import threading
import time
import urllib.parse
import zlib

import pytest
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

from bridge_driver import BUILD, Bridge, bridge_copy
from xserver import XServer

PASSWORD = "pa%ss-hunter2"
MARK = ".feedback_copy"
PNG_1x1 = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")


def app(tmp_path, ini=None):
    exe = bridge_copy(str(tmp_path), ["feedback"])
    if ini is not None:
        with open(os.path.join(os.path.dirname(exe), "feedback.ini"), "w", encoding="utf-8") as f:
            f.write(ini)
    return exe


def run(exe, tmp_path, **env):
    opener = tmp_path / "opener"
    opened = tmp_path / "opened.txt"
    opener.write_text(f"#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"$2\" >> '{opened}'\n")
    opener.chmod(0o755)
    base = {"HOME": str(tmp_path), "LOCALAPPDATA": str(tmp_path / "local"), "PENNOAK_OPEN_COMMAND": str(opener)}
    base.update(env)
    return Bridge(exe=exe, env=base)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def b64(data):
    return base64.b64encode(data).decode()


def assert_dated(msg, domain=None):
    """Date (RFC 5322, required) within a few minutes of now, and a Message-ID of its own."""
    sent = email.utils.parsedate_to_datetime(msg["Date"])
    assert abs((sent - datetime.datetime.now(datetime.timezone.utc)).total_seconds()) < 600, msg["Date"]
    mid = msg["Message-ID"]
    assert re.fullmatch(r"<[0-9a-f]{32}\.\d+@[A-Za-z0-9.-]+>", mid), mid
    if domain:
        assert mid.endswith("@" + domain + ">"), mid


PAYLOAD = {"kind": "不具合", "title": "保存で落ちる", "feature": "保存", "body": "＜事象＞\n落ちます\n",
           "images": [{"name": "画面1.png", "data": "data:image/png;base64," + b64(PNG_1x1)},
                      {"name": "b.jpg", "data": b64(b"\xff\xd8\xff" + b"j" * 10)}]}


# ---- certificates ----

@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")

    def sh(*args):
        subprocess.run(args, cwd=d, check=True, capture_output=True)

    sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
       "-subj", "/CN=Feedback Test CA")
    for name, san in (("good", "DNS:localhost,IP:127.0.0.1"), ("other", "DNS:other.example")):
        sh("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
           "-subj", f"/CN={san.split(',')[0][4:]}")
        (d / f"{name}.ext").write_text(f"subjectAltName={san}\n")
        sh("openssl", "x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
           "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext")
    sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "self.key", "-out", "self.pem", "-days", "2",
       "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1")
    return d


class Inbox:
    def __init__(self):
        self.messages = []
        self.event = threading.Event()

    async def handle_DATA(self, server, session, envelope):
        self.messages.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.content))
        self.event.set()
        return "250 OK"


def smtp_server(certs, cert="good", echo_password=False):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(certs / f"{cert}.pem", certs / f"{cert}.key")
    logins = []

    def authenticator(server, session, envelope, mechanism, auth_data):
        assert isinstance(auth_data, LoginPassword)
        logins.append((auth_data.login.decode(), auth_data.password.decode()))
        ok = auth_data.login == b"reporter" and auth_data.password == PASSWORD.encode() and not echo_password
        msg = None if ok else f"535 5.7.8 rejected {auth_data.login.decode()} / {auth_data.password.decode()}"
        return AuthResult(success=ok, handled=False, message=msg)

    inbox = Inbox()
    port = free_port()
    c = Controller(inbox, hostname="127.0.0.1", port=port, tls_context=ctx, require_starttls=True,
                   authenticator=authenticator, auth_required=True, auth_require_tls=True)
    c.start()
    return c, inbox, port, logins


def smtp_ini(port, extra=""):
    return ("[settings]\nmail_method = smtp\nmail_to = 担当 <desk@example.com>, two@example.com\nmail_cc = cc@example.com\n"
            f"mail_from = sender@example.com\nsmtp_server = localhost\nsmtp_port = {port}\nsmtp_security = STARTTLS\n"
            f"smtp_user = reporter\nsmtp_password = {PASSWORD.replace('%', '%%')}\nsend_teams = no\n{extra}")


def test_smtp_with_starttls_and_login_delivers_the_report_with_its_images(tmp_path, certs):
    c, inbox, port, logins = smtp_server(certs)
    try:
        exe = app(tmp_path, smtp_ini(port))
        with run(exe, tmp_path, PENNOAK_TEST_CA_FILE=str(certs / "ca.pem")) as b:
            info = b.call("fb_info")
            assert info["mail_ready"] and info["mail_method"] == "smtp"
            assert PASSWORD not in json.dumps(info, ensure_ascii=False) and "reporter" not in json.dumps(info)
            assert "sender@example.com" not in json.dumps(info)
            r = b.call("fb_send", [PAYLOAD])
        assert r["ok"], r
        assert r["mail"] == {"ok": True, "message": "メールを送信しました（担当 <desk@example.com>, two@example.com）"}
        assert "teams" not in r and r["images"] == 2
        assert logins == [("reporter", PASSWORD)]
        sender, rcpts, content = inbox.messages[0]
        assert sender == "sender@example.com"
        assert rcpts == ["desk@example.com", "two@example.com", "cc@example.com"]
        msg = email.message_from_bytes(content, policy=email.policy.default)
        assert msg["Subject"] == "[不具合] Pennoak v10.35 保存で落ちる"
        assert msg["From"] == "sender@example.com" and "X-Unsent" not in msg
        assert_dated(msg, "example.com")
        parts = list(msg.iter_parts())
        assert len(parts) == 3
        assert "【標題　　　　】保存で落ちる" in parts[0].get_content()
        assert [(p.get_filename(), p.get_content_type()) for p in parts[1:]] == [("画面1.png", "image/png"), ("b.jpg", "image/jpeg")]
        assert parts[1].get_content() == PNG_1x1
        # The local copy holds the text and the images, never the secrets.
        folder = r["folder"]
        assert sorted(os.listdir(folder)) == [MARK, "01_画面1.png", "02_b.jpg", "本文.txt"]
        copy = open(os.path.join(folder, "本文.txt"), "rb").read().decode()
        assert copy.startswith("[不具合] Pennoak v10.35 保存で落ちる\r\n\r\n【対象アプリ名】Pennoak\r\n")
        for secret in (PASSWORD, "reporter", "sender@example.com"):
            assert secret not in copy
    finally:
        c.stop()


@pytest.mark.parametrize("case", ["self-signed", "other host", "no CA setting", "login refused with echo", "closed port"])
def test_smtp_failures_say_why_and_never_show_the_password(tmp_path, certs, case):
    cert = {"self-signed": "self", "other host": "other"}.get(case, "good")
    c, inbox, port, logins = smtp_server(certs, cert=cert, echo_password=case == "login refused with echo")
    if case == "closed port":
        c.stop()
    try:
        exe = app(tmp_path, smtp_ini(port))
        env = {} if case == "no CA setting" else {"PENNOAK_TEST_CA_FILE": str(certs / "ca.pem")}
        with run(exe, tmp_path, **env) as b:
            r = b.call("fb_send", [dict(PAYLOAD, targets={"mail": True})])
        assert not r["ok"] and not r["mail"]["ok"]
        message = r["mail"]["message"]
        assert message.startswith("メールを送れません: "), message
        assert PASSWORD not in r["message"] and base64.b64encode(f"\0reporter\0{PASSWORD}".encode()).decode() not in r["message"]
        assert "reporter" not in r["message"] and "sender@example.com" not in r["message"]
        assert inbox.messages == []
        if case != "login refused with echo":
            assert logins == [], "no login before the certificate is trusted"
        assert os.path.isfile(os.path.join(r["folder"], "本文.txt")), "the local copy stays"
    finally:
        if case != "closed port":
            c.stop()


def test_copies_never_take_the_users_folders_or_the_report_in_hand(tmp_path):
    """Thirty copies made while the clock said 2099 and a folder of the user's with a name of
    the same form: the send keeps the user's folder and its own copy (the draft carries the
    image), and removes only the earliest made of its own copies."""
    copies = tmp_path / "copies"
    mine = copies / "20190101_090000_会議メモ"
    mine.mkdir(parents=True)
    (mine / "minutes.docx").write_bytes(b"PK minutes")
    for i in range(30):
        f = copies / f"20990101_{i:06}_問合せ"
        f.mkdir()
        (f / MARK).write_text(f"{i + 1}\n")
        (f / "本文.txt").write_text("old")
    exe = app(tmp_path, f"[settings]\nmail_to = a@example.com\nmail_method = eml\nsave_dir = {copies}\n")
    with run(exe, tmp_path) as b:
        r = b.call("fb_send", [dict(PAYLOAD, images=PAYLOAD["images"][:1], targets={"mail": True, "teams": False})])
    assert r["ok"] and r["images"] == 1, r
    folder = r["folder"]
    assert sorted(os.listdir(folder)) == [MARK, "01_画面1.png", "問合せ.eml", "本文.txt"]
    draft = email.message_from_bytes(open(os.path.join(folder, "問合せ.eml"), "rb").read(), policy=email.policy.default)
    assert [p.get_filename() for p in draft.iter_attachments()] == ["画面1.png"]
    assert (mine / "minutes.docx").read_bytes() == b"PK minutes"
    assert not (copies / "20990101_000000_問合せ").exists(), "the earliest made goes"
    assert len([n for n in os.listdir(copies) if (copies / n / MARK).exists()]) == 30


# ---- SMTP without TLS ----

@pytest.mark.parametrize("user,opt_in,delivered", [
    ("reporter", "", False),              # a password never goes over plain SMTP by default
    ("reporter", "smtp_plain_login = はい", True),  # unless the administrator says so for a local relay
    ("", "", True),                       # no login: plain SMTP as ever
])
def test_plain_smtp_login_only_when_allowed(tmp_path, user, opt_in, delivered):
    logins = []

    def authenticator(server, session, envelope, mechanism, auth_data):
        logins.append((auth_data.login.decode(), auth_data.password.decode()))
        return AuthResult(success=True)

    inbox = Inbox()
    port = free_port()
    c = Controller(inbox, hostname="127.0.0.1", port=port, authenticator=authenticator, auth_require_tls=False)
    c.start()
    try:
        exe = app(tmp_path, f"[settings]\nmail_method = smtp\nmail_to = a@example.com\nsmtp_server = 127.0.0.1\n"
                            f"smtp_port = {port}\nsmtp_user = {user}\nsmtp_password = {PASSWORD.replace('%', '%%')}\n"
                            f"send_teams = no\n{opt_in}\n")
        with run(exe, tmp_path) as b:
            r = b.call("fb_send", [PAYLOAD])
    finally:
        c.stop()
    assert r["ok"] is delivered, r
    assert len(inbox.messages) == (1 if delivered else 0)
    if not delivered:
        assert logins == [] and r["mail"]["message"] == (
            "メールを送れません: 設定: 暗号化なしではパスワードを送りません。smtp_security を starttls か ssl にしてください（feedback.ini）")
    else:
        assert logins == ([(user, PASSWORD)] if user else [])


def test_draft_file_is_a_message_mail_programs_open(tmp_path):
    exe = app(tmp_path, "[設定]\n宛先 = desk@example.com\n写し = 山田 <cc@example.com>\n差出人 = sender@example.com\nTeamsに送る = いいえ\n")
    with run(exe, tmp_path) as b:
        r = b.call("fb_send", [PAYLOAD])
        plain = b.call("fb_send", [{"title": "t", "body": "本文だけ", "kind": "要望"}])
    assert r["ok"], r
    eml = os.path.join(r["folder"], "問合せ.eml")
    assert r["mail"]["message"].startswith("メールの下書きを開きました")
    assert r["mail"]["message"].endswith("この下書きを直接開いてください: " + eml)
    assert (tmp_path / "opened.txt").read_text().splitlines()[0] == "open " + eml
    raw = open(eml, "rb").read()
    assert raw.startswith(b"Subject: ") and b"\r\n" in raw and b"\n" not in raw.replace(b"\r\n", b"")
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    assert msg["X-Unsent"] == "1" and msg["To"] == "desk@example.com"
    assert msg["Cc"] == "山田 <cc@example.com>"
    assert msg["From"] is None, "the mail program sends from its own account"
    assert_dated(msg)
    assert list(msg.keys())[:5] == ["Subject", "To", "Cc", "Date", "Message-ID"]
    parts = list(msg.iter_parts())
    assert [p.get_filename() for p in parts[1:]] == ["画面1.png", "b.jpg"]
    single = email.message_from_bytes(open(os.path.join(plain["folder"], "問合せ.eml"), "rb").read(), policy=email.policy.default)
    assert not single.is_multipart() and "本文だけ" in single.get_content()


def test_form_checks_come_before_anything_is_written(tmp_path):
    exe = app(tmp_path, "[settings]\nmail_to = a@example.com\n")
    with run(exe, tmp_path) as b:
        assert b.call("fb_send", [{"body": "x"}])["message"] == "標題を入れてください"
        assert b.call("fb_send", [{"title": "x", "body": " \n　"}])["message"] == "本文を入れてください"
        assert b.call("fb_send", [{"title": "x", "body": "y", "targets": {"mail": False, "teams": False}}])["message"] == "送り先が選ばれていません"
        wrong = b.call("fb_send", ["not a record"])
        assert wrong["message"] == "標題を入れてください"
        assert b.call("fb_send") == {"ok": False, "message": "標題を入れてください"}, "no payload is an empty form"
    assert not (tmp_path / "local").exists()


# ---- Teams ----

class Hook(http.server.BaseHTTPRequestHandler):
    status = 200
    posts = []
    echo = None  # (path, headers) -> the answer's text, for a server quoting what it was sent

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        type(self).posts.append((self.path, dict(self.headers), body))
        self.send_response(type(self).status)
        if type(self).status in (301, 302):
            self.send_header("Location", "http://127.0.0.1:1/elsewhere")
        reply = ("x" * 390 + "ぜんぶ見せない" + "y" * 100).encode() if type(self).status >= 400 else b"1"
        if "/echo/" in self.path:
            # A server that quotes what it was sent, in every form it may.
            path = urllib.parse.urlsplit(self.path).path
            reply = (f"Invalid webhook {path} ({urllib.parse.quote(self.path, safe='')}) q={urllib.parse.unquote(self.path)} "
                     f"auth={self.headers.get('Authorization')} last={path.rsplit('/', 1)[1]}").encode()
            if type(self).echo:
                reply = type(self).echo(self.path, self.headers).encode()
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *a):
        pass


@pytest.fixture
def webhook():
    Hook.posts = []
    Hook.status = 200
    Hook.echo = None
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hook)
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    yield srv.server_address[1]
    srv.shutdown()


@pytest.mark.parametrize("fmt,shape", [("", "adaptive"), ("card", "card"), ("テキスト", "text")])
def test_each_teams_shape_reaches_the_webhook(tmp_path, webhook, fmt, shape):
    exe = app(tmp_path, f"[settings]\nteams_url = http://127.0.0.1:{webhook}/hook/SECRET-KEY\nteams_format = {fmt}\n")
    with run(exe, tmp_path) as b:
        info = b.call("fb_info")
        assert info["teams_host"] == f"127.0.0.1:{webhook}" and "SECRET" not in json.dumps(info)
        r = b.call("fb_send", [dict(PAYLOAD, body="<b>太字</b>\n二行目", screen="画面 v1.0",
                                    targets={"teams": True, "mail": False})])
    assert r["ok"] and r["teams"] == {"ok": True, "message": f"Teams へ投稿しました（{shape}）"}
    assert r["subject"] == "[不具合] Pennoak v10.35（画面 v1.0） 保存で落ちる"
    assert "mail" not in r
    path, headers, body = Hook.posts[0]
    assert path == "/hook/SECRET-KEY" and headers["Content-Type"] == "application/json"
    assert "1.2" in headers["User-Agent"]
    assert body.isascii(), "non-ASCII goes as \\u escapes"
    sent = json.loads(body)
    tail = "<b>太字</b>\n二行目\n\n（画像 2 枚はメールに添付しています）"
    if shape == "text":
        assert sent == {"text": r["subject"] + "\n\n" + tail}
    elif shape == "card":
        assert sent["@type"] == "MessageCard" and sent["title"] == r["subject"]
        assert sent["sections"][0]["facts"][1] == {"name": "アプリ", "value": "Pennoak v10.35（画面 v1.0）"}
        assert sent["sections"][0]["text"] == "&lt;b&gt;太字&lt;/b&gt;<br>二行目<br><br>（画像 2 枚はメールに添付しています）"
        names = [f["name"] for f in sent["sections"][0]["facts"]]
        assert names[:3] == ["種別", "アプリ", "対象機能"] and names[-1] == "日時"
    else:
        content = sent["attachments"][0]["content"]
        assert list(sent) == ["type", "attachments"] and content["version"] == "1.4"
        assert content["body"][1]["facts"][1] == {"title": "アプリ", "value": "Pennoak v10.35（画面 v1.0）"}
        assert content["body"][2]["text"] == tail.replace("\n", "\n\n")


@pytest.mark.parametrize("status", [400, 500, 302])
def test_webhook_refusals_show_the_status_and_the_start_of_the_answer(tmp_path, webhook, status):
    Hook.status = status
    exe = app(tmp_path, f"[settings]\nteams_url = http://127.0.0.1:{webhook}/hook/SECRET-KEY\nmail_to = a@example.com\n"
                        "mail_method = eml\n")
    with run(exe, tmp_path) as b:
        r = b.call("fb_send", [PAYLOAD])
    assert r["ok"] is False and r["mail"]["ok"] is True and r["teams"]["ok"] is False
    m = r["teams"]["message"]
    assert m.startswith(f"Teams へ送れません（HTTP {status}）"), m
    if status >= 400:
        assert m.endswith("x" * 390 + "ぜんぶ見"[:3] + "\ufffd") or "ぜんぶ" in m
        assert len(m.encode()) < 480
    assert len(Hook.posts) == 1, "a redirect is not followed"
    lines = r["message"].split("\n")
    assert lines[0] == r["mail"]["message"] and lines[1] == m and lines[2] == "控え: " + r["folder"]
    assert "SECRET" not in r["message"]


def login_of(headers):
    return base64.b64decode(headers["Authorization"].split(" ", 1)[1]).decode()


# The forms a server may quote the address in, beyond those a scrubber knows.
ECHOES = {
    "every known form": None,
    "JSON with \\/": lambda p, h: json.dumps({"error": "Invalid webhook", "path": p}).replace("/", "\\/"),
    "query decoded": lambda p, h: json.dumps(urllib.parse.parse_qs(urllib.parse.urlsplit(p).query)),
    "plus as space": lambda p, h: "bad request for " + urllib.parse.unquote_plus(p),
    "lower case": lambda p, h: "no route for " + p.lower(),
    "HTML references": lambda p, h: "<a href='" + "".join(f"&#x{ord(c):x};" for c in p) + "'>",
    "cut short": lambda p, h: "unknown hook " + p[len("/bad/echo/"):][:5] + "...",
    "login decoded": lambda p, h: "unauthorized " + login_of(h),
}


@pytest.mark.parametrize("echo", list(ECHOES))
def test_no_piece_of_the_webhook_address_reaches_the_page(tmp_path, webhook, echo):
    """An answer that may quote the address, in whatever form, is not shown: only its status."""
    Hook.status = 400
    Hook.echo = ECHOES[echo]
    url = f"http://hook-user:USERKEY_55@127.0.0.1:{webhook}/bad/echo/HOOKKEY_77aa?sig=QUERY+KEY%2F99"
    exe = app(tmp_path, f"[settings]\nteams_url = {url.replace('%', '%%')}\n")
    with run(exe, tmp_path) as b:
        info = b.call("fb_info")
        r = b.call("fb_send", [dict(PAYLOAD, targets={"teams": True, "mail": False})])
    assert info["teams_host"] == f"127.0.0.1:{webhook}"
    assert Hook.posts[0][0] == "/bad/echo/HOOKKEY_77aa?sig=QUERY+KEY%2F99", "the post itself goes to the whole address"
    shown = json.dumps([info, r], ensure_ascii=False)
    m = r["teams"]["message"]
    assert m == "Teams へ送れません（HTTP 400）（応答の内容は Web フックのアドレスを含むおそれがあるため表示しません）", m
    for piece in ("USERKEY", "HOOKKEY", "hookkey", "HOOKK", "QUERY", "hook-user", "/bad/echo", "%2Fbad", "aG9vay11c2Vy"):
        assert piece not in shown, (piece, m)


def test_unreachable_webhook_and_proxy(tmp_path, webhook):
    dead = free_port()
    exe = app(tmp_path, f"[settings]\nteams_url = http://127.0.0.1:{dead}/hook/SECRET-KEY\n")
    with run(exe, tmp_path) as b:
        r = b.call("fb_send", [dict(PAYLOAD, images=[])])
    assert r["mail"]["message"] == "宛先が設定されていません（feedback.ini の mail_to）", "wanted by default, not set up"
    assert r["teams"]["message"].startswith("Teams へ送れません: ") and "SECRET" not in r["message"]
    # Through the proxy setting the post goes to the proxy with the whole address.
    exe = app(tmp_path / "p", f"[settings]\nteams_url = http://hooks.invalid/hook/K\nproxy = http://127.0.0.1:{webhook}\n")
    with run(exe, tmp_path / "p") as b:
        r = b.call("fb_send", [dict(PAYLOAD, images=[], targets={"teams": True, "mail": False})])
    assert r["ok"], r
    assert Hook.posts[-1][0] == "http://hooks.invalid/hook/K"


# ---- time limits ----

STALL_S = 3  # the tests' stand-in for the 30 s without progress (PENNOAK_TEST_NET_STALL_S)


class Endless(http.server.BaseHTTPRequestHandler):
    """Takes the post and answers with a body that never ends, at full speed or a byte every
    `delay` seconds."""
    protocol_version = "HTTP/1.1"
    status, delay = 200, 0.0

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(type(self).status)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        chunk = b"x" * (1 if type(self).delay else 65536)
        try:
            while True:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                self.wfile.flush()
                if type(self).delay:
                    time.sleep(type(self).delay)
        except OSError:
            pass

    def log_message(self, *a):
        pass


@pytest.mark.parametrize("status,delay", [(200, 0.5), (500, 0), (500, 0.5)])
def test_webhook_answers_that_never_end_do_not_hold_the_send(tmp_path, status, delay):
    """An answer still arriving is progress, never a stall; an acceptance needs none of its
    body, and of a refusal no more is read than is shown (or one stall window of it)."""
    Endless.status, Endless.delay = status, delay
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Endless)
    srv.daemon_threads = True
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    try:
        exe = app(tmp_path, f"[settings]\nteams_url = http://127.0.0.1:{srv.server_address[1]}/hook/K\nsend_mail = no\n")
        with run(exe, tmp_path, PENNOAK_TEST_NET_STALL_S=str(STALL_S)) as b:
            r = b.call("fb_send", [dict(PAYLOAD, images=[])], timeout=60)
    finally:
        srv.shutdown()
    if status == 200:
        assert r["ok"] and r["teams"]["message"] == "Teams へ投稿しました（adaptive）", r
    else:
        assert r["teams"]["message"].startswith("Teams へ送れません（HTTP 500）x"), r["teams"]


class Relay:
    """A TCP relay on 127.0.0.1 to `port`, a slow link: answers pass at once, what the client
    sends passes at `rate` bytes a second, and after `stall_after` bytes nothing more is read."""

    def __init__(self, port, rate, stall_after=None):
        self.port, self.rate, self.stall_after = port, rate, stall_after
        self.forwarded = 0
        self.closed = threading.Event()
        self.socks = []
        self.srv = socket.socket()
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(4)
        self.listen_port = self.srv.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        try:
            client, _ = self.srv.accept()
        except OSError:
            return
        up = socket.create_connection(("127.0.0.1", self.port))
        self.socks += [client, up]
        threading.Thread(target=self._answers, args=(up, client), daemon=True).start()
        start = time.monotonic()
        try:
            while not self.closed.is_set():
                if self.stall_after is not None and self.forwarded >= self.stall_after:
                    self.closed.wait()
                    return
                data = client.recv(max(1, self.rate // 20))
                if not data:
                    return
                up.sendall(data)
                self.forwarded += len(data)
                ahead = self.forwarded / self.rate - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)
        except OSError:
            pass

    @staticmethod
    def _answers(a, b):
        try:
            while data := a.recv(65536):
                b.sendall(data)
        except OSError:
            pass

    def close(self):
        self.closed.set()
        for s in [self.srv] + self.socks:
            s.close()


@pytest.mark.parametrize("stall", [False, True])
def test_slow_link_sends_and_a_stalled_one_ends_with_a_message(tmp_path, stall):
    """Two images over a link at 300 KB/s take several stall windows: the mail goes, as data
    keeps flowing. A link that stops moving ends one window after the stall, saying so."""
    inbox = Inbox()
    port = free_port()
    c = Controller(inbox, hostname="127.0.0.1", port=port)
    c.start()
    relay = Relay(port, 300_000, stall_after=200_000 if stall else None)
    images = [{"name": f"{i}.png", "data": b64(os.urandom(600_000))} for i in (1, 2)]
    exe = app(tmp_path, f"[settings]\nmail_method = smtp\nmail_to = a@example.com\nsmtp_server = 127.0.0.1\n"
                        f"smtp_port = {relay.listen_port}\nsend_teams = no\n")
    try:
        with run(exe, tmp_path, PENNOAK_TEST_NET_STALL_S=str(STALL_S)) as b:
            began = time.monotonic()
            r = b.call("fb_send", [dict(PAYLOAD, images=images)], timeout=120)
            took = time.monotonic() - began
    finally:
        relay.close()
        c.stop()
    if not stall:
        assert r["ok"], r
        assert took > STALL_S, "the transfer outlasted a window: no cap on the whole send"
        msg = email.message_from_bytes(inbox.messages[0][2], policy=email.policy.default)
        assert [len(p.get_content()) for p in msg.iter_attachments()] == [600_000, 600_000]
    else:
        assert not r["ok"] and inbox.messages == []
        m = r["mail"]["message"]
        assert m.startswith(f"メールを送れません: Timeout was reached: 相手とつながったまま {STALL_S} 秒のあいだ何も進まなかったので打ち切りました（送った量 "), m


def test_servers_that_never_answer_end_in_the_time_out(tmp_path):
    """A mail server and a webhook that take the connection and then say nothing: each route
    gives up once nothing has moved for the stall window, with a message, and the copy stays."""
    silent = [socket.socket(), socket.socket()]
    for s in silent:
        s.bind(("127.0.0.1", 0))
        s.listen(4)
    smtp_port, http_port = (s.getsockname()[1] for s in silent)
    exe = app(tmp_path, f"[settings]\nmail_method = smtp\nmail_to = a@example.com\nsmtp_server = 127.0.0.1\n"
                        f"smtp_port = {smtp_port}\nteams_url = http://127.0.0.1:{http_port}/hook/SECRET\n")
    try:
        with run(exe, tmp_path, PENNOAK_TEST_NET_STALL_S=str(STALL_S)) as b:
            r = b.call("fb_send", [dict(PAYLOAD, images=[])], timeout=120)
    finally:
        for s in silent:
            s.close()
    assert r["ok"] is False
    said = f"相手とつながったまま {STALL_S} 秒のあいだ何も進まなかったので打ち切りました"
    assert r["mail"]["message"].startswith("メールを送れません: Timeout was reached: " + said), r["mail"]
    assert r["teams"]["message"].startswith("Teams へ送れません: Timeout was reached: " + said), r["teams"]
    assert "SECRET" not in r["message"] and os.path.isdir(r["folder"])


# ---- captures, picker, component missing ----

def png_pixels(data):
    """Width, height and RGB rows of an unfiltered truecolour PNG, checked chunk by chunk."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, chunks = 8, []
    while pos < len(data):
        n = int.from_bytes(data[pos:pos + 4], "big")
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        assert int.from_bytes(data[pos + 8 + n:pos + 12 + n], "big") == zlib.crc32(kind + body)
        chunks.append((kind, body))
        pos += 12 + n
    assert [k for k, _ in chunks] == [b"IHDR", b"IDAT", b"IEND"]
    w, h = int.from_bytes(chunks[0][1][:4], "big"), int.from_bytes(chunks[0][1][4:8], "big")
    assert chunks[0][1][8:] == b"\x08\x02\x00\x00\x00"
    raw = zlib.decompress(chunks[1][1])
    assert len(raw) == h * (1 + 3 * w) and all(raw[y * (1 + 3 * w)] == 0 for y in range(h))
    return w, h, raw


def paint_root(display, rgb):
    """A known colour on the root window, so the picture is checked, not just its size. The
    connection stays open (call the result to close it): the server resets when its last
    client leaves."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    x.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    # The server resets when the readiness check's connection leaves; a connection asked for
    # during the reset is refused, so ask until one is taken.
    d = None
    end = time.monotonic() + 30
    while not d and time.monotonic() < end:
        d = x.XOpenDisplay(display.encode())
        if not d:
            time.sleep(0.1)
    assert d, f"{display} takes no connection"
    root = x.XDefaultRootWindow(d)
    x.XSetWindowBackground(d, root, rgb)
    x.XClearWindow(d, root)
    x.XSync(d, 0)
    return lambda: x.XCloseDisplay(d)


def test_screen_capture_of_a_real_display(tmp_path):
    exe = app(tmp_path)
    with XServer(size="320x200x24") as display:
        close = paint_root(display, 0x3366CC)
        with run(exe, tmp_path, DISPLAY=display) as b:
            r = b.call("fb_capture", ["screen"])
            w_ = b.call("fb_capture")
        close()
    assert r["ok"], r
    assert (r["width"], r["height"]) == (320, 200) and r["message"] == "画面を取り込みました（320×200）"
    assert r["name"].startswith("画面_") and r["name"].endswith(".png") and r["mime"] == "image/png"
    data = base64.b64decode(r["data"].removeprefix("data:image/png;base64,"))
    w, h, raw = png_pixels(data)
    assert (w, h) == (320, 200)
    assert raw[1:4] == bytes([0x33, 0x66, 0xcc]) and raw[-3:] == bytes([0x33, 0x66, 0xcc])
    (tmp_path / "c.png").write_bytes(data)
    ident = subprocess.run(["identify", "-format", "%w %h %[type]", str(tmp_path / "c.png")], capture_output=True, text=True)
    assert ident.returncode == 0 and ident.stdout.startswith("320 200"), ident.stderr
    assert w_["ok"] and w_["width"] == 320, "without a window of its own the window capture takes the display"


def test_capture_without_a_display(tmp_path):
    exe = app(tmp_path)
    env = {"DISPLAY": ":9999"}
    with run(exe, tmp_path, **env) as b:
        assert b.call("fb_capture", ["screen"]) == {"ok": False, "message": "画面を取り込めませんでした"}


def test_the_program_of_its_own_reports_settings_and_writes_a_capture(tmp_path):
    here = tmp_path / "app"
    (here / "_internal").mkdir(parents=True)
    exe = str(here / "feedback")
    shutil.copy2(os.path.join(BUILD, "feedback"), exe)
    shutil.copy2(os.path.join(BUILD, "_internal", "feedback.so"), here / "_internal")
    (here / "feedback.ini").write_text(
        "[settings]\nmail_to = 窓口 <desk@example.com>\nsmtp_password = hunter2\n"
        "teams_url = https://example.webhook.office.com/hook/secret-part\n", encoding="utf-8")
    env = dict(os.environ, HOME=str(tmp_path))
    out = subprocess.run([exe], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "feedback 1.2"
    fields = {line[2:20].rstrip(): line[22:] for line in lines[1:]}
    assert list(fields) == ["app", "version", "config", "config_state", "mail_method_label",
                                                          "mail_to", "mail_ready", "mail_reason", "teams_ready",
                                                          "teams_host", "save_dir"]
    assert all(line[20:22] == ": " for line in lines[1:]), lines
    assert fields["mail_ready"] == "True" and fields["teams_host"] == "example.webhook.office.com"
    assert "hunter2" not in out.stdout and "secret-part" not in out.stdout

    with XServer(size="160x100x24") as display:
        close = paint_root(display, 0x20A040)
        shot = subprocess.run([exe, "--capture", "--screen"], capture_output=True, text=True,
                              env=dict(env, DISPLAY=display), cwd=tmp_path)
        close()
    assert shot.returncode == 0, shot.stdout + shot.stderr
    assert shot.stdout == "画面を取り込みました（160×100）\ntest_capture.png に置きました\n"
    w, h, raw = png_pixels((tmp_path / "test_capture.png").read_bytes())
    assert (w, h) == (160, 100) and raw[1:4] == bytes([0x20, 0xa0, 0x40])
    none = subprocess.run([exe, "--capture"], capture_output=True, text=True, env=dict(env, DISPLAY=":9999"), cwd=tmp_path)
    assert (none.returncode, none.stdout) == (1, "画面を取り込めませんでした\n")


def test_image_picker_limits(tmp_path):
    exe = app(tmp_path)
    files = []
    for i in range(25):
        p = tmp_path / f"p{i:02}.png"
        p.write_bytes(PNG_1x1)
        files.append(str(p))
    big = tmp_path / "big.jpg"
    big.write_bytes(b"\xff" * (9 * 1024 * 1024))
    fifo = tmp_path / "pipe.png"
    os.mkfifo(fifo)
    with run(exe, tmp_path) as b:
        many = b.call("fb_pick_images", answers=[files])
        mixed = b.call("fb_pick_images", answers=[[str(big), str(fifo), "file://" + files[0], str(tmp_path / "gone.png")]])
        none = b.call("fb_pick_images", answers=[None])
        broken = b.call("fb_pick_images", answers=[{"fail": "no display"}])
    assert len(many["images"]) == 20 and many["message"] == ""
    assert b.dialogs[0]["filters"] == ["Image (*.png;*.jpg;*.jpeg;*.gif;*.bmp;*.webp)", "All files (*.*)"]
    assert b.dialogs[0]["multiple"] is True
    assert [i["name"] for i in mixed["images"]] == ["p00.png"]
    assert mixed["images"][0]["data"] == "data:image/png;base64," + b64(PNG_1x1)
    assert mixed["message"] == "大きすぎるので外しました: big.jpg"
    assert none == {"ok": True, "images": [], "message": ""}
    assert broken["ok"] is False and broken["message"].startswith("ファイルを選べません: ")


def test_without_the_component(tmp_path):
    exe = bridge_copy(str(tmp_path), [])
    with run(exe, tmp_path) as b:
        info = b.call("fb_info")
        sent = b.call("fb_send", [PAYLOAD])
    assert list(info) == ["error"] and "問合せの処理（feedback）を読み込めません。" in info["error"]
    assert sent["ok"] is False and "feedback.ini" in sent["message"]


def test_a_file_manager_that_stays_open_does_not_hold_the_answer(tmp_path):
    """A reveal is waited for a few seconds at most (the draft route's fallback too): an
    opener still running then is left to run on its own."""
    exe = app(tmp_path)
    opener, pid_file = tmp_path / "staying-opener", tmp_path / "opener.pid"
    opener.write_text(f"#!/bin/sh\necho $$ > '{pid_file}'\nexec sleep 300\n")
    opener.chmod(0o755)
    with run(exe, tmp_path, PENNOAK_OPEN_COMMAND=str(opener)) as b:
        try:
            r = b.call("fb_reveal_config", timeout=60)
        finally:
            if pid_file.exists():
                os.kill(int(pid_file.read_text()), signal.SIGKILL)
    assert r["ok"], r


def test_reveal_config(tmp_path):
    exe = app(tmp_path)
    with run(exe, tmp_path) as b:
        r1 = b.call("fb_reveal_config")
    ini = os.path.join(os.path.dirname(exe), "feedback.ini")
    open(ini, "w").close()
    with run(exe, tmp_path) as b:
        r2 = b.call("fb_reveal_config")
    assert r1["ok"] and r2["ok"]
    assert (tmp_path / "opened.txt").read_text().splitlines() == ["reveal " + os.path.dirname(exe), "reveal " + ini]
