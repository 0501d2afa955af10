"""The real window under overlapping bridge calls: a page that polls from its first line on
and fires five calls at once every half second must get every answer, and the window must
live through it. The page reports its counts by saving them to a file through the bridge."""
import json
import os
import shutil
import signal

import pytest

from window_harness import BUILD, PENNOAK, start, wait_for

pytestmark = pytest.mark.skipif(not shutil.which("Xvfb"), reason="Xvfb is not installed")

# About a minute of bursts: ten answers a second.
BURST_ANSWERS = 600

PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>bursts</title>
<script>
(function () {
  var api = window.pennoak.api;
  var STATUS = %(status)s, FOLDER = %(folder)s, MISSING = %(missing)s, TARGET = %(target)d;
  var sent = 0, answered = 0, failed = 0, wrong = [], startupPolls = 0, done = false;
  // Every call is counted when it settles; `fails` marks the one meant to be refused.
  function track(promise, check, fails) {
    sent += 1;
    return promise.then(function (v) {
      answered += 1;
      if (fails || (check && !check(v))) wrong.push(JSON.stringify(v).slice(0, 200));
    }, function (e) {
      answered += 1;
      failed += 1;
      if (!fails) wrong.push(String(e && e.message).slice(0, 200));
    });
  }
  function report() {
    var status = { sent: sent, answered: answered, failed: failed, wrong: wrong, startupPolls: startupPolls, done: done };
    return api.save(STATUS, JSON.stringify(status), 'utf-8');
  }
  // Polls while the page is still starting up, each as soon as the last one answered.
  var early = (function next() {
    if (startupPolls >= 40) return Promise.resolve();
    startupPolls += 1;
    return track(api.poll(null), Array.isArray).then(next);
  })();
  function burst() {
    var calls = [
      track(api.poll(['a.md']), Array.isArray),
      track(api.exists(FOLDER), function (r) { return r && r.ok && r.kind === 'dir'; }),
      track(api.exists(MISSING), function (r) { return r && r.ok && r.kind === 'none'; }),
      track(api.open_paths([MISSING]), function (r) { return r && r.missing && r.missing.length === 1; }),
      // A wrong argument type: answered with an error, which rejects the promise.
      track(api.exists({ not: 'a path' }), null, true),
    ];
    return Promise.all(calls);
  }
  var pending = [early];
  var timer = setInterval(function () {
    if (sent - startupPolls >= TARGET) {
      clearInterval(timer);
      Promise.all(pending).then(function () { done = true; return report(); });
      return;
    }
    pending.push(burst());
    if (sent %% 50 === 0) report();
  }, 500);
})();
</script></head><body>bursts</body></html>
"""


@pytest.fixture
def burst_program(tmp_path):
    """The window program in a folder of its own with the burst page beside it: a page beside
    the program wins over the built-in one of the same or a lower version."""
    folder = tmp_path / "app"
    folder.mkdir()
    program = folder / "pennoak"
    shutil.copy2(PENNOAK, program)
    os.symlink(os.path.abspath(os.path.join(BUILD, "_internal")), folder / "_internal")
    page = PAGE % {"status": json.dumps(str(tmp_path / "status.json")), "folder": json.dumps(str(tmp_path)),
                   "missing": json.dumps(str(tmp_path / "missing.md")), "target": BURST_ANSWERS}
    (folder / "pennoak_page_v999.html").write_text(page, encoding="utf-8")
    return str(program)


def read_status(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def test_window_survives_bursts_of_overlapping_calls(env, tmp_path, burst_program, request):
    request.addfinalizer(lambda: print(open(os.path.join(env["HOME"], "pennoak.err"), errors="replace").read()))
    status_path = str(tmp_path / "status.json")
    proc = start(env, program=burst_program)
    try:
        def finished():
            if proc.poll() is not None:
                raise AssertionError(f"the window ended with status {proc.returncode} under bursts of calls")
            s = read_status(status_path)
            return s if s and s["done"] else None

        # A guard far above the minute the bursts take; the test ends on the page's report.
        status = wait_for(finished, "the page to finish its bursts", timeout=900)
        assert status["answered"] == status["sent"], status
        assert status["answered"] >= BURST_ANSWERS, status
        assert status["startupPolls"] == 40, status
        assert status["wrong"] == [], status
        # Exactly the calls with a wrong argument type failed: one in each burst of five.
        assert status["failed"] == (status["sent"] - status["startupPolls"]) // 5, status
        assert proc.poll() is None
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        proc.wait(10)
