// The path of the program to start, formed from the client folder and the
// requested application path and cleaned lexically. Private to the game module.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "pagepaths/pagepaths.h"

namespace game {

using pagepaths::PathStyle;

// `folder` joined with `application` and cleaned; an empty folder leaves the
// application alone (cleaned); both empty give an empty path.
std::string ProgramPath(std::string_view folder, std::string_view application, PathStyle style);

// The program path of `application` in the client folder `folder`, or the
// refusal when it would not lie inside that folder once cleaned, or when the
// system would read one of its names otherwise than cleaning does (Windows
// drops the dots and spaces that end a name, so ".. " climbs; a ":" names a
// drive or a stream).
Result<std::string> ProgramInFolder(std::string_view folder, std::string_view application,
                                    PathStyle style);

}  // namespace game
