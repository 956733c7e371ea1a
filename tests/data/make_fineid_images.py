#!/usr/bin/env python3
"""Writes the images of the simulated FINEID and MyEID cards and their keys:

  myeid/blank.txt       a MyEID applet before initialisation: the MF alone
  fineid/image-v2.txt   a FINEID v2 card: 3F00 5015 with the RSA-2048 key
                        of reference 1 in 4B01 behind PIN 01 "1234"
  fineid/image-v3.txt   the same for a version 3 card, and the EC P-256 key
                        of reference 2 in 4B02
  fineid/rsa-key.pem, fineid/ec-key.pem   the key pairs, made by OpenSSL

Run it from anywhere: python3 tests/data/make_fineid_images.py
"""
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def key(path, *args):
    if not os.path.exists(path):
        subprocess.run(["openssl", "genpkey", "-out", path, *args], check=True)


def main():
    os.makedirs(os.path.join(HERE, "myeid"), exist_ok=True)
    os.makedirs(os.path.join(HERE, "fineid"), exist_ok=True)
    key(os.path.join(HERE, "fineid", "rsa-key.pem"), "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048")
    key(os.path.join(HERE, "fineid", "ec-key.pem"), "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256")
    with open(os.path.join(HERE, "myeid", "blank.txt"), "w") as out:
        out.write("# A MyEID applet before initialisation: the MF alone; made by ../make_fineid_images.py.\n")
    common = [
        "df 3F005015 A000000063504B43532D3135",
        "ef 3F0050154B01 00",
        "pin 01 1234",
        "key 01 sign,decipher 01 rsa-key.pem",
    ]
    for name, extra in (("image-v2.txt", []), ("image-v3.txt", ["ef 3F0050154B02 00", "key 02 sign 01 ec-key.pem"])):
        with open(os.path.join(HERE, "fineid", name), "w") as out:
            out.write("# A FINEID card with its keys; made by ../make_fineid_images.py.\n")
            out.write("\n".join(common + extra) + "\n")


if __name__ == "__main__":
    main()
