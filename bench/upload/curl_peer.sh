#!/usr/bin/env bash
# curl sending a meeting's pieces the way the upload road does: for each piece the upload link,
# the PUT of the file to it with exactly the link's headers, and the confirm, each with the device
# API's headers. Two curl runs, each on one kept-alive connection: the link requests, then every
# PUT followed by its confirm.
#   UPLOAD_TOKEN=... curl_peer.sh API_BASE MEETING_ID MANIFEST WORK_DIR [CA_FILE]
# API_BASE ends in "/api/device/v1/"; each MANIFEST line is "track n path bytes sha256"; CA_FILE,
# when given, is the certificate bundle an https server is trusted with.
# Prints "wall_ms cpu_ms start_cpu_ms": the wall time of the road and the CPU time of its curl
# processes, then the CPU time of two runs of curl that move nothing: what starting curl twice
# costs.
set -euo pipefail
api=$1 meeting=$2 manifest=$3 work=$4 ca_file=${5:-}
umask 077
# Nothing here forks but curl (no command substitution, no pipe), so the shell's account of its
# children is curl's alone.
export TZ=UTC0
printf -v device_time '%(%Y-%m-%dT%H:%M:%S)T.000Z' -1
pieces_url="${api}meetings/${meeting}/pieces"

# The children's user + system time so far in whole ms, into $1. `times` prints "0m0.123s" each,
# and runs in this shell because its output is redirected, not piped.
children_cpu() {
  times >"$work/times"
  local _ user sys
  { read -r _ _; read -r user sys; } <"$work/times"
  printf -v "$1" '%s' "$user $sys"
}
# Microseconds since the epoch, into $1.
now_us() { local t=$EPOCHREALTIME; printf -v "$1" '%s' "${t/./}"; }

# The device API's own headers; the token goes through a config file, never the command line.
api_headers() {
  [[ -z $ca_file ]] || printf 'cacert = "%s"\n' "$ca_file"
  printf 'header = "Authorization: Bearer %s"\nheader = "x-device-time: %s"\n' "$UPLOAD_TOKEN" "$device_time"
  printf 'header = "x-app-version: bench"\nheader = "Content-Type: application/json"\n'
  printf 'header = "Accept:"\nheader = "Expect:"\n'
}
# curl takes a "next" between transfers, none after the last.
drop_last_next() { local lines; mapfile -t lines <"$1"; printf '%s\n' "${lines[@]:0:${#lines[@]}-1}" >"$1"; }

curl -sS -o /dev/null file:///dev/null
curl -sS -o /dev/null file:///dev/null
children_cpu idle_cpu

now_us start
: >"$work/links.curl"
while read -r track n path bytes sha; do
  {
    printf 'url = "%s/upload-url"\n' "$pieces_url"
    api_headers
    printf 'data-raw = "{\\"track\\":\\"%s\\",\\"n\\":%s,\\"bytes\\":%s,\\"sha256\\":\\"%s\\",' \
      "$track" "$n" "$bytes" "$sha"
    printf '\\"startOffsetMs\\":0,\\"durationMs\\":600000}"\n'
    printf 'output = "%s/link-%s-%s.json"\nwrite-out = "%%{http_code}\\n"\nnext\n' "$work" "$track" "$n"
  } >>"$work/links.curl"
done <"$manifest"
drop_last_next "$work/links.curl"
curl -sS -K "$work/links.curl" >"$work/links.status"

: >"$work/put.curl"
while read -r track n path bytes sha; do
  read -r -d '' link <"$work/link-$track-$n.json" || true
  [[ $link =~ \"url\":\"([^\"]*)\" ]] || { echo "no link for $track $n: $link" >&2; exit 1; }
  url=${BASH_REMATCH[1]}
  [[ $link =~ \"headers\":\{([^\}]*)\} ]] || { echo "no headers for $track $n" >&2; exit 1; }
  headers=${BASH_REMATCH[1]}
  {
    printf 'url = "%s"\nupload-file = "%s"\n' "$url" "$path"
    [[ -z $ca_file ]] || printf 'cacert = "%s"\n' "$ca_file"
    while [[ $headers =~ \"([^\"]*)\":\"([^\"]*)\"(.*) ]]; do
      printf 'header = "%s: %s"\n' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
      headers=${BASH_REMATCH[3]}
    done
    printf 'header = "Accept:"\nheader = "Expect:"\noutput = "/dev/null"\nwrite-out = "%%{http_code}\\n"\nnext\n'
    printf 'url = "%s/confirm"\n' "$pieces_url"
    api_headers
    printf 'data-raw = "{\\"track\\":\\"%s\\",\\"n\\":%s}"\n' "$track" "$n"
    printf 'output = "/dev/null"\nwrite-out = "%%{http_code}\\n"\nnext\n'
  } >>"$work/put.curl"
done <"$manifest"
drop_last_next "$work/put.curl"
curl -sS -K "$work/put.curl" >"$work/put.status"
now_us end
children_cpu cpu

while read -r status; do
  [[ $status == 2* ]] || { echo "curl got an answer outside 2xx: $status" >&2; exit 1; }
done < <(cat "$work/links.status" "$work/put.status")
ms() { local t=${1%s}; local s=${t#*m}; echo $(( ${t%%m*} * 60000 + 10#${s%.*} * 1000 + 10#${s#*.} )); }
read -r idle_user idle_sys <<<"$idle_cpu"
read -r user sys <<<"$cpu"
idle_ms=$(( $(ms "$idle_user") + $(ms "$idle_sys") ))
echo "$(( (end - start) / 1000 )) $(( $(ms "$user") + $(ms "$sys") - idle_ms )) $idle_ms"
