# Sourced by the scripts that make test fixtures (the end-to-end tests' make-fixtures.sh, the
# Linux one and the Windows one, and the Windows signing tests' make-sign-pki.sh), so that all of
# them make their authority, certificates and signed installers the same way.

# fixtures_begin DIR PKI [CA CN]: a folder of this run's own ($tmp; two builds making the
# fixtures at once cannot clash), removed on exit, holding a test CA (CA, named CN; testca,
# "Varkelo Test Root" unless given) and the publisher's code-signing certificate under it.
fixtures_begin() {
    fixtures_dir=$1 fixtures_pki=$2 fixtures_ca=${3:-testca}
    mkdir -p "$(dirname "$fixtures_dir")"
    tmp=$(mktemp -d "$fixtures_dir.tmp.XXXXXX")
    trap 'rm -rf "$tmp"' EXIT
    bash "$fixtures_pki" ca "$tmp" "$fixtures_ca" "${4:-Varkelo Test Root}"
    bash "$fixtures_pki" cert "$tmp" publisher "Varkelo Software" "$fixtures_ca" codesign
}

# fixtures_sign: signed.exe (the publisher's) and other.exe (another publisher's, a certificate
# under the same CA) from unsigned.exe.
fixtures_sign() {
    bash "$fixtures_pki" cert "$tmp" other "Someone Else" "$fixtures_ca" codesign
    bash "$fixtures_pki" sign "$tmp" publisher "$tmp/unsigned.exe" "$tmp/signed.exe"
    bash "$fixtures_pki" sign "$tmp" other "$tmp/unsigned.exe" "$tmp/other.exe"
}

# fixtures_end: the finished folder in place of DIR (a concurrent run's may have won).
fixtures_end() {
    rm -rf "$fixtures_dir"
    mv -T "$tmp" "$fixtures_dir" 2>/dev/null || [ -d "$fixtures_dir" ]
}
