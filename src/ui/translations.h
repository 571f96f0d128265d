#pragma once
// Qt's own texts (the file and folder pickers, standard buttons) in Chinese, like the rest of the
// program.

class QCoreApplication;

// Installs Qt's Chinese translations into the application, which owns them. False when they are
// missing (the translation package is not installed); Qt's texts then stay English.
bool InstallQtTranslations(QCoreApplication& app);
