// Runtime pieces a Windows GUI program gets from its class library: exceptions, the component
// base, string lists, streams, text and file helpers, the command line.
//   Both platforms: everything below; texts and file names are UTF-8 bytes.
//   Windows: the file calls over CreateFileW, GetFileAttributesW and DeleteFileW, the command
//            line from GetCommandLineW (platform/rtl/win/), and the UTF-8 <-> UTF-16 helpers
//            that every win/ source uses at the API. <windows.h> comes in through WinApi.h, which
//            undefines its DeleteFile macro so that the DeleteFile here keeps its name.
//   POSIX:   the file calls over open/flock/unlink and the locale's collation (platform/rtl/posix/).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/WinApi.h"

// printf checking of Format's arguments, where the compiler offers it; mingw's formats are the
// GNU ones, as its C++ runtime uses the ANSI stdio.
#if defined(__MINGW32__)
#define VARKELO_PRINTF(FormatIndex, FirstArg) \
    __attribute__((format(__MINGW_PRINTF_FORMAT, FormatIndex, FirstArg)))
#elif defined(__GNUC__)
#define VARKELO_PRINTF(FormatIndex, FirstArg) __attribute__((format(printf, FormatIndex, FirstArg)))
#else
#define VARKELO_PRINTF(FormatIndex, FirstArg)
#endif

class TObject {
public:
    virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

// ---- exceptions -----------------------------------------------------------

class Exception : public std::exception {
public:
    explicit Exception(std::string Msg) : FMessage(std::move(Msg)) {}
    const std::string& Message() const noexcept { return FMessage; }
    const char* what() const noexcept override { return FMessage.c_str(); }

private:
    std::string FMessage;
};

// "Range check error"
class ERangeError : public Exception {
public:
    ERangeError();
};
// "'%s' is not a valid integer value"
class EConvertError : public Exception {
public:
    using Exception::Exception;
};
class EStreamError : public Exception {
public:
    using Exception::Exception;
};
// "Cannot open file %s" / "Cannot create file %s"
class EFOpenError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
// "Stream write error"
class EWriteError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
// "Stream read error"
class EReadError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
// "List index out of bounds (%d)" / "Operation not allowed on sorted list"
class EStringListError : public Exception {
public:
    using Exception::Exception;
};
// "List index out of bounds (%d)" for the component list
class EListError : public Exception {
public:
    using Exception::Exception;
};

// ---- component base -------------------------------------------------------

class TPersistent : public TObject {};

enum class TComponentStateFlag : unsigned { csDesigning = 1, csDestroying = 2 };

class TComponent : public TPersistent {
public:
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;  // frees the owned components, newest first
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return FOwner; }
    int ComponentCount() const { return static_cast<int>(FComponents.size()); }
    TComponent* Components(int Index) const;  // "List index out of bounds (%d)"

    bool IsDesigning() const { return (FState & unsigned(TComponentStateFlag::csDesigning)) != 0; }
    bool IsDestroying() const { return (FState & unsigned(TComponentStateFlag::csDestroying)) != 0; }
    void SetDesigning(bool Value);  // for a form designer and for tests

    std::string Name;
    intptr_t Tag = 0;

protected:
    // A derived destructor that must know its component is on its way out calls this first.
    void Destroying() { FState |= unsigned(TComponentStateFlag::csDestroying); }

private:
    void InsertComponent(TComponent* C);
    void RemoveComponent(TComponent* C);

    TComponent* FOwner = nullptr;
    std::vector<TComponent*> FComponents;
    unsigned FState = 0;
};

// ---- string list ----------------------------------------------------------

// What a sorted list does with a line it already holds: keep one (the default), add it again,
// or refuse it with "String list does not allow duplicates".
enum TDuplicates { dupIgnore, dupAccept, dupError };

class TStringList : public TPersistent {
public:
    TStringList() = default;
    ~TStringList() override = default;

    int Count() const { return static_cast<int>(FList.size()); }
    std::string Get(int Index) const;           // "List index out of bounds (%d)"
    void Put(int Index, const std::string& S);  // and, when Sorted, "Operation not allowed on sorted list"
    std::string operator[](int Index) const { return Get(Index); }
    int Add(const std::string& S);                 // a sorted list inserts at its sorted place
    void Insert(int Index, const std::string& S);  // "Operation not allowed on sorted list" when Sorted
    void Delete(int Index);
    void Clear();
    int IndexOf(const std::string& S) const;  // -1 when absent; uses CompareStrings

    std::string Text() const;            // each line followed by CR LF
    void SetText(const std::string& S);  // split at CR LF, LF or CR

    TDuplicates Duplicates = dupIgnore;  // consulted by a sorted list only
    bool Sorted() const { return FSorted; }
    void SetSorted(bool Value);  // sorts when switched on

    // Locale-aware, case-insensitive comparison of the user's locale (<0, 0, >0).
    virtual int CompareStrings(const std::string& A, const std::string& B) const;

    // Binary search of a sorted list: true when found; Index is the match or the insertion place.
    bool Find(const std::string& S, int& Index) const;

private:
    std::vector<std::string> FList;
    bool FSorted = false;
};

// Locale-aware case-insensitive comparison of two texts in the process's locale, which the
// program takes from the user at start-up (setlocale(LC_ALL, "")): both are case-folded
// (towlower) and collated (wcscoll); bytes that are not valid text there compare as bytes
// with ASCII letters folded.
int AnsiCompareText(const std::string& A, const std::string& B);

// ---- streams --------------------------------------------------------------

class TStream : public TObject {
public:
    virtual int64_t Read(void* Buffer, int64_t Count) = 0;         // returns bytes read, short at the end
    virtual int64_t Write(const void* Buffer, int64_t Count) = 0;  // returns bytes written
    virtual int64_t Seek(int64_t Offset, int Origin) = 0;          // Origin: 0 begin, 1 current, 2 end
    int64_t Position() { return Seek(0, 1); }
    void SetPosition(int64_t Pos) { Seek(Pos, 0); }
    virtual int64_t Size();
    virtual void SetSize(int64_t NewSize) = 0;
    void ReadBuffer(void* Buffer, int64_t Count);         // "Stream read error" on a short read
    void WriteBuffer(const void* Buffer, int64_t Count);  // "Stream write error" on a short write
};

class TMemoryStream : public TStream {
public:
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, int Origin) override;
    int64_t Size() override { return static_cast<int64_t>(FData.size()); }
    void SetSize(int64_t NewSize) override;
    void Clear();
    const char* Memory() const { return FData.data(); }
    std::string DataString() const { return FData; }

private:
    std::string FData;
    int64_t FPosition = 0;
};

// The share modes are or-ed into an open mode. On POSIX they are advisory flock() locks, so
// they keep out other openers that ask for sharing, not every process.
enum TFileMode : unsigned {
    fmCreate = 0xFFFF,
    fmOpenRead = 0,
    fmOpenWrite = 1,
    fmOpenReadWrite = 2,
    fmShareCompat = 0x00,
    fmShareExclusive = 0x10,
    fmShareDenyWrite = 0x20,
    fmShareDenyRead = 0x30,
    fmShareDenyNone = 0x40,
    // Creates a file that does not exist yet, never opening what is at the name (a file, a link,
    // anything): "Cannot create file %s" when something is there.
    fmCreateNew = 0x10000
};

// THandle, what the system identifies an open file by (a HANDLE on Windows, a descriptor on
// POSIX), comes with WinApi.h from win/RtlHandles.h or posix/RtlHandles.h.

// A file stream; its handle is not inherited by programs this one starts (POSIX: close-on-exec).
// On Windows the share modes are the system's own.
class TFileStream : public TStream {
public:
    // fmCreate creates anew (truncating) or fails with "Cannot create file %s";
    // the open modes fail with "Cannot open file %s".
    TFileStream(const std::string& FileName, unsigned Mode);
    // Takes over an open handle (a file just made); FileName only names it in messages.
    TFileStream(THandle Handle, const std::string& FileName) : FFileName(FileName), FHandle(Handle) {}
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;
    // An I/O error (not the end of the file) raises EReadError "Stream read error".
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, int Origin) override;
    void SetSize(int64_t NewSize) override;
    const std::string& FileName() const { return FFileName; }
    THandle Handle() const { return FHandle; }

private:
    std::string FFileName;
    THandle FHandle = NoFileHandle;
};

class TReplacingFileStream;
class TFreshFile;

// Sees the bytes of one TReplacingFileStream as they go into its fresh file, and takes the file
// over at its Commit: given to the stream by the code that starts the write (the signature
// check's follower, through the component that captures a body). Called on the thread that writes.
// What Written throws leaves the stream's Write, so a watcher can end the write at once.
class TFreshFileWatcher {
public:
    virtual ~TFreshFileWatcher() = default;
    virtual void Created(TReplacingFileStream& Stream) = 0;  // the fresh file, still empty
    virtual void Writing(TReplacingFileStream& Stream) = 0;  // before each write
    // After each write, with the bytes that went in (Count may fall short of what was asked).
    virtual void Written(TReplacingFileStream& Stream, const void* Data, int64_t Count) = 0;
    virtual void Disturbed(TReplacingFileStream& Stream) = 0;  // a seek or a size change
    // The stream's Commit: the file, written and still open, not yet at FileName. The watcher
    // names it (TFreshFile::Name) once it has judged it, or lets it go, which removes it.
    virtual void Finished(std::unique_ptr<TFreshFile> File) = 0;
    virtual void Ended(TReplacingFileStream& Stream) = 0;  // the stream goes away
};

// The file a replacing stream writes, before it has FileName. No one but its owner reaches it by a
// name others could guess, and no one else may write it: mode 0644 whatever the umask (POSIX), no
// access for others while it is open (Windows). Ending it without Name removes it.
// For a watched stream (kept until the watcher names it) a kill leaves nothing either: POSIX makes
// it without any name (O_TMPFILE) where the file system can, else under a fresh name; each watched
// stream first removes the fresh names in its folder that are this user's and that no process
// holds open (every fresh file is locked while open), which is what a killed process left.
// Windows marks it deleted until Name, so the system removes it when the process ends.
class TFreshFile {
public:
    TFreshFile(const std::string& FileName, bool Replace, bool Kept);  // "Cannot create file %s"
    ~TFreshFile();
    TFreshFile(const TFreshFile&) = delete;
    TFreshFile& operator=(const TFreshFile&) = delete;
    TFileStream& Stream() { return *FFile; }
    THandle Handle() const { return FFile->Handle(); }
    const std::string& FileName() const { return FFileName; }
    const std::string& FreshName() const { return FFreshName; }  // empty while it has no name
    bool Named() const { return FNamed; }
    // Gives the file FileName through its handle, which stays open: it replaces the plain file
    // that was at FileName when the write began; when none was, whatever appeared there fails it
    // ("Cannot create file %s"), and the file stays unnamed. Once only.
    void Name();
    // Closes the file and renames it by its fresh name: the unwatched stream's commit.
    void CloseAndRename();

private:
    [[noreturn]] void CannotCreate() const;
    std::string FFileName, FFreshName;
    std::unique_ptr<TFileStream> FFile;
    bool FReplace = false, FKept = false, FNamed = false;
};

// Writes a file that takes FileName's place only at Commit, so that nothing at FileName, nor
// anything planted there meanwhile, is ever opened or written through: the bytes go to a fresh
// file of its own in the same folder (TFreshFile). Without a watcher, Commit renames it over the
// plain file that was at FileName when the stream was made; when nothing was, whatever appeared
// there since fails the commit. With a watcher, Commit hands the open file to the watcher, which
// names it or not. A link, a folder or a device at FileName fails at once. Failures are
// "Cannot create file %s" with FileName; an uncommitted fresh file is removed.
class TReplacingFileStream : public TStream {
public:
    explicit TReplacingFileStream(const std::string& FileName, TFreshFileWatcher* Watcher = nullptr);
    ~TReplacingFileStream() override;
    TReplacingFileStream(const TReplacingFileStream&) = delete;
    TReplacingFileStream& operator=(const TReplacingFileStream&) = delete;
    int64_t Read(void* Buffer, int64_t Count) override { return File().Read(Buffer, Count); }
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, int Origin) override;
    void SetSize(int64_t NewSize) override;
    // Empties the fresh file to write it again from its start: the watcher sees it Created anew.
    void Restart();
    // Puts the fresh file in place, or hands it to the watcher; once only.
    void Commit();
    const std::string& FileName() const { return FFileName; }
    // Empty for a fresh file that has no name.
    const std::string& FreshName() const;
    // The fresh file's handle, until Commit.
    THandle Handle() { return File().Handle(); }

private:
    [[noreturn]] void CannotCreate() const;
    TFileStream& File();

    std::string FFileName;
    TFreshFileWatcher* FWatcher;
    std::unique_ptr<TFreshFile> FFresh;
};

// Facts of the platform that the portable half of rtl needs.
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

// ---- text and file helpers ------------------------------------------------

std::string IntToStr(int64_t Value);
// Leading blanks, an optional sign, then decimal digits or hexadecimal ones after "$" or "0x";
// nothing after them. Anything else, or a value out of range: EConvertError
// "'%s' is not a valid integer value".
int StrToInt(const std::string& S);
int64_t StrToInt64(const std::string& S);  // the same error
// Fixed notation with Digits decimals, '.' as the separator: the value is first taken to 15
// significant digits, then rounded half away from zero (0.125 gives "0.13"). Values of 1e15
// and more come out in scientific notation (1.00000000000000E+20); NaN and infinities as
// "NAN", "INF" and "-INF".
std::string FloatToStrF2(double Value, int Digits = 2);
bool FileExists(const std::string& FileName);  // false for a folder
bool DeleteFile(const std::string& FileName);  // true when this call removed it; never a folder
std::string Format(const char* Fmt, ...) VARKELO_PRINTF(1, 2);

// ---- the command line -----------------------------------------------------

// What the start-up code hands the entry point: the part of a full command line after the program
// name. Blanks and tabs are skipped; a leading double quote makes the next one end the name, else
// a blank does; a tab ends it either way; the quote that ended it and the blanks and tabs after it
// are skipped; the rest is the remainder, quotes and trailing blanks kept.
std::string CommandLineRemainder(const std::string& CommandLine);
// The arguments after the program name joined by single blanks: the remainder where the shell has
// already split and unquoted the command line (POSIX).
std::string ArgumentsRemainder(int Argc, const char* const* Argv);
// A remainder wrapped in one pair of double quotes, without them; any other text as it is. A
// Windows path cannot hold a double quote, and callers quote a path that has blanks, so taken
// literally such a remainder could never name a file.
std::string UnquotedRemainder(const std::string& Remainder);
// This process's remainder, UTF-8. Windows: GetCommandLineW cut by CommandLineRemainder, then
// UnquotedRemainder (Argc and Argv are not used). POSIX: ArgumentsRemainder(Argc, Argv).
std::string ProcessCommandLineRemainder(int Argc, const char* const* Argv);

// The UTF-8 <-> UTF-16 helpers of the Windows API are declared in platform/rtl/win/RtlHandles.h.
