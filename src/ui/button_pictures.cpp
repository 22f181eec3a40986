#include "ui/button_pictures.hpp"

#include <cstring>
#include <mutex>
#include <stdexcept>

#include <vips/vips8>

namespace marrowbeck::ui {

namespace {

std::once_flag init_once;
bool init_failed = false;
std::string init_error;

// The library's pending error text, cleared so the next failure starts afresh.
std::string take_error_text(const char *fallback)
{
    std::string text = vips_error_buffer();
    vips_error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (text.empty())
        text = fallback;
    return text;
}

} // namespace

void init_image_library(const char *program_name)
{
    std::call_once(init_once, [program_name] {
        if (VIPS_INIT(program_name ? program_name : "marrowbeck") != 0) {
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

RgbaPicture load_scaled_picture(const std::string &path, int width, int height)
{
    init_image_library(nullptr);
    try {
        vips::VImage image = vips::VImage::new_from_file(path.c_str());
        image = image.resize(static_cast<double>(width) / image.width(),
                             vips::VImage::option()
                                     ->set("vscale", static_cast<double>(height) / image.height())
                                     ->set("kernel", VIPS_KERNEL_LANCZOS3));
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
        if (!image.has_alpha())
            image = image.bandjoin_const({255.0});
        image = image.cast(VIPS_FORMAT_UCHAR);
        if (image.width() != width || image.height() != height || image.bands() != 4)
            throw std::runtime_error(path + ": unexpected picture shape after scaling");

        std::size_t size = 0;
        void *memory = image.write_to_memory(&size);
        RgbaPicture picture;
        picture.width = width;
        picture.height = height;
        picture.pixels.assign(static_cast<unsigned char *>(memory),
                              static_cast<unsigned char *>(memory) + size);
        g_free(memory);
        return picture;
    } catch (const vips::VError &) {
        throw std::runtime_error(take_error_text(("cannot read " + path).c_str()));
    }
}

ButtonPictures load_button_pictures(const std::string &send_path, const std::string &file_path)
{
    ButtonPictures pictures;
    try {
        RgbaPicture send = load_scaled_picture(send_path, picture_size, picture_size);
        RgbaPicture file = load_scaled_picture(file_path, picture_size, picture_size);
        pictures.send = std::move(send);
        pictures.file = std::move(file);
    } catch (const std::exception &error) {
        pictures.error = error.what();
        if (pictures.error.empty())
            pictures.error = "cannot read the button pictures";
    }
    return pictures;
}

} // namespace marrowbeck::ui
