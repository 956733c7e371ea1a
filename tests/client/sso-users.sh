#!/usr/bin/env bash
# Single sign-on that another local user cannot block.  Two users are made
# here (and removed at the end): the user who signs, and an intruder who
# first creates files, open to everyone, under every name the user's server
# would take in the shared memory folder - the server's id area, its lock
# and its stop event - and the folder of the user's objects there.  The
# user's `uvn -ssoserver` still starts, program A logs in to a soft token
# through it and program B signs without a PIN (openssl verifies); once
# with no runtime folder (the objects go to the user's cache folder) and
# once with the user's own XDG_RUNTIME_DIR.
# Usage: sso-users.sh BUILD_DIR SOURCE_DIR soft
set -euo pipefail
. "${BASH_SOURCE%/*}/client-run.sh"
client="$build/tools/sso_client"
launcher="$build/bin/uvn"
if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
  echo "the module is instrumented: pkcs11-tool cannot make the token under the sanitizer runtime"
  exit 77
fi
if [ "$(id -u)" != 0 ]; then
  echo "SKIPPED: making a second and a third user needs root (useradd)"
  exit 77
fi
user="uvns$$"
intruder="uvni$$"
home="$out/home"
made_users=""
sso_pid=""
a_pid=""
squats=()
finish() {
  for pid in $a_pid $sso_pid; do
    kill -9 "$pid" 2>/dev/null || true
  done
  exec 8>&- 2>/dev/null || true
  for path in "${squats[@]}"; do
    rm -rf "$path"
  done
  for name in $made_users; do
    userdel "$name" >/dev/null 2>&1 || true
  done
  cleanup
}
trap finish EXIT
chmod 755 "$out"
for name in "$user" "$intruder"; do
  if ! useradd -M -N -d "$home-$name" -s /usr/sbin/nologin "$name" >"$out/useradd.txt" 2>&1; then
    echo "SKIPPED: useradd is not allowed here: $(cat "$out/useradd.txt")"
    exit 77
  fi
  made_users="$made_users $name"
done
uid=$(id -u "$user")
home="$home-$user"
mkdir -m 700 "$home"
chown "$user" "$home"
# Runs a command as the user, with the user's own home and configuration.
as_user() {
  setpriv --reuid="$uid" --regid="$(id -g "$user")" --clear-groups -- \
    env HOME="$home" XDG_CACHE_HOME="$home/cache" UVN_CONFIG_GLOBAL="$home/global.cfg" \
    uvnconfiglocal="$home/local.cfg" "$@"
}
# The same in place of the calling (sub)shell, so that "as_user_exec ... &"
# leaves the program's own process id in $!.
as_user_exec() {
  exec setpriv --reuid="$uid" --regid="$(id -g "$user")" --clear-groups -- \
    env HOME="$home" XDG_CACHE_HOME="$home/cache" UVN_CONFIG_GLOBAL="$home/global.cfg" \
    uvnconfiglocal="$home/local.cfg" "$@"
}
as_intruder() {
  setpriv --reuid="$(id -u "$intruder")" --regid="$(id -g "$intruder")" --clear-groups -- "$@"
}
await() { # text, file
  for _ in $(seq 1 100); do
    grep -qF -- "$1" "$2" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "missing in $2: $1 $(cat "$2" 2>/dev/null)"
}

prefix="ssousers$$"
shared="${prefix}uvn0"
server="${shared}-Vexlo%20SSO%20Server"
# The intruder's files: the names in the shared memory folder, and the
# folder of the user's objects there with the same names inside.
as_intruder mkdir -m 777 "/dev/shm/uvn-$uid"
squats+=("/dev/shm/uvn-$uid")
for folder in /dev/shm "/dev/shm/uvn-$uid"; do
  for name in "uvn-map.$uid.${shared}-64-0-ServerID" "uvn-ssolock.$uid.$server" "uvn-event.$uid.$server"; do
    as_intruder sh -c 'umask 0; : > "$1"' sh "$folder/$name"
    [ "$folder" = /dev/shm ] && squats+=("$folder/$name")
  done
done

mkdir -p "$home/install"
: > "$home/install/uvnxsso.so"
printf '[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Install]\nDirectory=%s\n[SingleSignOn]\nSharedPrefix=%s\n[Trace]\nFile=%s\n' \
  "$module" "$home/install" "$prefix" "$home/trace.txt" > "$home/global.cfg"
printf '[SoftToken]\n1=%s\n' "$home/sso.tkn" > "$home/local.cfg"
: > "$home/server.cfg"
chown -R "$user" "$home"
as_user pkcs11-tool --module "$module" --login --pin 135790 --keypairgen --key-type rsa:2048 --id 01 \
  --label "sso rsa" >/dev/null 2>&1 || fail "no key pair on the soft token"
as_user p11tool --provider "$module" --export "pkcs11:id=%01;type=public" --outfile "$home/public.pem" \
  >"$out/p11tool.txt" 2>&1 || fail "the public key cannot be read: $(cat "$out/p11tool.txt")"
head -c 2048 /dev/urandom > "$home/data.bin"
chown "$user" "$home/data.bin"

# One round: the server comes up with its objects in the folder, A logs in
# and B signs through it, then the server stops.
sign_round() { # objects folder, environment assignments...
  local objects=$1
  shift
  as_user_exec env "$@" uvnconfiglocal="$home/server.cfg" "$launcher" -ssoserver > "$out/sso.txt" 2>&1 &
  sso_pid=$!
  local area="$objects/uvn-map.$uid.${shared}-64-${sso_pid}-FileMap"
  for _ in $(seq 1 100); do
    [ -e "$area" ] && break
    kill -0 "$sso_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -e "$area" ] || fail "the server did not come up with its objects in $objects: $(grep -h 'SSO server' "$home/trace.txt" || true)"
  rm -f "$out/a-in"
  mkfifo "$out/a-in"
  chown "$user" "$out/a-in"
  as_user_exec env "$@" "$client" login "sso" 135790 < "$out/a-in" > "$out/a.txt" 2>&1 &
  a_pid=$!
  exec 8>"$out/a-in"
  await "logged in" "$out/a.txt"
  expect "send=1" "$out/a.txt"
  rm -f "$home/data.sig"
  as_user env "$@" "$client" sign "sso" "$home/data.bin" "$home/data.sig" > "$out/b.txt" 2>&1 \
    || fail "B did not sign: $(cat "$out/b.txt")"
  expect "send=1" "$out/b.txt"
  openssl dgst -sha256 -verify "$home/public.pem" -signature "$home/data.sig" "$home/data.bin" > "$out/verify.txt" 2>&1 \
    || fail "openssl does not verify B's signature: $(cat "$out/verify.txt")"
  # A waits for slot events until its input closes: it is ended here.
  exec 8>&-
  kill "$a_pid"
  wait "$a_pid" 2>/dev/null || true
  a_pid=""
  as_user env "$@" "$launcher" -ssoserver stop
  wait "$sso_pid" 2>/dev/null || true
  sso_pid=""
  [ -z "$(ls -A "$objects" | grep -F "$shared" || true)" ] || fail "objects left in $objects: $(ls "$objects")"
}

boot=$(cat /proc/sys/kernel/random/boot_id)
sign_round "$home/.cache/uvn-objects.$boot" XDG_RUNTIME_DIR=
echo "without a runtime folder: the server started beside the intruder's names, B signed ($(cat "$out/verify.txt"))"
mkdir -m 700 "$home/run"
chown "$user" "$home/run"
sign_round "$home/run/uvn" XDG_RUNTIME_DIR="$home/run"
echo "with the user's runtime folder: the server started, B signed ($(cat "$out/verify.txt"))"
# The intruder's files are as they were, none of them taken as the user's.
for path in "${squats[@]}"; do
  [ "$(stat -c %U "$path")" = "$intruder" ] || fail "$path is no longer the intruder's"
done
[ "$(find "/dev/shm/uvn-$uid" -type f | wc -l)" = 3 ] || fail "the intruder's folder changed: $(ls -l "/dev/shm/uvn-$uid")"
