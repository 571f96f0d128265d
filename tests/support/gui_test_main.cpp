// Window tests run on the offscreen platform inside a throw-away environment, with one
// QApplication for the whole program.

#include "platform/utf8_locale.h"
#include "support/test_env.h"

#include <gmock/gmock.h>
#include <QApplication>

#include <memory>

int main(int argc, char** argv) {
    platform::EnsureUtf8Locale();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleMock(&argc, argv);
    auto outer = std::make_unique<testenv::ScopedEnvironment>();
    QApplication app(argc, argv);
    platform::EnsureUtf8Locale();  // QApplication has set the locale from the environment again
    const int result = RUN_ALL_TESTS();
    outer.reset();
    return result;
}
