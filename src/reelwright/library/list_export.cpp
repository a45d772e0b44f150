// List exports: the list's clips in browse order, with their notes, in one of three forms.
#include <map>

#include "reelwright/base/errors.hpp"
#include "reelwright/library/editor_export.hpp"
#include "reelwright/library/library.hpp"

namespace reelwright {

std::string LibraryFeatures::export_list(const std::string& list_id, const std::string& fmt) {
  // A bad format is refused here, before the first page is read.
  if (fmt != "csv" && fmt != "paths" && fmt != "xml") throw InvalidValue(INVALID_EXPORT_FORMAT);
  Json rows = Json::array();
  for (;;) {
    BrowseQuery page;
    page.list_id = list_id;
    page.offset = static_cast<std::int64_t>(rows.size());
    page.page_size = MAX_PAGE_SIZE;
    Json answer = browse(page);
    const Json& clips = answer["clips"];
    for (const Json& clip : clips) rows.push_back(clip);
    // The next offset is the number of rows held so far. An empty page also ends the loop, since
    // asking again at the same offset would go on for ever if `total` were higher than what the
    // pages yield.
    if (clips.empty() || rows.size() >= answer.value("total", std::size_t{0})) break;
  }
  if (fmt == "xml") return editor_export::bin_xml(rows);
  if (fmt == "paths") return editor_export::paths(rows);

  std::map<std::string, Json> notes;
  {
    auto db = connect();
    // `seconds IS NOT NULL` is 0 for an untimed note and 1 for a timed one, so untimed notes come
    // first.
    auto read = db.prepare("SELECT id, seconds, text FROM notes WHERE clip_id=? "
                           "ORDER BY seconds IS NOT NULL, seconds, id");
    for (const Json& row : rows) {
      std::string id = row.value("id", "");
      // The empty array is set before reading, so a clip without notes exports an empty list, not
      // null.
      Json& list = notes[id] = Json::array();
      read.reset();
      read.bind(1, id);
      while (read.step()) {
        db::Row note = read.row();
        list.push_back(Json{{"id", note["id"].text()}, {"seconds", note["seconds"].json()}, {"text", note["text"].text()}});
      }
    }
  }
  for (Json& row : rows) row["notes"] = notes[row.value("id", "")];
  return editor_export::csv(rows);
}

}  // namespace reelwright
