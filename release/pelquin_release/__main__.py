"""python3 -m pelquin_release sign|check|verify|build|rebuild ...: the release
tree's signing step, its configure-time check of the identity,
verify-release, and the pinned Debian root's build of a commit's unsigned
programs (with their build record) and rebuild from a record."""
import sys


def main():
    commands = ("sign", "check", "verify", "build", "rebuild")
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        print(f"usage: python3 -m pelquin_release {{{'|'.join(commands)}}} ...", file=sys.stderr)
        return 2
    command, args = sys.argv[1], sys.argv[2:]
    if command == "verify":
        from .verify import main as verify
        return verify(args)
    if command in ("build", "rebuild"):
        from .buildroot import main as buildroot
        return buildroot([command, *args])
    from .sign import main as sign
    return sign(command, args)


if __name__ == "__main__":
    sys.exit(main())
