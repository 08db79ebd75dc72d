# Sourced by the scripts: starts Xvfb on a free display and exports DISPLAY; the
# server is stopped when the calling script exits.
start_xvfb() {
  # Xvfb picks the display itself: a display number that looks free here may be taken
  # through the abstract socket namespace, which a chroot shares with its host.
  local numberFile
  numberFile="$(mktemp)"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -noreset -nolisten tcp 3>"$numberFile" >/dev/null 2>&1 &
  XVFB_PID=$!
  trap 'kill $XVFB_PID 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    if [ -s "$numberFile" ] && kill -0 "$XVFB_PID" 2>/dev/null; then
      export DISPLAY=":$(tr -d '[:space:]' < "$numberFile")"
      rm -f "$numberFile"
      xdpyinfo >/dev/null 2>&1 && return 0
      break
    fi
    kill -0 "$XVFB_PID" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$numberFile"
  echo "Xvfb did not start" >&2
  return 1
}
