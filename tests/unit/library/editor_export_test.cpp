// The download forms of a list and the folder context drawn from paths and titles: pure
// functions, checked against the formats editors and spreadsheets read.

#include "reelwright/library/editor_export.hpp"

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "error_of.hpp"
#include "reelwright/base/text.hpp"
#include "reelwright/storage/folder_context.hpp"

namespace reelwright {
namespace {

using rwtest::error_of;

TEST(EditorExport, FrameRatesBecomeTimebasesOrAreRefused) {
  struct Case {
    double fps;
    long timebase;  // 0: refused
    bool ntsc;
    double seconds;
    long frames;
  };
  // The NTSC rates are 1000/1001 of a whole timebase: 30 gives 29.97003 and 24 gives 23.97602.
  // 29.97 and 23.976 are close enough to be accepted, while 23.98 is about 0.004 away and is
  // refused.
  const Case cases[] = {
      {29.97, 30, true, 10, 300},     {23.976, 24, true, 10, 240}, {25.0, 25, false, 10, 250},
      {23.98, 0, false, 0, 0},        {59.94, 60, true, 1, 60},    {119.88, 120, true, 1, 120},
      {24.0, 24, false, 2.5, 60},     {30.0, 30, false, 1.05, 32},  // 31.5 rounds to even
      {0.0, 0, false, 0, 0},          {-25.0, 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    auto rate = editor_export::timebase_of(c.fps);
    if (c.timebase == 0) {
      // Zero and negative rates are refused in the same way as odd ones, with an empty result, so
      // the checks below must be skipped: they dereference it.
      EXPECT_FALSE(rate);
      continue;
    }
    ASSERT_TRUE(rate);
    EXPECT_EQ(rate->timebase, c.timebase);
    EXPECT_EQ(rate->ntsc, c.ntsc);
    // The count is a whole number of frames: 10 s at 29.97 fps is 299.7 and is expected as 300.
    EXPECT_EQ(editor_export::frame_count(c.seconds, *rate), c.frames);
  }
}

TEST(EditorExport, FileUrisEncodeEveryByteOutsideTheSafeSet) {
  // A drive path gets three slashes and keeps its colon, while a share puts its server in the host
  // position after two. Backslashes turn into slashes only in those two forms. A literal % must
  // become %25, or "50%" would read as the start of an escape. Other characters are encoded byte
  // by byte, so é is %C3%A9.
  const std::pair<std::string, std::string> cases[] = {
      {"D:\\My Footage\\clip 1.mp4", "file:///D:/My%20Footage/clip%201.mp4"},
      {"\\\\nas\\share\\A B\\x.mp4", "file://nas/share/A%20B/x.mp4"},
      {"/media/card/A B/#1 50%.mp4", "file:///media/card/A%20B/%231%2050%25.mp4"},
      {"/home/jo/Réunion/東京.mov", "file:///home/jo/R%C3%A9union/%E6%9D%B1%E4%BA%AC.mov"},
      {"/srv/bad\xff\xfe.mp4", "file:///srv/bad%FF%FE.mp4"},  // not UTF-8: the bytes survive
      {"/srv/a\\b.mp4", "file:///srv/a%5Cb.mp4"},             // a backslash in a Linux name
      {"/srv/a~b_c-d.e", "file:///srv/a~b_c-d.e"},
  };
  for (const auto& [path, uri] : cases) EXPECT_EQ(editor_export::file_uri(path), uri) << path;
}

TEST(EditorExport, CsvIsQuotedAndSafeInSpreadsheets) {
  // A cell whose first character after any spaces is =, +, - or @ gets an apostrophe so it is not
  // taken for a formula; "1-2" has its minus inside and stays as it is. The apostrophe goes in
  // before quoting, so "-x, y" ends up with it inside the quotes.
  const std::pair<std::string, std::string> cells[] = {
      {"=SUM(A1)", "'=SUM(A1)"},   {"  +1", "'  +1"},   {"-x, y", "\"'-x, y\""}, {"@home", "'@home"},
      {"a \"b\"", "\"a \"\"b\"\"\""}, {"line\nbreak", "\"line\nbreak\""}, {"plain", "plain"},
      {"", ""},                      {"1-2", "1-2"},
  };
  for (const auto& [text, cell] : cells) EXPECT_EQ(editor_export::csv_cell(text), cell) << text;

  // The rows differ in what they lack: the first has notes with and without a time, the second has
  // no notes and empty keywords, the third has neither and no duration. Missing values must leave
  // empty cells rather than shift the columns.
  Json rows = Json::array({
      Json{{"title", "=SUM(A1)"},
           {"path", "/media/a,b/x.mp4"},
           {"metadata", {{"duration", 12.5}}},
           {"keywords", {"-minus", "boat"}},
           {"notes", {Json{{"text", "Whole clip"}}, Json{{"seconds", 12.5}, {"text", "Wave"}},
                      Json{{"seconds", 3}, {"text", "Gull"}}}}},
      Json{{"title", "Harbour"}, {"path", "/media/y.mp4"}, {"metadata", {{"duration", 30}}}, {"keywords", Json::array()}},
      Json{{"title", "Photo"}, {"path", "/media/p.jpg"}, {"metadata", Json::object()}},
  });
  // The text opens with a UTF-8 byte order mark and ends each row with CRLF. Keywords are joined
  // before the cell is guarded and quoted, and notes keep their given order, 12.5s before 3s. A
  // whole duration of 30 is written 30.0, while a note at 3 is written 3s.
  EXPECT_EQ(editor_export::csv(rows),
            "\xEF\xBB\xBF"
            "Title,Source path,Duration seconds,Keywords,Notes (seconds from start)\r\n"
            "'=SUM(A1),\"/media/a,b/x.mp4\",12.5,\"'-minus, boat\",Whole clip; 12.5s: Wave; 3s: Gull\r\n"
            "Harbour,/media/y.mp4,30.0,,\r\n"
            "Photo,/media/p.jpg,,,\r\n");
  // The path list is plain text: the comma in the first path needs no quotes, and no line ending
  // follows the last path.
  EXPECT_EQ(editor_export::paths(rows), "/media/a,b/x.mp4\r\n/media/y.mp4\r\n/media/p.jpg");
}

Json video(const std::string& id, const std::string& path, double fps, double duration) {
  // With no slash in the path, find_last_of returns npos; adding 1 wraps it to 0 and the whole
  // path becomes the filename.
  std::string filename = path.substr(path.find_last_of('/') + 1);
  return Json{{"id", id},           {"title", "Title " + id}, {"filename", filename},
              {"path", path},       {"description", ""},      {"keywords", {"boat", "dawn"}},
              {"metadata", {{"fps", fps}, {"duration", duration}}}};
}

TEST(EditorExport, EditorBinParsesAndHoldsEveryVideoClip) {
  // The second path holds a control byte and a byte that is not UTF-8. Neither may stand raw in an
  // XML document of this encoding, so they have to be escaped or replaced wherever the name is
  // written.
  Json rows = Json::array({video("a1", "/media/card/A B/#1 50%.mp4", 29.97, 10),
                           video("b2", "/media/card/Réunion \x01\xff.mov", 25, 4),
                           Json{{"id", "p3"}, {"path", "/media/card/still.jpg"}, {"metadata", Json::object()}}});
  std::string xml = editor_export::bin_xml(rows);
  // rfind from position 0 can match only at the very start, so this is a prefix check.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"5\">\n", 0), 0u)
      << xml;

  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml.c_str())) << xml;
  pugi::xml_node bin = doc.child("xmeml").child("project").child("children").child("bin");
  EXPECT_STREQ(doc.child("xmeml").child("project").child_value("name"), "ReelWright selects");
  EXPECT_STREQ(bin.child_value("name"), "ReelWright selects");
  // Filled in document order, so the same index in each list refers to the same clip.
  std::vector<std::string> ids, uris, outs, ntsc;
  for (pugi::xml_node clip : bin.child("children").children("clip")) {
    ids.push_back(clip.attribute("id").value());
    outs.push_back(clip.child_value("out"));
    ntsc.push_back(clip.child("rate").child_value("ntsc"));
    uris.push_back(clip.child("file").child_value("pathurl"));
    EXPECT_STREQ(clip.child_value("in"), "0");
    EXPECT_STREQ(clip.child_value("ismasterclip"), "TRUE");
    EXPECT_STREQ(clip.child_value("duration"), clip.child_value("out"));
    // Checks the node itself, because child_value returns an empty string for a missing element
    // and an empty one alike.
    EXPECT_TRUE(clip.child("logginginfo").child("description")) << "an empty description is still written";
    EXPECT_STREQ(clip.child("logginginfo").child_value("lognote"), "boat, dawn");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"clip-a1", "clip-b2"}));  // the photo is left out
  // 10 s at timebase 30 gives 300, and 4 s at 25 gives 100.
  EXPECT_EQ(outs, (std::vector<std::string>{"300", "100"}));
  EXPECT_EQ(ntsc, (std::vector<std::string>{"TRUE", "FALSE"}));
  EXPECT_EQ(uris[0], "file:///media/card/A%20B/%231%2050%25.mp4");
  EXPECT_EQ(uris[1], "file:///media/card/R%C3%A9union%20%01%FF.mov");
}

TEST(EditorExport, EditorBinRefusesWhatItCannotExpress) {
  struct Case {
    const char* name;
    Json rows;
    std::string error;
  };
  // One unusable clip refuses the whole bin, even after a good one, and the error ends with that
  // clip's filename. A rate of 0 counts as missing metadata, not as an unsupported rate. The
  // upper-case .JPG must be recognised as a photo, or it would be reported as a video without
  // metadata.
  const Case cases[] = {
      {"photos only", Json::array({Json{{"path", "/a/b.JPG"}, {"filename", "b.JPG"}}}), editor_export::NO_VIDEO_CLIPS},
      {"empty list", Json::array(), editor_export::NO_VIDEO_CLIPS},
      {"no frame rate", Json::array({video("a", "/a/x.mp4", 0, 10)}),
       std::string(editor_export::METADATA_MISSING) + "x.mp4"},
      {"no duration", Json::array({Json{{"path", "/a/y.mov"}, {"filename", "y.mov"}, {"metadata", {{"fps", 25}}}}}),
       std::string(editor_export::METADATA_MISSING) + "y.mov"},
      {"odd rate after a good clip", Json::array({video("a", "/a/x.mp4", 25, 1), video("b", "/a/z.mp4", 23.98, 1)}),
       std::string(editor_export::UNSUPPORTED_RATE) + "z.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { editor_export::bin_xml(c.rows); }), c.error) << c.name;
}

TEST(FolderContext, PathContextFindsTheMeaningfulNameAndClient) {
  struct Case {
    const char* path;
    const char* name;
    const char* client;
    const char* context;
  };
  // The name is found from the end of the path, passing over card and generic folders such as
  // DCIM, Card 01, CAM_2 and B-Roll; if nothing better exists, as in Footage\Clips, the last
  // folder is used. The client is the folder after a "Clients" or "Past Clients" folder in any
  // case, and the later of two wins, giving Beta.
  const Case cases[] = {
      {"D:\\Clients\\Acme\\2024 Harbour\\Card 01\\DCIM", "2024 Harbour", "Acme", "Acme · 2024 Harbour"},
      {"D:\\Footage\\Clips", "Clips", "", "Clips"},
      {"/home/jo/Past Clients/Nordwind/Shoot/CAM_2/Footage", "Shoot", "Nordwind", "Nordwind · Shoot"},
      {"/srv/clients/Acme", "Acme", "Acme", "Acme"},  // the name that repeats the client is said once
      {"/media/Clients/Acme/Clients/Beta/B-Roll", "Beta", "Beta", "Beta"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto context = folder_context::path_context(c.path);
    EXPECT_EQ(context.name, c.name);
    EXPECT_EQ(context.client, c.client);
    EXPECT_EQ(context.context, c.context);
  }
}

TEST(FolderContext, ContentSummaryNamesTheCommonestTitles) {
  // An override replaces the generated title, so "Wrong" counts as "Harbour at dawn". The final
  // full stop of the first title is dropped, which makes two of that title against one "Boats" and
  // puts it first. Text that is not JSON adds nothing.
  Json rows = Json::array({
      Json{{"ai", R"({"title":"Harbour at dawn."})"}, {"filename", "a.mp4"}},
      Json{{"ai", R"({"title":"Boats"})"}, {"filename", "b.mp4"}},
      Json{{"ai", R"({"title":"Wrong"})"}, {"overrides", R"({"title":"Harbour at dawn"})"}, {"filename", "c.mp4"}},
      Json{{"ai", R"({"title":"C0004"})"}, {"filename", "c0004.MP4"}},  // the file name says nothing
      Json{{"ai", "not json"}, {"filename", "d.mp4"}},
  });
  EXPECT_EQ(folder_context::content_summary(rows), "Harbour at dawn; Boats");
  Json many = Json::array();
  // Here "ai" is an object rather than text, and there is no filename. Three titles of 150
  // characters with two separators would make 454, so 240 is the cap on the summary.
  for (int i = 0; i < 3; ++i) many.push_back(Json{{"ai", Json{{"title", std::string(150, 'a' + i)}}}});
  EXPECT_EQ(text::length(folder_context::content_summary(many)), 240u);
}

}  // namespace
}  // namespace reelwright
