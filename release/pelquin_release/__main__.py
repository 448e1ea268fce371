"""python3 -m pelquin_release
sign|check|check-environment|verify|build|rebuild|timestamp-server|make-build-root|digests ...:
the release tree's signing step, its configure-time check of the identity,
every build's check that no setting changed in the environment since configure,
verify-release, the pinned Debian root's build of a commit's unsigned
programs (with their build record) and rebuild from a record, a
throwaway loopback time-stamp server for trying and testing, the making
of the pinned root ahead of the builds (scripts/make-build-root.sh), and the
digests of a build record or of a verify in a fixed form for scripts."""
import sys


def main() -> int:
    commands = ("sign", "check", "verify", "build", "rebuild", "timestamp-server", "check-environment",
                "make-build-root", "digests")
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        print(f"usage: python3 -m pelquin_release {{{'|'.join(commands)}}} ...", file=sys.stderr)
        return 2
    command, args = sys.argv[1], sys.argv[2:]
    if command == "verify":
        from .cli import verify_command
        return verify_command(args)
    if command == "check-environment":
        from .cli import check_environment_command
        return check_environment_command(args)
    if command == "digests":
        from .cli import digests_command
        return digests_command(args)
    if command == "timestamp-server":
        from .cli import timestamp_server_command
        return timestamp_server_command(args)
    if command == "make-build-root":
        from .cli import make_build_root_command
        return make_build_root_command(args)
    if command in ("build", "rebuild"):
        from .cli import build_commands
        return build_commands([command, *args])
    from .cli import signing_commands
    return signing_commands(command, args)


if __name__ == "__main__":
    sys.exit(main())
