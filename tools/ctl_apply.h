#pragma once
// What apply and validate make of check files: their records as the daemon would decode them,
// with the file and line each came from, and the comparison of two records as JSON values.
// Pure but for reading the files; one thread.

#include <map>
#include <string>
#include <vector>

#include "common/value.h"
#include "ctl_review.h"

namespace zelkor::ctl {

struct FileReview {
  std::vector<ReviewRecord> profiles;          // in the files' order
  std::vector<ReviewRecord> endpoints;         // likewise
  std::map<std::string, std::string> origins;  // record name -> "checks/web.yaml:12"
  std::vector<std::string> problems;           // of the files themselves: nothing is to be used
  std::size_t files = 0;

  // Where the record came from; "check store" for one that no file holds.
  std::string origin(const std::string& record) const;
};

// The files' records, each stored and read back as the daemon's JSON encoding would (so that a
// record it could not decode is a problem here too).
FileReview review_files(const std::vector<std::string>& paths);

// Prints the lines, each named by where its record came from: "checks/web.yaml:12: endpoint:web:
// ...". A key that nothing reads is a problem of a file's record unless `allow_unknown_keys`: a
// slip of the keyboard in a file under review should not reach the store. Returns the numbers
// of problems and warnings printed.
struct Counts {
  std::size_t problems = 0;
  std::size_t warnings = 0;
};
Counts print_lines(const std::vector<const Findings::Line*>& lines, const FileReview& files,
                   bool allow_unknown_keys);

// The same JSON value: object members in any order, integers equal by value, a float never equal
// to an integer (1.0 and 1 are written differently and read back differently).
bool same_value(const Value& a, const Value& b);

// Where two records differ, as key paths: "timeouts/response" changed, "+alert_hostname" added,
// "-enabled" removed; nested objects are looked into, other values compared whole.
std::vector<std::string> changed_keys(const Value& before, const Value& after);

}  // namespace zelkor::ctl
