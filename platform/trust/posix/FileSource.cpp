// The file under check as a descriptor, read with pread. Nothing here keeps other processes from
// writing, renaming or replacing the file while it is open: a change during the check fails it
// (Unchanged), but one after the check, before the file is handed on, goes unnoticed.
#include "platform/trust/internal/FileSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trust {

namespace {

class TPosixFile : public TFileHandle {
public:
    TPosixFile(int Fd, const struct stat& Opened, bool Owned = true)
        : FFd(Fd), FOpened(Opened), FOwned(Owned) {}
    ~TPosixFile() override {
        if (FOwned) close(FFd);
    }
    uint64_t Size() const override { return uint64_t(FOpened.st_size); }
    intptr_t Native() const override { return FFd; }

    bool ReadExact(uint64_t Offset, unsigned char* P, size_t Length) override {
        while (Length > 0) {
            ssize_t N = pread(FFd, P, Length, off_t(Offset));
            if (N < 0 && errno == EINTR) continue;
            if (N <= 0) return false;  // error, or the file shrank under us
            P += N;
            Offset += uint64_t(N);
            Length -= size_t(N);
        }
        return true;
    }

    bool Unchanged() const override {
        struct stat St;
        return fstat(FFd, &St) == 0 && St.st_size == FOpened.st_size &&
               St.st_mtim.tv_sec == FOpened.st_mtim.tv_sec && St.st_mtim.tv_nsec == FOpened.st_mtim.tv_nsec &&
               St.st_ctim.tv_sec == FOpened.st_ctim.tv_sec && St.st_ctim.tv_nsec == FOpened.st_ctim.tv_nsec;
    }

private:
    int FFd;
    struct stat FOpened;
    bool FOwned;
};

}  // namespace

bool FileStampOf(intptr_t Native, TFileStamp& S) {
    struct stat St;
    if (fstat(int(Native), &St) != 0 || !S_ISREG(St.st_mode) || St.st_size < 0) return false;
    S.Volume = uint64_t(St.st_dev);
    S.Index = uint64_t(St.st_ino);
    S.Size = uint64_t(St.st_size);
    S.WriteTime = int64_t(St.st_mtim.tv_sec) * 1000000000 + St.st_mtim.tv_nsec;
    S.ChangeTime = int64_t(St.st_ctim.tv_sec) * 1000000000 + St.st_ctim.tv_nsec;
    S.Links = uint32_t(St.st_nlink);
    S.OthersMayWrite = (St.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    S.Ours = St.st_uid == geteuid();
    return true;
}

std::unique_ptr<TFileHandle> BorrowFileHandle(intptr_t Native, std::string& Why) {
    struct stat St;
    if (fstat(int(Native), &St) != 0 || !S_ISREG(St.st_mode) || St.st_size < 0) {
        Why = "not a regular file";
        return nullptr;
    }
    return std::make_unique<TPosixFile>(int(Native), St, false);
}

intptr_t NativeHandle(THandle Handle) {
    return Handle;
}

bool HashWhileWriting() {
    return true;
}

bool HasSystemVerifier() {
    return false;
}

bool SystemAccepts(TFileHandle&, const std::string&, bool, std::string&) {
    return true;
}

bool WriterBlocksTheShell() {
    return false;
}

std::unique_ptr<TFileHandle> OpenFileHandle(const std::string& Path, std::string& Why) {
    // Non-blocking, so that a FIFO planted under the name cannot stall the open.
    int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (Fd < 0) {
        Why = std::string("cannot open: ") + strerror(errno);
        return nullptr;
    }
    struct stat St;
    if (fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode) || St.st_size < 0) {
        Why = "not a regular file";
        close(Fd);
        return nullptr;
    }
    posix_fadvise(Fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    try {
        return std::make_unique<TPosixFile>(Fd, St);
    } catch (...) {
        close(Fd);
        throw;
    }
}

}  // namespace trust
