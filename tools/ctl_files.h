#pragma once
// Check-store records kept as files, for apply and export: YAML (through yaml-cpp) or JSON, each
// file a map with `profiles:` and `endpoints:`, each of those a map from the record's name less
// its group ("web" of endpoint:web) to the record as the daemon reads it. Reading keeps every
// value as written (integers stay integers, key order stays) and names the file and line of
// every problem; writing gives text that reads back to the same values. Pure but for reading
// the files; one thread.

#include <string>
#include <vector>

#include "common/value.h"

namespace zelkor::ctl {

// One record of a file.
struct FileRecord {
  std::string name;  // "profile:web", "endpoint:web"
  Value value;
  std::string file;
  int line = 0;  // of its name in a YAML file; 0 in a JSON file
};

struct CheckFiles {
  std::vector<FileRecord> profiles;   // in the files' order (sorted paths), each file's own order
  std::vector<FileRecord> endpoints;  // likewise
  std::vector<std::string> files;     // every file read
  // Every problem, naming the file (and line): "checks/web.yaml:3:7: ...". With any, the records
  // are not to be used.
  std::vector<std::string> problems;
};

// Reads the paths: files, or directories whose *.yaml, *.yml and *.json files (in every
// subdirectory, hidden ones left out) are read in the order of their paths. A file named *.json
// is read as JSON, any other as YAML.
CheckFiles read_check_files(const std::vector<std::string>& paths);

// A value as YAML: block maps and sequences two blanks deep, text plain where it cannot be read
// as anything else and double-quoted otherwise, numbers as JSON writes them.
std::string yaml_text(const Value& v);

}  // namespace zelkor::ctl
