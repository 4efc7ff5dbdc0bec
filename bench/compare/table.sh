#!/usr/bin/env bash
# Turns the runs recorded by run.sh into the Markdown of bench/RESULTS.md.
#   table.sh RUNS STRACE_DIR CORES DATE CPU OS VERSIONS REPS SLOW_REPS SOURCE SHA_EXT LOAD
set -euo pipefail
runs=$1 strace_dir=$2 cores=$3 when=$4 cpu=$5 os=$6 versions=$7 reps=$8 slow_reps=$9 source=${10}
sha_ext=${11:-unknown} load=${12:-unknown}

# System calls per MiB from the strace -c summaries: "case tool total top1:n top2:n ...".
syscall_lines() {
    local f base case tool mib
    for f in "$strace_dir"/*; do
        [ -f "$f" ] || continue
        base=${f##*/}
        case=${base%%.*}
        tool=${base#*.}
        mib=${case//[!0-9]/}
        awk -v c="$case" -v t="$tool" -v mib="$mib" '
            $1 ~ /^[0-9.]+$/ && NF >= 5 {
                if ($NF == "total") { total = $4; next }
                n++; name[n] = $NF; calls[n] = $4
            }
            END {
                for (i = 2; i <= n; i++)   # few lines: insertion sort by count, largest first
                    for (j = i; j > 1 && calls[j] + 0 > calls[j - 1] + 0; j--) {
                        x = calls[j]; calls[j] = calls[j - 1]; calls[j - 1] = x
                        x = name[j]; name[j] = name[j - 1]; name[j - 1] = x
                    }
                top = ""
                for (i = 1; i <= n && i <= 5; i++)
                    top = top sprintf("%s%s %.1f", (i > 1 ? ", " : ""), name[i], calls[i] / mib)
                printf "%s %s %.1f %s\n", c, t, total / mib, top
            }' "$f"
    done
}

{
    cat "$runs"
    syscall_lines | sed 's/^/syscalls /'
} | awk -v cores="$cores" -v when="$when" -v cpu="$cpu" -v os="$os" -v versions="$versions" \
    -v reps="$reps" -v slow_reps="$slow_reps" -v source="$source" -v sha_ext="$sha_ext" -v load="$load" '
function median(arr, key, m,   i, j, x, v) {
    for (i = 1; i <= m; i++) v[i] = arr[key, i]
    for (i = 2; i <= m; i++)
        for (j = i; j > 1 && v[j] < v[j - 1]; j--) { x = v[j]; v[j] = v[j - 1]; v[j - 1] = x }
    return (m % 2) ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
}
function pos(x) { return x < 0 ? 0 : x }
function ratio(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "-" }
function mib(kb) { return sprintf("%.1f", kb / 1024) }
# med(case, tool): medians of one case into MW, MU, MS, MC, MR, less the wrapper floor times k.
function med(c, t, k,   key) {
    key = c SUBSEP t
    if (!(key in N)) return 0
    MW = pos(median(W, key, N[key]) - k * FW)
    MU = pos(median(U, key, N[key]) - k * FU)
    MS = pos(median(S, key, N[key]) - k * FS)
    MC = pos(median(C, key, N[key]) - k * (FU + FS))
    MR = median(R, key, N[key])
    return 1
}
function add(c, t, w, u, s, r,   key, i) {
    key = c SUBSEP t
    i = ++N[key]
    W[key, i] = w; U[key, i] = u; S[key, i] = s; C[key, i] = u + s; R[key, i] = r
}
# The whole updater in each of its runs against curl -o then osslsigncode verify, for case c:
# "after" follows "varkelo-updater" in its rows, "tail" ends the names of the rows it is held
# against; verify_alone adds the row of osslsigncode alone. Its ratios go into GW, GC and GR by run.
function updater_table(c, after, tail, verify_alone, GW, GC, GR,   rw, rc, rr, crss, nu, utools, ui) {
    print "| run | wall s | × curl+osslsigncode | CPU s | × | peak MiB | × curl -o |"
    print "|---|---:|---:|---:|---:|---:|---:|"
    if (!med(c, "curl+osslsigncode", 2)) { print "| not measured | | | | | | |"; return }
    rw = MW; rc = MC; rr = MR
    crss = med(c, "curl-part", 1) ? MR : 0
    nu = split("headless window headless-static window-static", utools, " ")
    for (ui = 1; ui <= nu; ui++) {
        if (!med(c, utools[ui], 1)) continue
        MW = pos(MW - 1.0)
        printf "| varkelo-updater%s %s | %.3f | %s | %.3f | %s | %s | %s |\n", after, utools[ui], MW, ratio(MW, rw), MC, ratio(MC, rc), mib(MR), ratio(MR, crss)
        GW[utools[ui]] = ratio(MW, rw); GC[utools[ui]] = ratio(MC, rc); GR[utools[ui]] = ratio(MR, crss)
    }
    printf "| curl -o + osslsigncode verify%s | %.3f | 1.00 | %.3f | 1.00 | %s | %s |\n", tail, rw, rc, mib(rr), ratio(rr, crss)
    if (med(c, "curl-part", 1))
        printf "| (curl -o alone%s) | %.3f | %s | %.3f | %s | %s | 1.00 |\n", tail, MW, ratio(MW, rw), MC, ratio(MC, rc), mib(MR)
    if (verify_alone && med(c, "osslsigncode-part", 1))
        printf "| (osslsigncode verify alone) | %.3f | %s | %.3f | %s | %s | %s |\n", MW, ratio(MW, rw), MC, ratio(MC, rc), mib(MR), ratio(MR, crss)
}
function goal(text, value, limit, unit) {
    if (value == "") { printf "| %s | not measured | - |\n", text; missed++; return }
    printf "| %s | %s%s | %s |\n", text, value, unit, (value + 0 <= limit + 0) ? "met" : "**missed**"
    if (value + 0 > limit + 0) missed++
}
$1 == "syscalls" { nsys++; SYS[nsys] = $0; next }
$1 == "warmup" { next }
{
    add($1, $2, $3, $4, $5, $6)
    if ($2 == "curl-part") { cw[$1, ++cn] = $3; cu[$1, cn] = $4; cs[$1, cn] = $5; cr[$1, cn] = $6 }
    if ($2 == "osslsigncode-part") {
        ++on; i = on
        add($1, "curl+osslsigncode", cw[$1, i] + $3, cu[$1, i] + $4, cs[$1, i] + $5, (cr[$1, i] > $6 ? cr[$1, i] : $6))
    }
}
END {
    FW = FU = FS = 0
    if (med("floor", "true", 0)) { FW = MW; FU = MU; FS = MS }

    print "# Whole-program comparison"
    print ""
    printf "Run on %s from %s: %d cores (%s), %s; %s.\n", when, source, cores, cpu, os, versions
    print ""
    printf "SHA extensions (sha_ni) on this CPU: %s. Load average at the end of the run: %s (a machine\n", sha_ext, load
    print "shared with other builds and tests)."
    print ""
    printf "Medians of %d runs per case (%d at 1 MiB/s) after one warm-up run, the tools taking turns and\n", reps, slow_reps
    print "each turn starting one tool further on. Wall, user and system time are taken with bash'"'"'s `time`"
    print "(milliseconds), peak resident memory with GNU time; the cost of the measuring wrappers"
    printf "themselves (median of `true` run the same way: %.1f ms wall, %.1f ms CPU) is taken off.\n", FW * 1000, (FU + FS) * 1000
    print "Every download is compared with the file served; a run that fails or delivers other bytes stops"
    print "the bench. nginx serves from the page cache with sendfile on 127.0.0.1; downloads go to a"
    print "temporary folder on the same disk."

    print ""
    print "## Download at full speed"
    print ""
    print "`varkelo` is `THttpClient::Get` with the updater'"'"'s six settings (bench/compare/BenchGet.cpp)."
    print ""
    print "| file | tool | wall s | × curl | user s | sys s | CPU s | × curl | peak MiB | × curl |"
    print "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"
    nt = split("varkelo curl wget", tools, " ")
    ns = split("64 512", sizes, " ")
    for (si = 1; si <= ns; si++) {
        c = "full" sizes[si]
        if (!med(c, "curl", 1)) continue
        rw = MW; rc = MC; rr = MR
        for (ti = 1; ti <= nt; ti++) {
            if (!med(c, tools[ti], 1)) continue
            printf "| %s MiB | %s | %.3f | %s | %.3f | %.3f | %.3f | %s | %s | %s |\n", sizes[si], tools[ti], \
                MW, ratio(MW, rw), MU, MS, MC, ratio(MC, rc), mib(MR), ratio(MR, rr)
            if (tools[ti] == "varkelo") { GW[c] = ratio(MW, rw); GC[c] = ratio(MC, rc); GR[c] = ratio(MR, rr) }
        }
    }

    print ""
    print "## Download at 1 MiB/s"
    print ""
    print "8 MiB from a location with `limit_rate 1m`. CPU share is CPU time over wall time."
    print ""
    print "| tool | wall s | user s | sys s | CPU s | CPU share | × curl | peak MiB |"
    print "|---|---:|---:|---:|---:|---:|---:|---:|"
    if (med("slow8", "curl", 1)) {
        rshare = MW > 0 ? MC / MW : 0
        for (ti = 1; ti <= nt; ti++) {
            if (!med("slow8", tools[ti], 1)) continue
            share = MW > 0 ? MC / MW : 0
            printf "| %s | %.3f | %.3f | %.3f | %.3f | %.3f %% | %s | %s |\n", tools[ti], MW, MU, MS, MC, \
                share * 100, ratio(share, rshare), mib(MR)
            if (tools[ti] == "varkelo") GSLOW = ratio(share, rshare)
        }
    }

    print ""
    print "## The whole updater"
    print ""
    print "`varkelo-updater` built for this server and a test CA, downloading and verifying a signed"
    print "512 MiB installer at full speed and handing it to a stand-in `xdg-open`: headless (DISPLAY"
    print "unset) and in its window (on Xvfb). Its wall time is less its fixed one-second start delay."
    print "Against it: `curl -o` followed by `osslsigncode verify` of the same file (the sum of the two"
    print "runs; peak memory the larger), and `curl -o` alone, whose peak is the memory goal."
    print "`-static`: the same updater with OpenSSL linked in (`VARKELO_OPENSSL_STATIC=ON`) instead of"
    print "the shared libcrypto and libssl of the system, the default."
    print ""
    updater_table("upd512", ",", "", 1, GUPDW, GUPDC, GUPDR)

    print ""
    print "## Over https"
    print ""
    print "The same server with TLS on a second port (TLS 1.3, its certificate from a test authority"
    print "the updater is built to trust, `VARKELO_TLS_ANCHORS`); curl is given the same authority"
    print "(`--cacert`). 512 MiB at full speed, 8 MiB at 1 MiB/s, and the whole updater built for the"
    print "https address against `curl -o` over https then `osslsigncode verify`."
    print ""
    print "| case | tool | wall s | × curl | CPU s | × curl | CPU share | peak MiB | × curl |"
    print "|---|---|---:|---:|---:|---:|---:|---:|---:|"
    ns2 = split("full512s slow8s", scases, " ")
    for (si = 1; si <= ns2; si++) {
        c = scases[si]
        if (!med(c, "curl", 1)) continue
        rw = MW; rc = MC; rr = MR
        for (ti = 1; ti <= 2; ti++) {
            if (!med(c, tools[ti], 1)) continue
            share = MW > 0 ? MC / MW : 0
            printf "| %s | %s | %.3f | %s | %.3f | %s | %.3f %% | %s | %s |\n", (c == "full512s" ? "512 MiB" : "8 MiB at 1 MiB/s"), \
                tools[ti], MW, ratio(MW, rw), MC, ratio(MC, rc), share * 100, mib(MR), ratio(MR, rr)
            if (tools[ti] == "varkelo") { GSW[c] = ratio(MW, rw); GSC[c] = ratio(MC, rc); GSR[c] = ratio(MR, rr) }
        }
    }
    print ""
    updater_table("upd512s", " over https,", ", https", 0, GSUPDW, GSUPDC, GSUPDR)

    print ""
    print "## From the last byte to the hand-over"
    print ""
    print "The same updater, headless, with the installer served at 100 MiB/s (`limit_rate 100m`): from"
    print "the moment nginx logs the answer as sent (`$msec`, after its last byte) to the moment the"
    print "stand-in `xdg-open` starts (`date +%s.%N`; so a process start is included). `follower`"
    print "hashes the installer while it lands; `plain` is the same build with the follower off"
    print "(`-DVARKELO_IMAGE_FOLLOWER=OFF`), which reads and hashes the whole file after the last byte."
    print "`-nosha`: libcrypto told to leave the SHA extensions unused (`OPENSSL_ia32cap=" "\":~0x20000000\"" "`),"
    print "as on a CPU without them. CPU s is the whole run'"'"'s."
    print ""
    print "| file | run | last byte to hand-over ms | wall s | CPU s |"
    print "|---|---|---:|---:|---:|"
    nh = split("follower plain follower-nosha plain-nosha", htools, " ")
    anyh = 0
    for (hs = 64; hs <= 512; hs *= 8) {
        c = "hand" hs
        for (hi = 1; hi <= nh; hi++) {
            if (!med(c "-handover", htools[hi], 0)) continue
            hand = MW * 1000
            if (!med(c, htools[hi], 1)) continue
            anyh = 1
            printf "| %d MiB | %s | %.1f | %.3f | %.3f |\n", hs, htools[hi], hand, pos(MW - 1.0), MC
            GH[c, htools[hi]] = sprintf("%.1f", hand); GHC[c, htools[hi]] = MC; GHR[c, htools[hi]] = MR
        }
    }
    if (!anyh) print "| not measured | | | | |"

    print "## The signature check"
    print ""
    print "`varkelo` is `VerifyPublisherSignature` of one signed file in a process of its own; `openssl"
    print "dgst -sha256` is one digest pass over the same file, the floor for a check that must hash it all."
    print ""
    print "| file | tool | wall s | × openssl dgst | × osslsigncode | CPU s | peak MiB |"
    print "|---|---|---:|---:|---:|---:|---:|"
    ncheck = split("varkelo osslsigncode openssl", ctools, " ")
    ns = split("256 64", csizes, " ")
    any = 0
    for (si = 1; si <= ns; si++) {
        c = "check" csizes[si]
        if (!med(c, "openssl", 1)) continue
        any = 1; dw = MW
        ow = med(c, "osslsigncode", 1) ? MW : 0
        for (ti = 1; ti <= ncheck; ti++) {
            if (!med(c, ctools[ti], 1)) continue
            printf "| %s MiB | %s | %.3f | %s | %s | %.3f | %s |\n", csizes[si], ctools[ti], MW, ratio(MW, dw), \
                ratio(MW, ow), MC, mib(MR)
            if (ctools[ti] == "varkelo") { GCHK[c] = ratio(MW, dw); GCHKR[c] = MR }
        }
    }
    if (!any) print "| not measured | | | | | | |"

    print ""
    print "## Goals"
    print ""
    print "| goal | measured | result |"
    print "|---|---:|---|"
    missed = 0
    goal("64 MiB at full speed: wall at most 1.0 × curl", GW["full64"], 1.0, " ×")
    goal("512 MiB at full speed: wall at most 1.0 × curl", GW["full512"], 1.0, " ×")
    goal("64 MiB at full speed: CPU at most 1.2 × curl", GC["full64"], 1.2, " ×")
    goal("512 MiB at full speed: CPU at most 1.2 × curl", GC["full512"], 1.2, " ×")
    goal("64 MiB at full speed: peak memory at most curl'"'"'s", GR["full64"], 1.0, " ×")
    goal("512 MiB at full speed: peak memory at most curl'"'"'s", GR["full512"], 1.0, " ×")
    goal("8 MiB at 1 MiB/s: CPU share at most 1.5 × curl'"'"'s", GSLOW, 1.5, " ×")
    goal("check of 256 MiB: at most 1.05 × one openssl dgst -sha256 pass", GCHK["check256"], 1.05, " ×")
    grow = ""
    if ("check256" in GCHKR && "check64" in GCHKR) {
        g = (GCHKR["check256"] - GCHKR["check64"]) / 1024
        grow = sprintf("%.1f", (g > -0.05 && g < 0.05) ? 0 : g)  # no "-0.0" for a few KiB less
    }
    goal("check: peak memory does not grow with the file (256 MiB less 64 MiB, at most 1 MiB)", grow, 1.0, " MiB")
    goal("whole updater, 512 MiB: wall at most 1.0 × curl -o then osslsigncode verify", GUPDW["headless"], 1.0, " ×")
    goal("whole updater, 512 MiB, headless: peak memory at most curl -o'"'"'s", GUPDR["headless"], 1.0, " ×")
    goal("whole updater, 512 MiB, in its window: peak memory at most curl -o'"'"'s", GUPDR["window"], 1.0, " ×")
    goal("https, 8 MiB at 1 MiB/s: CPU at most curl'"'"'s", GSC["slow8s"], 1.0, " ×")
    goal("whole updater over https, 512 MiB: wall at most 1.0 × curl -o then osslsigncode verify", GSUPDW["headless"], 1.0, " ×")
    goal("whole updater over https, 512 MiB: CPU at most 1.0 × curl -o then osslsigncode verify", GSUPDC["headless"], 1.0, " ×")
    goal("whole updater over https, 512 MiB, headless: peak memory at most curl -o'"'"'s", GSUPDR["headless"], 1.0, " ×")
    goal("whole updater over https, 512 MiB, in its window: peak memory at most curl -o'"'"'s", GSUPDR["window"], 1.0, " ×")
    goal("512 MiB at 100 MiB/s: last byte to hand-over at most 50 ms, SHA extensions", GH["hand512", "follower"], 50, " ms")
    goal("512 MiB at 100 MiB/s: last byte to hand-over at most 50 ms, without them", GH["hand512", "follower-nosha"], 50, " ms")
    cpuf = ""
    if (("hand512", "plain") in GHC && GHC["hand512", "plain"] > 0)
        cpuf = sprintf("%.2f", GHC["hand512", "follower"] / GHC["hand512", "plain"])
    goal("512 MiB at 100 MiB/s: CPU with the follower at most without it", cpuf, 1.0, " ×")
    flat = ""
    if (("hand512", "follower") in GHR && ("hand64", "follower") in GHR) {
        g = (GHR["hand512", "follower"] - GHR["hand64", "follower"]) / 1024
        flat = sprintf("%.1f", (g > -0.05 && g < 0.05) ? 0 : g)
    }
    goal("whole updater: peak memory flat in the file (512 MiB less 64 MiB, at most 1 MiB)", flat, 1.0, " MiB")
    print ""
    printf "%s\n", missed ? missed " goal(s) missed or not measured; see the findings below." : "Every goal met."

    if (nsys) {
        print ""
        print "## System calls per MiB"
        print ""
        print "One run of each tool under `strace -f -c` (children included), per MiB of body."
        print ""
        print "| case | tool | calls per MiB | most frequent, per MiB |"
        print "|---|---|---:|---|"
        for (i = 1; i <= nsys; i++) {
            split(SYS[i], f, " ")
            rest = SYS[i]; sub(/^syscalls [^ ]+ [^ ]+ [^ ]+ /, "", rest)
            printf "| %s | %s | %s | %s |\n", (f[2] == "full64" ? "64 MiB full speed" : "8 MiB at 1 MiB/s"), f[3], f[4], rest
        }
    }
}'
