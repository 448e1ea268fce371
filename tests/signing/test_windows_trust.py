"""Windows' own check of the token-signed image, under 32-bit Wine in a
prefix of the test's own: WinVerifyTrust and the Authenticode chain policy
with the throwaway root installed in the prefix's machine Root store, on the
signed image, copies with one byte changed, the unsigned image and one
signed under a root that is not installed; and the signed image still
switches away mode."""
import os
import subprocess
import tempfile

import pytest

from signing_pki import changed_copy
from wine_prefix import WinePrefix

SOURCE = os.environ["PELQUIN_SOURCE_DIR"]
TRUST_CHECK = os.environ["PELQUIN_TRUST_CHECK"]
POWER = r"HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Power"

CERT_E_UNTRUSTEDROOT = "0x800B0109"


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


@pytest.fixture(scope="module")
def prefix():
    with tempfile.TemporaryDirectory(prefix="pelquin-trust-") as d:
        p = WinePrefix(d, "win32")
        try:
            yield p
        finally:
            p.stop()


@pytest.fixture(scope="module")
def verdicts(token_build, pki, prefix, image_path):
    """What trust_check.exe printed for each file, by case."""
    shipped = token_build.build.shipped
    files = {
        "signed": shipped,
        "one byte changed in code": changed_copy(shipped, os.path.join(prefix.dir, "code.exe"), b".text", 0xFF),
        "one byte changed in resources": changed_copy(shipped, os.path.join(prefix.dir, "rsrc.exe"), b".rsrc", 0xFF),
        "unsigned": image_path,
        "signed under a root not installed": os.path.join(prefix.dir, "other-root.exe"),
    }
    subprocess.run(["osslsigncode", "sign", "-certs", pki.other_cert, "-key", pki.path("other.key"),
                    "-h", "sha256", "-n", "PelquinCmd", "-in", image_path,
                    "-out", files["signed under a root not installed"]],
                   check=True, capture_output=True, stdin=subprocess.DEVNULL)
    code, out = prefix.run(TRUST_CHECK, "--install-root", windows_path(pki.ca_der),
                           *(windows_path(f) for f in files.values()))
    assert code == 0, out
    by_path = {}
    for line in out.splitlines():
        if " winverifytrust=" in line:
            path, rest = line.split(" winverifytrust=", 1)
            trust, policy = rest.strip().split(" chain_policy=")
            by_path[path] = (trust, policy)
    result = {case: by_path[windows_path(f)] for case, f in files.items()}
    print(f"Codes {wine_version()} returned (WinVerifyTrust / Authenticode chain policy):")
    for case, (trust, policy) in result.items():
        print(f"  {case:36} {trust} / {policy}")
    return result


def wine_version():
    return subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()


# What a pair of codes means. Windows answers "untrusted" in WinVerifyTrust
# itself; Wine 8.0 and 10.0 skip that policy for SHA-256 certificates and
# answer 0 there, and only the chain policy tells. Both are known answers and
# mean the same; any other pair is not understood and fails the case.
MEANINGS = {
    ("0x00000000", "0x00000000"): "trusted",
    ("0x80096010", "none"): "tampered",            # TRUST_E_BAD_DIGEST
    ("0x800B0100", "none"): "unsigned",            # TRUST_E_NOSIGNATURE
    (CERT_E_UNTRUSTEDROOT, CERT_E_UNTRUSTEDROOT): "untrusted",
    ("0x00000000", CERT_E_UNTRUSTEDROOT): "untrusted",
}

EXPECTED = [
    ("signed", "trusted"),
    ("one byte changed in code", "tampered"),
    ("one byte changed in resources", "tampered"),
    ("unsigned", "unsigned"),
    ("signed under a root not installed", "untrusted"),
]


@pytest.mark.parametrize("case,meaning", EXPECTED, ids=[c[0] for c in EXPECTED])
def test_windows_trust_check(verdicts, case, meaning):
    codes = verdicts[case]
    assert MEANINGS.get(codes) == meaning, f"{wine_version()} answered {codes} for {case}"


def test_trust_check_refuses_outside_its_sandbox(prefix, pki):
    # The guard's stricter check stands in for a machine that is not Wine.
    code, out = prefix.run(TRUST_CHECK, "--require-export=pelquin_no_such_export",
                           "--install-root", windows_path(pki.ca_der), windows_path(TRUST_CHECK))
    assert code == 2, out
    assert "refusing to run" in out and "Nothing was changed" in out, out
    assert "winverifytrust=" not in out


def test_token_signed_image_still_switches_away_mode(token_build, prefix):
    shipped = windows_path(token_build.build.shipped)
    code, out = prefix.run("reg", "add", POWER, "/f")  # a new prefix lacks the key
    assert code == 0, out
    for switch, shown in (("-OpenLeaveMode", "0x1"), ("-CloseLeaveMode", "0x0")):
        code, out = prefix.run(shipped, switch)
        assert code == 0, out
        code, out = prefix.run("reg", "query", POWER, "/v", "AwayModeEnabled")
        assert code == 0 and f"AwayModeEnabled    REG_DWORD    {shown}" in out, (switch, out)
