"""A test certificate authority made at test time, and the server certificate of the stand-in service."""

import os
import ssl
import subprocess

OPENSSL = "/usr/bin/openssl"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def _run(*args):
    subprocess.run([OPENSSL, *args], check=True, capture_output=True)


class TestCA:
    def __init__(self, folder, names=("central.lumarest.test", "localhost"), ips=("10.99.0.1", "127.0.0.1")):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.ca_key = os.path.join(folder, "ca.key")
        self.ca_cert = os.path.join(folder, "ca.crt")
        self.key = os.path.join(folder, "server.key")
        self.cert = os.path.join(folder, "server.crt")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        _run("req", "-x509", *ec, "-keyout", self.ca_key, "-out", self.ca_cert, "-days", "2",
             "-subj", "/CN=Lumarest Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        csr = os.path.join(folder, "server.csr")
        _run("req", "-new", *ec, "-keyout", self.key, "-out", csr, "-subj", f"/CN={names[0]}")
        ext = os.path.join(folder, "server.ext")
        san = ",".join([f"DNS:{n}" for n in names] + [f"IP:{i}" for i in ips])
        with open(ext, "w") as f:
            f.write(f"subjectAltName={san}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
        _run("x509", "-req", "-in", csr, "-CA", self.ca_cert, "-CAkey", self.ca_key, "-CAcreateserial",
             "-out", self.cert, "-days", "2", "-extfile", ext)
        os.chmod(self.ca_key, 0o600)
        os.chmod(self.key, 0o600)
        self.hash = subprocess.run([OPENSSL, "x509", "-hash", "-noout", "-in", self.ca_cert], check=True,
                                   capture_output=True, text=True).stdout.strip()

    def server_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, self.key)
        return ctx

    def client_context(self):
        return ssl.create_default_context(cafile=self.ca_cert)

    def trust_folder(self, folder):
        """A folder to bind on /etc/ssl/certs: the system's authorities plus this one, as a bundle and
        as a hashed file (for lookups by folder)."""
        os.makedirs(folder, exist_ok=True)
        with open(self.ca_cert) as f:
            ca = f.read()
        bundle = ""
        if os.path.exists(SYSTEM_BUNDLE):
            with open(SYSTEM_BUNDLE) as f:
                bundle = f.read()
        with open(os.path.join(folder, "ca-certificates.crt"), "w") as f:
            f.write(bundle + ("\n" if bundle and not bundle.endswith("\n") else "") + ca)
        with open(os.path.join(folder, f"{self.hash}.0"), "w") as f:
            f.write(ca)
        with open(os.path.join(folder, "lumarest-test-ca.pem"), "w") as f:
            f.write(ca)
        return folder


def issue_server_cert(ca, folder, name, ips=()):
    """A server certificate for one more name, signed by the test CA: (certificate file, key file)."""
    os.makedirs(folder, exist_ok=True)
    key, cert = os.path.join(folder, f"{name}.key"), os.path.join(folder, f"{name}.crt")
    csr, ext = os.path.join(folder, f"{name}.csr"), os.path.join(folder, f"{name}.ext")
    _run("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
         "-out", csr, "-subj", f"/CN={name}")
    san = ",".join([f"DNS:{name}"] + [f"IP:{i}" for i in ips])
    with open(ext, "w") as f:
        f.write(f"subjectAltName={san}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    _run("x509", "-req", "-in", csr, "-CA", ca.ca_cert, "-CAkey", ca.ca_key, "-CAcreateserial", "-out", cert,
         "-days", "2", "-extfile", ext)
    os.chmod(key, 0o600)
    return cert, key
