// The launcher's log for one test: opened in the test's data folder, so the
// test can read what it wrote, and moved away before that folder is removed
// (on Windows a folder holding an open file can't be removed). The moved log
// goes to "test-logs" beside the test binary, cleared at each move.
//
// Declare it after the data folder fixture, so it ends first.
#pragma once

#include <string>

namespace testing_support {

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written to the log since this capture began.
    std::string Text() const;
};

}  // namespace testing_support
