// parlatto-convert: converts text files to MP3 without a window, with the program's data folder,
// settings, credentials, log and crash-dump folder, but a private work folder of its own. It
// brings up only what converting needs: no single-instance check (it may run beside the window),
// no log upload (the window's next start sends the dumps a crash here leaves).

#include "convert/converter.h"
#include "core/paths.h"
#include "core/text_convert.h"
#include "crashdump/crash_dump_handler.h"
#include "platform/error.h"
#include "platform/file_ops.h"
#include "platform/process_info.h"
#include "platform/utf8_locale.h"
#include "speech/process_services.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <iostream>
#include <memory>

namespace {

volatile bool g_stop = false;

void OnSignal(int) {
    g_stop = true;
}

}  // namespace

int main(int argc, char** argv) {
    platform::EnsureUtf8Locale();  // file names pass the locale's conversions in libraries
    std::string message;
    const auto options = ParseConvertArgs(std::vector<std::string>(argv + 1, argv + argc), message);
    if (!options) {
        std::cerr << "parlatto-convert: " << message << "\n" << ConvertUsage();
        return kConvertUsage;
    }
    if (options->action != ConvertOptions::Action::Convert) {
        if (options->action == ConvertOptions::Action::Version)
            std::cout << "parlatto-convert " << PubUtils::kProgramVersion << "\n";
        else
            std::cout << ConvertUsage();
        return kConvertOk;
    }

    platform::SetDebugOutputEnabled(false);  // stderr belongs to the user here; the log has it all
    OpenDataFolderAndLog();
    const auto credentials = std::make_shared<CredentialPool>();
    StartConversionServices(*credentials);
    CrashDumpHandler crashDumps(false, AnsiToWide(PubUtils::GetDataDir()) + L"/crashDumps");

    std::string work = platform::TempBase() + "/parlatto-convert-XXXXXX";
    if (!::mkdtemp(work.data())) {
        std::cerr << "parlatto-convert: cannot create a work folder in " << platform::TempBase() << "\n";
        return kConvertUsage;
    }
    PubUtils::SetWorkDirOverride(work);

    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    const int code =
        RunConversion(*options, credentials, std::cout, std::cerr, ::isatty(STDOUT_FILENO) == 1, &g_stop);
    if (options->keepWork)
        std::cerr << "parlatto-convert: the work folder is " << work << "\n";
    else
        platform::RemoveTree(work);
    StopConversionServices();
    return code;
}
