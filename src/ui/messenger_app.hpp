#pragma once
// MessengerApp: the main chat window and everything it holds — the connection engine, the settings
// record, the theme table and the widgets of the main window.
//
// Methods are grouped as the rest of the client knows them: construction, sending and the notice
// line (messenger_app.cpp), the chat view and participants (messenger_app.cpp), recolouring and
// the settings and theme windows (messenger_app_settings.cpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>

#include "core/settings.hpp"
#include "core/themes.hpp"
#include "net/connection.hpp"
#include "net/socket.hpp"
#include "ui/chat_log_view.hpp"
#include "ui/widgets.hpp"

namespace marrowbeck::ui {

class ThemedWindow;
class ThemedTextBox;
class ThemedFrame;
class ThemedLabel;
class ThemedEntry;
class ThemedButton;
class BoolVar;
class QtHandOver;

// What tests (and only tests) change; the program itself uses the defaults.
struct MessengerOptions
{
    ConnectionTiming timing; // 30 s probe period, 5 s reconnect wait
    std::function<double()> wall_clock; // seconds since the epoch; default: the system clock
    Connection::LocalTime local_time; // for the local echo; default: localtime
    std::chrono::milliseconds notice_duration{3000}; // how long a notice stays
    // Called after each save of the settings file, with the record saved: lets tests count every
    // write on any platform (two saves in a row included, which file watchers may merge).
    std::function<void(const SettingsRecord &)> settings_saved;
};

// The main window's fixed size and the texts it is built with.
inline constexpr int main_window_width = 700;
inline constexpr int main_window_height = 350;
inline constexpr const char *status_online_text = "● Статус: Онлайн";
inline constexpr const char *status_offline_text = "○ Статус: Оффлайн";
inline constexpr const char *status_online_color = "#00ff88";
inline constexpr const char *status_offline_color = "#ff3333";
inline constexpr const char *picture_error_prefix = "Ошибка при загрузке изображения: ";

class MessengerApp
{
public:
    // Builds the main window inside `master` (not shown), starts the receive and keep-alive
    // threads, reads and rewrites the settings file. Throws when construction fails; the caller
    // then destroys `master` and closes the socket.
    MessengerApp(ThemedWindow *master, std::shared_ptr<Socket> client_socket, std::string nickname,
                 MessengerOptions options = {});
    ~MessengerApp();
    MessengerApp(const MessengerApp &) = delete;
    MessengerApp &operator=(const MessengerApp &) = delete;

    // Set by start_messenger right after construction, read by the reconnect.
    void set_server(std::string ip, std::int64_t port);

    // Sending and the notice line.
    void send_message();
    void show_notification(const QString &text);
    void clear_notification();

    // Carried out on the GUI thread (the engine's threads reach them through the hand-over).
    void display_message(const std::string &message);
    void update_users_list(const std::vector<std::string> &users);
    void update_connection_status(bool status);

    // Placement of a child window on the main window.
    void center_toplevel(QWidget *window, int width, int height);

    // Settings and themes.
    void open_settings();
    void update_setting(const std::string &setting_name, const nlohmann::ordered_json &value);
    void reset_settings();
    void load_settings();
    void save_settings();
    void apply_saved_settings();
    void open_theme_window(ThemedWindow *parent_window);
    void apply_theme(const std::string &theme_name);
    std::string darken_color(const std::string &hex_color, double factor) const;

    // Fields, named as the rest of the client knows them. Widgets are owned by `master`; the
    // engine (which joins its threads) goes before the hand-over, and both before `master`.
    ThemedWindow *master;
    std::string nickname;
    std::unique_ptr<QtHandOver> hand_over;
    std::unique_ptr<Connection> connection; // connected, unsent_messages, client_socket, ...
    ThemeTable themes;
    SettingsRecord settings;
    std::string current_theme;
    std::optional<QPixmap> photo_send;
    std::optional<QPixmap> photo_file;

    QPointer<ChatLogView> message_display;
    QPointer<ThemedFrame> profile_frame;
    QPointer<ThemedLabel> profile_label;
    QPointer<ThemedLabel> nickname_label;
    QPointer<ThemedLabel> connection_status;
    QPointer<ThemedLabel> version_label;
    QPointer<ThemedFrame> users_frame;
    QPointer<ThemedLabel> users_label;
    QPointer<ThemedTextBox> users_list;
    QPointer<ThemedEntry> message_entry;
    QPointer<ThemedButton> send_button;
    QPointer<ThemedLabel> notification_label;
    QPointer<ThemedButton> settings_button;

    double last_message_time = 0;
    int message_cooldown = 3;
    int max_message_length = 300;
    std::string ip;
    std::int64_t port = 0;

    // The switch variables of the most recently opened settings window; absent until the first.
    std::shared_ptr<BoolVar> seconds_var;
    std::shared_ptr<BoolVar> auto_scroll_var;
    std::shared_ptr<BoolVar> join_leave_var;

private:
    void build_window();
    void load_pictures();
    void build_chat_widgets();
    void build_notice_and_settings_button();

    MessengerOptions options_;
    // Owned here so that notice timers never outlive this object.
    std::unique_ptr<QObject> timer_context_;
    // Whether the chat view holds any character, kept here so no entry reads the whole text back.
    bool chat_view_empty_ = true;
    // Whether the status line shows the online text; its colour goes with the text shown, which
    // lags `connected` while a reconnect sends the queue.
    bool status_shows_online_ = true;
};

} // namespace marrowbeck::ui
