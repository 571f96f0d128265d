/*
 * Turns a skin's XML into a tree of SkinNode values and checks each known tag's attributes against
 * a per-tag table of value kinds as it reads. ParseSkin streams the XML and keeps a stack of the
 * open nodes. It writes each bad attribute as a text line in the document's diagnostics and drops
 * it instead of stopping. The ParseSkin* value parsers are shared: Valid uses them to accept or
 * drop an attribute, and the window code calls them again later to read the values it kept. The
 * tag tables are built once, on first use, and only read afterwards.
 */
#include "skinui/skin_document.h"

#include <QXmlStreamReader>

#include <map>
#include <set>

namespace {

// The value kinds an attribute can be checked against; Text accepts anything, and IntOrRect
// accepts either a single integer or four comma-separated ones.
enum class Kind { Int, Bool, Color, Rect, Size, Text, Align, IntOrRect };

using Schema = std::map<QString, Kind>;

// Attributes shared by the control tags; built once on the first call and returned by reference,
// so Extend always copies from the same table.
const Schema& ControlSchema() {
    static const Schema schema = {
        {"name", Kind::Text},
        {"width", Kind::Int},
        {"height", Kind::Int},
        {"padding", Kind::Rect},
        {"bkcolor", Kind::Color},
        {"bkcolor2", Kind::Color},
        {"bordersize", Kind::IntOrRect},
        {"bordercolor", Kind::Color},
        {"bkimage", Kind::Text},
        {"visible", Kind::Bool},
        {"enabled", Kind::Bool},
        {"tooltip", Kind::Text},
        {"text", Kind::Text},
        {"font", Kind::Int},
        {"textcolor", Kind::Color},
        {"align", Kind::Align},
        {"textpadding", Kind::Rect},
        {"endellipsis", Kind::Bool},
        {"showhtml", Kind::Bool},
        {"multiline", Kind::Bool},
        {"dest", Kind::Rect},
    };
    return schema;
}

// Copies the shared control table and adds tag-specific entries; std::map::insert keeps an
// existing entry when a key is already there, so an extra key that repeats a shared one keeps the
// shared kind.
Schema Extend(std::initializer_list<std::pair<const QString, Kind>> extra) {
    Schema schema = ControlSchema();
    schema.insert(extra);
    return schema;
}

// Maps each known tag to its allowed attributes, built once by the immediately invoked lambda.
// Window, Font and Default have their own tables without the shared control attributes, and
// ListHeader gets the control table unchanged. ParseSkin treats a tag missing from this map as a
// custom control whose attributes pass unchecked.
const std::map<QString, Schema>& Schemas() {
    static const std::map<QString, Schema> schemas = [] {
        std::map<QString, Schema> s;
        s["Window"] = {{"size", Kind::Size},    {"mininfo", Kind::Size},     {"caption", Kind::Rect},
                       {"sizebox", Kind::Rect}, {"roundcorner", Kind::Size}, {"bkcolor", Kind::Color}};
        s["Font"] = {{"id", Kind::Int},      {"name", Kind::Text},   {"size", Kind::Int},
                     {"bold", Kind::Bool},   {"italic", Kind::Bool}, {"underline", Kind::Bool},
                     {"default", Kind::Bool}};
        s["Default"] = {{"class", Kind::Text},
                        {"width", Kind::Int},
                        {"bkcolor", Kind::Color},
                        {"thumbcolor", Kind::Color},
                        {"thumbhotcolor", Kind::Color},
                        {"bkimage", Kind::Text},
                        {"button1normalimage", Kind::Text},
                        {"button1hotimage", Kind::Text},
                        {"button1pushedimage", Kind::Text},
                        {"button2normalimage", Kind::Text},
                        {"button2hotimage", Kind::Text},
                        {"button2pushedimage", Kind::Text},
                        {"thumbnormalimage", Kind::Text},
                        {"thumbhotimage", Kind::Text},
                        {"thumbpushedimage", Kind::Text},
                        {"thumbcorner", Kind::Rect}};
        // Both layout directions share one table, which adds the container attributes inset and
        // childpadding.
        const Schema layout = Extend({{"inset", Kind::Rect}, {"childpadding", Kind::Int}});
        s["VerticalLayout"] = layout;
        s["HorizontalLayout"] = layout;
        s["Control"] = ControlSchema();
        s["Label"] = ControlSchema();
        s["Text"] = ControlSchema();
        s["Button"] = Extend({{"normalimage", Kind::Text},
                              {"hotimage", Kind::Text},
                              {"pushedimage", Kind::Text},
                              {"disabledimage", Kind::Text}});
        s["Option"] = Extend({{"normalimage", Kind::Text},
                              {"hotimage", Kind::Text},
                              {"pushedimage", Kind::Text},
                              {"selectedimage", Kind::Text},
                              {"group", Kind::Text},
                              {"selected", Kind::Bool}});
        s["RichEdit"] = Extend({{"vscrollbar", Kind::Bool},
                                {"autovscroll", Kind::Bool},
                                {"readonly", Kind::Bool},
                                {"wantreturn", Kind::Bool},
                                {"inset", Kind::Rect}});
        s["Edit"] = Extend({{"password", Kind::Bool},
                            {"readonly", Kind::Bool},
                            {"maxchar", Kind::Int},
                            {"inset", Kind::Rect},
                            {"prompt", Kind::Text},
                            {"promptcolor", Kind::Color},
                            {"focusbordercolor", Kind::Color}});
        s["Slider"] = Extend({{"min", Kind::Int},
                              {"max", Kind::Int},
                              {"value", Kind::Int},
                              {"pagestep", Kind::Int},
                              {"trackheight", Kind::Int},
                              {"trackcolor", Kind::Color},
                              {"fillcolor", Kind::Color},
                              {"thumbsize", Kind::Size},
                              {"thumbimage", Kind::Text},
                              {"thumbhotimage", Kind::Text},
                              {"thumbpushedimage", Kind::Text},
                              {"thumbdisabledimage", Kind::Text}});
        s["List"] = Extend({{"header", Kind::Bool},
                            {"vscrollbar", Kind::Bool},
                            {"itemheight", Kind::Int},
                            {"itemfont", Kind::Int},
                            {"itemtextcolor", Kind::Color},
                            {"itembkcolor", Kind::Color},
                            {"itemaltbk", Kind::Bool},
                            {"itemaltbkcolor", Kind::Color},
                            {"itemselectedbkcolor", Kind::Color},
                            {"itemhotbkcolor", Kind::Color},
                            {"itemalign", Kind::Align},
                            {"itemendellipsis", Kind::Bool},
                            {"itemtextpadding", Kind::Rect},
                            {"inset", Kind::Rect}});
        s["ListHeader"] = Extend({});
        s["ListHeaderItem"] = Extend({{"sepimage", Kind::Text}, {"sepwidth", Kind::Int}});
        return s;
    }();
    return schemas;
}

// Accepts a space-separated list of alignment words in any order and number, e.g. "center
// vcenter"; one unknown word such as "middle" rejects the whole value. An empty or all-space value
// splits into no words and is accepted.
bool ValidAlign(const QString& text) {
    static const std::set<QString> words = {"left", "center", "right", "top", "vcenter", "bottom"};
    for (const QString& word : text.split(' ', Qt::SkipEmptyParts))
        if (!words.count(word))
            return false;
    return true;
}

// Checks only the form of a value, using the same parser the window uses later, so a kept
// attribute is one that will parse.
bool Valid(Kind kind, const QString& value) {
    switch (kind) {
        case Kind::Int:
            return ParseSkinInt(value).has_value();
        case Kind::Bool:
            return ParseSkinBool(value).has_value();
        case Kind::Color:
            return ParseSkinColor(value).has_value();
        case Kind::Rect:
            return ParseSkinRect(value).has_value();
        case Kind::Size:
            return ParseSkinSize(value).has_value();
        case Kind::Align:
            return ValidAlign(value);
        case Kind::IntOrRect:
            // "2" passes as an integer and "1,2,1,2" as a rect, so a border can be one width or
            // four.
            return ParseSkinInt(value).has_value() || ParseSkinRect(value).has_value();
        case Kind::Text:
            return true;
    }
    // Reached only for a value outside the enumerators, which is then accepted.
    return true;
}

// Splits on commas and requires exactly count parts, each a base-10 integer; ParseSkinInt trims
// each part, so "1, 2" gives {1, 2}, while "1,2,3" for a count of 4, or an empty part as in
// "1,,2", gives nullopt.
std::optional<std::vector<int>> Numbers(const QString& text, int count) {
    const QStringList parts = text.split(',');
    if (parts.size() != count)
        return std::nullopt;
    std::vector<int> numbers;
    for (const QString& part : parts) {
        const auto n = ParseSkinInt(part);
        if (!n)
            return std::nullopt;
        numbers.push_back(*n);
    }
    return numbers;
}

}  // namespace

// Linear search of the attribute list in document order; the list holds only attributes that
// passed the schema, or every attribute for a custom tag.
bool SkinNode::Has(const QString& name) const {
    for (const auto& [key, value] : attributes)
        if (key == name)
            return true;
    return false;
}

// Returns the first matching value, or the fallback when the attribute is absent; an attribute
// that ParseSkin dropped for a bad value also yields the fallback.
QString SkinNode::Attr(const QString& name, const QString& fallback) const {
    for (const auto& [key, value] : attributes)
        if (key == name)
            return value;
    return fallback;
}

// Accepts only the 9-character form of # followed by eight hex digits, alpha first, read as one
// QRgb: "#80FF0000" is red at alpha 0x80, and a 7-character "#RRGGBB" is rejected.
std::optional<QColor> ParseSkinColor(const QString& text) {
    if (text.size() != 9 || text[0] != '#')
        return std::nullopt;
    bool ok = false;
    const uint argb = text.mid(1).toUInt(&ok, 16);
    if (!ok)
        return std::nullopt;
    return QColor::fromRgba(argb);
}

// Four comma-separated integers in left, top, right, bottom order: "1,2,3,4" gives QMargins(1, 2,
// 3, 4).
std::optional<QMargins> ParseSkinRect(const QString& text) {
    const auto n = Numbers(text, 4);
    if (!n)
        return std::nullopt;
    return QMargins((*n)[0], (*n)[1], (*n)[2], (*n)[3]);
}

// Two comma-separated integers, width then height: "800,600" gives QSize(800, 600).
std::optional<QSize> ParseSkinSize(const QString& text) {
    const auto n = Numbers(text, 2);
    if (!n)
        return std::nullopt;
    return QSize((*n)[0], (*n)[1]);
}

// Surrounding whitespace is ignored, but any other extra text fails: " 12 " gives 12 and "12px"
// gives nullopt.
std::optional<int> ParseSkinInt(const QString& text) {
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

// Only the exact lowercase words count; "True" or "1" give nullopt, which callers turn into their
// own default.
std::optional<bool> ParseSkinBool(const QString& text) {
    if (text == "true")
        return true;
    if (text == "false")
        return false;
    return std::nullopt;
}

// True for every tag in the schema table except Window, including the non-control tags Font,
// Default, ListHeader and ListHeaderItem; Build uses this to keep those names from reaching the
// custom-control hook.
bool IsBuiltInSkinTag(const QString& tag) {
    return tag != "Window" && Schemas().count(tag) != 0;
}

// Returns a document whose ok is true only when the XML read without error and had a Window root.
// Each problem adds one text line to diagnostics.
SkinDocument ParseSkin(const QByteArray& xml, const QString& fileName) {
    SkinDocument document;
    if (xml.trimmed().isEmpty()) {
        document.diagnostics << QString("skin %1: empty skin file\n").arg(fileName);
        return document;
    }
    QXmlStreamReader reader(xml);
    // Path from the root to the element being read. The pointers stay valid because a node is only
    // appended to the children of the last open node, and every earlier child of that node has
    // already been closed and popped.
    std::vector<SkinNode*> open;
    auto report = [&](int line, const QString& what) {
        document.diagnostics << QString("skin %1 line %2: %3\n").arg(fileName).arg(line).arg(what);
    };
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            SkinNode node;
            node.tag = reader.name().toString();
            node.line = static_cast<int>(reader.lineNumber());
            const auto& schemas = Schemas();
            auto schema = schemas.find(node.tag);
            for (const auto& attribute : reader.attributes()) {
                const QString key = attribute.name().toString();
                const QString value = attribute.value().toString();
                // Unknown tags are custom controls: the control made by the window's hook checks
                // its own attributes when it is built.
                if (schema == schemas.end()) {
                    node.attributes.emplace_back(key, value);
                    continue;
                }
                const Schema& allowed = schema->second;
                auto kind = allowed.find(key);
                if (kind == allowed.end()) {
                    report(node.line, QString("unknown attribute %1 of %2").arg(key, node.tag));
                    continue;
                }
                if (!Valid(kind->second, value)) {
                    report(node.line, QString("bad value \"%1\" for %2 of %3").arg(value, key, node.tag));
                    continue;
                }
                node.attributes.emplace_back(key, value);
            }
            // The first element must be Window; any other root stops parsing at once, leaving ok
            // untouched and no tree.
            if (open.empty()) {
                if (node.tag != "Window") {
                    report(node.line, "the root element must be Window, not " + node.tag);
                    return document;
                }
                // The root is stored in the document itself so that children can be appended
                // through the pointer kept in open.
                document.root = std::move(node);
                open.push_back(&document.root);
            } else {
                open.back()->children.push_back(std::move(node));
                // Points at the node's place inside the parent's vector, not at the moved-from
                // local.
                open.push_back(&open.back()->children.back());
            }
        } else if (token == QXmlStreamReader::EndElement) {
            // Keeps an end tag from popping an empty stack.
            if (!open.empty())
                open.pop_back();
        }
    }
    // The reader stops at the first XML error, and the line reported is where it stopped.
    if (reader.hasError()) {
        report(static_cast<int>(reader.lineNumber()), "broken XML: " + reader.errorString());
        document.ok = false;
        // What was read before the break still builds a window.
        return document;
    }
    document.ok = !document.root.tag.isEmpty();
    if (!document.ok)
        report(0, "empty skin file");
    return document;
}
