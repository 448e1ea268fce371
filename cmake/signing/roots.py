"""The trust anchors of a CA bundle, written to a file for scripts that check
a signature as the signing step does (scripts/verify-release.sh):

  PYTHONPATH=cmake python3 -m signing.roots BUNDLE OUT LOG

OUT gets the bundle's self-signed roots; LOG what openssl said. Exit code 0
when OUT holds at least one root, else 1 with the reason on standard error."""
import os
import sys
import tempfile

from .identity import roots_only
from .tools import Failure, Tools


def main(bundle, out, log):
    with tempfile.TemporaryDirectory(prefix="roots-", dir=os.path.dirname(os.path.abspath(out))) as work:
        try:
            os.replace(roots_only(Tools(log), bundle, bundle, work, "roots"), out)
        except Failure as e:
            print(e, file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
