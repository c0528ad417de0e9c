#!/usr/bin/env bash
# A CUPS scheduler of the tests' own, configuration, state and socket in DIR.
#
#   private-cupsd.sh start DIR [QUEUE...]  prints its socket; the QUEUEs (to /dev/null)
#                                          are in printers.conf before it starts
#   private-cupsd.sh stop DIR [KILL]       returns once it is gone; KILL, where DIR
#                                          goes next, spares its second of shutting down
#
# PRIVATE_CUPSD_PORT=N: it listens on 127.0.0.1:N too, TLS with a certificate
# of its own making; "any": on a port nothing listens on, in DIR/port.
# PRIVATE_CUPSD_KIND:
#   refusing        it refuses every request, as a locked-down scheduler does
#   authenticating  it lists queues only to root and nobody, who must show who they are
#   no-credentials  it makes no certificate: its TLS handshakes fail
#   across          (root only) in a network namespace of its own, on 198.51.100.1:631
#                   too, where no client is on loopback: it shares its queues, over
#                   TLS alone; where a veth pair can be made, on [fe80::1%v0]:8631
#                   too (DIR/link-local). Programs get there through
#                   nsenter --net=/proc/PID/ns/net, PID in DIR/cupsd.pid.
# Should the process that started it (PRIVATE_CUPSD_OWNER, by default this
# script's parent) end without stopping it, it is stopped and DIR removed.
set -eu

usage="usage: private-cupsd.sh start DIR [QUEUE...] | stop DIR [KILL]"
command=${1:?$usage} dir=${2:?$usage}
shift 2
cupsd=$(command -v cupsd || echo /usr/sbin/cupsd)
here=$(cd "$(dirname "$0")" && pwd)

start() {
  mkdir -p "$dir"/{spool,cache,state,log,tmp,ppd}
  kind=${PRIVATE_CUPSD_KIND:-open} namespace=() port=${PRIVATE_CUPSD_PORT:-}
  while [ "$port" = any ]; do  # below the kernel's ephemeral ports
    candidate=$((20000 + RANDOM % 12000))
    (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null || { port=$candidate && echo "$port" >"$dir/port"; }
  done
  # cupsd makes its own certificate only where its keychain folder exists.
  [ -z "$port" ] && [ "$kind" != across ] || [ "$kind" = no-credentials ] || mkdir -p "$dir/ssl"
  setup='ip link set lo up && ip address add 198.51.100.1/32 dev lo || exit 1
    { ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up &&
      ip -6 address add fe80::1/64 dev v0 nodad && : > "$0/link-local"; } 2>/dev/null; exec "$@"'
  [ "$kind" != across ] || namespace=(unshare --net sh -c "$setup" "$dir")
  cat > "$dir/cupsd.conf" <<CONF
Listen $dir/cups.sock
$( [ -n "$port" ] && echo "Listen 127.0.0.1:$port" )
$( [ "$kind" = across ] && printf 'Listen 198.51.100.1:631\nListen [fe80::1%%v0]:8631\n' )
LogLevel warn
Browsing No
DefaultShared $( [ "$kind" = across ] && echo Yes || echo No )
<Location />
  Order allow,deny
  Allow all
$( [ "$kind" = refusing ] && printf "  AuthType Basic\n  Require user nobody-at-all\n" )
$( [ "$kind" = across ] && echo "  Encryption Required" )
</Location>
$( [ "$kind" = authenticating ] && echo "DefaultAuthType Basic" )
<Policy default>
$( [ "$kind" = authenticating ] &&
   printf '  <Limit CUPS-Get-Printers>\n    AuthType Default\n    Require user @SYSTEM nobody\n    Order deny,allow\n  </Limit>\n' )
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
  cat > "$dir/cups-files.conf" <<CONF
ServerRoot $dir
ServerKeychain $dir/ssl
RequestRoot $dir/spool
CacheDir $dir/cache
StateDir $dir/state
TempDir $dir/tmp
ErrorLog $dir/log/error_log
AccessLog $dir/log/access_log
FileDevice Yes
SystemGroup root
CONF
  [ $# = 0 ] || printf '<Printer %s>\nDeviceURI file:///dev/null\nState Idle\nAccepting Yes\n</Printer>\n' "$@" \
    >"$dir/printers.conf"
  setsid "${namespace[@]}" "$cupsd" -f -c "$dir/cupsd.conf" -s "$dir/cups-files.conf" </dev/null >"$dir/log/stdout" 2>&1 &
  echo $! > "$dir/cupsd.pid"
  setsid "$here/when-gone.sh" "${PRIVATE_CUPSD_OWNER:-$PPID}" "$dir" "$here/private-cupsd.sh" stop "$dir" \
    </dev/null >/dev/null 2>&1 &
  # lpstat -r exits 0 either way; only its words tell that cupsd listens. A
  # busy machine may take a while: two minutes and more.
  for _ in $(seq 1200); do
    [ "$(CUPS_SERVER="$dir/cups.sock" LC_ALL=C lpstat -r 2>/dev/null)" != "scheduler is running" ] ||
      { echo "$dir/cups.sock"; return 0; }
    kill -0 "$(cat "$dir/cupsd.pid")" 2>/dev/null || break
    sleep 0.1
  done
  # Whoever asked takes it as not started, and never stops it.
  echo "private-cupsd: the scheduler did not start; its log says:" >&2
  cat "$dir/log/error_log" "$dir/log/stdout" >&2 2>/dev/null || true
  stop && return 1
}

stop() {
  [ -f "$dir/cupsd.pid" ] || return 0
  pid=$(cat "$dir/cupsd.pid")
  kill -s "${1:-TERM}" "$pid" 2>/dev/null || true
  # Gone, or a zombie that whoever adopted it (a subreaper) has yet to reap;
  # killed outright after 10 s.
  for i in $(seq 100); do
    case $(ps -o stat= -p "$pid") in '' | Z*) break ;; esac
    [ "$i" = 100 ] && kill -9 "$pid" 2>/dev/null || sleep 0.1
  done
  rm -f "$dir/cupsd.pid"
}

case $command in
  start | stop) "$command" "$@" ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
