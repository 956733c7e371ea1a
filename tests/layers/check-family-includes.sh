#!/bin/sh
# The folders of the card layers: a card family's folder (pkcs11/cards/<f>/)
# sees the card base and its own folder, never another family's folder; a
# profile layout's folder (pkcs11/profiles/<l>/) likewise never another
# layout's; a simulator personality's folder (tests/cardsim/<f>/) never
# another personality's.  A family whose driver derives from another
# family's names the pair in DERIVED, as "<folder>:<base folder>" (say
# "pkcs11/cards/cryptoflex:pkcs11/cards/acs").
# Usage: check-family-includes.sh SOURCE_DIR
set -u
src=$1
DERIVED="pkcs11/cards/cryptoflex:pkcs11/cards/acs pkcs11/cards/bull:pkcs11/cards/cryptoflex pkcs11/cards/egate:pkcs11/cards/cryptoflex pkcs11/cards/taglio:pkcs11/cards/jcop tests/cardsim/taglio:tests/cardsim/jcop pkcs11/cards/fineid:pkcs11/cards/setcos tests/cardsim/fineid:tests/cardsim/setcos"
status=0
checked=0
# check FOLDER PREFIX: the family folders below FOLDER, whose headers are
# included as PREFIX<family>/...
check() {
  parent=$1
  prefix=$2
  for dir in "$src/$parent"/*/; do
    [ -d "$dir" ] || continue
    family=$(basename "$dir")
    case "$family" in support|server|modules) continue ;; esac
    for file in $(find "$dir" -name '*.cpp' -o -name '*.h'); do
      checked=$((checked + 1))
      for target in $(sed -n "s|^#include \"$prefix\([^/\"]*\)/.*|\1|p" "$file"); do
        case "$target" in "$family"|support|server|modules) continue ;; esac
        case " $DERIVED " in *" $parent/$family:$parent/$target "*) continue ;; esac
        echo "${file#"$src"/}: $parent/$family may not include from $parent/$target"
        status=1
      done
    done
  done
}
check pkcs11/cards pkcs11/cards/
check pkcs11/profiles pkcs11/profiles/
check tests/cardsim cardsim/
if [ "$checked" -eq 0 ]; then
  echo "no family folder found below $src: the check reads the wrong tree"
  status=1
fi
echo "checked $checked files"
exit $status
