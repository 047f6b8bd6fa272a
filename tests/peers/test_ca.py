#!/usr/bin/env python3
"""A throw-away certificate authority for the TLS tests, made with the openssl CLI.

    python3 test_ca.py DIR [DNS-NAME...]

writes into DIR (the DNS names given join the names of the localhost,
expired and selfsigned certificates):
  ca.pem                          the test CA (trust this one)
  localhost.pem / localhost.key   signed by the CA for DNS:localhost, IP:127.0.0.1, IP:::1
  expired.pem / expired.key       the same names, signed by the CA, already expired
  wrongname.pem / wrongname.key   signed by the CA for DNS:wrong.example only
  selfsigned.pem / selfsigned.key self-signed for localhost and 127.0.0.1 (not from the CA)
"""
import os
import subprocess
import sys

NAMES = "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def key_and_request(cwd, name, cn):
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + cn, cwd=cwd)


def signed(cwd, name, cn, names, days):
    key_and_request(cwd, name, cn)
    ext = os.path.join(cwd, name + ".ext")
    with open(ext, "w") as f:
        f.write(names)
    openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", str(days), "-extfile", ext, "-out", name + ".pem", cwd=cwd)


def main():
    global NAMES
    out = sys.argv[1]
    NAMES = NAMES.rstrip("\n") + "".join(",DNS:" + name for name in sys.argv[2:]) + "\n"
    os.makedirs(out, exist_ok=True)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=quorvane test CA", "-days", "30", cwd=out)
    signed(out, "localhost", "localhost", NAMES, 30)
    signed(out, "expired", "localhost", NAMES, -1)
    signed(out, "wrongname", "wrong.example", "subjectAltName=DNS:wrong.example\n", 30)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "selfsigned.key", "-out", "selfsigned.pem", "-subj", "/CN=localhost", "-days", "30",
            "-addext", NAMES.strip(), cwd=out)


if __name__ == "__main__":
    main()
