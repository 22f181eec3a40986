// Opens the picture module with dlopen and turns its C results into RgbaPicture values.

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "ui/button_pictures.hpp"
#include "ui/picture_module.h"

#ifndef MARROWBECK_PICTURE_MODULE_NAME
#    define MARROWBECK_PICTURE_MODULE_NAME "marrowbeck_pictures.so"
#endif

namespace marrowbeck::ui {

namespace {

std::string loader_error(const char *fallback)
{
    const char *text = ::dlerror();
    return text && *text ? text : fallback;
}

bool file_exists(const std::string &path)
{
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

struct ProcessModuleState
{
    std::mutex mutex;
    std::vector<std::string> candidates; // empty: the default ones
    std::optional<PictureModule> module;
};

ProcessModuleState &process_state()
{
    static ProcessModuleState state;
    return state;
}

} // namespace

PictureModule PictureModule::open(const std::vector<std::string> &candidates)
{
    PictureModule module;
    bool error_from_existing_file = false;
    for (const std::string &path : candidates) {
        // Kept open for the life of the process: its pixels' free function and libvips's own
        // threads must outlive every picture.
        void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        std::string error;
        if (handle) {
            void *load = ::dlsym(handle, MARROWBECK_PICTURES_LOAD_SYMBOL);
            void *free = load ? ::dlsym(handle, MARROWBECK_PICTURES_FREE_SYMBOL) : nullptr;
            if (load && free) {
                module.load_ = load;
                module.free_ = free;
                module.error_.clear();
                return module;
            }
            error = loader_error("the picture module lacks its entry points");
        } else {
            error = loader_error("cannot open the picture module");
        }
        // Report the first failure, unless a later candidate exists and fails for a reason of
        // its own (a missing library of the module's, say): that one says more.
        const bool exists = file_exists(path);
        if (module.error_.empty() || (exists && !error_from_existing_file)) {
            module.error_ = error;
            error_from_existing_file = exists;
        }
    }
    if (module.error_.empty())
        module.error_ = "cannot open the picture module: no place to look for it";
    return module;
}

RgbaPicture PictureModule::load_scaled_picture(const std::string &path, int width, int height) const
{
    if (!loaded())
        throw std::runtime_error(error_);
    const auto load = reinterpret_cast<MarrowbeckPicturesLoad>(load_);
    const auto release = reinterpret_cast<MarrowbeckPicturesFree>(free_);
    struct Result
    {
        MarrowbeckPicture value;
        MarrowbeckPicturesFree release;
        ~Result() { release(&value); }
    } result{load(path.c_str(), width, height), release};
    if (!result.value.pixels)
        throw std::runtime_error(result.value.error && *result.value.error ? result.value.error
                                                                           : "cannot read " + path);
    RgbaPicture picture;
    picture.width = result.value.width;
    picture.height = result.value.height;
    const std::size_t size = static_cast<std::size_t>(picture.width)
            * static_cast<std::size_t>(picture.height) * 4;
    picture.pixels.assign(result.value.pixels, result.value.pixels + size);
    return picture;
}

std::vector<std::string> default_picture_module_candidates()
{
    std::vector<std::string> candidates;
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error)
        candidates.push_back((program.parent_path() / MARROWBECK_PICTURE_MODULE_NAME).string());
#ifdef MARROWBECK_PICTURE_MODULE_FALLBACK
    if (candidates.empty() || candidates.front() != MARROWBECK_PICTURE_MODULE_FALLBACK)
        candidates.push_back(MARROWBECK_PICTURE_MODULE_FALLBACK);
#endif
    return candidates;
}

PictureModule process_picture_module()
{
    ProcessModuleState &state = process_state();
    const std::lock_guard lock(state.mutex);
    if (!state.module)
        state.module = PictureModule::open(
                state.candidates.empty() ? default_picture_module_candidates() : state.candidates);
    return *state.module;
}

void set_picture_module_candidates(std::vector<std::string> candidates)
{
    ProcessModuleState &state = process_state();
    const std::lock_guard lock(state.mutex);
    state.candidates = std::move(candidates);
    state.module.reset();
}

ButtonPictures load_button_pictures(const PictureModule &module, const std::string &send_path,
                                    const std::string &file_path)
{
    ButtonPictures pictures;
    try {
        RgbaPicture send = module.load_scaled_picture(send_path, picture_size, picture_size);
        RgbaPicture file = module.load_scaled_picture(file_path, picture_size, picture_size);
        pictures.send = std::move(send);
        pictures.file = std::move(file);
    } catch (const std::exception &error) {
        pictures.error = error.what();
        if (pictures.error.empty())
            pictures.error = "cannot read the button pictures";
    }
    return pictures;
}

ButtonPictures load_button_pictures(const std::string &send_path, const std::string &file_path)
{
    return load_button_pictures(process_picture_module(), send_path, file_path);
}

} // namespace marrowbeck::ui
