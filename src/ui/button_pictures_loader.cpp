// Opens the picture module (QLibrary: dlopen, LoadLibrary or the like) and turns its C results
// into RgbaPicture values.

#include <cstring>
#include <mutex>
#include <stdexcept>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QString>

#include "ui/button_pictures.hpp"
#include "ui/picture_module.h"

#ifndef MARROWBECK_PICTURE_MODULE_NAME
#    error "MARROWBECK_PICTURE_MODULE_NAME names the picture module's file"
#endif

namespace marrowbeck::ui {

namespace {

// An empty error string gives way to the fallback, so the result has text whenever the fallback
// does; open() counts on that when it tests error_ for emptiness.
std::string loader_error(const QLibrary &library, const char *fallback)
{
    const std::string text = library.errorString().toStdString();
    return text.empty() ? fallback : text;
}

// Paths are UTF-8 here, as everywhere in the client.
bool file_exists(const std::string &path)
{
    return QFileInfo::exists(QString::fromStdString(path));
}

// The mutex guards both other fields. No module means no attempt yet; a failed attempt is stored
// as well, with its error, so it is not repeated until new candidates are set.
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

// Tries the paths in order and returns at the first library that has both entry points. A failure
// is not thrown here: it stays in error_, and load_scaled_picture() throws it later.
PictureModule PictureModule::open(const std::vector<std::string> &candidates)
{
    PictureModule module;
    bool error_from_existing_file = false;
    for (const std::string &path : candidates) {
        // Kept open for the life of the process (a QLibrary that goes out of scope does not
        // unload): its pixels' free function and libvips's own threads must outlive every picture.
        QLibrary library(QString::fromStdString(path));
        // Binds symbols at load time where the platform can, so a missing one fails here with a
        // message and not in the middle of a later call.
        library.setLoadHints(QLibrary::ResolveAllSymbolsHint);
        std::string error;
        if (library.load()) {
            const auto load = library.resolve(MARROWBECK_PICTURES_LOAD_SYMBOL);
            const auto free = load ? library.resolve(MARROWBECK_PICTURES_FREE_SYMBOL) : nullptr;
            if (load && free) {
                module.load_ = reinterpret_cast<void *>(load);
                module.free_ = reinterpret_cast<void *>(free);
                module.error_.clear();
                return module;
            }
            error = loader_error(library, "the picture module lacks its entry points");
        } else {
            error = loader_error(library, "cannot open the picture module");
        }
        // Report the first failure, unless a later candidate exists and fails for a reason of
        // its own (a missing library of the module's, say): that one says more.
        const bool exists = file_exists(path);
        // With three candidates, the first absent and the others present but failing, the first
        // error is stored, the second replaces it and sets the flag, and the third is ignored.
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
    // Hands the C result back to the module on every way out, also when a throw or the copy below
    // ends the call. The exception copies the module's error text before this destructor runs.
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
    // Four bytes a pixel, rows without gaps: 32 by 32 gives 4096 bytes. Widened before
    // multiplying, since 30000 by 30000 by 4 does not fit a 32-bit int.
    const std::size_t size = static_cast<std::size_t>(picture.width)
            * static_cast<std::size_t>(picture.height) * 4;
    picture.pixels.assign(result.value.pixels, result.value.pixels + size);
    return picture;
}

std::vector<std::string> default_picture_module_candidates()
{
    std::vector<std::string> candidates;
    // The program's own directory is known once the application object exists.
    if (QCoreApplication::instance()) {
        const QString program_dir = QCoreApplication::applicationDirPath();
        if (!program_dir.isEmpty())
            candidates.push_back(QDir(program_dir)
                                         .filePath(QStringLiteral(MARROWBECK_PICTURE_MODULE_NAME))
                                         .toStdString());
    }
#ifdef MARROWBECK_PICTURE_MODULE_FALLBACK
    // When the fallback is the very path just added, a second entry would only repeat the same
    // attempt.
    if (candidates.empty() || candidates.front() != MARROWBECK_PICTURE_MODULE_FALLBACK)
        candidates.push_back(MARROWBECK_PICTURE_MODULE_FALLBACK);
#endif
    return candidates;
}

PictureModule process_picture_module()
{
    ProcessModuleState &state = process_state();
    // Held through open(), so threads that ask at the same time load the module once and share the
    // stored result. Each gets a copy, which a later reset does not touch.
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
    // An empty list brings the default places back. Dropping the module makes the next
    // process_picture_module() open one anew.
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
        // Moved in only once both have loaded: if the second load throws, the caller gets an error
        // and no half set of pictures.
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
