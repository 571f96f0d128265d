/*
 * Exercises the skin-driven window library end to end: each test puts skin XML and PNG bytes into
 * the fixture's in-memory file map, builds a TestWindow over it and checks layout, control
 * behaviour, painting or diagnostics. SkinFixture points the SkinResources singleton's file reads
 * at that map and gathers its diagnostic text, so a test must fill `files` before calling Create.
 * TestWindow overrides the WindowImplBase hooks to record notifications, clicks, filtered messages
 * and final messages. Tests drive the window with QTest input or posted platform messages and then
 * inspect those records.
 */
#include "skinui/window_impl_base.h"

#include "skinui/skin_document.h"
#include "skinui/skin_list.h"
#include "skinui/skin_resources.h"
#include "support/test_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QApplication>
#include <QBuffer>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>

#include <functional>
#include <map>

namespace {

using ::testing::HasSubstr;

// Skin files served from memory; diagnostics collected.
class SkinFixture : public ::testing::Test {
protected:
    SkinFixture() {
        // The lambda reads `files` at lookup time, so entries added after construction but before
        // Create are still found. A name not in the map yields std::nullopt, which the library
        // reports as a missing skin file.
        SkinResources::Instance().SetFileSource([this](const QString& name) -> std::optional<QByteArray> {
            auto it = files.find(name);
            if (it == files.end())
                return std::nullopt;
            return it->second;
        });
        // Every diagnostic string is appended as it arrives, so tests can match substrings in the
        // joined text or check each entry on its own.
        SkinResources::Instance().SetDiagnosticHook(
            [this](const std::wstring& text) { diagnostics << QString::fromStdWString(text); });
    }
    // The diagnostic hook captures `this`, so it is reset when the fixture goes away and the
    // singleton is cleared for the next test.
    ~SkinFixture() override {
        SkinResources::Instance().Clear();
        SkinResources::Instance().SetDiagnosticHook(nullptr);
    }
    // Encodes a solid blue ARGB image of the given size as PNG bytes, ready to put into `files`.
    static QByteArray Png(int w, int h) {
        QImage image(w, h, QImage::Format_ARGB32);
        image.fill(Qt::blue);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes;
    }

    std::map<QString, QByteArray> files;
    QStringList diagnostics;
};

// Builds from the skin file named at construction and records what the base class hands to its
// overridable hooks.
class TestWindow : public WindowImplBase {
public:
    explicit TestWindow(QString skin) : skin_(std::move(skin)) {}
    QString GetWindowClassName() const override { return "TestWindow"; }
    QString GetSkinFile() const override { return skin_; }
    // Only "Gauge" is built here, as a label reading "custom". Returning nullptr leaves every
    // other class name to the library's own factory.
    CControlUI* CreateControl(const QString& className) override {
        if (className == "Gauge") {
            auto* gauge = new CLabelUI;
            gauge->SetText("custom");
            return gauge;
        }
        return nullptr;
    }
    void InitWindow() override { initialised = true; }
    // Records type, sender name and wParam before forwarding, so the base class can still dispatch
    // clicks to OnClick.
    void Notify(TNotifyUI& msg) override {
        seen.push_back({msg.sType, msg.pSender ? msg.pSender->GetName() : QString(), msg.wParam});
        WindowImplBase::Notify(msg);
    }
    void OnClick(TNotifyUI& msg) override { clicks << msg.pSender->GetName(); }
    // For system commands the wParam, which is the command, is recorded instead of the message id,
    // so tests can tell which command passed. Returning true for a key-down while swallowKeys is
    // set stops that key from reaching the control.
    bool MessageHandler(const WindowMessage& msg) override {
        filtered.push_back(msg.id == platform::WM_SYSCOMMAND ? msg.wParam : msg.id);
        return swallowKeys && msg.id == WM_KEYDOWN;
    }
    // Counts how often the window's final message arrives; it should happen exactly once, on
    // close.
    void OnFinalMessage() override { ++finals; }

    struct Seen {
        QString type, sender;
        // Holds the notification's wParam, such as a timer id, a list row index or a slider value.
        int wParam;
    };
    std::vector<Seen> seen;
    QStringList clicks;
    std::vector<std::uintptr_t> filtered;
    bool initialised = false;
    bool swallowKeys = false;
    int finals = 0;

private:
    QString skin_;
};

// Returns the control's rectangle in window coordinates, or an empty QRect when no control has
// that name, so the EXPECT_EQ below names the missing control rather than crashing.
QRect Geometry(const TestWindow& window, const QString& name) {
    CControlUI* control = window.FindControl(name);
    if (!control)
        return {};
    return QRect(control->mapTo(&window, QPoint(0, 0)), control->size());
}

// Root inset 10 leaves 380x280. The hidden control takes neither space nor a gap, so the column
// has four children and three gaps of 5.
TEST_F(SkinFixture, LayoutHonoursFixedSizesAndSharesTheRest) {
    files["layout.xml"] = R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="400,300">
  <VerticalLayout name="root" inset="10,10,10,10" childpadding="5">
    <HorizontalLayout name="top" height="40" inset="2,2,2,2" childpadding="4">
      <Control name="a" width="50"/>
      <Control name="b"/>
      <Control name="c"/>
      <Control name="d" width="30" height="20" padding="3,4,5,0"/>
    </HorizontalLayout>
    <Control name="middle"/>
    <Control name="fixed" height="30" padding="20,0,20,0"/>
    <Control name="lower"/>
    <Control name="hidden" height="500" visible="false"/>
  </VerticalLayout>
</Window>)";
    TestWindow window("layout.xml");
    // All sizes are zero, so the window takes its size from the skin's Window element.
    ASSERT_TRUE(window.Create(nullptr, 0, 0, 0, 0, 0));
    window.show();
    EXPECT_TRUE(diagnostics.isEmpty()) << diagnostics.join("").toStdString();
    // Trace of top's row: x = 10 + 2 = 12. a takes 50 and a gap of 4, so b starts at 66; b's 138
    // plus 4 puts c at 208; c's 138 plus 4 plus d's left padding 3 puts d at 353, and its top
    // padding 4 gives y = 16. In the column, middle starts at 10 + 40 + 5 = 55. The 195 splits
    // 97/98, with the odd pixel going to lower. The fixed control is narrowed by 20 on each side.
    const struct {
        const char* name;
        QRect rect;
    } cases[] = {
        {"root", {0, 0, 400, 300}},
        {"top", {10, 10, 380, 40}},
        // top's row: 376 wide inside its inset; 50 + 30 + 3 + 5 fixed, 3 gaps of 4: b and c share 276
        {"a", {12, 12, 50, 36}},
        {"b", {66, 12, 138, 36}},
        {"c", {208, 12, 138, 36}},
        {"d", {353, 16, 30, 20}},
        // below: 280 - 40 - 30 - 3 gaps of 5 = 195 shared by middle and lower
        {"middle", {10, 55, 380, 97}},
        {"fixed", {30, 157, 340, 30}},
        {"lower", {10, 192, 380, 98}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Geometry(window, c.name), c.rect) << c.name;
    EXPECT_FALSE(window.FindControl("hidden")->isVisible());
}

// Uses nearly every built-in control class plus the window-level attributes (mininfo, caption,
// sizebox, roundcorner, fonts, class defaults), and expects no diagnostic at all.
TEST_F(SkinFixture, EveryControlBuildsAndClicksNotify) {
    files["img.png"] = Png(10, 10);
    files["all.xml"] =
        R"(<Window size="500,400" mininfo="300,200" caption="0,0,0,30" sizebox="4,4,4,4" roundcorner="5,5">
  <Font id="0" name="微软雅黑" size="14" default="true"/>
  <Font id="1" name="微软雅黑" size="18" bold="true"/>
  <Default class="VScrollBar" width="8" bkcolor="#FFEEEEEE" thumbcolor="#FFAAAAAA"/>
  <VerticalLayout bkcolor="#FFF0F0F0" bkcolor2="#FFE0E0E0" bordersize="1" bordercolor="#FF808080">
    <HorizontalLayout height="40">
      <Label name="label" text="标签" font="1" textcolor="#FF000000" align="center" textpadding="2,0,2,0" endellipsis="true"/>
      <Text name="text" text="多行文字" multiline="true"/>
      <Button name="button" width="60" text="&lt;u&gt;按钮&lt;/u&gt;" showhtml="true" normalimage="img.png" hotimage="img.png" pushedimage="img.png"/>
      <Option name="one" width="40" group="g" selected="true" normalimage="img.png" selectedimage="img.png" dest="0,0,10,10"/>
      <Option name="two" width="40" group="g"/>
      <Gauge name="gauge" width="40"/>
    </HorizontalLayout>
    <RichEdit name="edit" height="60" vscrollbar="true" autovscroll="true" wantreturn="false"/>
    <List name="list" itemheight="20" itembkcolor="#FFFFFFFF" itemaltbkcolor="#FFF5F5F5" itemselectedbkcolor="#FFCCE0FF" itemhotbkcolor="#FFE5F0FF" itemalign="center" itemendellipsis="true">
      <ListHeader height="24" bkcolor="#FFDDDDDD">
        <ListHeaderItem text="名称" width="200" sepimage="img.png"/>
        <ListHeaderItem text="类型" width="100"/>
      </ListHeader>
    </List>
  </VerticalLayout>
</Window>)";
    TestWindow window("all.xml");
    // kWindowVisible shows the window during Create, so InitWindow must already have run when
    // Create returns.
    ASSERT_TRUE(window.Create(nullptr, kWindowVisible, 0, 0, 0, 0));
    EXPECT_TRUE(window.initialised);
    EXPECT_TRUE(diagnostics.isEmpty()) << diagnostics.join("").toStdString();
    EXPECT_EQ(window.size(), QSize(500, 400));
    EXPECT_EQ(window.minimumSize(), QSize(300, 200));
    // Find<T> is typed, so a wrong class here would show up as a null pointer.
    EXPECT_EQ(window.Find<CLabelUI>("gauge")->GetText(), "custom") << "made by the window's hook";
    EXPECT_EQ(window.Font(1).pixelSize(), 18);
    EXPECT_TRUE(window.Font(1).bold());

    QTest::mouseClick(window.FindControl("button"), Qt::LeftButton);
    EXPECT_EQ(window.clicks, QStringList{"button"});

    // One and two share group "g", so selecting two must deselect one. Both report selectchanged,
    // in an order the test does not fix.
    auto* one = window.Find<COptionUI>("one");
    auto* two = window.Find<COptionUI>("two");
    EXPECT_TRUE(one->IsSelected());
    QTest::mouseClick(two, Qt::LeftButton);
    EXPECT_TRUE(two->IsSelected());
    EXPECT_FALSE(one->IsSelected()) << "one selected option per group";
    std::vector<QString> changes;
    for (const auto& s : window.seen)
        if (s.type == "selectchanged")
            changes.push_back(s.sender);
    EXPECT_THAT(changes, ::testing::UnorderedElementsAre("one", "two"));
    // Clicking an option also goes through OnClick, so two is recorded after button.
    EXPECT_EQ(window.clicks, (QStringList{"button", "two"}));
}

// Each call overwrites the row's userData with "row:column". After a paint the row holds the last
// cell asked for, which lets the test see that painting went through the callback.
class Rows : public IListCallbackUI {
public:
    QString GetItemText(CListTextElementUI* row, int index, int column) override {
        row->userData = QString("%1:%2").arg(index).arg(column);
        return row->userData;
    }
};

// Window height 200 less the 24-pixel header leaves 176 for rows, while 12 rows of 20 need 240, so
// the vertical scroll bar must appear.
TEST_F(SkinFixture, ListRowsAskTheCallbackAndReportClicksWithTheirElement) {
    files["list.xml"] = R"(<Window size="300,200"><VerticalLayout>
    <List name="list" itemheight="20"><ListHeader height="24">
      <ListHeaderItem text="a" width="100"/><ListHeaderItem text="b" width="100"/>
    </ListHeader></List></VerticalLayout></Window>)";
    TestWindow window("list.xml");
    ASSERT_TRUE(window.Create(nullptr, kWindowVisible, 0, 0, 0, 0));
    auto* list = window.Find<CListUI>("list");
    Rows rows;
    list->SetTextCallback(&rows);
    for (int i = 0; i < 12; ++i)
        EXPECT_TRUE(list->AddAt(new CListTextElementUI(list), i));
    auto* stray = new CListTextElementUI(list);
    EXPECT_FALSE(list->AddAt(stray, 3)) << "rows are added at the end";
    // The rejected row was never taken by the list, so the test deletes it.
    delete stray;
    EXPECT_EQ(list->GetCount(), 12);
    // Column 1 starts after column 0's 100 pixels and is as tall as the header.
    EXPECT_EQ(list->ColumnRect(1), QRect(100, 0, 100, 24));
    EXPECT_TRUE(list->VerticalScrollBar()->isVisible()) << "12 rows of 20 do not fit in 176";

    CListTextElementUI* third = list->GetItemAt(2);
    EXPECT_EQ(list->GetItemIndex(third), 2);
    // A click at x = 150 falls in column 1 of row 2. The itemclick notification carries the row
    // index in wParam and also selects the row.
    QTest::mouseClick(third, Qt::LeftButton, {}, QPoint(150, 5));
    ASSERT_FALSE(window.seen.empty());
    const auto& click = window.seen.back();
    EXPECT_EQ(click.type, "itemclick");
    EXPECT_EQ(click.wParam, 2);
    EXPECT_EQ(list->GetCurSel(), 2);
    third->grab();  // paints it
    EXPECT_EQ(third->userData, "2:1") << "the cells were drawn through the callback";

    // Removing row 0 shifts every later row up by one. Only 11 rows are left, so index 11 is out
    // of range and RemoveAt fails.
    EXPECT_TRUE(list->Remove(list->GetItemAt(0)));
    EXPECT_EQ(list->GetItemIndex(third), 1);
    EXPECT_FALSE(list->RemoveAt(11));
    list->RemoveAll();
    EXPECT_EQ(list->GetCount(), 0);
}

// The cases show the three ways a list colours its rows: one colour for every row, two colours
// alternating, or the even colour on every other row only.
TEST_F(SkinFixture, RowBackgroundsAlternateAsTheSkinSays) {
    const struct {
        const char* attributes;
        QRgb even, odd;
    } cases[] = {
        {R"(itembkcolor="#FFFF0000")", 0xFFFF0000u, 0xFFFF0000u},
        {R"(itembkcolor="#FFFF0000" itemaltbkcolor="#FF00FF00")", 0xFFFF0000u, 0xFF00FF00u},
        {R"(itembkcolor="#FFFF0000" itemaltbk="true")", 0xFFFF0000u, 0xFFFFFFFFu},  // the list shows through
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes);
        files["rows.xml"] =
            QByteArray(R"(<Window size="200,200"><VerticalLayout><List name="list" bkcolor="#FFFFFFFF" )") +
            c.attributes +
            R"(><ListHeader height="20"><ListHeaderItem text="a" width="200"/></ListHeader></List>)"
            R"(</VerticalLayout></Window>)";
        TestWindow window("rows.xml");
        ASSERT_TRUE(window.Create(nullptr, kWindowVisible, 0, 0, 0, 0));
        auto* list = window.Find<CListUI>("list");
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(list->AddAt(new CListTextElementUI(list), i));
        const QImage image = list->grab().toImage();
        // Samples the centre of a row in the list's own picture, mapping from row to list
        // coordinates.
        const auto at = [&](int row) {
            const QRect r = list->GetItemAt(row)->geometry();
            return image.pixel(list->GetItemAt(row)->mapTo(list, QPoint(r.width() / 2, r.height() / 2)));
        };
        EXPECT_EQ(at(0), c.even);
        EXPECT_EQ(at(1), c.odd);
        EXPECT_TRUE(diagnostics.isEmpty()) << diagnostics.join("\n").toStdString();
    }
}

// Each part of the bar in a colour of its own, so that the picture tells which image went where.
TEST_F(SkinFixture, VerticalScrollBarsAreDrawnFromTheSkinImages) {
    // Builds a PNG of one colour. When rows is non-zero, that many rows at the top and at the
    // bottom get the edge colour instead.
    const auto solid = [](int w, int h, QRgb colour, int rows = 0, QRgb edge = 0) {
        QImage image(w, h, QImage::Format_ARGB32);
        image.fill(colour);
        for (int y = 0; y < rows; ++y)  // distinct top and bottom rows: the fixed corners
            for (int x = 0; x < w; ++x) {
                image.setPixel(x, y, edge);
                image.setPixel(x, h - 1 - y, edge);
            }
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes;
    };
    files["bk.png"] = solid(16, 16, 0xFF101010);
    files["up.png"] = solid(16, 16, 0xFFFF0000);
    files["down.png"] = solid(16, 16, 0xFF00FF00);
    // The thumb's single yellow top and bottom rows match thumbcorner 0,1,0,1, so they stay fixed
    // while the blue middle is stretched.
    files["thumb.png"] = solid(16, 10, 0xFF0000FF, 1, 0xFFFFFF00);
    files["bar.xml"] = R"(<Window size="200,200"><Default class="VScrollBar" width="16" bkimage="bk.png"
      button1normalimage="up.png" button2normalimage="down.png" thumbnormalimage="thumb.png" thumbcorner="0,1,0,1"/>
      <VerticalLayout><List name="list" itemheight="20"><ListHeader height="20">
      <ListHeaderItem text="a" width="100"/></ListHeader></List></VerticalLayout></Window>)";
    TestWindow window("bar.xml");
    ASSERT_TRUE(window.Create(nullptr, kWindowVisible, 0, 0, 0, 0));
    auto* list = window.Find<CListUI>("list");
    // 40 rows of 20 far exceed the list's height, so the bar shows and its thumb is a small
    // fraction of the track at the top.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(list->AddAt(new CListTextElementUI(list), i));
    QScrollBar* bar = list->VerticalScrollBar();
    ASSERT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->width(), 16);
    EXPECT_TRUE(diagnostics.isEmpty()) << diagnostics.join("\n").toStdString();

    const QImage image = bar->grab().toImage();
    const int x = image.width() / 2;
    // Rows 2 from the top and from the bottom fall inside the button images.
    EXPECT_EQ(image.pixel(x, 2), 0xFFFF0000u) << "the up button";
    EXPECT_EQ(image.pixel(x, image.height() - 3), 0xFF00FF00u) << "the down button";
    // The thumb sits at the top of the track: its corner row, then its stretched middle.
    int top = -1;
    // Scans down the middle column for the first yellow pixel, which is the top corner row of the
    // thumb. It must be below row 0 because the up button lies above it.
    for (int y = 0; y < image.height() && top < 0; ++y)
        if (image.pixel(x, y) == 0xFFFFFF00u)
            top = y;
    ASSERT_GT(top, 0) << "the thumb's fixed top row";
    EXPECT_EQ(image.pixel(x, top + 1), 0xFF0000FFu);
    EXPECT_EQ(image.pixel(x, top + 8), 0xFF0000FFu) << "stretched beyond the image's 10 rows";
    // 25 rows from the bottom is above the down button and below the thumb, so the plain track
    // image shows there.
    EXPECT_EQ(image.pixel(x, image.height() - 25), 0xFF101010u) << "the track below the thumb";
}

TEST_F(SkinFixture, TimersTickFromTheirControlUntilKilled) {
    files["t.xml"] =
        R"(<Window size="100,100"><VerticalLayout><Button name="btnClose"/><Label name="other"/></VerticalLayout></Window>)";
    TestWindow window("t.xml");
    ASSERT_TRUE(window.Create(nullptr, 0, 0, 0, 0, 0));
    CControlUI* button = window.FindControl("btnClose");
    // Timers belong to a control and an id: the button gets id 0 and the label id 7, both every 5
    // ms. Each tick arrives as a "timer" notification from that control, with the id in wParam.
    window.SetTimer(button, 0, 5);
    window.SetTimer(window.FindControl("other"), 7, 5);
    auto ticks = [&](const QString& sender, int id) {
        return std::count_if(window.seen.begin(), window.seen.end(), [&](const auto& s) {
            return s.type == "timer" && s.sender == sender && s.wParam == id;
        });
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return ticks("btnClose", 0) >= 3 && ticks("other", 7) >= 1; }));
    // KillTimer is given no id, and the test expects timer 0 to be gone after it.
    window.KillTimer(button);
    EXPECT_FALSE(window.HasTimer(button, 0));
    const auto before = ticks("btnClose", 0);
    // Waiting for the label to tick at least three more times gives the killed timer a chance to
    // fire if it were still running.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ticks("other", 7) >= 4; }));
    EXPECT_EQ(ticks("btnClose", 0), before) << "no tick after the kill";
}

TEST_F(SkinFixture, MissingPiecesAreDiagnosedAndTheWindowStillComesUp) {
    files["broken.xml"] = R"(<Window size="120,80"><VerticalLayout>
      <Label name="pic" bkimage="missing.png"/>
      <Widget name="strange"/>
    </VerticalLayout></Window>)";
    {
        TestWindow window("broken.xml");
        ASSERT_TRUE(window.Create(nullptr, kWindowVisible, 0, 0, 0, 0));
        EXPECT_TRUE(window.isVisible());
        // An unknown element class still yields a control under its name instead of a gap in the
        // tree.
        EXPECT_NE(window.FindControl("strange"), nullptr) << "a stand-in keeps the layout";
    }
    TestWindow missing("nowhere.xml");
    // With no skin file, the window takes the size passed to Create.
    ASSERT_TRUE(missing.Create(nullptr, kWindowVisible, 0, 0, 200, 100));
    EXPECT_TRUE(missing.isVisible());
    const QString all = diagnostics.join("");
    EXPECT_THAT(all.toStdString(), HasSubstr("missing.png"));
    EXPECT_THAT(all.toStdString(), HasSubstr("unknown control class Widget"));
    EXPECT_THAT(all.toStdString(), HasSubstr("skin file not found: nowhere.xml"));
    // Every diagnostic entry ends with a newline, so the joined text keeps one message per line.
    for (const QString& text : diagnostics)
        EXPECT_TRUE(text.endsWith('\n')) << text.toStdString();
}

TEST_F(SkinFixture, MalformedSkinsAreReportedNotFatal) {
    const struct {
        const char* name;
        const char* xml;
        const char* diagnostic;
    } cases[] = {
        {"broken XML", "<Window size=\"100,100\"><VerticalLayout><Label name=\"x\"></VerticalLayout>",
         "broken XML"},
        {"unknown attribute", "<Window size=\"100,100\"><Label sparkle=\"yes\"/></Window>",
         "unknown attribute sparkle"},
        {"bad number", "<Window size=\"100,100\"><Label width=\"wide\"/></Window>",
         "bad value \"wide\" for width"},
        {"bad colour", "<Window size=\"100,100\"><Label bkcolor=\"red\"/></Window>",
         "bad value \"red\" for bkcolor"},
        {"bad rectangle", "<Window size=\"100,100\"><Label padding=\"1,2,3\"/></Window>",
         "bad value \"1,2,3\""},
        {"bad slider bound", "<Window size=\"100,100\"><Slider min=\"low\"/></Window>",
         "bad value \"low\" for min of Slider"},
        {"bad edit switch", "<Window size=\"100,100\"><Edit password=\"yes\"/></Window>",
         "bad value \"yes\" for password of Edit"},
        {"wrong root", "<Dialog/>", "root element must be Window"},
        {"empty", "", "empty skin file"},
    };
    // Diagnostics are cleared for each case so that each substring is matched against that case's
    // own output. Create must still succeed every time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        diagnostics.clear();
        files["bad.xml"] = c.xml;
        TestWindow window("bad.xml");
        ASSERT_TRUE(window.Create(nullptr, kWindowVisible, 0, 0, 0, 0));
        EXPECT_THAT(diagnostics.join("").toStdString(), HasSubstr(c.diagnostic));
    }
}

TEST_F(SkinFixture, SystemCommandsMinimiseMaximiseAndRestore) {
    files["w.xml"] = R"(<Window size="200,120" mininfo="150,100"><HorizontalLayout>
      <Control name="left" width="50"/><Label name="right"/></HorizontalLayout></Window>)";
    TestWindow window("w.xml");
    ASSERT_TRUE(window.Create(nullptr, kWindowVisible, 0, 0, 0, 0));
    // FindControlAt hit-tests in window coordinates: left covers x 0 to 49, and the label takes
    // the remaining width.
    EXPECT_EQ(window.FindControlAt(QPoint(10, 10)), window.FindControl("left"));
    EXPECT_EQ(window.FindControlAt(QPoint(120, 10)), window.FindControl("right"));
    const struct {
        std::uintptr_t command;
        std::function<bool()> holds;
    } steps[] = {
        {0xF030, [&] { return window.isMaximized(); }},
        {platform::SC_RESTORE, [&] { return !window.isMaximized() && !window.isMinimized(); }},
        {0xF020, [&] { return window.isMinimized(); }},
        {platform::SC_RESTORE, [&] { return !window.isMinimized(); }},
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(platform::PostMessage(window.Handle(), platform::WM_SYSCOMMAND, step.command));
        EXPECT_TRUE(QTest::qWaitFor(step.holds)) << std::hex << step.command;
    }
    // resize below mininfo 150,100 is clamped up to it.
    window.resize(10, 10);
    EXPECT_EQ(window.size(), QSize(150, 100)) << "the minimum size holds";
    // None of these commands destroys the window, so no final message is seen.
    EXPECT_EQ(window.finals, 0);
}

// Each label offers 150 px less what padding, image dest or siblings take. Padded, imageLeft,
// imageRight and pushedOut all leave 30 px, which is too little. Ellipsis and wrapped text count
// as fitting even in 40.
TEST_F(SkinFixture, TextOverflowMeasuresTheRoomTheTextIsShownIn) {
    files["img.png"] = Png(10, 10);
    // Latin text in a 20 px font: "Wide text" needs well over 40 px and well under 150.
    files["fit.xml"] = R"(<Window size="400,300">
  <Font id="0" name="微软雅黑" size="20" default="true"/>
  <VerticalLayout>
    <Label name="roomy" height="30" width="150" text="Wide text"/>
    <Label name="narrow" height="30" width="40" text="Wide text"/>
    <Label name="padded" height="30" width="150" textpadding="120,0,0,0" text="Wide text"/>
    <Option name="imageLeft" height="30" width="150" normalimage="img.png" dest="0,0,120,20" text="Wide text" align="right"/>
    <Option name="imageRight" height="30" width="150" normalimage="img.png" dest="30,0,150,20" text="Wide text"/>
    <Button name="markup" height="30" width="150" showhtml="true" text="&lt;u&gt;Wide text&lt;/u&gt;"/>
    <HorizontalLayout height="30" width="150">
      <Control width="120"/>
      <Label name="pushedOut" width="150" text="Wide text"/>
    </HorizontalLayout>
    <Label name="ellipsis" height="30" width="40" endellipsis="true" text="Wide text"/>
    <Text name="wrapped" height="30" width="40" text="Wide text"/>
    <Control/>
  </VerticalLayout>
</Window>)";
    TestWindow window("fit.xml");
    ASSERT_TRUE(window.Create(nullptr, kWindowVisible, 0, 0, 0, 0));
    EXPECT_TRUE(diagnostics.isEmpty()) << diagnostics.join("").toStdString();
    const struct {
        const char* name;
        bool fits;
    } cases[] = {
        {"roomy", true},      {"narrow", false},     {"padded", false},
        {"imageLeft", false}, {"imageRight", false}, {"markup", true},
        {"pushedOut", false}, {"ellipsis", true},    {"wrapped", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(window.FindControl(c.name)->TextOverflow() == 0, c.fits) << c.name;
}

// A 220-wide slider with a 20-wide thumb gives 200 px of travel for values 0 to 15.
TEST_F(SkinFixture, SlidersStayInTheirRangeAndReportEveryNewValue) {
    files["slider.xml"] = R"(<Window size="300,100"><VerticalLayout>
      <Slider name="level" width="220" height="20" min="0" max="15" value="5" thumbsize="20,20" pagestep="4"/>
      <Control/></VerticalLayout></Window>)";
    TestWindow window("slider.xml");
    ASSERT_TRUE(window.Create(nullptr, kWindowVisible, 0, 0, 0, 0));
    EXPECT_TRUE(diagnostics.isEmpty()) << diagnostics.join("").toStdString();
    auto* slider = window.Find<CSliderUI>("level");
    ASSERT_NE(slider, nullptr);
    EXPECT_EQ(slider->Value(), 5);
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    slider->setFocus();

    // The thumb travels 200 px: 15 steps of 13.3 px.
    const auto x = [](int value) { return 10 + value * 200 / 15; };
    const struct {
        const char* input;
        std::function<void()> act;
        std::vector<int> reported;  // "valuechanged" once per change, never for the value it had
        int value;
    } steps[] = {
        {"right", [&] { QTest::keyClick(slider, Qt::Key_Right); }, {6}, 6},
        {"page up", [&] { QTest::keyClick(slider, Qt::Key_PageUp); }, {10}, 10},
        {"end", [&] { QTest::keyClick(slider, Qt::Key_End); }, {15}, 15},
        {"right at the end", [&] { QTest::keyClick(slider, Qt::Key_Right); }, {}, 15},
        {"home", [&] { QTest::keyClick(slider, Qt::Key_Home); }, {0}, 0},
        {"left at the start", [&] { QTest::keyClick(slider, Qt::Key_Left); }, {}, 0},
        {"press on the track",
         [&] { QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(x(12), 10)); },
         {12},
         12},
        {"press past the end",
         [&] { QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(218, 10)); },
         {15},
         15},
        {"drag",
         [&] {
             // The press reports 1 and the move reports 7. The release at the same spot changes
             // nothing, so it adds no report.
             QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(x(1), 10));
             QMouseEvent move(QEvent::MouseMove, QPointF(x(7), 10), slider->mapToGlobal(QPointF(x(7), 10)),
                              Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
             QApplication::sendEvent(slider, &move);
             QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(x(7), 10));
         },
         {1, 7},
         7},
        {"too much from code", [&] { slider->SetValue(99); }, {15}, 15},
        {"too little from code", [&] { slider->SetValue(-3); }, {0}, 0},
        {"quietly from code", [&] { slider->SetValue(9, false); }, {}, 9},
    };
    for (const auto& step : steps) {
        window.seen.clear();
        step.act();
        std::vector<int> reported;
        for (const auto& seen : window.seen)
            if (seen.type == "valuechanged" && seen.sender == "level")
                reported.push_back(seen.wParam);
        EXPECT_EQ(reported, step.reported) << step.input;
        EXPECT_EQ(slider->Value(), step.value) << step.input;
    }
    // Value 9 ends the steps: the left edge is 9 * 200 / 15 = 120, which puts the 20-wide thumb's
    // centre at x(9) = 130.
    EXPECT_EQ(slider->ThumbRect(), QRect(120, 0, 20, 20));
}

TEST_F(SkinFixture, EditsHoldOneLineAndHideASecret) {
    files["edit.xml"] = R"(<Window size="300,100"><VerticalLayout>
      <Edit name="name" height="30" text="abc" maxchar="5" inset="4,2,4,2" prompt="名字"/>
      <Edit name="secret" height="30" password="true" bordersize="1" bordercolor="#FFC0C0C0" focusbordercolor="#FF0000FF"/>
      <Control/></VerticalLayout></Window>)";
    TestWindow window("edit.xml");
    ASSERT_TRUE(window.Create(nullptr, kWindowVisible, 0, 0, 0, 0));
    EXPECT_TRUE(diagnostics.isEmpty()) << diagnostics.join("").toStdString();
    auto* name = window.Find<CEditUI>("name");
    auto* secret = window.Find<CEditUI>("secret");
    ASSERT_TRUE(name && secret);
    EXPECT_EQ(name->GetText(), "abc");
    EXPECT_EQ(name->Editor()->placeholderText(), "名字");
    // The inner editor sits inside inset 4,2,4,2: 300 - 8 = 292 wide and 30 - 4 = 26 tall.
    EXPECT_EQ(name->Editor()->geometry(), QRect(4, 2, 292, 26)) << "inside its inset";

    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    name->Editor()->setFocus();
    // "abc" plus "defg" stops at 5 characters. d and e each report textchanged; f and g are
    // refused with no notification.
    QTest::keyClicks(name->Editor(), "defg");
    EXPECT_EQ(name->GetText(), "abcde") << "no more than maxchar";
    QTest::keyClick(name->Editor(), Qt::Key_Return);
    QStringList notes;
    for (const auto& s : window.seen)
        if (s.sender == "name")
            notes << s.type;
    EXPECT_EQ(notes, (QStringList{"textchanged", "textchanged", "return"})) << notes.join(",").toStdString();

    // GetText returns the real text while the editor displays masked characters.
    secret->SetText("s3cret");
    EXPECT_TRUE(secret->IsPassword());
    EXPECT_FALSE(name->IsPassword());
    EXPECT_EQ(secret->GetText(), "s3cret");
    EXPECT_NE(secret->Editor()->displayText(), "s3cret") << "the secret is not shown";
    // Samples the top row at mid-width, where the one-pixel border is drawn. Its colour changes
    // when the inner editor gets focus.
    const auto border = [&] { return secret->grab().toImage().pixel(secret->width() / 2, 0); };
    EXPECT_EQ(border(), 0xFFC0C0C0u);
    secret->Editor()->setFocus();
    EXPECT_EQ(border(), 0xFF0000FFu) << "the border shows where typing goes";
}

TEST(SkinValues, ParseTheirForms) {
    // Colours need all eight hex digits, alpha first. Six digits or a non-hex digit yield no
    // value.
    EXPECT_EQ(ParseSkinColor("#80FF0000"), QColor::fromRgba(0x80FF0000));
    EXPECT_FALSE(ParseSkinColor("#FF0000").has_value());
    EXPECT_FALSE(ParseSkinColor("#GG000000").has_value());
    EXPECT_EQ(ParseSkinRect("1,2,3,4"), QMargins(1, 2, 3, 4));
    EXPECT_FALSE(ParseSkinRect("1,2,x,4").has_value());
    EXPECT_EQ(ParseSkinSize("800,600"), QSize(800, 600));
    EXPECT_EQ(ParseSkinBool("true"), true);
    // Only "true" is checked as accepted here; "yes" yields no value.
    EXPECT_FALSE(ParseSkinBool("yes").has_value());
}

TEST_F(SkinFixture, PostedCloseAndKeysPassTheFilterFirst) {
    files["w.xml"] =
        R"(<Window size="100,100"><VerticalLayout><RichEdit name="edit" wantreturn="false"/></VerticalLayout></Window>)";
    TestWindow window("w.xml");
    ASSERT_TRUE(window.Create(nullptr, kWindowVisible, 0, 0, 0, 0));
    auto* edit = window.Find<CRichEditUI>("edit");
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    edit->Editor()->setFocus();
    // wantreturn="false" leaves Enter to the window, so the text stays "ab". The filter sees three
    // key-downs: a, b and Return.
    QTest::keyClicks(edit->Editor(), "ab");
    QTest::keyClick(edit->Editor(), Qt::Key_Return);
    EXPECT_EQ(edit->GetText(), "ab") << "Enter is not taken by the edit";
    EXPECT_EQ(std::count(window.filtered.begin(), window.filtered.end(), WM_KEYDOWN), 3);
    // Now MessageHandler returns true for key-downs, so C never reaches the editor.
    window.swallowKeys = true;
    QTest::keyClick(edit->Editor(), Qt::Key_C);
    EXPECT_EQ(edit->GetText(), "ab") << "a handled key goes no further";

    EXPECT_TRUE(platform::PostMessage(window.Handle(), platform::WM_SYSCOMMAND, platform::SC_CLOSE));
    // The handle is saved before closing, so it can be posted to again once the window has gone.
    const platform::WindowHandle handle = window.Handle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.finals == 1; }));
    // MessageHandler records the command for system commands, so the last entry shows the close
    // went through the filter.
    EXPECT_EQ(window.filtered.back(), platform::SC_CLOSE)
        << "the filter saw the close before the window went";
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(platform::PostMessage(handle, platform::WM_SYSCOMMAND, platform::SC_CLOSE))
        << "the handle is gone";
}

}  // namespace
