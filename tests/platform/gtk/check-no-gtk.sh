#!/bin/sh
# No deliverable links GTK: only uvngtk.so, which the platform layer loads
# by name when a display is present, may need it.  Usage: check-no-gtk.sh BIN_DIR
set -u
status=0
checked=0
for file in "$1"/*.so; do
  [ -f "$file" ] || continue
  [ "$(basename "$file")" = uvngtk.so ] && continue
  checked=$((checked + 1))
  if readelf -d "$file" | grep NEEDED | grep -Eq 'lib(gtk|gdk)-3'; then
    echo "$file links GTK"
    status=1
  fi
done
[ "$checked" -gt 0 ] || { echo "no deliverable found in $1"; exit 1; }
echo "checked $checked files"
exit $status
