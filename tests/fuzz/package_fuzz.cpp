// EPUB package documents (and container documents): whatever the bytes, the metadata comes out
// trimmed valid UTF-8, every manifest path stays inside the archive, the reading order names
// manifest ids, and the lookups agree with the manifest.
// Input: the package document's path \0 its bytes.

#include "book_checks.h"
#include "books/epub.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::string packagePath(input.Part());
    const std::string_view bytes = input.Rest();

    books::EpubParseStatus containerStatus = books::EpubParseStatus::Ok;
    const std::string rootfile = books::ParseContainer(bytes, containerStatus);
    FUZZ_CHECK(containerStatus == books::EpubParseStatus::Ok || rootfile.empty());

    const books::EpubPackageParse parse = books::ParsePackageDocument(bytes, packagePath);
    if (parse.status != books::EpubParseStatus::Ok) {
        FUZZ_CHECK(parse.package.manifest.empty() && parse.package.readingOrder.empty());
        return 0;
    }
    const books::EpubPackage& package = parse.package;
    CheckCollapsed(package.title);
    CheckCollapsed(package.author);
    CheckCollapsed(package.language);
    for (const books::EpubManifestItem& item : package.manifest) {
        CheckArchivePath(item.path);
        FUZZ_CHECK(!item.id.empty());
        FUZZ_CHECK(package.Item(item.id) != nullptr);
    }
    for (const std::string& id : package.readingOrder) {
        FUZZ_CHECK(!id.empty());
        const books::EpubManifestItem* item = package.Item(id);
        FUZZ_CHECK(item == nullptr || item->id == id);
    }
    for (const books::EpubManifestItem* item : {package.Nav(), package.Ncx(), package.Cover()})
        FUZZ_CHECK(item == nullptr || (item >= package.manifest.data() &&
                                       item < package.manifest.data() + package.manifest.size()));
    return 0;
}
