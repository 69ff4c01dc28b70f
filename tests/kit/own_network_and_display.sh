#!/usr/bin/env bash
# Runs one test with a network and a display of its own, so that tests with the
# real engine run side by side: a private network namespace with its loopback
# up (the engine's port 9000 and the test's servers meet no other test's), and
# a private Xvfb with openbox (real input and the keyboard focus meet no other
# test's windows).
#
# As root the namespace is a plain network namespace. As another user it lies
# in a user namespace that maps that user to itself; the capabilities that the
# namespace gives are dropped before the test starts, so the test runs as that
# user with the engine's sandbox on. Where the system allows neither, the test
# runs in the shared network and on the given display, holding the kit's turn
# for port 9000 throughout, as tests did before.
#
# Usage: own_network_and_display.sh SOURCE_DIR COMMAND [ARGS...]
set -uo pipefail
root=$1
shift

if [[ ${KARVESTA_TEST_NETWORK:-} != own-inside ]]; then
  if ((EUID == 0)); then
    ns=(unshare --net)
  else
    ns=(unshare --map-current-user --net --keep-caps)
  fi
  if "${ns[@]}" true 2>/dev/null; then
    KARVESTA_TEST_NETWORK=own-inside exec "${ns[@]}" -- bash "$0" "$root" "$@"
  fi
  # The kit's own turn for port 9000 (the same lock file), held here for the
  # whole test: it keeps the display's focus as well.
  echo "own_network_and_display: no network namespace of its own here: the test waits for its turn" >&2
  KARVESTA_TEST_NETWORK=turn-held exec flock "${TMPDIR:-/tmp}/karvesta-port9000.lock" "$@"
fi

ip link set lo up || exit 1
drop=()
if ((EUID != 0)); then
  drop=(setpriv --inh-caps=-all --ambient-caps=-all --)
fi
# shellcheck source=../../scripts/xvfb.sh
source "$root/scripts/xvfb.sh"
unset DISPLAY
xvfb_start || exit 1
xvfb_start_wm
# The kit takes no machine-wide turn for the port: this network is the test's alone.
export KARVESTA_TEST_NETWORK=own
"${drop[@]}" "$@"
status=$?
xvfb_stop
exit $status
