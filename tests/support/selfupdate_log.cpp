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
    const char* variables[] = {"USERPROFILE", "HOME", "XDG_DATA_HOME"};
    std::string saved[3];
    for (int i = 0; i < 3; ++i) {
        saved[i] = platform::Environment(variables[i]);
        platform::SetEnvironment(variables[i], platform::Utf8(parking));
    }
    // This process's parked logs are closed by now; those of test processes
    // running beside it may be open and stay. One file at a time: a recursive
    // removal that meets an open file never returns under Wine.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(platform::DataFolderBase() / "log", ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        std::filesystem::remove(it->path(), ignored);
    }
    logging::Open();
    for (int i = 0; i < 3; ++i) {
        platform::SetEnvironment(variables[i], saved[i]);
    }
}

std::string LogCapture::Text() const {
    logging::Flush();
    return ReadFile(logging::CurrentFile());
}

}  // namespace testing_support
