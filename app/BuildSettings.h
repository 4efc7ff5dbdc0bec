// The values each build of the updater fixes into it (the CMake cache variables
// VARKELO_DOWNLOAD_URL, VARKELO_PUBLISHER, VARKELO_TRUST_ANCHORS and VARKELO_TLS_ANCHORS).
#pragma once

#include <string>

struct TBuildSettings {
    std::string DownloadUrl;
    std::string Publisher;
    std::string TrustAnchorsPem;  // empty: the system's trust store
    std::string TlsAnchorsPem;    // roots for the https server; empty: the system's
};

// Defined by the source CMake generates for each build of the program.
const TBuildSettings& BuildSettings();
