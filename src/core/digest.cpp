/*
 * Computes MD5 and SHA-256 by feeding bytes to an OpenSSL context and writing the result as hex.
 * The one-shot helpers and digest_file() all go through Digest: construct, update any number of
 * times, finish once. digest_file() feeds each block to every requested digest, so asking for both
 * still costs one pass over the file. It reports failures in its result, where the Digest
 * constructor throws.
 */
#include "core/digest.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace kelvora::digest {

struct Digest::State {
  EVP_MD_CTX* ctx = nullptr;
  // Freeing a null context does nothing, so this also holds when the allocation failed.
  ~State() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(Algorithm algorithm) : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  const EVP_MD* md = algorithm == Algorithm::Md5 ? EVP_md5() : EVP_sha256();
  // On a throw here state_ is already built, so its destructor releases the context although
  // ~Digest() does not run.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, md, nullptr) != 1)
    throw std::runtime_error("digest unavailable");
}

// Defaulted here and not in the header because unique_ptr needs the complete State to delete it.
Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(std::span<const uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

void Digest::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::vector<uint8_t> Digest::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, md, &len);
  return std::vector<uint8_t>(md, md + len);
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High half first: 0x3f gives "3", then "f".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string md5_hex(std::span<const uint8_t> bytes) {
  Digest d(Algorithm::Md5);
  d.update(bytes);
  return to_hex(d.finish());
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  Digest d(Algorithm::Sha256);
  d.update(bytes);
  return to_hex(d.finish());
}

std::string md5_hex(std::string_view bytes) {
  Digest d(Algorithm::Md5);
  d.update(bytes);
  return to_hex(d.finish());
}

std::string sha256_hex(std::string_view bytes) {
  Digest d(Algorithm::Sha256);
  d.update(bytes);
  return to_hex(d.finish());
}

FileDigests digest_file(const std::filesystem::path& path, const FileDigestRequest& request) {
  FileDigests out;
  try {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
      out.error = std::string(std::strerror(errno)) + ": " + path.string();
      return out;
    }
    // Closes the file on every way out, including cancellation and an exception.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(f, &std::fclose);
    std::setvbuf(f, nullptr, _IONBF, 0);  // blocks go straight into our buffer
    std::optional<Digest> md5, sha256;
    if (request.md5) md5.emplace(Algorithm::Md5);
    if (request.sha256) sha256.emplace(Algorithm::Sha256);
    std::vector<uint8_t> block(std::max<size_t>(request.block_size, 4096));
    while (true) {
      // Also asked before the first block, so a cancel set early reads nothing. The digest texts
      // stay empty then.
      if (request.cancelled && request.cancelled()) {
        out.cancelled = true;
        return out;
      }
      const size_t n = std::fread(block.data(), 1, block.size(), f);
      if (n > 0) {
        const std::span<const uint8_t> part(block.data(), n);
        if (md5) md5->update(part);
        if (sha256) sha256->update(part);
      }
      // fread() comes back short only at the end of the file or on an error, and ferror() tells
      // them apart. A file that is an exact multiple of the block size takes one more read, which
      // returns 0. An empty file ends here at once and yields the digests of no bytes.
      if (n < block.size()) {
        if (std::ferror(f)) {
          out.error = "读取失败: " + path.string();
          return out;
        }
        break;
      }
    }
    if (md5) out.md5 = to_hex(md5->finish());
    if (sha256) out.sha256 = to_hex(sha256->finish());
    out.ok = true;
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

}  // namespace kelvora::digest
