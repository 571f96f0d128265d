/*
 * Implements the skin's controls on top of QWidget. Each control takes string attributes from the
 * skin through SetAttribute, which parses them and repaints; a name a class does not know falls
 * through to its base class and ends as false in CControlUI. Painting runs background colour or
 * gradient, background image, state image, text and border in that order, and subclasses change
 * the state image step. CContainerUI lays its children out along one direction from fixed sizes
 * and paddings and then lets each child lay out its own. Controls report user actions with Notify
 * to their window, and the edit controls wrap a Qt editor child and forward its signals.
 */
#include "skinui/skin_controls.h"

#include "skinui/skin_document.h"
#include "skinui/skin_resources.h"
#include "skinui/window_impl_base.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalBlocker>

#include <algorithm>
#include <cmath>

namespace {

// Words are split by spaces, unknown words ignored, and a later word on the same axis wins.
// Example: "right bottom" gives right and bottom; an empty text gives left and vertically centred.
int ParseAlign(const QString& text) {
    int horizontal = Qt::AlignLeft, vertical = Qt::AlignVCenter;
    for (const QString& word : text.split(' ', Qt::SkipEmptyParts)) {
        if (word == "left")
            horizontal = Qt::AlignLeft;
        else if (word == "center")
            horizontal = Qt::AlignHCenter;
        else if (word == "right")
            horizontal = Qt::AlignRight;
        else if (word == "top")
            vertical = Qt::AlignTop;
        else if (word == "vcenter")
            vertical = Qt::AlignVCenter;
        else if (word == "bottom")
            vertical = Qt::AlignBottom;
    }
    return horizontal | vertical;
}

// The few marks of markup the skins use: <u>...</u> underlines the text.
QString StripMarkup(const QString& text, bool* underline) {
    *underline = text.contains("<u>");
    // Any "<u>" underlines the whole text, not only the marked part.
    QString plain = text;
    plain.remove("<u>").remove("</u>");
    return plain;
}

}  // namespace

CControlUI::CControlUI(QWidget* parent) : QWidget(parent) {
    // Hover is followed through enter and leave events instead of hover repaints.
    setAttribute(Qt::WA_Hover, false);
}

// A value that does not parse resets the attribute to its default (0, no margins, an invalid
// colour that is not painted, black text, font -1). A known name repaints and returns true.
bool CControlUI::SetAttribute(const QString& name, const QString& value) {
    if (name == "name")
        setObjectName(value);
    else if (name == "width")
        fixedWidth_ = ParseSkinInt(value).value_or(0);
    else if (name == "height")
        fixedHeight_ = ParseSkinInt(value).value_or(0);
    else if (name == "padding")
        padding_ = ParseSkinRect(value).value_or(QMargins());
    else if (name == "bkcolor")
        bkColor_ = ParseSkinColor(value).value_or(QColor());
    else if (name == "bkcolor2")
        bkColor2_ = ParseSkinColor(value).value_or(QColor());
    else if (name == "bordersize") {
        // One number sets all four sides; otherwise the value is read as four margins.
        const auto all = ParseSkinInt(value);
        border_ = all ? QMargins(*all, *all, *all, *all) : ParseSkinRect(value).value_or(QMargins());
    } else if (name == "bordercolor")
        borderColor_ = ParseSkinColor(value).value_or(QColor());
    else if (name == "bkimage")
        SetBkImage(value);
    else if (name == "visible")
        SetVisible(ParseSkinBool(value).value_or(true));
    else if (name == "enabled")
        setEnabled(ParseSkinBool(value).value_or(true));
    else if (name == "tooltip")
        setToolTip(value);
    else if (name == "text")
        SetText(value);
    else if (name == "font")
        fontIndex_ = ParseSkinInt(value).value_or(-1);
    else if (name == "textcolor")
        textColor_ = ParseSkinColor(value).value_or(Qt::black);
    else if (name == "align")
        align_ = ParseAlign(value);
    else if (name == "textpadding")
        textPadding_ = ParseSkinRect(value).value_or(QMargins());
    else if (name == "endellipsis")
        endEllipsis_ = ParseSkinBool(value).value_or(false);
    else if (name == "showhtml")
        showHtml_ = ParseSkinBool(value).value_or(false);
    else if (name == "multiline")
        multiLine_ = ParseSkinBool(value).value_or(false);
    else if (name == "dest") {
        dest_ = ParseSkinRect(value).value_or(QMargins());
        // Once set, the background image is drawn in the dest rectangle instead of the whole
        // control.
        hasDest_ = true;
    } else
        return false;
    update();
    return true;
}

void CControlUI::SetVisible(bool visible) {
    // The skin's flag is kept apart from Qt's visibility so layout goes by what the skin asks for;
    // the parent lays out again so visible siblings take the freed room.
    skinVisible_ = visible;
    QWidget::setVisible(visible);
    if (auto* parent = qobject_cast<CControlUI*>(parentWidget()))
        parent->PlaceChildren();
}

void CControlUI::SetText(const QString& text) {
    text_ = text;
    update();
}

void CControlUI::SetFont(int index) {
    fontIndex_ = index;
    update();
}

void CControlUI::SetTextColor(QColor color) {
    textColor_ = color;
    update();
}

void CControlUI::SetBkImage(const QString& image) {
    bkImage_ = image;
    // Looked up when set, so a missing image is reported then and not at first paint.
    if (!image.isEmpty())
        SkinResources::Instance().Image(image);  // reports a missing image at once
    update();
}

QFont CControlUI::TextFont() const {
    // Without a window the widget's own font is used.
    return window_ ? window_->Font(fontIndex_) : font();
}

void CControlUI::Notify(const QString& type, int wParam, int lParam) {
    // Without a window the notification is dropped.
    if (window_)
        window_->SendNotify(this, type, wParam, lParam);
}

void CControlUI::resizeEvent(QResizeEvent*) {
    PlaceChildren();
}

void CControlUI::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    PaintBackground(painter);
    PaintStatusImage(painter);
    PaintText(painter);
    // Each side is a band of its own width. QRect::right() is width - 1, so with width 100 and a
    // right border of 2 the band covers x 98 and 99.
    if (!border_.isNull() && borderColor_.isValid()) {
        const QRect r = rect();
        painter.fillRect(QRect(r.left(), r.top(), border_.left(), r.height()), borderColor_);
        painter.fillRect(QRect(r.left(), r.top(), r.width(), border_.top()), borderColor_);
        painter.fillRect(QRect(r.right() + 1 - border_.right(), r.top(), border_.right(), r.height()),
                         borderColor_);
        painter.fillRect(QRect(r.left(), r.bottom() + 1 - border_.bottom(), r.width(), border_.bottom()),
                         borderColor_);
    }
}

void CControlUI::PaintBackground(QPainter& painter) {
    if (bkColor_.isValid()) {
        if (bkColor2_.isValid()) {
            // Vertical gradient from bkcolor at the top to bkcolor2 at the bottom.
            QLinearGradient gradient(0, 0, 0, height());
            gradient.setColorAt(0, bkColor_);
            gradient.setColorAt(1, bkColor2_);
            painter.fillRect(rect(), gradient);
        } else {
            painter.fillRect(rect(), bkColor_);
        }
    }
    DrawImage(painter, bkImage_);
}

void CControlUI::DrawImage(QPainter& painter, const QString& image) {
    if (image.isEmpty())
        return;
    const QPixmap pixmap = SkinResources::Instance().Image(image);
    if (pixmap.isNull())
        return;
    // dest holds coordinates, not margins. Example: dest 10,5,30,25 gives a 20 by 20 rectangle at
    // (10, 5), since the QPoint corners are inclusive.
    const QRect target =
        hasDest_ ? QRect(QPoint(dest_.left(), dest_.top()), QPoint(dest_.right() - 1, dest_.bottom() - 1))
                 : rect();
    painter.drawPixmap(target, pixmap);
}

void CControlUI::PaintStatusImage(QPainter&) {}

void CControlUI::PaintText(QPainter& painter) {
    if (text_.isEmpty())
        return;
    bool underline = false;
    const QString text = showHtml_ ? StripMarkup(text_, &underline) : text_;
    QFont font = TextFont();
    if (underline)
        font.setUnderline(true);
    painter.setFont(font);
    // A disabled control draws its text gray, whatever textColor_ is.
    painter.setPen(isEnabled() ? textColor_ : QColor(Qt::gray));
    const QRect box = rect().marginsRemoved(textPadding_);
    if (multiLine_) {
        painter.drawText(box, align_ | Qt::TextWordWrap, text);
    } else {
        // With endellipsis a text too wide for the box is cut with an ellipsis at its right end.
        const QString shown =
            endEllipsis_ ? QFontMetrics(font).elidedText(text, Qt::ElideRight, box.width()) : text;
        painter.drawText(box, align_ | Qt::TextSingleLine, shown);
    }
}

// The pixels by which single-line text is wider than the room it is shown in; 0 when there is no
// text or it wraps or is elided.
int CControlUI::TextOverflow() const {
    if (text_.isEmpty() || multiLine_ || endEllipsis_)
        return 0;
    bool underline = false;
    const QString text = showHtml_ ? StripMarkup(text_, &underline) : text_;
    const QFontMetrics metrics(TextFont());
    // Slanted glyphs reach past their advance.
    const int needed = std::max(metrics.horizontalAdvance(text), metrics.boundingRect(text).right() + 1);
    // The room is cut to each ancestor's rectangle up to the window, in this control's
    // coordinates.
    QRect room = rect().marginsRemoved(textPadding_);
    // A control placed past the edge of a layout or the window is cut there.
    for (const QWidget* outer = parentWidget(); outer;
         outer = outer->isWindow() ? nullptr : outer->parentWidget())
        room &= QRect(mapFrom(outer, QPoint(0, 0)), outer->size());
    // The background image is taken to sit on the left when dest.left + dest.right fits in the
    // width, and the text starts after its right edge; otherwise on the right, and the text ends
    // before its left edge. Example: width 200, dest left 0 and right 24, so the text room starts
    // at 24.
    if (hasDest_) {
        if (dest_.left() + dest_.right() <= width())
            room.setLeft(std::max(room.left(), dest_.right()));
        else
            room.setRight(std::min(room.right(), dest_.left() - 1));
    }
    // Example: text needing 120 pixels in a 100-pixel room gives 20.
    return std::max(0, needed - std::max(0, room.width()));
}

CContainerUI::CContainerUI(Direction direction, QWidget* parent)
    : CControlUI(parent), direction_(direction) {}

bool CContainerUI::SetAttribute(const QString& name, const QString& value) {
    // Container attributes lay the children out again at once.
    if (name == "inset")
        inset_ = ParseSkinRect(value).value_or(QMargins());
    else if (name == "childpadding")
        childPadding_ = ParseSkinInt(value).value_or(0);
    else
        return CControlUI::SetAttribute(name, value);
    PlaceChildren();
    return true;
}

void CContainerUI::Add(CControlUI* child) {
    child->setParent(this);
    children_.push_back(child);
    // A widget given a new parent is hidden, so its visibility is set again from the skin's flag.
    child->QWidget::setVisible(child->IsSkinVisible());
}

void CContainerUI::PlaceChildren() {
    // Children hidden by the skin take no room and are not moved.
    const QRect area = rect().marginsRemoved(inset_);
    const bool vertical = direction_ == Direction::Vertical;
    std::vector<CControlUI*> shown;
    for (CControlUI* child : children_)
        if (child->IsSkinVisible())
            shown.push_back(child);
    if (shown.empty())
        return;
    // Along the layout: fixed sizes first, then what remains shared equally by the others.
    int fixed = childPadding_ * static_cast<int>(shown.size() - 1);
    int flexible = 0;
    for (CControlUI* child : shown) {
        const QMargins p = child->Padding();
        const int size = vertical ? child->FixedHeight() : child->FixedWidth();
        fixed += size + (vertical ? p.top() + p.bottom() : p.left() + p.right());
        flexible += size <= 0;
    }
    const int total = vertical ? area.height() : area.width();
    const int remaining = std::max(0, total - fixed);
    int share = flexible ? remaining / flexible : 0;
    int leftover = flexible ? remaining - share * flexible : 0;
    int position = vertical ? area.top() : area.left();
    for (CControlUI* child : shown) {
        const QMargins p = child->Padding();
        int along = vertical ? child->FixedHeight() : child->FixedWidth();
        if (along <= 0) {
            // flexible counts down, so only the last flexible child gets the leftover.
            along = share + (--flexible == 0 ? leftover : 0);
        }
        // Across the layout a fixed size is used when set; otherwise the child fills the area less
        // its padding.
        const int crossFixed = vertical ? child->FixedWidth() : child->FixedHeight();
        if (vertical) {
            const int width = crossFixed > 0 ? crossFixed : std::max(0, area.width() - p.left() - p.right());
            position += p.top();
            child->setGeometry(area.left() + p.left(), position, width, along);
            position += along + p.bottom() + childPadding_;
        } else {
            const int height =
                crossFixed > 0 ? crossFixed : std::max(0, area.height() - p.top() - p.bottom());
            position += p.left();
            child->setGeometry(position, area.top() + p.top(), along, height);
            position += along + p.right() + childPadding_;
        }
        // Called directly because setGeometry sends no resize event when the size is unchanged,
        // and the child's own children still need placing.
        child->PlaceChildren();
    }
}

CTextUI::CTextUI(QWidget* parent) : CControlUI(parent) {
    // A text control wraps its text and starts at the top left.
    multiLine_ = true;
    align_ = Qt::AlignLeft | Qt::AlignTop;
}

bool CButtonUI::SetAttribute(const QString& name, const QString& value) {
    QString* image = name == "normalimage"     ? &normalImage_
                     : name == "hotimage"      ? &hotImage_
                     : name == "pushedimage"   ? &pushedImage_
                     : name == "disabledimage" ? &disabledImage_
                                               : nullptr;
    if (!image)
        return CControlUI::SetAttribute(name, value);
    *image = value;
    // Looked up when set, so a missing image is reported at once.
    SkinResources::Instance().Image(value);
    update();
    return true;
}

void CButtonUI::PaintStatusImage(QPainter& painter) {
    const QString* image = &normalImage_;
    // Disabled wins over pushed, pushed over hot, hot over normal, each only when its image is
    // set.
    if (!isEnabled() && !disabledImage_.isEmpty())
        image = &disabledImage_;
    else if (pushed_ && !pushedImage_.isEmpty())
        image = &pushedImage_;
    else if (hot_ && !hotImage_.isEmpty())
        image = &hotImage_;
    DrawImage(painter, *image);
}

void CButtonUI::enterEvent(QEnterEvent*) {
    hot_ = true;
    update();
}

void CButtonUI::leaveEvent(QEvent*) {
    hot_ = false;
    // Leaving also drops the press, so releasing outside never clicks.
    pushed_ = false;
    update();
}

void CButtonUI::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        pushed_ = true;
        update();
    }
}

void CButtonUI::mouseReleaseEvent(QMouseEvent* event) {
    const bool wasPushed = pushed_;
    pushed_ = false;
    update();
    // A click needs a left press that began here and a release inside the control.
    if (event->button() == Qt::LeftButton && wasPushed && rect().contains(event->position().toPoint()))
        Activate();
}

void CButtonUI::Activate() {
    // A disabled button does nothing when activated.
    if (isEnabled())
        OnActivated();
}

void CButtonUI::OnActivated() {
    Notify("click");
}

bool COptionUI::SetAttribute(const QString& name, const QString& value) {
    if (name == "group")
        group_ = value;
    else if (name == "selected")
        Selected(ParseSkinBool(value).value_or(false), false);
    else if (name == "selectedimage") {
        selectedImage_ = value;
        SkinResources::Instance().Image(value);
    } else
        return CButtonUI::SetAttribute(name, value);
    update();
    return true;
}

void COptionUI::Selected(bool selected, bool notify) {
    // Returning on no change also stops the deselection of group members from recursing back here.
    if (selected_ == selected)
        return;
    selected_ = selected;
    // Without a window or a group name no other option is deselected; the others are deselected
    // with the same notify flag.
    if (selected_ && window_ && !group_.isEmpty())
        for (COptionUI* other : window_->OptionGroup(group_))
            if (other != this)
                other->Selected(false, notify);
    update();
    if (notify)
        Notify("selectchanged");
}

void COptionUI::PaintStatusImage(QPainter& painter) {
    if (selected_ && !selectedImage_.isEmpty())
        DrawImage(painter, selectedImage_);
    else
        CButtonUI::PaintStatusImage(painter);
}

void COptionUI::OnActivated() {
    // In a group a click selects; alone it toggles.
    Selected(group_.isEmpty() ? !selected_ : true);
    // The click is sent after any selectchanged.
    Notify("click");
}

CRichEditUI::CRichEditUI(QWidget* parent) : CControlUI(parent), editor_(new QPlainTextEdit(this)) {
    editor_->setFrameShape(QFrame::NoFrame);
    editor_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    editor_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editor_->installEventFilter(this);
    // setPlainText emits textChanged too, so SetText also scrolls and notifies.
    connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
        if (autoScroll_)
            editor_->verticalScrollBar()->setValue(editor_->verticalScrollBar()->maximum());
        Notify("textchanged");
    });
}

bool CRichEditUI::SetAttribute(const QString& name, const QString& value) {
    if (name == "vscrollbar")
        editor_->setVerticalScrollBarPolicy(ParseSkinBool(value).value_or(true) ? Qt::ScrollBarAsNeeded
                                                                                : Qt::ScrollBarAlwaysOff);
    else if (name == "autovscroll")
        autoScroll_ = ParseSkinBool(value).value_or(false);
    else if (name == "readonly")
        editor_->setReadOnly(ParseSkinBool(value).value_or(false));
    else if (name == "wantreturn")
        wantReturn_ = ParseSkinBool(value).value_or(true);
    else if (name == "inset")
        inset_ = ParseSkinRect(value).value_or(QMargins());
    else if (name == "font" || name == "textcolor") {
        // Font and colour are stored by the base, then given to the editor, which does the
        // drawing.
        CControlUI::SetAttribute(name, value);
        editor_->setFont(TextFont());
        QPalette palette = editor_->palette();
        palette.setColor(QPalette::Text, textColor_);
        editor_->setPalette(palette);
        return true;
    } else if (name == "text") {
        // The text goes to the editor, not to text_, so the base paints no text of its own.
        SetText(value);
        return true;
    } else
        return CControlUI::SetAttribute(name, value);
    return true;
}

QString CRichEditUI::GetText() const {
    return editor_->toPlainText();
}

void CRichEditUI::SetText(const QString& text) {
    editor_->setPlainText(text);
}

void CRichEditUI::AppendText(const QString& text) {
    // Moves a copy of the editor's cursor, so the user's cursor and selection stay where they
    // were.
    QTextCursor cursor = editor_->textCursor();
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
}

void CRichEditUI::resizeEvent(QResizeEvent*) {
    // The editor fills the control less its inset, with the font looked up again.
    editor_->setGeometry(rect().marginsRemoved(inset_));
    editor_->setFont(TextFont());
}

bool CRichEditUI::eventFilter(QObject* watched, QEvent* event) {
    // Without wantreturn, Enter never reaches the editor, so the text holds no line breaks typed
    // by the user.
    if (watched == editor_ && event->type() == QEvent::KeyPress && !wantReturn_) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            event->ignore();
            return true;  // Enter belongs to the window, not to the text
        }
    }
    return CControlUI::eventFilter(watched, event);
}

CEditUI::CEditUI(QWidget* parent) : CControlUI(parent), editor_(new QLineEdit(this)) {
    editor_->setFrame(false);
    editor_->installEventFilter(this);
    // Focusing the control puts focus in the line edit.
    setFocusProxy(editor_);
    connect(editor_, &QLineEdit::textChanged, this, [this] { Notify("textchanged"); });
    connect(editor_, &QLineEdit::returnPressed, this, [this] { Notify("return"); });
    ApplyLook();
}

bool CEditUI::SetAttribute(const QString& name, const QString& value) {
    if (name == "password")
        editor_->setEchoMode(ParseSkinBool(value).value_or(false) ? QLineEdit::Password : QLineEdit::Normal);
    else if (name == "readonly")
        editor_->setReadOnly(ParseSkinBool(value).value_or(false));
    else if (name == "maxchar")
        editor_->setMaxLength(std::max(1, ParseSkinInt(value).value_or(32767)));
    else if (name == "inset")
        inset_ = ParseSkinRect(value).value_or(QMargins());
    else if (name == "prompt")
        editor_->setPlaceholderText(value);
    else if (name == "promptcolor")
        promptColor_ = ParseSkinColor(value).value_or(QColor(0xFF999999u));
    else if (name == "focusbordercolor")
        focusBorderColor_ = ParseSkinColor(value).value_or(QColor());
    else if (name == "text") {
        const QSignalBlocker quiet(editor_);  // the skin's text is no change by the user
        SetText(value);
        return true;
    } else if (name == "align") {
        CControlUI::SetAttribute(name, value);
        editor_->setAlignment(Qt::Alignment(align_));
    } else if (!CControlUI::SetAttribute(name, value))
        return false;
    ApplyLook();
    return true;
}

QString CEditUI::GetText() const {
    return editor_->text();
}

void CEditUI::SetText(const QString& text) {
    editor_->setText(text);
}

bool CEditUI::IsPassword() const {
    return editor_->echoMode() == QLineEdit::Password;
}

void CEditUI::ApplyLook() {
    editor_->setFont(TextFont());
    QPalette palette = editor_->palette();
    // A transparent base lets the control's own background show through the editor.
    palette.setColor(QPalette::Base, Qt::transparent);
    // The disabled group keeps the palette's own text colour.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
        palette.setColor(group, QPalette::Text, textColor_);
    palette.setColor(QPalette::PlaceholderText, promptColor_);
    editor_->setPalette(palette);
    editor_->setAutoFillBackground(false);
    update();
}

void CEditUI::resizeEvent(QResizeEvent*) {
    editor_->setGeometry(rect().marginsRemoved(inset_));
    ApplyLook();  // the window's fonts are known by now
}

void CEditUI::paintEvent(QPaintEvent* event) {
    CControlUI::paintEvent(event);
    // The focus border is drawn over the normal one with the same widths, and only while the
    // editor has focus.
    if (!editor_->hasFocus() || !focusBorderColor_.isValid() || border_.isNull())
        return;
    QPainter painter(this);
    const QRect r = rect();
    painter.fillRect(QRect(r.left(), r.top(), border_.left(), r.height()), focusBorderColor_);
    painter.fillRect(QRect(r.left(), r.top(), r.width(), border_.top()), focusBorderColor_);
    painter.fillRect(QRect(r.right() + 1 - border_.right(), r.top(), border_.right(), r.height()),
                     focusBorderColor_);
    painter.fillRect(QRect(r.left(), r.bottom() + 1 - border_.bottom(), r.width(), border_.bottom()),
                     focusBorderColor_);
}

bool CEditUI::eventFilter(QObject* watched, QEvent* event) {
    if (watched == editor_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        update();  // the border shows where typing goes
    return CControlUI::eventFilter(watched, event);
}

CSliderUI::CSliderUI(QWidget* parent) : CControlUI(parent) {
    // Strong focus lets the slider take Tab and clicks for its keys.
    setFocusPolicy(Qt::StrongFocus);
}

bool CSliderUI::SetAttribute(const QString& name, const QString& value) {
    QString* image = name == "thumbimage"           ? &thumbImage_
                     : name == "thumbhotimage"      ? &thumbHotImage_
                     : name == "thumbpushedimage"   ? &thumbPushedImage_
                     : name == "thumbdisabledimage" ? &thumbDisabledImage_
                                                    : nullptr;
    if (image) {
        *image = value;
        SkinResources::Instance().Image(value);
    } else if (name == "min") {
        // Setting min raises max to it when needed; setting max lowers min when needed. Example:
        // range 0 to 100 and max "-5" gives -5 to -5.
        SetRange(ParseSkinInt(value).value_or(0), std::max(max_, ParseSkinInt(value).value_or(0)));
    } else if (name == "max") {
        SetRange(std::min(min_, ParseSkinInt(value).value_or(100)), ParseSkinInt(value).value_or(100));
    } else if (name == "value") {
        // The skin's value is clamped to the range and sends no notification.
        SetValue(ParseSkinInt(value).value_or(min_), false);
    } else if (name == "pagestep") {
        pageStep_ = std::max(0, ParseSkinInt(value).value_or(0));
    } else if (name == "trackheight") {
        trackHeight_ = std::max(1, ParseSkinInt(value).value_or(4));
    } else if (name == "trackcolor") {
        trackColor_ = ParseSkinColor(value).value_or(trackColor_);
    } else if (name == "fillcolor") {
        fillColor_ = ParseSkinColor(value).value_or(fillColor_);
    } else if (name == "thumbsize") {
        thumbSize_ = ParseSkinSize(value).value_or(QSize());
    } else {
        return CControlUI::SetAttribute(name, value);
    }
    update();
    return true;
}

void CSliderUI::SetRange(int min, int max) {
    min_ = min;
    // max is raised to min, and the value is clamped into the new range without notifying.
    max_ = std::max(min, max);
    SetValue(value_, false);
    update();
}

void CSliderUI::SetValue(int value, bool notify) {
    // The value is clamped first; an unchanged value repaints and notifies nothing. The
    // notification carries the value as wParam.
    value = std::clamp(value, min_, max_);
    if (value == value_)
        return;
    value_ = value;
    update();
    if (notify)
        Notify("valuechanged", value_);
}

QSize CSliderUI::ThumbSize() const {
    // The size from the skin, else the thumb image's size, else 12 by 12.
    if (!thumbSize_.isEmpty())
        return thumbSize_;
    const QPixmap image = thumbImage_.isEmpty() ? QPixmap() : SkinResources::Instance().Image(thumbImage_);
    return image.isNull() ? QSize(12, 12) : image.size();
}

QRect CSliderUI::ThumbRect() const {
    const QSize thumb = ThumbSize();
    const int travel = std::max(0, width() - thumb.width());
    const int span = max_ - min_;
    // Example: width 112, thumb 12, so travel 100; range 0 to 10 and value 3 give x 30. An empty
    // range keeps the thumb at the left.
    const int x = span > 0 ? static_cast<int>(std::lround(double(value_ - min_) * travel / span)) : 0;
    return QRect(QPoint(x, (height() - thumb.height()) / 2), thumb);
}

int CSliderUI::ValueAt(int x) const {
    const int thumb = ThumbSize().width();
    const int travel = std::max(1, width() - thumb);
    // Measured at the thumb's centre and clamped to the ends. Example: as above, x 36 gives (36 -
    // 6) / 100 = 0.3, value 3. travel is at least 1 so a narrow slider never divides by zero.
    const double share = std::clamp(double(x - thumb / 2) / travel, 0.0, 1.0);
    return min_ + static_cast<int>(std::lround(share * (max_ - min_)));
}

void CSliderUI::PaintStatusImage(QPainter& painter) {
    const QRect thumb = ThumbRect();
    const int half = thumb.width() / 2;
    // The track starts and ends half a thumb in, so the thumb's centre runs its whole length; the
    // filled part runs to the thumb's centre.
    const QRect track(half, (height() - trackHeight_) / 2, std::max(0, width() - 2 * half), trackHeight_);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const qreal radius = trackHeight_ / 2.0;
    painter.setBrush(trackColor_);
    painter.drawRoundedRect(track, radius, radius);
    QRect filled = track;
    filled.setRight(thumb.center().x());
    painter.setBrush(isEnabled() ? fillColor_ : trackColor_.darker(115));
    if (filled.width() > 0)
        painter.drawRoundedRect(filled, radius, radius);

    const QString* image = &thumbImage_;
    // Thumb images go disabled, then pushed while dragging, then hot on hover or focus, each only
    // when set; with none a filled circle is drawn.
    if (!isEnabled() && !thumbDisabledImage_.isEmpty())
        image = &thumbDisabledImage_;
    else if (dragging_ && !thumbPushedImage_.isEmpty())
        image = &thumbPushedImage_;
    else if ((hot_ || hasFocus()) && !thumbHotImage_.isEmpty())
        image = &thumbHotImage_;
    const QPixmap pixmap = image->isEmpty() ? QPixmap() : SkinResources::Instance().Image(*image);
    if (!pixmap.isNull()) {
        painter.drawPixmap(thumb, pixmap);
    } else {
        painter.setBrush(isEnabled() ? fillColor_ : trackColor_.darker(115));
        painter.drawEllipse(thumb);
    }
}

void CSliderUI::enterEvent(QEnterEvent*) {
    hot_ = true;
    update();
}

void CSliderUI::leaveEvent(QEvent*) {
    hot_ = false;
    update();
}

void CSliderUI::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    dragging_ = true;
    // A press jumps the value to the clicked point and starts a drag.
    SetValue(ValueAt(event->position().toPoint().x()));
    update();
}

void CSliderUI::mouseMoveEvent(QMouseEvent* event) {
    // Moves only change the value while the left button drag lasts.
    if (dragging_)
        SetValue(ValueAt(event->position().toPoint().x()));
}

void CSliderUI::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !dragging_)
        return;
    dragging_ = false;
    update();
}

void CSliderUI::keyPressEvent(QKeyEvent* event) {
    // Without pagestep a page is a fifth of the range, at least 1. Example: 0 to 100 gives 20.
    const int page = pageStep_ > 0 ? pageStep_ : std::max(1, (max_ - min_) / 5);
    switch (event->key()) {
        case Qt::Key_Left:
        case Qt::Key_Down:
            SetValue(value_ - 1);
            break;
        case Qt::Key_Right:
        case Qt::Key_Up:
            SetValue(value_ + 1);
            break;
        case Qt::Key_PageDown:
            SetValue(value_ - page);
            break;
        case Qt::Key_PageUp:
            SetValue(value_ + page);
            break;
        case Qt::Key_Home:
            SetValue(min_);
            break;
        case Qt::Key_End:
            SetValue(max_);
            break;
        default:
            // Other keys go to the base class and are not accepted here.
            CControlUI::keyPressEvent(event);
            return;
    }
    event->accept();
}

void CSliderUI::wheelEvent(QWheelEvent* event) {
    // One wheel notch is 120. Example: 240 gives +2 and -120 gives -1; a smaller delta gives 0
    // steps and is ignored, so the event goes on to the parent.
    const int steps = event->angleDelta().y() / 120;
    if (steps == 0) {
        event->ignore();
        return;
    }
    SetValue(value_ + steps);
    event->accept();
}

void CSliderUI::focusInEvent(QFocusEvent* event) {
    CControlUI::focusInEvent(event);
    // Repainted because focus chooses the hot thumb image.
    update();
}

void CSliderUI::focusOutEvent(QFocusEvent* event) {
    CControlUI::focusOutEvent(event);
    update();
}
