#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12 (bookworm) or 13
# (trixie), and nothing when it is all there already. Safe to run again; run
# as root or with sudo (without either it says so before it changes
# anything). On any other system it says which releases it knows and stops
# before installing anything. It ends with one line: what it installed, or
# that nothing was missing.
#   scripts/setup.sh           everything: the build, the tests, the release kit
#   scripts/setup.sh --verify  only what verify-release needs (it builds in a
#                              Debian root of its own: no compiler, no Wine)
set -euo pipefail
case ${1-} in
  "") verify_only=false ;;
  --verify) verify_only=true ;;
  *) echo "usage: $0 [--verify]" >&2; exit 2 ;;
esac

known="Debian 12 (bookworm) and Debian 13 (trixie)"
os_id=unknown os_version=unknown
if [[ -r /etc/os-release ]]; then
  # shellcheck disable=SC1091
  os_id=$(. /etc/os-release && echo "${ID:-unknown}")
  os_version=$(. /etc/os-release && echo "${VERSION_ID:-unknown}")
fi
if [[ $os_id != debian || ! $os_version =~ ^(12|13)$ ]]; then
  echo "setup: this is $os_id $os_version; set-up knows only $known, and installed nothing" >&2
  exit 1
fi

# Names that both releases have. clang is 14 on Debian 12 and 19 on 13; the
# unversioned libclang-rt-dev brings the runtime of whichever clang it is.
packages=(
  cmake ninja-build g++ git
  clang libclang-rt-dev             # native tree: ASan, UBSan, libFuzzer
  libgtest-dev libgmock-dev googletest  # native GoogleTest, and its sources for the win32 tree
  g++-mingw-w64-i686                # the image's cross compiler, windres and objdump
  wine wine32:i386                  # 32-bit Wine runs the image and its tests
  wine64                            # 64-bit (WoW64) prefixes, where users run the 32-bit image
  python3-pefile python3-pytest     # independent reader of the image's bytes
  python3-asn1crypto python3-cryptography  # the release kit's readers of signatures and certificates
  python3-debian                    # the release kit's reader and writer of the build record (deb822)
  icoutils                          # icotool and wrestool
  openssl                           # the tests' throwaway identity; osslsigncode below
  ca-certificates                   # the system's CA bundle: default trusts, https:// time-stamp servers
  softhsm2 opensc                   # a throwaway PKCS#11 token, and pkcs11-tool to fill it
  libengine-pkcs11-openssl          # the engine osslsigncode reaches a token through
  mmdebstrap debian-archive-keyring # the release's pinned Debian root; scripts/test-debian.sh's fresh root
  bubblewrap                        # the sandbox a commit's build runs in, in that root
  gpgv                              # a root bundle's InRelease signatures, checked against Debian's keys
  gpg faketime                      # the tests: a throwaway archive key; a verify a month later
  dpkg-dev                          # the build-root tests: dpkg-scanpackages makes a local archive
  uidmap                            # mmdebstrap's unshare mode for an ordinary user (newuidmap)
)

if $verify_only; then
  # osslsigncode below; uidmap: mmdebstrap's unshare mode for an ordinary user; bubblewrap: the
  # sandbox the commit's build runs in; gpgv: a root bundle's signatures.
  packages=(git openssl ca-certificates python3 python3-asn1crypto python3-cryptography python3-pefile
            python3-debian mmdebstrap debian-archive-keyring uidmap bubblewrap gpgv)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$p")
done

# Signing needs osslsigncode 2.9 (2.5 cannot read a pass phrase from standard
# input). Debian 13 has it; Debian 12 has 2.5, and 2.9 in bookworm-backports,
# Debian's own archive of newer packages for 12, which set-up then adds.
backports=()
have=$(dpkg-query -W -f='${Status} ${Version}' osslsigncode 2>/dev/null || true)
if [[ $have != "install ok installed "* ]] || ! dpkg --compare-versions "${have##* }" ge 2.9; then
  if [[ $os_version == 12 ]]; then
    missing+=(osslsigncode/bookworm-backports)
    grep -rqs '^[^#]*bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/ ||
      backports=(/etc/apt/sources.list.d/pelquin-bookworm-backports.sources)
  else
    missing+=(osslsigncode)
  fi
fi

need_i386=false
$verify_only || dpkg --print-foreign-architectures | grep -qx i386 || need_i386=true

what=$($verify_only && echo "what verify-release needs" || echo "what the build and the tests need")
if ! $need_i386 && [[ ${#missing[@]} -eq 0 ]]; then
  echo "setup: nothing was missing on Debian $os_version ($what is installed)"
  exit 0
fi

# Whether it can install, told before anything is changed.
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "setup: installing ${missing[*]:-the i386 architecture} needs root, and sudo is not installed:" \
         "run $0${1:+ $1} as root; nothing was changed" >&2
    exit 1
  fi
  sudo=(sudo)
fi
if $need_i386; then
  echo "setup: adding the i386 architecture for 32-bit Wine"
  "${sudo[@]}" dpkg --add-architecture i386
fi
if [[ ${#backports[@]} -gt 0 ]]; then
  echo "setup: adding Debian's bookworm-backports archive ($backports) for osslsigncode 2.9"
  printf '%s\n' 'Types: deb' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm-backports' \
    'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' |
    "${sudo[@]}" tee "$backports" >/dev/null
fi
log=$(mktemp "${TMPDIR:-/tmp}/pelquin-setup.XXXXXX.log")
echo "setup: installing on Debian $os_version: ${missing[*]:-nothing new}"
if ! { "${sudo[@]}" apt-get update -qq &&
       DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"; } >"$log" 2>&1; then
  echo "setup: apt-get failed on Debian $os_version; its output is in $log" >&2
  exit 1
fi
rm -f "$log"
echo "setup: installed on Debian $os_version: ${missing[*]}$($need_i386 && echo ", and the i386 architecture")"
