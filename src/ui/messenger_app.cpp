// The main window: construction, the chat view, sending with its limits and the notice line, the
// participants box and the status line. The settings and theme windows and recolouring live in
// messenger_app_settings.cpp.

#include "ui/messenger_app.hpp"

#include <iostream>

#include <QByteArrayView>
#include <QImage>
#include <QStringDecoder>
#include <QTimer>

#include "core/chat_entry.hpp"
#include "core/send_rules.hpp"
#include "core/text.hpp"
#include "ui/button_pictures.hpp"
#include "ui/chat_log_view.hpp"
#include "ui/qt_hand_over.hpp"

namespace marrowbeck::ui {

namespace {

// Seconds since the epoch as a double, so fractions of a second survive into the cooldown
// arithmetic.
double system_wall_clock()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Server text is shown character for character: a byte-order mark at its start is a character
// too, which QString::fromStdString (and fromUtf8) would drop.
QString qstr(const std::string &utf8)
{
    // A fresh decoder for each call, so a cut-off sequence at the end of one text cannot leak into
    // the next. The explicit length carries embedded null characters through.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(QByteArrayView(utf8.data(), static_cast<qsizetype>(utf8.size())));
}

// Qt reads "[*]" in a window title as the place of the "modified" mark and drops it; "[*][*]"
// stands for the three characters themselves. The nickname is shown as typed.
QString literal_window_title(QString title)
{
    // The replacement is a single pass that does not rescan what it inserted: "a[*]b" becomes
    // "a[*][*]b", which Qt then shows as "a[*]b".
    return title.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
}

std::optional<QPixmap> to_pixmap(const std::optional<RgbaPicture> &picture)
{
    if (!picture)
        return std::nullopt;
    // This QImage only wraps the picture's buffer, so the picture must stay alive until the pixmap
    // is made. The row stride is given explicitly: four bytes per pixel with no padding, e.g. 80
    // bytes for a width of 20.
    const QImage image(picture->pixels.data(), picture->width, picture->height, picture->width * 4,
                       QImage::Format_RGBA8888);
    // fromImage copies the pixels, so the picture's buffer may go.
    return QPixmap::fromImage(image);
}

} // namespace

MessengerApp::MessengerApp(ThemedWindow *master_window, std::shared_ptr<Socket> client_socket,
                           std::string nickname_text, MessengerOptions options)
    : master(master_window), nickname(std::move(nickname_text)), options_(std::move(options)),
      timer_context_(std::make_unique<QObject>())
{
    // send_message calls the clock without checking it, and an empty std::function would throw
    // there.
    if (!options_.wall_clock)
        options_.wall_clock = system_wall_clock;

    // The connection state, its lock and the reconnect mark live in the engine; the hand-over
    // exists before any of its threads does.
    hand_over = std::make_unique<QtHandOver>(
            QtHandOver::Sinks{
                    [this](const std::string &message) { display_message(message); },
                    [this](const std::vector<std::string> &users) { update_users_list(users); },
                    [this](bool status) { update_connection_status(status); },
            },
            master);
    // The engine is built on the hand-over object itself, so hand_over must be created earlier and
    // destroyed later than connection.
    connection = std::make_unique<Connection>(*hand_over, std::move(client_socket), nickname,
                                              options_.timing, options_.local_time);

    themes = ThemeTable();
    // The defaults go in before the file is read into the same record.
    settings = default_settings();
    load_settings();
    const auto theme = settings.find("current_theme");
    // Only the name is chosen here; no widget exists yet to colour. apply_saved_settings applies
    // the theme at the end of construction.
    if (theme == settings.end())
        current_theme = default_theme;
    else if (theme->is_string())
        current_theme = theme->get<std::string>();
    // (A value of another kind cannot name a theme; the saved-settings step rejects it.)

    build_window();
    // Must come before build_chat_widgets, which looks at photo_send when it sets up the send
    // button.
    load_pictures();
    build_chat_widgets();

    // The widgets that the three sinks write to exist by now. If a later step throws, the
    // destructor does not run, but members are destroyed in reverse order of declaration, so
    // connection still goes before hand_over.
    connection->start();

    last_message_time = 0;
    // The namespace has to be spelled out: the unqualified name is the member itself, which would
    // then be assigned to itself.
    message_cooldown = marrowbeck::message_cooldown;
    max_message_length = marrowbeck::max_message_length;

    build_notice_and_settings_button();
    // Has to be last: apply_theme uses the widgets, settings_button included, without null checks.
    // It also saves the settings, so a normal start writes the file as well as reading it.
    apply_saved_settings();
}

MessengerApp::~MessengerApp()
{
    // The engine joins its threads first; only then may the hand-over and the widgets go.
    connection.reset();
    hand_over.reset();
    // Destroying the context object cancels pending notice timers, whose callbacks hold a pointer
    // to this object. The widgets are left to master.
    timer_context_.reset();
}

void MessengerApp::build_window()
{
    master->setWindowTitle(literal_window_title(qstr("Marrowbeck - " + nickname)));
    master->resize(main_window_width, main_window_height);
    master->setFixedSize(main_window_width, main_window_height);
}

void MessengerApp::load_pictures()
{
    ButtonPictures pictures = load_button_pictures();
    // One error drops both pictures, even if one of them was loaded. The window is still built,
    // with no image on the send button.
    if (!pictures.error.empty()) {
        std::cout << picture_error_prefix << pictures.error << std::endl;
        photo_send.reset();
        photo_file.reset();
        return;
    }
    photo_send = to_pixmap(pictures.send);
    photo_file = to_pixmap(pictures.file);
}

void MessengerApp::build_chat_widgets()
{
    const QString panel_color = QStringLiteral("#1B1B1B");

    message_display = new ChatLogView(master, 500, 300, 10);
    message_display->setObjectName("message_display");
    place(message_display, 0.01, 0.01);
    message_display->setFont(themed_font("Arial", 14));

    profile_frame = new ThemedFrame(master, 175, 150, 10, panel_color);
    profile_frame->setObjectName("profile_frame");
    place(profile_frame, 0.74, 0.01);

    profile_label = new ThemedLabel(profile_frame, QStringLiteral("• Профиль"),
                                    themed_font("Arial Bold", 14), QStringLiteral("#00ff88"));
    profile_label->setObjectName("profile_label");
    place(profile_label, 0.05, 0.001);

    nickname_label = new ThemedLabel(profile_frame, QStringLiteral("     ★ Ник: ") + qstr(nickname),
                                     themed_font("Arial", 13), QStringLiteral("#00bfff"));
    nickname_label->setObjectName("nickname_label");
    place(nickname_label, 0.05, 0.15);

    // The online text matches the initial true of status_shows_online_, so text and flag agree
    // before the first status report.
    connection_status = new ThemedLabel(profile_frame, QStringLiteral("     ● Статус: Онлайн"),
                                        themed_font("Arial", 13), QStringLiteral("#00ff88"));
    connection_status->setObjectName("connection_status");
    place(connection_status, 0.05, 0.3);

    version_label = new ThemedLabel(profile_frame, QStringLiteral("     ◆ Версия: 1.0"),
                                    themed_font("Arial", 13), QStringLiteral("#888888"));
    version_label->setObjectName("version_label");
    place(version_label, 0.05, 0.45);

    users_frame = new ThemedFrame(master, 175, 180, 10, panel_color);
    users_frame->setObjectName("users_frame");
    place(users_frame, 0.74, 0.45);

    users_label = new ThemedLabel(users_frame, QStringLiteral("• Участники"),
                                  themed_font("Arial Bold", 13), QStringLiteral("#00ff88"));
    users_label->setObjectName("users_label");
    place(users_label, 0.05, 0.001);

    users_list = new ThemedTextBox(users_frame, 155, 100, defaults::text_box_corner_radius,
                                   panel_color, QStringLiteral("#ffffff"));
    users_list->setObjectName("users_list");
    users_list->setFont(themed_font("Arial", 12));
    place(users_list, 0.1, 0.2);

    message_entry = new ThemedEntry(master, 455);
    message_entry->setObjectName("message_entry");
    place(message_entry, 0.01, 0.885);
    // The return key and the send button share send_message, so the same limits hold for both.
    message_entry->set_return_handler([this] { send_message(); });

    send_button = new ThemedButton(master, QString(), 30, 25, [this] { send_message(); });
    send_button->setObjectName("send_button");
    send_button->configure("fg_color", QStringLiteral("#1a1a1a"));
    send_button->configure("hover_color", QStringLiteral("#303030"));
    if (photo_send)
        send_button->set_image(*photo_send, QSize(20, 20));
    place(send_button, 0.67, 0.885);
}

void MessengerApp::build_notice_and_settings_button()
{
    // Created after the chat view, so Qt stacks it on top of that sibling wherever the two
    // overlap.
    notification_label = new ThemedLabel(master, QString(), themed_font("Arial", 12),
                                         QStringLiteral("#ff3333"));
    notification_label->setObjectName("notification_label");
    place(notification_label, 0.01, 0.8);

    settings_button = new ThemedButton(
            profile_frame, QStringLiteral("⚙️ Настройки"), 120, 25,
            [this] { open_settings(); }, themed_font("Arial", 12));
    settings_button->setObjectName("settings_button");
    settings_button->configure("fg_color", QStringLiteral("#1a1a1a"));
    settings_button->configure("hover_color", QStringLiteral("#2a2a2a"));
    place(settings_button, 0.15, 0.7);
}

void MessengerApp::set_server(std::string server_ip, std::int64_t server_port)
{
    // The field is copied first, because the move below may leave server_ip empty.
    ip = server_ip;
    port = server_port;
    connection->set_server(std::move(server_ip), server_port);
}

// --- Sending and the notice line ----------------------------------------------------------------

void MessengerApp::send_message()
{
    if (!message_entry)
        return;
    const std::string message = message_entry->text().toStdString();
    // One reading serves both the check and last_message_time, so the time spent sending does not
    // count towards the next cooldown.
    const double current_time = options_.wall_clock();
    const SendCheck check = check_send(message, current_time, last_message_time, max_message_length,
                                       message_cooldown);
    switch (check.verdict) {
    case SendVerdict::too_long:
    case SendVerdict::cooldown:
        // A refused message stays in the entry for editing or another try. last_message_time is
        // untouched, so repeated attempts do not lengthen the wait: after a send at 100.0 s, a
        // refusal at 101.5 s still counts from 100.0.
        show_notification(qstr(check.notice));
        return;
    // Nothing to send is not an error: no notice appears and the entry keeps its contents.
    case SendVerdict::empty:
        return;
    case SendVerdict::accept:
        break;
    }

    // Clearing is harmless to the send, since message already holds its own copy of the text.
    message_entry->clear();
    // Only a true result starts the cooldown and removes an old notice; on false both stay as they
    // were.
    if (connection->send_or_queue(message)) {
        last_message_time = current_time;
        clear_notification();
    }
}

// With the default of 3 s, a notice shown at 0 s and another at 2 s means the second is cleared at
// 3 s, by the first one's timer.
void MessengerApp::show_notification(const QString &text)
{
    if (notification_label)
        notification_label->set_text(text);
    // Every notice gets its own timer; an earlier one still clears whatever shows when it fires.
    QTimer::singleShot(options_.notice_duration, timer_context_.get(),
                       [this] { clear_notification(); });
}

void MessengerApp::clear_notification()
{
    if (notification_label)
        notification_label->set_text(QString());
}

// --- The chat view, the participants box and the status line -------------------------------------

void MessengerApp::display_message(const std::string &message)
{
    if (!message_display)
        return;
    // The settings are read for each message, so a changed switch affects later messages and
    // leaves text already in the view alone.
    const std::optional<ChatEntry> entry
            = format_chat_entry(message, chat_view_settings(settings), chat_view_empty_);
    if (!entry)
        return;
    // An entry may carry no text and still ask for a scroll, so the two are handled separately.
    // The empty flag is only ever lowered here; code that clears the view would have to raise it
    // again.
    if (!entry->append.empty()) {
        message_display->append_text(qstr(entry->append));
        chat_view_empty_ = false;
    }
    // Comes after the append, so that the end scrolled to includes the new text.
    if (entry->scroll)
        message_display->scroll_to_end();
}

void MessengerApp::update_users_list(const std::vector<std::string> &users)
{
    if (!users_list)
        return;
    // The whole list is rebuilt each time, keeping order and duplicates. {" Anna ", "  ", "Bob"}
    // gives two lines, Anna and Bob; an empty list leaves the box blank.
    QString text;
    for (const std::string &user : users) {
        const std::string_view name = trim_whitespace(user);
        if (!name.empty())
            text += QStringLiteral("• ") + qstr(std::string(name)) + QLatin1Char('\n');
    }
    users_list->clear_text();
    users_list->append_text(text);
}

void MessengerApp::update_connection_status(bool status)
{
    // Recorded before the widget check, because apply_theme picks the status colour from this flag
    // and not from the label.
    status_shows_online_ = status;
    if (!connection_status)
        return;
    connection_status->configure("text", qstr(status ? status_online_text : status_offline_text));
    connection_status->configure("text_color",
                                 qstr(status ? status_online_color : status_offline_color));
}

} // namespace marrowbeck::ui
