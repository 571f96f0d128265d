/*
 * Rewrites an MP3's tags with TagLib: every existing tag is stripped, and a fresh ID3v2 tag gets
 * text frames, an optional front cover and, when there are chapters, one CHAP frame each under a
 * top-level ordered CTOC. The file is then saved with an ID3v2.4 tag only. Utf8 and TextFrame
 * build the UTF-8 text frames that WriteAudioTags adds.
 */
#include "speech/audio_tags.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/chapterframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tableofcontentsframe.h>
#include <taglib/textidentificationframe.h>

namespace PubUtils {
namespace {

TagLib::String Utf8(const std::string& text) {
    return TagLib::String(text, TagLib::String::UTF8);
}

// Allocated with new because addFrame takes ownership of the frame, so the result must be handed
// to a tag.
TagLib::ID3v2::TextIdentificationFrame* TextFrame(const char* id, const std::string& text) {
    auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::UTF8);
    frame->setText(Utf8(text));
    return frame;
}

}  // namespace

bool WriteAudioTags(const std::string& path, const AudioTags& tags, std::string* error) {
    const auto fail = [error](const char* why) {
        if (error)
            *error = why;
        return false;
    };
    // false skips reading audio properties, which writing tags does not need.
    TagLib::MPEG::File file(path.c_str(), false);
    if (!file.isValid())
        return fail("not an MP3 file TagLib can read");
    // Stripping first keeps frames of an earlier tag from surviving beside the new ones;
    // ID3v2Tag(true) then creates an empty tag.
    file.strip(TagLib::MPEG::File::AllTags);
    TagLib::ID3v2::Tag* tag = file.ID3v2Tag(true);
    tag->addFrame(TextFrame("TIT2", tags.title));
    tag->addFrame(TextFrame("TALB", tags.album));
    if (!tags.artist.empty())
        tag->addFrame(TextFrame("TPE1", tags.artist));
    if (!tags.cover.empty()) {
        auto* picture = new TagLib::ID3v2::AttachedPictureFrame;
        picture->setTextEncoding(TagLib::String::UTF8);
        picture->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
        picture->setMimeType(tags.coverType.empty() ? "image/jpeg" : tags.coverType);
        picture->setPicture(
            TagLib::ByteVector(tags.cover.data(), static_cast<unsigned int>(tags.cover.size())));
        tag->addFrame(picture);
    }
    if (tags.track > 0)
        tag->addFrame(TextFrame("TRCK", std::to_string(tags.track)));
    if (!tags.chapters.empty()) {
        TagLib::ByteVectorList children;
        for (std::size_t i = 0; i < tags.chapters.size(); ++i) {
            const ChapterMark& mark = tags.chapters[i];
            // Ids ch0, ch1 and so on are unique within the tag, and children lists them in chapter
            // order, which the ordered CTOC keeps.
            const TagLib::ByteVector id(("ch" + std::to_string(i)).c_str());
            TagLib::ID3v2::FrameList embedded;
            embedded.append(TextFrame("TIT2", mark.title));
            // Byte offsets are left unknown (all ones): players go by the times.
            tag->addFrame(new TagLib::ID3v2::ChapterFrame(id, mark.startMs, mark.endMs, 0xFFFFFFFFu,
                                                          0xFFFFFFFFu, embedded));
            children.append(id);
        }
        auto* toc = new TagLib::ID3v2::TableOfContentsFrame("toc", children);
        toc->setIsTopLevel(true);
        toc->setIsOrdered(true);
        tag->addFrame(toc);
    }
    // Only an ID3v2.4 tag is written and any other tag type is removed; DoNotDuplicate keeps the
    // fields from being copied into other tag types.
    if (!file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4,
                   TagLib::File::DoNotDuplicate))
        return fail("TagLib could not write the tag");
    return true;
}

}  // namespace PubUtils
