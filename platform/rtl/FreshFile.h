// The replacing stream and the fresh file it writes: a file that takes its name's place only at
// Commit, so that nothing at the name, nor anything planted there meanwhile, is opened or written
// through; and the watcher that follows such a stream (the signature check's, in the updater).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/rtl/Rtl.h"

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
