#!/usr/bin/env bash
# A throw-away code-signing PKI for tests, demos and benchmarks. Everything lands in DIR.
#
#   pki.sh ca   DIR NAME CN [FROM TO]
#       a self-signed root CA: DIR/NAME.key, DIR/NAME.pem
#   pki.sh cert DIR NAME CN ISSUER KIND [FROM TO]
#       a certificate issued by DIR/ISSUER (a ca or an intermediate made before):
#       DIR/NAME.key, DIR/NAME.pem, and DIR/NAME.chain.pem (NAME, then its issuers below the root).
#       KIND: codesign     code-signing end entity (digitalSignature, extended usage codeSigning)
#             nocodesign   end entity with digitalSignature but extended usage clientAuth only
#             nokeyusage   code-signing end entity without a key-usage extension
#             nodigsig     code-signing end entity whose key usage is nonRepudiation only
#             cacodesign   a CA certificate that also carries codeSigning
#             intermediate an intermediate CA
#             tsa          timestamping authority (extended usage timeStamping, critical)
#   FROM, TO: validity in days relative to now (defaults -1 and 365; both negative: expired).
#   pki.sh sign DIR NAME IN OUT [--ts TSA [--ts-time UNIX] [--bad-imprint]] [OSSLSIGNCODE_OPTION...]
#       signs the PE file IN into OUT with DIR/NAME.key and DIR/NAME.chain.pem. --ts stamps the
#       signature (RFC 3161) by DIR/TSA through a loopback responder (varkelo-tsa, found through
#       $VARKELO_TSA or on PATH); --ts-time fixes its genTime, --bad-imprint makes it stamp the
#       wrong imprint. Other options go to `osslsigncode sign` as they are (e.g. -h sha1,
#       -time UNIX to back-date the signing time). Only options of osslsigncode 2.5 and later.
#
# Keys are RSA 2048 unless VARKELO_PKI_KEY=ec (P-256, much faster to make).
set -euo pipefail

die() {
    echo "pki.sh: $*" >&2
    exit 1
}

stamp() { date -u -d "@$(($(date +%s) + $1 * 86400))" +%Y%m%d%H%M%SZ; }

newkey() {
    if [ "${VARKELO_PKI_KEY:-rsa}" = ec ]; then
        openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
    else
        openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null
    fi
}

# extensions KIND BASIC KEYUSAGE EXTUSAGE: the section KIND_ext of ca.cnf, an empty usage left out.
extensions() {
    printf '[%s_ext]\nbasicConstraints = critical,%s\n' "$1" "$2"
    [ -z "$3" ] || printf 'keyUsage = critical,%s\n' "$3"
    [ -z "$4" ] || printf 'extendedKeyUsage = %s\n' "$4"
    printf 'subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid:always\n'
}

setup() {
    local dir=$1
    mkdir -p "$dir/.ca/new"
    [ -f "$dir/.ca/index.txt" ] || : >"$dir/.ca/index.txt"
    [ -f "$dir/.ca/serial" ] || printf '%016X\n' "$(($(date +%s%N) & 0x7FFFFFFFFFFFFFFF))" >"$dir/.ca/serial"
    {
        cat <<CNF
[ca]
default_ca = pki
[pki]
database = $dir/.ca/index.txt
new_certs_dir = $dir/.ca/new
serial = $dir/.ca/serial
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
email_in_dn = no
[anything]
commonName = supplied
[req]
distinguished_name = dn
[dn]
CNF
        #          KIND         BASIC             KEYUSAGE (critical)          EXTUSAGE
        extensions ca           CA:TRUE           keyCertSign,cRLSign          ""
        extensions intermediate CA:TRUE,pathlen:0 keyCertSign,cRLSign          ""
        extensions codesign     CA:FALSE          digitalSignature             codeSigning
        extensions nocodesign   CA:FALSE          digitalSignature             clientAuth
        extensions nokeyusage   CA:FALSE          ""                           codeSigning
        extensions nodigsig     CA:FALSE          nonRepudiation               codeSigning
        extensions cacodesign   CA:TRUE           digitalSignature,keyCertSign codeSigning
        extensions tsa          CA:FALSE          digitalSignature             critical,timeStamping
    } >"$dir/.ca/ca.cnf"
}

# issue DIR NAME CN EXT FROM TO [ISSUER]
issue() {
    local dir=$1 name=$2 cn=$3 ext=$4 from=$5 to=$6 issuer=${7:-}
    setup "$dir"
    newkey "$dir/$name.key"
    openssl req -new -config "$dir/.ca/ca.cnf" -key "$dir/$name.key" -subj "/CN=$cn" \
        -out "$dir/.ca/$name.csr" 2>/dev/null
    local sign=(-selfsign -keyfile "$dir/$name.key")
    [ -n "$issuer" ] && sign=(-cert "$dir/$issuer.pem" -keyfile "$dir/$issuer.key")
    openssl ca -batch -notext -config "$dir/.ca/ca.cnf" -extensions "$ext" "${sign[@]}" \
        -startdate "$(stamp "$from")" -enddate "$(stamp "$to")" -in "$dir/.ca/$name.csr" \
        -out "$dir/$name.pem" 2>"$dir/.ca/$name.log" || die "cannot issue $name: $(cat "$dir/.ca/$name.log")"
}

cmd=${1:-}
[ $# -ge 1 ] && shift
case "$cmd" in
ca)
    [ $# -ge 3 ] || die "usage: pki.sh ca DIR NAME CN [FROM TO]"
    issue "$1" "$2" "$3" ca_ext "${4:--3650}" "${5:-3650}"
    : >"$1/$2.chain.pem"
    ;;
cert)
    [ $# -ge 5 ] || die "usage: pki.sh cert DIR NAME CN ISSUER KIND [FROM TO]"
    dir=$1 name=$2 cn=$3 issuer=$4 kind=$5
    case "$kind" in
    codesign | nocodesign | nokeyusage | nodigsig | cacodesign | intermediate | tsa) ;;
    *) die "unknown kind $kind" ;;
    esac
    [ -f "$dir/$issuer.pem" ] || die "no issuer $issuer in $dir"
    issue "$dir" "$name" "$cn" "${kind}_ext" "${6:--1}" "${7:-365}" "$issuer"
    cat "$dir/$name.pem" "$dir/$issuer.chain.pem" >"$dir/$name.chain.pem"
    ;;
sign)
    [ $# -ge 4 ] || die "usage: pki.sh sign DIR NAME IN OUT [--ts TSA [--ts-time UNIX] [--bad-imprint]] [OPTION...]"
    dir=$1 name=$2 in=$3 out=$4
    shift 4
    tsa="" tsa_opts=() extra=()
    while [ $# -gt 0 ]; do
        case "$1" in
        --ts) tsa=$2; shift 2 ;;
        --ts-time) tsa_opts+=(--time "$2"); shift 2 ;;
        --bad-imprint) tsa_opts+=(--bad-imprint); shift ;;
        *) extra+=("$1"); shift ;;
        esac
    done
    # The responder is on loopback; no proxy may stand in between.
    unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY
    export no_proxy=127.0.0.1 NO_PROXY=127.0.0.1
    rm -f "$out"
    pid=""
    if [ -n "$tsa" ]; then
        responder=${VARKELO_TSA:-$(command -v varkelo-tsa || true)}
        [ -x "$responder" ] || die "no varkelo-tsa (set VARKELO_TSA)"
        exec {portfd}< <(exec "$responder" "$dir/$tsa.pem" "$dir/$tsa.key" "${tsa_opts[@]}")
        pid=$!
        read -r -t 10 port <&"$portfd" || die "timestamp responder did not start"
        extra+=(-ts "http://127.0.0.1:$port")
    fi
    status=0
    osslsigncode sign -certs "$dir/$name.chain.pem" -key "$dir/$name.key" -n "Varkelo test" \
        "${extra[@]}" -in "$in" -out "$out" >"$dir/.ca/sign.log" 2>&1 || status=$?
    if [ -n "$pid" ]; then
        [ $status = 0 ] || kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        exec {portfd}<&-
    fi
    [ $status = 0 ] || die "osslsigncode sign failed: $(cat "$dir/.ca/sign.log")"
    ;;
*)
    sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
