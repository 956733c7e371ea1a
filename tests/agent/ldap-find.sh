#!/usr/bin/env bash
# The directory look-up end to end against a private slapd (mdb, suffix
# dc=example,dc=org) on 127.0.0.1 at a held port, loaded by slapadd from
# people whose userCertificate;binary values openssl made: ldap_find finds
# every value that ldapsearch finds, the other-key chain names exactly the
# first certificate of each key other than the card certificate's, in the
# order ldapsearch gives them; a filter without '<' is used as written, a
# "<publickeydigest>" template finds the entry whose description holds the
# digest that openssl computes, an unreachable server and an "ldaps://" one
# are skipped with the others still listed, an empty filter gives only the
# end mark, 100 keys at most are read, a missing library is traced, and a
# stopped slapd leaves the list empty.  build/tools/net_fetch downloads the
# values of an entry's attribute through an "ldap://" URL, and through an
# "ldaps://" one over TLS once [NetControl] CaFile names the server's CA.
# Usage: ldap-find.sh BUILD_DIR SOURCE_DIR MODE LDAP_FIND
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh"
. "${BASH_SOURCE%/*}/../plugin/scs-run.sh"
ldap_find=$4
for tool in slapd slapadd ldapsearch; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is missing"; exit 77; }
done
PATH="$PATH:/usr/sbin"
slapd_pid=""
trap '[ -n "$slapd_pid" ] && kill "$slapd_pid" 2>/dev/null; cleanup' EXIT
cd "$out"

# ---- The certificates -------------------------------------------------
# card: RSA key A; alice: key A under a second certificate; bob: keys B and
# C; carol: key D; dave: key B again.
cert() { # name subject key [new-key arguments...]
  local name=$1 subject=$2 key=$3
  shift 3
  if [ $# -gt 0 ]; then
    openssl req -x509 -newkey "$@" -nodes -keyout "$key.key" -subj "$subject" -days 30 -out "$name.pem" \
      -addext subjectKeyIdentifier=hash 2>/dev/null
  else
    openssl req -x509 -key "$key.key" -subj "$subject" -days 30 -out "$name.pem" 2>/dev/null
  fi
  openssl x509 -in "$name.pem" -outform DER -out "$name.der"
}
cert card "/CN=Card Holder/emailAddress=holder@example.org" A rsa:2048
cert alice "/CN=Alice Second" A
cert bob1 "/CN=Bob One" B ec -pkeyopt ec_paramgen_curve:P-256
cert bob2 "/CN=Bob Two" C rsa:2048
cert carol "/CN=Carol" D ec -pkeyopt ec_paramgen_curve:P-256
cert dave "/CN=Dave" B
# The key digest as openssl sees it: SHA-1 of the subjectPublicKey BIT
# STRING's contents, which asn1parse -strparse extracts.
key_digest() { # pem
  openssl x509 -in "$1" -pubkey -noout > "$1.pub"
  local offset
  offset=$(openssl asn1parse -in "$1.pub" | awk -F: '/BIT STRING/ {print $1 + 0; exit}')
  openssl asn1parse -in "$1.pub" -strparse "$offset" -noout -out "$1.bits"
  sha1sum "$1.bits" | cut -c1-40 | tr a-f A-F
}
card_digest=$(key_digest card.pem)

b64() { base64 -w0 "$1"; }
{
  printf 'dn: dc=example,dc=org\nobjectClass: dcObject\nobjectClass: organization\no: Example\ndc: example\n\n'
  printf 'dn: ou=people,dc=example,dc=org\nobjectClass: organizationalUnit\nou: people\n\n'
  printf 'dn: cn=Alice Second,ou=people,dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: Alice Second\nsn: Second\n'
  printf 'mail: alice@example.org\ndescription: %s\nuserCertificate;binary:: %s\n\n' "$card_digest" "$(b64 alice.der)"
  printf 'dn: cn=Bob Two,ou=people,dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: Bob Two\nsn: Two\n'
  printf 'mail: bob@example.org\nuserCertificate;binary:: %s\nuserCertificate;binary:: %s\n\n' \
    "$(b64 bob1.der)" "$(b64 bob2.der)"
  printf 'dn: cn=Carol,ou=people,dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: Carol\nsn: Carol\n'
  printf 'mail: carol@example.org\nuserCertificate;binary:: %s\n\n' "$(b64 carol.der)"
  printf 'dn: cn=Dave,ou=people,dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: Dave\nsn: Dave\n'
  printf 'userCertificate;binary:: %s\n\n' "$(b64 dave.der)"
} > people.ldif

# ---- The directory ------------------------------------------------------
# A test CA and the server certificate of its LDAPS listener.
openssl req -x509 -newkey rsa:2048 -nodes -keyout ldap-ca.key -out ldap-ca.pem -days 2 \
  -subj "/CN=Directory Test CA" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout ldap-server.key -out ldap-server.csr -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > ldap-server.ext
openssl x509 -req -in ldap-server.csr -CA ldap-ca.pem -CAkey ldap-ca.key -CAcreateserial -days 2 \
  -extfile ldap-server.ext -out ldap-server.pem 2>/dev/null
mkdir -p db
cat > slapd.conf <<EOF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
modulepath /usr/lib/ldap
moduleload back_mdb
pidfile $out/slapd.pid
TLSCACertificateFile $out/ldap-ca.pem
TLSCertificateFile $out/ldap-server.pem
TLSCertificateKeyFile $out/ldap-server.key
database mdb
suffix "dc=example,dc=org"
rootdn "cn=admin,dc=example,dc=org"
directory $out/db
maxsize 10485760
EOF
slapadd -f slapd.conf -l people.ldif 2> slapadd.err || fail "slapadd: $(cat slapadd.err)"
hold_ports 3
port=${held_ports[0]} dead=${held_ports[1]} tls_port=${held_ports[2]}
slapd -f slapd.conf -h "ldap://127.0.0.1:$port/ ldaps://127.0.0.1:$tls_port/" -d 0 </dev/null >slapd.log 2>&1 &
slapd_pid=$!
wait_listener "$port" || fail "slapd does not listen on $port: $(cat slapd.log)"
wait_listener "$tls_port" || fail "slapd does not listen on $tls_port: $(cat slapd.log)"
url="ldap://127.0.0.1:$port"
base="ou=people,dc=example,dc=org"

configure() { # [Directory] lines (printf format)...
  test_configuration
  printf "[Trace]\nFile=$out/trace.txt\n[Directory]\n$1" > global.cfg
  : > local.cfg
  rm -f trace.txt
}
run() { # ldap_find arguments...
  "$ldap_find" --cert card.pem "$@" > found.txt 2> found.err || fail "ldap_find failed: $(cat found.err)"
}

# ---- The walk over the whole directory ----------------------------------
configure "1=People|$url/|$base|(userCertificate;binary=*)\n"
run
expect "directory: $url/|$base|(userCertificate;binary=*)" found.txt
# What ldapsearch finds, in its order: the values, their thumbprints and
# the chain that the tree must give.
ldapsearch -x -LLL -o ldif-wrap=no -H "$url" -b "$base" '(userCertificate;binary=*)' userCertificate > oracle.ldif
python3 - "$out" "$card_digest" <<'PY' || fail "the walk differs from ldapsearch's"
import base64, hashlib, subprocess, sys
out, card = sys.argv[1], sys.argv[2]
values = [base64.b64decode(line.split(":: ", 1)[1])
          for line in open(out + "/oracle.ldif") if line.lower().startswith("usercertificate")]
def digest(der):
    pub = subprocess.run(["openssl", "x509", "-inform", "DER", "-pubkey", "-noout"], input=der,
                         capture_output=True, check=True).stdout
    parsed = subprocess.run(["openssl", "asn1parse"], input=pub, capture_output=True, check=True).stdout.decode()
    offset = next(int(l.split(":")[0]) for l in parsed.splitlines() if "BIT STRING" in l)
    bits = subprocess.run(["openssl", "asn1parse", "-strparse", str(offset), "-noout", "-out", "/dev/stdout"],
                          input=pub, capture_output=True, check=True).stdout
    return hashlib.sha1(bits).hexdigest().upper()
seen, chain = {card}, []
for der in values:
    d = digest(der)
    if d not in seen:
        seen.add(d)
        chain.append(hashlib.sha1(der).hexdigest().upper())
found = open(out + "/found.txt").read().splitlines()
lengths = [int(l.rsplit(" ", 1)[1]) for l in found if l.startswith("value: ")]
count = [int(l.split()[1]) for l in found if l.startswith("count: ")]
got = [l.rsplit("|", 1)[1] for l in found if l.startswith("chain: ")]
ok = True
def check(what, expected, actual):
    global ok
    if expected != actual:
        print(f"{what}: expected {expected}, found {actual}")
        ok = False
check("values", len(values), len(lengths))
check("value lengths", sorted(len(v) for v in values), sorted(lengths))
check("count", [len(values)], count)
check("end marks", 1, found.count("end"))
check("chain", chain, got)
check("chain length", 3, len(got))
sys.exit(0 if ok else 1)
PY
# The descriptions: names and mail, without objectClass and the binary values.
expect "value: 'cn=Bob Two, sn=Two, mail=bob@example.org' $(stat -c %s bob1.der)" found.txt
grep '^value: ' found.txt | grep -q "objectClass\|userCertificate" && fail "a description lists a left-out attribute: $(cat found.txt)"
expect "Ldap - Connected to 127.0.0.1:$port" trace.txt
expect "Ldap - Added '$url/':'$base'" trace.txt
expect "Ldap - Search base:   '$base'" trace.txt
expect "Ldap - Found 5 entries" trace.txt
expect "references: 0" found.txt

# A second thread that builds the list again while the walk searches waits
# for the walk's end: both directories are searched whole, then the list is
# rebuilt.
configure "1=People|$url/|$base|(userCertificate;binary=*)\n2=Bob|$url/|cn=Bob Two,$base|(cn=*)\n"
run --reload-during-walk
same "walk beside a reload" "count: 5;count: 2;reloaded" "$(grep -E '^(count|reloaded)' found.txt | paste -sd';')"
expect "references: 0" found.txt

# A callback that answers false ends the search at once, also between two
# values of one entry.
configure "1=People|$url/|$base|(userCertificate;binary=*)\n"
run --stop-after 3
same "values until the callback stops" 3 "$(grep -c '^value: ' found.txt)"
expect "count: 3" found.txt
same "end marks" 1 "$(grep -c '^end$' found.txt)"
# Scope 0 searches the base entry alone, which holds no certificate.
run --scope 0
same "a base search of the people folder" "count: 0" "$(grep '^count' found.txt)"

# ---- Several directories ---------------------------------------------------
# 1 no scheme and a filter without '<' (one entry with two values), 2 no
# server listening, 3 "ldaps://", 4 three fields, 5 a key digest, 6 an
# unsupported parameter.
configure "1=Mail|127.0.0.1:$port|$base|(mail=bob@example.org)\n2=Dead|ldap://127.0.0.1:$dead/|$base|(cn=*)\n3=Secure|ldaps://127.0.0.1:$port/|$base|(cn=*)\n4=Short|$url|$base\n5=Digest|LDAP://127.0.0.1:$port/ignored|$base|(description=<publickeydigest>)\n6=Serial|$url|$base|(serialNumber=<cardserialnumber>)\n"
run
python3 - "$out/found.txt" "$port" "$base" <<'PY' || fail "the directory list differs: $(cat "$out/found.txt")"
import sys
lines = open(sys.argv[1]).read().splitlines()
port, base = sys.argv[2], sys.argv[3]
directories = [l for l in lines if l.startswith("directory: ")]
expected = [f"directory: 127.0.0.1:{port}|{base}|(mail=bob@example.org)",
            f"directory: LDAP://127.0.0.1:{port}/ignored|{base}|(description=<publickeydigest>)",
            f"directory: ldap://127.0.0.1:{port}|{base}|(serialNumber=<cardserialnumber>)"]
counts = [l for l in lines if l.startswith("count: ")]
sys.exit(0 if directories == expected and counts == ["count: 2", "count: 1"] and "filter: none" in lines else 1)
PY
expect "filter: (mail=bob@example.org)" found.txt
expect "filter: (description=$card_digest)" found.txt
expect "value: 'cn=Alice Second, sn=Second, mail=alice@example.org, description=$card_digest'" found.txt
expect "Ldap - Failed to open 127.0.0.1:$dead" trace.txt
expect "Ldap - Server 'ldaps://127.0.0.1:$port/' not supported" trace.txt
expect "Ldap - Parameter '<cardserialnumber>' not supported" trace.txt
# ':' without digits takes the default port (whether or not a server
# listens there).
configure "1=NoPort|ldap://127.0.0.1:/|$base|(cn=*)\n"
run --list
grep -Eq "Ldap - (Connected to|Failed to open) 127\.0\.0\.1:389([^0-9]|\$)" trace.txt || fail "no try of port 389: $(cat trace.txt)"

# ---- An empty filter: only the end mark ------------------------------------
configure "1=People|$url/|$base|(cn=*)\n"
"$ldap_find" --cert card.pem --filter "" > found.txt
same "empty filter" "$(printf 'directory: %s/|%s|(cn=*)\nfilter: \nend\ncount: 0' "$url" "$base")" \
  "$(grep -v '^references' found.txt)"

# ---- At most 100 keys ------------------------------------------------------
lines=""
for i in $(seq 1 105); do lines+="k$i=People $i|$url/|$base|(cn=*)\n"; done
configure "$lines"
run --list
same "directories of 105 keys" 100 "$(grep -c '^directory: ' found.txt)"
expect "directory: $url/|$base|(cn=*)" found.txt

# ---- Downloads of an attribute (net_fetch over the same directory) ---------
net_fetch="$build/tools/net_fetch"
configure ""
"$net_fetch" "$url/cn=Carol,$base?userCertificate;binary" carol.got 2> fetch.txt ||
  fail "the LDAP download failed: $(cat fetch.txt)"
cmp -s carol.got carol.der || fail "the LDAP download is not the certificate"
expect "Ldap - Found: 'cn=Carol" fetch.txt
"$net_fetch" "$url/cn=Bob Two,$base?userCertificate;binary" bob.got 2> fetch.txt || fail "$(cat fetch.txt)"
cat bob1.der bob2.der > bob.both
cat bob2.der bob1.der > bob.other
cmp -s bob.got bob.both || cmp -s bob.got bob.other || fail "the download lacks a value of Bob's"
# An entry without the attribute writes nothing.
"$net_fetch" "$url/cn=Dave,$base?mail" none.got 2> fetch.txt && fail "an empty LDAP download succeeded"
[ ! -e none.got ] || fail "an empty LDAP download left a file"
# LDAP over TLS: refused while the server's CA is unknown, read once
# [NetControl] CaFile names it; never a plain connection.
tls_url="ldaps://127.0.0.1:$tls_port/cn=Carol,$base?userCertificate;binary"
"$net_fetch" "$tls_url" tls.got 2> fetch.txt && fail "ldaps was read from a server of an unknown CA"
[ ! -e tls.got ] || fail "a refused ldaps download left a file"
printf '[NetControl]\nCaFile=%s\n' "$out/ldap-ca.pem" >> global.cfg
"$net_fetch" "$tls_url" tls.got 2> fetch.txt || fail "the ldaps download failed: $(cat fetch.txt)"
cmp -s tls.got carol.der || fail "the ldaps download is not the certificate"
expect "Ldap - Connecting over TLS to 127.0.0.1:$tls_port" fetch.txt
grep -q "Ldap - Connected" fetch.txt && fail "ldaps connected in the clear"
"$net_fetch" "ldaps://127.0.0.1:$port/cn=Carol,$base?userCertificate;binary" plain.got 2> fetch.txt &&
  fail "ldaps was read from the plain listener"
[ ! -e plain.got ] || fail "ldaps against the plain listener left a file"

# ---- A library that cannot be loaded ---------------------------------------
configure "1=People|$url/|$base|(cn=*)\n"
printf "[Directory Library]\nName=libldap-missing.so.0\n" >> global.cfg
run
expect "Ldap - Failed to load ldap library" trace.txt
grep -q '^directory: ' found.txt && fail "a directory was listed without the library"

# ---- A stopped directory ---------------------------------------------------
kill "$slapd_pid"
wait "$slapd_pid" 2>/dev/null || true
slapd_pid=""
configure "1=People|$url/|$base|(cn=*)\n"
run
expect "Ldap - Failed to open 127.0.0.1:$port" trace.txt
grep -q '^directory: ' found.txt && fail "a stopped directory was listed"
expect "references: 0" found.txt
echo "ldap-find: ok"
