#pragma once
// Reading a file whole and saving one atomically: the one place where POSIX and Windows differ
// for files (file_save_posix.cpp, file_save_win.cpp; file_save.cpp holds what both share).
//
// A save writes a temporary file in the directory of the file it replaces, flushes it to the disk
// and renames it over that file, so the file holds the old bytes or the new ones, never a mix,
// and a failed save leaves the old file whole. A symbolic link is followed, through chains, with
// a relative target taken against the link's own directory: the file it points to is replaced
// and the link stays a link. A dangling link gets its target created, since the link says where
// the file is meant to live. A hard link cannot survive the rename: the saved name gets a new
// file, other names of the old one keep the old bytes.
//
// Bytes go to the disk as given (binary mode: the C runtime adds no CR of its own), paths are
// std::filesystem::path (wide characters on Windows), and error texts are the platform's own:
// errno values through std::generic_category(), Win32 codes through std::system_category().

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace marrowbeck {

// A failed file operation; what() is the platform's text for the failure.
class FileError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

enum class ReadResult { ok, missing, unusable };

// Reads a regular file whole into `content`. missing: there is no file of that name (a dangling
// link included); unusable: anything else that keeps it from being read (no permission, a
// directory, a FIFO, which is never waited on, a read error).
ReadResult read_regular_file(const std::filesystem::path &path, std::string &content);

// `path` with its symbolic links followed to the name that is not a link (which need not exist).
// Throws FileError after 40 links, as the kernel's own limit does for a loop.
std::filesystem::path follow_links(const std::filesystem::path &path);

// Replaces the content of the file `path` names (through its links) by `bytes`, atomically. An
// existing file that cannot be opened for writing is left exactly as it is, as a plain overwrite
// would have failed too; the permission bits of a replaced file carry over. Throws FileError.
void save_file_atomically(const std::filesystem::path &path, std::string_view bytes);

// The platform's text line break: "\r\n" on Windows, "\n" elsewhere.
extern const std::string_view text_line_break;

// The platform's text for an errno value.
FileError errno_error(int code);

} // namespace marrowbeck
