#pragma once
// The two button pictures, read and scaled with libvips. This header and its source include no
// Qt header: glib's headers use the word `signals`, which Qt defines as a macro.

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
    // With a failure: the image library's error text (no trailing line break).
    std::string error;
};

// Brings the image library up (once per process). Throws std::runtime_error when it cannot.
void init_image_library(const char *program_name);

// Reads `path` and scales it to exactly width x height (proportions not kept) with the Lanczos-3
// kernel. Throws std::runtime_error carrying the library's error text.
RgbaPicture load_scaled_picture(const std::string &path, int width, int height);

// Both pictures at 50 x 50 from their paths relative to the working directory. Never throws.
ButtonPictures load_button_pictures(const std::string &send_path = send_picture_path,
                                    const std::string &file_path = file_picture_path);

} // namespace marrowbeck::ui
