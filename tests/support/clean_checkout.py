"""A clean checkout of the source tree for the tests that build from one: the
files git tracks, and new ones it would, copied into a folder of the test's;
with commit=True, a repository holding them as one commit (a release tree
builds its programs from a commit)."""
import os
import shutil
import subprocess

SOURCE = os.environ["PELQUIN_SOURCE_DIR"]


def checkout(dest, commit=False):
    listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "-co", "--exclude-standard", "-z"],
                            check=True, capture_output=True).stdout.decode().split("\0")
    for rel in filter(None, listed):
        src = os.path.join(SOURCE, rel)
        if os.path.isfile(src):
            os.makedirs(os.path.join(dest, os.path.dirname(rel)), exist_ok=True)
            shutil.copy2(src, os.path.join(dest, rel))
    if commit:
        git = ["git", "-C", dest, "-c", "init.defaultBranch=main", "-c", "user.name=Release Check",
               "-c", "user.email=check@invalid", "-c", "commit.gpgsign=false"]
        for args in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "the tree under test"]):
            subprocess.run(git + args, check=True, capture_output=True)
    return dest
