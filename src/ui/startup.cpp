#include "ui/startup.hpp"

#include <cerrno>
#include <exception>
#include <iostream>
#include <memory>
#include <vector>

#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "core/placement.hpp"
#include "core/port_text.hpp"
#include "core/text.hpp"
#include "core/wire.hpp"
#include "net/socket.hpp"
#include "ui/widgets.hpp"

namespace marrowbeck::ui {

namespace {

// Stacks widgets from the top, each centred at its natural size with `pady` free pixels above
// and below it.
class PackColumn
{
public:
    explicit PackColumn(QWidget *window) : layout_(new QVBoxLayout(window))
    {
        layout_->setContentsMargins(0, 0, 0, 0);
        layout_->setSpacing(0);
        // Like the toolkit's packer: the window may be made smaller than its contents.
        layout_->setSizeConstraint(QLayout::SetNoConstraint);
    }
    ~PackColumn() { layout_->addStretch(1); }

    void pack(QWidget *widget, int pady)
    {
        layout_->addSpacing(pady);
        layout_->addWidget(widget, 0, Qt::AlignHCenter);
        layout_->addSpacing(pady);
    }

private:
    QVBoxLayout *layout_;
};

void report(const std::exception &error)
{
    std::cerr << "marrowbeck: " << error.what() << std::endl;
}

class Client
{
public:
    Client(QApplication &application, MessengerOptions options, FontWarmUp *fonts)
        : application_(application), options_(std::move(options)), fonts_(fonts)
    { }

    ~Client()
    {
        // The engine (and its threads) first, then the windows.
        app_.reset();
        root_.reset();
        delete nickname_window_.data();
        delete server_info_window_.data();
        for (const QPointer<ThemedWindow> &window : disposed_)
            delete window.data();
    }

    void show_nickname_window()
    {
        auto *window = new ThemedWindow;
        nickname_window_ = window;
        window->setObjectName("nickname_window");
        window->setWindowTitle(QStringLiteral("Enter Nickname"));
        window->resize(400, 275);
        center_window(window, 400, 275);
        window->set_close_handler([this] { end(0); });
        // With the fonts found ahead on another thread, the window goes to the display first and
        // its contents are made while the display maps it: it is first painted with them all the
        // same (a paint needs the map and the event loop, and both come after this function).
        if (fonts_)
            window->show();

        {
            // Until the fonts are found, the window's font is only named: name it again.
            if (fonts_) {
                fonts_->await();
                window->setFont(default_font());
            }
            const DefaultFontScope layer_font;
            PackColumn column(window);
            auto *label = new ThemedLabel(window, QString::fromUtf8(nickname_prompt_text));
            column.pack(label, 20);
            nickname_entry_ = new ThemedEntry(window);
            nickname_entry_->setObjectName("nickname_entry");
            column.pack(nickname_entry_, 10);
            auto *enter_button = new ThemedButton(window, QString::fromUtf8(enter_text));
            enter_button->setObjectName("nickname_enter_button");
            enter_button->set_command([this] { on_nickname_enter(); });
            column.pack(enter_button, 10);
        }
        if (fonts_)
            show_children(window);
        else
            window->show();
    }

private:
    void on_nickname_enter()
    {
        if (!nickname_entry_)
            return;
        const std::string nickname = nickname_entry_->text().toStdString();
        if (nickname.empty())
            return;
        dispose(nickname_window_);
        enter_server_info(nickname);
    }

    void enter_server_info(const std::string &nickname)
    {
        auto *window = new ThemedWindow;
        server_info_window_ = window;
        window->setObjectName("server_info_window");
        window->setWindowTitle(QStringLiteral("Enter Server Info"));
        window->resize(400, 275);
        center_window(window, 400, 275);
        window->set_close_handler([this] { end(0); });

        {
            const DefaultFontScope layer_font;
            PackColumn column(window);
            column.pack(new ThemedLabel(window, QStringLiteral("Введите айпи:")), 10);
            ip_entry_ = new ThemedEntry(window);
            ip_entry_->setObjectName("ip_entry");
            column.pack(ip_entry_, 10);
            column.pack(new ThemedLabel(window, QStringLiteral("Введите порт:")), 10);
            port_entry_ = new ThemedEntry(window);
            port_entry_->setObjectName("port_entry");
            column.pack(port_entry_, 10);
            auto *enter_button = new ThemedButton(window, QStringLiteral("Enter"));
            enter_button->setObjectName("server_enter_button");
            enter_button->set_command([this, nickname] { on_server_info_enter(nickname); });
            column.pack(enter_button, 10);
        }
        window->show();
    }

    void on_server_info_enter(const std::string &nickname)
    {
        if (!ip_entry_ || !port_entry_)
            return;
        const std::string ip = ip_entry_->text().toStdString();
        const std::string port_str = port_entry_->text().toStdString();
        const std::optional<std::int64_t> port = convert_port(port_str);
        if (!port) {
            show_port_error();
            return;
        }
        dispose(server_info_window_);
        // Connect from the event loop's next turn, so the server window is off the screen while
        // the blocking connect runs.
        QTimer::singleShot(0, &context_,
                           [this, ip, port = *port, typed = std::string(trim_whitespace(port_str)),
                            nickname] { start_messenger(ip, port, typed, nickname); });
    }

    void show_port_error()
    {
        auto *box = new QMessageBox(QMessageBox::Critical, QString::fromUtf8(port_error_title),
                                    QString::fromUtf8(port_error_text), QMessageBox::Ok,
                                    server_info_window_);
        box->setObjectName("port_error_box");
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::ApplicationModal);
        box->open();
    }

    // `port_text` is the port as typed (without the blanks around it), for the report: a number
    // too long for 64 bits has been capped in `port`.
    void start_messenger(const std::string &ip, std::int64_t port, const std::string &port_text,
                         const std::string &nickname)
    {
        std::shared_ptr<Socket> client_socket;
        try {
            client_socket = Socket::create();
            client_socket->set_keepalive();
            if (!port_in_range(port))
                throw SocketError("connect: port " + port_text + " is outside 0..65535",
                                  ECONNREFUSED);
            client_socket->connect_to(ip, port);
            client_socket->send_all(nickname_greeting(nickname));

            root_ = std::make_unique<ThemedWindow>();
            root_->setAttribute(Qt::WA_DeleteOnClose, false);
            root_->setObjectName("main_window");
            root_->set_close_handler([this] { close_main_window(); });
            app_ = std::make_unique<MessengerApp>(root_.get(), client_socket, nickname, options_);
            app_->set_server(ip, port);
        } catch (const std::exception &error) {
            // No window may stay behind, hidden or not, and the socket is closed.
            app_.reset();
            root_.reset();
            if (client_socket)
                client_socket->shutdown();
            client_socket.reset();
            report(error);
            end(0);
            return;
        }
        root_->show();
    }

    void close_main_window()
    {
        if (root_)
            root_->hide();
        end(0);
    }

    void end(int status)
    {
        for (QPointer<ThemedWindow> *window : {&nickname_window_, &server_info_window_}) {
            if (*window)
                (*window)->hide();
        }
        application_.exit(status);
    }

    void dispose(QPointer<ThemedWindow> &window)
    {
        if (!window)
            return;
        // Called from a handler of one of its own buttons: hide now, delete once that is over.
        window->hide();
        window->deleteLater();
        disposed_.push_back(window);
        window.clear();
    }

    // Children made inside a window already shown are shown by the layout only from the event
    // loop's next turn; shown now, the first paint has them.
    static void show_children(QWidget *window)
    {
        if (QLayout *layout = window->layout())
            layout->activate();
        for (QWidget *child : window->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            if (!child->isWindow())
                child->show();
    }

    QApplication &application_;
    MessengerOptions options_;
    FontWarmUp *fonts_;
    QObject context_;
    QPointer<ThemedWindow> nickname_window_;
    QPointer<ThemedEntry> nickname_entry_;
    QPointer<ThemedWindow> server_info_window_;
    QPointer<ThemedEntry> ip_entry_;
    QPointer<ThemedEntry> port_entry_;
    std::vector<QPointer<ThemedWindow>> disposed_; // hidden, deletion pending
    std::unique_ptr<ThemedWindow> root_;
    std::unique_ptr<MessengerApp> app_;
};

} // namespace

void center_window(ThemedWindow *window, int width, int height)
{
    QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    const QSize screen_size = screen ? screen->geometry().size() : QSize(width, height);
    const Geometry geometry
            = center_on_screen(screen_size.width(), screen_size.height(), width, height);
    // resize + move places the outer frame at x, y with a client area of width x height.
    window->resize(geometry.width, geometry.height);
    window->move(geometry.x, geometry.y);
}

int run_client(QApplication &application, MessengerOptions options, FontWarmUp *fonts)
{
    const bool quit_on_last = QApplication::quitOnLastWindowClosed();
    // Moving from one window to the next, and connecting with no window shown, must not end the
    // program; only the explicit ends do.
    QApplication::setQuitOnLastWindowClosed(false);
    int status = 0;
    try {
        Client client(application, std::move(options), fonts);
        client.show_nickname_window();
        status = application.exec();
    } catch (const std::exception &error) {
        report(error);
        status = 1;
    }
    QApplication::setQuitOnLastWindowClosed(quit_on_last);
    return status;
}

} // namespace marrowbeck::ui
