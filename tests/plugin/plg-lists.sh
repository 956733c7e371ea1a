#!/usr/bin/env bash
# The lists and the configuration names as a page meets them, through the
# launcher's stdio host (build/bin/uvn -plugin stdio) driven by
# stdio-driver.py, over a soft token (slot 100) and the simulated CardOS
# card behind a private pcscd and vpcd (slots 1 and 2).  Peers are the
# oracles:
#   - every "Token" line matches pkcs11-tool -L of its slot field by field
#     (label, serial number, manufacturer, model, PIN lengths, flags);
#   - the "Certificate" lines carry the certificates pkcs11-tool reads from
#     the card (openssl x509 -subject -issuer -dates of both the same);
#   - the "Key" lines name the ids and sizes of pkcs11-tool --list-objects
#     --type pubkey (keys 45 RSA-2048 and 46 EC 256 on the card, 01 and 02
#     of make-cert-token.sh on the soft token, whose usage is that of their
#     certificates' keyUsage as openssl shows it);
#   - "TokenData" is the soft token's file and the first 8 bytes of its
#     SHA-1 (openssl dgst), and nothing for a soft token outside the root;
#   - "ConfigGlobal:Dialog:Advanced" 1 lands in the owner-only side file,
#     ApplyConfig hands it to the stub companion program of the install
#     folder and removes it, a second ApplyConfig traces "NOT updated".
# Usage: plg-lists.sh BUILD_DIR SOURCE_DIR card
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh"
launcher="$build/bin/uvn"
driver="$source/tests/plugin/stdio-driver.py"
if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
  echo "the module is instrumented: pkcs11-tool reads the card in the plain tree"
  exit 77
fi
. "${BASH_SOURCE%/*}/stdio-steps.sh"
# enum_items NAME: the list's items, one a line, into $out/NAME.txt.
enum_items() {
  ask "enumproperty $1"
  : > "$out/$1.txt"
  for item in $reply; do
    printf '%s' "$item" | base64 -d >> "$out/$1.txt"
    echo >> "$out/$1.txt"
  done
}

test_configuration
install="$out/install"
mkdir -p "$install"
cp "$source/tests/plugin/apply-companion.sh" "$install/uvnxcmt"
export UVN_CMT_RECORD="$out/companion"
printf "[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n[Install]\nDirectory=%s\n[Trace]\nFile=%s\n[Plugin]\nAllowed=%s,1\n" \
  "$module" "$install" "$out/trace.txt" "$(basename "$launcher")" > "$out/global.cfg"
# One soft token below the soft-token root (the folder of the local
# configuration and "tokens/"), one outside it.
mkdir -p "$out/tokens"
printf '[SoftToken]\n1=%s/tokens/soft.tkn\n2=%s/outside.tkn\n' "$out" "$out" > "$out/local.cfg"
bash "$source/tests/client/make-cert-token.sh" "$out" "$module" 135790 --slot 100
start_card cardos-pkcs15/image.txt
tool -L > "$out/peer-slots.txt" || fail "pkcs11-tool -L failed"
grep -q '(0x64)' "$out/peer-slots.txt" || fail "pkcs11-tool lists no soft token at slot 100"

start_host
enum_items Token
enum_items Certificate
enum_items Key
enum_items Slot
enum_items SlotSoft

# ---- Tokens: pkcs11-tool -L is the oracle ------------------------------------------------
# A card's own label is its "Card Token Label" object (the token
# information's label field holds 32 bytes only): pkcs11-tool reads it too.
for slot in $(sed -n 's/^Slot [0-9]* (0x\([0-9a-f]*\)).*/\1/p' "$out/peer-slots.txt"); do
  tool --slot $((16#$slot)) --read-object --type data --label "Card Token Label" > "$out/label-$((16#$slot)).txt" || true
done
python3 - "$out/peer-slots.txt" "$out/Token.txt" "$out" <<'PY' || fail "the token lines differ from pkcs11-tool -L"
import re, sys
peer, ours = {}, {}
slot = None
for line in open(sys.argv[1]):
    m = re.match(r"Slot \d+ \(0x([0-9a-f]+)\)", line)
    if m:
        slot = int(m.group(1), 16)
        continue
    m = re.match(r"\s+([a-z/ ]+?)\s*: (.*)$", line)
    if m and slot is not None:
        peer.setdefault(slot, {})[m.group(1)] = m.group(2).strip()
peer = {s: f for s, f in peer.items() if "token label" in f}
flag_words = {0x1: "rng", 0x2: "write protected", 0x4: "login required", 0x8: "PIN initialized",
              0x100: "PIN pad present", 0x400: "token initialized"}
bad = 0
for line in open(sys.argv[2]):
    f = line.rstrip("\n").split(";")
    if len(f) != 13:
        print("not 13 fields:", line); bad += 1; continue
    s = int(f[0])
    ours[s] = f
    p = peer.get(s)
    if p is None:
        print("slot", s, "not listed by pkcs11-tool"); bad += 1; continue
    label = p["token label"]
    try:
        label = open("%s/label-%d.txt" % (sys.argv[3], s)).read() or label
    except OSError:
        pass
    checks = [("label", f[1], label),
              ("serial", f[2].replace(" ", ""), p["serial num"]),
              ("manufacturer", f[3], p["token manufacturer"]),
              ("PIN lengths", f[6] + "/" + f[7], p["pin min/max"])]
    # The model is followed by the hardware version.
    if not f[4].startswith(p["token model"]):
        print("slot", s, "model", f[4], "does not begin with", p["token model"]); bad += 1
    flags = int(f[12], 16)
    words = {w for b, w in flag_words.items() if flags & b}
    theirs = {w.strip() for w in p["token flags"].split(",")} & set(flag_words.values())
    checks.append(("flags", sorted(words), sorted(theirs)))
    for what, a, b in checks:
        if a != b:
            print("slot", s, what, repr(a), "!=", repr(b)); bad += 1
    if f[5] != "":
        print("slot", s, "field 5 not empty"); bad += 1
if sorted(ours) != sorted(peer):
    print("token slots", sorted(ours), "!=", sorted(peer)); bad += 1
sys.exit(1 if bad else 0)
PY
for slot in 1 2 100; do
  grep -q "^$slot;" "$out/Token.txt" || fail "no token line of slot $slot"
done
same "soft tokens" "100 101" "$(cut -d';' -f1 "$out/SlotSoft.txt" | paste -sd' ')"
grep -q '^1;' "$out/Slot.txt" || fail "the slot list lacks the card's slot"

# ---- Certificates: the card's, as pkcs11-tool reads them -----------------------------------
: > "$out/peer-certs.txt"
for slot in 1 100; do
  for id in $(tool --slot $slot --list-objects --type cert | sed -n 's/^ *ID: *//p' | sort -u); do
    tool --slot $slot --read-object --type cert --id "$id" > "$out/cert-$slot-$id.der" ||
      fail "pkcs11-tool cannot read certificate $id of slot $slot"
    openssl x509 -inform DER -in "$out/cert-$slot-$id.der" -noout -subject -issuer -dates >> "$out/peer-certs.txt"
  done
done
grep -q 'CardOS' "$out/peer-certs.txt" || fail "pkcs11-tool finds no certificate on the card"
: > "$out/our-certs.txt"
while IFS= read -r line; do
  printf '%s' "${line##*;}" | base64 -d > "$out/line.der" || fail "a certificate line ends in no Base64: $line"
  openssl x509 -inform DER -in "$out/line.der" -noout -subject -issuer -dates >> "$out/our-certs.txt"
  subject_cn=$(openssl x509 -inform DER -in "$out/line.der" -noout -subject -nameopt multiline | sed -n 's/^ *commonName *= *//p')
  [ -z "$subject_cn" ] || printf '%s' "$(cut -d';' -f5 <<<"$line")" | grep -qF -- "$subject_cn" ||
    fail "the subject field does not name $subject_cn: $line"
done < "$out/Certificate.txt"
same "certificates" "$(paste -sd'|' "$out/peer-certs.txt" | tr '|' '\n' | paste - - - - | sort)" \
  "$(paste -sd'|' "$out/our-certs.txt" | tr '|' '\n' | paste - - - - | sort)"
# LoadContent reads every token and builds the extended list: the same
# certificates, each line with the extended fields before its Base64.
invoke LoadContent
same "LoadContent" 0 "$reply"
enum_items CertificateEx
same "extended certificates" "$(sed 's/.*;//' "$out/Certificate.txt" | sort)" "$(sed 's/.*;//' "$out/CertificateEx.txt" | sort)"
[ "$(head -1 "$out/CertificateEx.txt" | tr -cd ';' | wc -c)" -gt "$(head -1 "$out/Certificate.txt" | tr -cd ';' | wc -c)" ] ||
  fail "the extended lines hold no more fields"

# ---- Keys: ids and sizes of pkcs11-tool --list-objects --type pubkey ------------------------
: > "$out/peer-keys.txt"
for slot in $(cut -d';' -f1 "$out/Token.txt"); do
  tool --slot "$slot" --list-objects --type pubkey | awk -v slot="$slot" '
    /^Public Key Object/ { bits = ""; for (i = 1; i <= NF; i++) if ($(i+1) == "bits") bits = $i }
    /^ *ID:/ { print slot ";" toupper($2) ";" bits }' >> "$out/peer-keys.txt"
done
same "keys" "$(sort "$out/peer-keys.txt")" "$(awk -F';' '{ print $1 ";" $3 ";" $7 }' "$out/Key.txt" | sort)"
grep -q ';45;.*;rsa;[0-9]*;2048;' "$out/Key.txt" || fail "no RSA-2048 key 45: $(cat "$out/Key.txt")"
grep -q ';46;.*;ecc;[0-9]*;256;' "$out/Key.txt" || fail "no EC 256 key 46: $(cat "$out/Key.txt")"
# The usage: the certificate's keyUsage when the key has one with its id
# (the soft token's), else inferred from the key (verify only: 64).
usage_bits() { # certificate (PEM)
  openssl x509 -in "$1" -noout -ext keyUsage | tail -n +2 | tr ',' '\n' | sed 's/^ *//' | awk '
    /^Digital Signature/ { u += 128 } /^Non Repudiation/ { u += 64 } /^Key Encipherment/ { u += 32 }
    /^Data Encipherment/ { u += 16 } /^Key Agreement/ { u += 8 } /^Certificate Sign/ { u += 4 }
    /^CRL Sign/ { u += 2 } END { print u + 0 }'
}
same "usage of key 01" "$(usage_bits "$out/rsa.pem")" "$(awk -F';' '$1 == 100 && $3 == "01" { print $6 }' "$out/Key.txt")"
same "usage of key 02" "$(usage_bits "$out/ec.pem")" "$(awk -F';' '$1 == 100 && $3 == "02" { print $6 }' "$out/Key.txt")"
same "usage of the card's key 45" 64 "$(awk -F';' '$3 == "45" { print $6 }' "$out/Key.txt")"

# ---- The active soft token's file --------------------------------------------------------
set_prop ActiveSlot 100
get_prop TokenPath
same "TokenPath" "$out/tokens/soft.tkn" "$reply"
get_prop TokenData
same "TokenData's file" "$(base64 -w0 "$out/tokens/soft.tkn")" "${reply%;*}"
same "TokenData's identifier" "$(openssl dgst -sha1 -binary "$out/tokens/soft.tkn" | head -c 8 | od -An -tx1 | tr -d ' \n' | tr a-f A-F)" \
  "${reply##*;}"
set_prop ActiveSlot 101
get_prop TokenData
same "TokenData of a soft token outside the root" "" "$reply"
expect "Plg - Bad soft token file location" "$out/trace.txt"

# ---- The global configuration through the side file and the companion -------------------
side="$out/local.cfg.g"
set_prop ConfigGlobal:Dialog:Advanced 1
[ -f "$side" ] || fail "the global write made no side file"
same "side file mode" 600 "$(stat -c %a "$side")"
grep -q 'Advanced' "$out/global.cfg" && fail "the page wrote the global configuration itself"
invoke ApplyConfig
same "ApplyConfig" 0 "$reply"
same "companion's command line" "-applyconfig dual $side" "$(paste -sd' ' "$out/companion.argv")"
grep -qx 'Advanced=1' "$out/companion.side" || fail "the companion saw no Advanced=1: $(cat "$out/companion.side")"
grep -qx '\[Dialog\]' "$out/companion.side" || fail "the companion saw no [Dialog]"
[ -e "$side" ] && fail "the side file is left after ApplyConfig"
rm -f "$out/companion.argv"
invoke ApplyConfig
same "second ApplyConfig" 0 "$reply"
[ -e "$out/companion.argv" ] && fail "a second ApplyConfig started the companion again"
stop_host
expect "Plg - Global configuration NOT updated" "$out/trace.txt"
echo "plg-lists: all checks passed"
