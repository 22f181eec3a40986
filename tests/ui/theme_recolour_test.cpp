// Recolouring: the main window's table, the walk over open settings windows, the saved theme and
// text scale at start.
#include "settings_fixture.hpp"
#include "ui/qt_hand_over.hpp"

namespace marrowbeck::ui::test {
namespace {

using Json = nlohmann::ordered_json;

// One row of a colour table: the widget's object name, the option to read and the text it must
// return. The comparison is case-sensitive, so the darkened colours stay in lower case. They fit
// 0.8 times each channel with the fraction dropped: #1D2540 is 29, 37, 64, which gives 23, 29, 51,
// or #171d33.
struct Expected
{
    const char *object_name;
    const char *option;
    const char *colour;
};

// midnight_blue: bg #151B2D, fg #FFFFFF, button #1D2540, button_hover #2D3550, accent #4169E1,
// text_box #1D2540; darkened button #171d33, darkened hover #242a40.
const Expected midnight_blue_main_window[] = {
        {"message_display", "fg_color", "#1D2540"},  {"message_display", "text_color", "#FFFFFF"},
        {"profile_frame", "fg_color", "#1D2540"},    {"users_frame", "fg_color", "#1D2540"},
        {"message_entry", "fg_color", "#1D2540"},    {"message_entry", "text_color", "#FFFFFF"},
        {"send_button", "fg_color", "#1D2540"},      {"send_button", "hover_color", "#2D3550"},
        {"settings_button", "fg_color", "#171d33"},  {"settings_button", "hover_color", "#242a40"},
        {"profile_label", "text_color", "#4169E1"},  {"users_label", "text_color", "#4169E1"},
        {"nickname_label", "text_color", "#4169E1"}, {"connection_status", "text_color", "#00ff88"},
        {"version_label", "text_color", "#888888"},  {"users_list", "fg_color", "#1D2540"},
        {"users_list", "text_color", "#FFFFFF"},
};

// Looks the widget up by name as a plain QObject and then casts across to ThemedOptions, so one
// helper serves widgets of different classes. An absent widget and one without themed options both
// give "<missing>", which fails the comparison with a readable message instead of crashing on a
// null pointer.
QString option_of(QObject *root, const char *name, const char *option)
{
    QObject *widget = root->findChild<QObject *>(name);
    auto *options = dynamic_cast<ThemedOptions *>(widget);
    return options ? options->cget(option) : QStringLiteral("<missing>");
}

using Recolouring = AppFixture;

TEST_F(Recolouring, SavedThemeColoursTheMainWindowAtStart)
{
    start(R"({"current_theme": "midnight_blue"})");
    EXPECT_EQ(master->cget("fg_color"), "#151B2D");
    for (const Expected &e : midnight_blue_main_window)
        EXPECT_EQ(option_of(master, e.object_name, e.option), e.colour)
                << e.object_name << " " << e.option;
    EXPECT_EQ(app->current_theme, "midnight_blue");
    // The notice line keeps its red, and no text changed.
    EXPECT_EQ(option_of(master, "notification_label", "text_color"), "#ff3333");
    // The leading spaces belong to the text the line starts with; applying the theme must leave
    // them alone.
    EXPECT_EQ(option_of(master, "connection_status", "text"), "     ● Статус: Онлайн");
}

TEST_F(Recolouring, ThemeChangeRecoloursEverythingAndSaves)
{
    start();
    // Created after start(), so saves made while starting are not counted. take() yields the saves
    // since the previous take, which is why the second apply_theme() is again expected to give 1.
    SaveCounter saves;
    app->apply_theme("midnight_blue");
    EXPECT_EQ(saves.take(), 1);
    EXPECT_EQ(saved_settings()["current_theme"], "midnight_blue");
    for (const Expected &e : midnight_blue_main_window)
        EXPECT_EQ(option_of(master, e.object_name, e.option), e.colour)
                << e.object_name << " " << e.option;
    // The same theme again recolours and writes again.
    app->apply_theme("midnight_blue");
    EXPECT_EQ(saves.take(), 1);
}

// Overwrites the line's colour with one that is neither the online nor the offline colour, then
// applies a theme. Code that kept the present colour, or chose the new one from it, would fail in
// both states.
TEST_F(Recolouring, StatusLineColourFollowsTheConnectionNotItsLastColour)
{
    start();
    auto *status = master->findChild<ThemedLabel *>("connection_status");
    status->configure("text_color", "#123456");
    app->apply_theme("dark_green");
    EXPECT_EQ(status->cget("text_color"), "#00ff88");

    server.close(0);
    ASSERT_TRUE(wait_until([&] { return !app->connection->is_connected(); }));
    // A separate wait, because the status line may change later than the connection's own flag.
    // Reading the text before the line has turned red could record the online wording.
    ASSERT_TRUE(wait_until([&] { return status->cget("text_color") == "#ff3333"; }));
    const QString text = status->cget("text");
    status->configure("text_color", "#123456");
    app->apply_theme("dark_green");
    EXPECT_EQ(status->cget("text_color"), "#ff3333");
    EXPECT_EQ(status->cget("text"), text);
}

// The colour goes with the text the line shows, not with the connection: while a reconnect sends
// the queue, the connection is up and the line still reads offline.
TEST_F(Recolouring, StatusLineColourGoesWithTheTextShown)
{
    // Sets text and connection independently to get all four pairings. Only the two where they
    // disagree show which of them decides the colour.
    start();
    auto *status = master->findChild<ThemedLabel *>("connection_status");
    struct Case
    {
        const char *what;
        bool connection_up; // the connection is up (and stays up) for this case
        bool shown_online; // what the status line was last told
        const char *text;
        const char *colour;
    };
    // The cases with the connection up come first; the last one takes it down.
    const Case cases[] = {
            {"up, reads offline (the queue is being sent)", true, false, "○ Статус: Оффлайн",
             "#ff3333"},
            {"up, reads online", true, true, "● Статус: Онлайн", "#00ff88"},
            {"down, reads online", false, true, "● Статус: Онлайн", "#00ff88"},
            {"down, reads offline", false, false, "○ Статус: Оффлайн", "#ff3333"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Runs once, at the first case that needs the connection down. Nothing here brings it back
        // up, so the cases with it up must stay ahead in the table.
        if (!c.connection_up && app->connection->is_connected()) {
            server.close(0);
            ASSERT_TRUE(wait_until([&] { return !app->connection->is_connected(); }));
            // Whatever the engine hands over for the lost connection has been carried out.
            ASSERT_TRUE(wait_until([&] { return app->hand_over->pending() == 0; }));
            // Lets Qt deliver what is still queued. A late status update from the lost connection
            // could otherwise replace the text set below.
            QCoreApplication::processEvents();
        }
        // Checks the premise of the case; without it a reconnect or an early drop would quietly
        // test a different pairing.
        ASSERT_EQ(app->connection->is_connected(), c.connection_up);
        // Changes what the line shows without touching the connection, which is how the two come
        // to disagree.
        app->update_connection_status(c.shown_online);
        status->configure("text_color", "#123456");
        app->apply_theme("dark_green");
        EXPECT_EQ(status->cget("text").toStdString(), c.text);
        EXPECT_EQ(status->cget("text_color").toStdString(), c.colour);
    }
}

// The name has to be rejected before anything is changed: the member, the settings record, the
// window colour and the file are all compared with their state before the call.
TEST_F(Recolouring, UnknownThemeChangesNothing)
{
    start(R"({"current_theme": "dark_red"})");
    // Read after start(), since starting can itself rewrite the file.
    const std::string before = read_file("settings.json");
    const QString background = master->cget("fg_color");
    SaveCounter saves;
    EXPECT_THROW(app->apply_theme("no_such_theme"), std::out_of_range);
    EXPECT_EQ(app->current_theme, "dark_red");
    EXPECT_EQ(app->settings["current_theme"], "dark_red");
    EXPECT_EQ(master->cget("fg_color"), background);
    EXPECT_EQ(saves.take(), 0);
    EXPECT_EQ(read_file("settings.json"), before);
}

// Two settings windows are open so that a walk stopping at the first would fail. The theme
// window's colours are recorded before the change and must be the same after it.
TEST_F(Recolouring, WalkColoursEverySettingsWindowButNotAThemeWindow)
{
    start();
    ThemedWindow *first = open_settings_window();
    ThemedWindow *second = open_settings_window();
    ASSERT_TRUE(first && second);
    ThemedWindow *theme_window = open_theme_window(first);
    ASSERT_TRUE(theme_window);
    const QString theme_window_colour = theme_window->cget("fg_color");
    auto *buttons_frame = theme_window->findChild<ThemedFrame *>();
    const QString buttons_frame_colour = buttons_frame->cget("fg_color");

    app->apply_theme("midnight_blue");
    for (ThemedWindow *window : {first, second}) {
        EXPECT_EQ(window->cget("fg_color"), "#151B2D");
        // The search goes through all descendants by default. Limiting it to direct children
        // separates the one outer frame from the two columns inside it, so a change in the nesting
        // fails here.
        const auto frames = window->findChildren<ThemedFrame *>(Qt::FindDirectChildrenOnly);
        ASSERT_EQ(frames.size(), 1);
        EXPECT_EQ(frames[0]->cget("fg_color"), "#1D2540");
        const auto columns = frames[0]->findChildren<ThemedFrame *>(Qt::FindDirectChildrenOnly);
        ASSERT_EQ(columns.size(), 2);
        for (ThemedFrame *column : columns)
            EXPECT_EQ(column->cget("fg_color"), "#1D2540");

        // Section headings take the accent, an ordinary caption the foreground colour, and the
        // version line a fixed grey. The walk tells them apart by their text, so rewording a label
        // can change its colour.
        const std::pair<const char *, const char *> labels[] = {
                {"• Отображение", "#4169E1"},
                {"• Персонализация", "#4169E1"},
                {"Масштаб текста чата:", "#FFFFFF"},
                {"Marrowbeck 1.0", "#888888"},
        };
        for (const auto &[text, colour] : labels) {
            ThemedLabel *label = find_by_text<ThemedLabel>(window, text);
            ASSERT_TRUE(label) << text;
            EXPECT_EQ(label->cget("text_color"), colour) << text;
        }
        const auto switches = window->findChildren<ThemedSwitch *>();
        ASSERT_EQ(switches.size(), 3);
        for (ThemedSwitch *toggle : switches) {
            EXPECT_EQ(toggle->cget("text_color"), "#FFFFFF");
            // The three parts share the accent, so on and hovered switches do not differ in
            // colour.
            for (const char *option : {"progress_color", "button_color", "button_hover_color"})
                EXPECT_EQ(toggle->cget(option), "#4169E1") << option;
        }
        auto *slider = window->findChild<ThemedSlider *>();
        for (const char *option : {"progress_color", "button_color", "button_hover_color"})
            EXPECT_EQ(slider->cget(option), "#4169E1") << option;
        for (const char *text : {"🎨 Сменить тему", "↺ Сбросить настройки"}) {
            ThemedButton *button = find_by_text<ThemedButton>(window, text);
            ASSERT_TRUE(button) << text;
            // These two buttons use the darkened pair, not the theme's plain button colours
            // #1D2540 and #2D3550.
            EXPECT_EQ(button->cget("fg_color"), "#171d33");
            EXPECT_EQ(button->cget("hover_color"), "#242a40");
            EXPECT_EQ(button->cget("text_color"), "#FFFFFF");
        }
    }
    // The theme window keeps the colours it opened with; its buttons keep their own.
    EXPECT_EQ(theme_window->cget("fg_color"), theme_window_colour);
    EXPECT_EQ(buttons_frame->cget("fg_color"), buttons_frame_colour);
    ThemedButton *classic = find_by_text<ThemedButton>(theme_window, "Классическая");
    ASSERT_TRUE(classic);
    EXPECT_EQ(classic->cget("fg_color"), "#2D2D2D");
    EXPECT_EQ(classic->cget("text_color"), "#DCE4EE");
}

// Matching is by substring and minds both case and bullet: "Отображение" without its bullet and
// "marrowbeck" in lower case fall through to the foreground colour. The first case contains a
// heading and the name together, and the heading wins.
TEST_F(Recolouring, WalkTellsLabelsApartByWhatTheirTextContains)
{
    start();
    ThemedWindow *window = open_settings_window();
    ASSERT_TRUE(window);
    struct Case
    {
        const char *text;
        const char *colour; // in dark_gold: accent #ffd700, fg #FFFFFF
    };
    const Case cases[] = {
            {"Marrowbeck • Персонализация", "#ffd700"},
            {"x • Отображение x", "#ffd700"},
            {"About Marrowbeck", "#888888"},
            {"Отображение", "#FFFFFF"},
            {"marrowbeck", "#FFFFFF"},
    };
    // Looked up once, before the loop, because the loop replaces the very text it is found by.
    auto *scale_label = find_by_text<ThemedLabel>(window, "Масштаб текста чата:");
    ASSERT_TRUE(scale_label);
    for (const Case &c : cases) {
        scale_label->configure("text", c.text);
        // Black is none of the expected colours, so a result left over from the previous case
        // cannot pass.
        scale_label->configure("text_color", "#000000");
        app->apply_theme("dark_gold");
        EXPECT_EQ(scale_label->cget("text_color"), c.colour) << c.text;
    }
}

// The value is pasted into the JSON unquoted, so integer, fraction and boolean keep their types.
// true counts as 1 and gives 14, and 2.0 gives 28, so the saved scale is not held to the slider's
// upper end of 1.4.
TEST_F(Recolouring, SavedTextScaleGivesTheChatFont)
{
    struct Case
    {
        const char *value;
        int size;
    };
    const Case cases[] = {{"1", 14},   {"1.0", 14}, {"0.9", 12}, {"1.3", 18},
                          {"0.8", 11}, {"1.4", 19}, {"2.0", 28}, {"true", 14}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        start(std::string(R"({"text_scale": )") + c.value + "}");
        EXPECT_EQ(chat_font_pixel_size(), c.size);
        // Ends this run of the application before the next start(). Googletest calls TearDown()
        // again after the body, so it must tolerate being run twice in a row.
        TearDown();
    }
}

// The file left behind shows how far the start got. A bad theme fails before anything is saved, so
// the file keeps its exact bytes; a bad scale is met only after the theme has been applied and
// saved. The string "1.2" is refused although it reads as a number, and 1e300 although it is one.
TEST_F(Recolouring, UnusableSavedThemeOrScaleStopsTheStart)
{
    struct Case
    {
        const char *file;
        bool rewritten; // the theme was applied (and saved) before the failure
    };
    const Case cases[] = {
            {R"({"current_theme": "no_such_theme"})", false},
            {R"({"current_theme": 7})", false},
            {R"({"text_scale": null})", true},
            {R"({"text_scale": [1]})", true},
            {R"({"text_scale": {}})", true},
            {R"({"text_scale": "1.2"})", true},
            {R"({"text_scale": 1e300})", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_THROW(start(c.file), std::exception);
        // No main window may remain after a failed start; the loop relies on this, as it goes on
        // to the next case without TearDown().
        EXPECT_FALSE(master);
        const std::string after = read_file("settings.json");
        if (c.rewritten) {
            // The merged record in the written form: the defaults with the file's value.
            Json expected = default_settings();
            // Overwrites values in place, so the keys keep the order of the defaults. That matters
            // because the next comparison is of text, not of parsed JSON.
            expected.update(Json::parse(c.file));
            EXPECT_EQ(after, settings_text(expected));
        } else {
            EXPECT_EQ(after, c.file);
        }
    }
}

} // namespace
} // namespace marrowbeck::ui::test
