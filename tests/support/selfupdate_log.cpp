#include "support/selfupdate_log.h"

#include <system_error>

#include "main/log.h"
#include "platform/paths.h"
#include "support/temp_folder.h"

namespace testing_support {

LogCapture::LogCapture() {
    logging::Open();
}

LogCapture::~LogCapture() {
    const std::filesystem::path parking = platform::ExecutablePath().parent_path() / "test-logs";
    // Only closed files are in there: the open log is still the test's.
    std::error_code ec;
    std::filesystem::remove_all(parking, ec);
    const char* variables[] = {"USERPROFILE", "HOME", "XDG_DATA_HOME"};
    std::string saved[3];
    for (int i = 0; i < 3; ++i) {
        saved[i] = platform::Environment(variables[i]);
        platform::SetEnvironment(variables[i], platform::Utf8(parking));
    }
    logging::Open();
    for (int i = 0; i < 3; ++i) {
        platform::SetEnvironment(variables[i], saved[i]);
    }
}

std::string LogCapture::Text() const {
    return ReadFile(logging::CurrentFile());
}

}  // namespace testing_support
