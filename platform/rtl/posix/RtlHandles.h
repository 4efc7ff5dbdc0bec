// The POSIX half of rtl's interface (platform/rtl/Rtl.h, through WinApi.h): what a file is
// identified by.
#pragma once

// What the system identifies an open file by.
using THandle = int;
constexpr THandle NoFileHandle = -1;
