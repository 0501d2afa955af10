"""A user account of its own for the maintenance switches: HOME, the XDG folders and a copy
of the program in a temporary folder, no display. The system's own desktop entries stay
out of sight (XDG_DATA_DIRS and XDG_CONFIG_DIRS point into the same folder, which holds only
the system's MIME database)."""
import os
import shutil
import subprocess

BUILD = os.environ.get("PENNOAK_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE = os.environ.get("PENNOAK_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


class Account:
    def __init__(self, root):
        self.root = str(root)
        self.home = os.path.join(self.root, "home")
        self.data = os.path.join(self.home, ".local", "share")
        self.config = os.path.join(self.home, ".config")
        self.sys_data = os.path.join(self.root, "sys", "share")
        self.sys_config = os.path.join(self.root, "sys", "xdg")
        for d in (self.home, self.sys_data, self.sys_config):
            os.makedirs(d, exist_ok=True)
        # The system's MIME database, so that a .md file is known as text/markdown.
        if os.path.isdir("/usr/share/mime"):
            os.symlink("/usr/share/mime", os.path.join(self.sys_data, "mime"))
        self.app = self.make_app(os.path.join(self.root, "app"))

    def make_app(self, folder):
        """A program folder as a build or an install leaves it: the program, the bridge and a
        small _internal (the real one holds hundreds of megabytes of components)."""
        os.makedirs(os.path.join(folder, "_internal"))
        for name in ("pennoak", "pennoak-bridge"):
            shutil.copy2(os.path.join(BUILD, name), folder)
        for name in ("pennoak.svg", "pennoak_page_v1.html"):
            src = os.path.join(BUILD, "_internal", name)
            if os.path.exists(src):
                shutil.copy2(src, os.path.join(folder, "_internal"))
        return folder

    @property
    def exe(self):
        return os.path.join(self.app, "pennoak")

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "LOCALAPPDATA", "XDG_CURRENT_DESKTOP",
                                                                 "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                                                                 "XDG_RUNTIME_DIR")}
        env.update(HOME=self.home, XDG_DATA_DIRS=self.sys_data, XDG_CONFIG_DIRS=self.sys_config, GSETTINGS_BACKEND="memory",
                   LANG="C.UTF-8")
        env.update({k: v for k, v in extra.items() if v is not None})
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
        return env

    def run(self, *args, exe=None, answer=None, env=None, preexec_fn=None):
        return subprocess.run([exe or self.exe, *args], input=(answer or "").encode(), capture_output=True,
                              env=env or self.env(), timeout=300, preexec_fn=preexec_fn)

    def default_handler(self, mime="text/markdown"):
        r = subprocess.run(["xdg-mime", "query", "default", mime], capture_output=True, env=self.env(), timeout=60)
        return r.stdout.decode().strip()

    @property
    def mimeapps(self):
        return os.path.join(self.config, "mimeapps.list")

    @property
    def entry(self):
        return os.path.join(self.data, "applications", "Pennoaker.app.desktop")
