// Build settings for the tests of the window; a test that runs the download points the URL at
// a loopback port of its own first.
#include "app/BuildSettings.h"

TBuildSettings TestBuildSettings{"http://127.0.0.1:9/never.exe", "Varkelo Software", "", ""};

const TBuildSettings& BuildSettings() {
    return TestBuildSettings;
}
