// Build settings for the tests of the window: nothing here is ever fetched.
#include "app/BuildSettings.h"

const TBuildSettings& BuildSettings() {
    static const TBuildSettings Settings{"http://127.0.0.1:9/never.exe", "Varkelo Software", ""};
    return Settings;
}
