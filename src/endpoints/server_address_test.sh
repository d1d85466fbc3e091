#!/bin/bash
# The built-in server address by kind of build: the devserver only where tests run, https for any
# build a user may run, and a configuration that would break that refused.
# usage: server_address_test.sh <cmake> <server_address.cmake>
set -uo pipefail
cmake=$1
rule=$2
failed=0
check() {  # want ("refused" or the address), then the -D definitions
  local want=$1
  shift
  local out got
  if out=$("$cmake" "$@" -P "$rule" 2>&1); then
    got=$(sed -n 's/^-- server address: //p' <<<"$out")
  else
    got=refused
  fi
  if [ "$got" != "$want" ]; then
    echo "FAILED: $* gave \"$got\", want \"$want\""
    failed=1
  fi
}
check "http://127.0.0.1:47800/" -DBUILD_TYPE=Debug
check "http://127.0.0.1:47800/" -DBUILD_TYPE=RelWithDebInfo -DSANITIZE=thread
check "http://127.0.0.1:47800/" -DBUILD_TYPE=RelWithDebInfo -DFUZZ=ON
check "https://velmor.app/" -DBUILD_TYPE=RelWithDebInfo
check "https://velmor.app/" -DBUILD_TYPE=Release
check "https://velmor.app/" -DBUILD_TYPE=
check "https://app.example.test/velmor" -DBUILD_TYPE=Release -DADDRESS=https://app.example.test/velmor
check refused -DBUILD_TYPE=RelWithDebInfo -DADDRESS=http://127.0.0.1:47800/
check refused -DBUILD_TYPE=Release -DADDRESS=HTTP://velmor.app/
check refused -DBUILD_TYPE=Release -DADDRESS=https://
check refused -DBUILD_TYPE=Release "-DADDRESS= https://velmor.app/"
check "http://127.0.0.1:9/" -DBUILD_TYPE=Debug -DADDRESS=http://127.0.0.1:9/
[ $failed = 0 ] && echo "server address rule holds"
exit $failed
