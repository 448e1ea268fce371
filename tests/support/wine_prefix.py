"""A Wine prefix of a test's own, in a folder the test made, run through
wine-run.sh with its architecture stated. A program's output goes to a file,
not a pipe: Wine's background services would hold a pipe open."""
import os
import subprocess

WINE_RUN = os.path.join(os.environ["PELQUIN_SOURCE_DIR"], "tests", "wine", "wine-run.sh")


class WinePrefix:
    def __init__(self, d, arch="win32"):
        self.dir = d
        self.arch = arch
        self.path = os.path.join(d, "wineprefix")
        self.out = os.path.join(d, "wine-out.txt")

    def run(self, *args):
        """Exit code and output of a program (or wine-run.sh option) in the prefix."""
        with open(self.out, "w") as f:
            code = subprocess.run([WINE_RUN, self.arch, self.path, *args], stdin=subprocess.DEVNULL,
                                  stdout=f, stderr=subprocess.STDOUT).returncode
        with open(self.out, errors="replace") as f:
            return code, f.read()

    def stop(self):
        subprocess.run([WINE_RUN, self.arch, self.path, "--stop"], check=False)
