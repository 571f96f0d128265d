#pragma once
// Saving results: every Done row's joined MP3 is copied into a folder the user picks, under the
// text's own name; nothing there is ever replaced: a name already in the folder or taken by an
// earlier row of the same save gets " (2)", " (3)", ... The message box counts the copies and the
// Failed rows passed over.

class QWidget;
class CPlayListCtrl;
class CAudioConvert;

void SaveResults(QWidget* owner, CPlayListCtrl& playList, CAudioConvert& convert);
