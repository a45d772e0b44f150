// Review packages of a list: the contact sheet, the shot list in JSON and CSV with notes,
// the joined reel from real previews through the real ffmpeg, and the lists it refuses.

#include "reelwright/archives/review.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include "clip_rows.hpp"
#include "error_of.hpp"
#include "footage.hpp"
#include "harness.hpp"
#include "zip_entries.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/storage/media.hpp"

namespace reelwright {
namespace {

namespace fs = std::filesystem;
using rwtest::error_of;
using rwtest::read_file;
using rwtest::write_file;

// The map sorts entries by name and so loses their order in the zip. A caller that checks the
// order passes a vector, which receives the names as the entries are read.
std::map<std::string, std::string> unzip(const fs::path& file, std::vector<std::string>* order = nullptr) {
  std::map<std::string, std::string> out;
  for (auto& [name, data] : rwtest::zip_entries(file)) {
    if (order) order->push_back(name);
    out[name] = data;
  }
  return out;
}

// gtest builds a new fixture object for each test, so every test starts with its own workspace,
// catalogue and two-clip list. media_ is declared before catalogue_, so it is constructed first
// and destroyed last; the catalogue works on the data folder it provides.
class ReviewExport : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogue_ = std::make_unique<Catalogue>(media_.data());
    auto db = catalogue_->connect();
    // Each title holds something an export has to handle. A leading "=" would make a spreadsheet
    // read the first as a formula, and the angle brackets of the second would be taken for a tag
    // in HTML.
    const char* titles[] = {"=SUM(A1) harbour", "Boats <at> dawn"};
    for (int i = 0; i < 2; ++i) {
      ids_.push_back(rwtest::clip_id(i + 1));
      rwtest::insert_clip(db, {.id = ids_.back(),
                               .relative_path = "day1/clip" + std::to_string(i + 1) + ".mp4",
                               .ai = Json{{"title", titles[i]}, {"description", "d"}, {"keywords", Json::array()}}
                                         .dump()});
      // Gives clip 1 a source length of 3.0 seconds and clip 2 one of 4.0.
      db.run("UPDATE clips SET metadata=? WHERE id=?", Json{{"duration", 3.0 + i}}.dump(), ids_.back());
    }
    db.commit();
    list_ = catalogue_->save_list("Client picks")["id"].get<std::string>();
    // The tests rely on the list keeping the order of ids_: ids_[0] is expected at position 1 in
    // the shot lists and at second 0 of the reel.
    for (const auto& id : ids_) catalogue_->set_membership(list_, id, true);
    catalogue_->add_note(ids_[0], "Use the second half", 1.5);
  }

  // Builds the path only: the clip id followed by "0000". fs::copy_file needs the folder to exist,
  // so the reel test creates it first.
  fs::path cache(int i) { return media_.data() / "cache" / (ids_[i] + "0000"); }

  testing::MediaWorkspace media_;
  std::unique_ptr<Catalogue> catalogue_;
  std::vector<std::string> ids_;
  std::string list_;
  std::vector<std::string> messages_;
  // The callback captures this and must not outlive the fixture. It stores each message, so a test
  // can search messages_ once the export has returned.
  backups::Progress progress_ = [this](const std::string& m) { messages_.push_back(m); };
};

TEST_F(ReviewExport, PackageWithoutReelHoldsSheetAndShotListsWithNotes) {
  // The still is not a real picture. Its bytes FF D8 20 become "/9gg" in base64, the start of the
  // src checked further down, so the test also shows that the file is embedded byte for byte.
  write_file(cache(0) / "frame-2.jpg", "\xff\xd8 small still");
  // The size is exactly the limit, not one byte over it, and the still is expected to be left out
  // already.
  write_file(cache(1) / "frame-2.jpg", std::string(review::MAX_THUMBNAIL_BYTES, 'x'));  // too large
  // The second argument decides whether a reel is made. With false, the package must hold exactly
  // the sheet and the two shot lists, in that order.
  fs::path package = catalogue_->create_review(list_, false, progress_);
  EXPECT_EQ(package.parent_path(), media_.data() / "exports");
  // The length leaves 32 characters between the prefix and ".zip" for the part of the name that
  // varies, without fixing their value.
  EXPECT_EQ(package.filename().string().size(), std::string("ReelWright-review-.zip").size() + 32);
  std::vector<std::string> order;
  auto files = unzip(package, &order);
  EXPECT_EQ(order, (std::vector<std::string>{"contact-sheet.html", "shots.json", "shots.csv"}));

  Json shots = Json::parse(files["shots.json"]);
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_EQ(shots[0]["position"], 1);
  EXPECT_EQ(shots[0]["title"], "=SUM(A1) harbour");  // unchanged in JSON
  EXPECT_EQ(shots[0]["source_duration"], 3.0);
  // Without a reel there is no start time or preview length to report. JSON says null, and the
  // last two CSV fields stay empty, which gives the two commas at the end of each row.
  EXPECT_TRUE(shots[0]["reel_start_seconds"].is_null());
  EXPECT_TRUE(shots[0]["preview_seconds"].is_null());
  ASSERT_EQ(shots[0]["notes"].size(), 1u);
  EXPECT_EQ(shots[0]["notes"][0]["text"], "Use the second half");
  // EF BB BF is the UTF-8 byte-order mark, which tells spreadsheet programs the encoding, and rows
  // end in CRLF. The apostrophe in front of "=SUM" makes a spreadsheet show the title as text
  // instead of calculating it.
  EXPECT_EQ(files["shots.csv"],
            "\xEF\xBB\xBFPosition,Title,Source path,Reel start seconds,Preview seconds\r\n"
            "1,'=SUM(A1) harbour,/footage/day1/clip1.mp4,,\r\n"
            "2,Boats <at> dawn,/footage/day1/clip2.mp4,,\r\n");

  const std::string& html = files["contact-sheet.html"];
  EXPECT_NE(html.find("<title>ReelWright contact sheet</title>"), std::string::npos);
  EXPECT_NE(html.find("2 clips · Print or save as PDF from your browser · Includes source paths"), std::string::npos);
  EXPECT_NE(html.find("<h2>Boats &lt;at&gt; dawn</h2>"), std::string::npos);
  EXPECT_NE(html.find("clip1.mp4 · 3.00 seconds"), std::string::npos);
  // One embedded still; the other is over the size limit.
  EXPECT_NE(html.find("src=\"data:image/jpeg;base64,/9ggc21hbGwgc3RpbGw=\""), std::string::npos);
  // The second search starts one character after the first hit, so npos means there is exactly
  // one. If there were no hit at all, npos + 1 would wrap to 0 and this line would still pass, so
  // it depends on the check before it.
  EXPECT_EQ(html.find("data:image/jpeg", html.find("data:image/jpeg") + 1), std::string::npos);
  EXPECT_NE(html.find("Thumbnail unavailable"), std::string::npos);
  EXPECT_EQ(html.find("http"), std::string::npos);  // nothing outside the page
  // Only the package is left in exports.
  EXPECT_EQ(std::distance(fs::directory_iterator(media_.data() / "exports"), fs::directory_iterator()), 1);
}

TEST_F(ReviewExport, ReelJoinsOneSegmentPerClipAndEachStartsWhereTheLastEnded) {
  for (int i = 0; i < 2; ++i) {
    fs::create_directories(cache(i));
    // The two previews come from different footage, so the size checks at the end also cover
    // joining unlike inputs into one 960 by 540 picture.
    fs::copy_file(testing::footage(i == 0 ? testing::Footage::H264Mp4 : testing::Footage::RotatedPhone),
                  cache(i) / "preview.mp4");
  }
  fs::path package = catalogue_->create_review(list_, true, progress_);
  std::vector<std::string> order;
  auto files = unzip(package, &order);
  EXPECT_EQ(order.back(), "review-reel.mp4");
  Json shots = Json::parse(files["shots.json"]);
  double first = shots[0]["preview_seconds"].get<double>();
  // An encoded segment is a whole number of frames long, so its length is only required to be near
  // 3 seconds. The reported figure is kept in first because the later checks build on it.
  EXPECT_NEAR(first, 3.0, 0.1);
  EXPECT_EQ(shots[0]["reel_start_seconds"], 0.0);
  // The second start must follow the reported length of the first segment to within half a
  // millisecond. If first were 3.04, a start of 3.0 would fail.
  EXPECT_NEAR(shots[1]["reel_start_seconds"].get<double>(), first, 0.0005);
  EXPECT_NE(std::find(messages_.begin(), messages_.end(), "Creating review proxy 2 of 2 — clip2.mp4"),
            messages_.end());
  EXPECT_NE(std::find(messages_.begin(), messages_.end(), "Joining review reel…"), messages_.end());

  // media::probe takes a path, so the reel is written out first. It goes in the workspace root and
  // not in exports, where it would upset the count of one file below.
  fs::path reel = media_.root() / "reel.mp4";
  write_file(reel, files["review-reel.mp4"]);
  Json probed = media::probe(reel, media::Seconds(30), false, false);
  EXPECT_EQ(probed["width"], 960);
  EXPECT_EQ(probed["height"], 540);
  // Comparing the reel with the sum of both segment lengths catches a segment that was dropped or
  // joined twice.
  EXPECT_NEAR(probed["duration"].get<double>(), first + shots[1]["preview_seconds"].get<double>(), 0.1);
  EXPECT_EQ(std::distance(fs::directory_iterator(media_.data() / "exports"), fs::directory_iterator()), 1);
}

// The sheet as a browser prints it: headless Chromium to PDF, then poppler's tools read the
// pages back. Every card lands whole on one page, with its title in the text and its still
// among the page's images.
TEST_F(ReviewExport, ContactSheetPrintsEveryCardWholeOnAPage) {
  fs::path chromium = platform::find_on_path("chromium");
  // A machine without these tools skips the test instead of failing it. pdftotext stands in for
  // the rest of poppler's tools here, pdfinfo and pdfimages included.
  if (chromium.empty() || platform::find_on_path("pdftotext").empty())
    GTEST_SKIP() << "needs chromium and poppler-utils (scripts/bootstrap installs both)";
  using platform::run_process;
  constexpr int STILLS = 16;
  fs::path work = media_.root() / "print";
  fs::create_directories(work);
  // Different stills, so that the PDF cannot share one image between cards.
  ASSERT_TRUE(run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                           "testsrc2=size=320x180:rate=16", "-frames:v", std::to_string(STILLS), "-q:v", "5",
                           (work / "still%02d.jpg").string()},
                          std::chrono::seconds(60))
                  .succeeded());
  {
    auto db = catalogue_->connect();
    for (int i = 1; i <= STILLS; ++i) {
      // Ids 101 to 116 stay clear of the fixture's clips 1 and 2. Padding matches the %02d in the
      // still names, so 7 becomes "07" in both. It also keeps titles from containing each other,
      // as "Harbour shot 1" would be found inside "Harbour shot 10".
      std::string id = rwtest::clip_id(100 + i), n = (i < 10 ? "0" : "") + std::to_string(i);
      rwtest::insert_clip(db, {.id = id, .relative_path = "day3/a-rather-long-folder-name-for-wrapping/clip" + n + ".mp4",
                               .ai = Json{{"title", "Harbour shot " + n}, {"description", "d"}, {"keywords", Json::array()}}.dump()});
      db.run("INSERT INTO list_clips(list_id, clip_id, added) VALUES(?, ?, 1)", list_, id);
      fs::create_directories(media_.data() / "cache" / (id + "0000"));
      fs::copy_file(work / ("still" + n + ".jpg"), media_.data() / "cache" / (id + "0000") / "frame-2.jpg");
    }
  }
  Json clips = catalogue_->review_members(list_, review::PLAIN_LIMIT);
  // The 16 new clips join the two from SetUp, which have no still in this test. The sheet
  // therefore has 18 cards but only 16 pictures, the number the PDF's images are compared with.
  ASSERT_EQ(clips.size(), STILLS + 2u);
  write_file(work / "contact-sheet.html", catalogue_->contact_sheet(clips));
  fs::path pdf = work / "sheet.pdf";
  // The profile folder in the workspace keeps this run apart from the user's own Chromium. The
  // browser's header and footer are turned off because they would add text of their own, the page
  // title among it, to what pdftotext reads back.
  auto printed = run_process({chromium.string(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                              "--user-data-dir=" + (work / "profile").string(), "--no-pdf-header-footer",
                              "--print-to-pdf=" + pdf.string(), "file://" + (work / "contact-sheet.html").string()},
                             std::chrono::seconds(120));
  ASSERT_TRUE(printed.succeeded() && fs::exists(pdf)) << printed.err;

  auto pdf_info = run_process({"pdfinfo", pdf.string()}, std::chrono::seconds(30)).out;
  auto at = pdf_info.find("Pages:");
  ASSERT_NE(at, std::string::npos) << pdf_info;
  // The 6 is the length of "Pages:". std::stoi skips the spaces that follow and stops after the
  // digits, so the rest of the output does no harm.
  int pages = std::stoi(pdf_info.substr(at + 6));
  // 18 cards in rows of three: at least one row on each page, and more than one page's worth.
  EXPECT_GE(pages, 2);
  EXPECT_LE(pages, 6);

  std::vector<std::string> cards;  // what must be on one page together: title and file line
  for (const Json& clip : clips) cards.push_back(clip["title"].get<std::string>());
  // Holds the page on which each title was found. A title that is already present has been printed
  // twice, the final size shows whether every card turned up, and the highest page shows whether
  // the last one holds a card.
  std::map<std::string, int> page_of;
  // Summed over the pages. If pdfimages printed nothing, its line count minus two would be -2, so
  // each page's share is held at 0 or more.
  int images = 0;
  for (int page = 1; page <= pages; ++page) {
    std::string p = std::to_string(page);
    std::string text = run_process({"pdftotext", "-layout", "-f", p, "-l", p, pdf.string(), "-"}, std::chrono::seconds(30)).out;
    std::string list = run_process({"pdfimages", "-list", "-f", p, "-l", p, pdf.string()}, std::chrono::seconds(30)).out;
    // Two heading lines, then one line per image.
    images += std::max<int>(0, static_cast<int>(std::count(list.begin(), list.end(), '\n')) - 2);
    for (std::size_t i = 0; i < clips.size(); ++i) {
      const std::string& title = cards[i];
      // The separator ties the match to the card's file line, such as "clip1.mp4 · 3.00 seconds".
      // The bare file name could also be found in the source path.
      std::string file = clips[i]["filename"].get<std::string>() + " · ";
      bool has_title = text.find(title) != std::string::npos, has_file = text.find(file) != std::string::npos;
      // Both being absent is normal and means the card is on another page. Only one of them being
      // present shows that a page break cut the card.
      EXPECT_EQ(has_title, has_file) << title << " is split across pages at page " << page;
      if (has_title) {
        EXPECT_FALSE(page_of.count(title)) << title << " printed twice";
        page_of[title] = page;
      }
    }
    if (page == 1) EXPECT_NE(text.find("ReelWright contact sheet"), std::string::npos);
  }
  EXPECT_EQ(page_of.size(), clips.size());  // every title is in the PDF's text
  EXPECT_EQ(images, STILLS);
  // The last page holds cards: no page is printed empty.
  int last = 0;
  for (const auto& [title, page] : page_of) last = std::max(last, page);
  EXPECT_EQ(last, pages);
}

TEST_F(ReviewExport, RefusedListsLeaveNoPackage) {
  // A list without clips and an id that belongs to no list are refused with different messages, so
  // an existing list is never reported as gone.
  std::string empty = catalogue_->save_list("Nothing yet")["id"].get<std::string>();
  EXPECT_EQ(error_of([&] { catalogue_->create_review(empty, false, progress_); }), "This list is empty");
  EXPECT_EQ(error_of([&] { catalogue_->create_review(std::string(32, 'f'), false, progress_); }),
            "This list no longer exists");
  // The limit counts the list's clips: 201 are too many for a reel, not for a sheet.
  {
    auto db = catalogue_->connect();
    // Counting starts at 3 because SetUp has already listed clips 1 and 2. The loop adds 199 more,
    // which makes 201, one above the reel's limit of 200.
    for (int i = 3; i <= 201; ++i) {
      rwtest::insert_clip(db, {.id = rwtest::clip_id(i), .relative_path = "day2/c" + std::to_string(i) + ".mp4"});
      db.run("INSERT INTO list_clips(list_id, clip_id, added) VALUES(?, ?, 1)", list_, rwtest::clip_id(i));
    }
  }
  EXPECT_EQ(error_of([&] { catalogue_->create_review(list_, true, progress_); }),
            "Choose a list with at most 200 clips for this review export");
  EXPECT_EQ(catalogue_->review_members(list_, review::PLAIN_LIMIT).size(), 201u);
  // Either state will do: a refusal may come before the exports folder exists or after, as long as
  // nothing is left in it.
  EXPECT_TRUE(!fs::exists(media_.data() / "exports") || fs::is_empty(media_.data() / "exports"));
}

}  // namespace
}  // namespace reelwright
