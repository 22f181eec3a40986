// MessengerApp: the settings record and its file, recolouring, and the settings and theme windows.
//
// A settings window is a ThemedWindow child of the main window; a theme window is a ThemedWindow
// child of its settings window. Recolouring walks the main window's settings windows through the
// widgets of the themeable layer only (frames are entered, the other four kinds recoloured, all
// else — theme windows, layouts, Qt's own helpers — left alone).

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include <QBoxLayout>
#include <QFont>
#include <QGridLayout>
#include <QRect>
#include <QScrollArea>
#include <QScrollBar>

#include "core/placement.hpp"
#include "core/settings.hpp"
#include "core/themes.hpp"
#include "ui/chat_log_view.hpp"
#include "ui/messenger_app.hpp"
#include "ui/slider.hpp"
#include "ui/switch.hpp"
#include "ui/topmost.hpp"
#include "ui/widgets.hpp"

namespace marrowbeck::ui {

namespace {

constexpr double darken_factor = 0.8;

QFont arial(int pixel_size)
{
    return themed_font(QStringLiteral("Arial"), pixel_size);
}

QFont arial_bold(int pixel_size)
{
    return themed_font(QStringLiteral("Arial Bold"), pixel_size);
}

QString q(const std::string &text)
{
    return QString::fromStdString(text);
}

// The chat view's font for a computed size. Qt cannot draw a font of no size: anything below one
// pixel is drawn at one pixel.
void set_chat_font(ChatLogView *message_display, int size)
{
    message_display->setFont(arial(std::max(size, 1)));
}

int font_size_for(const nlohmann::ordered_json &text_scale)
{
    const std::optional<int> size = chat_font_size(text_scale);
    if (!size)
        throw std::invalid_argument(
                "no chat font size for the text scale "
                + text_scale.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return *size;
}

// One recolouring of a widget inside a settings window; frames take their contents with them.
void update_widget_colors(QObject *widget, const ColorRecord &theme)
{
    if (auto *frame = qobject_cast<ThemedFrame *>(widget)) {
        frame->configure("fg_color", q(theme.text_box));
        for (QObject *child : frame->children())
            update_widget_colors(child, theme);
    } else if (auto *label = qobject_cast<ThemedLabel *>(widget)) {
        const QString text = label->cget("text");
        if (text.contains(QStringLiteral("• Отображение"))
            || text.contains(QStringLiteral("• Персонализация")))
            label->configure("text_color", q(theme.accent));
        else if (text.contains(QStringLiteral("Marrowbeck")))
            label->configure("text_color", QStringLiteral("#888888"));
        else
            label->configure("text_color", q(theme.fg));
    } else if (auto *button = qobject_cast<ThemedButton *>(widget)) {
        const std::string button_color = darken_color(theme.button, darken_factor);
        const std::string button_hover = darken_color(theme.button_hover, darken_factor);
        button->configure("fg_color", q(button_color));
        button->configure("hover_color", q(button_hover));
        button->configure("text_color", q(theme.fg));
    } else if (auto *toggle = qobject_cast<ThemedSwitch *>(widget)) {
        toggle->configure("text_color", q(theme.fg));
        toggle->configure("progress_color", q(theme.accent));
        toggle->configure("button_color", q(theme.accent));
        toggle->configure("button_hover_color", q(theme.accent));
    } else if (auto *slider = qobject_cast<ThemedSlider *>(widget)) {
        slider->configure("button_color", q(theme.accent));
        slider->configure("button_hover_color", q(theme.accent));
        slider->configure("progress_color", q(theme.accent));
    }
}

// The settings windows open now: the main window's top-level children of the layer.
std::vector<ThemedWindow *> settings_windows(ThemedWindow *master)
{
    std::vector<ThemedWindow *> windows;
    for (QObject *child : master->children()) {
        auto *window = qobject_cast<ThemedWindow *>(child);
        if (window && window->isWindow())
            windows.push_back(window);
    }
    return windows;
}

// Packs `widget` as the next row of a top-to-bottom column: `padx` on both sides, `top` and
// `bottom` above and below, centred unless `alignment` says otherwise.
void pack(QVBoxLayout *column, QWidget *widget, int padx, int top, int bottom,
          Qt::Alignment alignment = Qt::AlignHCenter)
{
    column->addSpacing(top);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(padx, 0, padx, 0);
    row->setSpacing(0);
    row->addWidget(widget, 0, alignment);
    column->addLayout(row);
    column->addSpacing(bottom);
}

QVBoxLayout *column_layout(QWidget *frame)
{
    auto *column = new QVBoxLayout(frame);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    return column;
}

// Shows a window built (perhaps only in part) and gives it the keyboard focus.
void show_focused(QWidget *window)
{
    window->show();
    window->raise();
    window->activateWindow();
}

} // namespace

void MessengerApp::load_settings()
{
    load_settings_file(settings_file_name, settings, std::cout);
}

void MessengerApp::save_settings()
{
    save_settings_file(settings_file_name, settings, std::cout);
    if (options_.settings_saved)
        options_.settings_saved(settings);
}

std::string MessengerApp::darken_color(const std::string &hex_color, double factor) const
{
    return marrowbeck::darken_color(hex_color, factor);
}

void MessengerApp::center_toplevel(QWidget *window, int width, int height)
{
    // The main window's client area, as the window system last reported it.
    const QRect main = master->geometry();
    const Geometry place
            = center_on_window(main.x(), main.y(), main.width(), main.height(), width, height);
    // resize + move place the outer frame at (x, y) with a client area of width x height.
    window->resize(place.width, place.height);
    window->move(place.x, place.y);
}

void MessengerApp::apply_theme(const std::string &theme_name)
{
    const ColorRecord &theme = themes.at(theme_name); // an unknown id changes nothing
    current_theme = theme_name;

    master->configure("fg_color", q(theme.bg));
    message_display->configure("fg_color", q(theme.text_box));
    message_display->configure("text_color", q(theme.fg));
    profile_frame->configure("fg_color", q(theme.text_box));
    users_frame->configure("fg_color", q(theme.text_box));
    message_entry->configure("fg_color", q(theme.text_box));
    message_entry->configure("text_color", q(theme.fg));
    send_button->configure("fg_color", q(theme.button));
    send_button->configure("hover_color", q(theme.button_hover));
    const std::string settings_button_color = darken_color(theme.button, darken_factor);
    const std::string settings_button_hover = darken_color(theme.button_hover, darken_factor);
    settings_button->configure("fg_color", q(settings_button_color));
    settings_button->configure("hover_color", q(settings_button_hover));
    profile_label->configure("text_color", q(theme.accent));
    users_label->configure("text_color", q(theme.accent));
    nickname_label->configure("text_color", q(theme.accent));
    // The colour of the text the line shows: while the queue is sent the connection is up but
    // the line still reads offline.
    connection_status->configure(
            "text_color", q(status_shows_online_ ? status_online_color : status_offline_color));
    version_label->configure("text_color", QStringLiteral("#888888"));
    users_list->configure("fg_color", q(theme.text_box));
    users_list->configure("text_color", q(theme.fg));

    for (ThemedWindow *window : settings_windows(master)) {
        window->configure("fg_color", q(theme.bg));
        for (QObject *child : window->children())
            update_widget_colors(child, theme);
    }

    settings["current_theme"] = theme_name;
    save_settings();
}

void MessengerApp::apply_saved_settings()
{
    if (settings.contains("current_theme")) {
        const nlohmann::ordered_json &saved = settings["current_theme"];
        if (!saved.is_string())
            throw std::invalid_argument(
                    "the saved theme is not a theme id: "
                    + saved.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        apply_theme(saved.get<std::string>());
    }
    if (settings.contains("text_scale"))
        set_chat_font(message_display, font_size_for(settings["text_scale"]));
}

void MessengerApp::open_settings()
{
    auto *settings_window = new ThemedWindow(master);
    // Until it is shown, a window that fails half-way through would be left hidden for good.
    struct ShowWhenDone
    {
        QWidget *window;
        ~ShowWhenDone() { show_focused(window); }
    } show_when_done{settings_window};

    settings_window->setWindowTitle(QStringLiteral("Настройки"));
    settings_window->setFixedSize(500, 300);
    settings_window->setWindowFlag(Qt::WindowStaysOnTopHint);
    center_toplevel(settings_window, 500, 300);

    const ColorRecord &theme = themes.at(current_theme);
    settings_window->configure("fg_color", q(theme.bg));
    const QString button_color = q(darken_color(theme.button, darken_factor));
    const QString button_hover = q(darken_color(theme.button_hover, darken_factor));

    auto *window_layout = new QVBoxLayout(settings_window);
    window_layout->setContentsMargins(15, 15, 15, 15);
    auto *settings_frame = new ThemedFrame(settings_window, q(theme.text_box));
    window_layout->addWidget(settings_frame);

    // The two columns side by side at the full height, sharing the spare width equally. Their
    // contents leave no width for the product label beside them, so it sits at the bottom in the
    // middle, over the empty lower parts of the columns.
    auto *frame_layout = new QGridLayout(settings_frame);
    frame_layout->setContentsMargins(0, 0, 0, 0);
    frame_layout->setSpacing(0);
    int column_index = 0;
    auto add_column = [&](ThemedFrame *column_frame) {
        column_frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        auto *holder = new QVBoxLayout;
        holder->setContentsMargins(10, 10, 10, 10);
        holder->addWidget(column_frame);
        frame_layout->addLayout(holder, 0, column_index++);
    };

    auto *display_frame = new ThemedFrame(settings_frame, q(theme.text_box));
    add_column(display_frame);
    QVBoxLayout *display_column = column_layout(display_frame);
    auto *display_label = new ThemedLabel(display_frame, QStringLiteral("• Отображение"),
                                          arial_bold(13), q(theme.accent));
    pack(display_column, display_label, 0, 0, 10);

    auto add_switch = [&](const QString &text, const char *key,
                          std::shared_ptr<BoolVar> &variable) {
        // A value other than true or false starts the switch by the truth rule; the record
        // keeps it as it is.
        variable = std::make_shared<BoolVar>(is_on(settings[key]));
        auto *toggle = new ThemedSwitch(display_frame, text, variable, [this, key, own = variable] {
            update_setting(key, own->get());
        });
        pack(display_column, toggle, 10, 5, 5, Qt::AlignLeft);
    };
    add_switch(QStringLiteral("Отображать секунды"), "show_seconds", seconds_var);
    add_switch(QStringLiteral("Автопрокрутка"), "auto_scroll", auto_scroll_var);
    add_switch(QStringLiteral("Сообщения входа/выхода"), "show_join_leave", join_leave_var);
    display_column->addStretch(1);

    auto *personalization_frame = new ThemedFrame(settings_frame, q(theme.text_box));
    add_column(personalization_frame);
    QVBoxLayout *personalization_column = column_layout(personalization_frame);
    auto *personalization_label
            = new ThemedLabel(personalization_frame, QStringLiteral("• Персонализация"),
                              arial_bold(13), q(theme.accent));
    pack(personalization_column, personalization_label, 0, 0, 10);
    auto *scale_label = new ThemedLabel(personalization_frame,
                                        QStringLiteral("Масштаб текста чата:"), arial(12));
    pack(personalization_column, scale_label, 0, 5, 0);

    auto *text_scale = new ThemedSlider(personalization_frame, 0.8, 1.4, 6, [this](double value) {
        update_setting("text_scale", value);
    });
    text_scale->setObjectName(QStringLiteral("text_scale"));
    const nlohmann::ordered_json saved_scale = settings.contains("text_scale")
            ? settings["text_scale"]
            : nlohmann::ordered_json(1.0);
    if (saved_scale.is_boolean())
        text_scale->set(saved_scale.get<bool>() ? 1.0 : 0.0);
    else if (saved_scale.is_number())
        text_scale->set(saved_scale.get<double>());
    else
        throw std::invalid_argument("the text scale is not a number");
    pack(personalization_column, text_scale, 10, 0, 10);

    auto *theme_button = new ThemedButton(
            personalization_frame, QStringLiteral("🎨 Сменить тему"), 180, 30,
            [this, settings_window] { open_theme_window(settings_window); }, arial(12));
    theme_button->configure("fg_color", button_color);
    theme_button->configure("hover_color", button_hover);
    pack(personalization_column, theme_button, 0, 5, 5);

    auto *reset_button = new ThemedButton(
            personalization_frame, QStringLiteral("↺ Сбросить настройки"), 180, 30,
            [this] { reset_settings(); }, arial(12));
    reset_button->configure("fg_color", button_color);
    reset_button->configure("hover_color", button_hover);
    pack(personalization_column, reset_button, 0, 5, 5);
    personalization_column->addStretch(1);

    auto *product_label = new ThemedLabel(settings_frame, QStringLiteral("Marrowbeck 1.0"),
                                          arial(11), QStringLiteral("#888888"));
    auto *product_row = new QVBoxLayout;
    product_row->setContentsMargins(0, 0, 0, 0);
    product_row->setSpacing(0);
    product_row->addStretch(1);
    pack(product_row, product_label, 0, 5, 5);
    frame_layout->addLayout(product_row, 0, 0, 1, 2);
}

void MessengerApp::update_setting(const std::string &setting_name,
                                  const nlohmann::ordered_json &value)
{
    settings[setting_name] = value;
    if (setting_name == "text_scale")
        set_chat_font(message_display, font_size_for(value));
    save_settings();
}

void MessengerApp::reset_settings()
{
    const SettingsRecord defaults = default_settings();
    for (const char *key :
         {"show_seconds", "auto_scroll", "text_scale", "show_join_leave", "current_theme"})
        settings[key] = defaults[key];
    apply_theme(default_theme);
    set_chat_font(message_display, 14);
    for (const std::shared_ptr<BoolVar> *variable :
         {&seconds_var, &auto_scroll_var, &join_leave_var})
        if (*variable)
            (*variable)->set(true);
    // Every open settings window shows the reset scale too.
    for (ThemedWindow *window : settings_windows(master))
        for (ThemedSlider *slider : window->findChildren<ThemedSlider *>())
            slider->set(1.0);
    save_settings();
}

void MessengerApp::open_theme_window(ThemedWindow *parent_window)
{
    auto *theme_window = new ThemedWindow(parent_window);
    struct ShowWhenDone
    {
        QWidget *window;
        ~ShowWhenDone() { show_focused(window); }
    } show_when_done{theme_window};

    theme_window->setWindowTitle(QStringLiteral("Выбор темы"));
    theme_window->setFixedSize(250, 400);
    // Transient for its settings window in the window system (minimised with it, no taskbar entry
    // of its own): Qt gives the native window its parent's as transient parent, but the X11 back
    // end passes that on (WM_TRANSIENT_FOR) only for a dialog, not for a plain window.
    theme_window->setWindowFlag(Qt::Dialog);
    theme_window->setWindowFlag(Qt::WindowStaysOnTopHint);
    set_topmost(parent_window, false);
    // Closed by its close button: the settings window is on top again. Closed with its settings
    // window, it is simply destroyed.
    theme_window->set_close_handler([parent = QPointer<ThemedWindow>(parent_window), theme_window] {
        if (parent)
            set_topmost(parent, true);
        // Destroyed from inside its own close request: hidden now, deleted just after.
        theme_window->hide();
        theme_window->deleteLater();
    });
    center_toplevel(theme_window, 250, 400);

    const ColorRecord &theme = themes.at(current_theme);
    theme_window->configure("fg_color", q(theme.bg));
    auto *window_layout = new QVBoxLayout(theme_window);
    window_layout->setContentsMargins(15, 15, 15, 15);
    auto *buttons_frame = new ThemedFrame(theme_window, q(theme.text_box));
    window_layout->addWidget(buttons_frame);

    // Ten buttons need more height than the window's fixed size leaves: they scroll, with a thin
    // bar over the frame's right margin so the buttons keep their width.
    auto *frame_layout = new QVBoxLayout(buttons_frame);
    frame_layout->setContentsMargins(0, 0, 0, 0);
    auto *scroll_area = new QScrollArea(buttons_frame);
    scroll_area->setFrameShape(QFrame::NoFrame);
    scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_area->setWidgetResizable(true);
    scroll_area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll_area->viewport()->setAutoFillBackground(false);
    frame_layout->addWidget(scroll_area);

    auto *buttons = new QWidget;
    buttons->setObjectName(QStringLiteral("theme_buttons"));
    auto *buttons_column = column_layout(buttons);
    for (const ThemeNamePair &pair : theme_name_list()) {
        const ColorRecord &theme_colors = themes.at(pair.id);
        auto *btn = new ThemedButton(buttons, q(pair.display_name), 200, 35,
                                     [this, id = pair.id] { apply_theme(id); });
        btn->configure("fg_color", q(theme_colors.button));
        btn->configure("hover_color", q(theme_colors.button_hover));
        pack(buttons_column, btn, 10, 5, 5);
    }
    buttons_column->addStretch(1);
    scroll_area->setWidget(buttons);
    // Let the frame's own colour show through (the scroll area fills its widget by default).
    buttons->setAutoFillBackground(false);

    auto *bar = new QScrollBar(Qt::Vertical, buttons_frame);
    bar->setObjectName(QStringLiteral("theme_scroll_bar"));
    bar->setStyleSheet(QStringLiteral(
            "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }"
            "QScrollBar::handle:vertical { background: rgba(255, 255, 255, 70); border-radius: 3px;"
            " min-height: 24px; }"
            "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
            "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
    QScrollBar *inner = scroll_area->verticalScrollBar();
    QObject::connect(inner, &QScrollBar::rangeChanged, bar, [bar, scroll_area](int low, int high) {
        bar->setRange(low, high);
        bar->setPageStep(scroll_area->viewport()->height());
    });
    QObject::connect(inner, &QScrollBar::valueChanged, bar, &QScrollBar::setValue);
    QObject::connect(bar, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
    bar->setGeometry(220 - 8, 6, 6, 370 - 12);
    bar->raise();
}

} // namespace marrowbeck::ui
