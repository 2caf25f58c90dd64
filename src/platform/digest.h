// Message digests of the system's own crypto (OpenSSL's libcrypto on Linux,
// BCrypt on Windows): MD5 and SHA-256, fed in pieces, given as lower-case hex.
// One object per use; not shared between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

enum class DigestKind { md5, sha256 };

class Digest {
  public:
    explicit Digest(DigestKind kind);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void Update(std::string_view data);
    // The digest in lower-case hexadecimal; the object is spent afterwards.
    std::string FinishHex();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
