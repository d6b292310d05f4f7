#include "src/core/shared_file.h"

#include "src/core/file_utils.h"
#include "src/core/thread_annotations.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace shared_file {

namespace pt = boost::property_tree;

namespace {

// One for every file: the state and credentials paths may name one file in
// different spellings.
vt_sync::mutex_t files_mutex;

} // namespace

outcome_t update_json(const std::string &path, const std::function<void(pt::ptree &)> &change) {
  vt_sync::lock_t lock(files_mutex);
  pt::ptree tree;
  try {
    if (std::filesystem::exists(path)) {
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        return {result_e::unreadable, "cannot open the file"};
      }
      pt::read_json(in, tree);
    }
  } catch (const std::exception &e) {  // a status that cannot be read, or bad JSON
    return {result_e::unreadable, e.what()};
  }
  change(tree);
  std::ostringstream out;
  pt::write_json(out, tree);
  if (files::write_private(path.c_str(), out.str()) != 0) {
    return {result_e::not_written, "the file could not be replaced"};
  }
  return {result_e::written, {}};
}

} // namespace shared_file
