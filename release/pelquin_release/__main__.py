"""python3 -m pelquin_release sign|check|check-environment|verify|build|rebuild|timestamp-server ...:
the release tree's signing step, its configure-time check of the identity,
every build's check that no setting changed in the environment since configure,
verify-release, the pinned Debian root's build of a commit's unsigned
programs (with their build record) and rebuild from a record, and a
throwaway loopback time-stamp server for trying and testing."""
import sys


def main():
    commands = ("sign", "check", "verify", "build", "rebuild", "timestamp-server", "check-environment")
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        print(f"usage: python3 -m pelquin_release {{{'|'.join(commands)}}} ...", file=sys.stderr)
        return 2
    command, args = sys.argv[1], sys.argv[2:]
    if command == "verify":
        from .verify import main as verify
        return verify(args)
    if command == "check-environment":
        from .errors import KitError
        from .settings import check_environment
        if len(args) != 1:
            print("usage: python3 -m pelquin_release check-environment FILE", file=sys.stderr)
            return 2
        try:
            check_environment(args[0])
        except KitError as e:
            print(f"signing: {e}", file=sys.stderr)
            return 1
        return 0
    if command == "timestamp-server":
        from .timestamp_server import main as serve
        return serve(args)
    if command in ("build", "rebuild"):
        from .buildroot import main as buildroot
        return buildroot([command, *args])
    from .sign import main as sign
    return sign(command, args)


if __name__ == "__main__":
    sys.exit(main())
