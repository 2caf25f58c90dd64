// JSON text with every escape of a lone UTF-16 surrogate ("\ud800" without
// its low half, or a low half alone) rewritten as the escape of U+FFFD, as
// the reading rules want; pairs and every other byte stay as they are. Works
// on a text in pieces: an escape cut at a piece's end is held back.
#pragma once

#include <string>
#include <string_view>

namespace json::detail {

class SurrogateRepair {
  public:
    // Appends the repaired form of `piece` to `out`.
    void Feed(std::string_view piece, std::string& out);
    // Appends what is still held back (the text ended inside an escape).
    void Finish(std::string& out);

  private:
    void Put(char c, std::string& out);
    // Writes held_ once it is known what it stands for.
    void Decide(std::string& out);
    // Writes U+FFFD for the held high surrogate and reads what followed it again.
    void Replace(std::string& out);

    enum class Where { outside, inText, afterBackslash };
    Where where_ = Where::outside;
    std::string held_;  // an escape "\uXXXX", maybe with the start of a second one
};

}  // namespace json::detail
