/*
 * Implements the skinned frameless window. Create reads and parses the skin, applies window-level
 * attributes, fonts and scroll-bar defaults, builds the control tree recursively through Build and
 * registers a Receiver with the platform message layer. Platform messages arrive as PostedEvent on
 * the window's queue, and an application-wide event filter turns key and left-button presses into
 * WindowMessage values; both reach MessageHandler through Filter before any default handling.
 * Close and the window manager's close both post SC_CLOSE, which ends in Destroy: it stops timers,
 * unregisters, hides and schedules OnFinalMessage, and destroyed_ then blocks notifications,
 * showing and further messages.
 */
#include "skinui/window_impl_base.h"

#include "skinui/skin_document.h"
#include "skinui/skin_list.h"
#include "skinui/skin_resources.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QWindow>

namespace {

// System command values handled in SystemCommand beside the platform's SC_CLOSE and SC_RESTORE;
// the caption double-click posts SC_MAXIMIZE.
constexpr std::uintptr_t SC_MINIMIZE = 0xF020;
constexpr std::uintptr_t SC_MAXIMIZE = 0xF030;

// Registered once during static initialisation, so posted platform messages get an event type of
// their own that event() recognises.
const QEvent::Type kPostedEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// A platform message on its way to the window's thread.
class PostedEvent : public QEvent {
public:
    explicit PostedEvent(platform::Message message) : QEvent(kPostedEvent), message(std::move(message)) {}
    platform::Message message;
};

// Walks from the object up through its parents and stops at the window; true when it or any
// ancestor is a button, edit, rich edit, slider, list or scroll bar. Presses on such widgets never
// start a frame drag or the caption double-click.
bool IsInteractive(QObject* object) {
    for (QObject* o = object; o; o = o->parent()) {
        if (qobject_cast<CButtonUI*>(o) || qobject_cast<CRichEditUI*>(o) || qobject_cast<CEditUI*>(o) ||
            qobject_cast<CSliderUI*>(o) || qobject_cast<CListUI*>(o) || qobject_cast<QScrollBar*>(o))
            return true;
        if (qobject_cast<WindowImplBase*>(o))
            return false;
    }
    return false;
}

}  // namespace

// Hands platform messages, from any thread, to the window's event queue.
class WindowImplBase::Receiver : public platform::MessageReceiver {
public:
    explicit Receiver(WindowImplBase* window) : window_(window) {}
    // Qt takes ownership of the posted event and delivers it on the window's thread, where event()
    // unpacks it.
    void Enqueue(platform::Message message) override {
        QCoreApplication::postEvent(window_, new PostedEvent(std::move(message)));
    }

private:
    WindowImplBase* window_;
};

// A frameless top-level window; Create changes the flags when it is given an owner.
WindowImplBase::WindowImplBase() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint) {}

// Repeats the unregistering Destroy does, but only when Destroy has not already cleared handle_.
WindowImplBase::~WindowImplBase() {
    qApp->removeEventFilter(this);
    if (handle_ != platform::WindowHandle::Null)
        platform::UnregisterReceiver(handle_);
    // The controls go while the timer table still exists: their timers leave it as they go.
    timers_.clear();
    delete root_;
    root_ = nullptr;
}

// Default hook: no custom controls, so Build reports the tag and puts a plain CControlUI in its
// place.
CControlUI* WindowImplBase::CreateControl(const QString&) {
    return nullptr;
}

// Only "click" has a default route; every other notification type is dropped unless a subclass
// overrides Notify.
void WindowImplBase::Notify(TNotifyUI& msg) {
    if (msg.sType == "click")
        OnClick(msg);
}

bool WindowImplBase::Create(QWidget* owner, unsigned flags, int x, int y, int width, int height) {
    if (owner) {
        // A window of its own above its owner, gone with it; not a child widget, which would
        // take on the owner's styles and input.
        setWindowFlags((flags & kWindowPopup ? Qt::Dialog : Qt::Window) | Qt::FramelessWindowHint);
        // Deleted together with the owner, even if it was never closed.
        connect(owner, &QObject::destroyed, this, [this] { delete this; });
        owner_ = owner;
    }
    // Closing never deletes the object; its end is OnFinalMessage, reached through Destroy.
    setAttribute(Qt::WA_DeleteOnClose, false);
    // The static initialiser runs the font substitutions once per process, on the first Create.
    static const bool fonts = (SkinResources::InstallFontSubstitutions(), true);
    (void)fonts;

    QSize skinSize(width, height);
    const QString skinFile = GetSkinFile();
    SkinDocument document;
    // If the file cannot be read, the document stays empty, no diagnostic is added here, and the
    // window gets the fallback root below.
    if (const auto xml = SkinResources::Instance().ReadFile(skinFile))
        document = ParseSkin(*xml, skinFile);
    for (const QString& text : document.diagnostics)
        SkinResources::Instance().Diagnose(text);

    if (!document.root.tag.isEmpty()) {
        ApplyWindowAttributes(document.root);
        if (const auto size = ParseSkinSize(document.root.Attr("size")))
            skinSize = QSize(width > 0 ? width : size->width(), height > 0 ? height : size->height());
        // Font and Default nodes were handled by ApplyWindowAttributes. The first other child
        // becomes the root control; a second one is reported and ignored, along with everything
        // after it.
        for (const SkinNode& child : document.root.children) {
            if (child.tag == "Font" || child.tag == "Default")
                continue;
            if (root_) {
                SkinResources::Instance().Diagnose("skin " + skinFile + ": more than one root layout");
                break;
            }
            root_ = Build(child, this);
        }
    }
    // An empty vertical container stands in when the skin gave no root, so root_ is never null
    // after Create.
    if (!root_) {
        root_ = new CContainerUI(CContainerUI::Direction::Vertical, this);
        root_->SetOwnerWindow(this);
    }
    if (scrollBarStyle_)
        scrollBarStyle_->Apply(this);
    // Each side is at least 1 pixel: with no size in the skin and zero arguments, the window is
    // 1x1 until resized.
    setGeometry(x, y, std::max(1, skinSize.width()), std::max(1, skinSize.height()));

    // Registered only after the controls exist, so the first posted message finds a built window;
    // InitWindow runs after the filter is installed and before any show.
    receiver_ = std::make_unique<Receiver>(this);
    handle_ = platform::RegisterReceiver(*receiver_, GetWindowClassName().toStdString());
    qApp->installEventFilter(this);
    InitWindow();
    if (flags & kWindowVisible)
        ShowWindow(true);
    return true;
}

void WindowImplBase::ApplyWindowAttributes(const SkinNode& window) {
    if (const auto min = ParseSkinSize(window.Attr("mininfo")))
        setMinimumSize(*min);
    // Absent or malformed attributes fall back to empty margins, an empty size and an invalid
    // colour. These turn off caption dragging, border resizing, the rounded mask and background
    // painting.
    caption_ = ParseSkinRect(window.Attr("caption")).value_or(QMargins());
    sizeBox_ = ParseSkinRect(window.Attr("sizebox")).value_or(QMargins());
    roundCorner_ = ParseSkinSize(window.Attr("roundcorner")).value_or(QSize());
    bkColor_ = ParseSkinColor(window.Attr("bkcolor")).value_or(QColor());
    for (const SkinNode& node : window.children) {
        if (node.tag == "Font") {
            // Missing attributes give Sans Serif at 12 pixels with id 0, not bold, italic or
            // underlined; a size below 1 becomes 1.
            QFont font(node.Attr("name", "Sans Serif"));
            font.setPixelSize(std::max(1, ParseSkinInt(node.Attr("size", "12")).value_or(12)));
            font.setBold(ParseSkinBool(node.Attr("bold")).value_or(false));
            font.setItalic(ParseSkinBool(node.Attr("italic")).value_or(false));
            font.setUnderline(ParseSkinBool(node.Attr("underline")).value_or(false));
            const int id = ParseSkinInt(node.Attr("id", "0")).value_or(0);
            // QMap::insert replaces an earlier font that has the same id.
            fonts_.insert(id, font);
            // A font becomes the default whenever the table holds one entry after inserting it,
            // which covers the first font; a later font with default="true" replaces it.
            if (ParseSkinBool(node.Attr("default")).value_or(false) || fonts_.size() == 1)
                defaultFont_ = font;
        } else if (node.tag == "Default" && node.Attr("class") == "VScrollBar") {
            ApplyScrollBarDefaults(node);
        }
    }
}

void WindowImplBase::ApplyScrollBarDefaults(const SkinNode& node) {
    // Width defaults to 8 pixels and serves both the image style and the style sheet below.
    const int w = ParseSkinInt(node.Attr("width", "8")).value_or(8);
    ScrollBarSkin skin;
    skin.width = w;
    const char* looks[] = {"normal", "hot", "pushed"};
    // Indexes 0, 1 and 2 take the normal, hot and pushed images for the up button (button1), the
    // down button (button2) and the thumb.
    for (int i = 0; i < 3; ++i) {
        skin.up[i] = node.Attr(QString("button1%1image").arg(looks[i]));
        skin.down[i] = node.Attr(QString("button2%1image").arg(looks[i]));
        skin.thumb[i] = node.Attr(QString("thumb%1image").arg(looks[i]));
    }
    skin.thumbCorner = ParseSkinRect(node.Attr("thumbcorner")).value_or(QMargins());
    skin.background = node.Attr("bkimage");
    // A normal thumb image selects the image-based style, which Create applies to the window's
    // scroll bars; the colour style sheet is then not set.
    if (!skin.thumb[ScrollBarSkin::Normal].isEmpty()) {
        scrollBarStyle_ = std::make_unique<CScrollBarStyle>(std::move(skin));
        return;
    }
    // Without images: plain colours.
    const QString track =
        ParseSkinColor(node.Attr("bkcolor")).value_or(QColor("#FFF0F0F0")).name(QColor::HexArgb);
    const QString thumb =
        ParseSkinColor(node.Attr("thumbcolor")).value_or(QColor("#FFC0C0C0")).name(QColor::HexArgb);
    const QString hot =
        ParseSkinColor(node.Attr("thumbhotcolor")).value_or(QColor("#FFA0A0A0")).name(QColor::HexArgb);
    // Set on the window, so it cascades to the vertical scroll bars inside it. The arrow buttons
    // get zero height and the thumb radius is half the width: width 8 gives a 4-pixel radius.
    setStyleSheet(QString("QScrollBar:vertical{width:%1px;background:%2;margin:0}"
                          "QScrollBar::handle:vertical{background:%3;min-height:20px;border-radius:%4px}"
                          "QScrollBar::handle:vertical:hover{background:%5}"
                          "QScrollBar::add-line,QScrollBar::sub-line{height:0}"
                          "QScrollBar::add-page,QScrollBar::sub-page{background:none}")
                      .arg(w)
                      .arg(track, thumb)
                      .arg(w / 2)
                      .arg(hot));
}

// Creates the control for one node, applies its attributes and builds its children recursively;
// the result is parented to parent.
CControlUI* WindowImplBase::Build(const SkinNode& node, QWidget* parent) {
    CControlUI* control = nullptr;
    const QString& tag = node.tag;
    if (tag == "VerticalLayout")
        control = new CContainerUI(CContainerUI::Direction::Vertical);
    else if (tag == "HorizontalLayout")
        control = new CContainerUI(CContainerUI::Direction::Horizontal);
    else if (tag == "Control")
        control = new CControlUI;
    else if (tag == "Label")
        control = new CLabelUI;
    else if (tag == "Text")
        control = new CTextUI;
    else if (tag == "Button")
        control = new CButtonUI;
    else if (tag == "Option")
        control = new COptionUI;
    else if (tag == "RichEdit")
        control = new CRichEditUI;
    else if (tag == "Edit")
        control = new CEditUI;
    else if (tag == "Slider")
        control = new CSliderUI;
    else if (tag == "List")
        control = new CListUI;
    else if (!IsBuiltInSkinTag(tag))
        control = CreateControl(tag);
    // Reached for a built-in non-control tag such as Font, or ListHeader outside a List, and for a
    // custom tag the hook returned null for.
    if (!control) {
        SkinResources::Instance().Diagnose(
            QString("skin %1 line %2: unknown control class %3").arg(GetSkinFile()).arg(node.line).arg(tag));
        control = new CControlUI;  // keeps the layout's shape
    }
    control->setParent(parent);
    control->SetOwnerWindow(this);
    // Each attribute the control refuses is reported with the node's line, and the rest are still
    // applied.
    for (const auto& [name, value] : node.attributes)
        if (!control->SetAttribute(name, value))
            SkinResources::Instance().Diagnose(QString("skin %1 line %2: %3 does not know %4")
                                                   .arg(GetSkinFile())
                                                   .arg(node.line)
                                                   .arg(tag, name));

    auto* container = qobject_cast<CContainerUI*>(control);
    auto* list = qobject_cast<CListUI*>(control);
    // A List takes a ListHeader child as header configuration: its attributes go to the list's
    // header, and each of its children becomes a header item. Attributes the header or the items
    // refuse are not reported.
    for (const SkinNode& child : node.children) {
        if (list && child.tag == "ListHeader") {
            list->Header()->SetOwnerWindow(this);
            for (const auto& [name, value] : child.attributes)
                list->Header()->SetAttribute(name, value);
            for (const SkinNode& item : child.children) {
                auto* header = new CListHeaderItemUI;
                header->SetOwnerWindow(this);
                for (const auto& [name, value] : item.attributes)
                    header->SetAttribute(name, value);
                list->AddHeaderItem(header);
            }
        } else if (container) {
            // Children are built with the container as parent and then added to it, in document
            // order.
            container->Add(Build(child, container));
        } else {
            // A child of a control that is not a container is reported and not built.
            SkinResources::Instance().Diagnose(QString("skin %1 line %2: %3 cannot hold %4")
                                                   .arg(GetSkinFile())
                                                   .arg(child.line)
                                                   .arg(tag, child.tag));
        }
    }
    return control;
}

// Before Create, handle_ is null, so IsOpen is false; an open window is only brought to the front.
void WindowImplBase::OpenSingle() {
    if (IsOpen()) {
        raise();
        activateWindow();
        return;
    }
    // Position 0,0 and size 0x0 let the skin's size apply; CenterWindow moves the window right
    // after.
    Create(nullptr, 0, 0, 0, 0, 0);  // the skin's size applies
    CenterWindow();
    show();
    activateWindow();
}

bool WindowImplBase::IsOpen() const {
    return platform::IsLiveWindow(Handle());
}

void WindowImplBase::CenterWindow() {
    QRect area;
    // Centres on the owner, or the parent, when it is shown and not minimised, and otherwise on
    // the available area of the window's screen or the primary screen. Example: an owner frame at
    // (100,100) sized 800x600 has centre (499,399), so a 400x300 window moves to (299,249).
    if (QWidget* owner = owner_ ? owner_.data() : parentWidget();
        owner && owner->isVisible() && !owner->isMinimized())
        area = owner->frameGeometry();
    else if (QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen())
        area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
}

void WindowImplBase::ShowWindow(bool show) {
    // After Destroy the window stays hidden.
    if (destroyed_)
        return;
    setVisible(show);
}

void WindowImplBase::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The native window exists only once shown; the transient parent asks the window system to
    // keep this window above its owner's top-level window.
    if (owner_ && windowHandle() && owner_->window()->windowHandle())
        windowHandle()->setTransientParent(owner_->window()->windowHandle());
}

void WindowImplBase::Close(int code) {
    closeCode_ = code;
    // Goes out through the platform layer and comes back as a posted message, so MessageHandler
    // can still refuse the close before Destroy runs.
    platform::PostMessage(handle_, platform::WM_SYSCOMMAND, platform::SC_CLOSE);
}

CControlUI* WindowImplBase::FindControl(const QString& name) const {
    if (!root_ || name.isEmpty())
        return nullptr;
    // findChild searches recursively by objectName, so the first match in child order wins; an
    // empty name never matches.
    if (root_->objectName() == name)
        return root_;
    return root_->findChild<CControlUI*>(name);
}

CControlUI* WindowImplBase::FindControlAt(QPoint point) const {
    // Starts at the deepest widget under the point and climbs to the first control, so a point on
    // a plain widget inside a control returns that control; null over the bare window.
    for (QWidget* w = childAt(point); w; w = w->parentWidget())
        if (auto* control = qobject_cast<CControlUI*>(w))
            return control;
    return nullptr;
}

void WindowImplBase::SetTimer(CControlUI* control, int id, int milliseconds) {
    if (!control)
        return;
    // One timer per control and id; a repeated SetTimer restarts the existing timer with the new
    // interval.
    QTimer*& timer = timers_[{control, id}];
    if (!timer) {
        // Parented to the control so it goes with it; the destroyed hook below drops every table
        // entry for that control, so no stale timer pointer is left behind.
        timer = new QTimer(control);
        connect(timer, &QTimer::timeout, this, [this, control, id] { SendNotify(control, "timer", id); });
        connect(control, &QObject::destroyed, this, [this, control] {
            for (auto it = timers_.begin(); it != timers_.end();)
                it = it->first.first == control ? timers_.erase(it) : std::next(it);
        });
    }
    timer->start(milliseconds);
}

void WindowImplBase::KillTimer(CControlUI* control, int id) {
    auto it = timers_.find({control, id});
    if (it == timers_.end())
        return;
    it->second->stop();
    // deleteLater instead of delete, so a timer can be killed from inside the "timer" notification
    // its own timeout is delivering.
    it->second->deleteLater();
    timers_.erase(it);
}

void WindowImplBase::KillTimer(CControlUI* control) {
    for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->first.first == control) {
            it->second->stop();
            it->second->deleteLater();
            it = timers_.erase(it);
        } else {
            ++it;
        }
    }
}

bool WindowImplBase::HasTimer(CControlUI* control, int id) const {
    auto it = timers_.find({control, id});
    // False for an id never set or already killed, and for a timer that has stopped.
    return it != timers_.end() && it->second->isActive();
}

QFont WindowImplBase::Font(int index) const {
    // An id with no Font node gives the default font.
    return fonts_.value(index, defaultFont_);
}

std::vector<COptionUI*> WindowImplBase::OptionGroup(const QString& group) const {
    std::vector<COptionUI*> options;
    // Searches the whole tree under root_ for options with a matching group, in findChildren
    // order.
    if (root_)
        for (COptionUI* option : root_->findChildren<COptionUI*>())
            if (option->Group() == group)
                options.push_back(option);
    return options;
}

void WindowImplBase::SendNotify(CControlUI* sender, const QString& type, int wParam, int lParam,
                                QPoint point) {
    // Notifications stop once Destroy has run, so timers or controls still sending events reach no
    // handler.
    if (destroyed_)
        return;
    TNotifyUI msg{type, sender, wParam, lParam, point};
    Notify(msg);
}

bool WindowImplBase::Filter(const WindowMessage& message) {
    return MessageHandler(message);
}

// Commands other than these four are ignored.
void WindowImplBase::SystemCommand(std::uintptr_t command) {
    switch (command) {
        case platform::SC_CLOSE:
            Destroy();
            break;
        case SC_MINIMIZE:
            showMinimized();
            break;
        case SC_MAXIMIZE:
            showMaximized();
            break;
        case platform::SC_RESTORE:
            showNormal();
            break;
        default:
            break;
    }
}

// Runs only once; later calls return at once.
void WindowImplBase::Destroy() {
    if (destroyed_)
        return;
    destroyed_ = true;
    for (auto& [key, timer] : timers_) {
        timer->stop();
        timer->deleteLater();
    }
    timers_.clear();
    hide();
    qApp->removeEventFilter(this);
    // Clearing handle_ keeps the destructor from unregistering a second time and makes IsOpen
    // false.
    platform::UnregisterReceiver(handle_);
    handle_ = platform::WindowHandle::Null;
    // After the current event: the final step may delete the object.
    QTimer::singleShot(0, [self = QPointer<WindowImplBase>(this)] {
        if (self)
            self->OnFinalMessage();
    });
}

bool WindowImplBase::event(QEvent* event) {
    if (event->type() == kPostedEvent) {
        const platform::Message& posted = static_cast<PostedEvent*>(event)->message;
        // Messages still queued after Destroy are swallowed without handling.
        if (destroyed_)
            return true;
        // Posted messages carry the platform message itself, so the filter can read its other
        // fields.
        WindowMessage message{posted.id, posted.wParam, {}, {}, &posted};
        if (Filter(message))
            return true;
        if (posted.id == platform::WM_SYSCOMMAND) {
            SystemCommand(posted.wParam);
        } else if (posted.id == platform::WM_ACTIVATE_REQUEST && isVisible()) {
            if (isMinimized())
                showNormal();
            raise();
            activateWindow();
        }
        // Every posted message is consumed here, handled or not.
        return true;
    }
    return QWidget::event(event);
}

// Installed on the application, so it sees every object's events; it keeps only key presses and
// left-button presses and double-clicks aimed at widgets of this window.
bool WindowImplBase::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != this || destroyed_)
        return false;
    // A press that a child ignores travels on to its parents; offer it once, to its first receiver.
    if (type == QEvent::KeyPress) {
        // The first receiver of a key press is the focus widget when it lies in this window, and
        // the window itself otherwise.
        QWidget* focus = QApplication::focusWidget();
        if (widget != (focus && focus->window() == this ? focus : this))
            return false;
    } else {
        const QPoint at = mapFromGlobal(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
        // For a mouse press it is the deepest child under the cursor, or the window when there is
        // none.
        QWidget* deepest = childAt(at);
        if (widget != (deepest ? deepest : this))
            return false;
    }
    if (type == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // The filter's answer decides whether the key reaches the widget: true swallows it.
        return Filter({WM_KEYDOWN, static_cast<std::uintptr_t>(key->key()), key->modifiers(), {}, nullptr});
    }
    auto* mouse = static_cast<QMouseEvent*>(event);
    // Only the left button takes part; presses of other buttons pass through untouched.
    if (mouse->button() != Qt::LeftButton)
        return false;
    const QPoint point = mapFromGlobal(mouse->globalPosition().toPoint());
    if (type == QEvent::MouseButtonDblClick) {
        // The title bar is ours, so is its double-click: through the filter, as the system's would.
        if (!(windowFlags() & Qt::WindowMaximizeButtonHint) || IsInteractive(watched) || !InCaption(point))
            return false;
        // Posted rather than applied, so the command comes back through event() and the filter
        // like any other system command.
        platform::PostMessage(handle_, platform::WM_SYSCOMMAND,
                              isMaximized() ? platform::SC_RESTORE : SC_MAXIMIZE);
        return true;
    }
    if (Filter({WM_LBUTTONDOWN, 0, mouse->modifiers(), point, nullptr}))
        return true;
    // When the filter lets a press pass and it did not land on an interactive control, a
    // successful system move or resize swallows it.
    return !IsInteractive(watched) && StartFrameDrag(point);
}

bool WindowImplBase::StartFrameDrag(QPoint point) {
    QWindow* handle = windowHandle();
    if (!handle)
        return false;
    // Resizing is off while maximised, and also when all four sizebox margins are zero.
    if (!isMaximized()) {
        Qt::Edges edges;
        // With sizebox "4,4,4,4" on a window 400 pixels wide, x below 4 marks the left edge and x
        // of 396 or more the right; a corner sets two edges.
        if (point.x() < sizeBox_.left())
            edges |= Qt::LeftEdge;
        if (point.x() >= width() - sizeBox_.right())
            edges |= Qt::RightEdge;
        if (point.y() < sizeBox_.top())
            edges |= Qt::TopEdge;
        if (point.y() >= height() - sizeBox_.bottom())
            edges |= Qt::BottomEdge;
        if (edges && (sizeBox_.left() || sizeBox_.top() || sizeBox_.right() || sizeBox_.bottom()))
            return handle->startSystemResize(edges);
    }
    // Outside the border band, only presses in the caption start a system move.
    return InCaption(point) && handle->startSystemMove();
}

// The caption margins are read unlike ordinary margins: top and bottom bound the y range directly,
// while left and right are insets from the two sides. With caption "0,0,0,32", a point is in the
// caption when y is 0 to 31, anywhere across the width.
bool WindowImplBase::InCaption(QPoint point) const {
    return point.y() >= caption_.top() && point.y() < caption_.bottom() && point.x() >= caption_.left() &&
           point.x() < width() - caption_.right();
}

void WindowImplBase::closeEvent(QCloseEvent* event) {
    // The window manager's close goes the way of a posted system close, through the filter.
    event->ignore();
    if (!destroyed_)
        platform::PostMessage(handle_, platform::WM_SYSCOMMAND, platform::SC_CLOSE);
}

void WindowImplBase::resizeEvent(QResizeEvent*) {
    // The root control fills the window less its own padding.
    if (root_)
        root_->setGeometry(rect().marginsRemoved(root_->Padding()));
    // The mask follows a rounded rectangle with the skin's radii, e.g. roundcorner "6,6" gives
    // 6-pixel radii. It is built from a polygon, so its edge is not antialiased, and it is removed
    // while the window is maximised.
    if (!roundCorner_.isEmpty() && !isMaximized()) {
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), roundCorner_.width(), roundCorner_.height());
        setMask(QRegion(path.toFillPolygon().toPolygon()));
    } else {
        clearMask();
    }
}

void WindowImplBase::paintEvent(QPaintEvent*) {
    // Nothing is painted when bkcolor was missing or malformed.
    if (bkColor_.isValid())
        QPainter(this).fillRect(rect(), bkColor_);
}

void WindowImplBase::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Maximising or restoring the window also reruns the mask and root layout, because the mask
    // depends on isMaximized.
    if (event->type() == QEvent::WindowStateChange)
        resizeEvent(nullptr);
}
