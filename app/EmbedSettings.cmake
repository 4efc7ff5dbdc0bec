# Writes OUT, a C++ source that defines BuildSettings() with URL, PUBLISHER, the bytes of the
# files ANCHORS and TLS_ANCHORS (none when empty), START_DELAY_MS, PRODUCT_VERSION and
# RESUME_DELAY_MS, all read from the file PARAMS. Every byte goes in as a number, so no value can
# break the source.
function(byte_array var text_hex out)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${text_hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " body "${body}")
  set(${out} "const unsigned char ${var}[] = {\n    ${body}0x00};\n" PARENT_SCOPE)
endfunction()

include("${PARAMS}")
if(NOT START_DELAY_MS MATCHES "^[0-9]+$")
  message(FATAL_ERROR "START_DELAY_MS must be a number of milliseconds: ${START_DELAY_MS}")
endif()
# Checked in full at configure time (varkelo_check_version); here only that no byte can surprise.
if(NOT PRODUCT_VERSION MATCHES "^[0-9.]*$")
  message(FATAL_ERROR "PRODUCT_VERSION must be dotted numbers: ${PRODUCT_VERSION}")
endif()
if(NOT RESUME_DELAY_MS MATCHES "^[0-9]+$")
  message(FATAL_ERROR "RESUME_DELAY_MS must be a number of milliseconds: ${RESUME_DELAY_MS}")
endif()
string(HEX "${URL}" url_hex)
string(HEX "${PUBLISHER}" publisher_hex)
set(anchors_hex "")
if(ANCHORS)
  file(READ "${ANCHORS}" anchors_hex HEX)
endif()
byte_array(Url "${url_hex}" url_src)
byte_array(Publisher "${publisher_hex}" publisher_src)
byte_array(Anchors "${anchors_hex}" anchors_src)
set(tls_anchors_hex "")
if(TLS_ANCHORS)
  file(READ "${TLS_ANCHORS}" tls_anchors_hex HEX)
endif()
byte_array(TlsAnchors "${tls_anchors_hex}" tls_anchors_src)

set(src "// Generated at build time from the build settings; do not edit.\n#include <cstddef>\n\n#include \"app/BuildSettings.h\"\n\nnamespace {\n")
string(APPEND src "${url_src}${publisher_src}${anchors_src}${tls_anchors_src}")
string(APPEND src [=[
std::string Text(const unsigned char* Bytes, std::size_t Size) {
    return std::string(reinterpret_cast<const char*>(Bytes), Size - 1);
}
}  // namespace

const TBuildSettings& BuildSettings() {
    static const TBuildSettings Settings{Text(Url, sizeof Url), Text(Publisher, sizeof Publisher),
                                         Text(Anchors, sizeof Anchors), Text(TlsAnchors, sizeof TlsAnchors),
                                         ]=] "${START_DELAY_MS}, \"${PRODUCT_VERSION}\", ${RESUME_DELAY_MS}" [=[};
    return Settings;
}
]=])
file(WRITE "${OUT}.tmp" "${src}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
