# Sourced by the scripts that drive the launcher's stdio host (build/bin/uvn
# -plugin stdio) one request at a time through stdio-driver.py in a
# coprocess; needs launcher, driver and out set, and fail.

# The host, served by the driver in a coprocess.  A request is one
# command; written values and read results travel in Base64.  The
# coprocess does not keep the simulator's input (descriptor 7 of
# start_card): a failing check must let stop_card end the simulator, not
# wait for a host that waits for the next request.
start_host() {
  coproc HOST { exec 7>&-; python3 "$driver" --lines -- "$launcher" -plugin stdio 2>"$out/driver.txt"; }
}
ask() { # request; the reply without the request and its ';'
  echo "$1" >&"${HOST[1]}"
  IFS= read -r -t 60 reply <&"${HOST[0]}" || { echo "no reply to: $1" >&2; cat "$out/driver.txt" >&2; exit 1; }
  reply=${reply#"$1"}
  reply=${reply# }
  reply=${reply%;}
}
set_prop() { # name value
  ask "setproperty $1 $(printf '%s' "$2" | base64 -w0)"
}
get_prop() { # name; the value ("" for none)
  ask "getproperty $1"
  reply=$(printf '%s' "$reply" | base64 -d)
}
invoke() { # method; its result
  ask "invoke $1"
}
stop_host() {
  exec {HOST[1]}>&-
  wait "$HOST_PID" || fail "the driver or the host failed: $(cat "$out/driver.txt")"
}
