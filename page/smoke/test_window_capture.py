"""A capture of the real window under Xvfb: the web view's own picture of the page, not the
screen behind it. The page asks for it and saves the answer through the bridge."""
import base64
import json
import os
import shutil
import zlib

import pytest

from window_harness import BUILD, PENNOAK, start, wait_for

pytestmark = pytest.mark.skipif(not shutil.which("Xvfb"), reason="Xvfb is not installed")

# Blue with a red band: not uniform, so the picture is not taken for a blank one.
PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>capture</title>
<style>html, body { margin: 0; height: 100%%; background: #3366cc; } #band { position: fixed; right: 0; bottom: 0; width: 50%%; height: 50%%; background: #ff0000; }</style>
<script>
window.addEventListener('load', function () {
  var api = window.pennoak.api;
  // Two frames later the page has been drawn once.
  requestAnimationFrame(function () { requestAnimationFrame(function () {
    api.fb_capture('window').then(function (r) {
      return api.save(%(out)s, JSON.stringify(r), 'utf-8');
    }, function (e) {
      return api.save(%(out)s, JSON.stringify({ error: String(e && e.message) }), 'utf-8');
    });
  }); });
});
</script></head><body><div id="band"></div></body></html>
"""


def rgb_at(png, x, y):
    pos, idat, width = 8, b"", 0
    while pos < len(png):
        n = int.from_bytes(png[pos:pos + 4], "big")
        kind, body = png[pos + 4:pos + 8], png[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            width = int.from_bytes(body[:4], "big")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    row = 1 + 3 * width
    return tuple(raw[y * row + 1 + 3 * x:y * row + 4 + 3 * x])


def test_window_capture_is_the_web_views_own_picture(env, tmp_path):
    folder = tmp_path / "app"
    folder.mkdir()
    program = folder / "pennoak"
    shutil.copy2(PENNOAK, program)
    os.symlink(os.path.abspath(os.path.join(BUILD, "_internal")), folder / "_internal")
    out = tmp_path / "capture.json"
    (folder / "pennoak_page_v999.html").write_text(PAGE % {"out": json.dumps(str(out))}, encoding="utf-8")
    proc = start(env, program=str(program))
    try:
        wait_for(lambda: out.exists() and out.stat().st_size > 0, "the capture's answer", timeout=180)
        r = json.loads(out.read_text(encoding="utf-8"))
    finally:
        proc.terminate()
        proc.wait(30)
    assert r.get("ok"), r
    assert r["message"] == f"画面を取り込みました（{r['width']}×{r['height']}）"
    png = base64.b64decode(r["data"].removeprefix("data:image/png;base64,"))
    w, h = r["width"], r["height"]
    # The page fills the picture from its first pixel: no frame, no desktop around it.
    assert rgb_at(png, 0, 0) == (0x33, 0x66, 0xCC)
    assert rgb_at(png, w - 1, h - 1) == (0xFF, 0x00, 0x00)
    assert w < 1366 or h < 768, "the window, not the whole display"
