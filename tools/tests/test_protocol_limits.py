"""The wire itself under hostile or careless drivers: deep nesting, floods of waiting calls,
and programs we start that write to standard output or read standard input."""
import json
import os
import subprocess
import time

from bridge_driver import BRIDGE, Bridge

DEPTH = 100  # the deepest nesting a request may have


def run_lines(lines, env=None):
    """Feeds whole lines to a fresh bridge, closes its input and returns every output line."""
    full = dict(os.environ, GSETTINGS_BACKEND="memory", **(env or {}))
    p = subprocess.run([BRIDGE], input="".join(l + "\n" for l in lines).encode(), capture_output=True, env=full, timeout=300)
    assert p.returncode == 0, p.stderr.decode(errors="replace")
    return [json.loads(l) for l in p.stdout.decode().splitlines()]


def nested(depth, inner="0"):
    return "[" * depth + inner + "]" * depth


def test_deep_nesting_is_refused_anywhere_in_a_line_and_the_bridge_goes_on():
    bomb = nested(100_000)
    too_deep = f"入れ子が深すぎます（{DEPTH} 段まで）"
    lines = [
        bomb,
        '{"id": ' + bomb + ', "op": "log", "args": ["a", 1, ""]}',
        '{"answer_to": ' + bomb + ', "answer": true}',
        # Within the record and its argument list: one level too deep, then exactly deep enough.
        '{"id": 1, "op": "log", "args": ["a", 1, ' + nested(DEPTH - 1) + ']}',
        '{"id": 2, "op": "log", "args": ["a", 1, ' + nested(DEPTH - 2) + ']}',
        # Brackets inside strings are text, and an escaped quote does not end the string.
        '{"id": 3, "op": "log", "args": ["' + "[" * 5000 + '\\"' + "{" * 5000 + '", 1, ""]}',
        '{"id": 4, "op": "log", "args": ["b", 2, ""]}',
    ]
    out = run_lines(lines)
    refused = [m for m in out if m["id"] is None]
    assert [m["error"] for m in refused] == [{"kind": "protocol", "message": too_deep}] * 4
    assert sorted(m["id"] for m in out if m["id"] is not None) == [2, 3, 4]
    assert all(m["result"] == "ok" for m in out if m["id"] is not None)


def test_calls_beyond_the_limit_are_answered_with_an_error_and_the_rest_go_on():
    limit, extra = 256, 40
    with Bridge() as br:
        held = [br.start("pick_folder", [""], answers=[Bridge.HOLD]) for _ in range(limit)]
        br.wait_dialog(limit)
        over = [br.start("pick_folder", [""], answers=[Bridge.HOLD]) for _ in range(extra)]
        for cid in over:
            try:
                br.wait(cid, timeout=120)
                raise AssertionError("a call over the limit ran")
            except Exception as e:  # BridgeError
                assert getattr(e, "kind", None) == "protocol" and "256" in e.message, e
        assert len(br.dialogs) == limit
        for d in list(br.dialogs):
            br.answer(d["id"], None)
        assert [br.wait(cid, timeout=120) for cid in held] == [None] * limit
        # Room again once they finished.
        assert br.call("log", ["x", 1, ""]) == "ok"


def test_a_flood_of_calls_never_ends_the_process():
    # Far more calls than threads the limit allows, all sent before any can answer.
    n = 20_000
    lines = [json.dumps({"id": i, "op": "log", "args": ["x", i, ""]}) for i in range(n)]
    out = run_lines(lines)
    assert sorted(m["id"] for m in out) == list(range(n))
    assert all(m.get("result") == "ok" or m["error"]["kind"] == "protocol" for m in out)


def test_programs_we_start_neither_write_into_nor_read_from_the_wire(tmp_path):
    opener = tmp_path / "opener.sh"
    # Prints like a chatty launcher, then reads its standard input to the end as `cat` would.
    opener.write_text('#!/bin/sh\necho "launched $1 $2"\necho "{\\"id\\": 99, \\"result\\": \\"forged\\"}"\ncat > "$0.stdin"\n')
    opener.chmod(0o755)
    doc = tmp_path / "doc.md"
    doc.write_text("x")
    lines = [json.dumps({"id": 1, "op": "open_external", "args": [str(doc)]}),
             json.dumps({"id": 2, "op": "reveal", "args": [str(doc)]})]
    out = run_lines(lines, env={"PENNOAK_OPEN_COMMAND": str(opener)})
    assert sorted(m["id"] for m in out) == [1, 2]
    assert all(m["result"]["ok"] for m in out)
    assert (tmp_path / "opener.sh.stdin").read_bytes() == b""


def test_the_desktop_handler_gets_its_own_standard_output(tmp_path):
    # The default-handler route: a desktop entry for plain text that prints and reads stdin.
    data, config = tmp_path / "data", tmp_path / "config"
    (data / "applications").mkdir(parents=True)
    config.mkdir()
    done = tmp_path / "done"
    handler = tmp_path / "handler.sh"
    handler.write_text(f'#!/bin/sh\necho "handler output"\ncat > "{tmp_path}/stdin.txt"\ntouch "{done}"\n')
    handler.chmod(0o755)
    (data / "applications" / "chatty.desktop").write_text(
        f"[Desktop Entry]\nType=Application\nName=Chatty\nExec={handler} %f\nMimeType=text/markdown;text/plain;\n")
    (config / "mimeapps.list").write_text("[Default Applications]\ntext/markdown=chatty.desktop\ntext/plain=chatty.desktop\n")
    doc = tmp_path / "doc.md"
    doc.write_text("x")
    full = {k: v for k, v in os.environ.items() if k != "PENNOAK_OPEN_COMMAND"}
    full.update(XDG_DATA_HOME=str(data), XDG_CONFIG_HOME=str(config), XDG_DATA_DIRS=str(data), GSETTINGS_BACKEND="memory")
    p = subprocess.Popen([BRIDGE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full)
    p.stdin.write((json.dumps({"id": 1, "op": "open_external", "args": [str(doc)]}) + "\n").encode())
    p.stdin.flush()
    first = json.loads(p.stdout.readline())
    assert first["id"] == 1 and first["result"]["ok"], first
    # The handler runs on its own; wait for it to finish before reading the rest of the wire.
    for _ in range(6000):
        if done.exists():
            break
        time.sleep(0.01)
    assert done.exists(), "the handler never ran"
    rest, err = p.communicate((json.dumps({"id": 2, "op": "log", "args": ["x", 1, ""]}) + "\n").encode(), timeout=120)
    assert [json.loads(l) for l in rest.decode().splitlines()] == [{"id": 2, "result": "ok"}], err
    assert (tmp_path / "stdin.txt").read_bytes() == b""
