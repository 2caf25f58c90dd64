// The manifest's tables beside "clients", each one optional: a manifest
// written before it existed has none.
#pragma once

#include <string_view>

#include "base/result.h"
#include "sqlite/sqlite.h"

namespace patchset {

// Whether the manifest open in `db` has the table `name`.
inline Result<bool> HasTable(sqlite::Database& db, std::string_view name) {
    Result<sqlite::Statement> exists =
        db.Prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?", name);
    if (!exists) {
        return exists.status();
    }
    return exists->Step();
}

}  // namespace patchset
