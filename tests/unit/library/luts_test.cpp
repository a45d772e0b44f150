// The LUT library on a real catalogue: .cube normalisation, uploads, the shipped LUTs and the
// per-clip choice with its journal.

#include "reelwright/library/luts.hpp"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "clip_rows.hpp"
#include "error_of.hpp"
#include "file_server.hpp"
#include "footage.hpp"
#include "platform/process.hpp"
#include "reelwright/storage/media.hpp"
#include "harness.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/catalog.hpp"

namespace reelwright {
namespace {

namespace fs = std::filesystem;
using rwtest::clip_id;
using rwtest::error_of;
using rwtest::insert_clip;
using rwtest::TempDir;

// The shipped LUTs, named by the id an upload of them would get.
const std::string TEAL_ORANGE = "650f8f26c0b7a114beee306151133227";
// Both ids are compared with the shipped files by ShippedLutsNormaliseAndAreNamedByTheirUploadId.
// If a shipped file's normalised text changes, its file name and the constant here have to change
// with it.
const std::string CINEMATIC = "80b50ffdbb3ef8660e8b8b2c34b10ab1";

// A size-2 LUT whose samples are the identity, with `extra` lines before them.
std::string cube2(const std::string& extra = "", const std::string& sample = "1 1 1") {
  // The seven fixed rows and `sample` make the 2 × 2 × 2 = 8 samples a size-2 LUT needs, with red
  // changing fastest. A test can spoil one row through `sample` and still have the right count.
  // `extra` must end with a line break, or it would run into the first sample.
  return "LUT_3D_SIZE 2\n" + extra + "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n" + sample + "\n";
}

// The cases pin where the notation switches: 0.0001 and 1e15 are written out, while 0.00001 and
// 1e16 get an exponent of at least two digits. Whole numbers keep ".0", and negative zero keeps
// its sign.
TEST(Cube, ShortestDecimalText) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0.0, "0.0"},        {-0.0, "-0.0"},     {1.0, "1.0"},          {0.5, "0.5"},
               {100.0, "100.0"},    {0.0001, "0.0001"}, {0.00001, "1e-05"},    {1e16, "1e+16"},
               {1e15, "1000000000000000.0"}, {12345678901234567.0, "1.2345678901234568e+16"},
               {0.1, "0.1"},        {-2.5e-7, "-2.5e-07"}, {123.456, "123.456"}, {1e100, "1e+100"}};
  // The comparison is on the text, not the number: as doubles, 0.0 and -0.0 are equal and a wrong
  // sign would pass. 12345678901234567 has no exact double, so its text ends in 8, from the
  // nearest one.
  for (const auto& c : cases) EXPECT_EQ(luts::shortest_decimal(c.value), c.text) << c.value;
}

TEST(Cube, NormalisesTitleCommentsLineEndsAndBom) {
  // The input mixes CRLF, a lone CR and LF, and separates two values with a tab. The \xBF escape
  // ends before TITLE because T is not a hexadecimal digit.
  std::string text = "\xEF\xBB\xBFTITLE \"Look\"\r\n# a comment\r\nLUT_3D_SIZE 2\r\n"
                     "0 0 0  # black\r\n1 0 0\r0 1 0\n1\t1 0\r\n0 0 1\n1 0 1\n0 1 1\n1 1 0.00001\n";
  // The domain lines appear although the input has none, filled with the defaults 0 and 1. Title
  // and comments are dropped, so files that differ in nothing else give the same text, which is
  // what makes two uploads share an id. The row order stays as it was, since a sample's position
  // is its meaning.
  EXPECT_EQ(luts::normalize_cube(Json(text)),
            "LUT_3D_SIZE 2\nDOMAIN_MIN 0.0 0.0 0.0\nDOMAIN_MAX 1.0 1.0 1.0\n"
            "0.0 0.0 0.0\n1.0 0.0 0.0\n0.0 1.0 0.0\n1.0 1.0 0.0\n0.0 0.0 1.0\n1.0 0.0 1.0\n0.0 1.0 1.0\n"
            "1.0 1.0 1e-05\n");
  // Bounds: an input range sets all three channels; later lines override earlier ones.
  std::string ranged = luts::normalize_cube(Json(cube2("DOMAIN_MIN 0 0 0.5\nLUT_3D_INPUT_RANGE 0 4095\n")));
  // The header is cut off at the first sample. The search includes the start of the second row,
  // because "0.0 0.0 0.0\n" alone would already match the end of the DOMAIN_MIN line. The blue
  // minimum of 0.5 is gone: the later input range put 0 in its place.
  EXPECT_EQ(ranged.substr(0, ranged.find("0.0 0.0 0.0\n1.0")),
            "LUT_3D_SIZE 2\nDOMAIN_MIN 0.0 0.0 0.0\nDOMAIN_MAX 4095.0 4095.0 4095.0\n");
  EXPECT_NE(luts::normalize_cube(Json(cube2("DOMAIN_MAX 2 1 1\n"))).find("DOMAIN_MAX 2.0 1.0 1.0\n"),
            std::string::npos);
}

TEST(Cube, RefusesWhatIsNotABoundedThreeDimensionalLut) {
  // A size-3 LUT needs 27 samples, so 26 rows are one short. That can be known only at the end of
  // the text.
  std::string size3_short = "LUT_3D_SIZE 3\n";
  for (int i = 0; i < 26; ++i) size3_short += "0 0 0\n";
  // 33 × 33 × 33 is 35937, so 35938 rows are one more than the largest supported size can hold.
  std::string too_many = "LUT_3D_SIZE 33\n";
  for (int i = 0; i < 35938; ++i) too_many += "0 0 0\n";
  // Each case breaks one rule. A repeated size line is refused even if it names the same size.
  // DOMAIN_MIN 0 1 0 is refused because the green minimum then equals the default maximum of 1,
  // which leaves that channel no range. A word among the samples counts as an unsupported format,
  // but nan and -inf count as bad samples.
  struct Case {
    // Held as Json so that a value which is not text, such as 42, can be passed too.
    Json text;
    const char* error;
  } cases[] = {
      {Json(42), "Choose a .cube LUT smaller than 4 MB (up to 33 × 33 × 33)"},
      {Json(std::string(4000001, ' ')), "Choose a .cube LUT smaller than 4 MB (up to 33 × 33 × 33)"},
      {Json("LUT_3D_SIZE 34\n"), "Supported 3D LUT sizes are 2–33"},
      {Json("LUT_3D_SIZE 1\n"), "Supported 3D LUT sizes are 2–33"},
      {Json("LUT_3D_SIZE 2.5\n"), "Invalid LUT size"},
      {Json("LUT_3D_SIZE 2 2\n"), "Invalid LUT size"},
      {Json(cube2("LUT_3D_SIZE 2\n")), "Invalid LUT size"},
      {Json(cube2("DOMAIN_MIN 0 0\n")), "Invalid LUT domain"},
      {Json(cube2("DOMAIN_MAX 1 1 inf\n")), "Invalid LUT domain"},
      {Json(cube2("LUT_3D_INPUT_RANGE 0 x\n")), "Invalid LUT input range"},
      {Json("LUT_1D_SIZE 2\n0 0 0\n1 1 1\n"), "Only standard 3D .cube LUTs are supported"},
      {Json(cube2("", "1 1 one")), "Only standard 3D .cube LUTs are supported"},
      {Json(cube2("", "1 1 101")), "Invalid LUT sample"},
      {Json(cube2("", "1 1")), "Invalid LUT sample"},
      {Json(cube2("", "1 nan 1")), "Invalid LUT sample"},
      {Json(cube2("", "1 -inf 1")), "Invalid LUT sample"},
      {Json(too_many), "LUT has too many samples"},
      {Json(size3_short), "LUT size, sample count or input domain is invalid"},
      {Json("0 0 0\n"), "LUT size, sample count or input domain is invalid"},
      {Json(cube2("DOMAIN_MIN 0 1 0\n")), "LUT size, sample count or input domain is invalid"},
  };
  // The dump is cut to 60 characters because some inputs run to hundreds of thousands of
  // characters or more.
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { luts::normalize_cube(c.text); }), c.error) << c.text.dump().substr(0, 60);
}


// Gives each test a new catalogue in its own temporary folder, with one video clip (1), one still
// image (2) and the LUTs shipped in the source tree. Tests that need other shipped files call
// set_builtin_lut_folder again with a folder of their own.
class LutLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogue.set_builtin_lut_folder(fs::path(REELWRIGHT_TEST_SOURCE_DIR) / "packaging" / "preview-luts");
    auto db = catalogue.connect();
    insert_clip(db, {.id = clip_id(1), .relative_path = "day1/a.mp4"});
    insert_clip(db, {.id = clip_id(2), .relative_path = "day1/b.jpg"});
  }
  // Returns the pair [preview_lut, preview_lut_manual], so one comparison covers both the choice
  // and whether it was made by hand. The row is used without a check, so clip n must exist.
  Json clip_lut(int n) {
    auto row = catalogue.connect().one("SELECT preview_lut, preview_lut_manual FROM clips WHERE id=?", clip_id(n));
    return Json{(*row)[0].text(), (*row)[1].integer()};
  }

  // Declared before the catalogue, because its path is needed to construct the catalogue.
  // Destruction runs the other way, so the catalogue goes first.
  TempDir dir;
  Catalogue catalogue{dir / "data"};
};

// The samples decide a LUT's identity, not its name, title or comments. A second upload of the
// same samples answers with the name just given, trimmed, but the stored row keeps the first name.
TEST_F(LutLibrary, UploadsStoreOneNormalisedFileAndRowPerLut) {
  Json first = catalogue.upload_lut("Day look", cube2());
  Json again = catalogue.upload_lut("  Other name ", cube2("TITLE \"x\"\n# same samples\n"));
  EXPECT_EQ(first["id"], again["id"]);
  EXPECT_EQ(again["name"], "Other name");
  std::string id = first["id"];
  EXPECT_EQ(id.size(), 32u);
  fs::path file = dir / "data" / "luts" / (id + ".cube");
  std::ifstream in(file);
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stored, luts::normalize_cube(Json(cube2())));
  // Counts whatever is in the folder, so a second copy or a temporary file left behind would fail
  // here as well.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  Json list = catalogue.luts();
  ASSERT_EQ(list.size(), 3u);  // two shipped, then the upload under its first name
  EXPECT_EQ(list[0], (Json{{"id", TEAL_ORANGE}, {"name", "Teal and orange"}}));
  EXPECT_EQ(list[2], (Json{{"id", id}, {"name", "Day look"}}));
  // Shipped LUTs resolve to the built-in folder and uploaded ones to the data folder; neither is
  // copied into the other.
  EXPECT_EQ(catalogue.lut_path(CINEMATIC), fs::path(REELWRIGHT_TEST_SOURCE_DIR) / "packaging/preview-luts" / (CINEMATIC + ".cube"));
  EXPECT_EQ(catalogue.lut_path(id), file);
  EXPECT_EQ(error_of([&] { catalogue.lut_path("missing"); }), "LUT not found");

  // Refusals store nothing.
  EXPECT_EQ(error_of([&] { catalogue.upload_lut(" ", cube2("", "0 0 0.5")); }),
            "Use a list name of 1–80 characters, without line breaks");
  // The blank name above came with samples not stored before (its last row is 0 0 0.5), so
  // anything kept by mistake would raise the counts below. Here the name is fine and the cube is
  // at fault.
  EXPECT_EQ(error_of([&] { catalogue.upload_lut("Bad", "LUT_3D_SIZE 40\n"); }), "Supported 3D LUT sizes are 2–33");
  EXPECT_EQ(catalogue.luts().size(), 3u);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

// Three states must stay apart: an id with flag 1 is a chosen LUT, "" with flag 1 is a deliberate
// choice of none, and "" with flag 0 is no choice at all, set by null.
TEST_F(LutLibrary, ClipChoiceIsManualUnlessNullAndIsJournalled) {
  catalogue.set_lut(clip_id(1), CINEMATIC);
  EXPECT_EQ(clip_lut(1), (Json{CINEMATIC, 1}));
  EXPECT_EQ(catalogue.preview_path(catalogue.clip(clip_id(1))).filename(), "preview-" + CINEMATIC + ".mp4");
  EXPECT_EQ(catalogue.history()[0]["label"], "Change preview LUT");
  catalogue.set_lut(clip_id(1), "");
  EXPECT_EQ(clip_lut(1), (Json{"", 1}));
  catalogue.set_lut(clip_id(1), nullptr);
  EXPECT_EQ(clip_lut(1), (Json{"", 0}));
  // The newest change comes first in the history, so this undoes the null choice. The LUT is ""
  // before and after; the flag going from 0 back to 1 is what shows the undo worked.
  catalogue.undo(catalogue.history()[0]["id"]);
  EXPECT_EQ(clip_lut(1), (Json{"", 1}));

  // Clip 2 is a still image, 7 is not text, "nope" is an unknown LUT, and clip 9 was never
  // inserted.
  struct Case {
    std::string clip;
    Json lut;
    const char* error;
  } cases[] = {{clip_id(2), CINEMATIC, "Preview LUTs are for video clips"},
               {clip_id(1), 7, "Choose a preview LUT"},
               {clip_id(1), "nope", "LUT not found"},
               {clip_id(9), CINEMATIC, "Clip not found"}};
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { catalogue.set_lut(c.clip, c.lut); }), c.error) << c.lut;
  // None of the refusals touched the state the undo had restored.
  EXPECT_EQ(clip_lut(1), (Json{"", 1}));
}

// Gives the digest as 64 lower-case hexadecimal characters, the form that LUT ids are cut from and
// that the preset manifest uses.
std::string sha256(const std::string& data) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  std::string out;
  // Two digits and the closing NUL. An unsigned char is never negative when passed on, so %02x
  // cannot print more than two digits.
  char hex[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

// A shipped LUT is named by the id its upload would get, so its id can name a preview file
// ("preview-<id>.mp4" allows only such ids) and uploading it again adds nothing.
TEST(Cube, ShippedLutsNormaliseAndAreNamedByTheirUploadId) {
  fs::path folder = fs::path(REELWRIGHT_TEST_SOURCE_DIR) / "packaging" / "preview-luts";
  for (const std::string& id : {TEAL_ORANGE, CINEMATIC}) {
    std::ifstream in(folder / (id + ".cube"));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::string normal = luts::normalize_cube(Json(text));
    EXPECT_EQ(normal.rfind("LUT_3D_SIZE 16\n", 0), 0u) << id;
    // Three header lines and 16 × 16 × 16 = 4096 samples make 4099 line breaks.
    EXPECT_EQ(std::count(normal.begin(), normal.end(), '\n'), 3 + 16 * 16 * 16) << id;
    // The id is the first 32 of the digest's 64 characters. It is taken over the normalised text,
    // not over the bytes of the file as it lies in the folder.
    EXPECT_EQ(sha256(normal).substr(0, 32), id);
  }
}

// A ZIP archive in memory holding the given members.
std::string zip(const std::vector<std::pair<std::string, std::string>>& members) {
  // The archive must fit into this fixed 8 MiB. The largest member used here has 4000001 bytes, so
  // it would fit even without compression.
  std::vector<char> buffer(8 << 20);
  // libarchive keeps a pointer to this and updates it as it writes, so it must live until the
  // archive is closed.
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& [name, content] : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // The header is written before the content, so the size has to be known and set here.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes the ZIP's central directory. `used` is complete only after this, so the result
  // is built afterwards.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// Serves small archives from a local server and describes them in a manifest, with one thing wrong
// in each bad entry. The refusals run first, so that the folder can be checked for leftovers
// before the good downloads fill it.
TEST_F(LutLibrary, PresetDownloadsAreVerifiedBeforeAnythingIsKept) {
  TempDir assets;
  catalogue.set_builtin_lut_folder(assets.path());
  testing::FileServer server;
  const std::string MINI(32, 'a'), PLAIN(32, 'b');
  // The byte order mark and title make the downloaded bytes differ from the normalised text.
  // cube_sha256 is taken over these raw bytes, whereas the file stored later holds the normalised
  // form.
  std::string cube = "\xEF\xBB\xBF" + cube2("TITLE \"Mini\"\r\n");
  std::string big(4000001, '0');
  std::string archive = zip({{"readme.txt", "hi"}, {"LUTs/Mini 4 Pro D-Log M.cube", cube}});
  std::string huge = zip({{"big.cube", big}});
  server.serve("/mini.zip", {.content = archive});
  server.serve("/plain.cube", {.content = cube});
  server.serve("/huge.zip", {.content = huge});
  // Builds one manifest entry. `body` is what the manifest promises and `path` is where the server
  // sends its content from, so the two can be made to disagree. `member` names the file inside an
  // archive and is left out for a plain .cube.
  auto preset = [&](const std::string& id, const std::string& name, const std::string& path,
                    const std::string& body, const Json& member, const std::string& cube_digest) {
    Json p = {{"id", id},          {"name", name},       {"bytes", body.size()}, {"url", server.url(path)},
              {"sha256", sha256(body)}, {"cube_sha256", cube_digest}};
    if (!member.is_null()) p["member"] = member;
    return p;
  };
  // "Changed" promises one more byte than the server sends, so the download itself does not match.
  // "Tampered" downloads correctly but has a wrong cube digest. "Huge" has correct digests, which
  // leaves its unpacked size as the reason for refusal. Seven entries less the one without digests
  // and the one whose id is not hexadecimal leave five on offer.
  Json list = Json::array({
      preset(MINI, "DJI Mini 4 Pro D-Log M", "/mini.zip", archive, "LUTs/Mini 4 Pro D-Log M.cube",
             sha256(cube)),
      preset(PLAIN, "Plain cube", "/plain.cube", cube, nullptr, sha256(cube)),
      preset(std::string(32, 'c'), "Changed", "/plain.cube", cube + " ", nullptr, sha256(cube)),
      preset(std::string(32, 'd'), "Tampered", "/plain.cube", cube, nullptr, std::string(64, 'a')),
      preset(std::string(32, 'e'), "Huge", "/huge.zip", huge, "big.cube", sha256(big)),
      Json{{"id", std::string(32, 'f')}, {"name", "No digest"}, {"bytes", 3}, {"url", server.url("/x")}},
      preset("not-hex", "Id not stored as uploads are", "/plain.cube", cube, nullptr, sha256(cube)),
  });
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the catalogue reads it.
  std::ofstream(assets.path() / "dji-downloads.json") << list.dump();

  EXPECT_EQ(catalogue.lut_downloads().size(), 5u);  // the entry without digests is left out
  EXPECT_EQ(catalogue.lut_downloads()[0],
            (Json{{"id", MINI}, {"name", "DJI Mini 4 Pro D-Log M"}, {"bytes", archive.size()}}));

  struct Case {
    Json preset;
    const char* error;
  } cases[] = {{std::string(32, 'c'), "The manufacturer download changed. Import the current .cube file manually."},
               {std::string(32, 'd'), "The manufacturer LUT did not pass verification"},
               {std::string(32, 'e'), "The manufacturer LUT is too large"},
               {"nothing", "Choose an available DJI preset"},
               {std::string(32, 'f'), "Choose an available DJI preset"},
               {"not-hex", "Choose an available DJI preset"}};
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { catalogue.download_dji_lut(c.preset); }), c.error) << c.preset;
  // A folder never created and a folder left empty both pass: what counts is that no failed
  // download left a file.
  EXPECT_FALSE(fs::exists(catalogue.lut_folder()) && !fs::is_empty(catalogue.lut_folder()));

  // Without an id: the first Mini 4 Pro preset, taken from its archive member.
  EXPECT_EQ(catalogue.download_dji_lut(), (Json{{"id", MINI}, {"name", "DJI Mini 4 Pro D-Log M"}}));
  std::ifstream in(catalogue.lut_folder() / (MINI + ".cube"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), luts::normalize_cube(Json(cube2())));
  std::ifstream source(catalogue.lut_folder() / (MINI + ".source.txt"));
  std::string note((std::istreambuf_iterator<char>(source)), {});
  // rfind with position 0 matches at the start only, so the note may go on after these lines. The
  // digest in it is that of the archive, not of the cube inside.
  EXPECT_EQ(note.rfind("Official DJI LUT downloaded for local use.\nDJI Mini 4 Pro D-Log M\n" + server.url("/mini.zip") +
                           "\nSHA-256: " + sha256(archive) + "\n",
                       0),
            0u)
      << note;
  EXPECT_EQ(catalogue.download_dji_lut(PLAIN)["name"], "Plain cube");
  // Five presets less the two now installed leave the three that failed.
  EXPECT_EQ(catalogue.lut_downloads().size(), 3u);
  // The assets folder has no manifest of shipped LUTs, so the list holds just the two downloads.
  EXPECT_EQ(catalogue.luts().size(), 2u);
  // Installed and present: answered without fetching again.
  server.serve("/mini.zip", {.status = 500});
  EXPECT_EQ(catalogue.download_dji_lut(MINI)["id"], MINI);
}

// The clip's chosen LUT grades its playback preview, which gets its own file name.
TEST(LutPreview, ClipPreviewIsRenderedThroughItsLut) {
  testing::MediaWorkspace ws;
  Catalogue catalogue{ws.data()};
  fs::path source = testing::footage(testing::Footage::H264Mp4);
  auto [key, facts] = media::fingerprint(source);
  {
    auto db = catalogue.connect();
    insert_clip(db, {.id = clip_id(1), .relative_path = "day1/a.mp4"});
    // Points the row at real footage and stores the key and probed metadata that belong to it, in
    // place of the scan that would otherwise fill them in.
    db.run("UPDATE clips SET path=?, source_key=?, metadata=? WHERE id=?", source.string(), key,
           dump_compact(media::probe(source)), clip_id(1));
  }
  // This LUT gives the same blue for any input, so the colour of the footage does not matter to
  // the result.
  Json blue = catalogue.upload_lut("Blue", testing::constant_cube_lut(0, 0, 1));
  catalogue.set_lut(clip_id(1), blue["id"]);
  fs::path preview = catalogue.preview(clip_id(1));
  EXPECT_EQ(preview.filename(), "preview-" + blue["id"].get<std::string>() + ".mp4");
  // Shrinks the first frame to a single RGB pixel on standard output, so its average colour
  // arrives as three bytes.
  auto r = platform::run_process({testing::MediaWorkspace::system_tool("ffmpeg").string(), "-v", "error", "-i",
                                  preview.string(), "-frames:v", "1", "-vf", "scale=1:1", "-f", "rawvideo",
                                  "-pix_fmt", "rgb24", "-"},
                                 std::chrono::seconds(30));
  ASSERT_EQ(r.out.size(), 3u);
  // The bounds leave room for what lossy video encoding does to pure blue. The casts matter where
  // char is signed: a blue of 255 would read as -1 and fail the comparison.
  EXPECT_LT(static_cast<unsigned char>(r.out[0]), 40);
  EXPECT_GT(static_cast<unsigned char>(r.out[2]), 200);
}


// The shipped manifest is parsed once per version of the file: a manifest written in place
// (same size) or replaced behind the catalogue's back shows at the next call, and the
// version the state view is kept by moves with it (or is unknown while a change could
// still share the file's times).
TEST_F(LutLibrary, ShippedManifestWrittenBehindTheCatalogueShowsAtTheNextCall) {
  using namespace std::chrono_literals;
  TempDir assets;
  catalogue.set_builtin_lut_folder(assets.path());
  const fs::path file = assets / "manifest.json";
  // The names used below, "First", "Other" and "Third", all have five letters, so each manifest
  // has the same length and the size cannot give a change away.
  auto manifest = [](const std::string& name) {
    return Json::array({Json{{"file", "a.cube"}, {"name", name}}}).dump();
  };
  auto names = [&] {
    Json out = Json::array();
    for (const auto& lut : catalogue.luts()) out.push_back(lut["name"]);
    return out;
  };
  rwtest::write_file(file, manifest("First"));
  EXPECT_EQ(names(), Json::array({"First"}));
  // No version is given yet: another write could still carry the same file times, and a version
  // handed out now would not show it.
  EXPECT_FALSE(catalogue.shipped_lut_files_version()) << "written this second";
  // Waits past the second in which the file was written, after which its times can stand for its
  // content.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(names(), Json::array({"First"}));
  auto settled = catalogue.shipped_lut_files_version();
  ASSERT_TRUE(settled);
  EXPECT_EQ(catalogue.shipped_lut_files_version(), settled);

  {
    // Opening for both reading and writing does not truncate, so the same file is overwritten byte
    // for byte and keeps its size.
    std::fstream in_place(file, std::ios::in | std::ios::out | std::ios::binary);
    in_place << manifest("Other");
  }
  EXPECT_EQ(names(), Json::array({"Other"})) << "written in place, same size";
  // Holds both for a new version and for an unknown one, since an empty value differs from a
  // settled one.
  EXPECT_NE(catalogue.shipped_lut_files_version(), settled);
  // The rename puts a different file under the old name, the other way a manifest can change.
  rwtest::write_file(assets / "next.json", manifest("Third"));
  fs::rename(assets / "next.json", file);
  EXPECT_EQ(names(), Json::array({"Third"})) << "replaced";
  fs::remove(file);
  EXPECT_EQ(names(), Json::array()) << "removed";
  // A missing manifest has a version at once, without the wait a newly written one needs.
  auto removed = catalogue.shipped_lut_files_version();
  ASSERT_TRUE(removed);
  EXPECT_NE(removed, settled);
}

}  // namespace
}  // namespace reelwright
