# Sourced by the end-to-end tests' make-fixtures.sh, the Linux one and the Windows one, so that
# both make their test CA and signed installers the same way.

# fixtures_begin DIR PKI: a folder of this run's own ($tmp; two builds making the fixtures at
# once cannot clash), removed on exit, holding the test CA and the publisher's and another
# publisher's code-signing certificates.
fixtures_begin() {
    fixtures_dir=$1 fixtures_pki=$2
    mkdir -p "$(dirname "$fixtures_dir")"
    tmp=$(mktemp -d "$fixtures_dir.tmp.XXXXXX")
    trap 'rm -rf "$tmp"' EXIT
    bash "$fixtures_pki" ca "$tmp" testca "Varkelo Test Root"
    bash "$fixtures_pki" cert "$tmp" publisher "Varkelo Software" testca codesign
    bash "$fixtures_pki" cert "$tmp" other "Someone Else" testca codesign
}

# fixtures_sign: signed.exe (the publisher's) and other.exe (another publisher's) from
# unsigned.exe.
fixtures_sign() {
    bash "$fixtures_pki" sign "$tmp" publisher "$tmp/unsigned.exe" "$tmp/signed.exe"
    bash "$fixtures_pki" sign "$tmp" other "$tmp/unsigned.exe" "$tmp/other.exe"
}

# fixtures_end: the finished folder in place of DIR (a concurrent run's may have won).
fixtures_end() {
    rm -rf "$fixtures_dir"
    mv -T "$tmp" "$fixtures_dir" 2>/dev/null || [ -d "$fixtures_dir" ]
}
