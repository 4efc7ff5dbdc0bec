// The stand-in's share of GDI's names, for the class library's fonts. Include
// platform/ui/Forms.h, not this file.
#pragma once

constexpr int DEFAULT_CHARSET = 1;
