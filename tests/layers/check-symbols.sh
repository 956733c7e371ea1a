#!/bin/sh
# The client library and every deliverable but the PKCS#11 module reach the
# module only by loading uvnp11.so: none of them may define or call a symbol
# of its core (CryptoKi).  Usage: check-symbols.sh BIN_DIR CLIENT_LIBRARY
set -u
bin=$1
client=$2
status=0
checked=0
for file in "$client" "$bin"/*; do
  [ -f "$file" ] || continue
  case "$(basename "$file")" in
    uvnp11.so) continue ;;
  esac
  checked=$((checked + 1))
  if nm -C "$file" 2>/dev/null | grep -q 'CryptoKi'; then
    echo "$file holds CryptoKi symbols:"
    nm -C "$file" | grep 'CryptoKi' | head -5
    status=1
  fi
done
# The module itself must hold them, or the check proves nothing.
if ! nm -C "$bin/uvnp11.so" | grep -q 'CryptoKi::Global'; then
  echo "uvnp11.so has no CryptoKi symbols: the check reads the wrong files"
  status=1
fi
echo "checked $checked files"
exit $status
