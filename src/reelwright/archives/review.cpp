// Review packages. The work happens in a "review-" folder inside data/exports, which is
// removed whatever happens; the package appears under its final name only when complete.
#include "reelwright/archives/review.hpp"

#include <openssl/evp.h>
#include <stdlib.h>
#include <zip.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "reelwright/archives/archive.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/validation.hpp"
#include "reelwright/library/editor_export.hpp"
#include "reelwright/storage/media.hpp"

namespace reelwright {

namespace fs = std::filesystem;

namespace review {

namespace {

// Held in the page itself, so the sheet needs no stylesheet file. The box for a missing still has
// the same 16/9 ratio as a picture, so cards keep their layout, and a card isn't split between
// printed pages. Long source paths may break at any character, or they would push the columns
// apart.
constexpr const char* SHEET_STYLE =
    "body{font:14px system-ui,sans-serif;margin:28px;color:#222}"
    ".sheet{display:grid;grid-template-columns:repeat(3,minmax(0,1fr));gap:18px}"
    "article{border:1px solid #ccc;padding:10px;break-inside:avoid;page-break-inside:avoid}"
    "img{display:block;width:100%;aspect-ratio:16/9;object-fit:contain}"
    ".missing{display:flex;align-items:center;justify-content:center;aspect-ratio:16/9;margin:0;background:#f2f2f2}"
    "h2{font-size:15px;margin:8px 0 4px}"
    "p{margin:4px 0}"
    ".path{font-size:10px;overflow-wrap:anywhere;word-break:break-all}"
    "@media print{@page{margin:0}.sheet{gap:8px}}";

// A value of any other type, such as null, reads as empty text instead of making the JSON library
// throw.
std::string text_of(const Json& record, const char* key) {
  const Json& value = validation::member(record, key);
  return value.is_string() ? value.get<std::string>() : "";
}

// Without a numeric duration the result is empty, and callers choose how to show that: the contact
// sheet prints 0.00, the shot list stores null.
std::optional<double> duration_of(const Json& clip) {
  const Json& metadata = validation::member(clip, "metadata");
  const Json& duration = validation::member(metadata, "duration");
  if (duration.is_number()) return duration.get<double>();
  return std::nullopt;
}

std::string base64(const std::string& bytes) {
  // Each group of up to three bytes becomes four characters, and EVP_EncodeBlock also writes a
  // closing NUL, hence the extra byte. For 4 bytes the buffer is 4 * 2 + 1 = 9; the call returns
  // 8, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Null gives an empty cell, and any other value must be a number, or the conversion throws.
// Fractions are rounded to three decimals and trimmed: 2.5 goes from "2.500" to "2.5".
std::string number_cell(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  std::string text = fixed(value.get<double>(), 3);
  while (text.back() == '0') text.pop_back();
  // The point stops the loop above, so zeros of the whole part survive: 10.0 becomes "10.000",
  // then "10." and finally "10".
  if (text.back() == '.') text.pop_back();
  return text;
}

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
  // Closing flushes the buffer, so the test below also catches a write that fails only at this
  // point, as on a full disk.
  out.close();
  if (!out) throw OsError("Could not write " + file.string());
}

}  // namespace

// One pass over the input, so the ampersands it adds are not escaped again. Bytes of multi-byte
// UTF-8 characters pass through unchanged.
std::string escape_html(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Each shot must hold all five keys read here, even where the value is null, because a const JSON
// object can't add a missing one.
std::string shots_csv(const Json& shots) {
  std::string out = "\xEF\xBB\xBF";
  out += "Position,Title,Source path,Reel start seconds,Preview seconds\r\n";
  for (const Json& shot : shots) {
    out += number_cell(shot["position"]) + ',' + editor_export::csv_cell(text_of(shot, "title")) + ',' +
           editor_export::csv_cell(text_of(shot, "path")) + ',' + number_cell(shot["reel_start_seconds"]) + ',' +
           number_cell(shot["preview_seconds"]) + "\r\n";
  }
  return out;
}

}  // namespace review

Json ArchiveFeatures::review_members(const std::string& list_id, int limit) {
  BrowseQuery query;
  query.list_id = list_id;
  query.page_size = MAX_PAGE_SIZE;
  Json page = browse(query);
  // The total is compared, not the number of clips on the page, so a list over the limit is
  // refused rather than shortened. A total equal to the limit passes.
  if (page["total"].get<std::int64_t>() > limit)
    throw InvalidValue("Choose a list with at most " + std::to_string(limit) + " clips for this review export");
  if (page["clips"].empty()) throw InvalidValue("This list is empty");
  return page["clips"];
}

std::string ArchiveFeatures::contact_sheet(const Json& clips) {
  std::string html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                     "<title>ReelWright contact sheet</title><style>";
  html += review::SHEET_STYLE;
  html += "</style></head><body><h1>ReelWright contact sheet</h1><p>" + std::to_string(clips.size()) +
          " clips · Print or save as PDF from your browser · Includes source paths</p><div class=\"sheet\">";
  for (const Json& clip : clips) {
    html += "<article>";
    // The middle still, embedded so the page needs nothing beside it.
    fs::path still = cache(clip) / "frame-2.jpg";
    std::error_code ec;
    auto size = fs::file_size(still, ec);
    std::string bytes;
    // The error code is tested first because a failed file_size returns the largest possible
    // value. A clip without a fingerprint, a file that can't be opened and an empty file all end
    // with no bytes and get the placeholder.
    if (!ec && size < review::MAX_THUMBNAIL_BYTES && !review::text_of(clip, "fingerprint").empty()) {
      std::ifstream in(still, std::ios::binary);
      std::ostringstream read;
      read << in.rdbuf();
      if (in) bytes = read.str();
    }
    if (!bytes.empty())
      html += "<img alt=\"\" src=\"data:image/jpeg;base64," + review::base64(bytes) + "\">";
    else
      html += "<p class=\"missing\">Thumbnail unavailable</p>";
    html += "<h2>" + review::escape_html(review::text_of(clip, "title")) + "</h2><p>" +
            review::escape_html(review::text_of(clip, "filename")) + " · " +
            review::fixed(review::duration_of(clip).value_or(0), 2) + " seconds</p><p class=\"path\">" +
            review::escape_html(review::text_of(clip, "path")) + "</p></article>";
  }
  html += "</div></body></html>\n";
  return html;
}

// Collects the clips, writes sheet and shot list into the work folder, adds the reel if asked,
// then zips and renames. `progress` must hold a callable, since it is called even without a reel.
fs::path ArchiveFeatures::create_review(const std::string& list_id, bool proxy, const backups::Progress& progress) {
  Json clips = review_members(list_id, proxy ? review::PROXY_LIMIT : review::PLAIN_LIMIT);
  fs::path exports = data / "exports";
  fs::create_directories(exports);
  std::string pattern = (exports / "review-XXXXXX").string();
  // mkdtemp replaces the X characters inside `pattern`, so the guard below must be built after
  // this call to hold the real folder name.
  if (!::mkdtemp(pattern.data())) throw OsError("Could not create a folder in " + exports.string());
  struct Removal {
    fs::path path;
    ~Removal() {
      // The destructor may run while an exception is unwinding, so removal errors are swallowed
      // instead of thrown.
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } work{pattern};

  review::write_text(work.path / "contact-sheet.html", contact_sheet(clips));
  Json shots = Json::array();
  double reel_start = 0;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const Json& clip = clips[i];
    const std::string id = review::text_of(clip, "id");
    Json shot = {{"position", i + 1},
                 {"id", id},
                 {"title", clip["title"]},
                 {"path", clip["path"]},
                 {"source_duration", review::duration_of(clip) ? Json(*review::duration_of(clip)) : Json(nullptr)},
                 {"reel_start_seconds", nullptr},
                 {"preview_seconds", nullptr},
                 {"notes", notes(id)}};
    // Without a reel both timing fields stay null. With one, a 1440x1080 preview is scaled to
    // 720x540 and padded by (960 - 720) / 2 = 120 pixels on each side.
    if (proxy) {
      progress("Creating review proxy " + std::to_string(i + 1) + " of " + std::to_string(clips.size()) + " — " +
               review::text_of(clip, "filename"));
      fs::path preview_file = preview(id);
      char segment[32];  // room for any size_t, so nothing is ever cut off
      // Numbered from zero, unlike `position`: the first shot is 0000.mp4. The join list below
      // builds the same names, so both patterns must change together.
      std::snprintf(segment, sizeof segment, "%04zu.mp4", i);
      fs::path out = work.path / segment;
      // Every segment gets one encoding (960x540 letter-boxed, 24 fps, square pixels), so the
      // reel is joined without encoding again.
      media::run({media::ffmpeg_path().string(), "-hide_banner", "-loglevel", "error", "-i", preview_file.string(),
                  "-an", "-vf",
                  "scale=960:540:force_original_aspect_ratio=decrease:force_divisible_by=2,"
                  "pad=960:540:(ow-iw)/2:(oh-ih)/2,fps=24,setsar=1",
                  "-c:v", "libx264", "-preset", "veryfast", "-crf", "25", "-pix_fmt", "yuv420p", "-threads", "2",
                  "-y", out.string()},
                 media::Seconds(120));
      // The finished segment is measured, not the source clip, because its length decides where
      // the next shot starts in the reel.
      Json measured = media::probe(out, media::Seconds(90), false, false);
      double seconds = measured["duration"].get<double>();
      // Only the stored value is rounded; the running sum keeps full precision so errors don't add
      // up. With segments of 1.0004 seconds the third starts at 2.0008, stored as 2.001, where
      // summing rounded values would give 2.
      shot["reel_start_seconds"] = std::round(reel_start * 1000) / 1000;
      shot["preview_seconds"] = seconds;
      reel_start += seconds;
    }
    shots.push_back(std::move(shot));
  }
  review::write_text(work.path / "shots.json", shots.dump(2) + "\n");
  review::write_text(work.path / "shots.csv", review::shots_csv(shots));
  if (proxy) {
    progress("Joining review reel…");
    std::string list;
    for (std::size_t i = 0; i < shots.size(); ++i) {
      char line[48];
      std::snprintf(line, sizeof line, "file '%04zu.mp4'\n", i);
      list += line;
    }
    review::write_text(work.path / "concat.txt", list);
    // Safe mode accepts only plain relative names, which the list contains. All names here are
    // relative to the work folder passed as the last argument.
    media::run({media::ffmpeg_path().string(), "-hide_banner", "-loglevel", "error", "-f", "concat", "-safe", "1",
                "-i", "concat.txt", "-c", "copy", "-movflags", "+faststart", "-y", "review-reel.mp4"},
               media::Seconds(300), work.path);
  }

  progress("Packaging review files…");
  fs::path package = work.path / "review.zip";
  {
    int code = 0;
    zip_t* z = zip_open(package.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
    if (!z) throw OsError("Could not write " + package.string());
    std::vector<std::string> entries{"contact-sheet.html", "shots.json", "shots.csv"};
    if (proxy) entries.push_back("review-reel.mp4");
    for (const std::string& name : entries) {
      // libzip reads the file only when the archive is closed, so the work files must stay in
      // place until then.
      zip_source_t* source = zip_source_file(z, (work.path / name).c_str(), 0, -1);
      if (!source || zip_file_add(z, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
        // A successful add hands the source to the archive; it is freed here only because the add
        // failed.
        if (source) zip_source_free(source);
        // The text is copied before the discard, which frees the archive that owns the error
        // string.
        std::string message = "Could not write " + package.string() + ": " + zip_strerror(z);
        zip_discard(z);
        throw OsError(message);
      }
    }
    // The archive is written here. A failed close leaves the handle open, so it still has to be
    // discarded.
    if (zip_close(z) != 0) {
      std::string message = "Could not write " + package.string() + ": " + zip_strerror(z);
      zip_discard(z);
      throw OsError(message);
    }
  }
  fs::path final_path = exports / ("ReelWright-review-" + validation::new_id() + ".zip");
  // The work folder lies inside the exports folder, so this is a rename within one directory tree,
  // not a copy. It also takes the package out before the guard deletes the folder on return.
  fs::rename(package, final_path);
  return final_path;
}

}  // namespace reelwright
