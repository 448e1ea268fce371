"""Clean builds of the image from two checkouts in folders of different
names: their unsigned images are byte-identical (and equal to the tree's
own), and the one given a throwaway signing identity ships an image whose
signature and time stamp verify and which still switches away mode."""
import hashlib
import os
import shutil
import subprocess
import time

import pefile
import pytest

SOURCE = os.environ["PELQUIN_SOURCE_DIR"]
WINE_RUN = os.path.join(SOURCE, "tests", "wine", "wine-run.sh")
POWER = r"HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Power"


def run(*args, cwd=None):
    subprocess.run(args, cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def checkout(dest):
    """The files a clean checkout has: those git tracks, and new ones it would."""
    listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "-co", "--exclude-standard", "-z"],
                            check=True, capture_output=True).stdout.decode().split("\0")
    for rel in filter(None, listed):
        src = os.path.join(SOURCE, rel)
        if os.path.isfile(src):
            os.makedirs(os.path.join(dest, os.path.dirname(rel)), exist_ok=True)
            shutil.copy2(src, os.path.join(dest, rel))
    return dest


def build(src, *settings):
    run("cmake", "--preset", "win32", "-DBUILD_TESTING=OFF", *settings, cwd=src)
    run("cmake", "--build", "--preset", "win32", "--target", "PelquinCmd_dist", cwd=src)
    return os.path.join(src, "build", "win32")


def openssl(*args, cwd):
    run("openssl", *args, cwd=cwd)


def throwaway_identity(d):
    """A CA, a code-signing leaf with a password-protected key, and a
    time-stamping authority, made now and valid for two days."""
    with open(os.path.join(d, "pass.txt"), "w") as f:
        f.write("throwaway-password\n")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
            "-subj", "/CN=Pelquin Throwaway CA", "-days", "2",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    for name, extra, usage in (("sign", ["-passout", "file:pass.txt"], "codeSigning"),
                               ("tsa", ["-nodes"], "critical,timeStamping")):
        openssl("req", "-newkey", "rsa:2048", *extra, "-keyout", f"{name}.key", "-out", f"{name}.csr",
                "-subj", f"/CN=Pelquin Throwaway {name}", cwd=d)
        with open(os.path.join(d, f"{name}.ext"), "w") as f:
            f.write(f"extendedKeyUsage={usage}\nkeyUsage=critical,digitalSignature\n")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.crt", cwd=d)
    with open(os.path.join(d, "tsa-chain.crt"), "w") as f:
        for name in ("tsa.crt", "ca.crt"):
            f.write(open(os.path.join(d, name)).read())
    return d


@pytest.fixture(scope="module")
def builds(tmp_path_factory):
    root = tmp_path_factory.mktemp("clean")
    ident = throwaway_identity(str(tmp_path_factory.mktemp("identity")))
    plain = build(checkout(str(root / "one")))
    signed = build(checkout(str(root / "second-checkout")),
                   f"-DPELQUIN_SIGN_CERT={ident}/sign.crt", f"-DPELQUIN_SIGN_KEY={ident}/sign.key",
                   f"-DPELQUIN_SIGN_PASS_FILE={ident}/pass.txt",
                   f"-DPELQUIN_TSA_CERTS={ident}/tsa-chain.crt", f"-DPELQUIN_TSA_KEY={ident}/tsa.key",
                   f"-DPELQUIN_TSA_TIME={int(time.time()) + 60}")
    return {"plain": plain, "signed": signed, "identity": ident}


def sha256(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def test_unsigned_images_are_byte_identical(builds, image_path):
    digests = {sha256(os.path.join(builds[b], "bin", "PelquinCmd.exe")) for b in ("plain", "signed")}
    digests.add(sha256(image_path))
    print(f"unsigned PelquinCmd.exe SHA-256: {sorted(digests)}")
    assert len(digests) == 1


def test_without_an_identity_the_shipped_image_is_the_unsigned_one(builds):
    shipped = os.path.join(builds["plain"], "dist", "PelquinCmd.exe")
    assert sha256(shipped) == sha256(os.path.join(builds["plain"], "bin", "PelquinCmd.exe"))


def test_signature_and_time_stamp_verify(builds):
    ident = builds["identity"]
    shipped = os.path.join(builds["signed"], "dist", "PelquinCmd.exe")
    out = subprocess.run(["osslsigncode", "verify", "-CAfile", f"{ident}/ca.crt",
                          "-TSA-CAfile", f"{ident}/ca.crt", "-in", shipped],
                         capture_output=True, text=True).stdout
    lines = [line.strip() for line in out.splitlines()]
    # Its exit code is 0 even when the time stamp fails: read what it says.
    assert "Signature verification: ok" in lines, out
    assert "Timestamp Server Signature verification: ok" in lines, out
    assert "Message digest algorithm  : SHA256" in lines, out
    assert "Number of verified signatures: 1" in lines, out


def test_signed_image_has_a_right_checksum(builds):
    pe = pefile.PE(os.path.join(builds["signed"], "dist", "PelquinCmd.exe"))
    security = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    assert security.Size > 0
    assert pe.OPTIONAL_HEADER.CheckSum == pe.generate_checksum()


def test_signed_image_still_switches_away_mode(builds, tmp_path):
    prefix = str(tmp_path / "wineprefix")
    shipped = os.path.join(builds["signed"], "dist", "PelquinCmd.exe")
    out = tmp_path / "reg.txt"

    def wine(*args):
        # Into a file: Wine's services would hold a pipe open.
        with open(out, "w") as f:
            return subprocess.run([WINE_RUN, "win32", prefix, *args], stdin=subprocess.DEVNULL,
                                  stdout=f, stderr=subprocess.STDOUT).returncode

    try:
        assert wine("reg", "add", POWER, "/f") == 0  # a new prefix lacks the key
        for switch, shown in (("-OpenLeaveMode", "0x1"), ("-CloseLeaveMode", "0x0")):
            assert wine(shipped, switch) == 0
            assert wine("reg", "query", POWER, "/v", "AwayModeEnabled") == 0
            assert f"AwayModeEnabled    REG_DWORD    {shown}" in out.read_text(), switch
    finally:
        subprocess.run([WINE_RUN, "win32", prefix, "--stop"], check=False)
