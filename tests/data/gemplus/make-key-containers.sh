#!/bin/sh
# Makes key-containers.der, the content of EF(Key Containers Info) of the
# simulated Gemplus cards, from key-containers.cnf with OpenSSL's DER
# generator: the objects are generated inside one SEQUENCE, whose header is
# then taken off (the file holds the objects one after the other).  The
# key of container 1 (rsa-key.pem) is made once with
#   openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa-key.pem
set -eu
here=$(dirname "$0")
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
openssl asn1parse -genconf "$here/key-containers.cnf" -noout -out "$tmp"
python3 - "$tmp" "$here/key-containers.der" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
first = data[1]
header = 2 if first < 0x80 else 2 + (first - 0x80)
open(sys.argv[2], "wb").write(data[header:])
PY
