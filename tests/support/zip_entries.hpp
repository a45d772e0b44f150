#pragma once
// The entries of a ZIP file read into memory in archive order, for tests of the archives
// the program writes.

#include <zip.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace rwtest {

// (name, bytes) of every entry; empty when the file is not a readable archive.
inline std::vector<std::pair<std::string, std::string>> zip_entries(const std::filesystem::path& file) {
  int code = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &code);
  std::vector<std::pair<std::string, std::string>> out;
  for (zip_int64_t i = 0; z && i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (f) zip_fread(f, data.data(), st.size);
    if (f) zip_fclose(f);
    out.emplace_back(st.name, std::move(data));
  }
  if (z) zip_discard(z);
  return out;
}

}  // namespace rwtest
