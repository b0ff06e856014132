#!/usr/bin/env bash
# Runs a pipeline over links with real latency: every stage server in a
# network namespace of its own, the client in another, each server reached
# through a vde_switch pair joined by a wirefilter that delays every frame.
# Loss and partitions are nftables rules in the client's namespace. Traffic
# stays between the namespaces this script creates; they, the switches and
# the servers are removed on exit, also after a failure or a signal (after
# SIGKILL, which no trap sees, by the next run).
#
#   scripts/netns-pipeline.sh [BUILD_DIR] [options]
#     --servers N        stage servers (default 2); the layers are cut into N + 1 windows
#     --rtt "0 1 2 10"   round trips to measure, in whole ms (0: no wirefilter delay; the
#                        wirefilter delays by whole ms each way, so an odd round trip is
#                        split as 1 ms more one way than the other, and a fraction is refused:
#                        -d 0.25, the half of 0.5, delays nothing)
#     --tokens N         tokens to generate (default 32)
#     --prompt-words N   words before "Once upon a time" (default 212: 512 tokens with the default model)
#     --threads N        threads per process (default 2)
#     --chunk N          --prompt-chunk of qor-pipeline (default 64)
#     --spin-us N        --spin-us of every server and the client (default: theirs)
#     --cores "A/B/..."  core lists (taskset) for the client and then each server in order,
#                        separated by '/' (default: every process on the script's cores)
#     --link-cores LIST  cores (taskset) for the switches and filters (default: the script's)
#     --plain-links      run the switches and filters as the machine gives (below)
#     --bytes-per-token  also run the client twice at every round trip with the prompt
#                        "Once upon a time", for --tokens tokens and for one: what the client's
#                        tap carried more, per further token, is printed as the bytes and
#                        packets on the wire per generated token
#     --faults           also run under 1% loss and through a 5 s partition, at the last round trip,
#                        and compare the text with the undisturbed run's
#     --model M.gguf --layers L   the model and its layer count (default: a generated
#                        8-layer qwen3 of width 512)
#     --time-limit S     every step is killed after S seconds (default 300)
#     --no-install       when a tool is missing, skip (exit 77) instead of installing it
#
# The switches and filters are user-space processes standing for a
# switch's hardware, which never waits for a core. So they run at real-time
# priority 10 (chrt -f, when the machine allows it; they wait for events and
# use little time). --plain-links runs them at the script's priority: then
# they wait for a core behind the stages' threads (50-160 ms in all over a
# run at the default settings on shared cores), and packets of the bursts
# of the prompt's answers that come meanwhile are lost (tens a run at 0 and
# 0.5 ms, which TCP sends again by fast retransmit; deeper datagram queues
# between the switches and the filters did not keep them).
#
# Per round trip it also prints what the client's tap carried per position
# (prompt and generated tokens alike: each sends one vector through every
# hop), the packets lost between the two ends of the links, the taps' drops,
# the TCP retransmissions, loss probes and timeouts of every namespace
# (nstat), the time the switches and filters ran and waited for a core
# (/proc/PID/schedstat) and the machine's major faults and file refaults
# (/proc/vmstat: a model's weights read back from disk after the kernel
# dropped them) and the processor time the host took (/proc/stat's steal).
#
# Needs root (ip netns). Installs iproute2, nftables, vde2 and iputils-ping
# with apt-get when they are missing (with --no-install, the figures go
# without the links' ping when ping is missing). Measures the whole model in one process on
# the same threads (bench_whole_model, when the benchmarks are built) first and
# again after each round trip's run, and prints per round trip: the prompt's time (its first decode to the token after it) against the
# first round trip's (0 ms: no delay, though the user-space link adds about
# 0.2 ms to a round trip, a ping against 0.03 ms over a veth pair), and tokens/s
# against the limit, the whole model's compute (the mean of its runs before
# and after) plus one round trip per hop (per server), and against the loopback run's rate plus those round trips.
# Exits 1 when a text differs from the first run's, 77 when it cannot run
# here (not root, or tools missing with --no-install).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then build=$(cd "$1" && pwd); shift; fi

servers=2 rtts="0 1 2 10" tokens=32 words=212 threads=2 chunk=64 faults=0 model="" layers=8 limit=300 install=1
spin=() cores= link_cores="" plain_links=0 per_token=0
while [ $# -gt 0 ]; do
    case "$1" in
        --servers) servers=$2; shift 2 ;;
        --rtt) rtts=$2; shift 2 ;;
        --tokens) tokens=$2; shift 2 ;;
        --prompt-words) words=$2; shift 2 ;;
        --threads) threads=$2; shift 2 ;;
        --chunk) chunk=$2; shift 2 ;;
        --spin-us) spin=(--spin-us "$2"); shift 2 ;;
        --cores) IFS=/ read -r -a cores <<<"$2"; shift 2 ;;
        --link-cores) link_cores=$2; shift 2 ;;
        --plain-links) plain_links=1; shift ;;
        --bytes-per-token) per_token=1; shift ;;
        --faults) faults=1; shift ;;
        --model) model=$2; shift 2 ;;
        --layers) layers=$2; shift 2 ;;
        --time-limit) limit=$2; shift 2 ;;
        --no-install) install=0; shift ;;
        *) echo "netns-pipeline: unknown argument $1" >&2; exit 2 ;;
    esac
done

for rtt in $rtts; do
    if ! [[ "$rtt" =~ ^[0-9]+$ ]]; then
        echo "netns-pipeline: --rtt $rtt: the links delay by whole milliseconds; give whole round trips (e.g. \"0 1 2 10\")" >&2
        exit 2
    fi
done

if [ "$(id -u)" != 0 ]; then
    echo "netns-pipeline: skipped, needs root for network namespaces" >&2
    exit 77
fi
missing=()
command -v ip >/dev/null 2>&1 || missing+=(iproute2)
command -v nft >/dev/null 2>&1 || missing+=(nftables)
command -v wirefilter >/dev/null 2>&1 || missing+=(vde2)
# ping only measures the links for the figures: it is installed, not required
command -v ping >/dev/null 2>&1 || [ "$install" = 0 ] || missing+=(iputils-ping)
if [ ${#missing[@]} -gt 0 ] && [ "$install" = 0 ]; then
    echo "netns-pipeline: skipped, missing ${missing[*]} (scripts/netns-pipeline.sh installs them)" >&2
    exit 77
fi
if [ ${#missing[@]} -gt 0 ]; then
    apt-get install -y "${missing[@]}" >/dev/null 2>&1 || { apt-get update >/dev/null && apt-get install -y "${missing[@]}" >/dev/null; }
fi

server_bin=$build/stage-server/qor-stage-server
client_bin=$build/tools/pipeline/qor-pipeline
make_model=$build/tools/make_model/qor-make-model
whole_bin=$build/bench/server/bench_whole_model # optional: the limit needs it
for b in "$server_bin" "$client_bin" "$make_model"; do
    [ -x "$b" ] || { echo "netns-pipeline: $b is missing; build first" >&2; exit 1; }
done

tag=q$$                 # names of everything this run creates
# A run ended by SIGKILL (CTest ends a test that way) runs no trap: its
# switches and filters go on, and its namespaces and work folder stay. Those
# of runs whose script has ended are removed here: the daemons that their
# pid files name and that run on that folder's sockets, the folder, and each
# namespace nothing runs in any more (a server ends at its --time-limit).
gone() { [ "$1" = $$ ] || ! kill -0 "$1" 2>/dev/null; }
for old in /tmp/qor-netns-q*.*; do
    owner=${old#/tmp/qor-netns-q} owner=${owner%%.*}
    [ -d "$old" ] && gone "$owner" || continue
    for f in "$old"/*.pid; do
        p=$(cat "$f" 2>/dev/null) || continue
        tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -qF "$old/" && kill "$p"
    done
    rm -rf "$old"
done
for ns in $(ip netns list | awk '{ print $1 }' | grep -E '^q[0-9]+(c|s[0-9]+)$' || true); do
    owner=${ns#q} owner=${owner%%[cs]*}
    if gone "$owner" && [ -z "$(ip netns pids "$ns")" ]; then ip netns del "$ns"; fi
done
work=$(mktemp -d "/tmp/qor-netns-$tag.XXXXXX")
pids=()
namespaces=()

cleanup() {
    set +e
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    for f in "$work"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
    sleep 0.3
    for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -z "$model" ]; then
    model=$work/model.gguf
    "$make_model" --arch qwen3 --layers 8 --embd 512 --heads 8 --kv-heads 2 --ff 1024 --out "$model" >/dev/null
    layers=8
fi
# the taskset prefix of process k (0: the client, k: server k), when --cores names its cores
pin() { if [ -n "${cores[$1]:-}" ]; then echo taskset -c "${cores[$1]}"; fi; }
cuts=()
for k in $(seq 0 $((servers + 1))); do cuts+=($((layers * k / (servers + 1)))); done
ns_client=${tag}c
ip netns add "$ns_client"; namespaces+=("$ns_client")
ip -n "$ns_client" link set lo up

# The switches and filters run at a real-time priority, so that a stage's
# spinning threads never keep a frame waiting for a core (they wait for
# events and use little time); --plain-links runs them at the script's.
links=()
if [ "$plain_links" = 0 ] && chrt -f 10 true 2>/dev/null; then links=(chrt -f 10); fi
if [ -n "$link_cores" ]; then links+=(taskset -c "$link_cores"); fi

# Waits (at most 10 s) for a switch started with -d: its pid file, so that
# the cleanup can end it, and its tap device, which a loaded machine may
# create later than the daemon returns.
wait_for_switch() {
    local pidfile=$1 tap=$2
    for _ in $(seq 1 100); do
        [ -s "$pidfile" ] && ip link show "$tap" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "netns-pipeline: vde_switch did not bring up $tap" >&2
    return 1
}

# Starts the switches, links and servers for one round trip (ms).
start_links() {
    local rtt=$1
    "${links[@]}" vde_switch -s "$work/c.sw" -t "${tag}t0" -d -p "$work/swc.pid"
    wait_for_switch "$work/swc.pid" "${tag}t0"
    ip link set "${tag}t0" netns "$ns_client"
    ip -n "$ns_client" addr add 10.77.0.1/24 dev "${tag}t0"
    ip -n "$ns_client" link set "${tag}t0" up
    for k in $(seq 1 "$servers"); do
        local ns=${tag}s$k
        if ! ip netns list | grep -q "^$ns\b"; then
            ip netns add "$ns"; namespaces+=("$ns")
            ip -n "$ns" link set lo up
        fi
        "${links[@]}" vde_switch -s "$work/s$k.sw" -t "${tag}t$k" -d -p "$work/sw$k.pid"
        wait_for_switch "$work/sw$k.pid" "${tag}t$k"
        ip link set "${tag}t$k" netns "$ns"
        ip -n "$ns" addr add "10.77.0.$((10 + k))/24" dev "${tag}t$k"
        ip -n "$ns" link set "${tag}t$k" up
        local delay=()
        # toward the server (left to right) and back: together the round trip
        [ "$rtt" != 0 ] && delay=(-d "LR$(((rtt + 1) / 2))" -d "RL$((rtt / 2))")
        "${links[@]}" wirefilter -v "$work/c.sw:$work/s$k.sw" "${delay[@]}" --daemon --pidfile "$work/wf$k.pid"
    done
    sleep 0.5
}

stop_links() {
    for f in "$work"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; rm -f "$f"; done
    sleep 0.3
    for k in $(seq 1 "$servers"); do ip -n "${tag}s$k" link del "${tag}t$k" 2>/dev/null || true; done
    ip -n "$ns_client" link del "${tag}t0" 2>/dev/null || true
    rm -rf "$work"/*.sw
}

start_servers() {
    server_pids=()
    for k in $(seq 1 "$servers"); do
        local ns=${tag}s$k
        # emptied here, not only by the redirection of the job below: that may
        # come after the wait has read the READY line of the round before
        : >"$work/server$k.log"
        ip netns exec "$ns" $(pin "$k") timeout "$limit" "$server_bin" --model "$model" --from "${cuts[$k]}" \
            --to "${cuts[$((k + 1))]}" --host "10.77.0.$((10 + k))" --port 7000 --threads "$threads" "${spin[@]}" \
            >"$work/server$k.log" 2>&1 &
        pids+=($!); server_pids+=($!)
    done
    for k in $(seq 1 "$servers"); do
        for _ in $(seq 1 600); do grep -q '^READY' "$work/server$k.log" 2>/dev/null && break; sleep 0.1; done
        grep -q '^READY' "$work/server$k.log" || { echo "netns-pipeline: server $k did not start:"; cat "$work/server$k.log"; exit 1; } >&2
    done
}

stop_servers() {
    for p in "${server_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
}

# Runs the client once (for $2 tokens, default --tokens, on the prompt $3,
# default the long one); prints its text to $work/$1.txt and its timing line
# to $work/$1.timing.
run_client() {
    local name=$1 max=${2:-$tokens} text=${3:-$prompt} stages=()
    for k in $(seq 1 "$servers"); do stages+=(--stage "10.77.0.$((10 + k)):7000"); done
    ip netns exec "$ns_client" $(pin 0) timeout "$limit" "$client_bin" --model "$model" --head-to "${cuts[1]}" "${stages[@]}" \
        --prompt "$text" --max-tokens "$max" --threads "$threads" --prompt-chunk "$chunk" --timing "${spin[@]}" \
        --io-timeout 20 --retry-seconds 60 >"$work/$name.txt" 2>"$work/$name.err" || {
        echo "netns-pipeline: client run '$name' failed:" >&2; cat "$work/$name.err" >&2; exit 1; }
    grep 'timing:' "$work/$name.err" >"$work/$name.timing"
}

# Counters of one moment, one "key value" a line, for link_report: per
# namespace the TCP retransmissions, loss probes and timeouts (nstat), per tap
# its bytes, packets and drops both ways, and per switch and filter the time
# it ran and waited for a core (/proc/PID/schedstat, ns).
snapshot() {
    local out=$1 ns p f
    : >"$out"
    for ns in "$ns_client" $(for k in $(seq 1 "$servers"); do echo "${tag}s$k"; done); do
        ip netns exec "$ns" nstat -asz 2>/dev/null |
            awk '$1 ~ /^(TcpRetransSegs|TcpExtTCPLossProbes|TcpExtTCPTimeouts)$/ { print $1, $2 }' >>"$out"
    done
    for k in $(seq 0 "$servers"); do
        ns=$ns_client; [ "$k" = 0 ] || ns=${tag}s$k
        ip -n "$ns" -s link show dev "${tag}t$k" 2>/dev/null | awk -v k="$k" '
            /RX:/ { getline; print "rx_bytes" k, $1; print "rx_packets" k, $2; print "drops", $4 }
            /TX:/ { getline; print "tx_bytes" k, $1; print "tx_packets" k, $2; print "drops", $4 }' >>"$out"
    done
    # the whole machine's: pages of files (the model's weights) read back after the kernel dropped them
    awk '$1 == "pgmajfault" || $1 == "workingset_refault_file" { print $1, $2 }' /proc/vmstat >>"$out"
    # and the time the host took the machine's processors away (steal, in ticks of 10 ms)
    awk '$1 == "cpu" { print "steal", $9 }' /proc/stat >>"$out"
    for f in "$work"/*.pid; do
        p=$(cat "$f" 2>/dev/null) || continue
        [ -r "/proc/$p/schedstat" ] && awk -v n="$(basename "$f" .pid)" '{ print "ran", $1; print "wait_" n, $2 }' "/proc/$p/schedstat" >>"$out"
    done
    return 0
}

# The bytes and packets the client's tap carried between two snapshots.
wire_delta() {
    awk 'FNR == NR { b[$1] += $2; next } { a[$1] += $2 }
         END { print a["rx_bytes0"] + a["tx_bytes0"] - b["rx_bytes0"] - b["tx_bytes0"],
                     a["rx_packets0"] + a["tx_packets0"] - b["rx_packets0"] - b["tx_packets0"] }' "$1" "$2"
}

# One line from two snapshots around a run of P positions (prompt and
# generated tokens): what the links carried and what went wrong on them.
link_report() {
    awk -v positions="$3" -v n="$servers" '
        FNR == NR { before[$1] += $2; next }
        { after[$1] += $2 }
        END {
            for (key in after) d[key] = after[key] - before[key]
            bytes = d["rx_bytes0"] + d["tx_bytes0"]; packets = d["rx_packets0"] + d["tx_packets0"]
            # what left one end of a link and did not reach the other
            for (k = 1; k <= n; k++) { srx += d["rx_packets" k]; stx += d["tx_packets" k] }
            # (a broadcast the client sends reaches every server: it counts as -(n - 1) here)
            worst = 0; waited = 0
            for (key in d) if (key ~ /^wait_/) { waited += d[key]; if (d[key] > worst) { worst = d[key]; who = substr(key, 6) } }
            printf "             wire: %.0f bytes and %.1f packets per position at the client; packets lost in the links %d out, %d back, tap drops %d; TCP retransmitted %d, loss probes %d, timeouts %d; the link processes ran %.1f ms and waited %.1f ms for a core (%s %.1f); machine: %d major faults, %d file refaults, %d ms stolen by the host\n",
                   bytes / positions, packets / positions, d["tx_packets0"] - srx, stx - d["rx_packets0"], d["drops"],
                   d["TcpRetransSegs"], d["TcpExtTCPLossProbes"], d["TcpExtTCPTimeouts"], d["ran"] / 1e6, waited / 1e6, who, worst / 1e6, d["pgmajfault"], d["workingset_refault_file"], d["steal"] * 10
        }' "$1" "$2"
}

prompt_ms() { sed -n 's/.*tokens in \([0-9.]*\) ms.*/\1/p' "$work/$1.timing"; }
prompt_tokens() { sed -n 's/.*prompt of \([0-9]*\) tokens.*/\1/p' "$work/$1.timing"; }
generated() { sed -n 's/.*; \([0-9]*\) tokens, .*/\1/p' "$work/$1.timing"; }
tok_s() { sed -n 's/.* \([0-9.]*\) tokens\/s.*/\1/p' "$work/$1.timing"; }

prompt=""
for i in $(seq 1 "$words"); do prompt+="word$((i % 17)) "; done
prompt+="Once upon a time"
echo "netns-pipeline: $servers servers, $threads threads each, prompt of $words words + 4, $tokens tokens, chunk $chunk ($(uptime | sed 's/.*load/load/'))"

# The whole model in one process on the same threads: the compute the limit
# adds round trips to. It runs before the first round trip and again after
# each, and a round trip's limit takes the mean of the runs before and after
# it: this machine's speed drifts by tens of per cent within a minute.
# measure_whole NAME: its tokens/s; its line in $work/whole-NAME.txt
measure_whole() {
    $(pin 0) timeout "$limit" "$whole_bin" --model "$model" --prompt "$prompt" --tokens "$tokens" --threads "$threads" "${spin[@]}" \
        >"$work/whole-$1.txt" 2>"$work/whole.err" || { echo "netns-pipeline: the whole model failed:" >&2; cat "$work/whole.err" >&2; return 1; }
    sed -n 's/.* \([0-9.]*\) tokens\/s.*/\1/p' "$work/whole-$1.txt"
}
whole_tok="" whole_before=""
if [ -x "$whole_bin" ] && [ "$tokens" -ge 2 ]; then
    whole_before=$(measure_whole first) || exit 1
    echo "  $(cat "$work/whole-first.txt")"
else
    echo "  (no bench_whole_model in $build: the limit from the whole model's compute is left out)"
fi

declare -A first_of tokens_of
failed=0
base=""
for rtt in $rtts; do
    start_links "$rtt"
    # what the links themselves take: user-space forwarding adds to the delay
    link_ms=$(ip netns exec "$ns_client" ping -q -c 20 -i 0.01 10.77.0.11 2>/dev/null | sed -n 's|.* = [0-9.]*/\([0-9.]*\)/.*|\1|p')
    start_servers
    # the first round trip runs once more before it counts: the model's pages come into memory
    [ -z "$base" ] && run_client warm-up
    snapshot "$work/before.cnt"
    run_client "rtt$rtt"
    sleep 0.1 # what the links still carry (the last frames, the close) arrives
    snapshot "$work/after.cnt"
    if [ "$per_token" = 1 ]; then
        # the same short prompt twice: its bytes cancel out
        for n in "$tokens" 1; do
            snapshot "$work/before$n.cnt"
            run_client "short$n" "$n" "Once upon a time"
            sleep 0.1
            snapshot "$work/after$n.cnt"
        done
    fi
    stop_servers
    whole_after=""
    if [ -n "$whole_before" ]; then
        whole_after=$(measure_whole "rtt$rtt") || exit 1
        whole_tok=$(awk -v a="$whole_before" -v b="$whole_after" 'BEGIN { printf "%.2f", (a + b) / 2 }')
    fi
    if [ -z "$base" ]; then
        base=$rtt
        cp "$work/rtt$rtt.txt" "$work/reference.txt"
    fi
    f=$(prompt_ms "rtt$rtt") t=$(tok_s "rtt$rtt") p=$(prompt_tokens "rtt$rtt")
    first_of[$rtt]=$f tokens_of[$rtt]=$t
    # the limit: the whole model's compute plus one round trip per hop (server);
    # beside it, the first run's rate plus those round trips (the first run
    # should be at round trip 0)
    b_first=${first_of[$base]} b_tok=${tokens_of[$base]}
    awk -v rtt="$rtt" -v f="$f" -v t="$t" -v p="$p" -v bf="$b_first" -v bt="$b_tok" -v wt="$whole_tok" \
        -v wb="$whole_before" -v wa="$whole_after" -v n="$servers" -v base="$base" 'BEGIN {
        printf "  rtt %-4s ms: prompt of %d tokens in %8.1f ms = %.2fx the round trip %s time%s\n",
               rtt, p, f, f / bf, base, (rtt == 10 && p == 512) ? " (goal <= 1.5)" : ""
        lim_b = 1 / (1 / bt + (rtt - base) * n / 1000)
        if (wt != "") {
            lim_w = 1 / (1 / wt + rtt * n / 1000)
            printf "             %7.2f tokens/s = %.3f of the limit %.2f (whole model %.2f tokens/s + %d x %s ms; goal >= 0.9), %.3f of the round trip %s rate + round trips (%.2f)\n",
                   t, t / lim_w, lim_w, wt, n, rtt, t / lim_b, base, lim_b
            printf "             whole model %.2f tokens/s before this run, %.2f after it\n", wb, wa
        } else {
            printf "             %7.2f tokens/s = %.3f of the round trip %s rate + %d x %s ms (%.2f)\n",
                   t, t / lim_b, base, n, rtt - base, lim_b
        }
    }'
    [ -n "$whole_after" ] && whole_before=$whole_after
    sed -n 's/.*timing: per token: /             per token: /p' "$work/rtt$rtt.timing"
    echo "             ping through the link to server 1: ${link_ms:-?} ms on average"
    link_report "$work/before.cnt" "$work/after.cnt" $((p + $(generated "rtt$rtt")))
    if [ "$per_token" = 1 ] && [ "$(generated "short$tokens")" -gt 1 ]; then
        read -r full_bytes full_packets < <(wire_delta "$work/before$tokens.cnt" "$work/after$tokens.cnt")
        read -r one_bytes one_packets < <(wire_delta "$work/before1.cnt" "$work/after1.cnt")
        awk -v fb="$full_bytes" -v fp="$full_packets" -v ob="$one_bytes" -v op="$one_packets" -v n="$(generated "short$tokens")" \
            'BEGIN { printf "             per generated token: %.0f bytes and %.1f packets on the wire at the client\n",
                            (fb - ob) / (n - 1), (fp - op) / (n - 1) }'
    fi
    same=identical; cmp -s "$work/rtt$rtt.txt" "$work/reference.txt" || { same=DIFFERENT; failed=1; }
    echo "             text $same to the round trip $base run"
    stop_links
done

if [ "$faults" = 1 ]; then
    rtt=${rtts##* }
    start_links "$rtt"
    # 1% of the packets between the client and every server are dropped, both ways
    ip netns exec "$ns_client" nft add table inet $tag
    ip netns exec "$ns_client" nft add chain inet $tag out '{ type filter hook output priority 0; }'
    ip netns exec "$ns_client" nft add chain inet $tag in '{ type filter hook input priority 0; }'
    ip netns exec "$ns_client" nft add rule inet $tag out ip daddr 10.77.0.0/24 numgen random mod 100 '<' 1 drop
    ip netns exec "$ns_client" nft add rule inet $tag in ip saddr 10.77.0.0/24 numgen random mod 100 '<' 1 drop
    start_servers
    run_client loss
    stop_servers
    ip netns exec "$ns_client" nft delete table inet $tag
    same=identical; cmp -s "$work/loss.txt" "$work/rtt$rtt.txt" || { same=DIFFERENT; failed=1; }
    echo "  1% loss at rtt $rtt ms: $(sed -n '1s/.*timing: //p' "$work/loss.timing"); text $same"
    sed -n 's/.*timing: per token: /             per token: /p' "$work/loss.timing"

    # a partition of 5 s between the client and server 1, 1 s into the run
    start_servers
    ( sleep 1
      ip netns exec "$ns_client" nft add table inet ${tag}p
      ip netns exec "$ns_client" nft add chain inet ${tag}p out '{ type filter hook output priority 0; }'
      ip netns exec "$ns_client" nft add rule inet ${tag}p out ip daddr 10.77.0.11 drop
      sleep 5
      ip netns exec "$ns_client" nft delete table inet ${tag}p ) &
    pids+=($!)
    run_client partition
    wait "${pids[-1]}" 2>/dev/null || true
    stop_servers
    same=identical; cmp -s "$work/partition.txt" "$work/rtt$rtt.txt" || { same=DIFFERENT; failed=1; }
    echo "  5 s partition at rtt $rtt ms: $(sed -n '1s/.*timing: //p' "$work/partition.timing"); text $same"
    sed -n 's/.*timing: per token: /             per token: /p' "$work/partition.timing"
    grep -h 'qor-pipeline: server' "$work/partition.err" | sed 's/^/    /' || true
    stop_links
fi
exit "$failed"
