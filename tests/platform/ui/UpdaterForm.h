// The form settings of the updater's design, for the tests that build a form like its window:
// the caption, the outer size, a close box only, centred on the desktop.
#pragma once

#include <string>

#include "platform/ui/Forms.h"

namespace varkelo::test {

inline void SetUpdaterFormDesign(TForm& F, const std::string& Caption) {
    F.SetCaption(Caption);
    F.Width = 554;
    F.Height = 117;
    F.BorderIcons = biSystemMenu;
    F.Position = poDesktopCenter;
}

}  // namespace varkelo::test
