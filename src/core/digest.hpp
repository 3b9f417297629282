#pragma once
// Message digests (MD5, SHA-256) through OpenSSL's EVP interface, over memory
// or over a file read in blocks. A file digest can be cancelled between blocks,
// so that hashing a model of a few hundred megabytes never outlasts a cancel.
// Everything here may run on any thread; a Digest object belongs to one thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::digest {

enum class Algorithm { Md5, Sha256 };

// An incremental digest.
class Digest {
 public:
  explicit Digest(Algorithm algorithm);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes);
  // The raw digest; the object cannot be updated afterwards.
  std::vector<uint8_t> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hexadecimal of bytes.
std::string to_hex(std::span<const uint8_t> bytes);

std::string md5_hex(std::span<const uint8_t> bytes);
std::string sha256_hex(std::span<const uint8_t> bytes);
std::string md5_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

struct FileDigests {
  bool ok = false;
  bool cancelled = false;  // the cancel test answered true before a block
  std::string error;       // why it failed (not for cancellation)
  std::string md5;         // lower-case hex, when asked for
  std::string sha256;      // lower-case hex, when asked for
};

struct FileDigestRequest {
  bool md5 = true;
  bool sha256 = false;
  size_t block_size = 1048576;
  // Asked before each block; true ends the reading as cancelled.
  std::function<bool()> cancelled;
};

// Reads the file once and computes the asked digests over all of it.
FileDigests digest_file(const std::filesystem::path& path, const FileDigestRequest& request = {});

}  // namespace kelvora::digest
