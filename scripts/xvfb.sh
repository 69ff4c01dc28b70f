# Sourced by the run and test scripts: a private virtual display when there is none.
# xvfb_start sets DISPLAY and XVFB_PID; xvfb_stop ends only what xvfb_start began.

XVFB_PID=
XVFB_WM_PID=

xvfb_start() {
  local n
  for n in $(seq 90 199); do
    [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]] && continue
    # shellcheck disable=SC2086 # XVFB_ARGS: extra arguments, split on spaces
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp ${XVFB_ARGS:-} >/dev/null 2>&1 &
    XVFB_PID=$!
    # The socket appears once the server accepts clients; a lost race for the number ends the server.
    local i
    for i in $(seq 100); do
      kill -0 "$XVFB_PID" 2>/dev/null || break
      if [[ -S /tmp/.X11-unix/X$n ]] && DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then
        # The display is ours only when its lock names our server: one started at
        # the same moment may have won the number, and its display goes with it.
        [[ $(tr -d ' \n' <"/tmp/.X$n-lock" 2>/dev/null) == "$XVFB_PID" ]] || break
        export DISPLAY=":$n"
        return 0
      fi
      sleep 0.1
    done
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=
  done
  echo "no free display number for Xvfb" >&2
  return 1
}

# A small window manager: activation and stacking need one. It is ready once it has
# started whole (key bindings taken, windows already there managed), when openbox runs
# its --startup command; it claims the screen earlier, while it still loads its theme,
# which on a loaded machine can take seconds. Said on standard error when it never gets
# there; the caller goes on either way.
xvfb_start_wm() {
  command -v openbox >/dev/null || return 0
  local ready
  ready=$(mktemp -u "${TMPDIR:-/tmp}/karvesta-wm-ready.XXXXXX")
  openbox --sm-disable --startup "touch '$ready'" >/dev/null 2>&1 &
  XVFB_WM_PID=$!
  local i
  for i in $(seq 1800); do
    if [[ -e $ready ]]; then
      rm -f "$ready"
      # The first key sent through XTEST while it runs changes the key map it sees: it
      # reloads its key bindings then and may miss the combination that caused it (a
      # test's first Alt+F4). One key sent now makes that change before any test's.
      xdotool key shift >/dev/null 2>&1 || true
      return 0
    fi
    kill -0 "$XVFB_WM_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "openbox did not finish starting on $DISPLAY" >&2
  return 0
}

xvfb_stop() {
  local pid
  for pid in $XVFB_WM_PID $XVFB_PID; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  XVFB_PID= XVFB_WM_PID=
}
