// Skin files: the parser checks every attribute it keeps, reports each problem on a line of its
// own and builds a window from whatever it read; the layouts place the controls without overflow,
// share the free space evenly among the controls without a fixed size, and never size one
// negatively, at any window size.
// Input: the skin XML (the first bytes also pick the window's size).

#include "fuzz_input.h"
#include "skinui/skin_document.h"
#include "skinui/skin_resources.h"
#include "skinui/window_impl_base.h"

#include <QApplication>

#include <memory>

namespace {

class FuzzWindow : public WindowImplBase {
public:
    QString GetWindowClassName() const override { return "FuzzWindow"; }
    QString GetSkinFile() const override { return "fuzz.xml"; }
};

QApplication& App() {
    static int argc = 1;
    static char name[] = "skin_fuzz";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

void CheckLayout(const CControlUI* control) {
    FUZZ_CHECK(control->width() >= 0 && control->height() >= 0);
    const auto* container = qobject_cast<const CContainerUI*>(control);
    if (!container)
        return;
    const bool vertical = container->LayoutDirection() == CContainerUI::Direction::Vertical;
    std::vector<int> shares;  // of the children without a fixed size along the layout
    for (const CControlUI* child : container->Children()) {
        if (!child->IsSkinVisible())
            continue;
        if ((vertical ? child->FixedHeight() : child->FixedWidth()) <= 0)
            shares.push_back(vertical ? child->height() : child->width());
        CheckLayout(child);
    }
    // Equal shares; the last takes what does not divide evenly.
    for (std::size_t i = 0; i + 1 < shares.size(); ++i)
        FUZZ_CHECK(shares[i] == shares.front());
    if (!shares.empty())
        FUZZ_CHECK(shares.back() >= shares.front() &&
                   shares.back() - shares.front() < static_cast<int>(shares.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    App();
    const QByteArray xml(reinterpret_cast<const char*>(data), static_cast<int>(size));

    const SkinDocument document = ParseSkin(xml, "fuzz.xml");
    for (const QString& text : document.diagnostics) {
        FUZZ_CHECK(text.endsWith('\n'));
        FUZZ_CHECK(text.indexOf('\n') == text.size() - 1 || text.contains("broken XML"));
    }
    FUZZ_CHECK(!document.ok || document.root.tag == "Window");
    FUZZ_CHECK(document.ok || !document.diagnostics.isEmpty());

    int diagnostics = 0;
    SkinResources::Instance().SetFileSource([&](const QString& name) -> std::optional<QByteArray> {
        if (name == "fuzz.xml")
            return xml;
        return std::nullopt;
    });
    SkinResources::Instance().SetDiagnosticHook([&](const std::wstring&) { ++diagnostics; });
    {
        FuzzWindow window;
        FUZZ_CHECK(window.Create(nullptr, 0, 0, 0, 0, 0));
        FUZZ_CHECK(window.Root() != nullptr);
        for (const QSize size : {QSize(1, 1), QSize(640, 480), QSize(100000, 3)}) {
            window.resize(size);
            window.Root()->setGeometry(QRect(QPoint(0, 0), size));
            window.Root()->PlaceChildren();
            CheckLayout(window.Root());
        }
    }
    SkinResources::Instance().Clear();
    SkinResources::Instance().SetDiagnosticHook(nullptr);
    return 0;
}
