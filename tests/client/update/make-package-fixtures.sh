#!/bin/sh
# Makes the package signature fixtures with OpenSSL into a folder:
#   ca.pem, other-ca.pem         the configured CA and a CA nobody configured
#   crl.pem                      a CRL of ca.pem that revokes the "revoked" signer
#   ca-crl.pem                   ca.pem followed by crl.pem
#   pkg-NAME.bin, .bin.p7s       a package and its detached CMS signature
#                                (openssl cms -sign -binary -outform DER) for
#                                the signers: good, other (another
#                                organisation), evil (the company name with a
#                                suffix), expired, untrusted (by other-ca),
#                                revoked; tampered (good's signature, then a
#                                byte changed); unsigned (no .p7s)
#   thumbprint-good.txt          the good signer's SHA-1 thumbprint
# Usage: make-package-fixtures.sh FOLDER COMPANY
set -eu
dir=$1
company=$2
mkdir -p "$dir/ca/new"
cd "$dir"
: > ca/index.txt
echo 1000 > ca/serial
echo 1000 > ca/crlnumber
cat > ca.cnf <<CNF
[ ca ]
default_ca = test
[ test ]
dir = $dir/ca
database = \$dir/index.txt
new_certs_dir = \$dir/new
certificate = $dir/ca.pem
private_key = $dir/ca.key
serial = \$dir/serial
crlnumber = \$dir/crlnumber
default_md = sha256
default_days = 365
default_crl_days = 30
policy = any
unique_subject = no
x509_extensions = signer
[ any ]
organizationName = supplied
commonName = supplied
[ signer ]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
CNF
ca_ext="-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
  -subj "/O=Update Test CA/CN=Update Test CA" $ca_ext 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 3650 \
  -subj "/O=Update Other CA/CN=Update Other CA" $ca_ext 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out signer.key 2>/dev/null

request() { # name organisation
  openssl req -new -key signer.key -subj "/O=$2/CN=Update Signer $1" -out "$1.csr"
}
issue() { # name organisation [openssl ca options]
  name=$1
  organisation=$2
  shift 2
  request "$name" "$organisation"
  openssl ca -batch -config ca.cnf -notext -in "$name.csr" -out "$name.pem" "$@" 2>/dev/null
}
issue good "$company"
issue other "Other Organisation Ltd"
issue evil "$company Evil Ltd"
issue expired "$company" -startdate 20200101000000Z -enddate 20210101000000Z
issue revoked "$company"
request untrusted "$company"
printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n' > signer.ext
openssl x509 -req -in untrusted.csr -CA other-ca.pem -CAkey other-ca.key -CAcreateserial -days 365 \
  -extfile signer.ext -out untrusted.pem 2>/dev/null
openssl ca -config ca.cnf -revoke revoked.pem 2>/dev/null
openssl ca -config ca.cnf -gencrl -out crl.pem 2>/dev/null
# openssl cms -verify -crl_check takes the CRLs from its CA file.
cat ca.pem crl.pem > ca-crl.pem

for name in good other evil expired revoked untrusted tampered unsigned; do
  head -c 3000 /dev/urandom > "pkg-$name.bin"
done
for name in good other evil expired revoked untrusted; do
  openssl cms -sign -binary -outform DER -in "pkg-$name.bin" -signer "$name.pem" -inkey signer.key \
    -out "pkg-$name.bin.p7s"
done
openssl cms -sign -binary -outform DER -in pkg-tampered.bin -signer good.pem -inkey signer.key \
  -out pkg-tampered.bin.p7s
# Byte 100 inverted, so the package differs whatever its random byte was.
python3 -c 'import sys; p = sys.argv[1]; b = bytearray(open(p, "rb").read()); b[100] ^= 0xFF; open(p, "wb").write(b)' \
  pkg-tampered.bin
openssl x509 -in good.pem -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' > thumbprint-good.txt
