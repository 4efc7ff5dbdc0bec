// The values each build of the updater fixes into it (the CMake cache variables
// VARKELO_DOWNLOAD_URL, VARKELO_PUBLISHER, VARKELO_TRUST_ANCHORS, VARKELO_TLS_ANCHORS and
// VARKELO_PRODUCT_VERSION; a test build's start delay and resume delay).
#pragma once

#include <cstdint>
#include <string>

struct TBuildSettings {
    std::string DownloadUrl;
    std::string Publisher;
    std::string TrustAnchorsPem;  // empty: the system's trust store
    std::string TlsAnchorsPem;    // roots for the https server; empty: the system's
    // How long the window shows before the download starts. Only a test build changes it: one
    // whose download never starts shows what closing the window before it does.
    uint32_t StartDelayMs = 1000;
    // The version of the product this updater ships with; the installer's file version must be
    // newer. Empty: any version, or none.
    std::string ProductVersion = {};
    // The wait before the first further request of a download whose connection was lost; each
    // later one waits twice as long. Only a test build shortens it.
    uint32_t ResumeDelayMs = 1000;
};

// Defined by the source CMake generates for each build of the program.
const TBuildSettings& BuildSettings();
