"""WireGuard key pairs for test hosts, made by the real wg tool."""

import subprocess

WG = "/usr/bin/wg"


def keypair():
    """A new (private, public) key pair in base64."""
    private = subprocess.run([WG, "genkey"], check=True, capture_output=True, text=True).stdout.strip()
    public = subprocess.run([WG, "pubkey"], input=private, check=True, capture_output=True,
                            text=True).stdout.strip()
    return private, public
