#pragma once
// The play list's rows kept between runs: one JSON file holding each row's text file and whether
// it is a typed text, in order, versioned ("format" and "version"); and a folder of its own for the
// typed texts. Save replaces the file atomically, so a reader or a crash sees the old rows or the
// new ones, never part of a file, and no temporary file stays behind. Load gives no rows without a
// file; a file it cannot read or understand (a newer version included) is logged as a warning and
// moved aside to a free name "<file>.bad", "<file>.bad.2", ..., never written over. Failures are
// logged and answered by results. Not thread-safe: its owner uses it from one thread.

#include <string>
#include <string_view>
#include <vector>

// "文本N.txt", the name of typed text number n.
std::string TypedTextName(int n);
// N of a name "文本N.txt"; 0 for any other name.
int TypedTextNumber(std::string_view name);

class PlayListStore {
public:
    static constexpr char kFormat[] = "parlatto-play-list";
    static constexpr int kVersion = 1;

    struct Row {
        std::string path;
        bool typed = false;    // a typed text: its file belongs to the row
        bool missing = false;  // from Load: the file was not there
        bool operator==(const Row&) const = default;
    };

    // Nothing is read or made until asked for.
    PlayListStore(std::string rowsFile, std::string textFolder);

    std::vector<Row> Load();
    bool Save(const std::vector<Row>& rows);

    // Where typed text number n is to be written; the folder is made when missing.
    std::string TextPath(int n);
    // The highest number among the typed texts in the folder, 0 for none.
    int HighestTextNumber() const;
    // Deletes a typed text's file; a path outside the folder is never touched.
    bool RemoveText(const std::string& path);

    const std::string& RowsFile() const { return rowsFile_; }
    const std::string& TextFolder() const { return textFolder_; }

private:
    void SetAside(const char* why);

    std::string rowsFile_;
    std::string textFolder_;
};
