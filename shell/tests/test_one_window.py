"""Files opened together end in one window. After --register, `gio open` of three files gives
one window holding all three as tabs, every time; three launches started at the same moment
(what a desktop that starts one process per file does) end the same way. The window runs a
small page of its own that reports the documents it received through the bridge."""
import glob
import json
import os
import shutil
import subprocess

import pytest

from shell_env import BUILD, Account

pytestmark = pytest.mark.skipif(not shutil.which("Xvfb") or not shutil.which("gio"), reason="needs Xvfb and gio")

TRIES = 10

# Takes the command line's documents, then polls for handed-over ones, and saves the names
# it has to a file of its own (one per window) whenever they change.
PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>tabs</title>
<script>
(function () {
  var api = window.pennoak.api, OUT = %(out)s, names = [], id = String(Math.random()).slice(2);
  function take(docs) { (docs || []).forEach(function (d) { names.push(d.name); }); }
  function report() { return api.save(OUT + '/' + id + '.json', JSON.stringify(names), 'utf-8'); }
  function loop() {
    var before = names.length;
    api.poll(null).then(function (docs) {
      take(docs);
      return names.length !== before ? report() : null;
    }).then(function () { setTimeout(loop, 100); });
  }
  api.startup().then(function (docs) { take(docs); return report(); }).then(loop);
})();
</script></head><body>tabs</body></html>
"""


@pytest.fixture
def desk(tmp_path):
    """An account with our program registered, a private X server, and three documents."""
    from xserver import XServer
    acct = Account(tmp_path)
    app = os.path.join(acct.root, "tabs_app")
    os.makedirs(app)
    shutil.copy2(os.path.join(BUILD, "pennoak"), app)
    os.symlink(os.path.abspath(os.path.join(BUILD, "_internal")), os.path.join(app, "_internal"))
    reports = os.path.join(acct.root, "reports")
    os.makedirs(reports)
    with open(os.path.join(app, "pennoak_page_v999.html"), "w", encoding="utf-8") as f:
        f.write(PAGE % {"out": json.dumps(reports)})
    program = os.path.join(app, "pennoak")
    assert acct.run("--register", exe=program).returncode == 0
    docs = []
    for n in ("m1.md", "m2.md", "m3.md"):
        docs.append(os.path.join(acct.root, n))
        with open(docs[-1], "w") as f:
            f.write("# " + n + "\n")
    local, run = os.path.join(acct.root, "local"), os.path.join(acct.root, "run")
    os.makedirs(local)
    os.makedirs(run, mode=0o700)
    with XServer() as display:
        env = acct.env(DISPLAY=display, LOCALAPPDATA=local, XDG_RUNTIME_DIR=run, PENNOAK_TRACE_EVENTS="1")
        yield acct, program, docs, reports, env


def running(program):
    """Live processes of the program (zombies left to a busy reaper do not count)."""
    pids = []
    for d in glob.glob("/proc/[0-9]*"):
        try:
            if os.readlink(d + "/exe") != program:
                continue
            with open(d + "/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X"):
                    pids.append(int(d[6:]))
        except OSError:
            pass
    return pids


def reports_of(folder):
    out = []
    for p in glob.glob(os.path.join(folder, "*.json")):
        try:
            with open(p, encoding="utf-8") as f:
                out.append(json.load(f))
        except (OSError, ValueError):
            out.append(None)  # being written
    return out


def one_window_with_all(desk, launch):
    """Launches, then checks: one process left, one window shown, one page holding the three
    documents; then closes the window as a user would and waits until it is gone."""
    from xserver import X, wait_for
    acct, program, docs, reports, env = desk
    x = X(env["DISPLAY"])
    log = open(os.path.join(acct.root, "launched.err"), "ab")
    launch(env, log)
    def all_three():
        found = reports_of(reports)
        assert len(found) <= 1, f"{len(found)} windows: {found}"
        return next((r for r in found if r and len(r) >= 3), None)

    got = wait_for(all_three, "a page holding the three documents")
    assert sorted(got) == ["m1.md", "m2.md", "m3.md"]
    left = wait_for(lambda: (p := running(program)) and len(p) == 1 and p, "the launches that handed over to end")
    assert len(x.shown_windows()) == 1
    assert [r for r in reports_of(reports)] == [got], "every document went to the one window"
    alive = os.path.join(env["LOCALAPPDATA"], "pennoak_queue", "alive.txt")
    window = wait_for(lambda: (l := open(alive).read().split() if os.path.exists(alive) else []) and int(l[1]), "the window id")
    x.ask_close(window)
    wait_for(lambda: not running(program) and not x.shown_windows(), "the window to close")
    for p in glob.glob(os.path.join(reports, "*.json")):
        os.remove(p)
    return left[0]


def test_gio_open_of_three_files_gives_one_window_with_three_tabs(desk):
    acct, program, docs, reports, env = desk
    with open(acct.entry) as f:
        assert f'Exec="{program}" %F\n' in f.read()

    def launch(env, log):
        assert subprocess.run(["gio", "open", *docs], env=env, stdout=log, stderr=log, timeout=120).returncode == 0

    for _ in range(TRIES):
        one_window_with_all(desk, launch)


def test_launches_started_together_end_in_one_window(desk):
    acct, program, docs, reports, env = desk

    def launch(env, log):
        # One process per file, all at once: none of them may find the others' window missing.
        procs = [subprocess.Popen([program, d], env=env, stdout=log, stderr=log) for d in docs]
        for p in procs:
            p.poll()

    for _ in range(TRIES):
        one_window_with_all(desk, launch)
