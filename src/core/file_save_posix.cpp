// The POSIX half of the file layer (file_save.hpp). The whole file is empty on Windows.
#ifndef _WIN32

#    include "core/file_save.hpp"

#    include <atomic>
#    include <cerrno>

#    include <fcntl.h>
#    include <sys/stat.h>
#    include <unistd.h>

namespace marrowbeck {

const std::string_view text_line_break = "\n";

namespace {

// Closes a descriptor on every path out of a scope.
class Fd
{
public:
    explicit Fd(int fd) : fd_(fd) { }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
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

void write_all(int fd, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw error_now();
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

ReadResult read_regular_file(const std::filesystem::path &path, std::string &content)
{
    // O_NONBLOCK: a FIFO of that name must not hang the start; only regular files are read.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0)
        return errno == ENOENT ? ReadResult::missing : ReadResult::unusable;
    struct stat info
    {
    };
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return ReadResult::unusable;

    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0)
            return ReadResult::ok;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return ReadResult::unusable;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

void save_file_atomically(const std::filesystem::path &path, std::string_view bytes)
{
    const std::filesystem::path target = follow_links(path);

    mode_t keep_mode = 0;
    bool keep = false;
    {
        Fd existing(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (existing.get() < 0) {
            if (errno != ENOENT)
                throw error_now();
        } else {
            struct stat info
            {
            };
            if (::fstat(existing.get(), &info) == 0 && S_ISREG(info.st_mode)) {
                keep_mode = info.st_mode & 07777;
                keep = true;
            }
        }
    }

    // The temporary file must be in the target's directory: a rename does not cross file systems.
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path directory
            = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::filesystem::path temp;
    int raw_fd = -1;
    for (int attempt = 0; attempt < 100 && raw_fd < 0; ++attempt) {
        std::filesystem::path name = ".";
        name += target.filename();
        name += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
        temp = directory / name;
        // 0666 through the umask: the same bits a plain create would give.
        raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (raw_fd < 0 && errno != EEXIST)
            throw error_now();
    }
    if (raw_fd < 0)
        throw error_now();

    Fd fd(raw_fd);
    try {
        if (keep && ::fchmod(fd.get(), keep_mode) != 0)
            throw error_now();
        write_all(fd.get(), bytes);
        if (::fsync(fd.get()) != 0)
            throw error_now();
        if (::close(fd.release()) != 0)
            throw error_now();
        if (::rename(temp.c_str(), target.c_str()) != 0)
            throw error_now();
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    // The new name on the disk too; the file is already whole, so a failure here is no save error.
    Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        (void)::fsync(dir.get());
}

} // namespace marrowbeck

#endif // !_WIN32
