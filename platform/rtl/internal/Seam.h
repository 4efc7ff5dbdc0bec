// What each platform half of rtl (posix/, win/) gives the portable one: facts of the system,
// the raw file calls under the streams, and the making, naming and sweeping of fresh files.
// Only rtl's own sources include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/rtl/Rtl.h"

// Fresh names tried before a fresh file (or its name beside the target) is given up: a name
// taken meanwhile is only tried again, never opened.
constexpr unsigned FreshNameTries = 8;

uint64_t CurrentProcessId();
// The order of two texts in the user's locale, case-insensitive (-1, 0 or 1); false when either
// is not valid text in the locale's encoding (AnsiCompareText then compares bytes).
bool CompareInLocale(const std::string& A, const std::string& B, int& Order);
// How many leading bytes of FileName are its folder, the last separator included (0: none).
size_t FolderPartLength(const std::string& FileName);
// One read or write of at most Count bytes on an open file: the bytes moved, 0 at the end, -1 on
// an error (POSIX: an interrupted call is made again).
int64_t ReadSome(THandle Handle, void* Buffer, size_t Count);
int64_t WriteSome(THandle Handle, const void* Buffer, size_t Count);
// Moves an open file's position by Offset from Origin (0 the start, 1 the position, 2 the end):
// the new position, or -1 on an error.
int64_t SeekTo(THandle Handle, int64_t Offset, int Origin);
// A name in FileName's folder that others cannot guess in advance: ".~" 16 hex digits ".part".
std::string FreshNameBeside(const std::string& FileName, unsigned Try);
// False for what must not be replaced at FileName (a link, a folder, a device, a name that cannot be
// asked); Replace: a plain file is there.
bool MayReplace(const std::string& FileName, bool& Replace);
// A kept fresh file with no name at all, in FileName's folder; false where the system has none.
bool OpenUnnamedBeside(const std::string& FileName, THandle& Handle);
// Creates Name anew, opening nothing that is there; false when anything is. Kept: as the kept
// fresh file of a watched stream (see TFreshFile).
bool OpenFreshNamed(const std::string& Name, bool Kept, THandle& Handle);
// Removes the kept fresh files in FileName's folder that are this user's and that no process
// holds: left by a process that was killed.
void SweepStaleFreshFiles(const std::string& FileName);
