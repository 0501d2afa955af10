"""Helpers of the real-window tests: start the window, read its heartbeat, wait for events."""
import os
import subprocess

from xserver import wait_for  # noqa: F401 (the tests take it from here)

BUILD = os.environ.get("PENNOAK_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
PENNOAK = os.path.join(BUILD, "pennoak")
ARTIFACTS = os.path.join(BUILD, "test-artifacts")


def alive_lines(env):
    try:
        with open(os.path.join(env["LOCALAPPDATA"], "pennoak_queue", "alive.txt")) as f:
            return f.read().split()
    except OSError:
        return None


def screenshot(env, name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name)
    subprocess.run(["import", "-display", env["DISPLAY"], "-window", "root", path], check=True)
    return path


def start(env, *files, program=PENNOAK):
    log = open(os.path.join(env["HOME"], "pennoak.err"), "ab")
    return subprocess.Popen([program, *files], env=dict(env, PENNOAK_TRACE_EVENTS="1"), stdout=log, stderr=log)
