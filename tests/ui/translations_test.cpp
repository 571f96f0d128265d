/*
 * Installs the Qt translations on the running application and checks that Qt's own file dialog,
 * forced in place of any native one, labels its accept, cancel and look-in texts in Chinese, both
 * when picking files and when picking a folder.
 */
#include "ui/translations.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>

namespace {

// The pickers are Qt's own file dialog wherever the desktop offers none of its own.
TEST(QtTranslations, TheFileAndFolderPickersSpeakChinese) {
    ASSERT_TRUE(InstallQtTranslations(*qApp)) << "qt6-translations-l10n is installed by scripts/setup";
    const struct {
        QFileDialog::FileMode mode;
        const char* accept;
    } cases[] = {{QFileDialog::ExistingFiles, "打开(&O)"}, {QFileDialog::Directory, "选择(&C)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accept);
        QFileDialog dialog(nullptr, "选择文件", QDir::tempPath(), "text files (*.txt)");
        // Forces Qt's widget dialog, so its button box and labels can be found as children.
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setFileMode(c.mode);
        auto* buttons = dialog.findChild<QDialogButtonBox*>();
        ASSERT_NE(buttons, nullptr);
        // In both modes the accept button holds the Open role; only its text differs.
        const QPushButton* accept = buttons->button(QDialogButtonBox::Open);
        ASSERT_NE(accept, nullptr);
        EXPECT_EQ(accept->text(), QString::fromUtf8(c.accept));
        EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), "取消");
        auto* lookIn = dialog.findChild<QLabel*>("lookInLabel");
        ASSERT_NE(lookIn, nullptr);
        EXPECT_EQ(lookIn->text(), "查找范围：");
    }
}

}  // namespace
