// The Windows half of the file layer (file_save.hpp). The whole file is empty elsewhere.
#ifdef _WIN32

#    include "core/file_save.hpp"

#    include <atomic>
#    include <cerrno>
#    include <string>
#    include <system_error>

#    include <fcntl.h>
#    include <io.h>
#    include <sys/stat.h>
#    include <windows.h>

namespace marrowbeck {

const std::string_view text_line_break = "\r\n";

namespace {

// Closes a C runtime descriptor on every path out of a scope.
class Fd
{
public:
    explicit Fd(int fd) : fd_(fd) { }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd_ >= 0)
            ::_close(fd_);
    }
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

FileError error_now()
{
    return errno_error(errno);
}

FileError win32_error(DWORD code)
{
    return FileError(std::error_code(static_cast<int>(code), std::system_category()).message());
}

void write_all(int fd, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1u << 30);
        const int n = ::_write(fd, bytes.data() + done, static_cast<unsigned>(chunk));
        if (n < 0)
            throw error_now();
        done += static_cast<std::size_t>(n);
    }
}

// Where a save of `path` lands. An existing file is asked for its final name, which sees through
// symbolic links and junctions even where std::filesystem does not; otherwise the links that
// std::filesystem can read are followed.
std::filesystem::path save_target(const std::filesystem::path &path)
{
    HANDLE handle
            = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return follow_links(path);
    std::wstring name(MAX_PATH, L'\0');
    DWORD length = ::GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()),
                                               VOLUME_NAME_DOS);
    if (length >= name.size()) {
        name.resize(length);
        length = ::GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()),
                                             VOLUME_NAME_DOS);
    }
    ::CloseHandle(handle);
    if (length == 0 || length >= name.size())
        return follow_links(path);
    name.resize(length);
    return std::filesystem::path(name);
}

} // namespace

ReadResult read_regular_file(const std::filesystem::path &path, std::string &content)
{
    // Binary mode: the bytes as they are on the disk, CR LF included.
    Fd fd(::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
    if (fd.get() < 0)
        return errno == ENOENT ? ReadResult::missing : ReadResult::unusable;
    struct _stat64 info
    {
    };
    if (::_fstat64(fd.get(), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG)
        return ReadResult::unusable;

    char buffer[65536];
    while (true) {
        const int n = ::_read(fd.get(), buffer, sizeof buffer);
        if (n == 0)
            return ReadResult::ok;
        if (n < 0)
            return ReadResult::unusable;
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

void save_file_atomically(const std::filesystem::path &path, std::string_view bytes)
{
    const std::filesystem::path target = save_target(path);

    {
        const DWORD attributes = ::GetFileAttributesW(target.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            // Opening a directory reads "Permission denied" here; say what it is, as POSIX does.
            if (attributes & FILE_ATTRIBUTE_DIRECTORY)
                throw errno_error(EISDIR);
            // A read-only file is one that cannot be written, whoever runs the program.
            if (attributes & FILE_ATTRIBUTE_READONLY)
                throw errno_error(EACCES);
        }
        Fd existing(::_wopen(target.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT));
        if (existing.get() < 0 && errno != ENOENT)
            throw error_now();
    }

    // The temporary file must be in the target's directory: a rename does not cross volumes.
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path directory
            = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::filesystem::path temp;
    int raw_fd = -1;
    for (int attempt = 0; attempt < 100 && raw_fd < 0; ++attempt) {
        std::filesystem::path name = ".";
        name += target.filename();
        name += ".tmp-" + std::to_string(::GetCurrentProcessId()) + "-"
                + std::to_string(counter.fetch_add(1));
        temp = directory / name;
        raw_fd = ::_wopen(temp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
        if (raw_fd < 0 && errno != EEXIST)
            throw error_now();
    }
    if (raw_fd < 0)
        throw error_now();

    Fd fd(raw_fd);
    try {
        write_all(fd.get(), bytes);
        if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(::_get_osfhandle(fd.get()))))
            throw win32_error(::GetLastError());
        if (::_close(fd.release()) != 0)
            throw error_now();
        // The C runtime's rename() does not replace an existing file; this does, in one step.
        if (!::MoveFileExW(temp.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            throw win32_error(::GetLastError());
    } catch (...) {
        ::_wunlink(temp.c_str());
        throw;
    }
}

} // namespace marrowbeck

#endif // _WIN32
