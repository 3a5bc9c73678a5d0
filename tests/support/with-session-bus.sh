#!/bin/sh
# A private session bus and a fresh HOME with no unlocked keyring: the Secret Service can be
# started on demand but has no collection to keep anything in, as on a headless machine.
exec "$(dirname "$0")/with-keyring.sh" --no-keyring "$@"
