// What the parts of the client folder store share: launcher.db opened with
// its folder table, and the rule for a failing database. Internal to the
// files module.
#pragma once

#include <source_location>

#include "base/result.h"
#include "log/log.h"
#include "sqlite/sqlite.h"

namespace files {

// The database itself failing is beyond repair for the launcher: it ends.
template <class T>
T OrDie(Result<T> result, std::source_location where = std::source_location::current()) {
    if (!result) {
        logging::Fatal(result.error(), where);
    }
    return std::move(*result);
}

// Another program holding launcher.db past the busy wait is an ordinary
// event: the operation fails with the database's text, and what it had begun
// is rolled back when its connection closes. Any other failure of the
// database ends the launcher.
inline Status Checked(const sqlite::Database& database, Status status,
                      std::source_location where = std::source_location::current()) {
    if (!status && !database.Busy()) {
        logging::Fatal(status.error(), where);
    }
    return status;
}

template <class T>
Result<T> Checked(const sqlite::Database& database, Result<T> result,
                  std::source_location where = std::source_location::current()) {
    if (!result && !database.Busy()) {
        logging::Fatal(result.error(), where);
    }
    return result;
}

// launcher.db, opened anew and with its table; failing to open it is fatal,
// finding it busy is not.
Result<sqlite::Database> OpenStore(std::source_location where = std::source_location::current());

}  // namespace files
