// The picture module: reading and scaling with libvips behind the C interface of picture_module.h.
// Built as a shared module of its own and opened at run time (button_pictures_loader.cpp). No Qt
// header here: glib's headers use the word `signals`, which Qt defines as a macro.

#define MARROWBECK_PICTURES_BUILDING
#include "ui/picture_module.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

#include <vips/vips8>

namespace {

std::once_flag init_once;
bool init_failed = false;
std::string init_error;

// A copy the caller releases with std::free (strdup is not in standard C++).
char *copy_text(const char *text)
{
    const std::size_t size = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(std::malloc(size));
    if (copy)
        std::memcpy(copy, text, size);
    return copy;
}

// The library's pending error text, cleared so the next failure starts afresh.
std::string take_error_text(const std::string &fallback)
{
    std::string text = vips_error_buffer();
    vips_error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (text.empty())
        text = fallback;
    return text;
}

void init_image_library()
{
    std::call_once(init_once, [] {
        if (VIPS_INIT("marrowbeck") != 0) {
            init_failed = true;
            init_error = take_error_text("cannot start the image library");
            return;
        }
        // No operation cache: a file read again (another working directory, a changed picture)
        // must be read afresh, not served from memory.
        vips_cache_set_max(0);
    });
    if (init_failed)
        throw std::runtime_error(init_error);
}

// Fills `picture` or throws std::runtime_error carrying the library's error text.
void load_scaled(const char *path, int width, int height, MarrowbeckPicture &picture)
{
    init_image_library();
    try {
        vips::VImage image = vips::VImage::new_from_file(path);
        // Resampled with premultiplied alpha: mixed straight, the colour of a transparent
        // neighbour (black, mostly) would darken every semi-transparent edge pixel.
        const bool premultiplied = image.has_alpha();
        if (premultiplied)
            image = image.premultiply();
        image = image.resize(static_cast<double>(width) / image.width(),
                             vips::VImage::option()
                                     ->set("vscale", static_cast<double>(height) / image.height())
                                     ->set("kernel", VIPS_KERNEL_LANCZOS3));
        if (premultiplied)
            image = image.unpremultiply();
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
        if (!image.has_alpha())
            image = image.bandjoin_const({255.0});
        image = image.cast(VIPS_FORMAT_UCHAR);
        if (image.width() != width || image.height() != height || image.bands() != 4)
            throw std::runtime_error(std::string(path)
                                     + ": unexpected picture shape after scaling");

        std::size_t size = 0;
        void *memory = image.write_to_memory(&size);
        if (size != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
            g_free(memory);
            throw std::runtime_error(std::string(path) + ": unexpected picture size after scaling");
        }
        picture.pixels = static_cast<unsigned char *>(memory);
        picture.width = width;
        picture.height = height;
    } catch (const vips::VError &) {
        throw std::runtime_error(take_error_text("cannot read " + std::string(path)));
    }
}

} // namespace

extern "C" MARROWBECK_EXPORT MarrowbeckPicture marrowbeck_pictures_load(const char *path, int width,
                                                                        int height)
{
    MarrowbeckPicture picture{0, 0, nullptr, nullptr};
    // Nothing may unwind into the caller: it is C across a module boundary.
    try {
        if (!path || width <= 0 || height <= 0)
            throw std::runtime_error("invalid picture request");
        load_scaled(path, width, height, picture);
    } catch (const std::exception &error) {
        picture.error = copy_text(*error.what() ? error.what() : "cannot read the picture");
    } catch (...) {
        picture.error = copy_text("cannot read the picture");
    }
    return picture;
}

extern "C" MARROWBECK_EXPORT void marrowbeck_pictures_free(MarrowbeckPicture *picture)
{
    if (!picture)
        return;
    g_free(picture->pixels);
    std::free(picture->error);
    picture->pixels = nullptr;
    picture->error = nullptr;
}
