#pragma once
// The two button pictures, read and scaled by the picture module (picture_module.h), which is
// opened at the first load so that libvips is not in the process before the main window needs it.
// No Qt header here.

#include <optional>
#include <string>
#include <vector>

namespace marrowbeck::ui {

inline constexpr const char *send_picture_path = "img/send.png";
inline constexpr const char *file_picture_path = "img/file.png";
inline constexpr int picture_size = 50;

// 8-bit sRGB with alpha, rows top to bottom, 4 bytes per pixel.
struct RgbaPicture
{
    int width = 0;
    int height = 0;
    std::vector<unsigned char> pixels;
};

struct ButtonPictures
{
    // Both present, or both absent after any failure.
    std::optional<RgbaPicture> send;
    std::optional<RgbaPicture> file;
    // With a failure: the image library's error text, or the loader's when the module cannot be
    // opened (no trailing line break).
    std::string error;
};

// The picture module opened from the first of its candidate paths that loads. Cheap to copy; the
// module stays loaded for the life of the process.
class PictureModule
{
public:
    static PictureModule open(const std::vector<std::string> &candidates);

    bool loaded() const { return load_ != nullptr; }
    // Why it could not be opened (the loader's text), when not loaded.
    const std::string &error() const { return error_; }

    // Reads `path` and scales it to exactly width x height (proportions not kept) with the
    // Lanczos-3 kernel. Throws std::runtime_error carrying the library's error text, or error()
    // when the module is not loaded.
    RgbaPicture load_scaled_picture(const std::string &path, int width, int height) const;

private:
    void *load_ = nullptr;
    void *free_ = nullptr;
    std::string error_;
};

// Where the process's module is looked for, in order: next to the running program, then the
// build tree it was built in (test programs live in a directory of their own).
std::vector<std::string> default_picture_module_candidates();

// The process's module, opened at the first call (from the candidates last set, or the default
// ones); an opening that failed is not retried until the candidates change.
PictureModule process_picture_module();
// Replaces the process's candidates (an empty list: the default ones) and forgets the module
// opened so far, so the next load opens afresh. For tests.
void set_picture_module_candidates(std::vector<std::string> candidates);

// Both pictures at 50 x 50 from their paths relative to the working directory. Never throws.
ButtonPictures load_button_pictures(const PictureModule &module,
                                    const std::string &send_path = send_picture_path,
                                    const std::string &file_path = file_picture_path);
// The same with the process's module.
ButtonPictures load_button_pictures(const std::string &send_path = send_picture_path,
                                    const std::string &file_path = file_picture_path);

} // namespace marrowbeck::ui
