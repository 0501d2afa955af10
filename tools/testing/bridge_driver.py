"""Drives the real pennoak-bridge (or a console program) the way a page or a user would.

    with Bridge(files=[...]) as b:
        r = b.call("open_paths", [["/tmp/a.md"]])
        r = b.call("export_html", ["page", "<html>"], answers=["/tmp/out"])   # dialog answers in order
        b.dialogs   # every dialog the bridge asked, in order

`answers` are given to dialogs in the order they come; an answer may be a callable taking the
dialog record. A call that fails raises BridgeError with .kind and .message.
"""
import json
import os
import shutil
import subprocess
import tempfile
import threading

BUILD = os.environ.get("PENNOAK_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE = os.environ.get("PENNOAK_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
BRIDGE = os.path.join(BUILD, "pennoak-bridge")


class BridgeError(Exception):
    def __init__(self, kind, message):
        super().__init__(f"{kind}: {message}")
        self.kind = kind
        self.message = message


class Bridge:
    HOLD = object()  # an answer that leaves the dialog waiting until answer() is called

    def __init__(self, files=(), exe=BRIDGE, env=None, cwd=None):
        full_env = dict(os.environ)
        full_env.setdefault("GSETTINGS_BACKEND", "memory")
        full_env.update(env or {})
        self.proc = subprocess.Popen([exe, *files], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env, cwd=cwd)
        self.dialogs = []
        self._next = 1
        self._lock = threading.Lock()
        self._pending = {}      # call id -> response
        self._answers = {}      # call id -> list of answers
        self._cv = threading.Condition(self._lock)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self, timeout=60):
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise
        return self.proc.returncode

    def _send(self, obj):
        line = json.dumps(obj, ensure_ascii=False) + "\n"
        self.proc.stdin.write(line.encode("utf-8"))
        self.proc.stdin.flush()

    def _read(self):
        for raw in self.proc.stdout:
            msg = json.loads(raw.decode("utf-8"))
            if "dialog" in msg:
                d = msg["dialog"]
                with self._lock:
                    self.dialogs.append(d)
                    queue = self._answers.get(d.get("call"), [])
                    answer = queue.pop(0) if queue else None
                if answer is Bridge.HOLD:
                    continue
                if callable(answer):
                    answer = answer(d)
                self._send({"answer_to": d["id"], "answer": answer})
                continue
            with self._cv:
                self._pending[msg.get("id")] = msg
                self._cv.notify_all()
        with self._cv:
            self._cv.notify_all()

    def start(self, op, args=None, kwargs=None, answers=None):
        """Sends a call without waiting; returns its id for wait()."""
        with self._lock:
            cid = self._next
            self._next += 1
            self._answers[cid] = list(answers or [])
        req = {"id": cid, "op": op}
        if args is not None:
            req["args"] = args
        if kwargs is not None:
            req["kwargs"] = kwargs
        self._send(req)
        return cid

    def wait(self, cid, timeout=600):
        with self._cv:
            ok = self._cv.wait_for(lambda: cid in self._pending or self.proc.poll() is not None, timeout)
            if cid not in self._pending:
                raise TimeoutError(f"no answer to call {cid} (bridge exit {self.proc.poll()}): "
                                   f"{self.proc.stderr.read().decode(errors='replace') if self.proc.poll() is not None else ''}"
                                   if ok else f"no answer to call {cid} in {timeout} s")
            msg = self._pending.pop(cid)
        if "error" in msg:
            raise BridgeError(msg["error"]["kind"], msg["error"]["message"])
        return msg["result"]

    def call(self, op, args=None, kwargs=None, answers=None, timeout=600):
        return self.wait(self.start(op, args, kwargs, answers), timeout)

    def answer(self, dialog_id, answer):
        self._send({"answer_to": dialog_id, "answer": answer})

    def wait_dialog(self, count=1, timeout=60):
        """Waits until `count` dialogs have been asked; returns the last."""
        import time
        end = time.time() + timeout
        while time.time() < end:
            with self._lock:
                if len(self.dialogs) >= count:
                    return self.dialogs[count - 1]
            time.sleep(0.01)
        raise TimeoutError("no dialog came")

    def raw(self, line):
        """Sends a raw line (for protocol tests)."""
        self.proc.stdin.write(line if isinstance(line, bytes) else line.encode("utf-8"))
        self.proc.stdin.flush()


def bridge_copy(tmp_dir, components=()):
    """A copy of pennoak-bridge in its own folder with only the named components in
    _internal/, to see the host as a machine without the others would."""
    here = os.path.join(tmp_dir, "app")
    internal = os.path.join(here, "_internal")
    os.makedirs(internal, exist_ok=True)
    exe = os.path.join(here, "pennoak-bridge")
    shutil.copy2(BRIDGE, exe)
    for c in components:
        shutil.copy2(os.path.join(BUILD, "_internal", c + ".so"), internal)
    return exe


def fixture(*parts):
    return os.path.join(SOURCE, *parts)
