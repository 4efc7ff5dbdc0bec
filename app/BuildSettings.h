// The values each build of the updater fixes into it (the CMake cache variables
// VARKELO_DOWNLOAD_URL, VARKELO_PUBLISHER and VARKELO_TRUST_ANCHORS; a test build's start delay).
#pragma once

#include <cstdint>
#include <string>

struct TBuildSettings {
    std::string DownloadUrl;
    std::string Publisher;
    std::string TrustAnchorsPem;  // empty: the system's trust store
    // How long the window shows before the download starts. Only a test build changes it: one
    // whose download never starts shows what closing the window before it does.
    uint32_t StartDelayMs = 1000;
};

// Defined by the source CMake generates for each build of the program.
const TBuildSettings& BuildSettings();
