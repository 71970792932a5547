/*
 * Carries out the file operations on POSIX system calls, turning a failed call's errno into an
 * Error that names the operation and the path. The open functions give a File that owns its
 * descriptor and closes it when destroyed; writeWholeFile, readWholeFile, emptyFile and syncFolder
 * hold a bare descriptor and close it themselves on each way out. Writing goes through
 * writeEveryByte, with writeSomeTo making the single calls. Every open call sets O_CLOEXEC, so a
 * program started with exec does not get the descriptor.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <climits>

#include "common/files.h"
#include "common/paths.h"

namespace pelluvia {

namespace {

// One write(2) on `fd`, retried when a signal interrupts it before any byte went out.
WriteSome writeSomeTo(int fd) {
    // The lambda holds the descriptor's number without owning it, so the file must stay open while
    // the write runs.
    return [fd](std::string_view bytes) -> std::expected<size_t, uint32_t> {
        for (;;) {
            const ssize_t written = write(fd, bytes.data(), bytes.size());
            if (written >= 0) return static_cast<size_t>(written);
            if (errno != EINTR) return std::unexpected(static_cast<uint32_t>(errno));
        }
    };
}

}  // namespace

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
    // -1 marks the source as closed; without it both destructors would close the same descriptor.
    other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
    // Assigning a File to itself has to skip this, or it would close the descriptor it is about to
    // keep.
    if (this != &other) {
        if (isOpen()) close(handle_);
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = -1;
    }
    return *this;
}

File::~File() {
    if (isOpen()) close(handle_);
}

bool File::isOpen() const {
    return handle_ >= 0;
}

MaybeError File::writeAll(std::string_view bytes) const {
    return writeEveryByte(path_, bytes, writeSomeTo(handle_), ENOSPC);
}

Result<size_t> File::read(char* buffer, size_t size) const {
    for (;;) {
        // The :: picks the system call; a plain read would find this member function. Fewer bytes
        // than asked for is a normal result, and only 0 means the end.
        const ssize_t got = ::read(handle_, buffer, size);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) return std::unexpected(pathError("read", path_, systemError(errno)));
    }
}

MaybeError File::sync() const {
    if (fsync(handle_) != 0) return pathError("sync", path_, systemError(errno));
    return std::nullopt;
}

Result<File> openForReading(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(pathError("open", path, systemError(errno)));
    File file(fd);
    file.path_ = path;
    return file;
}

Result<File> createForWriting(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(pathError("open", path, systemError(errno)));
    File file(fd);
    file.path_ = path;
    return file;
}

Result<File> createNewFile(const std::string& path) {
    // O_EXCL makes the check for an existing name and the creation one step, so two programs
    // cannot both create it.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(pathError("create", path, systemError(errno)));
    File file(fd);
    file.path_ = path;
    return file;
}

MaybeError renameWithoutReplacing(const std::string& from, const std::string& to) {
    // The kernel checks `to` and renames in one step, so a file that appears there at the last
    // moment is not overwritten.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
    // EINVAL and ENOSYS lead to the fallback; any other code is final, and EEXIST keeps its value
    // for isAlreadyThere.
    if (errno != EINVAL && errno != ENOSYS) return linkError("rename", from, to, systemError(errno));
    // A file system without that rename (some network ones): a second name, which is never
    // made over an existing one, then the first name goes.
    if (link(from.c_str(), to.c_str()) != 0) return linkError("rename", from, to, systemError(errno));
    // Both names lead to the same file here, so its content stays reachable throughout the move.
    if (unlink(from.c_str()) != 0) return linkError("rename", from, to, systemError(errno));
    return std::nullopt;
}

bool isPlainFolder(const std::string& path) {
    struct stat st;
    // lstat looks at a link itself, while dirExists uses stat and follows it: a link to a folder
    // gives false here and true there.
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isAlreadyThere(const Error& error) {
    // The system's code sits in the inner error once an operation and a path are put around it; a
    // bare system error is examined directly.
    const Error* inner = error.inner ? error.inner.get() : &error;
    return inner->kind == ErrorKind::system && inner->code == EEXIST;
}

MaybeError emptyFile(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return pathError("truncate", path, systemError(errno));
    MaybeError error;
    // The error is built before close, which may change errno.
    if (ftruncate(fd, 0) != 0) error = pathError("truncate", path, systemError(errno));
    close(fd);
    return error;
}

MaybeError renameFile(const std::string& from, const std::string& to) {
    if (rename(from.c_str(), to.c_str()) != 0) return linkError("rename", from, to, systemError(errno));
    return std::nullopt;
}

MaybeError removeFile(const std::string& path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", path, systemError(errno));
    return std::nullopt;
}

MaybeError syncFolder(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return pathError("open", path, systemError(errno));
    const int result = fsync(fd);
    // Kept before close, which may overwrite the errno of fsync.
    const int code = errno;
    close(fd);
    if (result != 0) return pathError("sync", path, systemError(code));
    return std::nullopt;
}

Result<std::vector<FolderEntry>> listFolder(const std::string& path) {
    DIR* folder = opendir(path.c_str());
    if (!folder) return std::unexpected(pathError("open", path, systemError(errno)));
    std::vector<FolderEntry> entries;
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // stat follows links: a link to a folder is listed as a folder, and one that leads nowhere
        // is left out.
        if (stat(joinPath({path, name}).c_str(), &st) != 0) continue;  // gone meanwhile
        entries.push_back(FolderEntry{name, S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size),
                                      static_cast<int64_t>(st.st_mtime)});
    }
    closedir(folder);
    return entries;
}

Result<File> openForAppend(const std::string& path) {
    // O_APPEND finds the current end at each write, so after emptyFile the next write starts at
    // offset 0 and not at the old position. The umask narrows the mode 0666.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(pathError("open", path, systemError(errno)));
    File file(fd);
    file.path_ = path;
    return file;
}

MaybeError writeWholeFile(const std::string& path, std::string_view bytes) {
    // The old content is gone as soon as the file is open, so a failed write leaves only a part of
    // the new bytes.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return pathError("open", path, systemError(errno));
    const MaybeError error = writeEveryByte(path, bytes, writeSomeTo(fd), ENOSPC);
    close(fd);
    return error;
}

Result<std::string> readWholeFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(pathError("open", path, systemError(errno)));
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            close(fd);
            return std::unexpected(pathError("read", path, systemError(code)));
        }
        // Reading until 0 bytes come back needs no size beforehand, so a file that grows meanwhile
        // is still read to its end.
        if (got == 0) break;
        content.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return content;
}

MaybeError createDirectories(const std::string& path) {
    // Cleaning comes first because parentPath("a/b/") is "a/b", not "a". For "a/b" with neither
    // folder there, the calls go to "a", then to ".", which exists, and the folders are made on
    // the way back. "/" is its own parent, which ends the recursion.
    const std::string clean = cleanPath(path);
    struct stat st;
    if (stat(clean.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::nullopt;
        return pathError("mkdir", clean, systemError(ENOTDIR));
    }
    const std::string parent = parentPath(clean);
    if (parent != clean) {
        if (MaybeError error = createDirectories(parent)) return error;
    }
    if (mkdir(clean.c_str(), 0777) != 0) {
        const int code = errno;
        // Another program may have made the folder since the stat above; that is success if it
        // really is a folder.
        if (code == EEXIST && dirExists(clean)) return std::nullopt;
        return pathError("mkdir", clean, systemError(code));
    }
    return std::nullopt;
}

bool dirExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> executablePath() {
    std::string buffer(PATH_MAX, '\0');
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return std::unexpected(syscallError("readlink", systemError(errno)));
    // readlink writes no closing zero byte and gives the length, so the buffer is cut to it.
    buffer.resize(static_cast<size_t>(length));
    return buffer;
}

}  // namespace pelluvia
