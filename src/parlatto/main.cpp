// Parlatto, the desktop program: the composition root, the only code that knows every layer; the
// start-up order, the event loop and the teardown order.

#include "app/startup.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/text_convert.h"
#include "crashdump/crash_dump_handler.h"
#include "platform/utf8_locale.h"
#include "skinui/skin_archive.h"
#include "skinui/skin_resources.h"
#include "ui/rtmp_player.h"
#include "ui/translations.h"

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr char kUsage[] =
    "usage: parlatto [--help | --version]\n"
    "Opens the Parlatto window: type text or add text files, pick a voice, and each text becomes\n"
    "one MP3. parlatto-convert does the same without a window. Qt's own options (-platform NAME,\n"
    "-style NAME, ...) are taken as well.\n";

int g_terminate[2] = {-1, -1};

void OnTerminate(int) {
    const char c = 1;
    (void)!::write(g_terminate[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before anything starts: no log, no single-instance check, no display needed.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("parlatto %s\n", PubUtils::kProgramVersion);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    // File names reach libraries through the locale's conversions, from the first log line on.
    platform::EnsureUtf8Locale();
    if (StartServices() == StartupResult::AlreadyRunning)
        return 0;
    // Lives until main returns; PostAppExit switches it off for the shutdown.
    CrashDumpHandler crashDumps(false, AnsiToWide(PubUtils::GetDataDir()) + L"/crashDumps");

    QApplication app(argc, argv);
    platform::EnsureUtf8Locale();  // QApplication has set the locale from the environment again
    QApplication::setApplicationName("Parlatto");
    QApplication::setDesktopFileName("io.parlatto.Parlatto");
    if (!InstallQtTranslations(app))
        Log(Warning, "WinMain", "Qt's Chinese translations are missing; its dialogs stay English");

    static SkinArchive archive = SkinArchive::FromMemory(kParlattoSkinZip, kParlattoSkinZipSize);
    SkinResources& skins = SkinResources::Instance();
    skins.SetDiagnosticHook([](const std::wstring& text) { DuilibExceptFunc(text); });
    skins.SetFileSource([](const QString& name) { return archive.Read(name); });

    int code = 0;
    {
        RtmpPlayer player;
        player.Create(nullptr, 0, 0, 0, 800, 600);
        player.SetIcon(QIcon(skins.Image("parlatto.png")));
        player.CenterWindow();
        // A session that ends (SIGTERM) or Ctrl+C closes the window the way its close button does.
        std::unique_ptr<QSocketNotifier> terminate;
        if (::pipe2(g_terminate, O_CLOEXEC | O_NONBLOCK) == 0) {
            terminate = std::make_unique<QSocketNotifier>(g_terminate[0], QSocketNotifier::Read);
            QObject::connect(terminate.get(), &QSocketNotifier::activated, [&player] {
                char c;
                while (::read(g_terminate[0], &c, 1) > 0) {
                }
                player.Close();
            });
            struct sigaction action {};
            action.sa_handler = OnTerminate;
            sigaction(SIGTERM, &action, nullptr);
            sigaction(SIGINT, &action, nullptr);
        }
        Log(Info, "WinMain", "start app %s", WideToAnsi(kAppVersion).c_str());
        code = app.exec();
        skins.Clear();
    }
    StopServices();
    (void)code;
    return 0;
}
