#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, and nothing when
# it is all there already. Safe to run again; run as root or with sudo.
set -euo pipefail

packages=(
  cmake ninja-build g++ git
  clang libclang-rt-14-dev          # native tree: ASan, UBSan, libFuzzer
  libgtest-dev libgmock-dev googletest  # native GoogleTest, and its sources for the win32 tree
  g++-mingw-w64-i686                # the image's cross compiler, windres and objdump
  wine wine32:i386                  # 32-bit Wine runs the image and its tests
  wine64                            # 64-bit (WoW64) prefixes, where users run the 32-bit image
  python3-pefile python3-pytest     # independent reader of the image's bytes
  icoutils                          # icotool and wrestool
  osslsigncode openssl              # signing, and the tests' throwaway identity
  ca-certificates                   # the system's CA bundle: default trusts, https:// time-stamp servers
  softhsm2 opensc                   # a throwaway PKCS#11 token, and pkcs11-tool to fill it
  libengine-pkcs11-openssl          # the engine osslsigncode reaches a token through
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$p")
done

need_i386=false
dpkg --print-foreign-architectures | grep -qx i386 || need_i386=true

if ! $need_i386 && [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
if $need_i386; then
  echo "setup: adding the i386 architecture for 32-bit Wine"
  "${sudo[@]}" dpkg --add-architecture i386
fi
echo "setup: installing ${missing[*]:-nothing new}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
