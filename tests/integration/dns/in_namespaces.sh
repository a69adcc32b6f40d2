#!/bin/sh
# Runs the test program in private mount and network namespaces; where they
# cannot be made here, exits 77, which the test run counts as skipped.
if ! unshare --mount --net true 2>/dev/null; then
  echo "private mount and network namespaces are not available here"
  exit 77
fi
exec unshare --mount --net -- "$@"
