#pragma once
// The program's top level: the nickname window, the server window, the first connection with the
// nickname greeting, and the main window; also how the program ends and with which status.
//
// Phases: nickname window -> server window -> connecting (no window) -> building (no window) ->
// chat (main window). Closing any window ends the program with status 0; so does a failed
// connection, greeting or construction of the main window (after a one-line report on standard
// error, with no window left). An error escaping the top level gives status 1.

#include <cstdint>
#include <string>

#include <QApplication>

#include "ui/messenger_app.hpp"

namespace marrowbeck::ui {

class FontWarmUp;
class ThemedWindow;

// Runs the whole client on `application` and returns the exit status. Objects that tests look
// up: windows "nickname_window", "server_info_window", "main_window"; entries "nickname_entry",
// "ip_entry", "port_entry"; buttons "nickname_enter_button", "server_enter_button"; the port error
// box "port_error_box".
// With `fonts`, the nickname window is mapped first and its text laid out once the font work has
// been done ahead (the window looks the same).
int run_client(QApplication &application, MessengerOptions options = {},
               FontWarmUp *fonts = nullptr);

// Gives `window` the size width x height and puts it in the middle of its screen (each size
// halved on its own before the subtraction).
void center_window(ThemedWindow *window, int width, int height);

inline constexpr const char *nickname_prompt_text = "Введите ваше имя:";
inline constexpr const char *enter_text = "Enter";
inline constexpr const char *port_error_title = "Error";
inline constexpr const char *port_error_text = "Invalid port number. Please enter a valid number.";

} // namespace marrowbeck::ui
