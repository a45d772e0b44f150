// Camera identification: names from tags, Sony sidecars and ExifTool tags, with real files
// from real cameras where the behaviour depends on what a maker writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "clip_rows.hpp"
#include "error_of.hpp"
#include "footage.hpp"
#include "reelwright/base/text.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/storage/media.hpp"
#include "reelwright/storage/camera.hpp"
#include "reelwright/storage/exif_reader.hpp"
#include "reelwright/store/clips.hpp"
#include "reelwright/store/filters.hpp"

namespace reelwright {
namespace {

namespace fs = std::filesystem;
using testing::MediaWorkspace;
using testing::TempFolder;

// Keeps the order of the evidence, so comparisons with the result also check which source was
// found first.
std::vector<std::string> sources(const Json& evidence) {
  std::vector<std::string> out;
  for (const auto& e : evidence) out.push_back(e["source"].get<std::string>());
  return out;
}

TEST(CameraNames, CanonicalNamesAndCleanedValues) {
  struct Case {
    const char* make;
    const char* model;
    const char* name;
  };
  // The rows cover a make repeated in the model, which is not doubled, a long company name
  // shortened to its brand, a missing make implied by the model, and stray whitespace. With both
  // values empty the name is empty too, not a placeholder.
  const Case cases[] = {
      {"SONY", "ILME-FX6V", "Sony FX6"},
      {"", "PXW-FS7M2", "Sony FS7 II"},
      {"", "fx3", "Sony fx3"},  // a short Sony model implies the make; its own spelling stays
      {"Canon", "Canon EOS R5", "Canon EOS R5"},
      {"DJI", "", "DJI"},
      {"Blackmagic Design", "Pocket Cinema Camera 6K", "Blackmagic Pocket Cinema Camera 6K"},
      {"NIKON CORPORATION", "NIKON D2H", "NIKON D2H"},
      {"Hasselblad", "X2D", "Hasselblad X2D"},  // not a known brand: the make as it is
      {"  Apple \n", " iPhone\t 5 ", "Apple iPhone 5"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.make) + " / " + c.model);
    EXPECT_EQ(camera::canonical(c.make, c.model), c.name);
  }
  // Tag values may arrive as other JSON types: a number becomes its text and null becomes an empty
  // string.
  EXPECT_EQ(camera::clean(Json(42)), "42");
  EXPECT_EQ(camera::clean(Json()), "");
  // The input has 202 characters and is cut to 160, the same limit that set_camera puts on a name
  // typed by the user.
  EXPECT_EQ(text::length(camera::clean(Json(std::string(200, 'x') + " y"))), 160u);
  // With the dots removed, differently punctuated spellings of a key can be compared as one.
  EXPECT_EQ(camera::normalise_key("com.apple.quicktime.model"), "comapplequicktimemodel");
}

// Builds one stream entry in the layout of ffprobe's JSON output, where codec_type decides whether
// its tags may name a camera.
Json stream(int index, const char* type, Json tags) {
  return {{"index", index}, {"codec_type", type}, {"tags", std::move(tags)}};
}

TEST(CameraEvidence, TagsOfContainerAndStreamsGiveStatusCameraAndSource) {
  struct Case {
    const char* what;
    Json output;
    const char* status;
    const char* camera;
    const char* source;
    std::vector<std::string> evidence_sources;
  };
  // A conflict leaves camera and source empty but keeps both pieces of evidence, so the
  // disagreement stays visible. Two tags that lead to the same camera are no conflict: the second
  // one adds evidence and the status stays "reported".
  const Case cases[] = {
      {"make and model in the container",
       {{"format", {{"tags", {{"make", "SONY"}, {"model", "ILME-FX6V"}}}}}},
       "reported", "Sony FX6", "Embedded metadata", {"Container \u00b7 model"}},
      {"two different models",
       {{"format", {{"tags", {{"model", "ILME-FX3"}}}}},
        {"streams", {stream(0, "video", {{"model", "ILME-FX6"}})}}},
       "conflict", "", "", {"Container \u00b7 model", "Video stream 0 \u00b7 model"}},
      {"the same camera twice is one camera",
       {{"format", {{"tags", {{"com.apple.quicktime.make", "Apple"}, {"com.apple.quicktime.model", "iPhone 5"},
                              {"model", "iPhone 5"}}}}}},
       "reported", "Apple iPhone 5", "Embedded metadata",
       {"Container \u00b7 com.apple.quicktime.model", "Container \u00b7 model"}},
      {"a drone encoder alone is only a suggestion",
       {{"format", {{"tags", {{"encoder", "DJI Mini4Pro"}}}}}},
       "suggested", "", "", {"Container \u00b7 encoder hint"}},
      {"audio stream tags name nothing",
       {{"streams", {stream(0, "audio", {{"model", "Zoom H5"}})}}}, "unknown", "", "", {}},
      {"a non-drone encoder and empty models name nothing",
       {{"format", {{"tags", {{"encoder", "Lavf59.27.100"}, {"model", "  "}}}}}}, "unknown", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Called without a path, so there is no sidecar to look for and the result rests on the tags
    // given.
    Json fields = camera::identify(c.output);
    EXPECT_EQ(fields["camera_status"], c.status);
    EXPECT_EQ(fields["camera"], c.camera);
    EXPECT_EQ(fields["camera_source"], c.source);
    EXPECT_EQ(sources(fields["camera_evidence"]), c.evidence_sources);
    // This differs from "read" and "deferred": no ExifTool reading was asked for.
    EXPECT_EQ(fields["camera_extended_reader"], "not_requested");
    EXPECT_EQ(fields["camera_metadata_version"], 3);
  }

  // The make is never taken from another group.
  Json split = camera::embedded({{"format", {{"tags", {{"make", "Canon"}}}}},
                                 {"streams", {stream(1, "video", {{"model", "EOS C70"}})}}});
  // The container holds a make and stream 1 a model. Joining them could name a camera that does
  // not exist, so the one item has an empty make and the bare model as its name.
  ASSERT_EQ(split.size(), 1u);
  EXPECT_EQ(split[0]["make"], "");
  EXPECT_EQ(split[0]["camera"], "EOS C70");
  EXPECT_EQ(split[0]["source"], "Video stream 1 \u00b7 model");
  // The upper-case key is found as well, so tag names are matched without regard to case.
  Json hint = camera::embedded({{"format", {{"tags", {{"ENCODER", "DJI Avata2"}}}}}});
  ASSERT_EQ(hint.size(), 1u);
  // A hint has no make field at all, unlike the item above, whose make is present but empty.
  EXPECT_FALSE(hint[0].contains("make"));
  EXPECT_EQ(hint[0]["camera"], "DJI Avata2");
}

// The issue a new user met: an iPhone clip with Apple make and model tags showed no camera.
TEST(CameraEvidence, RealPhoneClipIsNamedFromItsTagsAndExifTool) {
  MediaWorkspace ws;
  // Connects the camera reader to media::probe, which is what adds the ExifTool evidence checked
  // below; the last line of the test disconnects it.
  camera::install_reader();
  // An earlier test may have left a cached reading; clearing it makes this result come from a
  // fresh read.
  exif_reader::_clear_cache();
  Json record = media::probe(testing::camera_sample("iphone5-motion.mov"));
  EXPECT_EQ(record["camera"], "Apple iPhone 5");
  EXPECT_EQ(record["camera_status"], "reported");
  EXPECT_EQ(record["camera_source"], "Embedded metadata");
  EXPECT_EQ(record["camera_extended_reader"], "read");
  EXPECT_EQ(record["camera_warning"], "");
  // The file may hold further tags that name the same phone, so the test looks for two sources
  // instead of comparing the full list.
  std::vector<std::string> found = sources(record["camera_evidence"]);
  EXPECT_NE(std::find(found.begin(), found.end(), "Container \u00b7 com.apple.quicktime.model"), found.end());
  EXPECT_NE(std::find(found.begin(), found.end(), "ExifTool \u00b7 UserData:Model"), found.end());
  // The camera fields sit between recorded_at and log_profile.
  std::vector<std::string> keys;
  // Iteration follows insertion order, so the keys can be checked by position: the camera fields
  // have to be put into the middle of the record, not appended after the last key.
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  auto at = std::find(keys.begin(), keys.end(), "recorded_at");
  ASSERT_NE(at, keys.end());
  EXPECT_EQ(*(at + 1), "camera");
  EXPECT_EQ(keys.back(), "bits_per_raw_sample");
  // The reader is a setting shared by later tests in this process, so it is taken out again.
  media::set_camera_reader(nullptr);
}

// ---- Sony XML sidecars --------------------------------------------------------------------

constexpr const char* UMID = "060A2B340101010501010D4313000000C8F3A1B2C3D4E5F60800460202117F2C";

// Builds a sidecar with the clip identifier, model and namespace chosen by the caller. The
// remaining fields are fixed, so a row that is refused differs from an accepted one in the
// argument it changes.
std::string sony_xml(const std::string& umid, const std::string& model = "ILME-FX6V",
                     const std::string& ns = "urn:schemas-professionalDisc:nonRealTimeMeta:ver.2.20") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<NonRealTimeMeta xmlns=\"" + ns +
         "\" lastUpdate=\"2024-05-01T10:20:30+02:00\">\n"
         "  <TargetMaterial umidRef=\"" + umid + "\"/>\n"
         "  <Duration value=\"250\"/>\n"
         "  <Device manufacturer=\"Sony\" modelName=\"" + model + "\" serialNo=\"5012345\"/>\n"
         "</NonRealTimeMeta>\n";
}

// The identifier carries the prefix "0x" here but not in the sidecar, so a match depends on both
// being reduced to the same form. With an empty argument the tag is left out rather than written
// empty.
Json mxf_output(const std::string& umid) {
  Json tags = Json::object();
  if (!umid.empty()) tags["material_package_umid"] = "0x" + umid;
  return {{"format", {{"tags", tags}}}, {"streams", {stream(0, "video", Json::object())}}};
}

// Puts one sidecar at a time beside the same video name and checks what is taken from it and which
// warning is given. The clip's identifier comes from the probe output passed in, not from the
// video's content.
TEST(SonySidecar, OnlyASidecarWithTheClipsIdentifierIsLinked) {
  TempFolder folder;
  fs::path video = folder.path() / "C0001.MXF";
  std::ofstream(video) << "not read";
  // The document type declares entities that refer to each other. The expected warning is about
  // the declaration itself, not about what the entities would expand to.
  std::string entity_bomb =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;\">]>\n"
      "<NonRealTimeMeta>&lol2;</NonRealTimeMeta>";
  // The namespace is a Sony one and a model follows the 10000 packets, so it is the number of
  // elements that gets this file refused.
  std::string many = "<NonRealTimeMeta xmlns=\"urn:schemas-professionalDisc:nonRealTimeMeta:ver.2.00\">";
  for (int i = 0; i < 10000; ++i) many += "<KlvPacket/>";
  many += "<Device modelName=\"ILME-FX3\"/></NonRealTimeMeta>";
  struct Case {
    const char* what;
    const char* file;
    std::string xml;
    std::string video_umid;
    const char* status;
    const char* camera;
    const char* source;
    const char* kind;  // of the one item; "" when none
    std::string warning;
  };
  // An identifier that differs refuses the sidecar with a warning, while none on either side
  // leaves a suggestion based on the file name. A foreign namespace or an empty model gives
  // neither item nor warning. The NUL row passes its length, 17 + 1 + 18 = 36, because a plain
  // literal would end at the NUL.
  const Case cases[] = {
      {"matching identifier", "C0001M01.XML", sony_xml(UMID), UMID, "reported", "Sony FX6", "Linked sidecar",
       "sidecar", ""},
      {"identifier written as a urn", "C0001.XML", sony_xml(std::string("urn:smpte:umid:") + UMID), UMID,
       "reported", "Sony FX6", "Linked sidecar", "sidecar", ""},
      {"no identifiers on either side", "C0001M01.XML", sony_xml(""), "", "suggested", "", "", "suggested", ""},
      {"another clip's sidecar", "C0001M01.XML", sony_xml(std::string(64, 'a')), UMID, "unknown", "", "", "",
       "C0001M01.XML: Sidecar clip identifier does not match the video"},
      {"a document type", "C0001M01.XML", entity_bomb, UMID, "unknown", "", "", "",
       "C0001M01.XML: Unsupported sidecar encoding or XML declarations"},
      {"10 MB of XML", "C0001M01.XML", "<NonRealTimeMeta>" + std::string(10'000'000, ' ') + "</NonRealTimeMeta>",
       UMID, "unknown", "", "", "", "C0001M01.XML: Unsupported sidecar encoding or XML declarations"},
      {"a NUL byte", "C0001M01.XML", std::string("<NonRealTimeMeta>\0</NonRealTimeMeta>", 36), UMID, "unknown",
       "", "", "", "C0001M01.XML: Unsupported sidecar encoding or XML declarations"},
      {"too many elements", "C0001M01.XML", many, "", "unknown", "", "", "",
       "C0001M01.XML: Sidecar has too many fields"},
      {"another root namespace", "C0001M01.XML", sony_xml(UMID, "ILME-FX6V", "urn:example:other"), UMID,
       "unknown", "", "", "", ""},
      {"no model", "C0001M01.XML", sony_xml(UMID, ""), UMID, "unknown", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path sidecar = folder.path() / c.file;
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before the sidecar is read.
    std::ofstream(sidecar, std::ios::binary) << c.xml;
    auto [items, warning] = camera::sidecar_evidence(video, mxf_output(c.video_umid));
    Json fields = camera::identify(mxf_output(c.video_umid));  // tags alone: no sidecar
    for (auto& i : items) fields["camera_evidence"].push_back(i);
    // An empty kind marks a row that must yield no evidence; the other rows must yield exactly one
    // item.
    if (std::string(c.kind).empty()) {
      EXPECT_TRUE(items.empty()) << items.dump();
    } else {
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0]["kind"], c.kind);
      // The raw model keeps the spelling of the XML, including the final V that the shown name
      // drops.
      EXPECT_EQ(items[0]["raw_model"], "ILME-FX6V");
      // A SHA-256 digest written in hex has 64 digits.
      EXPECT_EQ(items[0]["sidecar_sha256"].get<std::string>().size(), 64u);
    }
    EXPECT_EQ(warning, c.warning);
    // Rows use two file names, C0001.XML and C0001M01.XML; one left behind would be a second
    // candidate for the next row.
    fs::remove(sidecar);
  }

  // Through identify with the path: the linked sidecar names the camera.
  std::ofstream(folder.path() / "C0001M01.XML") << sony_xml(UMID);
  // The probe output holds an identifier but no make or model, so the name can only come from the
  // sidecar.
  Json fields = camera::identify(mxf_output(UMID), video);
  EXPECT_EQ(fields["camera"], "Sony FX6");
  EXPECT_EQ(fields["camera_source"], "Linked sidecar");
  EXPECT_EQ(sources(fields["camera_evidence"]),
            std::vector<std::string>{"C0001M01.XML \u00b7 matching clip identifier"});

  // A malformed sidecar is a warning on that file only.
  std::ofstream(folder.path() / "C0001M01.XML", std::ios::trunc) << "<NonRealTimeMeta><Device";
  // The text breaks off inside the Device tag. The parse error comes back as a warning string
  // instead of an exception, so one bad file need not stop a scan.
  auto [none, parse_warning] = camera::sidecar_evidence(video, mxf_output(UMID));
  EXPECT_TRUE(none.empty());
  // Compares the beginning only, since the XML parser's own description of the error may follow.
  EXPECT_EQ(parse_warning.rfind("C0001M01.XML: not well-formed XML", 0), 0u) << parse_warning;
}

// A sidecar on a share that never answers: reads that hang hold the two slots, later reads are
// refused at once, and none of them waits past its time limit.
TEST(SonySidecar, HangingReadsHoldTwoSlotsAndNeverBlockTheCaller) {
  // The videos are names without files; each has a FIFO where its sidecar would be.
  TempFolder folder;
  std::vector<fs::path> videos;
  for (const char* name : {"A001", "A002", "A003"}) {
    videos.push_back(folder.path() / (std::string(name) + ".MXF"));
    // Opening a FIFO for reading waits for a writer: a read that never returns.
    ASSERT_EQ(::mkfifo((folder.path() / (std::string(name) + ".XML")).c_str(), 0600), 0);
  }
  auto started = std::chrono::steady_clock::now();
  // The calls run one after the other. The first two give up after 0.2 seconds, but their reads
  // stay blocked and keep both slots, so the third is refused without starting a read.
  auto first = camera::sidecar_evidence(videos[0], Json::object(), camera::Seconds(0.2));
  auto second = camera::sidecar_evidence(videos[1], Json::object(), camera::Seconds(0.2));
  auto third = camera::sidecar_evidence(videos[2], Json::object(), camera::Seconds(0.2));
  EXPECT_EQ(first.second, camera::SIDECAR_TIMED_OUT);
  EXPECT_EQ(second.second, camera::SIDECAR_TIMED_OUT);
  EXPECT_EQ(third.second, camera::SIDECARS_BUSY);
  // Two waits of 0.2 seconds make about 0.4 seconds; the wide bound leaves room for a slow machine
  // and still catches a call that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // Answering the hung reads gives the slots back.
  for (const char* name : {"A001", "A002"}) {
    // Opening the FIFO for writing wakes the blocked read, and closing it at the end of the block
    // gives that read its end of file.
    std::ofstream writer(folder.path() / (std::string(name) + ".XML"));
    writer << "<x/>";
  }
  // The slots come back on the reading threads at a moment the test cannot know, so it retries
  // while the answer is "busy", for at most 10 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::pair<Json, std::string> again;
  do {
    // With its FIFO gone, the third video has no sidecar and a retry cannot block. On later rounds
    // the file is already missing, which fs::remove accepts.
    fs::remove(folder.path() / "A003.XML");
    again = camera::sidecar_evidence(videos[2], Json::object(), camera::Seconds(1));
  } while (again.second == camera::SIDECARS_BUSY && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(again.second, "");
}

// ---- ExifTool tags ------------------------------------------------------------------------

TEST(ExifToolEvidence, ModelsMakesAndDeviceIdentities) {
  struct Case {
    const char* what;
    Json tags;
    std::vector<std::string> cameras;
    bool identity;
  };
  // Names come from a make and model within one group, so the last row gives the bare "EOS R6":
  // its make stands in IFD0 and its model in ExifIFD. The serial does share a group with the make,
  // which is enough for an identity. Values of digits alone, such as "12345", are no model.
  const Case cases[] = {
      {"make and model of one group", {{"IFD0:Make", "SONY"}, {"IFD0:Model", "ILCE-7SM3"}}, {"Sony ILCE-7SM3"}, false},
      {"a Sony model id implies the make",
       {{"MakerNotes:SonyModelID", "ILME-FX3"}, {"MakerNotes:CameraModel", "ILME-FX3"}},
       {"Sony FX3", "Sony FX3"}, false},
      {"placeholders and numbers are no model",
       {{"IFD0:Model", "Unknown"}, {"XMP:Model", "n/a"}, {"QuickTime:Model", "0"}, {"Other:Model", "12345"}},
       {}, false},
      {"non-text values are ignored", {{"IFD0:Model", 3.5}, {"IFD1:Model", true}}, {}, false},
      {"groups holding a copy number", {{"XMP-tiff:Copy1:Make", "Canon"}, {"XMP-tiff:Copy1:Model", "Canon EOS R6"}},
       {"Canon EOS R6"}, false},
      {"a serial under a known make", {{"IFD0:Make", "Canon"}, {"ExifIFD:Model", "EOS R6"},
                                       {"IFD0:SerialNumber", "052021000123"}},
       {"EOS R6"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    for (const auto& e : camera::extended_evidence(c.tags)) {
      names.push_back(e["camera"]);
      EXPECT_EQ(e["reader"], "ExifTool");
      EXPECT_EQ(e["kind"], "embedded");
    }
    // Compares order and number too: two tags naming the same camera give two entries.
    EXPECT_EQ(names, c.cameras);
    EXPECT_EQ(camera::extended_identity(c.tags).contains("camera_identity"), c.identity);
  }

  // The two readings differ in group, in the maker's capitals and in a dash within the serial, yet
  // must give one identity. Otherwise clips from the same device would not be matched with each
  // other.
  Json sony = camera::extended_identity({{"IFD0:Make", "SONY"}, {"IFD0:SerialNumber", "5012345"}});
  Json Sony = camera::extended_identity({{"MakerNotes:Make", "Sony"}, {"MakerNotes:InternalSerialNumber", "50-12345"}});
  ASSERT_TRUE(sony.contains("camera_identity"));
  EXPECT_EQ(sony["camera_identity"], Sony["camera_identity"]);
  EXPECT_EQ(sony["camera_identity"].get<std::string>().size(), 64u);
  EXPECT_EQ(sony["camera_identity_source"], "ExifTool \u00b7 IFD0 \u00b7 device serial");
  // Two serials that disagree give no identity at all, rather than the first one found.
  EXPECT_TRUE(camera::extended_identity({{"IFD0:Make", "SONY"}, {"IFD0:SerialNumber", "5012345"},
                                         {"MakerNotes:Make", "SONY"}, {"MakerNotes:SerialNumber", "5099999"}})
                  .empty());
  // Placeholders and very short serials could be shared by many devices. "12345" with five digits
  // is refused, while "5012345" with seven was accepted above.
  for (const char* serial : {"000000", "n/a", "12345", "Not Available"})
    EXPECT_TRUE(camera::extended_identity({{"IFD0:Make", "Canon"}, {"IFD0:SerialNumber", serial}}).empty()) << serial;
  EXPECT_TRUE(camera::extended_identity({{"IFD0:SerialNumber", "052021000123"}}).empty());  // no maker

  // Two groups name different models, so the photo gets the status "conflict" instead of one of
  // the two names.
  Json photo = camera::photo_identity({{"IFD0:Make", "Canon"}, {"IFD0:Model", "EOS R6"}, {"XMP:Model", "EOS R5"}});
  EXPECT_EQ(photo["camera_status"], "conflict");
  // Without tags the camera is unknown, while the reader's state is passed on unchanged, so a
  // postponed read can be told from a finished one.
  EXPECT_EQ(camera::photo_identity(Json::object(), "busy", "deferred")["camera_status"], "unknown");
  EXPECT_EQ(camera::photo_identity(Json::object(), "busy", "deferred")["camera_extended_reader"], "deferred");
}

TEST(ExifToolEvidence, RealPhotosNameTheirCameras) {
  MediaWorkspace ws;
  struct Case {
    const char* file;
    const char* camera;
    std::size_t items;
  };
  // The counts show that agreeing copies are kept as separate evidence: the last photo has two
  // items but is still reported as one camera.
  const Case cases[] = {
      {"nikon-d2h.jpg", "NIKON D2H", 1},
      {"iphone4s-lens.jpg", "Apple iPhone 4S", 1},
      {"htc-one-m8.jpg", "HTC One_M8", 1},  // the make "HTC" stands in another group
      {"canon-s95-dog.jpg", "Canon PowerShot S95", 2},  // EXIF and its XMP copy
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    exif_reader::Reading r = exif_reader::read(testing::camera_sample(c.file), exif_reader::Seconds(8), true);
    // Stops here when ExifTool gave no reading, with its warning as the message, because the
    // checks below would then say nothing about naming.
    ASSERT_EQ(r.state, "read") << r.warning;
    Json fields = camera::photo_identity(r.tags, r.warning, r.state);
    EXPECT_EQ(fields["camera"], c.camera);
    EXPECT_EQ(fields["camera_status"], "reported");
    EXPECT_EQ(fields["camera_source"], "Embedded metadata");
    EXPECT_EQ(fields["camera_evidence"].size(), c.items);
  }
}


// ---- Confirming cameras -------------------------------------------------------------------

class CameraConfirmation : public ::testing::Test {
 protected:
  // Fills a new library with five clips, so that selection, device matching and earlier
  // confirmations can be told apart by the counts the calls return.
  void SetUp() override {
    catalogue_ = std::make_unique<Catalogue>(ws_.data());
    auto db = catalogue_->connect();
    // 1: reported Sony FX6 with a device identity; 2 and 3: the same device, no camera;
    // 4: the same device, already confirmed; 5: another clip without anything.
    for (int i = 1; i <= 5; ++i) rwtest::insert_clip(db, {.id = rwtest::clip_id(i), .relative_path = "d/c" + std::to_string(i) + ".mxf"});
    // Both records share one identity and differ in whether a camera is known; that difference
    // decides whether a match may fill the clip.
    Json reported = {{"camera", "Sony FX6"}, {"camera_status", "reported"}, {"camera_identity", IDENTITY}};
    Json unknown = {{"camera", ""}, {"camera_status", "unknown"}, {"camera_identity", IDENTITY}};
    db.run("UPDATE clips SET metadata=? WHERE id=?", dump_compact(reported), rwtest::clip_id(1));
    for (int i : {2, 3, 4}) db.run("UPDATE clips SET metadata=? WHERE id=?", dump_compact(unknown), rwtest::clip_id(i));
    // The confirmation has a column of its own beside the scanned metadata, so clearing it brings
    // the scanned value back.
    db.run("UPDATE clips SET camera_override='A camera' WHERE id=?", rwtest::clip_id(4));
  }
  // Reads the stored column rather than the public view, which would show the reported camera when
  // there is no confirmation. An empty string means not confirmed.
  std::string override_of(int n) {
    return catalogue_->connect().scalar("SELECT camera_override FROM clips WHERE id=?", rwtest::clip_id(n)).text();
  }
  Json ids(std::initializer_list<int> ns) {
    Json out = Json::array();
    for (int n : ns) out.push_back(rwtest::clip_id(n));
    return out;
  }
  static constexpr const char* IDENTITY = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  // Declared before the catalogue and so destroyed after it: the data folder still exists while
  // the catalogue closes.
  MediaWorkspace ws_;
  std::unique_ptr<Catalogue> catalogue_;
};

TEST_F(CameraConfirmation, FillUnknownLeavesReportedCamerasAndUndoRestores) {
  // By default only unknown cameras are filled: clip 1 has a reported one and counts as unchanged,
  // clip 5 has none and is updated.
  Json kept = catalogue_->set_camera(ids({1, 5}), "Sony FX6 A-cam");
  EXPECT_EQ(kept, (Json{{"updated", 1}, {"unchanged", 1}, {"camera", "Sony FX6 A-cam"}, {"matched", 0}}));
  EXPECT_EQ(override_of(1), "");
  EXPECT_EQ(override_of(5), "Sony FX6 A-cam");

  // Passing false replaces a reported camera too. Outer spaces are removed and inner runs become
  // one space before the name is stored.
  Json replaced = catalogue_->set_camera(ids({1}), "  Sony   FX6 B-cam ", false);
  EXPECT_EQ(replaced["updated"], 1);
  EXPECT_EQ(replaced["camera"], "Sony FX6 B-cam");
  // The view puts the confirmation over the scanned facts and changes source and status with it,
  // so a reader can see where the name comes from.
  Json view = public_clip(catalogue_->clip(rwtest::clip_id(1)));
  EXPECT_EQ(view["metadata"]["camera"], "Sony FX6 B-cam");
  EXPECT_EQ(view["metadata"]["camera_source"], "Your confirmation");
  EXPECT_EQ(view["metadata"]["camera_status"], "confirmed");
  Json history = catalogue_->history();
  EXPECT_EQ(history[0]["label"], "Confirm camera");
  // The newest change comes first in the history, so entry 0 is the replacement above and undoing
  // it leaves clip 1 without a confirmation.
  catalogue_->undo(history[0]["id"]);
  EXPECT_EQ(override_of(1), "");

  // An empty name with false clears the confirmation and gets a history label of its own.
  Json cleared = catalogue_->set_camera(ids({5}), "", false);
  EXPECT_EQ(cleared["updated"], 1);
  EXPECT_EQ(override_of(5), "");
  EXPECT_EQ(catalogue_->history()[0]["label"], "Clear camera confirmation");
  // Clearing a clip that has no confirmation counts as unchanged, not as an error.
  EXPECT_EQ(catalogue_->set_camera(ids({5}), "", false)["unchanged"], 1);
}

TEST_F(CameraConfirmation, DeviceMatchingFillsOnlyClipsOfTheSameDeviceWithoutACamera) {
  Json matches = catalogue_->camera_matches(rwtest::clip_id(1));
  // The total leaves out the clip asked about: clips 2, 3 and 4 share its device. Clips 2 and 3
  // have no camera, and clip 4 supplies the confirmed name.
  EXPECT_EQ(matches, (Json{{"available", true}, {"total", 3}, {"unknown", 2}, {"confirmed_camera", "A camera"},
                           {"conflict", false}}));
  Json none = catalogue_->camera_matches(rwtest::clip_id(5));
  // A clip without an identity gets a shorter answer with no "conflict" key; the exact comparison
  // fixes that.
  EXPECT_EQ(none, (Json{{"available", false}, {"total", 0}, {"unknown", 0}, {"confirmed_camera", ""}}));

  Json result = catalogue_->set_camera(ids({1}), "Sony FX6 A-cam", false, true);
  // Clip 1 and the matched clips 2 and 3 make three updates. Clip 4 belongs to the device but
  // keeps its own confirmation, so it is the one unchanged.
  EXPECT_EQ(result, (Json{{"updated", 3}, {"unchanged", 1}, {"camera", "Sony FX6 A-cam"}, {"matched", 2}}));
  EXPECT_EQ(override_of(1), "Sony FX6 A-cam");
  EXPECT_EQ(override_of(2), "Sony FX6 A-cam");
  EXPECT_EQ(override_of(4), "A camera");  // already had a camera
  EXPECT_EQ(override_of(5), "");
  EXPECT_EQ(catalogue_->history()[0]["label"], "Confirm camera on matching device");
  // The selected clip and the matched ones form one history entry, so a single undo restores them
  // together.
  catalogue_->undo(catalogue_->history()[0]["id"]);
  EXPECT_EQ(override_of(2), "");
  EXPECT_EQ(override_of(1), "");

  // The camera filter and the folder summary offer the confirmed and reported names.
  catalogue_->set_camera(ids({5}), "GoPro HERO12");
  // After the undo clip 1 shows its reported camera again, and clips 2 and 3 have none. The filter
  // lists them under one special value, while the summary below counts them as "Unknown": 2.
  Json facets = filters::facets(*catalogue_);
  EXPECT_EQ(facets["camera"], (Json{"A camera", "GoPro HERO12", "Sony FX6", "__unknown__"}));
  Json summaries = catalogue_->folder_summaries();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0]["technical"]["camera"],
            (Json{{"A camera", 1}, {"GoPro HERO12", 1}, {"Sony FX6", 1}, {"Unknown", 2}}));
}

TEST_F(CameraConfirmation, RefusalsInTheirOrder) {
  // The ids are distinct and belong to no clip, so the message shows that the size of the
  // selection is checked before the library is searched.
  Json five_hundred_one = Json::array();
  for (int i = 0; i < 501; ++i) five_hundred_one.push_back(rwtest::clip_id(1000 + i));
  // The arguments are JSON values so that rows can pass wrong types, such as a number for the name
  // or "yes" for an option.
  struct Case {
    Json ids, name, fill, match;
    const char* error;
  };
  // Each message belongs to one check. A repeated id is refused, not merged, and a name of 161
  // characters is one over the limit. An empty name is an error when matching is on, though
  // without matching it clears a confirmation.
  const Case cases[] = {
      {Json::array(), "X", true, false, "Choose 1 to 500 distinct clips"},
      {five_hundred_one, "X", true, false, "Choose 1 to 500 distinct clips"},
      {ids({1, 1}), "X", true, false, "Choose 1 to 500 distinct clips"},
      {Json{1}, "X", true, false, "Choose 1 to 500 distinct clips"},
      {ids({1}), std::string(161, 'x'), true, false, "Use a camera name of at most 160 characters"},
      {ids({1}), "tab\there", true, false, "Use a camera name of at most 160 characters"},
      {ids({1}), 7, true, false, "Use a camera name of at most 160 characters"},
      {ids({1}), "X", 1, false, "Invalid camera update option"},
      {ids({1}), "X", true, "yes", "Invalid camera matching option"},
      {ids({1, 2}), "X", true, true, "Match one exact camera device at a time"},
      {ids({1, 9}), "X", true, false, "A selected clip is no longer in the library"},
      {ids({1}), "", true, true, "Enter a camera before matching this device"},
      {ids({5}), "X", true, true, "No exact device identifier is available for this clip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(rwtest::error_of([&] { catalogue_->set_camera(c.ids, c.name, c.fill, c.match); }), c.error);
  }
  // A refused call must leave no entry, or the user could undo something that never happened.
  EXPECT_TRUE(catalogue_->history().empty());
  EXPECT_EQ(rwtest::error_of([&] { catalogue_->camera_matches(5); }), "Choose a clip");
  EXPECT_EQ(rwtest::error_of([&] { catalogue_->camera_matches(rwtest::clip_id(9)); }), "Clip is no longer in the library");
  EXPECT_EQ(rwtest::error_of([&] { catalogue_->read_camera(rwtest::clip_id(9)); }), "Clip not found");
  // The rows point at files that do not exist: the source is not the one scanned.
  EXPECT_EQ(rwtest::error_of([&] { catalogue_->read_camera(rwtest::clip_id(1)); }),
            "Source changed; rescan this folder first");
}

TEST_F(CameraConfirmation, ReadingAgainRenewsTheCameraFactsOnly) {
  fs::path folder = ws_.root() / "phone";
  fs::create_directories(folder);
  fs::path clip = folder / "IMG_0042.MOV";
  fs::copy_file(testing::camera_sample("iphone5-motion.mov"), clip);
  // The stored key must equal the file's present fingerprint, or read_camera would refuse with the
  // "Source changed" message tested above.
  auto [key, facts] = media::fingerprint(clip);
  std::string id = rwtest::clip_id(42);
  {
    // The inner block ends this connection before read_camera does its own work on the library.
    auto db = catalogue_->connect();
    rwtest::insert_clip(db, {.id = id, .relative_path = "IMG_0042.MOV", .root = folder.string()});
    db.run("UPDATE clips SET source_key=?, metadata=?, camera_override='' WHERE id=?", key,
           R"({"duration":8.0,"camera":"","camera_status":"unknown","camera_identity":"old"})", id);
  }
  // The new camera facts are merged into the old record instead of replacing it, which is why the
  // duration and the old identity are still there.
  Json view = catalogue_->read_camera(id);
  EXPECT_EQ(view["metadata"]["camera"], "Apple iPhone 5");
  EXPECT_EQ(view["metadata"]["camera_status"], "reported");
  EXPECT_EQ(view["metadata"]["duration"], 8.0);  // other facts stay
  EXPECT_EQ(view["metadata"]["camera_identity"], "old");  // not produced by the new read: kept
  // Reads the row again to show that the facts were saved, not just returned in the view.
  Json stored = catalogue_->connect().scalar("SELECT metadata FROM clips WHERE id=?", id).parse_json();
  EXPECT_EQ(stored["camera"], "Apple iPhone 5");
  EXPECT_EQ(stored["camera_extended_reader"], "read");
}

}  // namespace
}  // namespace reelwright
