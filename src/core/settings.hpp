#pragma once
// The settings record and "settings.json".
//
// The record is a flat, ordered JSON object: the seven defaults in their order, then any keys the
// file adds, in file order. Values are kept as the file gives them (whole and fractional numbers
// stay distinct); each reader decides what it can use.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace marrowbeck {

using SettingsRecord = nlohmann::ordered_json;

inline constexpr const char *settings_file_name = "settings.json";
inline constexpr const char *damaged_file_line
        = "Файл настроек поврежден. Используются настройки по умолчанию.";
inline constexpr const char *save_error_prefix = "Ошибка при сохранении настроек: ";

// show_seconds true, message_sound true, auto_scroll true, font_size 14, text_scale 1.0,
// show_join_leave true, current_theme "dark". A fresh copy each call.
SettingsRecord default_settings();

// Truth rule for switch keys: false, null, 0, 0.0, "", [] and {} are off; everything else is on.
bool is_on(const nlohmann::ordered_json &value);

// The exact written form: "{", one member per line indented by four blanks with ": ", "}" and no
// line break after it; non-ASCII as is; only '"', '\\' and controls escaped; fractional numbers
// always with a fraction or an exponent, in the fewest digits that read back as the same double
// (-6016.951217939863, 1.0, 0.0001, 1e-05, 1e+15). Throws nlohmann::json::type_error for a text
// value that is not UTF-8 (which no file can bring; save_settings_file reports it as a save error).
std::string settings_text(const SettingsRecord &record);

// Merges the file over `record` (which holds the defaults). A missing file: the record is saved.
// A damaged or unusable file: `damaged_file_line` on `out`, then the record is saved. Never throws.
// Damaged or unusable: not valid JSON (empty, white space only, trailing text, NaN/Infinity), a
// leading byte-order mark, not UTF-8, a NUL byte, a top level other than an object (arrays and ""
// included), nesting deeper than 512 levels, a number beyond the range of a double (1e400), a
// path that is no regular file (a directory, a FIFO), or any read error. A file that was read
// and merged is not written here.
void load_settings_file(const std::filesystem::path &path, SettingsRecord &record,
                        std::ostream &out);

// Writes the whole record through a temporary file and a rename, so a failed write leaves the old
// file whole; refuses to replace an existing file that cannot be written. A symbolic link is
// saved through: the file it points to is replaced (created when the link dangles) and the link
// stays (see core/file_save.hpp). On failure prints
// `save_error_prefix` + the platform's error text on `out`. Never throws.
void save_settings_file(const std::filesystem::path &path, const SettingsRecord &record,
                        std::ostream &out);

// Chat font size for a text scale: 14 x scale truncated toward zero. true/false count as 1/0.
// nullopt when no size can be computed (null, text, array, object, NaN, infinity, out of int
// range).
std::optional<int> chat_font_size(const nlohmann::ordered_json &text_scale);

} // namespace marrowbeck
